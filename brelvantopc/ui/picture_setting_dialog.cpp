/*
 * Runs the dialog that picks a picture file and its transparency. The constructor registers the
 * dialog table and wires the messages; OnInitDialog then loads the pictures, lays out the controls
 * from their sizes and creates the slider. While it runs, browsing changes path_ and slider
 * messages change alpha_, and the dialog data exchange moves the path between path_ and the edit.
 * Both members change before the dialog is confirmed, so a caller should use them only after OK.
 */
#include "brelvantopc/ui/picture_setting_dialog.h"

#include <algorithm>
#include <cstdint>

#include "brelvantopc/ui/dialog_parts.h"
#include "brelvantopc/ui/skin_art.h"
#include "platform/mfc/afxddx.h"
#include "platform/text/wide_text.h"
#include "platform/window/input.h"
#include "platform/window/dialogs.h"
#include "platform/window/presenter.h"

namespace win = platform::window;
namespace gdi = platform::gdi;
using brelvantopc::ui::PlaceAtPictureSize;
using brelvantopc::ui::MakeSkinFont;
using brelvantopc::ui::LoadButtonPictures;

namespace {

// Given as red, green, blue, while the two plain numbers below are COLORREF values with blue in
// the high byte: 0x393A3E is red 0x3E, green 0x3A, blue 0x39.
constexpr COLORREF kBackground = gdi::RGB(0xF7, 0x92, 0x1C);
constexpr COLORREF kEditTextColour = 0xC8C9CA;
constexpr COLORREF kEditColour = 0x393A3E;
constexpr int kEditFontHeight = 16;
// The labels' text must end before the path edit at x 71.
constexpr int kLabelFontHeight = 12;
constexpr int kTrackLeft = 71;
constexpr int kTrackTop = 100;

// The static initialiser registers the table once, however many dialogs are constructed. It must
// be in place before the window is made. The rectangles of OK, Cancel and close are placeholders
// at 0,0, since PlaceControls moves them once the picture sizes are known.
void register_table() {
    static const bool registered = [] {
        const std::uint32_t drawn = BS_OWNERDRAW;
        RegisterDialogTemplate(
            IDD_PIC_SETTING_DLG,
            {332, 162, win::WS_POPUP, 0, L"", true,
             {{IDC_PIC_PATH, "Edit", L"", ES_AUTOHSCROLL | win::WS_TABSTOP, {71, 53, 251, 73}},
              {IDC_PIC_BROWSE, "Button", L"浏览", drawn | win::WS_TABSTOP, {257, 53, 313, 75}},
              {win::IDOK, "Button", L"确定", drawn | win::WS_TABSTOP, {0, 0, 70, 26}},
              {win::IDCANCEL, "Button", L"取消", drawn | win::WS_TABSTOP, {0, 0, 70, 26}},
              {IDC_PIC_PATH_LABEL, "Static", L"选择图片：", 0, {16, 53, 71, 73}},
              {IDC_PIC_ALPHA_LABEL, "Static", L"透明度：", 0, {16, 91, 71, 111}},
              {IDC_PIC_CLOSE, "Button", L"×", drawn, {0, 0, 24, 24}}}});
        return true;
    }();
    (void)registered;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> PictureChooserFilters() {
    return {{"所有图片文件", "*.jpg;*.jpeg;*.bmp;*.png"}, {"所有文件", "*.*"}};
}

CPicSettingDlg::CPicSettingDlg(CWnd* parent) : CDialogEx(IDD_PIC_SETTING_DLG, parent), slider_(this) {
    register_table();
    OnClicked(IDC_PIC_BROWSE, [this] { OnBrowse(); });
    OnClicked(IDC_PIC_CLOSE, [this] { OnCancel(); });
    OnMessage(brelvantopc::ui::WM_SLIDER_POS, [this](WPARAM, LPARAM value) { return OnSliderPos(value); });
}

CPicSettingDlg::~CPicSettingDlg() {
    // The edit uses this font and brush without owning them, so the dialog keeps them for its
    // whole life and frees them here. Both stay null if the dialog was never initialised.
    if (editFont_ != nullptr) gdi::DeleteObject(editFont_);
    if (editBrush_ != nullptr) gdi::DeleteObject(editBrush_);
}

// Must come before the dialog is made: OnInitDialog reads existing_ to disable the path controls,
// and the slider takes its starting place from alpha_.
void CPicSettingDlg::EditExisting(const std::wstring& path, int alpha) {
    existing_ = true;
    path_ = path;
    alpha_ = alpha;
}

// Runs both ways: path_ fills the edit at initialisation, and on OK the edit's text, typed or
// browsed, is read back into path_.
void CPicSettingDlg::DoDataExchange(CDataExchange* dx) { DDX_Text(dx, IDC_PIC_PATH, path_); }

BOOL CPicSettingDlg::OnInitDialog() {
    CDialogEx::OnInitDialog();
    // The layered style has to be set before its attributes. The window is fully opaque except for
    // pure black pixels, which the colour key 0 makes transparent.
    ModifyStyleEx(win::WS_EX_WINDOWEDGE | win::WS_EX_DLGMODALFRAME, win::WS_EX_LAYERED);
    SetLayeredWindowAttributes(0, 255, win::LWA_ALPHA | win::LWA_COLORKEY);
    SetBackgroundColor(kBackground);
    editFont_ = MakeSkinFont(kEditFontHeight);
    editBrush_ = gdi::CreateSolidBrush(kEditColour);
    pathEdit_.SubclassDlgItem(IDC_PIC_PATH, this);
    browse_.SubclassDlgItem(IDC_PIC_BROWSE, this);
    ok_.SubclassDlgItem(win::IDOK, this);
    cancel_.SubclassDlgItem(win::IDCANCEL, this);
    close_.SubclassDlgItem(IDC_PIC_CLOSE, this);
    pathLabel_.SubclassDlgItem(IDC_PIC_PATH_LABEL, this);
    alphaLabel_.SubclassDlgItem(IDC_PIC_ALPHA_LABEL, this);
    // These steps depend on their order: the pictures give the sizes PlaceControls uses,
    // PlaceControls sets the track that PlaceSlider fits the thumb to, and Place needs the
    // background's size.
    LoadPictures();
    PlaceControls();
    PlaceSlider();
    if (existing_) {
        pathEdit_.EnableWindow(0);
        browse_.EnableWindow(0);
    }
    Place();
    return 1;  // the focus on the first enabled field: the path, or OK for an existing layer
}

void CPicSettingDlg::LoadPictures() {
    background_ = SkinPictureSize("images_bg");
    trackPicture_.LoadSkin(L"picline");
    slider_.m_imgThumb.LoadSkin(L"picslider");
    LoadButtonPictures(close_, L"addclose");
    LoadButtonPictures(ok_, L"ok");
    LoadButtonPictures(cancel_, L"cancel");
    LoadButtonPictures(browse_, L"browse");
    // Browse is the one button here that gets disabled, for an existing layer, and a disabled
    // CImageButton draws m_imgDisabled with no fallback.
    browse_.m_imgDisabled.LoadSkin(L"browse_d");
}

void CPicSettingDlg::PlaceControls() {
    const int trackWidth = trackPicture_.GetWidth();
    track_ = CRect(kTrackLeft, kTrackTop, kTrackLeft + trackWidth, kTrackTop + trackPicture_.GetHeight());
    // Reaches 10 pixels past each end of the track, so the ends are easy to hit. Its first 10
    // pixels, x 61 to 71, lie over the transparency label, which lets the mouse through.
    clickArea_ = CRect(61, 91, trackWidth + 81, 111);
    // The background is painted at 1,1, so the added 1 puts the button flush with its right edge.
    PlaceAtPictureSize(close_, close_.m_imgNormal, background_.cx - close_.m_imgNormal.GetWidth() + 1, 1);
    pathLabel_.SetTextFont(L"微软雅黑", kLabelFontHeight);
    alphaLabel_.SetTextFont(L"微软雅黑", kLabelFontHeight);
    pathLabel_.MoveWindow(16, 53, 55, 20, 0);
    alphaLabel_.MoveWindow(16, 91, 55, 20, 0);
    pathEdit_.MoveWindow(71, 53, 180, 20, 0);
    pathEdit_.SetFont(editFont_, 0);
    PlaceAtPictureSize(browse_, browse_.m_imgNormal, 257, 53);
    PlaceAtPictureSize(ok_, ok_.m_imgNormal, 87, background_.cy - 31);
    // OK starts at 87, so this leaves 12 pixels between the buttons: with an OK picture 70 wide,
    // OK ends at 157 and Cancel starts at 169.
    PlaceAtPictureSize(cancel_, cancel_.m_imgNormal, ok_.m_imgNormal.GetWidth() + 99, background_.cy - 31);
}

void CPicSettingDlg::PlaceSlider() {
    const int w = slider_.m_imgThumb.GetWidth();
    const int h = slider_.m_imgThumb.GetHeight();
    slider_.m_bVertical = false;
    slider_.m_bReversed = false;
    // The limits are for the thumb's top-left corner; taking off half its width puts its centre on
    // the track's ends. A thumb 12 wide would run from x 65, centred on 71.
    slider_.m_nMinX = track_.left - w / 2;
    slider_.m_nMaxX = track_.right - w / 2;
    slider_.m_nMinY = slider_.m_nMaxY = track_.top - h / 2;
    slider_.m_nMinValue = 0;
    slider_.m_nMaxValue = 100;
    const int x = slider_.m_nMinX;
    const int y = slider_.m_nMinY;
    slider_.Create(L"", win::WS_VISIBLE | BS_OWNERDRAW, RECT{x, y, x + w, y + h}, this, IDC_PIC_SLIDER);
    // Set once the range and the window exist. Integer division makes the scale coarse: 128 shows
    // as 50, and 50 read back gives 127, so alpha_ keeps its exact value until the slider reports
    // a new one.
    slider_.SetPos(SliderValueOfAlpha(alpha_));
}

// Above the anchor for a new picture; centred on the main window for an existing layer.
void CPicSettingDlg::Place() {
    int x = anchor_.x + 3;
    // The window is two pixels taller than the background, so its bottom edge ends 3 pixels above
    // the anchor.
    int y = anchor_.y - background_.cy - 5;
    CWnd* main = parent_ != nullptr ? parent_ : AfxGetMainWnd();
    if (existing_ && main != nullptr && main != this && main->IsWindow()) {
        CRect r;
        main->GetWindowRect(&r);
        // The 1 taken off balances the window's one-pixel border around the background. For a main
        // window 1000 wide at x 100 and a background 332 wide, x is 433, leaving 333 pixels on
        // both sides.
        x = r.left + (r.right - background_.cx - r.left) / 2 - 1;
        y = r.top + (r.bottom - background_.cy - r.top) / 2 - 1;
    }
    SetWindowPos(nullptr, x, y, background_.cx + 2, background_.cy + 2, win::SWP_NOZORDER);
}

// A modal run centres the dialog after its initialisation; its own place decides where it shows.
void CPicSettingDlg::OnShowWindow(BOOL shown, UINT status) {
    if (shown) Place();
    CDialogEx::OnShowWindow(shown, status);
}

void CPicSettingDlg::OnBrowse() {
    win::file_chooser_request request;
    request.owner = m_hWnd;
    request.title = "打开";
    request.filters = PictureChooserFilters();
    const std::vector<std::string> chosen = win::choose_files(request);
    if (chosen.empty() || chosen.front().empty()) return;  // cancelled: the path stays
    path_ = platform::widen(chosen.front());
    pathEdit_.SetWindowText(path_);
}

// The no-value marker after SetPos lies below 0, so taken as unsigned it is above 100.
LRESULT CPicSettingDlg::OnSliderPos(LPARAM value) {
    if (static_cast<std::uintptr_t>(value) <= 100) alpha_ = AlphaOfSliderValue(int(value));
    return 0;
}

// Presses beside the thumb land on the dialog itself; inside the click area they bring the thumb
// to the pointer.
void CPicSettingDlg::OnLButtonDown(UINT flags, CPoint p) {
    if (clickArea_.PtInRect(p)) slider_.MoveThumbTo(p.x, p.y);
    CDialogEx::OnLButtonDown(flags, p);
}

void CPicSettingDlg::OnMouseMove(UINT flags, CPoint p) {
    overClickArea_ = clickArea_.PtInRect(p);
    CDialogEx::OnMouseMove(flags, p);
}

// WM_SETCURSOR comes before the move it belongs to: the flag is brought up to the pointer first.
BOOL CPicSettingDlg::OnSetCursor(CWnd* window, UINT hitTest, UINT message) {
    const win::point screen = win::get_cursor_pos();
    CPoint p{screen.x, screen.y};
    ScreenToClient(&p);
    overClickArea_ = clickArea_.PtInRect(p);
    if (!overClickArea_) return CDialogEx::OnSetCursor(window, hitTest, message);
    win::set_cursor(win::cursor_shape::hand);
    return 1;
}

void CPicSettingDlg::OnPaint() {
    CPaintDC dc(this);
    DrawSkinPicture(dc, SkinPicture("images_bg"), 1, 1);
    if (!trackPicture_.IsNull()) trackPicture_.BitBlt(dc.m_hDC, track_.left, track_.top);
}

HBRUSH CPicSettingDlg::OnCtlColor(CDC* dc, CWnd* window, UINT kind) {
    // Matched by window and not by kind, because a disabled edit asks for its colours as a static;
    // the fixed path of an existing layer thus keeps the same look.
    if (window != nullptr && window->m_hWnd == pathEdit_.m_hWnd) {
        dc->SetTextColor(kEditTextColour);
        dc->SetBkColor(kEditColour);
        return editBrush_;
    }
    return CDialogEx::OnCtlColor(dc, window, kind);
}
