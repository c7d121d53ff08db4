// The decisions behind the main window's start, settings and logo commands, free of the window:
// the split of the total bit rate, the duration-limit notice, the checks before going live, the
// settings dialog's result applied to the configuration, and the web addresses the shell may open.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "brelvantopc/core/server_session.h"
#include "brelvantopc/ui/main_window_core.h"

class CConfig;

// The messages of the start command.
namespace live_message {
inline constexpr const wchar_t* audio_devices = L"音频设置有误，请到设置界面修改。";
inline constexpr const wchar_t* log_on_first = L"请先登录！";
inline constexpr const wchar_t* duration_seconds = L"您的账号单次直播时长受限，时长%d秒，到时会自动停止！";
inline constexpr const wchar_t* duration_minutes = L"您的账号单次直播时长受限，时长%d分钟，到时会自动停止！";
inline constexpr const wchar_t* duration_hours = L"您的账号单次直播时长受限，时长%d小时%d分钟，到时会自动停止！";
inline constexpr const wchar_t* choose_activity = L"请选择直播活动。";
inline constexpr const wchar_t* no_activity = L"没有有效的活动，请至Ostravel网站创建。";
inline constexpr const wchar_t* no_server_storage = L"由于%s，服务器端不能存储，是否继续直播！";
inline constexpr const wchar_t* open_failed = L"启动直播失败，错误信息：%s";
inline constexpr const wchar_t* screen_in_use = L"屏幕数据已经使用，不能重复添加！";
inline constexpr const wchar_t* device_in_use = L"选择的设备已经使用，不能重复添加！";
}  // namespace live_message

// `format` with one text argument in place of its "%s": the argument is inserted as it stands, so
// a "%" inside it is never read as a conversion.
std::wstring FormatWithText(const wchar_t* format, const std::wstring& argument);

// The encoders' bit rates (bit/s) from the total in kbit/s: the audio takes a tenth, at most 128
// kbit/s, the video the rest. A total below 0 counts as 0.
struct LiveBitRates {
    uint32_t audio = 0;
    uint32_t video = 0;
};
LiveBitRates SplitBitrate(int32_t totalKbps);

// Where the broadcast goes, as the session's prepare left it.
struct LiveTargetFacts {
    ServerType type = ServerTypeOffline;
    int32_t protocol = 0;  // 1 upload to an rtsp-type server, 2 RTMP
    std::wstring host;
    int32_t port = 0;
    int32_t tube = 0;
    std::wstring rtmpAddress;
};
// The engine's settings from the configuration, the target, the record flag and the audio
// engine's output format. Offline has no target; the RTMP address is taken only for an RTMP target.
LiveSettings MakeLiveSettings(const CConfig& config, const LiveTargetFacts& target, bool record, int32_t channels,
                              int32_t sampleRate);

// The notice for a broadcast duration limit in seconds: up to 60 in seconds, up to 3600 in whole
// minutes, above in hours and the remaining whole minutes. Empty for a limit of 0 or below.
std::wstring DurationLimitNotice(int32_t seconds);

// What the check before going live reads of the window and the session, and what it calls.
struct LiveCheck {
    ServerType type = ServerTypeOffline;
    bool loggedOn = false;         // the window's account state is "logged on"
    int32_t durationLimit = -1;    // seconds; 0 or below: none
    int32_t chosenActivity = -1;   // -1: none chosen
    bool activitiesListed = false; // the session holds a list with at least one entry
    std::function<std::wstring()> serverVersion;
    std::function<int(int32_t id)> prepare;  // the session's Prepare
    std::function<std::wstring()> lastMessage;
    // The message box: true for OK.
    std::function<bool(const std::wstring& text, bool withCancel)> showMessage;
};
// 1 to go on, 0 to stop; the refusals are shown through showMessage.
int CheckBeforeLive(const LiveCheck& check);

// What the settings dialog ended with.
struct SettingsChoice {
    std::wstring frameSizeLabel;  // empty when the configured size is none of the table's
    int32_t bitrateKbps = 0;
    std::wstring micDevice;
    std::wstring spkDevice;
    bool useIpp = false;
    bool closeAero = false;
    std::wstring saveFolder;
};
struct SettingsApplied {
    bool frameSizeChanged = false;
    bool aeroChanged = false;
};
// Stores the choice in the configuration (without saving it). A label that names no entry of the
// frame-size table keeps the size, an empty device name keeps the configured one, and a save
// folder that is not an existing directory keeps the configured folder.
SettingsApplied ApplySettingsChoice(CConfig& config, const SettingsChoice& choice);

// True for an http:// or https:// address with a host and without blanks or control characters.
bool IsWebAddress(const std::wstring& address);
// Opens a web address with the desktop's handler (one argument to xdg-open); false for anything
// IsWebAddress refuses or when the handler cannot be started.
bool OpenWebAddress(const std::wstring& address);
