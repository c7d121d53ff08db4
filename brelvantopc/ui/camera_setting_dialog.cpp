/*
 * Runs a skinned modal dialog in which the user picks one capture device. OnInitDialog builds it
 * from top to bottom: pictures first, because their sizes give the layout, then a row for each
 * device, then OK and Cancel below the rows. The resulting width_ and height_ serve both the
 * placement above the anchor and the painting. A row click reaches OnCommand, which passes the
 * row's id to Choose; chosen_ outlives the window, so it can be read after the modal run.
 * Cancelling does not reset it, so the caller has to look at the dialog's result first.
 */
#include "brelvantopc/ui/camera_setting_dialog.h"

#include <algorithm>
#include <string>

#include "brelvantopc/core/video_device_manager.h"
#include "brelvantopc/ui/dialog_parts.h"
#include "brelvantopc/ui/skin_art.h"
#include "platform/text/wide_text.h"

namespace win = platform::window;
namespace gdi = platform::gdi;
using brelvantopc::ui::CImgTxtButton;
using brelvantopc::ui::PlaceAtPictureSize;
using brelvantopc::ui::MakeSkinFont;
using brelvantopc::ui::LoadButtonPictures;

namespace {

constexpr COLORREF kBackground = gdi::RGB(0xF7, 0x92, 0x1C);
// Pixels of exactly this near-black colour become transparent through the layered window's colour
// key; pure black stays visible.
constexpr COLORREF kColourKey = gdi::RGB(0, 0, 1);
constexpr int kRowLeftMargin = 40;
constexpr int kRowRightMargin = 15;
constexpr int kGapAboveAnchor = 3;

// The static makes the registration happen once, however many dialogs are constructed.
void register_table() {
    static const bool registered = [] {
        RegisterDialogTemplate(IDD_CAMERA_SETTING_DLG,
                               {242, 120, win::WS_POPUP, 0, L"", true,
                                {{IDC_CAMERA_SETTING_CLOSE, "Button", L"×", BS_OWNERDRAW, {0, 0, 24, 24}}}});
        return true;
    }();
    (void)registered;
}

}  // namespace

CCameraSettingDlg::CCameraSettingDlg(CWnd* parent) : CDialogEx(IDD_CAMERA_SETTING_DLG, parent) {
    register_table();
    OnClicked(IDC_CAMERA_SETTING_CLOSE, [this] { OnCancel(); });
}

// The rows were given rowFont_, so they go before the font is deleted.
CCameraSettingDlg::~CCameraSettingDlg() {
    rows_.clear();
    if (rowFont_ != nullptr) gdi::DeleteObject(rowFont_);
}

BOOL CCameraSettingDlg::OnInitDialog() {
    CDialogEx::OnInitDialog();
    ModifyStyleEx(win::WS_EX_WINDOWEDGE | win::WS_EX_DLGMODALFRAME, win::WS_EX_LAYERED);
    SetLayeredWindowAttributes(kColourKey, 255, win::LWA_ALPHA | win::LWA_COLORKEY);
    SetBackgroundColor(kBackground);
    rowFont_ = MakeSkinFont(18);
    close_.SubclassDlgItem(IDC_CAMERA_SETTING_CLOSE, this);
    LoadPictures();

    const SIZE top = SkinPictureSize("camerasetting_top");
    const SIZE bottom = SkinPictureSize("camerasetting_bottom");
    // The top picture is painted at x = 1, and the button ends flush with its right edge: with a
    // top 240 wide and a button 24 wide, x is 217 and both end at 241.
    PlaceAtPictureSize(close_, close_.m_imgNormal, top.cx - close_.m_imgNormal.GetWidth() + 1, 1);
    const int y = AddRows(1 + top.cy);
    // Choose needs the finished rows, as it marks the selected one among them.
    Choose(rows_.empty() ? kNoDeviceChosen : int32_t(rows_.front()->GetDlgCtrlID()));

    // Made after the rows, so Tab goes down the rows, then to OK and Cancel.
    const std::uint32_t buttonStyle = win::WS_VISIBLE | win::WS_TABSTOP | BS_OWNERDRAW;
    ok_.Create(L"确定", buttonStyle, RECT{0, 0, 70, 26}, this, win::IDOK);
    cancel_.Create(L"取消", buttonStyle, RECT{0, 0, 70, 26}, this, win::IDCANCEL);
    PlaceAtPictureSize(ok_, ok_.m_imgNormal, 61, y + 16);
    // Leaves 12 pixels between the buttons: an OK picture 70 wide covers 61 to 131, and Cancel
    // starts at 143.
    PlaceAtPictureSize(cancel_, cancel_.m_imgNormal, ok_.m_imgNormal.GetWidth() + 73, y + 16);

    // The extra pixel here, and the two in the width, leave a one-pixel frame of background colour
    // around the pictures.
    height_ = y + bottom.cy + 1;
    width_ = top.cx + 2;
    PlaceAboveAnchor();
    // The focus starts on the selected row, or on OK without rows.
    if (!rows_.empty())
        rows_.front()->SetFocus();
    else
        ok_.SetFocus();
    // Zero tells the dialog code that the focus has been set here; a nonzero result would let it
    // move the focus to the first tab stop.
    return 0;
}

