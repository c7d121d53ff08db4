// The main window's messages, tray icon, exit and teardown.
#include <cstring>

#include "brelvantopc/ui/exit_dialog.h"
#include "brelvantopc/ui/main_window.h"
#include "platform/window/presenter.h"

namespace win = platform::window;

namespace {

// Handles the messages that reach the main window and the ways it can end. Engine reports become
// status text and, while on air, start the session's announcement or end the broadcast at its time
// limit. Close and cancel lead to one exit question, answered by the tray or by ending the dialog;
// log-off and exit are both refused while LiveEngineBusy. OnDestroy removes the tray icon, then
// deletes the engine, then saves the scene and the configuration.
constexpr LPARAM kTrayLeftDown = 513;
constexpr LPARAM kTrayRightDown = 516;

// Pads to two digits but never cuts, so 100 hours shows as "100".
std::wstring TwoDigits(int64_t value) {
    std::wstring text = std::to_wstring(value);
    return text.size() < 2 ? L"0" + text : text;
}

}  // namespace

std::wstring LiveStateText(int32_t state, int64_t elapsedMs) {
    switch (state) {
    case LiveIdle: return L"停止";
    case LiveRecordingOnly:
    case LiveOnAir: {
        // A zero or negative time shows as 00:00:00. 3725000 ms is 3725 s: 3725 / 3600 = 1, 125 /
        // 60 = 2 and 3725 % 60 = 5, giving "01:02:05".
        const int64_t s = elapsedMs > 0 ? elapsedMs / 1000 : 0;
        return TwoDigits(s / 3600) + L":" + TwoDigits(s % 3600 / 60) + L":" + TwoDigits(s % 60);
    }
    case LiveStarted: return L"准备直播";
    case LiveOpening: return L"获取配置";
    case LiveOpened: return L"准备就绪";
    case LiveReconnecting: return L"正在重连";
    case LiveStopping: return L"正在停止";
    case LiveSaving: return L"保存文件";
    default: return L"";
    }
}

// A start or stop sequence under way counts as busy: its message drain may dispatch a log-off or an
// exit while the engine is still idle.
bool CBrelvantoPCDlg::LiveEngineBusy() {
    return m_bLiveCommandBusy || (m_pLiveEngine && m_pLiveEngine->State() != LiveIdle);
}

LRESULT CBrelvantoPCDlg::OnLiveState(WPARAM state, LPARAM elapsedMs) {
    const auto reported = static_cast<int32_t>(state);
    if (reported == LiveIdle) UpdateLiveButtons();
    if (reported == LiveOnAir) {
        // A report from before a stop must neither stop nor announce anything.
        if (!m_pLiveEngine || m_pLiveEngine->State() != LiveOnAir) return 0;
        if (m_pSession != nullptr && m_pSession->Type() == ServerTypeService) {
            const int32_t limit = m_pSession->DurationLimit();
            // Whole seconds are compared: with a limit of 60, a report of 59999 ms passes and one
            // of 60000 ms stops the broadcast. A negative limit means none.
            if (limit >= 0 && elapsedMs / 1000 >= limit) {
                StopBroadcast();
                // Leaves here so that this late report neither writes a running time over the
                // label nor starts the announcement below.
                return 0;
            }
        }
    }
    m_lblStatus.SetWindowText(LiveStateText(reported, elapsedMs));
    RedrawStatusLabel();
    // Tested at every valid on-air report, so StartLive is called again while Announced stays
    // false.
    if (reported == LiveOnAir && m_pSession != nullptr && !m_pSession->Announced()) m_pSession->StartLive();
    return 0;
}

// The label is transparent: the pictures behind it are drawn again.
void CBrelvantoPCDlg::RedrawStatusLabel() {
    CRect r;
    m_lblStatus.GetWindowRect(&r);
    // GetWindowRect gives screen coordinates, while RedrawWindow takes them relative to this
    // window.
    ScreenToClient(&r);
    RedrawWindow(&r, nullptr, win::RDW_FRAME | win::RDW_ALLCHILDREN | win::RDW_ERASE | win::RDW_INVALIDATE);
}

