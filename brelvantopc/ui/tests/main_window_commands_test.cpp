// The main window's commands: the bit-rate split, the duration notices, the checks before going
// live, the settings dialog's result, the web addresses the logo opens.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "brelvantopc/core/config.h"
#include "brelvantopc/ui/live_control.h"
#include "platform/text/wide_text.h"
#include "tests/support/peer_programs.h"

namespace {

using zorv::testing::temp_folder;

// ---- free decisions --------------------------------------------------------------------------

TEST(LiveBitRateSplit, AudioTakesATenthUpTo128TheVideoTheRest) {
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
    EXPECT_EQ(FormatWithText(live_message::no_server_storage, L"空间已满 %s %d %n 100%"),
              L"由于空间已满 %s %d %n 100%，服务器端不能存储，是否继续直播！");
    EXPECT_EQ(InfoText(1280, 720, 3072, 25), L"·视频尺寸：1280*720\r\n·视频码率：3072kbps\r\n·视频帧率：25fps");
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
        check.lastMessage = [] { return std::wstring(L"空间不足%s"); };
        check.showMessage = [this](const std::wstring& text, bool withCancel) {
            shown.emplace_back(text, withCancel);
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
        run.check.loggedOn = false;
        run.check.chosenActivity = -1;
        run.check.durationLimit = 60;
        EXPECT_EQ(run.Run(), 1);
        EXPECT_TRUE(run.prepared.empty());
        EXPECT_TRUE(run.shown.empty());
        EXPECT_EQ(run.versionReads, 0);
    }
    CheckRun unknown(static_cast<ServerType>(4));
    EXPECT_EQ(unknown.Run(), 0);
    EXPECT_TRUE(unknown.prepared.empty());
}

TEST(CheckBeforeLive, OnTheServiceLogonNoticeActivityThenPrepare) {
    const std::wstring notice = L"您的账号单次直播时长受限，时长2分钟，到时会自动停止！";
    const std::wstring storage = L"由于空间不足%s，服务器端不能存储，是否继续直播！";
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
        EXPECT_EQ(run.versionReads, 0);
    }
}

TEST(CheckBeforeLive, OnAnotherServiceTheVersionChoosesTheIdentifier) {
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
    std::wstring LabelOf(int32_t width, int32_t height) const {
        for (const FrameSizeEntry& e : config.m_listFrameSize) {
            if (e.nWidth == width && e.nHeight == height) return e.strLabel;
        }
        ADD_FAILURE() << "no table entry " << width << "x" << height;
        return {};
    }
    temp_folder dir;
    CConfig config;
};

TEST(SettingsApply, EachValueIsTakenAndAnEmptyOrUnknownOneKeepsTheSetting) {
    SettingsConfig s;
    ASSERT_TRUE(s.dir.ok());
    const std::wstring newFolder = platform::widen(s.dir.path());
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
        EXPECT_EQ(applied.frameSizeChanged, r.sizeChanged);
        EXPECT_EQ(applied.aeroChanged, r.aeroChanged);
    }
}

TEST(LiveSettingsCopy, TheConfigurationTheTargetAndTheRecordFlagReachTheEngine) {
    SettingsConfig s;
    s.config.m_nFramerate = 30;
    s.config.m_nKeyframeInterval = 2;
    s.config.m_nBitrate = 800;
    s.config.m_strLocalSaveFolder = L"/srv/录像";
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
    const std::pair<std::wstring, bool> rows[] = {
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

}  // namespace
