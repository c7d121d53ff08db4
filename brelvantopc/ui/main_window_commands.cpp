// The main window's commands: start and stop, record, the pop-ups, the logo, the sources and the
// settings.
#include "brelvantopc/ui/main_window.h"

#include <string>
#include <vector>

#include "brelvantopc/core/image_ops.h"
#include "brelvantopc/ui/live_control.h"
#include "brelvantopc/ui/window_helpers.h"
#include "platform/clock/clock.h"
#include "platform/text/wide_text.h"

namespace win = platform::window;

// The steps of the commands, with the window's members at hand.
struct MainWindowCommands {
    // Marks a start or stop sequence as running for its scope.
    class BusyScope {
    public:
        // The flag is a plain bool, not a counter, so scopes must not nest: an inner one would
        // clear it while the outer sequence still runs. OnStartStop and StopBroadcast therefore
        // test it before making a scope. The destructor clears it on the early returns inside
        // Start as well.
        explicit BusyScope(CBrelvantoPCDlg& w) : w_(w) { w_.m_bLiveCommandBusy = true; }
        ~BusyScope() { w_.m_bLiveCommandBusy = false; }
        BusyScope(const BusyScope&) = delete;
        BusyScope& operator=(const BusyScope&) = delete;

    private:
        CBrelvantoPCDlg& w_;
    };

    static CRect ScreenRect(const CWnd& control) {
        CRect r;
        if (control.IsWindow()) {
            control.GetWindowRect(&r);
        }
        return r;
    }

    static void Repaint(CWnd& control) {
        if (control.IsWindow()) {
            control.Invalidate();
        }
    }

    // The start/stop button's pictures (stop pictures while selected), shown before going on.
    static void ShowStartStop(CBrelvantoPCDlg& w, bool stopPictures) {
        w.m_btnStartStop.m_bSelected = stopPictures;
        Repaint(w.m_btnStartStop);
        // Handling the queued messages here lets the repaint through before the slow steps that
        // follow. It can also dispatch further clicks, which is why Start and Stop run under a
        // BusyScope.
        DrainThreadMessages();
    }

    static void PostToScene(CBrelvantoPCDlg& w, unsigned message, intptr_t wparam, intptr_t lparam) {
        if (w.m_pCompositor != nullptr) {
            w.m_pCompositor->PostToScene(message, wparam, lparam);
        }
    }

    // Runs from the audio format to going live. The devices come first because the engine's
    // settings need the channel count and sample rate. Failed devices or a refused check return
    // before the button or the engine has been touched.
    static void Start(CBrelvantoPCDlg& w, ILiveEngineLink& engine) {
        CAudioEngine* audio = w.m_pAudioEngine.get();
        const platform::audio::wave_format_extensible* format = nullptr;
        // The format stays null when there is no audio engine, when the devices cannot be selected
        // or when no format can be prepared. One test below covers all three, and past it `audio`
        // is known to be non-null.
        if (audio != nullptr && audio->SelectDevices(w.m_pConfig->m_strMicAudioDevice, w.m_pConfig->m_strSpkAudioDevice)) {
            format = audio->PrepareFormats();
        }
        if (format == nullptr) {
            w.ShowMessage(live_message::audio_devices);
            return;
        }
        const int32_t channels = format->channels;
        const int32_t sampleRate = static_cast<int32_t>(format->samples_per_sec);
        if (w.CheckBeforeLive() == 0) {
            return;
        }
        ShowStartStop(w, true);
        LiveTargetFacts target;
        target.type = w.m_pSession->Type();
        target.protocol = w.m_pSession->Protocol();
        target.host = w.m_pSession->Host();
        target.port = w.m_pSession->Port();
        target.tube = w.m_pSession->Tube();
        target.rtmpAddress = w.m_pSession->RtmpAddress();
        // The record flag goes in by value, so a later click on the record button reaches the
        // engine only with the next start.
        engine.Configure(MakeLiveSettings(*w.m_pConfig, target, w.m_bRecord != 0, channels, sampleRate));
        if (engine.Open() != 0 && engine.State() == LiveOpened) {
            // The clock counts 100 ns units, and 10,000 of them make a millisecond: 50,000,000
            // becomes 5,000. The scene thread and the audio engine get the same value, so picture
            // and sound are timed from one origin.
            w.m_nStartTime = static_cast<int64_t>(platform::GetQpcTime100ns() / 10000);
            PostToScene(w, WM_SCENE_ATTACH, reinterpret_cast<intptr_t>(engine.SceneEncoder()), w.m_nStartTime);
            // The sink and start time are set before the audio starts, so that no block is
            // captured without a destination. GoLive comes last, once both sources have been
            // connected.
            audio->SetLiveEngine(engine.AudioSink(), static_cast<uint64_t>(w.m_nStartTime));
            audio->Start();
            engine.GoLive();
        } else {
            w.ShowMessage(FormatWithText(live_message::open_failed, engine.LastError()));
        }
        // Sets the button from the state the engine really reached, which takes back the stop
        // pictures shown above if the open left it idle.
        w.UpdateLiveButtons();
    }