void CCameraSettingDlg::LoadPictures() {
    LoadButtonPictures(close_, L"addclose");
    LoadButtonPictures(ok_, L"ok");
    LoadButtonPictures(cancel_, L"cancel");
}

// One row per device from `top` down; the y below the last row.
int CCameraSettingDlg::AddRows(int top) {
    int y = top;
    // Without a list the bottom part follows directly under the top one.
    if (devices_ == nullptr) return y;
    for (const auto& device : devices_->Devices()) {
        auto row = std::make_unique<CImgTxtButton>();
        const std::wstring name = platform::ansi_to_wide(device->m_strName);
        // The device id doubles as the control id, which lets Choose and OnCommand work without a
        // separate table.
        row->Create(name, win::WS_VISIBLE | win::WS_TABSTOP | BS_OWNERDRAW, RECT{0, 0, 30, 20}, this, UINT(device->m_nId));
        row->SetText(name);
        row->SetFont(rowFont_, 0);
        row->m_imgNormal.LoadSkin(L"camerasetting");
        row->m_imgHover.LoadSkin(L"camerasetting_o");
        row->m_imgSelected.LoadSkin(L"camerasetting_d");
        row->m_nLeftMargin = kRowLeftMargin;
        row->m_nRightMargin = kRowRightMargin;
        PlaceAtPictureSize(*row, row->m_imgNormal, 1, y);
        y += row->m_imgNormal.GetHeight();
        rows_.push_back(std::move(row));
    }
    return y;
}

// Walks all rows, so the former selection is cleared in the same pass that marks the new one. An
// id that no row has, such as kNoDeviceChosen, leaves every row unselected.
void CCameraSettingDlg::Choose(int32_t id) {
    chosen_ = id;
    for (const auto& row : rows_) {
        row->m_bSelected = row->GetDlgCtrlID() == id;
        row->Invalidate(0);
    }
}

bool CCameraSettingDlg::IsRow(HWND control) const {
    // Commands from a menu or an accelerator carry no window, so a null handle is refused before
    // the comparison.
    return control != 0 && std::any_of(rows_.begin(), rows_.end(), [control](const auto& row) { return row->m_hWnd == control; });
}

// A row's click (told apart by its window, so a device id equal to a button's id is still a row)
// selects it; everything else goes on to the dialog's handling.
BOOL CCameraSettingDlg::OnCommand(WPARAM wparam, LPARAM lparam) {
    if (win::high_word(wparam) == win::BN_CLICKED && IsRow(HWND(lparam))) {
        Choose(int32_t(win::low_word(wparam)));
        return 1;
    }
    return CDialogEx::OnCommand(wparam, lparam);
}

void CCameraSettingDlg::PlaceAboveAnchor() {
    // With the anchor at (500, 400) and a 242 x 120 dialog, the corner is (379, 277) and the
    // bottom edge 397.
    SetWindowPos(nullptr, anchor_.x - width_ / 2, anchor_.y - height_ - kGapAboveAnchor, width_, height_, win::SWP_NOZORDER);
}

// A modal run centres the dialog after its initialisation; the anchor decides where it shows.
void CCameraSettingDlg::OnShowWindow(BOOL shown, UINT status) {
    if (shown) PlaceAboveAnchor();
    CDialogEx::OnShowWindow(shown, status);
}

void CCameraSettingDlg::OnPaint() {
    CPaintDC dc(this);
    DrawSkinPicture(dc, SkinPicture("camerasetting_top"), 1, 1);
    const gdi::image& bottom = SkinPicture("camerasetting_bottom");
    // Since height_ is the end of the rows plus this picture's height plus 1, the picture starts
    // exactly where the last row ends.
    DrawSkinPicture(dc, bottom, 1, height_ - bottom.GetHeight() - 1);
}

void CCameraSettingDlg::OnDestroy() {
    for (auto& row : rows_)
        if (row->IsWindow()) row->DestroyWindow();
    // Emptied while the dialog object lives on, so Rows() is empty after the modal run although
    // chosen_ still holds the id.
    rows_.clear();
    CDialogEx::OnDestroy();
}
