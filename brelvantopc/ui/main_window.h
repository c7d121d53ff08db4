// The program's main window: the banner with the logo, settings, activity list, account, minimise
// and close; the preview; the bottom bar with the four source buttons, the two volume buttons,
// start/stop, record and the status label; the layer list at the right when the control strip
// shows it. It owns the scene compositor, the audio engine and the capture-device manager for its
// whole life, and the live engine from the first start on. Everything runs on the UI thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "brelvantopc/core/audio_engine.h"
#include "brelvantopc/core/config.h"
#include "brelvantopc/core/scene_compositor.h"
#include "brelvantopc/core/video_device_manager.h"
#include "brelvantopc/ui/main_window_core.h"
#include "brelvantopc/ui/panel_interfaces.h"
#include "brelvantopc/ui/skin.h"
#include "brelvantopc/ui/skinned_controls.h"
#include "platform/audio/audio_endpoints.h"
#include "platform/mfc/afxctrl.h"
#include "platform/window/presenter.h"

class ILayerSettingsDialogs;

inline constexpr UINT IDD_MAIN_DLG = 102;

// Controls of the main window.
inline constexpr UINT IDC_MAIN_SCREEN = 1000;
inline constexpr UINT IDC_MAIN_PICTURE = 1001;
inline constexpr UINT IDC_MAIN_TEXT = 1002;
inline constexpr UINT IDC_MAIN_CAMERA = 1003;
inline constexpr UINT IDC_MAIN_START_STOP = 1005;
inline constexpr UINT IDC_MAIN_MIC = 1006;
inline constexpr UINT IDC_MAIN_SPEAKER = 1007;
inline constexpr UINT IDC_MAIN_RECORD = 1008;
inline constexpr UINT IDC_MAIN_ACTIVITY = 1009;
inline constexpr UINT IDC_MAIN_LOGO = 1010;
inline constexpr UINT IDC_MAIN_STATUS = 1029;
inline constexpr UINT IDC_MAIN_CLOSE = 1033;
inline constexpr UINT IDC_MAIN_MINIMIZE = 1034;
inline constexpr UINT IDC_MAIN_SETTINGS = 1035;
inline constexpr UINT IDC_MAIN_ACCOUNT = 1080;

inline constexpr int kMainWidth = 722;          // the window without the right area
inline constexpr int kRightAreaLeft = 721;      // where the right area starts
inline constexpr int kLayoutPanelLeft = 723;
inline constexpr unsigned kTrayIconId = 1;

// The texts the window shows.
namespace main_text {
inline constexpr const wchar_t* caption = L"Ostravel直播";
inline constexpr const char* window_class = "OstravelClass";
inline constexpr const wchar_t* activity_button = L"活动列表";
inline constexpr const wchar_t* not_logged_on = L"未登录";
inline constexpr const wchar_t* live_running = L"您的直播正在进行，请先停止直播并等待文件保存完成！";
inline constexpr const wchar_t* list_failed = L"获取活动列表失败，请重新登录重试。";
}  // namespace main_text

// Account states.
enum MainAccountState : int { kAccountNone = 0, kAccountFailed = 1, kAccountLoggedOn = 2 };

// "·视频尺寸：W*H\r\n·视频码率：Bkbps\r\n·视频帧率：Ffps" of the configuration.
std::wstring MainInfoText(const CConfig& config);
// The status label's text for a live state and the elapsed milliseconds.
std::wstring LiveStateText(int32_t state, int64_t elapsedMs);
// The portrait scaled to the frame picture's proportions, the frame blended over its centred square
// and that square copied into `target` (24 or 32 bits, clipped to it). False, target untouched,
// when a picture is empty or of a depth it cannot draw.
bool DrawPortrait(platform::gdi::image& portrait, platform::gdi::image& frame, platform::gdi::image& target);
// A 32-bit picture file as a window icon; empty when it is missing or of another depth.
platform::window::window_icon LoadWindowIcon(const std::wstring& path);

