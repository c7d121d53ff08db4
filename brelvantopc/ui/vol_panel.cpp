/*
 * Runs a pop-up volume slider that can drive one gain of an audio engine. Slider moves come back
 * as WM_SLIDER_POS messages, and OnSliderPos turns each into the orange fill, the mute state and
 * the stored gain. Muting and unmuting are also reported to the owner through Notify. Without an
 * engine the panel still moves and notifies but stores no gain.
 */
#include "brelvantopc/ui/vol_panel.h"

namespace brelvantopc::ui {

namespace win = platform::window;
namespace gdi = platform::gdi;

namespace {

constexpr int kTrackX = 12;
constexpr int kTrackTop = 12;
constexpr int kTrackBottom = 128;

}  // namespace

CVolPanel::CVolPanel(int kind, UINT notification)
    : CPopupPanel(IDD_VOL_PANEL), kind_(kind), notification_(notification), slider_(this) {
    RegisterDialogTemplate(IDD_VOL_PANEL, {0, 0, win::WS_POPUP, 0, L"", false, {}});
    OnMessage(WM_SLIDER_POS, [this](WPARAM centre, LPARAM value) { return OnSliderPos(centre, value); });
}

CVolPanel::~CVolPanel() {
    if (orange_ != nullptr) gdi::DeleteObject(orange_);
}

void CVolPanel::PopUpAbove(int x, int y, int buttonHeight) {
    buttonHeight_ = buttonHeight;
    PopUpAt(x, y, kAutoHideMs);
}

BOOL CVolPanel::OnInitDialog() {
    CPopupPanel::OnInitDialog();
    MakeLayered(true);
    orange_ = gdi::CreateSolidBrush(kOrangeText);
    LoadSkinPicture(background_, "volbg");
    LoadSkinPicture(levelLine_, "volline");
    LoadSkinPicture(muteIcon_, "volmute");
    LoadSkinPicture(slider_.m_imgThumb, "volslider");
    // Needs the thumb picture already loaded, since the track limits come from its size, and must
    // precede SetPos, which relies on those limits.
    PlaceSlider();
    slider_.SetPos(StartValue());
    // The null test comes first because Gain() dereferences engine_.
    if (engine_ != nullptr && Gain() == 0.0f) SetMuted(true);
    SetWindowPos(nullptr, 0, 0, background_.GetWidth(), background_.GetHeight(), win::SWP_NOMOVE | win::SWP_NOZORDER);
    return 1;
}

void CVolPanel::PlaceSlider() {
    const int w = slider_.m_imgThumb.GetWidth();
    const int h = slider_.m_imgThumb.GetHeight();
    slider_.m_bVertical = true;
    // Equal limits pin the thumb horizontally. The limits are for its top-left corner, so half its
    // size is taken off: a thumb 10 high runs from 7 to 123, its centre from 12 to 128.
    slider_.m_nMinX = slider_.m_nMaxX = kTrackX - w / 2;
    slider_.m_nMinY = kTrackTop - h / 2;
    slider_.m_nMaxY = kTrackBottom - h / 2;
    slider_.m_nMinValue = 0;
    slider_.m_nMaxValue = 100;
    const int x = slider_.m_nMinX;
    const int y = slider_.m_nMaxY;
    slider_.Create(L"", win::WS_VISIBLE | BS_OWNERDRAW, RECT{x, y, x + w, y + h}, this, IDC_VOL_SLIDER);
}

float CVolPanel::Gain() const {
    return kind_ == kVolumeMicrophone ? engine_->micGain.load() : engine_->spkGain.load();
}

// The product in double precision, truncated: a stored 0.29f starts at 28 (in float it rounds to 29).
int CVolPanel::StartValue() const { return engine_ == nullptr ? 50 : int(double(Gain()) * 100.0); }

void CVolPanel::SetGain(float gain) {
    if (engine_ == nullptr) return;
    (kind_ == kVolumeMicrophone ? engine_->micGain : engine_->spkGain).store(gain);
}

void CVolPanel::SetMuted(bool muted) {
    muted_ = muted;
    Notify(NotifyMessage(), muted ? 1 : 0);
}

void CVolPanel::OnPaint() {
    CPaintDC dc(this);
    background_.BitBlt(dc.m_hDC, 0, 0);
    levelLine_.BitBlt(dc.m_hDC, 11, 12);
    muteIcon_.BitBlt(dc.m_hDC, 7, 135);
    if (levelFill_.Width() > 0 && levelFill_.Height() > 0) dc.FillRect(&levelFill_, orange_);
}

BOOL CVolPanel::OnSetCursor(CWnd*, UINT, UINT) {
    win::set_cursor(win::cursor_shape::hand);
    return 1;
}

void CVolPanel::OnLButtonDown(UINT flags, CPoint p) {
    if (MuteIconRect().PtInRect(p)) {
        // Muting again tells the owner again; the gain stays 0.
        slider_.SetPos(0);
        SetGain(0.0f);
        SetMuted(true);
    } else {
        slider_.MoveThumbTo(p.x, p.y);
    }
    CPopupPanel::OnLButtonDown(flags, p);
}

// `centre` is the client y of the thumb's centre, where the fill starts: 70 gives a bar 58 high,
// and 128 an empty one that OnPaint skips.
LRESULT CVolPanel::OnSliderPos(WPARAM centre, LPARAM value) {
    levelFill_ = CRect(11, int(centre), 14, kTrackBottom);
    // The marker below the range follows a programmatic SetPos: the place changed, not the volume.
    if (value >= 0 && value <= 100) {
        // Notifies only when the value crosses zero: 0 to 5 unmutes once, 5 to 60 sends nothing.
        if (value == 0 && !muted_)
            SetMuted(true);
        else if (value > 0 && muted_)
            SetMuted(false);
        SetGain(float(value) / 100);
    }
    const CRect line = LevelLineRect();
    // No erase is needed, as OnPaint draws the background again over the old fill.
    InvalidateRect(&line, 0);
    return 0;
}

void CVolPanel::OnTimer(UINT_PTR id) {
    if (id != kAutoHideTimer) return CPopupPanel::OnTimer(id);
    CRect panel;
    GetClientRect(&panel);
    // Stretches the hover area down over the button, so a pointer resting there keeps the panel
    // open.
    panel.bottom += buttonHeight_;
    if (!PointerIn(panel)) HidePanel();
}

}  // namespace brelvantopc::ui