// An id of -1, set by ClearActivity, stands for no chosen activity.
void CBrelvantoPCDlg::ChooseActivity(int32_t id, const std::wstring& title) {
    m_nActivityId = id;
    m_btnActivity.SetText(title);
    m_btnActivity.Invalidate();
}

void CBrelvantoPCDlg::ClearActivity() { ChooseActivity(-1, main_text::activity_button); }

LRESULT CBrelvantoPCDlg::OnActivityListReady(WPARAM result) {
    if (m_pSession == nullptr) return 1;
    // Joined before anything else, on failure too, so the query's worker has ended when its list
    // is read.
    m_pSession->JoinWorker();
    // The message parameter is cast to a signed type so that negative result codes can be
    // recognised.
    const auto code = static_cast<intptr_t>(result);
    // Tested ahead of the general negative check because this code also shows a message; negative
    // codes that get past it clear the choice silently.
    if (code == kActivityListFailed) {
        ShowMessage(main_text::list_failed);
        ClearActivity();
        return 0;
    }
    if (code < 0) {
        ClearActivity();
        return 1;
    }
    const std::optional<std::vector<SessionActivity>> list = m_pSession->Activities();
    if (!list) return 1;
    // The first activity becomes the default choice. An empty list leaves the present choice as it
    // was.
    if (!list->empty()) ChooseActivity(list->front().id, list->front().title);
    return 0;
}

LRESULT CBrelvantoPCDlg::OnActivitySelected(WPARAM index) {
    const std::optional<std::vector<SessionActivity>> list =
        m_pSession != nullptr ? m_pSession->Activities() : std::nullopt;
    // The list is fetched anew, so the index is checked against its current size: with three
    // activities, 0 to 2 are accepted. Otherwise the choice is cleared.
    if (list && index >= 0 && size_t(index) < list->size()) {
        ChooseActivity((*list)[size_t(index)].id, (*list)[size_t(index)].title);
        return 0;
    }
    ClearActivity();
    return 1;
}

LRESULT CBrelvantoPCDlg::OnMicMute(WPARAM muted) {
    m_btnMic.m_bSelected = muted != 0;
    m_btnMic.Invalidate();
    return 0;
}

LRESULT CBrelvantoPCDlg::OnSpkMute(WPARAM muted) {
    m_btnSpeaker.m_bSelected = muted != 0;
    m_btnSpeaker.Invalidate();
    return 0;
}

LRESULT CBrelvantoPCDlg::OnCtrlPanel(WPARAM shown) {
    SetRightAreaShown(shown != 0);
    return 0;
}

LRESULT CBrelvantoPCDlg::OnLogoff() {
    if (LiveEngineBusy()) {
        ShowMessage(main_text::live_running);
        return 1;
    }
    // The program goes on to the logon dialog.
    if (AfxGetMainWnd() == this) AfxSetMainWnd(nullptr);
    EndDialog(win::IDOK);
    return 0;
}

LRESULT CBrelvantoPCDlg::OnDeviceUnused(WPARAM deviceId) {
    if (!m_pDevices) return 0;
    CCaptureDevice* device = m_pDevices->FindById(static_cast<int32_t>(deviceId));
    // An unknown id or a device already closed needs no action, so the message may come more than
    // once.
    if (device != nullptr && device->IsOpen()) device->Stop();
    return 0;
}

LRESULT CBrelvantoPCDlg::OnTrayNotify(WPARAM id, LPARAM mouseMessage) {
    // Only a left or right press brings the window back; other mouse messages from the icon are
    // ignored.
    if (mouseMessage != kTrayLeftDown && mouseMessage != kTrayRightDown) return 1;
    win::current_presenter().tray_icon_remove(static_cast<unsigned>(id));
    m_bInTray = false;
    ModifyStyleEx(0, win::WS_EX_TOPMOST);
    ShowWindow(win::SW_SHOW);
    return 1;
}

