// The main window's commands: the bit-rate split, the duration notices, the checks before going
// live, the settings dialog's result, the web addresses the logo opens; then the commands of a
// headless main window over recording fakes of the session, the live engine, the panels and the
// dialogs, with the real compositor, audio engine (virtual endpoints) and device manager.
#include <gtest/gtest.h>

#include <algorithm>

#include <atomic>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "brelvantopc/core/config.h"
#include "brelvantopc/core/image_ops.h"
#include "brelvantopc/core/server_address.h"
#include "brelvantopc/tests/device_fakes.h"
#include "brelvantopc/tests/scene_fakes.h"
#include "brelvantopc/ui/live_control.h"
#include "brelvantopc/ui/main_window.h"
#include "brelvantopc/ui/tests/main_window_fakes.h"
#include "platform/audio/virtual_endpoints.h"
#include "platform/text/wide_text.h"
#include "platform/window/headless.h"
#include "tests/support/eventually.h"
#include "tests/support/peer_programs.h"

// The tests' view of the window's insides.
struct MainWindowTestAccess {
    static bool StartStopShowsStop(CBrelvantoPCDlg& w) { return w.m_btnStartStop.m_bSelected; }
    static bool RecordSelected(CBrelvantoPCDlg& w) { return w.m_btnRecord.m_bSelected; }
    static bool SettingsEnabled(CBrelvantoPCDlg& w) { return w.m_btnSettings.IsWindowEnabled() != 0; }
    // Maps a command id to the window's button. An id without a case of its own, the start/stop id
    // among them, gives the start/stop button.
    static CWnd& Button(CBrelvantoPCDlg& w, UINT id) {
        switch (id) {
            case IDC_MAIN_MIC: return w.m_btnMic;
            case IDC_MAIN_SPEAKER: return w.m_btnSpeaker;
            case IDC_MAIN_ACTIVITY: return w.m_btnActivity;
            case IDC_MAIN_PICTURE: return w.m_btnPicture;
            case IDC_MAIN_CAMERA: return w.m_btnCamera;
            case IDC_MAIN_TEXT: return w.m_btnText;
            case IDC_MAIN_SCREEN: return w.m_btnScreen;
            default: return w.m_btnStartStop;
        }
    }
    static bool Selected(CBrelvantoPCDlg& w, UINT id) {
        // The cast is unchecked, so the id must belong to one of the hover buttons that Button
        // returns.
        return static_cast<brelvantopc::ui::CHoverButton&>(Button(w, id)).m_bSelected;
    }
    static void SetAccountState(CBrelvantoPCDlg& w, int state) { w.m_nAccountState = state; }
    static void SetActivity(CBrelvantoPCDlg& w, int32_t id) { w.m_nActivityId = id; }
    static int64_t StartTime(CBrelvantoPCDlg& w) { return w.m_nStartTime; }
    static int ScreenPictureWidth(CBrelvantoPCDlg& w) { return w.m_btnScreen.m_imgNormal.GetWidth(); }
    static int BannerHeight(CBrelvantoPCDlg& w) { return w.m_imgBanner.GetHeight(); }
    // The parts were moved into the window when it was made, so a test that wants another address
    // has to change the window's own copy.
    static void SetWebSite(CBrelvantoPCDlg& w, const std::wstring& site) { w.m_parts.webSite = site; }
};

namespace {

using zorv::testing::eventually;
using zorv::testing::temp_folder;
namespace win = platform::window;

// ---- free decisions --------------------------------------------------------------------------

TEST(LiveBitRateSplit, AudioTakesATenthUpTo128TheVideoTheRest) {
    // The total is in kilobits per second, the parts in bits. For 1285 a tenth is 128.5, cut to
    // 128, and the video gets 1285 - 128 = 1157; for 1279 it is 127 and 1152. From 3072 the audio
    // is capped at 128. A total of 9 leaves no audio, and zero or less gives two zeros.
    struct row {
        int32_t total;
        uint32_t audio, video;
    } rows[] = {
        {3072, 128000, 2944000}, {800, 80000, 720000}, {1285, 128000, 1157000}, {1279, 127000, 1152000},
        {9, 0, 9000},           {0, 0, 0},            {-1, 0, 0},              {-5000, 0, 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.total);
        const LiveBitRates rates = SplitBitrate(r.total);
        EXPECT_EQ(rates.audio, r.audio);
        EXPECT_EQ(rates.video, r.video);
    }
}

TEST(LiveDurationNotice, SecondsMinutesOrHoursByTheLimitAndNoneWithoutOne) {
    // Up to 60 the limit is told in seconds, up to 3600 in whole minutes, above that in hours and
    // minutes. Remainders are dropped: 179 s become 2 minutes, and 3661 s become 1 hour 1 minute.
    // A limit of zero or below means no limit and no notice.
    const std::pair<int32_t, std::wstring> rows[] = {
        {0, L""},
        {-1, L""},
        {1, L"您的账号单次直播时长受限，时长1秒，到时会自动停止！"},
        {60, L"您的账号单次直播时长受限，时长60秒，到时会自动停止！"},
        {61, L"您的账号单次直播时长受限，时长1分钟，到时会自动停止！"},
        {179, L"您的账号单次直播时长受限，时长2分钟，到时会自动停止！"},
        {3600, L"您的账号单次直播时长受限，时长60分钟，到时会自动停止！"},
        {3601, L"您的账号单次直播时长受限，时长1小时0分钟，到时会自动停止！"},
        {3661, L"您的账号单次直播时长受限，时长1小时1分钟，到时会自动停止！"},
        {90000, L"您的账号单次直播时长受限，时长25小时0分钟，到时会自动停止！"},
    };
    for (const auto& [seconds, notice] : rows) {
        SCOPED_TRACE(seconds);
        EXPECT_EQ(DurationLimitNotice(seconds), notice);
    }
}

TEST(LiveTexts, AServiceTextIsAnArgumentNeverAFormat) {
    EXPECT_EQ(FormatWithText(live_message::open_failed, L"推流地址为空"), L"启动直播失败，错误信息：推流地址为空");
    // The percent signs have to come out as they went in. Read as a format, the text would fetch
    // arguments that nobody passed.
    EXPECT_EQ(FormatWithText(live_message::no_server_storage, L"空间已满 %s %d %n 100%"),
              L"由于空间已满 %s %d %n 100%，服务器端不能存储，是否继续直播！");
}

// The check before going live against a scripted session: what it asked, what it showed.
struct CheckRun {
    LiveCheck check;
    std::vector<int32_t> prepared;
    std::vector<std::pair<std::wstring, bool>> shown;
    bool answer = true;  // the OK/Cancel question's answer
    int prepareResult = 1;
    int versionReads = 0;
    std::wstring version;