    // Undoes Start from the sources inwards: the scene and the audio are told to let go of the
    // engine first, then the session is told, then capture stops, and the engine itself stops
    // last.
    static void Stop(CBrelvantoPCDlg& w, ILiveEngineLink& engine) {
        PostToScene(w, WM_SCENE_ATTACH, 0, 0);
        CAudioEngine* audio = w.m_pAudioEngine.get();
        if (audio != nullptr) {
            audio->SetLiveEngine(static_cast<IAudioBlockSink*>(nullptr), 0);
        }
        ShowStartStop(w, false);
        w.m_pSession->StopLive();
        if (audio != nullptr) {
            audio->Stop();
        }
        engine.Stop();
        w.UpdateLiveButtons();
    }

    // A pop-up's top-left corner centred above a button (screen coordinates).
    static void PopUpAbove(IAutoHidePanel& panel, const CRect& button) {
        const SIZE size = panel.Size();
        // Centres the panel and rests its bottom edge on the button's top. For a button from 100
        // to 140 with its top at 600, a panel of 60 by 200 goes to (90, 400).
        panel.MoveTo((button.left + button.right) / 2 - size.cx / 2, button.top - size.cy);
        panel.Show(true);
        panel.StartAutoHide(kAutoHideMs);
    }

    static void PopUpVolume(IVolumePanel* panel, const CWnd& button) {
        if (panel == nullptr) {
            return;
        }
        const CRect r = ScreenRect(button);
        panel->SetButtonHeight(r.Height());
        PopUpAbove(*panel, r);
    }

    // Runs a source dialog anchored at a screen point with its button selected meanwhile.
    static intptr_t RunSourceDialog(IAnchoredDialog& dialog, brelvantopc::ui::CHoverButton& button, CPoint anchor) {
        // DoModal returns only when the dialog closes, so the button stays selected exactly that
        // long, whether the user confirms or cancels.
        dialog.SetAnchor(anchor.x, anchor.y);
        button.m_bSelected = true;
        Repaint(button);
        const intptr_t result = dialog.DoModal();
        button.m_bSelected = false;
        Repaint(button);
        return result;
    }

    static void AddRow(CBrelvantoPCDlg& w, LayerNode* node) {
        // A null node means no layer was added. Accepting it here lets callers pass AddLayer's
        // result straight in.
        if (node != nullptr && w.m_pSceneRows != nullptr) {
            w.m_pSceneRows->InsertLayerRow(node);
        }
    }

    static int BannerHeight(const CBrelvantoPCDlg& w) { return w.m_imgBanner.GetHeight(); }

