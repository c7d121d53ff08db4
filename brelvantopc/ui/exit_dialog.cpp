/*
 * Asks whether the program should go to the tray or quit. The constructor registers the template
 * and binds the clicks; OnInitDialog attaches the button objects to the template's controls, loads
 * their pictures and lays everything out from the picture sizes. Clicking one of the two choices
 * just records and marks it through Choose, and the dialog stays open. OK, Cancel and the close
 * button end it through the base dialog's handling.
 */
#include "brelvantopc/ui/exit_dialog.h"

#include "brelvantopc/ui/dialog_parts.h"
#include "brelvantopc/ui/skin_art.h"

namespace win = platform::window;
namespace gdi = platform::gdi;
using brelvantopc::ui::LoadButtonPictures;

namespace {

constexpr COLORREF kBackground = gdi::RGB(0xF7, 0x92, 0x1C);
constexpr int kChoiceLeft = 48;
constexpr int kChoiceTop = 76;
constexpr int kChoiceLeftMargin = 20;
constexpr int kChoiceRightMargin = 10;
constexpr const wchar_t* kTrayText = L"最小化到系统托盘，不退出程序";
constexpr const wchar_t* kExitText = L"退出程序";

// Gives a choice its normal, hover (_o) and selected (_d) pictures; the selected one lets the two
// buttons act like radio buttons. The margins are set along with the text.
void set_up_choice(brelvantopc::ui::CImgTxtButton& choice, const std::wstring& pictures, const wchar_t* text) {
    choice.m_imgNormal.LoadSkin(pictures);
    choice.m_imgHover.LoadSkin(pictures + L"_o");
    choice.m_imgSelected.LoadSkin(pictures + L"_d");
    choice.m_nLeftMargin = kChoiceLeftMargin;
    choice.m_nRightMargin = kChoiceRightMargin;
    choice.SetText(text);
}

void register_table() {
    // Runs once for the whole program, at the first construction; later dialogs reuse the
    // template.
    static const bool registered = [] {
        RegisterDialogTemplate(IDD_EXIT_DLG,
                               {332, 182, win::WS_POPUP, 0, L"", true,
                                {{win::IDOK, "Button", L"确定", win::WS_TABSTOP | BS_OWNERDRAW, {0, 0, 70, 26}},
                                 {win::IDCANCEL, "Button", L"取消", win::WS_TABSTOP | BS_OWNERDRAW, {0, 0, 70, 26}},
                                 {IDC_EXIT_TRAY, "Button", kTrayText, win::WS_TABSTOP | BS_OWNERDRAW, {0, 0, 240, 26}},
                                 {IDC_EXIT_QUIT, "Button", kExitText, win::WS_TABSTOP | BS_OWNERDRAW, {0, 0, 240, 26}},
                                 {IDC_EXIT_CLOSE, "Button", L"×", BS_OWNERDRAW, {0, 0, 24, 24}}}});
        return true;
    }();
    (void)registered;
}

}  // namespace

CExitDlg::CExitDlg(CWnd* parent) : CDialogEx(IDD_EXIT_DLG, parent) {
    register_table();
    OnClicked(IDC_EXIT_TRAY, [this] { Choose(kToTray); });
    OnClicked(IDC_EXIT_QUIT, [this] { Choose(kExit); });
    // The close button answers as Cancel does.
    OnClicked(IDC_EXIT_CLOSE, [this] { OnCancel(); });
}

BOOL CExitDlg::OnInitDialog() {
    CDialogEx::OnInitDialog();
    ModifyStyleEx(win::WS_EX_WINDOWEDGE | win::WS_EX_DLGMODALFRAME, win::WS_EX_LAYERED);
    // Only the alpha flag is passed, so the colour argument has no effect and 255 keeps the window
    // fully opaque.
    SetLayeredWindowAttributes(0, 255, win::LWA_ALPHA);
    SetBackgroundColor(kBackground);
    ok_.SubclassDlgItem(win::IDOK, this);
    cancel_.SubclassDlgItem(win::IDCANCEL, this);
    close_.SubclassDlgItem(IDC_EXIT_CLOSE, this);
    tray_.SubclassDlgItem(IDC_EXIT_TRAY, this);
    exit_.SubclassDlgItem(IDC_EXIT_QUIT, this);
    // Has to precede the layout, as the sizes below are read from the loaded pictures.
    LoadPictures();

    const SIZE background = SkinPictureSize("exitbg");
    const SIZE close = PictureSize(close_.m_imgNormal);
    const SIZE trayChoice = PictureSize(tray_.m_imgNormal);
    const SIZE exitChoice = PictureSize(exit_.m_imgNormal);
    const SIZE ok = PictureSize(ok_.m_imgNormal);
    const SIZE cancel = PictureSize(cancel_.m_imgNormal);
    // The background is painted at x = 1, so this puts the button flush with its right edge: 330
    // wide with a button 24 wide gives x = 307, ending at 331.
    close_.MoveWindow(background.cx - close.cx + 1, 1, close.cx, close.cy, 0);
    tray_.MoveWindow(kChoiceLeft, kChoiceTop, trayChoice.cx, trayChoice.cy, 0);
    // Directly under the tray choice: with a picture 26 high, y is 76 + 26 = 102.
    exit_.MoveWindow(kChoiceLeft, kChoiceTop + trayChoice.cy, exitChoice.cx, exitChoice.cy, 0);
    ok_.MoveWindow(87, background.cy - 31, ok.cx, ok.cy, 0);
    // Follows the width of OK, keeping 12 pixels between them: an OK 70 wide ends at 157 and
    // Cancel starts at 169.
    cancel_.MoveWindow(ok.cx + 99, background.cy - 31, cancel.cx, cancel.cy, 0);
    // The tray is the preselected answer, so pressing OK at once does not quit the program.
    Choose(kToTray);
    // One pixel of background colour stays visible on each side of the picture. The position is
    // left alone.
    SetWindowPos(nullptr, 0, 0, background.cx + 2, background.cy + 2, win::SWP_NOMOVE | win::SWP_NOZORDER);
    // Leaves the initial focus to the dialog code, as none is set here.
    return 1;
}

void CExitDlg::LoadPictures() {
    LoadButtonPictures(close_, L"addclose");
    LoadButtonPictures(ok_, L"ok");
    LoadButtonPictures(cancel_, L"cancel");
    set_up_choice(tray_, L"exitmini", kTrayText);
    set_up_choice(exit_, L"exitexit", kExitText);
}

// Sets both marks from the one value, so the two choices cannot be selected together, and redraws
// both because the former one has to lose its mark.
void CExitDlg::Choose(int choice) {
    choice_ = choice;
    tray_.m_bSelected = choice == kToTray;
    exit_.m_bSelected = choice == kExit;
    tray_.Invalidate(0);
    exit_.Invalidate(0);
}

void CExitDlg::OnPaint() {
    CPaintDC dc(this);
    // The offset of one pixel matches the frame added to the window size in OnInitDialog.
    DrawSkinPicture(dc, SkinPicture("exitbg"), 1, 1);
}