    // The starting facts let every check on the service pass, so a test changes just what it is
    // about. The callbacks capture this object, which therefore must stay where it was built.
    explicit CheckRun(ServerType type) {
        check.type = type;
        check.loggedOn = true;
        check.chosenActivity = 7;
        check.activitiesListed = true;
        check.serverVersion = [this] {
            ++versionReads;
            return version;
        };
        check.prepare = [this](int32_t id) {
            prepared.push_back(id);
            return prepareResult;
        };
        // The text ends in a format mark on purpose: the expected messages contain it unchanged.
        check.lastMessage = [] { return std::wstring(L"空间不足%s"); };
        check.showMessage = [this](const std::wstring& text, bool withCancel) {
            shown.emplace_back(text, withCancel);
            // A plain message has one way out and counts as confirmed. Only the question with a
            // Cancel button gives the scripted answer.
            return withCancel ? answer : true;
        };
    }
    int Run() { return CheckBeforeLive(check); }
};

using Shown = std::vector<std::pair<std::wstring, bool>>;

TEST(CheckBeforeLive, PushAndOfflineGoOnWithoutAnyCheck) {
    for (ServerType type : {ServerTypePush, ServerTypeOffline}) {
        SCOPED_TRACE(type);
        CheckRun run(type);
        // These facts would stop a broadcast on the service or announce a limit. That nothing is
        // asked or shown proves that the two types skip the checks and do not merely pass them.
        run.check.loggedOn = false;
        run.check.chosenActivity = -1;
        run.check.durationLimit = 60;
        EXPECT_EQ(run.Run(), 1);
        EXPECT_TRUE(run.prepared.empty());
        EXPECT_TRUE(run.shown.empty());
        EXPECT_EQ(run.versionReads, 0);
    }
    // A type value outside the handled ones is refused and does not fall through to going live.
    CheckRun unknown(static_cast<ServerType>(4));
    EXPECT_EQ(unknown.Run(), 0);
    EXPECT_TRUE(unknown.prepared.empty());
}

TEST(CheckBeforeLive, OnTheServiceLogonNoticeActivityThenPrepare) {
    const std::wstring notice = L"您的账号单次直播时长受限，时长2分钟，到时会自动停止！";
    const std::wstring storage = L"由于空间不足%s，服务器端不能存储，是否继续直播！";
    // The rows follow the order of the checks: logon, limit notice, chosen activity, prepare. A
    // refusal ends the run, so prepared and shown also tell how far it came. A positive prepare
    // result goes on, 0 shows the session's text and refuses, and -1 asks whether to go on without
    // server storage.
    struct row {
        const char* name;
        bool loggedOn;
        int32_t limit;
        int32_t chosen;
        bool listed;
        int prepare;
        bool answer;
        int result;
        std::vector<int32_t> prepared;
        Shown shown;
    } rows[] = {
        {"not logged on", false, 120, 7, true, 1, true, 0, {}, {{L"请先登录！", false}}},
        {"prepared", true, -1, 7, true, 1, true, 1, {7}, {}},
        {"prepared after the notice", true, 120, 7, true, 2, true, 1, {7}, {{notice, false}}},
        {"no choice, a list", true, 120, -1, true, 1, true, 0, {}, {{notice, false}, {L"请选择直播活动。", false}}},
        {"no choice, no list", true, 0, -1, false, 1, true, 0, {}, {{L"没有有效的活动，请至Ostravel网站创建。", false}}},
        {"prepare failed", true, 0, 7, true, 0, true, 0, {7}, {{L"空间不足%s", false}}},
        {"no storage, OK", true, 0, 7, true, -1, true, 1, {7}, {{storage, true}}},
        {"no storage, Cancel", true, 0, 7, true, -1, false, 0, {7}, {{storage, true}}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        CheckRun run(ServerTypeService);
        run.check.loggedOn = r.loggedOn;
        run.check.durationLimit = r.limit;
        run.check.chosenActivity = r.chosen;
        run.check.activitiesListed = r.listed;
        run.prepareResult = r.prepare;
        run.answer = r.answer;
        EXPECT_EQ(run.Run(), r.result);
        EXPECT_EQ(run.prepared, r.prepared);
        EXPECT_EQ(run.shown, r.shown);
        // On this service the version plays no part and is not even read.
        EXPECT_EQ(run.versionReads, 0);
    }
}

TEST(CheckBeforeLive, OnAnotherServiceTheVersionChoosesTheIdentifier) {
    // A version that contains VXR prepares with -1, any other or an empty one with 1. Here a
    // prepare result of -1 goes on without a question, unlike on the service; just 0 refuses.
    struct row {
        const char* name;
        bool loggedOn;
        std::wstring version;
        int prepare;
        int result;
        std::vector<int32_t> prepared;
        Shown shown;
    } rows[] = {
        {"not logged on", false, L"VXR", 1, 0, {}, {{L"请先登录！", false}}},
        {"VXR version", true, L"2.1-VXR", 1, 1, {-1}, {}},
        {"other version", true, L"2.1", 1, 1, {1}, {}},
        {"no version", true, L"", -1, 1, {1}, {}},
        {"prepare failed", true, L"2.1", 0, 0, {1}, {{L"空间不足%s", false}}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        CheckRun run(ServerTypeOtherService);
        run.check.loggedOn = r.loggedOn;
        run.check.chosenActivity = -1;  // not needed on another service
        run.check.durationLimit = 30;   // nor announced there
        run.version = r.version;
        run.prepareResult = r.prepare;
        EXPECT_EQ(run.Run(), r.result);
        EXPECT_EQ(run.prepared, r.prepared);
        EXPECT_EQ(run.shown, r.shown);
    }
}

// ---- the settings dialog's result --------------------------------------------------------------

struct SettingsConfig {
    // Gives the settings that the tests compare definite values, so that a kept setting can be
    // told from a replaced one. The size 1280 x 720 must be in the frame size table, because
    // Unchanged looks up its label.
    SettingsConfig() : config(ConfigLocations{dir.file("user"), dir.file("program"), L"http://s.example/", L""}) {
        config.m_nFrameSizeCX = 1280;
        config.m_nFrameSizeCY = 720;
        config.m_strMicAudioDevice = L"麦克风 A";
        config.m_strSpkAudioDevice = L"扬声器 A";
        config.m_strLocalSaveFolder = L"/tmp";
        config.m_bCloseAero = 1;
        config.m_bUseIpp = 1;
    }
    // The dialog showing the configuration as it is.
    SettingsChoice Unchanged() const {
        SettingsChoice c;
        c.frameSizeLabel = LabelOf(1280, 720);
        c.bitrateKbps = config.m_nBitrate;
        c.micDevice = config.m_strMicAudioDevice;
        c.spkDevice = config.m_strSpkAudioDevice;
        c.useIpp = config.m_bUseIpp != 0;
        c.closeAero = config.m_bCloseAero != 0;
        c.saveFolder = config.m_strLocalSaveFolder;
        return c;
    }
    // Takes the label from the configuration's own table, so the tests depend on the sizes and not
    // on the wording. A size that is not listed is reported as a failure, since the empty label
    // returned then would mean keep the size.
    std::wstring LabelOf(int32_t width, int32_t height) const {
        for (const FrameSizeEntry& e : config.m_listFrameSize) {
            if (e.nWidth == width && e.nHeight == height) return e.strLabel;
        }
        ADD_FAILURE() << "no table entry " << width << "x" << height;
        return {};
    }
    // Declared before the configuration, whose constructor needs the folder's paths, and so also
    // removed after it.
    temp_folder dir;
    CConfig config;
};

TEST(SettingsApply, EachValueIsTakenAndAnEmptyOrUnknownOneKeepsTheSetting) {
    // This object supplies an existing folder and the table labels to the rows. The configuration
    // that is changed is made anew for each row.
    SettingsConfig s;
    ASSERT_TRUE(s.dir.ok());
    const std::wstring newFolder = platform::widen(s.dir.path());
    // A row changes an otherwise unchanged choice and lists the complete configuration expected
    // afterwards. A folder is taken only if it exists and is a directory, so a missing path and
    // the path of a file both leave /tmp in place.
    struct row {
        const char* name;
        std::function<void(SettingsChoice&)> change;
        int32_t width, height;
        std::wstring mic, spk, folder;
        uint8_t useIpp, closeAero;
        bool sizeChanged, aeroChanged;
    } rows[] = {
        {"unchanged", [](SettingsChoice&) {}, 1280, 720, L"麦克风 A", L"扬声器 A", L"/tmp", 1, 1, false, false},
        {"another size", [&](SettingsChoice& c) { c.frameSizeLabel = s.LabelOf(640, 360); }, 640, 360, L"麦克风 A",
         L"扬声器 A", L"/tmp", 1, 1, true, false},
        {"empty size label", [](SettingsChoice& c) { c.frameSizeLabel.clear(); }, 1280, 720, L"麦克风 A", L"扬声器 A",
         L"/tmp", 1, 1, false, false},
        {"unknown size label", [](SettingsChoice& c) { c.frameSizeLabel = L"999x999"; }, 1280, 720, L"麦克风 A",
         L"扬声器 A", L"/tmp", 1, 1, false, false},
        {"other devices",
         [](SettingsChoice& c) {
             c.micDevice = L"麦克风 B";
             c.spkDevice = L"扬声器 B";
         },
         1280, 720, L"麦克风 B", L"扬声器 B", L"/tmp", 1, 1, false, false},
        {"empty device texts",
         [](SettingsChoice& c) {
             c.micDevice.clear();
             c.spkDevice.clear();
         },
         1280, 720, L"麦克风 A", L"扬声器 A", L"/tmp", 1, 1, false, false},
        {"existing folder", [&](SettingsChoice& c) { c.saveFolder = newFolder; }, 1280, 720, L"麦克风 A", L"扬声器 A",
         newFolder, 1, 1, false, false},
        {"missing folder", [&](SettingsChoice& c) { c.saveFolder = newFolder + L"/none"; }, 1280, 720, L"麦克风 A",
         L"扬声器 A", L"/tmp", 1, 1, false, false},
        {"a file as folder", [&](SettingsChoice& c) { c.saveFolder = L"/etc/hostname"; }, 1280, 720, L"麦克风 A",
         L"扬声器 A", L"/tmp", 1, 1, false, false},
        {"switches",
         [](SettingsChoice& c) {
             c.useIpp = false;
             c.closeAero = false;
         },
         1280, 720, L"麦克风 A", L"扬声器 A", L"/tmp", 0, 0, false, true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        SettingsConfig fresh;
        SettingsChoice choice = fresh.Unchanged();
        // The bit rate is changed in all rows, also where another value is rejected. One unusable
        // value must not keep the rest of the choice from being taken.
        choice.bitrateKbps = 1500;
        r.change(choice);
        const SettingsApplied applied = ApplySettingsChoice(fresh.config, choice);
        EXPECT_EQ(fresh.config.m_nFrameSizeCX, r.width);
        EXPECT_EQ(fresh.config.m_nFrameSizeCY, r.height);
        EXPECT_EQ(fresh.config.m_nBitrate, 1500);
        EXPECT_EQ(fresh.config.m_strMicAudioDevice, r.mic);
        EXPECT_EQ(fresh.config.m_strSpkAudioDevice, r.spk);
        EXPECT_EQ(fresh.config.m_strLocalSaveFolder, r.folder);
        EXPECT_EQ(fresh.config.m_bUseIpp, r.useIpp);
        EXPECT_EQ(fresh.config.m_bCloseAero, r.closeAero);
        // The two flags tell the window whether to resize or to switch the composition. An empty
        // or unknown label leaves the size alone and so must not report a change.
        EXPECT_EQ(applied.frameSizeChanged, r.sizeChanged);
        EXPECT_EQ(applied.aeroChanged, r.aeroChanged);
    }
}

TEST(LiveSettingsCopy, TheConfigurationTheTargetAndTheRecordFlagReachTheEngine) {
    SettingsConfig s;
    s.config.m_nFramerate = 30;
    s.config.m_nKeyframeInterval = 2;
    // Split as 80 for audio and 720 for video, which gives the 80000 and 720000 bits per second
    // expected below.
    s.config.m_nBitrate = 800;
    s.config.m_strLocalSaveFolder = L"/srv/录像";
    // Offline overrides the protocol and gives no target. The RTMP address is passed on for an
    // RTMP target alone, which is why the upload row and the offline row expect it empty.
    struct row {
        const char* name;
        ServerType type;
        int32_t protocol;
        bool record;
        int32_t target;
        std::wstring rtmp;
    } rows[] = {
        {"service, RTMP", ServerTypeService, LiveTargetRtmp, true, LiveTargetRtmp, L"rtmp://h.example/live/5"},
        {"other service, upload", ServerTypeOtherService, LiveTargetUpload, false, LiveTargetUpload, L""},
        {"push, RTMP", ServerTypePush, LiveTargetRtmp, false, LiveTargetRtmp, L"rtmp://h.example/live/5"},
        {"offline", ServerTypeOffline, LiveTargetRtmp, true, LiveTargetNone, L""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        // The same host, port, tube and address go in for each row. An address missing from the
        // result was therefore left out by MakeLiveSettings and not by the input.
        const LiveTargetFacts target{r.type, r.protocol, L"h.example", 1935, 5, L"rtmp://h.example/live/5"};
        const LiveSettings settings = MakeLiveSettings(s.config, target, r.record, 1, 44100);
        EXPECT_EQ(settings.saveFolder, L"/srv/录像");
        EXPECT_EQ(settings.frameRate, 30);
        EXPECT_EQ(settings.keyInterval, 2);
        EXPECT_EQ(settings.width, 1280);
        EXPECT_EQ(settings.height, 720);
        EXPECT_EQ(settings.audioBitRate, 80000u);
        EXPECT_EQ(settings.videoBitRate, 720000u);
        EXPECT_EQ(settings.audioChannels, 1);
        EXPECT_EQ(settings.audioSampleRate, 44100);
        EXPECT_EQ(settings.target, r.target);
        EXPECT_EQ(settings.host, L"h.example");
        EXPECT_EQ(settings.port, 1935);
        EXPECT_EQ(settings.tube, 5);
        EXPECT_EQ(settings.rtmpAddress, r.rtmp);
        EXPECT_EQ(settings.record, r.record);
    }
}

// ---- the logo's address --------------------------------------------------------------------------

TEST(WebAddress, OnlyHttpAndHttpsAddressesWithAHost) {
    // The scheme may be in capitals, and a port, a path and a query are fine. Turned down are
    // other schemes, an empty host, a user name before the host, and blanks or line breaks, behind
    // which further words could reach the opened program.
    const std::pair<std::wstring, bool> rows[] = {
        {kMakerWebSiteAddress, true},
        {L"http://www.brelvantix.example/", true},
        {L"HTTPS://www.brelvantix.example/live?a=1&b=%20", true},
        {L"https://127.0.0.1:8080", true},
        {L"", false},
        {L"http://", false},
        {L"https:///path", false},
        {L"file:///etc/passwd", false},
        {L"/usr/bin/xterm", false},
        {L"javascript:alert(1)", false},
        {L"-e http://x.example/", false},
        {L"http://x.example/a b", false},
        {L"http://x.example/\n--help", false},
        {L"http://user@x.example/", false},
        {L"ftp://x.example/", false},
    };
    for (const auto& [address, accepted] : rows) {
        SCOPED_TRACE(platform::narrow(address));
        EXPECT_EQ(IsWebAddress(address), accepted);
    }
}

// ---- the window's commands over fakes -----------------------------------------------------------

// What the fakes were asked, in order, as short texts.
struct CallLog {
    std::vector<std::string> calls;
    void add(const std::string& call) { calls.push_back(call); }
    // Hands the calls over and leaves the log empty, so an expectation covers just what happened
    // since the last take. Tests also use it to throw away the calls of a preparing step.
    std::vector<std::string> take() { return std::exchange(calls, {}); }
};

using Calls = std::vector<std::string>;
using XY = std::pair<int, int>;  // a screen point

class FakeSession final : public ISessionLink {
public:
    // Starting, stopping and preparing are logged; the plain questions are answered silently, so
    // they do not disturb the expected order of calls.
    explicit FakeSession(CallLog& log) : log_(log) {}
    ServerType Type() override { return type; }
    std::wstring Account() override { return L"主播"; }
    std::wstring PortraitAddress() override { return {}; }
    std::wstring PortraitPath() override { return {}; }
    void QueryActivityList(const std::wstring&, platform::window::handle) override {}
    void JoinWorker() override {}
    std::optional<std::vector<SessionActivity>> Activities() override { return activities; }
    int32_t DurationLimit() override { return durationLimit; }
    bool Announced() override { return false; }
    void StartLive() override { log_.add("start live"); }
    // The state of the sound is added at the moment of the call. That makes the order visible
    // between this call and the audio engine, which is a real one and writes no log.
    void StopLive() override { log_.add("stop live" + audioState()); }
    int Prepare(int32_t id) override {
        log_.add("prepare " + std::to_string(id));
        return prepareResult;
    }
    std::wstring LastMessage() override { return L"无效活动"; }
    std::wstring ServerVersion() override { return L"1.0"; }
    std::wstring Host() override { return L"127.0.0.1"; }
    int32_t Port() override { return 1935; }
    int32_t Tube() override { return 77; }
    int32_t Protocol() override { return LiveTargetRtmp; }
    std::wstring RtmpAddress() override { return L"rtmp://127.0.0.1:1935/live/77"; }

    ServerType type = ServerTypeOffline;
    int32_t durationLimit = -1;
    int prepareResult = 1;
    // Without a value there is no list yet, which the window treats differently from a list to
    // show.
    std::optional<std::vector<SessionActivity>> activities;
    // Gives an empty text until the rig puts its own function here.
    std::function<std::string()> audioState = [] { return std::string(); };

private:
    CallLog& log_;
};

// The scene thread's view of the fake engine: asked for its state while attached.
struct FakeSceneEncoder final : ISceneEncoder {
    // Refers to the state inside the fake engine, so a state that a test stores is what the scene
    // thread reads next.
    explicit FakeSceneEncoder(std::atomic<int32_t>& state) : state_(state) {}
    int32_t SceneLiveState() override {
        // Tests judge the attachment by this counter: it grows while the scene holds the encoder
        // and stands still once it has let go. It is atomic because the scene thread counts while
        // the test reads.
        asked.fetch_add(1);
        return state_.load();
    }
    // No video encoder is reported as open, since the tests need the state queries and no encoded
    // frames.
    bool SceneVideoEncoderOpen() override { return false; }
    int SceneEncodeVideoFrame(av_picture*, int64_t) override { return -1; }
    platform::window::handle SceneStateWindow() override { return platform::window::no_window; }
    uint32_t SceneGoLiveTime() override { return 0; }
    std::atomic<int> asked{0};

private:
    std::atomic<int32_t>& state_;
};

struct FakeAudioSink final : IAudioBlockSink {
    int EncodeAudioBlock(const void*, int, uint32_t) override {
        // Counts the blocks from the sound's side so that a test can wait for the first one. The
        // data itself is not looked at.
        blocks.fetch_add(1);
        return 0;
    }
    std::atomic<int> blocks{0};
};

class FakeEngine final : public ILiveEngineLink {
public:
    FakeEngine(CallLog& log, std::function<std::string()> audioState) : log_(log), audioState_(std::move(audioState)) {}
    LiveState State() override { return static_cast<LiveState>(state.load()); }
    // Keeps the settings for the tests to inspect. GoLive also reads the target from them, so
    // Configure has to come first.
    void Configure(const LiveSettings& s) override {
        log_.add("configure");
        settings = s;
    }
    int Open() override {
        log_.add("open");
        // The state after opening and the returned result are set separately. A test can thus let
        // Open succeed while the engine is still opening, or let it fail and stay idle.
        state.store(openState);
        return openResult;
    }
    int GoLive() override {
        log_.add("go live" + audioState_());
        // Without a target the broadcast is a recording only. This is the state that an offline
        // start ends in.
        state.store(settings.target == LiveTargetNone ? LiveRecordingOnly : LiveStarted);
        return 1;
    }
    int Stop() override {
        log_.add("engine stop" + audioState_());
        // A test chooses where stopping leads: LiveIdle at once, or LiveSaving as with a recording
        // that is still being written.
        state.store(stopState);
        return 1;
    }
    std::wstring LastError() override { return L"视频编码器打开失败 100%s"; }
    // Asking for the encoder is logged, as is asking for the audio sink, so the tests can see that
    // both are fetched after opening and before going live.
    ISceneEncoder* SceneEncoder() override {
        log_.add("scene encoder");
        return &encoder;
    }
    IAudioBlockSink* AudioSink() override {
        log_.add("audio sink");
        return &sink;
    }

    std::atomic<int32_t> state{LiveIdle};
    LiveState openState = LiveOpened;
    int openResult = 1;
    LiveState stopState = LiveIdle;
    LiveSettings settings;
    // Declared after the state, to which it takes a reference when it is built.
    FakeSceneEncoder encoder{state};
    FakeAudioSink sink;

private:
    CallLog& log_;
    std::function<std::string()> audioState_;
};

// A modal dialog's answer and what it was given; `during` runs inside DoModal.
struct DialogScript {
    intptr_t answer = win::IDCANCEL;
    // Gathers a position for each SetAnchor call. An empty list also proves that the dialog was
    // not opened at all.
    std::vector<XY> anchors;
    std::function<void()> during;
};

template <typename Interface>
class FakeDialog : public Interface {
public:
    // The window makes a dialog for a press and deletes it afterwards. What the dialog answers and
    // what it was told therefore lives in the script, which the rig owns and the test can still
    // read.
    explicit FakeDialog(DialogScript& script) : script_(script) {}
    void SetAnchor(int x, int y) override { script_.anchors.push_back({x, y}); }
    intptr_t DoModal() override {
        // Runs before the answer is given, while the window is still inside its command. Tests use
        // it to look at a state that exists only as long as the dialog is open.
        if (script_.during) script_.during();
        return script_.answer;
    }

protected:
    DialogScript& script_;
};

struct PictureScript : DialogScript {
    std::wstring path;
    int transparency = 200;
};
class FakePictureDialog final : public FakeDialog<IPictureDialog> {
public:
    // The same script is given twice: the base sees its common part, and the own reference reaches
    // the picture's fields. The other dialogs are built in the same way.
    explicit FakePictureDialog(PictureScript& s) : FakeDialog(s), s_(s) {}
    void EditExisting(const std::wstring&, int) override { ADD_FAILURE() << "a new layer's dialog edits nothing"; }
    std::wstring PicturePath() override { return s_.path; }
    int Transparency() override { return s_.transparency; }

private:
    PictureScript& s_;
};

struct CameraScript : DialogScript {
    int32_t chosen = -1;
    // The device manager that the window handed over, kept so that a test can compare it with the
    // window's own.
    CVideoDeviceManager* given = nullptr;
};
class FakeCameraDialog final : public FakeDialog<ICameraDialog> {
public:
    explicit FakeCameraDialog(CameraScript& s) : FakeDialog(s), s_(s) {}
    void SetDevices(CVideoDeviceManager* devices) override { s_.given = devices; }
    int32_t ChosenDeviceId() override { return s_.chosen; }

private:
    CameraScript& s_;
};

struct TextScript : DialogScript {
    std::wstring text;
    TxtStyle style;
};
class FakeTextDialog final : public FakeDialog<ITextDialog> {
public:
    explicit FakeTextDialog(TextScript& s) : FakeDialog(s), s_(s) {}
    void EditExisting(const std::wstring&, const TxtStyle&) override { ADD_FAILURE() << "a new layer's dialog edits nothing"; }
    std::wstring Text() override { return s_.text; }
    TxtStyle Style() override { return s_.style; }

private:
    TextScript& s_;
};

struct SettingsScript : DialogScript {
    SettingsChoice choice;
    CConfig* given = nullptr;
};
class FakeSettingsDialog final : public FakeDialog<ISettingsDialog> {
public:
    explicit FakeSettingsDialog(SettingsScript& s) : FakeDialog(s), s_(s) {}
    // Just the configuration is remembered, to show that the dialog gets the window's own object
    // and not a copy.
    void SetParts(CAudioEngine*, CVideoDeviceManager*, CConfig* config) override { s_.given = config; }
    std::wstring FrameSizeLabel() override { return s_.choice.frameSizeLabel; }
    int32_t Bitrate() override { return s_.choice.bitrateKbps; }
    std::wstring MicrophoneName() override { return s_.choice.micDevice; }
    std::wstring SpeakerName() override { return s_.choice.spkDevice; }
    bool UseIpp() override { return s_.choice.useIpp; }
    bool CloseAero() override { return s_.choice.closeAero; }
    std::wstring SaveFolder() override { return s_.choice.saveFolder; }

private:
    SettingsScript& s_;
};

// Kinds 1, 2 and 5 as small one-colour layers.
struct SmallLayers final : ISceneLayerFactory {
    CBaseLayer* MakeLayer(int kind, const std::wstring& name, intptr_t, intptr_t, uint32_t) override {
        // The grey value tells the kinds apart: kind 1 gives 0x20, kind 2 gives 0x40 and kind 5
        // gives 0xA0. The factory keeps no pointer, so the layer belongs to whoever asked for it.
        auto* layer = new test_layer(16, 16, static_cast<uint8_t>(0x20 * kind));
        layer->name = name;
        return layer;
    }
    CBaseLayer* MakeLayerFromSource(int kind, const SceneSource& s, uint32_t fourcc) override {
        return MakeLayer(kind, s.strSourceName, 0, 0, fourcc);
    }
    void SaveLayer(int, CBaseLayer*, SceneSource*) override {}
    uint32_t KeyColour(CBaseLayer*) override { return 0; }
    CBaseLayer* MakeInfoLayer(const std::wstring& text, uint32_t) override {
        auto* layer = new test_layer(8, 8, 0);
        layer->name = text;
        return layer;
    }
    void SetInfoText(CBaseLayer* layer, const std::wstring& text) override {
        // The lock pairs with InfoText, which tests poll from their own thread while the window's
        // side may be setting a new text.
        std::lock_guard<std::mutex> hold(lock);
        layer->name = text;
        infoText = text;
    }
    std::wstring InfoText() {
        std::lock_guard<std::mutex> hold(lock);
        return infoText;
    }
    std::mutex lock;
    std::wstring infoText;
};

using A = MainWindowTestAccess;

// A main window made of fakes, created headless: a 320 x 180 canvas, the virtual microphone and
// speaker, the two virtual test-pattern cameras (ids 100 and 101), an empty scene.
struct MainWindowRig {
    // Builds the configuration first, then the parts with their fakes, then the window. The
    // callbacks capture the rig itself, so it must not be copied or moved.
    MainWindowRig()
        : config(ConfigLocations{dir.file("user"), dir.file("program"), L"http://s.example/", L""}) {
        config.m_nFrameSizeCX = 320;
        config.m_nFrameSizeCY = 180;
        config.m_strMicAudioDevice = L"Virtual Microphone";
        config.m_strSpkAudioDevice = L"Virtual Speaker";
        config.m_strLocalSaveFolder = platform::widen(dir.path());
        // Replaces whatever scenes the configuration starts with by one empty scene, so that the
        // rows counted in the tests come from the commands alone.
        config.m_listScene.clear();
        config.m_listScene.push_back(std::make_unique<CSceneBase>());

        auto sessionMade = std::make_shared<FakeSession>(log);
        // The window shares the ownership of the session; the rig keeps a plain pointer for the
        // tests to script it.
        session = sessionMade.get();
        session->audioState = [this] { return AudioState(); };
        MainWindowParts parts;
        parts.config = &config;
        parts.session = sessionMade;
        parts.programFolder = platform::widen(PROGRAM_FOLDER);
        parts.audioSystem = audioSystem;
        parts.deviceSeams.listNames = [] {
            return std::vector<std::string>{"Test Pattern Camera 1", "Test Pattern Camera 2"};
        };
        parts.deviceSeams.pellucor = &pellucor;
        parts.deviceSeams.sysfsRoot = sysfs.root();
        parts.layerFactory = layers;
        // Called when the window needs an engine, which is at the first start. Until then the
        // rig's pointer is null, so changes to the fake are left in prepareEngine and applied
        // here, before the window uses it. The window owns the engine.
        parts.makeLiveEngine = [this](platform::window::handle) {
            auto made = std::make_unique<FakeEngine>(log, [this] { return AudioState(); });
            engine = made.get();
            if (prepareEngine) prepareEngine(*engine);
            return std::unique_ptr<ILiveEngineLink>(std::move(made));
        };
        // The ready-made fakes come first; the preview and the four dialogs then replace their
        // entries with ones the rig can script.
        parts.panels = panels.Factories(panelLog);
        parts.panels.preview = [](CWnd*) { return std::make_unique<recording_preview>(); };
        parts.panels.pictureDialog = [this](CWnd*) { return std::make_unique<FakePictureDialog>(picture); };
        parts.panels.cameraDialog = [this](CWnd*) { return std::make_unique<FakeCameraDialog>(camera); };
        parts.panels.textDialog = [this](CWnd*) { return std::make_unique<FakeTextDialog>(text); };
        parts.panels.settingsDialog = [this](CWnd*) { return std::make_unique<FakeSettingsDialog>(settings); };
        parts.setComposition = [this](bool enable) { log.add(enable ? "composition on" : "composition off"); };
        parts.webSite = L"https://www.brelvantix.example/";
        parts.openAddress = [this](const std::wstring& address) { log.add("open " + platform::narrow(address)); };
        // The prefix records whether there was a choice. A plain message counts as confirmed, and
        // only a question with Cancel returns askAnswer.
        parts.showMessage = [this](const std::wstring& message, bool withCancel) {
            log.add((withCancel ? "ask " : "message ") + platform::narrow(message));
            return !withCancel || askAnswer;
        };
        window = std::make_unique<CBrelvantoPCDlg>(std::move(parts));
        created = window->Create(IDD_MAIN_DLG, nullptr) != 0;
        // Creating the window already calls into the fakes. Both logs are emptied so that a test
        // starts with its own first action.
        log.take();
        panelLog->clear();
    }
    // The sound and the scene let go of the fake engine before the window deletes it.
    ~MainWindowRig() {
        // The audio engine is stopped first, because its blocks go to the sink inside the fake
        // engine.
        if (window->AudioEngine() != nullptr) window->AudioEngine()->Stop();
        if (engine != nullptr && window->Compositor() != nullptr) {
            // Posting the attach message with zeros takes the encoder away from the scene. The
            // scene thread handles it some time later, so the counter is watched until it stands
            // still for 50 ms; deleting the window earlier could leave that thread with a dead
            // encoder.
            window->Compositor()->PostToScene(WM_SCENE_ATTACH, 0, 0);
            eventually([&] {
                const int asked = engine->encoder.asked.load();
                platform::sleep_ms(50);
                return engine->encoder.asked.load() == asked;
            });
        }
        if (window->IsWindow()) window->DestroyWindow();
        window.reset();
    }

    std::string AudioState() {
        // The fakes may ask while the window is still being built or has no audio engine; both
        // cases count as not running.
        CAudioEngine* audio = window != nullptr ? window->AudioEngine() : nullptr;
        return audio != nullptr && audio->Running() ? " (audio running)" : "";
    }
    CRect ScreenRect(UINT id) {
        CRect r;
        A::Button(*window, id).GetWindowRect(&r);
        return r;
    }
    // Posts a click of the start/stop button as the button itself would.
    void QueueStartStopClick() {
        // The message is posted and not sent, so it waits in the queue until the next sequence
        // pumps messages. The low word carries the button's id and the high word the click code.
        window->PostMessage(win::WM_COMMAND, IDC_MAIN_START_STOP | (win::BN_CLICKED << 16),
                            static_cast<LPARAM>(A::Button(*window, IDC_MAIN_START_STOP).m_hWnd));
    }
    // Starts a broadcast offline, with every step passing.
    void StartOffline() {
        session->type = ServerTypeOffline;
        window->OnStartStop();
        ASSERT_NE(engine, nullptr);
        ASSERT_EQ(engine->State(), LiveRecordingOnly);
        log.take();
    }

    // The virtual cameras are listed while the rig lives.
    struct VirtualDevicesListed {
        // The variable is set by the first member of the rig, before the window lists its devices,
        // and removed after the other members are gone.
        VirtualDevicesListed() { setenv("BRELVANTO_VIRTUAL_DEVICES", "1", 1); }
        ~VirtualDevicesListed() { unsetenv("BRELVANTO_VIRTUAL_DEVICES"); }
    } listed;
    fake_sysfs sysfs;
    temp_folder dir;
    CConfig config;
    CallLog log;
    recording_pellucor pellucor;
    // Kept by the rig as well as by the window, so that a test can make an endpoint disappear
    // after the window was created.
    std::shared_ptr<platform::audio::virtual_endpoint_system> audioSystem =
        platform::audio::virtual_endpoint_system::make_default(platform::audio::system_audio_clock());
    std::shared_ptr<SmallLayers> layers = std::make_shared<SmallLayers>();
    FakeSession* session = nullptr;
    FakeEngine* engine = nullptr;
    std::function<void(FakeEngine&)> prepareEngine;
    bool askAnswer = true;  // OK or Cancel to an OK/Cancel question
    std::shared_ptr<main_window_testing::Log> panelLog = std::make_shared<main_window_testing::Log>();
    main_window_testing::FakePanels panels;
    PictureScript picture;
    CameraScript camera;
    TextScript text;
    SettingsScript settings;
    // Declared after the parts it borrows. The destructor releases it by hand all the same,
    // because the sound and the scene have to be detached first.
    std::unique_ptr<CBrelvantoPCDlg> window;
    bool created = false;
};

TEST(MainWindowStart, EachFailureStopsWhereItHappensAndSuccessAttachesStartsTheSoundThenGoesLive) {
    // Here set changes the rig between creating the window and the press, and calls is the
    // complete log expected, so a short list shows where the start stopped. The flag live is about
    // the engine's state: an engine that is still opening counts, although it was not told to go
    // live.
    struct row {
        const char* name;
        std::function<void(MainWindowRig&)> set;
        Calls calls;
        bool live;
    } rows[] = {
        {"no microphone", [](MainWindowRig& r) { r.audioSystem->vanish("virtual:capture:0"); },
         {"message 音频设置有误，请到设置界面修改。"}, false},
        {"not logged on",
         [](MainWindowRig& r) { r.session->type = ServerTypeService; },
         {"message 请先登录！"}, false},
        {"prepare refused",
         [](MainWindowRig& r) {
             r.session->type = ServerTypeService;
             // The fake session logs nobody on, so the account state and the chosen activity are
             // written into the window directly.
             A::SetAccountState(*r.window, kAccountLoggedOn);
             A::SetActivity(*r.window, 12);
             r.session->prepareResult = 0;
         },
         {"prepare 12", "message 无效活动"}, false},
        {"engine not opened",
         [](MainWindowRig& r) {
             // The engine does not exist before the press, so its behaviour is left as a function
             // that is applied when the window makes it.
             r.prepareEngine = [](FakeEngine& e) {
                 e.openResult = 0;
                 e.openState = LiveIdle;
             };
         },
         {"configure", "open", "message 启动直播失败，错误信息：视频编码器打开失败 100%s"}, false},
        {"opened but not ready",
         [](MainWindowRig& r) { r.prepareEngine = [](FakeEngine& e) { e.openState = LiveOpening; }; },
         {"configure", "open", "message 启动直播失败，错误信息：视频编码器打开失败 100%s"}, true},
        {"offline",
         [](MainWindowRig&) {},
         {"configure", "open", "scene encoder", "audio sink", "go live (audio running)"}, true},
        {"service",
         [](MainWindowRig& r) {
             r.session->type = ServerTypeService;
             A::SetAccountState(*r.window, kAccountLoggedOn);
             A::SetActivity(*r.window, 12);
         },
         {"prepare 12", "configure", "open", "scene encoder", "audio sink", "go live (audio running)"}, true},
        {"service, a limit, no server storage, OK",
         [](MainWindowRig& r) {
             r.session->type = ServerTypeService;
             r.session->durationLimit = 61;
             // With this result the server cannot store the broadcast, and the window asks. The
             // rig answers OK by default, so the start goes on.
             r.session->prepareResult = -1;
             A::SetAccountState(*r.window, kAccountLoggedOn);
             A::SetActivity(*r.window, 12);
         },
         {"message 您的账号单次直播时长受限，时长1分钟，到时会自动停止！", "prepare 12",
          "ask 由于无效活动，服务器端不能存储，是否继续直播！", "configure", "open", "scene encoder", "audio sink",
          "go live (audio running)"},
         true},
        {"service, no server storage, Cancel",
         [](MainWindowRig& r) {
             r.session->type = ServerTypeService;
             r.session->prepareResult = -1;
             r.askAnswer = false;
             A::SetAccountState(*r.window, kAccountLoggedOn);
             A::SetActivity(*r.window, 12);
         },
         {"prepare 12", "ask 由于无效活动，服务器端不能存储，是否继续直播！"}, false},
        {"another service",
         [](MainWindowRig& r) {
             r.session->type = ServerTypeOtherService;
             A::SetAccountState(*r.window, kAccountLoggedOn);
         },
         {"prepare 1", "configure", "open", "scene encoder", "audio sink", "go live (audio running)"}, true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        MainWindowRig rig;
        ASSERT_TRUE(rig.created);
        r.set(rig);
        // There are 10,000 units of 100 ns in a millisecond, the unit of the window's start time.
        // A counter of 25,000,000 would be 2500 ms.
        const int64_t before = static_cast<int64_t>(platform::GetQpcTime100ns() / 10000);
        rig.window->OnStartStop();
        EXPECT_EQ(rig.log.take(), r.calls);
        const bool wentLive = rig.engine != nullptr && rig.engine->State() != LiveIdle;
        EXPECT_EQ(wentLive, r.live);
        EXPECT_EQ(A::StartStopShowsStop(*rig.window), r.live);
        EXPECT_EQ(A::SettingsEnabled(*rig.window), !r.live);
        // The scene and the sound are attached exactly in the rows whose last expected call is
        // going live. Searching backwards from position 0 finds the text just at the beginning, so
        // this is a test for the prefix.
        const bool attached = !r.calls.empty() && r.calls.back().rfind("go live", 0) == 0;
        EXPECT_EQ(rig.window->AudioEngine()->Running(), attached);
        if (attached) {
            EXPECT_GE(A::StartTime(*rig.window), before);
            // Both counters are raised by other threads, so the first query and the first block
            // have to be waited for.
            EXPECT_TRUE(eventually([&] { return rig.engine->encoder.asked.load() > 0; })) << "the scene thread is attached";
            EXPECT_TRUE(eventually([&] { return rig.engine->sink.blocks.load() > 0; })) << "the sound reaches the engine";
        }
        rig.window->AudioEngine()->Stop();
    }
}

TEST(MainWindowStart, TheEngineGetsTheConfigurationTheTargetAndTheRecordFlag) {
    MainWindowRig rig;
    ASSERT_TRUE(rig.created);
    // Not a multiple of ten, so the split shows its rounding: 128 for the audio and 1285 - 128 =
    // 1157 for the video.
    rig.config.m_nBitrate = 1285;
    rig.window->OnRecord();  // off
    // Push gives a real target without any logon or activity, which keeps the preparation short.
    rig.session->type = ServerTypePush;
    rig.window->OnStartStop();
    ASSERT_NE(rig.engine, nullptr);
    const LiveSettings& s = rig.engine->settings;
    EXPECT_EQ(s.width, 320);
    EXPECT_EQ(s.height, 180);
    EXPECT_EQ(s.audioBitRate, 128000u);
    EXPECT_EQ(s.videoBitRate, 1157000u);
    EXPECT_EQ(s.target, LiveTargetRtmp);
    EXPECT_EQ(s.rtmpAddress, L"rtmp://127.0.0.1:1935/live/77");
    EXPECT_EQ(s.tube, 77);
    EXPECT_EQ(s.saveFolder, platform::widen(rig.dir.path()));
    EXPECT_FALSE(s.record);
    // The format comes from the real audio engine over its virtual endpoints. The test just asks
    // that a usable one was passed on.
    EXPECT_GT(s.audioChannels, 0);
    EXPECT_GT(s.audioSampleRate, 0);
    rig.window->OnStartStop();
}

TEST(MainWindowStop, DetachThenTheServiceThenTheSoundThenTheEngineAndAgainWhileSaving) {
    MainWindowRig rig;
    ASSERT_TRUE(rig.created);
    rig.StartOffline();
    rig.engine->stopState = LiveSaving;
    rig.window->OnStartStop();
    // The first entry shows that the service is told while the sound still runs; the missing
    // suffix on the second shows that the sound was stopped before the engine.
    EXPECT_EQ(rig.log.take(), (Calls{"stop live (audio running)", "engine stop"}));
    EXPECT_FALSE(rig.window->AudioEngine()->Running());
    EXPECT_FALSE(A::StartStopShowsStop(*rig.window)) << "saving shows the start pictures";
    EXPECT_TRUE(A::SettingsEnabled(*rig.window));
    // Once the scene thread handled the detach, it no longer asks the engine.
    EXPECT_TRUE(eventually([&] {
        // Reading the counter twice, 100 ms apart, and finding it unchanged is the sign that the
        // scene has let go. The outer polling repeats this until the posted detach was handled.
        const int asked = rig.engine->encoder.asked.load();
        platform::sleep_ms(100);
        return rig.engine->encoder.asked.load() == asked;
    }));

    // A press while the recording is saved runs the stop again; the engine decides it does nothing.
    rig.engine->stopState = LiveIdle;
    rig.window->OnStartStop();
    // The service and the engine are told to stop once more, now without sound. The state
    // LiveSaving therefore leads to the stop and not to a new start.
    EXPECT_EQ(rig.log.take(), (Calls{"stop live", "engine stop"}));
    EXPECT_EQ(rig.engine->State(), LiveIdle);
}

TEST(MainWindowStartStop, AClickDispatchedInsideASequenceIsRefused) {
    MainWindowRig rig;
    ASSERT_TRUE(rig.created);
    rig.session->type = ServerTypeOffline;
    // The click waits in the queue when the direct call begins and is dispatched in the middle of
    // it. A second sequence would show up in the log as repeated or additional calls.
    rig.QueueStartStopClick();
    rig.window->OnStartStop();
    EXPECT_EQ(rig.log.take(), (Calls{"configure", "open", "scene encoder", "audio sink", "go live (audio running)"}));
    EXPECT_EQ(rig.engine->State(), LiveRecordingOnly);

    rig.QueueStartStopClick();
    rig.window->OnStartStop();
    EXPECT_EQ(rig.log.take(), (Calls{"stop live (audio running)", "engine stop"}));
    EXPECT_EQ(rig.engine->State(), LiveIdle);

    // Settings pressed while a start runs waits for it: the dialog is not opened inside.
    rig.settings.answer = win::IDOK;
    // The dialog would answer OK if it were opened. Its empty list of anchors shows that it was
    // not, neither during the start nor as part of it.
    rig.window->PostMessage(win::WM_COMMAND, IDC_MAIN_SETTINGS | (win::BN_CLICKED << 16), 0);
    rig.window->OnStartStop();
    EXPECT_TRUE(rig.settings.anchors.empty());
    rig.window->OnStartStop();
    rig.log.take();

    // A log-off dispatched while a start runs, the engine still idle, is refused like one on air.
    rig.window->PostMessage(WM_LOGOFF, 1, 0);
    rig.window->OnStartStop();
    const Calls calls = rig.log.take();
    // The message is searched for and not compared by position, because the moment at which the
    // start dispatches the posted message is not what this test is about.
    EXPECT_NE(std::find(calls.begin(), calls.end(), "message " + platform::narrow(main_text::live_running)), calls.end());
    EXPECT_TRUE(rig.window->IsWindowVisible());
    rig.window->OnStartStop();
}

TEST(MainWindowDurationStop, OnlyAnEngineOnAirIsStopped) {
    for (LiveState state : {LiveIdle, LiveRecordingOnly, LiveStarted, LiveOpened, LiveReconnecting, LiveStopping,
                            LiveSaving, LiveOnAir}) {
        SCOPED_TRACE(state);
        MainWindowRig rig;
        ASSERT_TRUE(rig.created);
        rig.StartOffline();
        // The start was a real one, so the sound is running; just the engine's state is then
        // overwritten. In all states but LiveOnAir the log must stay empty and the sound must go
        // on.
        rig.engine->state.store(state);
        rig.window->StopBroadcast();
        const Calls expected = state == LiveOnAir ? Calls{"stop live (audio running)", "engine stop"} : Calls{};
        EXPECT_EQ(rig.log.take(), expected);
        EXPECT_EQ(rig.window->AudioEngine()->Running(), state != LiveOnAir);
        rig.window->AudioEngine()->Stop();
    }
    MainWindowRig none;
    ASSERT_TRUE(none.created);
    // Before the first start there is no engine. The call must neither fail nor create one.
    none.window->StopBroadcast();
    EXPECT_EQ(none.window->LiveEngine(), nullptr);
    EXPECT_TRUE(none.log.take().empty());
}

TEST(MainWindowButtons, StartPicturesAndSettingsOnlyWhenIdleOrSaving) {
    MainWindowRig rig;
    ASSERT_TRUE(rig.created);
    rig.window->UpdateLiveButtons();
    EXPECT_FALSE(A::StartStopShowsStop(*rig.window)) << "no engine yet";
    EXPECT_TRUE(A::SettingsEnabled(*rig.window));
    rig.StartOffline();
    // Walks through the states by number, so that values without a rule of their own are tried
    // too. They count as busy: the button shows stop and the settings stay locked.
    for (int32_t state = 0; state <= 9; ++state) {
        SCOPED_TRACE(state);
        rig.engine->state.store(state);
        rig.window->UpdateLiveButtons();
        const bool stopped = state == LiveIdle || state == LiveSaving;
        EXPECT_EQ(A::StartStopShowsStop(*rig.window), !stopped);
        EXPECT_EQ(A::SettingsEnabled(*rig.window), stopped);
    }
    rig.window->AudioEngine()->Stop();
}

TEST(MainWindowRecord, ThePressTogglesTheFlagAndTheButtonAndTheNextStartTakesIt) {
    MainWindowRig rig;
    ASSERT_TRUE(rig.created);
    EXPECT_TRUE(rig.window->RecordFlag());
    rig.window->OnRecord();
    EXPECT_FALSE(rig.window->RecordFlag());
    EXPECT_FALSE(A::RecordSelected(*rig.window));
    rig.window->OnRecord();
    EXPECT_TRUE(rig.window->RecordFlag());
    EXPECT_TRUE(A::RecordSelected(*rig.window));
    rig.StartOffline();
    EXPECT_TRUE(rig.engine->settings.record);
    rig.window->OnRecord();  // while live: only the next start reads it
    EXPECT_TRUE(rig.engine->settings.record);
    // The first press stops the running broadcast and the second starts a new one, which takes the
    // flag as it was left.
    rig.window->OnStartStop();
    rig.window->OnStartStop();
    EXPECT_FALSE(rig.engine->settings.record);
    rig.window->OnStartStop();
}

TEST(MainWindowPopUps, VolumeAboveItsButtonAndTheActivityListBelowOnlyWithAList) {
    MainWindowRig rig;
    ASSERT_TRUE(rig.created);
    ASSERT_NE(rig.panels.mic, nullptr);
    ASSERT_NE(rig.panels.speaker, nullptr);
    struct row {
        UINT button;
        main_window_testing::FakeVolumePanel* panel;
        std::string name;
        std::function<void()> press;
    } rows[] = {
        {IDC_MAIN_MIC, rig.panels.mic, "mic", [&] { rig.window->OnMicVolume(); }},
        {IDC_MAIN_SPEAKER, rig.panels.speaker, "speaker", [&] { rig.window->OnSpeakerVolume(); }},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        // The size is chosen by the test because the place depends on it: the panel is centred
        // over the button and ends at its top. For a button from 100 to 140 with its top at 500
        // the corner is 120 - 30 = 90 and 500 - 150 = 350.
        r.panel->width = 60;
        r.panel->height = 150;
        r.press();
        const CRect b = rig.ScreenRect(r.button);
        // A button without width would make the expected places meaningless, so the layout is
        // checked first.
        ASSERT_GT(b.Width(), 0);
        const std::string n = r.name + " ";
        EXPECT_EQ(*rig.panelLog, (Calls{n + "button height " + std::to_string(b.Height()),
                                        n + "move " + std::to_string((b.left + b.right) / 2 - 30) + " " +
                                            std::to_string(b.top - 150),
                                        n + "show", n + "autohide 500"}));
        rig.panelLog->clear();
    }

    rig.window->OnActivityList();
    EXPECT_TRUE(rig.panelLog->empty()) << "no list";
    // Two activities, which gives the 2 at the end of the expected entry. Before it come the left
    // and bottom edges of the button, where the list opens, and the button's height.
    rig.session->activities = std::vector<SessionActivity>{{3, 0, L"第一场"}, {4, 1, L"第二场"}};
    rig.window->OnActivityList();
    const CRect b = rig.ScreenRect(IDC_MAIN_ACTIVITY);
    EXPECT_EQ(*rig.panelLog, (Calls{"activity list " + std::to_string(b.left) + " " + std::to_string(b.bottom) + " " +
                                    std::to_string(b.Height()) + " 2"}));
}

TEST(MainWindowLogo, OnlyAWebAddressIsOpened) {
    const std::pair<std::wstring, Calls> rows[] = {
        {L"https://www.brelvantix.example/", {"open https://www.brelvantix.example/"}},
        {L"http://www.brelvantix.example/about", {"open http://www.brelvantix.example/about"}},
        {L"", {}},
        {L"file:///usr/bin/xterm", {}},
        {L"/usr/bin/xterm", {}},
    };
    for (const auto& [site, calls] : rows) {
        SCOPED_TRACE(platform::narrow(site));
        MainWindowRig rig;
        ASSERT_TRUE(rig.created);
        A::SetWebSite(*rig.window, site);
        rig.window->OnLogo();
        EXPECT_EQ(rig.log.take(), calls);
    }
}

TEST(MainWindowSources, ScreenOnceThenRefused) {
    MainWindowRig rig;
    ASSERT_TRUE(rig.created);
    rig.window->OnAddScreen();
    ASSERT_EQ(rig.panels.rows->inserted.size(), 1u);
    EXPECT_EQ(rig.panels.rows->inserted[0]->kind, LAYER_KIND_SCREEN);
    // The flag is set on the scene side some time after the press. Without waiting for it, the
    // second press could come before the screen layer is known and would not be refused.
    ASSERT_TRUE(eventually([&] { return rig.window->Compositor()->hasScreenLayer.load() != 0; }));
    rig.window->OnAddScreen();
    EXPECT_EQ(rig.log.take(), (Calls{"message 屏幕数据已经使用，不能重复添加！"}));
    EXPECT_EQ(rig.panels.rows->inserted.size(), 1u);
}

TEST(MainWindowSources, PictureAndTextDialogsAnchoredAtTheirButtonsAddATopRowOnOk) {
    MainWindowRig rig;
    ASSERT_TRUE(rig.created);
    const std::string png = std::string(PROGRAM_FOLDER) + "/skin/logo.png";
    rig.picture.path = platform::widen(png);
    rig.picture.transparency = 128;
    bool selectedDuring = false;
    // The button has to look pressed while its dialog is open, which can be seen only from inside
    // DoModal. After the command it must be released again.
    rig.picture.during = [&] { selectedDuring = A::Selected(*rig.window, IDC_MAIN_PICTURE); };

    rig.window->OnAddPicture();  // Cancel
    EXPECT_TRUE(rig.panels.rows->inserted.empty());
    EXPECT_TRUE(selectedDuring);
    EXPECT_FALSE(A::Selected(*rig.window, IDC_MAIN_PICTURE));
    const CRect pb = rig.ScreenRect(IDC_MAIN_PICTURE);
    // The picture dialog is placed to the left of its button by the width of the screen button's
    // picture, level with the top. The text dialog below gets the top middle of its button
    // instead.
    EXPECT_EQ(rig.picture.anchors,
              (std::vector<XY>{{pb.left - A::ScreenPictureWidth(*rig.window), pb.top}}));

    rig.picture.answer = win::IDOK;
    rig.window->OnAddPicture();
    ASSERT_EQ(rig.panels.rows->inserted.size(), 1u);
    // Which of the two kinds results depends on the picture file, so either is accepted.
    EXPECT_TRUE(rig.panels.rows->inserted[0]->kind == LAYER_KIND_PICTURE || rig.panels.rows->inserted[0]->kind == LAYER_KIND_PICTURE32);

    // The dialog still answers OK, but the file does not exist. The command has to end without
    // leaving a half-made layer or a row.
    rig.picture.path = platform::widen(rig.dir.file("none.png"));
    rig.window->OnAddPicture();
    EXPECT_EQ(rig.panels.rows->inserted.size(), 1u) << "no picture, no layer, no row";

    rig.text.text = L"欢迎";
    rig.text.during = [&] { selectedDuring = A::Selected(*rig.window, IDC_MAIN_TEXT); };
    // The picture dialog left this flag true, so it is cleared before the text dialog sets it
    // again.
    selectedDuring = false;
    rig.window->OnAddText();  // Cancel
    EXPECT_TRUE(selectedDuring);
    EXPECT_EQ(rig.panels.rows->inserted.size(), 1u);
    rig.text.answer = win::IDOK;
    rig.window->OnAddText();
    ASSERT_EQ(rig.panels.rows->inserted.size(), 2u);
    EXPECT_EQ(rig.panels.rows->inserted[1]->kind, LAYER_KIND_TEXT);
    EXPECT_EQ(rig.panels.rows->inserted[1]->layer->name, L"欢迎");
    const CRect tb = rig.ScreenRect(IDC_MAIN_TEXT);
    EXPECT_EQ(rig.text.anchors.back(), XY((tb.left + tb.right) / 2, tb.top));
    EXPECT_FALSE(A::Selected(*rig.window, IDC_MAIN_TEXT));
}

TEST(MainWindowSources, ACameraIsAddedThenOpenedAndAnOpenOneIsRefused) {
    MainWindowRig rig;
    ASSERT_TRUE(rig.created);
    CVideoDeviceManager* devices = rig.window->Devices();
    ASSERT_NE(devices->FindById(100), nullptr);
    // Throws away the calls made while the devices were listed, so that the next ones belong to
    // the commands.
    rig.pellucor.take();
    rig.camera.answer = win::IDOK;

    // An id that no device has is dropped without a message, a row or an attempt to open anything.
    rig.camera.chosen = 999;  // not in the list
    rig.window->OnAddCamera();
    EXPECT_EQ(rig.camera.given, devices);
    EXPECT_TRUE(rig.panels.rows->inserted.empty());
    EXPECT_TRUE(rig.pellucor.take().empty());

    rig.camera.chosen = 100;
    rig.window->OnAddCamera();
    ASSERT_EQ(rig.panels.rows->inserted.size(), 1u);
    EXPECT_EQ(rig.panels.rows->inserted[0]->kind, LAYER_KIND_DEVICE);
    EXPECT_EQ(rig.panels.rows->inserted[0]->layer->name, L"Test Pattern Camera 1");
    const auto calls = rig.pellucor.take();
    // The entry is needed before the first call can be looked at; that first call has to be the
    // opening of the chosen camera.
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls[0].what, "open");
    EXPECT_EQ(calls[0].name, "Test Pattern Camera 1");
    EXPECT_TRUE(devices->FindById(100)->IsOpen());
    const CRect cb = rig.ScreenRect(IDC_MAIN_CAMERA);
    EXPECT_EQ(rig.camera.anchors.back(), XY((cb.left + cb.right) / 2, cb.top));

    // The same camera is chosen again while it is open. The message appears, and neither a second
    // row nor another call to the device follows.
    rig.window->OnAddCamera();
    EXPECT_EQ(rig.log.take(), (Calls{"message 选择的设备已经使用，不能重复添加！"}));
    EXPECT_EQ(rig.panels.rows->inserted.size(), 1u);
    EXPECT_TRUE(rig.pellucor.take().empty());

    rig.camera.answer = win::IDCANCEL;
    // This camera exists and is free, so just the Cancel keeps it from being added and opened.
    rig.camera.chosen = 101;
    rig.window->OnAddCamera();
    EXPECT_EQ(rig.panels.rows->inserted.size(), 1u);
    EXPECT_FALSE(devices->FindById(101)->IsOpen());
}

TEST(MainWindowSettings, OkAppliesAndSavesCancelChangesNothing) {
    MainWindowRig rig;
    ASSERT_TRUE(rig.created);
    const std::string saved = rig.dir.file("user/Config.xml");
    rig.settings.choice.frameSizeLabel = L"640x360 360P";
    rig.settings.choice.bitrateKbps = 1500;
    // An empty microphone name, and below it a folder that does not exist, are two values that
    // must not replace the setting. They are mixed with good ones to show that the rest is still
    // applied.
    rig.settings.choice.micDevice = L"";
    rig.settings.choice.spkDevice = L"Virtual Speaker";
    rig.settings.choice.useIpp = false;
    rig.settings.choice.closeAero = false;
    rig.settings.choice.saveFolder = platform::widen(rig.dir.file("none"));

    rig.window->OnSettings();  // Cancel
    EXPECT_EQ(rig.config.m_nBitrate, 3072);
    // The file must not exist yet. Cancel writes nothing, so the file found after OK was written
    // by that command.
    EXPECT_FALSE(std::ifstream(saved).good());
    EXPECT_TRUE(rig.log.take().empty());
    ASSERT_EQ(rig.settings.anchors.size(), 1u);
    CRect w;
    rig.window->GetWindowRect(&w);
    EXPECT_EQ(rig.settings.anchors[0], XY(w.left + 361, w.top + A::BannerHeight(*rig.window) + 1));
    EXPECT_EQ(rig.settings.given, &rig.config);

    rig.settings.answer = win::IDOK;
    // The flag is a global outside the window. It is set to 1 so that its change to 0 by the new
    // choice can be seen, and put back afterwards for other tests.
    g_bUseIpp.store(1);
    rig.window->OnSettings();
    EXPECT_EQ(rig.config.m_nFrameSizeCX, 640);
    EXPECT_EQ(rig.config.m_nFrameSizeCY, 360);
    EXPECT_EQ(rig.window->PreviewHeight(), 405);
    // The canvas is resized on the scene side, so the new width has to be waited for. The height
    // is read once the width has arrived.
    EXPECT_TRUE(eventually([&] { return rig.window->Compositor()->canvasWidth.load() == 640; }));
    EXPECT_EQ(rig.window->Compositor()->canvasHeight.load(), 360);
    ASSERT_NE(rig.panels.strip, nullptr);
    EXPECT_EQ(rig.panels.strip->place, (std::vector<int>{w.left + 721, w.top + A::BannerHeight(*rig.window), 405}));
    EXPECT_EQ(rig.config.m_nBitrate, 1500);
    EXPECT_EQ(rig.config.m_strMicAudioDevice, L"Virtual Microphone") << "an empty name keeps the device";
    EXPECT_EQ(rig.config.m_strLocalSaveFolder, platform::widen(rig.dir.path())) << "a missing folder is not taken";
    EXPECT_EQ(g_bUseIpp.load(), 0);
    // The choice switches closeAero off, so the composition is switched on, once.
    EXPECT_EQ(rig.log.take(), (Calls{"composition on"}));
    EXPECT_TRUE(eventually([&] {
        // The information layer gets its text later and from another thread. It has to name the
        // new size and bit rate together with the frame rate from the configuration.
        return rig.layers->InfoText() == L"·视频尺寸：640*360\r\n·视频码率：1500kbps\r\n·视频帧率：25fps";
    }));
    std::stringstream file;
    file << std::ifstream(saved).rdbuf();
    EXPECT_NE(file.str().find("1500"), std::string::npos) << file.str();
    g_bUseIpp.store(1);

    // The same choice again: nothing to resize, the strip stays.
    rig.panels.strip->place.clear();
    rig.window->OnSettings();
    EXPECT_TRUE(rig.panels.strip->place.empty());
    EXPECT_TRUE(rig.log.take().empty());
    g_bUseIpp.store(1);
}

}  // namespace