    // Called after DoModal has returned, so a dialog must keep its values readable once it is
    // closed.
    static SettingsChoice ReadSettings(ISettingsDialog& dialog) {
        SettingsChoice choice;
        choice.frameSizeLabel = dialog.FrameSizeLabel();
        choice.bitrateKbps = dialog.Bitrate();
        choice.micDevice = dialog.MicrophoneName();
        choice.spkDevice = dialog.SpeakerName();
        choice.useIpp = dialog.UseIpp();
        choice.closeAero = dialog.CloseAero();
        choice.saveFolder = dialog.SaveFolder();
        return choice;
    }

    static void ApplyFrameSize(CBrelvantoPCDlg& w) {
        const int32_t width = w.m_pConfig->m_nFrameSizeCX;
        const int32_t height = w.m_pConfig->m_nFrameSizeCY;
        PostToScene(w, WM_SCENE_RESIZE, width, height);
        // Scales the preview to a width of 720: 1920x1080 gives 405 and 1024x768 gives 540.
        // Multiplying first matters, since height / width in integers would be 0 for a landscape
        // frame. The width must not be zero.
        w.ArrangeForPreview(height * 720 / width);
        if (w.m_pCtrlStrip != nullptr && w.IsWindow()) {
            CRect window;
            w.GetWindowRect(&window);
            w.m_pCtrlStrip->PlaceAt(window.left + kRightAreaLeft, window.top + BannerHeight(w), w.m_nPreviewHeight);
        }
    }

    static std::vector<std::string> NarrowNames(const std::vector<std::wstring>& names) {
        std::vector<std::string> narrow;
        narrow.reserve(names.size());
        for (const std::wstring& name : names) {
            narrow.push_back(platform::wide_to_ansi(name));
        }
        return narrow;
    }
};

using Commands = MainWindowCommands;

// One button serves both directions: an idle engine is started, and any other state takes the stop
// path. The first click also makes the engine.
void CBrelvantoPCDlg::OnStartStop() {
    if (m_bLiveCommandBusy) {
        return;  // a click dispatched while a start or stop runs
    }
    ILiveEngineLink* engine = EnsureLiveEngine();
    if (engine == nullptr) {
        return;
    }
    Commands::BusyScope busy(*this);
    if (engine->State() == LiveIdle) {
        Commands::Start(*this, *engine);
    } else {
        Commands::Stop(*this, *engine);
    }
}

void CBrelvantoPCDlg::StopBroadcast() {
    // Reads the member instead of calling EnsureLiveEngine, so a stop request never creates an
    // engine. Only a broadcast on air is stopped.
    ILiveEngineLink* engine = m_pLiveEngine.get();
    if (m_bLiveCommandBusy || engine == nullptr || engine->State() != LiveOnAir) {
        return;
    }
    Commands::BusyScope busy(*this);
    Commands::Stop(*this, *engine);
}

int CBrelvantoPCDlg::CheckBeforeLive() {
    if (IsWindow()) {
        UpdateData(TRUE);
    }
    LiveCheck check;
    check.type = m_pSession->Type();
    check.loggedOn = m_nAccountState == kAccountLoggedOn;
    check.chosenActivity = m_nActivityId;
    // The duration limit and activity list are asked for only with this server type; otherwise the
    // check keeps its defaults. A missing list and an empty one both count as not listed.
    if (check.type == ServerTypeService) {
        check.durationLimit = m_pSession->DurationLimit();
        const auto activities = m_pSession->Activities();
        check.activitiesListed = activities.has_value() && !activities->empty();
    }
    // These are passed as callbacks, not values, so the check itself decides whether and when to
    // ask the session or show a message.
    check.serverVersion = [this] { return m_pSession->ServerVersion(); };
    check.prepare = [this](int32_t id) { return m_pSession->Prepare(id); };
    check.lastMessage = [this] { return m_pSession->LastMessage(); };
    check.showMessage = [this](const std::wstring& text, bool withCancel) { return ShowMessage(text, withCancel); };
    // The leading :: is needed: without it the name would resolve to this member, which takes no
    // arguments.
    return ::CheckBeforeLive(check);
}

