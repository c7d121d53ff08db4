/*
 * Draws one row of the layer list and turns mouse input into commands on its layer. OnInitDialog
 * loads the pictures first, because the row's size and zones are computed from them. After that a
 * mouse move arms the tracking, the hover sets hoverZone_, and painting and single clicks both go
 * by that zone. A double click instead tests its own point against the title zone.
 */
#include "brelvantopc/ui/layer_panels.h"

#include "brelvantopc/ui/dialog_parts.h"

namespace win = platform::window;
namespace gdi = platform::gdi;
using brelvantopc::ui::CImage;
using brelvantopc::ui::MakeSkinFont;

namespace {

constexpr COLORREF kRowBackground = 0x393A3E;
constexpr COLORREF kHoveredTitleColour = 0x1C92F7;
constexpr COLORREF kTitleColour = 0xC8C9CA;
// How long the pointer must rest before a hover is reported. Clicks depend on it too, since they
// act on the zone that the hover set.
constexpr unsigned kHoverMs = 10;
constexpr int kFontHeight = 16;
constexpr int kIconTop = 10;
constexpr int kIconGap = 5;

// The static's initializer runs once, so the first row made registers the template and later rows
// find it done.
void register_table() {
    static const bool registered = [] {
        RegisterDialogTemplate(IDD_LAYER_CTRL_PANEL,
                               {kRowPanelWidth, kLayerRowHeight, win::WS_CHILD, 0, L"", false, {}});
        return true;
    }();
    (void)registered;
}

std::wstring title_of(int kind) {
    switch (kind) {
    case LAYER_KIND_SCREEN: return L"视频源 屏幕";
    case LAYER_KIND_DEVICE: return L"视频源 摄像头";
    case LAYER_KIND_PICTURE:
    case LAYER_KIND_PICTURE32: return L"视频源 图片";
    case LAYER_KIND_TEXT: return L"视频源 文字";
    default: return L"视频源";
    }
}

// An icon's zone: at x, 10 from the top, as large as its picture.
CRect icon_zone(int x, const CImage& picture) {
    return CRect(x, kIconTop, x + picture.GetWidth(), kIconTop + picture.GetHeight());
}

}  // namespace

CLayerCtrlPanel::CLayerCtrlPanel(CSceneCompositor* compositor, LayerNode* node, const LayerSettingsEditing* editing,
                                 const std::function<void(LayerNode*)>* previewSelect)
    : CDialogEx(IDD_LAYER_CTRL_PANEL), compositor_(compositor), node_(node), editing_(editing),
      previewSelect_(previewSelect) {
    register_table();
}

// The font is made in OnInitDialog, hence the null test for a row whose window never was.
CLayerCtrlPanel::~CLayerCtrlPanel() {
    if (font_ != nullptr) gdi::DeleteObject(font_);
}

BOOL CLayerCtrlPanel::OnInitDialog() {
    CDialogEx::OnInitDialog();
    font_ = MakeSkinFont(kFontHeight);
    LoadPictures();
    SetWindowPos(nullptr, 0, 0, pictures_.background.GetWidth(), pictures_.background.GetHeight(),
                 win::SWP_NOMOVE | win::SWP_NOZORDER | win::SWP_NOACTIVATE);
    LayOutZones();
    if (node_ != nullptr) {
        title_ = title_of(node_->kind);
        // The eye starts from the layer's own flag; without a compositor eye_ keeps its initial
        // value.
        if (compositor_ != nullptr)
            WithNodeLayer(*compositor_, node_, [this](CBaseLayer& layer) { eye_ = layer.visible.load() != 0; });
    }
    return 1;
}

void CLayerCtrlPanel::LoadPictures() {
    pictures& p = pictures_;
    const std::pair<CImage*, const char*> files[] = {
        {&p.background, "layerbk"},       {&p.backgroundActive, "layerbk_s"},
        {&p.eyeClosed, "eye_c"},          {&p.eyeOpen, "eye_o"},
        {&p.eyeActiveClosed, "eye_a_c"},  {&p.eyeActiveOpen, "eye_a_o"},
        {&p.up, "layerup"},               {&p.upHover, "layerup_o"},
        {&p.upActive, "layerup_a"},       {&p.down, "layerdown"},
        {&p.downHover, "layerdown_o"},    {&p.downActive, "layerdown_a"},
        {&p.edit, "layeredit"},           {&p.editHover, "layeredit_o"},
        {&p.editActive, "layeredit_a"},   {&p.remove, "layerdelete"},
        {&p.removeHover, "layerdelete_o"}, {&p.removeActive, "layerdelete_a"},
    };
    for (const auto& [image, name] : files) LoadSkinImage(*image, name);
}

// Needs the pictures loaded. With an open eye 20 wide and an up arrow 16 wide, the eye spans x 5
// to 25, the title 30 to 130, the up arrow 130 to 146, and the down arrow starts at 151. The zones
// take the plain pictures' sizes, and the hover and active pictures are drawn at the same corners.
void CLayerCtrlPanel::LayOutZones() {
    const pictures& p = pictures_;
    const int eyeWidth = p.eyeOpen.GetWidth();
    zones_[kEye] = icon_zone(5, p.eyeOpen);
    zones_[kTitle] = CRect(eyeWidth + 10, 0, eyeWidth + 110, 32);
    zones_[kUp] = icon_zone(eyeWidth + 110, p.up);
    zones_[kDown] = icon_zone(zones_[kUp].right + kIconGap, p.down);
    zones_[kEdit] = icon_zone(zones_[kDown].right + kIconGap, p.edit);
    zones_[kDelete] = icon_zone(zones_[kEdit].right + kIconGap, p.remove);
}

