#include "brelvantopc/ui/exit_dialog.h"

#include "brelvantopc/ui/skin_art.h"

namespace win = platform::window;
namespace gdi = platform::gdi;

namespace {

constexpr COLORREF kBackground = gdi::RGB(0xF7, 0x92, 0x1C);
constexpr int kChoiceLeft = 48;
constexpr int kChoiceTop = 76;

void register_table() {
    static const bool registered = [] {
        RegisterDialogTemplate(IDD_EXIT_DLG,
                               {332, 182, win::WS_POPUP, 0, L"", true,
                                {{win::IDOK, "Button", L"确定", win::WS_TABSTOP, {0, 0, 70, 26}},
                                 {win::IDCANCEL, "Button", L"取消", win::WS_TABSTOP, {0, 0, 70, 26}},
                                 {IDC_EXIT_TRAY, "Button", L"最小化到系统托盘，不退出程序", win::WS_TABSTOP, {0, 0, 240, 26}},
                                 {IDC_EXIT_QUIT, "Button", L"退出程序", win::WS_TABSTOP, {0, 0, 240, 26}},
                                 {IDC_EXIT_CLOSE, "Button", L"×", 0, {0, 0, 24, 24}}}});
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
    SetLayeredWindowAttributes(0, 255, win::LWA_ALPHA);
    SetBackgroundColor(kBackground);
    ok_.SubclassDlgItem(win::IDOK, this);
    cancel_.SubclassDlgItem(win::IDCANCEL, this);
    close_.SubclassDlgItem(IDC_EXIT_CLOSE, this);
    tray_.SubclassDlgItem(IDC_EXIT_TRAY, this);
    exit_.SubclassDlgItem(IDC_EXIT_QUIT, this);

    const SIZE background = SkinPictureSize("exitbg");
    const SIZE close = SkinPictureSize("addclose");
    const SIZE trayChoice = SkinPictureSize("exitmini");
    const SIZE exitChoice = SkinPictureSize("exitexit");
    const SIZE ok = SkinPictureSize("ok");
    const SIZE cancel = SkinPictureSize("cancel");
    close_.MoveWindow(background.cx - close.cx + 1, 1, close.cx, close.cy, 0);
    tray_.MoveWindow(kChoiceLeft, kChoiceTop, trayChoice.cx, trayChoice.cy, 0);
    exit_.MoveWindow(kChoiceLeft, kChoiceTop + trayChoice.cy, exitChoice.cx, exitChoice.cy, 0);
    ok_.MoveWindow(87, background.cy - 31, ok.cx, ok.cy, 0);
    cancel_.MoveWindow(ok.cx + 99, background.cy - 31, cancel.cx, cancel.cy, 0);
    Choose(kToTray);
    SetWindowPos(nullptr, 0, 0, background.cx + 2, background.cy + 2, win::SWP_NOMOVE | win::SWP_NOZORDER);
    return 1;
}

void CExitDlg::Choose(int choice) {
    choice_ = choice;
    tray_.SetSelected(choice == kToTray);
    exit_.SetSelected(choice == kExit);
}

void CExitDlg::OnPaint() {
    CPaintDC dc(this);
    DrawSkinPicture(dc, SkinPicture("exitbg"), 1, 1);
}