void CBrelvantoPCDlg::UpdateLiveButtons() {
    // Before the first start there is no engine, which counts as idle. Saving counts as stopped
    // too, so the start pictures return and the settings open up while the file is still being
    // written.
    const LiveState state = m_pLiveEngine != nullptr ? m_pLiveEngine->State() : LiveIdle;
    const bool stopped = state == LiveIdle || state == LiveSaving;
    m_btnStartStop.m_bSelected = !stopped;
    Commands::Repaint(m_btnStartStop);
    if (m_btnSettings.IsWindow()) {
        m_btnSettings.EnableWindow(stopped ? TRUE : FALSE);
    }
    Commands::Repaint(m_btnSettings);
}

void CBrelvantoPCDlg::OnRecord() {
    m_bRecord = m_bRecord != 0 ? 0 : 1;
    m_btnRecord.m_bSelected = m_bRecord != 0;
    Commands::Repaint(m_btnRecord);
}

void CBrelvantoPCDlg::OnMicVolume() { Commands::PopUpVolume(m_pMicPanel.get(), m_btnMic); }

void CBrelvantoPCDlg::OnSpeakerVolume() { Commands::PopUpVolume(m_pSpeakerPanel.get(), m_btnSpeaker); }

void CBrelvantoPCDlg::OnActivityList() {
    const auto activities = m_pSession->Activities();
    // Without a list nothing pops up, but a list that is present and empty is still shown.
    if (!activities || m_pActivePanel == nullptr) {
        return;
    }
    const CRect r = Commands::ScreenRect(m_btnActivity);
    m_pActivePanel->ShowList(r.left, r.bottom, r.Height(), *activities);
}

void CBrelvantoPCDlg::OnLogo() {
    const std::wstring& address = m_parts.webSite;
    // The address is tested before either opener is chosen, so a supplied openAddress is held to
    // the same rule as the default.
    if (!IsWebAddress(address)) {
        return;
    }
    if (m_parts.openAddress) {
        m_parts.openAddress(address);
    } else {
        OpenWebAddress(address);
    }
}

void CBrelvantoPCDlg::OnAddScreen() {
    if (m_pCompositor == nullptr) {
        return;
    }
    // Only one screen layer is allowed at a time, so a second request gets a message instead of a
    // layer.
    if (m_pCompositor->hasScreenLayer.load() != 0) {
        ShowMessage(live_message::screen_in_use);
        return;
    }
    Commands::AddRow(*this, m_pCompositor->AddLayer(LAYER_KIND_SCREEN, std::wstring(), 0, 0));
}

void CBrelvantoPCDlg::OnAddPicture() {
    if (!m_parts.panels.pictureDialog || m_pCompositor == nullptr) {
        return;
    }
    std::unique_ptr<IPictureDialog> dialog = m_parts.panels.pictureDialog(this);
    if (dialog == nullptr) {
        return;
    }
    const CRect button = Commands::ScreenRect(m_btnPicture);
    // The dialog is shifted left by the width of the screen button's picture: with this button at
    // 300 and a picture 150 wide, x is 150.
    const CPoint anchor(button.left - m_btnScreen.m_imgNormal.GetWidth(), button.top);
    if (Commands::RunSourceDialog(*dialog, m_btnPicture, anchor) != win::IDOK) {
        return;
    }
    const std::wstring path = dialog->PicturePath();
    LayerNode* node = m_pCompositor->AddLayer(LAYER_KIND_PICTURE, path, dialog->Transparency(), 0);
    // An empty path fails silently; the message is only for a file that was named but could not be
    // added.
    if (node == nullptr && !path.empty()) {
        ShowMessage(FormatWithText(L"无法添加图片“%s”：文件不存在、无法读取，或不是24位或32位的图片。", path));
    }
    Commands::AddRow(*this, node);
}

