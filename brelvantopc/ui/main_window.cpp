// The main window's construction, initialisation, layout, painting and placement.
#include "brelvantopc/ui/main_window.h"

#include "brelvantopc/ui/message_box.h"
#include "platform/mfc/afxddx.h"

namespace win = platform::window;

CBrelvantoPCDlg::CBrelvantoPCDlg(MainWindowParts parts)
    : CDialogEx(IDD_MAIN_DLG), m_parts(std::move(parts)), m_pConfig(m_parts.config), m_pSession(m_parts.session.get()) {
    RegisterTemplate();
    MapMessages();
}

CBrelvantoPCDlg::~CBrelvantoPCDlg() = default;

void CBrelvantoPCDlg::RegisterTemplate() {}

void CBrelvantoPCDlg::MapMessages() {
    OnClicked(IDC_MAIN_START_STOP, [this] { OnStartStop(); });
    OnClicked(IDC_MAIN_MIC, [this] { OnMicVolume(); });
    OnClicked(IDC_MAIN_SPEAKER, [this] { OnSpeakerVolume(); });
    OnClicked(IDC_MAIN_RECORD, [this] { OnRecord(); });
    OnClicked(IDC_MAIN_ACTIVITY, [this] { OnActivityList(); });
    OnClicked(IDC_MAIN_LOGO, [this] { OnLogo(); });
    OnClicked(IDC_MAIN_SCREEN, [this] { OnAddScreen(); });
    OnClicked(IDC_MAIN_PICTURE, [this] { OnAddPicture(); });
    OnClicked(IDC_MAIN_CAMERA, [this] { OnAddCamera(); });
    OnClicked(IDC_MAIN_TEXT, [this] { OnAddText(); });
    OnClicked(IDC_MAIN_SETTINGS, [this] { OnSettings(); });
    OnClicked(IDC_MAIN_CLOSE, [this] { OnClose(); });
    OnClicked(IDC_MAIN_MINIMIZE, [this] { OnMinimize(); });
}

void CBrelvantoPCDlg::DoDataExchange(CDataExchange* dx) { CDialogEx::DoDataExchange(dx); }

BOOL CBrelvantoPCDlg::OnInitDialog() { return CDialogEx::OnInitDialog(); }

void CBrelvantoPCDlg::LoadSkin() {}
void CBrelvantoPCDlg::ArrangeForPreview(int previewHeight) { m_nPreviewHeight = previewHeight; }
void CBrelvantoPCDlg::SetRightAreaShown(bool) {}
void CBrelvantoPCDlg::ShowAccount() {}
void CBrelvantoPCDlg::LoadPortrait() {}
void CBrelvantoPCDlg::OnPaint() { CDialogEx::OnPaint(); }
void CBrelvantoPCDlg::OnLButtonDown(UINT flags, CPoint point) { CDialogEx::OnLButtonDown(flags, point); }
void CBrelvantoPCDlg::OnRButtonDown(UINT flags, CPoint point) { CDialogEx::OnRButtonDown(flags, point); }
void CBrelvantoPCDlg::OnMove(int x, int y) { CDialogEx::OnMove(x, y); }
void CBrelvantoPCDlg::OnShowWindow(BOOL shown, UINT status) { CDialogEx::OnShowWindow(shown, status); }
HBRUSH CBrelvantoPCDlg::OnCtlColor(CDC* dc, CWnd* window, UINT kind) { return CDialogEx::OnCtlColor(dc, window, kind); }
void CBrelvantoPCDlg::OnSysCommand(UINT command, LPARAM lparam) { CDialogEx::OnSysCommand(command, lparam); }
ILiveEngineLink* CBrelvantoPCDlg::EnsureLiveEngine() { return m_pLiveEngine.get(); }
void CBrelvantoPCDlg::SetDesktopComposition(bool) {}
void CBrelvantoPCDlg::OnSize(UINT type, int width, int height) { CDialogEx::OnSize(type, width, height); }
bool CBrelvantoPCDlg::ShowMessage(const std::wstring& text, bool withCancel) {
    return m_parts.showMessage ? m_parts.showMessage(text, withCancel) : ShowMessageBox(text, withCancel);
}
