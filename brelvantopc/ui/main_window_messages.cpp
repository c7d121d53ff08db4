// The main window's messages, tray icon, exit and teardown.
#include "brelvantopc/ui/main_window.h"

LRESULT CBrelvantoPCDlg::OnLiveState(WPARAM, LPARAM) { return 0; }
LRESULT CBrelvantoPCDlg::OnActivityListReady(WPARAM) { return 0; }
LRESULT CBrelvantoPCDlg::OnActivitySelected(WPARAM) { return 1; }
LRESULT CBrelvantoPCDlg::OnMicMute(WPARAM) { return 0; }
LRESULT CBrelvantoPCDlg::OnSpkMute(WPARAM) { return 0; }
LRESULT CBrelvantoPCDlg::OnCtrlPanel(WPARAM) { return 0; }
LRESULT CBrelvantoPCDlg::OnLogoff() { return 1; }
LRESULT CBrelvantoPCDlg::OnDeviceUnused(WPARAM) { return 0; }
LRESULT CBrelvantoPCDlg::OnTrayNotify(WPARAM, LPARAM) { return 1; }
void CBrelvantoPCDlg::OnCancel() {}
void CBrelvantoPCDlg::OnOK() {}
void CBrelvantoPCDlg::OnClose() { OnCancel(); }
void CBrelvantoPCDlg::OnMinimize() { MinimizeToTray(); }
void CBrelvantoPCDlg::MinimizeToTray() {}
BOOL CBrelvantoPCDlg::PreTranslateMessage(platform::window::message* m) { return CDialogEx::PreTranslateMessage(m); }
void CBrelvantoPCDlg::OnDestroy() { CDialogEx::OnDestroy(); }