// What the window is made of beyond its own controls.
struct MainWindowParts {
    CConfig* config = nullptr;
    std::shared_ptr<ISessionLink> session;
    // The skin pictures are <programFolder>/skin/<name>.png.
    std::wstring programFolder;
    // The sound endpoints; the virtual ones when empty.
    std::shared_ptr<platform::audio::audio_endpoint_system> audioSystem;
    VideoDeviceManagerSeams deviceSeams;
    // The layers the compositor does not make itself (null: picture layers only).
    std::shared_ptr<ISceneLayerFactory> layerFactory;
    // Made by the first start command.
    std::function<std::unique_ptr<ILiveEngineLink>(platform::window::handle window)> makeLiveEngine;
    PanelFactories panels;
    // What the layer panels' settings entries open (the panels borrow it).
    std::shared_ptr<ILayerSettingsDialogs> layerSettings;
    // Desktop composition on (true) or off; the shell's switch when empty.
    std::function<void(bool enable)> setComposition;
    // The maker's web site the logo opens.
    std::wstring webSite;
    // Opens an http(s) address in the user's browser; the default starts xdg-open with it.
    std::function<void(const std::wstring& address)> openAddress;
    // The message box over the main window (true for OK); ShowMessageBox when empty.
    std::function<bool(const std::wstring& text, bool withCancel)> showMessage;
    // The exit question: IDOK with the choice (CExitDlg::kToTray or kExit) or IDCANCEL; CExitDlg
    // over `parent` when empty.
    std::function<intptr_t(CWnd* parent, int* choice)> askExit;
};

// The program's parts: g_pConfig, the session, the skin beside the program, the system's audio
// endpoints and devices, the scene's layer factory and the program's live engine. No panels.
MainWindowParts ProgramMainWindowParts(CServerSession* session);

class CBrelvantoPCDlg : public CDialogEx {
public:
    explicit CBrelvantoPCDlg(MainWindowParts parts);
    ~CBrelvantoPCDlg() override;
    CBrelvantoPCDlg(const CBrelvantoPCDlg&) = delete;
    CBrelvantoPCDlg& operator=(const CBrelvantoPCDlg&) = delete;

    // Layout.
    void LoadSkin();
    void ArrangeForPreview(int previewHeight);
    void SetRightAreaShown(bool shown);
    void ShowAccount();
    void LoadPortrait();

    // Commands.
    void OnStartStop();
    int CheckBeforeLive();
    void UpdateLiveButtons();
    void OnMicVolume();
    void OnSpeakerVolume();
    void OnRecord();
    void OnActivityList();
    void OnLogo();
    void OnAddScreen();
    void OnAddPicture();
    void OnAddCamera();
    void OnAddText();
    void OnSettings();
    void OnClose() override;
    void OnMinimize();
    void MinimizeToTray();
    // The stop sequence alone (the duration rule's stop).
    void StopBroadcast();
    // The live engine, made through the parts on first use (null without a maker).
    ILiveEngineLink* EnsureLiveEngine();
    // Desktop composition off while closeAero is set, else on.
    void SetDesktopComposition(bool closeAero);

    // Messages.
    LRESULT OnLiveState(WPARAM state, LPARAM elapsedMs);
    LRESULT OnActivityListReady(WPARAM result);
    LRESULT OnActivitySelected(WPARAM index);
    LRESULT OnMicMute(WPARAM muted);
    LRESULT OnSpkMute(WPARAM muted);
    LRESULT OnCtrlPanel(WPARAM shown);
    LRESULT OnLogoff();
    LRESULT OnDeviceUnused(WPARAM deviceId);
    LRESULT OnTrayNotify(WPARAM id, LPARAM mouseMessage);