void CBrelvantoPCDlg::OnCancel() {
    // The tray is the starting value, so an askExit that returns IDOK without setting a choice
    // hides the window instead of ending the program.
    int choice = CExitDlg::kToTray;
    intptr_t answer = 0;
    if (m_parts.askExit) {
        answer = m_parts.askExit(this, &choice);
    } else {
        CExitDlg question(this);
        answer = question.DoModal();
        choice = question.ExitChoice();
    }
    if (answer != win::IDOK) return;
    if (choice == CExitDlg::kToTray) {
        MinimizeToTray();
        return;
    }
    // Asked only after the tray choice has been dealt with: hiding the window is allowed during a
    // broadcast, ending the dialog is not.
    if (LiveEngineBusy()) {
        ShowMessage(main_text::live_running);
        return;
    }
    CDialogEx::OnCancel();
}

// Enter ends nothing here; the window ends by log-off or exit.
void CBrelvantoPCDlg::OnOK() {}

// Closing the window asks the same question as cancelling, so it cannot skip the busy check.
void CBrelvantoPCDlg::OnClose() { OnCancel(); }

void CBrelvantoPCDlg::OnMinimize() { MinimizeToTray(); }

void CBrelvantoPCDlg::MinimizeToTray() {
    // The icon is loaded on the first use and its pixels are kept in a member. The stride counts
    // four bytes a pixel, so a 32 pixel wide icon has rows of 128 bytes.
    if (m_trayIconPixels.empty()) {
        win::window_icon icon = LoadWindowIcon(SkinFile(L"icon"));
        m_tray.icon.width = icon.width;
        m_tray.icon.height = icon.height;
        m_tray.icon.stride = icon.width * 4;
        m_trayIconPixels = std::move(icon.pixels);
    }
    // m_tray only borrows the pixels; m_trayIconPixels has to stay alive and unchanged while the
    // icon uses them.
    m_tray.icon.pixels = m_trayIconPixels.empty() ? nullptr : m_trayIconPixels.data();
    m_tray.tooltip = "Ostravel直播";
    m_tray.notify_window = m_hWnd;
    m_tray.callback_message = WM_TRAY_NOTIFY;
    m_tray.id = kTrayIconId;
    // The window is hidden only once the icon has been accepted, and m_bInTray then tells
    // OnDestroy to remove it.
    if (win::current_presenter().tray_icon_set(m_tray)) {
        m_bInTray = true;
        ShowWindow(win::SW_HIDE);
        return;
    }
    // Without a tray a hidden window could not be found again: it is iconified instead.
    ShowWindow(win::SW_MINIMIZE);
}

BOOL CBrelvantoPCDlg::PreTranslateMessage(win::message* m) { return CDialogEx::PreTranslateMessage(m); }

void CBrelvantoPCDlg::OnDestroy() {
    CDialogEx::OnDestroy();
    if (m_bInTray) {
        win::current_presenter().tray_icon_remove(m_tray.id);
        m_bInTray = false;
    }
    // Waits for the conversions the engine was handed.
    m_pLiveEngine.reset();
    // The scene and both gains must be brought into the configuration before Save writes it. An
    // empty scene list skips only the scene.
    if (m_pConfig != nullptr) {
        if (!m_pConfig->m_listScene.empty() && m_pConfig->m_listScene.front())
            m_pCompositor->SaveScene(m_pConfig->m_listScene.front().get());
        m_pConfig->m_fMicGain = m_pAudioEngine->micGain.load();
        m_pConfig->m_fSpkGain = m_pAudioEngine->spkGain.load();
        m_pConfig->Save();
    }
    // OnLogoff may have cleared this already; the comparison leaves a different main window in
    // place.
    if (AfxGetMainWnd() == this) AfxSetMainWnd(nullptr);
}