void CLayerCtrlPanel::SetActive(bool active) {
    if (active == active_) return;
    active_ = active;
    // No erase is asked for, as OnPaint fills the whole client area itself.
    Invalidate(0);
}

void CLayerCtrlPanel::SetHoverZone(int zone) {
    if (zone == hoverZone_) return;
    hoverZone_ = zone;
    Invalidate(0);
}

void CLayerCtrlPanel::OnMouseMove(UINT flags, CPoint p) {
    // One request is enough until a hover or leave arrives. Both handlers clear tracking_, so the
    // next move asks again.
    if (!tracking_) {
        win::track_mouse_event(win::TME_HOVER | win::TME_LEAVE, m_hWnd, kHoverMs);
        tracking_ = true;
    }
    CDialogEx::OnMouseMove(flags, p);
}

void CLayerCtrlPanel::OnMouseHover(UINT flags, CPoint p) {
    // A point in no zone (a gap) keeps the zone hovered last.
    for (int zone = kEye; zone < kZoneCount; ++zone) {
        if (zones_[zone].PtInRect(p)) {
            SetHoverZone(zone);
            break;
        }
    }
    tracking_ = false;
    CDialogEx::OnMouseHover(flags, p);
}

void CLayerCtrlPanel::OnMouseLeave() {
    // This also disarms the buttons: a click finds kNone and does nothing until a new hover picks
    // a zone.
    SetHoverZone(kNone);
    tracking_ = false;
    CDialogEx::OnMouseLeave();
}

void CLayerCtrlPanel::OnPaint() {
    CPaintDC dc(this);
    CRect client;
    GetClientRect(&client);
    dc.FillSolidRect(&client, kRowBackground);
    const pictures& p = pictures_;
    const bool hovered = hoverZone_ != kNone;
    // A selected row without the pointer gets the active pictures but keeps the plain title
    // colour, which follows `hovered` alone.
    const bool highlighted = hovered || active_;
    // Hovered: the hovered control's "_o" picture among the highlighted ones; the edit control of
    // a layer without settings never shows one.
    auto pick = [&](int zone, const CImage& plain, const CImage& hover, const CImage& active) -> const CImage& {
        if (!highlighted) return plain;
        return hoverZone_ == zone ? hover : active;
    };
    const CImage& eye = highlighted ? (eye_ ? p.eyeActiveOpen : p.eyeActiveClosed) : (eye_ ? p.eyeOpen : p.eyeClosed);
    const bool editHover = hoverZone_ == kEdit && node_ != nullptr && EditableKind();
    const CImage& edit = !highlighted ? p.edit : editHover ? p.editHover : p.editActive;
    // Holding addresses is sound here because `pick` returns references to members of pictures_,
    // not copies.
    const std::pair<int, const CImage*> icons[] = {
        {kEye, &eye},
        {kUp, &pick(kUp, p.up, p.upHover, p.upActive)},
        {kDown, &pick(kDown, p.down, p.downHover, p.downActive)},
        {kEdit, &edit},
        {kDelete, &pick(kDelete, p.remove, p.removeHover, p.removeActive)},
    };
    (highlighted ? p.backgroundActive : p.background).BitBlt(dc.m_hDC, 0, 0);
    for (const auto& [zone, picture] : icons) picture->BitBlt(dc.m_hDC, zones_[zone].left, zones_[zone].top);
    HGDIOBJ oldFont = dc.SelectObject(font_);
    dc.SetBkMode(gdi::TRANSPARENT);
    dc.SetTextColor(hovered ? kHoveredTitleColour : kTitleColour);
    CRect title = zones_[kTitle];
    dc.DrawText(title_, &title, gdi::DT_LEFT | gdi::DT_SINGLELINE | gdi::DT_VCENTER);
    // Puts the old font back so that font_ is no longer selected in this context when the
    // destructor deletes it.
    dc.SelectObject(oldFont);
}

// The caller must have checked node_ and compositor_, as both are used here untested. The row's
// own copy flips first and is then written to the layer as 1 or 0; only the eye's zone needs a
// repaint.
void CLayerCtrlPanel::ToggleEye() {
    eye_ = !eye_;
    InvalidateRect(&zones_[kEye], 0);
    WithNodeLayer(*compositor_, node_, [this](CBaseLayer& layer) { layer.visible.store(eye_ ? 1 : 0); });
}

void CLayerCtrlPanel::OnLButtonDown(UINT flags, CPoint p) {
    if (node_ != nullptr && compositor_ != nullptr) {
        switch (hoverZone_) {
        case kEye: ToggleEye(); break;
        case kUp: compositor_->MoveLayerUp(node_); break;
        case kDown: compositor_->MoveLayerDown(node_); break;
        case kDelete: compositor_->DeleteLayer(node_); break;
        case kEdit:
            // Two separate conditions: the layer's kind must have settings, and the row must have
            // been given an editor.
            if (EditableKind() && editing_ != nullptr) EditLayerSettings(*editing_, node_, nullptr);
            break;
        default: break;
        }
    }
    CDialogEx::OnLButtonDown(flags, p);
}

void CLayerCtrlPanel::OnLButtonDblClk(UINT flags, CPoint p) {
    if (node_ != nullptr && zones_[kTitle].PtInRect(p)) {
        // Both tests are needed, since the pointer may be null and the function it points to may
        // be empty.
        if (previewSelect_ != nullptr && *previewSelect_) (*previewSelect_)(node_);
        // Posted, so the parent handles it after this handler has returned. A receiver that
        // follows the address needs the node to exist still at that time.
        if (CWnd* parent = GetParent()) parent->PostMessage(WM_LAYER_SELECTED, reinterpret_cast<WPARAM>(node_), 0);
    }
    CDialogEx::OnLButtonDblClk(flags, p);
}