void CBrelvantoPCDlg::OnAddCamera() {
    if (!m_parts.panels.cameraDialog || m_pCompositor == nullptr || m_pDevices == nullptr) {
        return;
    }
    std::unique_ptr<ICameraDialog> dialog = m_parts.panels.cameraDialog(this);
    if (dialog == nullptr) {
        return;
    }
    dialog->SetDevices(m_pDevices.get());
    const CRect button = Commands::ScreenRect(m_btnCamera);
    if (Commands::RunSourceDialog(*dialog, m_btnCamera, CPoint((button.left + button.right) / 2, button.top)) != win::IDOK) {
        return;
    }
    const int32_t id = dialog->ChosenDeviceId();
    CCaptureDevice* device = m_pDevices->FindById(id);
    if (device == nullptr) {
        return;
    }
    // An open device is already in use, so it is refused before a layer is made for it.
    if (device->IsOpen()) {
        ShowMessage(live_message::device_in_use);
        return;
    }
    const int32_t width = m_pConfig->m_nFrameSizeCX;
    const int32_t height = m_pConfig->m_nFrameSizeCY;
    LayerNode* node = m_pCompositor->AddLayer(LAYER_KIND_DEVICE, platform::ansi_to_wide(device->m_strName), width, height);
    if (node == nullptr) {
        return;
    }
    Commands::AddRow(*this, node);
    // The device is opened only after its layer exists, so a failed AddLayer leaves it closed. The
    // state is tested again because adding the layer may already have opened it.
    if (!device->IsOpen()) {
        m_pDevices->OpenDeviceById(id, m_pConfig->m_nFramerate, true, width, height);
    }
}

void CBrelvantoPCDlg::OnAddText() {
    if (!m_parts.panels.textDialog || m_pCompositor == nullptr) {
        return;
    }
    std::unique_ptr<ITextDialog> dialog = m_parts.panels.textDialog(this);
    if (dialog == nullptr) {
        return;
    }
    const CRect button = Commands::ScreenRect(m_btnText);
    if (Commands::RunSourceDialog(*dialog, m_btnText, CPoint((button.left + button.right) / 2, button.top)) != win::IDOK) {
        return;
    }
    const TxtStyle style = dialog->Style();
    // The style travels as an address inside an integer and lives only until this function
    // returns, so AddLayer must take what it needs from it during the call.
    Commands::AddRow(*this, m_pCompositor->AddLayer(LAYER_KIND_TEXT, dialog->Text(), reinterpret_cast<intptr_t>(&style), 0));
}

void CBrelvantoPCDlg::OnSettings() {
    // Messages are dispatched during a start or stop, so this click can arrive in the middle of
    // one; the configuration must not change under it.
    if (m_bLiveCommandBusy || !m_parts.panels.settingsDialog) {
        return;
    }
    std::unique_ptr<ISettingsDialog> dialog = m_parts.panels.settingsDialog(this);
    if (dialog == nullptr) {
        return;
    }
    dialog->SetParts(m_pAudioEngine.get(), m_pDevices.get(), m_pConfig);
    CRect window;
    if (IsWindow()) {
        GetWindowRect(&window);
    }
    dialog->SetAnchor(window.left + 361, window.top + Commands::BannerHeight(*this) + 1);
    if (dialog->DoModal() != win::IDOK) {
        return;
    }
    // From here on the steps read the updated configuration. Frame size and desktop composition
    // are acted on only when they changed, while the info text, the deinterlace list and the IPP
    // switch are set again on each OK. Cancelling has already returned above, without applying or
    // saving.
    const SettingsApplied applied = ApplySettingsChoice(*m_pConfig, Commands::ReadSettings(*dialog));
    if (applied.frameSizeChanged) {
        Commands::ApplyFrameSize(*this);
    }
    if (m_pCompositor != nullptr) {
        m_pCompositor->SetInfoText(MainInfoText(*m_pConfig));
    }
    if (m_pDevices != nullptr) {
        m_pDevices->SetDeinterlaceDevices(Commands::NarrowNames(m_pConfig->m_listDeInterlaceVideoDevice));
    }
    g_bUseIpp.store(m_pConfig->m_bUseIpp);
    if (applied.aeroChanged) {
        SetDesktopComposition(m_pConfig->m_bCloseAero != 0);
    }
    m_pConfig->Save();
}