    // State read by the commands and the tests.
    CSceneCompositor* Compositor() { return m_pCompositor.get(); }
    CAudioEngine* AudioEngine() { return m_pAudioEngine.get(); }
    CVideoDeviceManager* Devices() { return m_pDevices.get(); }
    ILiveEngineLink* LiveEngine() { return m_pLiveEngine.get(); }
    int AccountState() const { return m_nAccountState; }
    int32_t ChosenActivity() const { return m_nActivityId; }
    bool RecordFlag() const { return m_bRecord != 0; }
    bool RightAreaShown() const { return m_bRightShown != 0; }
    int PreviewHeight() const { return m_nPreviewHeight; }
    CRect UserRect() const { return m_rcUser; }
    bool InTray() const { return m_bInTray; }

protected:
    void DoDataExchange(CDataExchange* dx) override;
    BOOL OnInitDialog() override;
    void OnCancel() override;
    void OnOK() override;
    BOOL PreTranslateMessage(platform::window::message* m) override;
    void OnPaint() override;
    void OnLButtonDown(UINT flags, CPoint point) override;
    void OnRButtonDown(UINT flags, CPoint point) override;
    void OnMove(int x, int y) override;
    void OnShowWindow(BOOL shown, UINT status) override;
    HBRUSH OnCtlColor(CDC* dc, CWnd* window, UINT kind) override;
    void OnSysCommand(UINT command, LPARAM lparam) override;
    void OnSize(UINT type, int width, int height) override;
    void OnDestroy() override;

private:
    friend struct MainWindowCommands;  // the commands' own helpers
    friend struct MainWindowTestAccess;

    void RegisterTemplate();
    void MapMessages();
    void MakePanels();
    void CreatePanels();
    void RestoreScene();
    void RestoreSource(const SceneSource& source);
    LayerNode* RestoreTextSource(const SceneSource& source);
    void PlaceControlStrip();
    void PopUpLogoffPanel(CPoint clientPoint);
    bool LiveEngineBusy();
    void ChooseActivity(int32_t id, const std::wstring& title);
    void ClearActivity();
    void RedrawStatusLabel();
    CPoint ClientOrigin();
    std::wstring SkinFile(const wchar_t* name) const;
    bool ShowMessage(const std::wstring& text, bool withCancel = false);

    MainWindowParts m_parts;
    CConfig* m_pConfig;
    ISessionLink* m_pSession;

    // Destroyed after the compositor: the scene thread draws into the preview.
    std::unique_ptr<IScenePreview> m_pPreview;
    std::unique_ptr<CSceneCompositor> m_pCompositor;
    brelvantopc::ui::CImage m_imgBanner, m_imgBottom, m_imgLine, m_imgRight;
    std::unique_ptr<CAudioEngine> m_pAudioEngine;
    std::unique_ptr<CVideoDeviceManager> m_pDevices;  // made with the window's handle
    std::unique_ptr<ILiveEngineLink> m_pLiveEngine;

    std::unique_ptr<IActivityPanel> m_pActivePanel;
    std::unique_ptr<ILayoutPanel> m_pLayoutPanel;
    std::unique_ptr<ISceneRowsPanel> m_pSceneRows;
    std::unique_ptr<IVolumePanel> m_pSpeakerPanel;
    std::unique_ptr<IVolumePanel> m_pMicPanel;
    std::unique_ptr<ILogoffPanel> m_pLogoffPanel;
    std::unique_ptr<ICtrlStrip> m_pCtrlStrip;

    int m_nAccountState = kAccountNone;
    std::wstring m_strInfoText;

    brelvantopc::ui::CImageButton m_btnLogo, m_btnSettings, m_btnClose, m_btnMinimize;
    brelvantopc::ui::CImgTxtButton m_btnActivity;
    brelvantopc::ui::CImageButton m_btnScreen, m_btnPicture, m_btnCamera, m_btnText;
    brelvantopc::ui::CImageButton m_btnSpeaker, m_btnMic, m_btnRecord;
    brelvantopc::ui::CDblImgButton m_btnStartStop;
    CStatic m_lblStatus, m_lblAccount;

    CRect m_rcUser;
    brelvantopc::ui::CImage m_imgUser, m_imgUserD;
    HFONT m_hFont = nullptr;
    uint8_t m_bRecord = 1;
    int32_t m_nActivityId = -1;
    uint8_t m_bRightShown = 0;
    int m_nPreviewHeight = 0;
    int64_t m_nStartTime = 0;  // ms, handed to the scene thread and the audio engine at the last start

    // A start or stop sequence is running (a click dispatched inside it is refused).
    bool m_bLiveCommandBusy = false;

    platform::window::tray_icon_state m_tray;
    std::vector<uint8_t> m_trayIconPixels;
    bool m_bInTray = false;
};
