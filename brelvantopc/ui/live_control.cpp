/*
 * Turns plain values into the main window's decisions: engine settings, messages, changed
 * configuration fields and accepted addresses. The check before going live reaches the session and
 * the message box through LiveCheck's callbacks. Both service paths ask for the log-on first and
 * call prepare last, and the text of a failure is read from lastMessage after prepare.
 */
#include "brelvantopc/ui/live_control.h"

#include <algorithm>
#include <cwchar>
#include <cwctype>

#include "brelvantopc/core/config.h"
#include "brelvantopc/core/live_engine.h"
#include "platform/shell/shell.h"
#include "platform/text/wide_text.h"

namespace {

constexpr int32_t kMaxAudioKbps = 128;

// A format of integer conversions only, applied to integers.
template <typename... Ints>
std::wstring FormatNumbers(const wchar_t* format, Ints... values) {
    // swprintf gives a negative result when the text does not fit the buffer, and the caller then
    // gets an empty string.
    wchar_t text[256];
    const int length = std::swprintf(text, sizeof text / sizeof text[0], format, static_cast<int>(values)...);
    return length < 0 ? std::wstring() : std::wstring(text, static_cast<size_t>(length));
}

bool StartsWithNoCase(const std::wstring& text, const std::wstring& prefix) {
    if (text.size() < prefix.size()) {
        return false;
    }
    for (size_t i = 0; i < prefix.size(); ++i) {
        if (std::towlower(static_cast<wint_t>(text[i])) != static_cast<wint_t>(prefix[i])) {
            return false;
        }
    }
    return true;
}

// Prepare's result has three meanings here: 0 refuses with the session's message, a positive value
// goes on, and a negative one leaves the choice to the user.
int CheckOnService(const LiveCheck& check) {
    if (!check.loggedOn) {
        check.showMessage(live_message::log_on_first, false);
        return 0;
    }
    // The notice only informs; the check goes on after it.
    const std::wstring notice = DurationLimitNotice(check.durationLimit);
    if (!notice.empty()) {
        check.showMessage(notice, false);
    }
    if (check.chosenActivity < 0) {
        check.showMessage(check.activitiesListed ? live_message::choose_activity : live_message::no_activity, false);
        return 0;
    }
    const int prepared = check.prepare(check.chosenActivity);
    if (prepared == 0) {
        check.showMessage(check.lastMessage(), false);
        return 0;
    }
    if (prepared > 0) {
        return 1;
    }
    return check.showMessage(FormatWithText(live_message::no_server_storage, check.lastMessage()), true) ? 1 : 0;
}

int CheckOnOtherService(const LiveCheck& check) {
    if (!check.loggedOn) {
        check.showMessage(live_message::log_on_first, false);
        return 0;
    }
    // The version picks the id handed to prepare: -1 when it contains "VXR", otherwise 1.
    const int32_t id = check.serverVersion().find(L"VXR") != std::wstring::npos ? -1 : 1;
    // Unlike in CheckOnService, a negative result also counts as success, without a question to
    // the user.
    if (check.prepare(id) != 0) {
        return 1;
    }
    check.showMessage(check.lastMessage(), false);
    return 0;
}

}  // namespace

std::wstring FormatWithText(const wchar_t* format, const std::wstring& argument) {
    std::wstring text = format;
    const size_t at = text.find(L"%s");
    // Only the first "%s" is replaced, and a format without one comes back unchanged.
    if (at != std::wstring::npos) {
        text.replace(at, 2, argument);
    }
    return text;
}

// A total of 1000 gives 100000 and 900000 bit/s. For 2000 the tenth would be 200, so the cap
// leaves 128000 for audio and 1872000 for video. The division rounds down and the video gets the
// remainder: 15 splits into 1 and 14. The products are formed in 64 bits.
LiveBitRates SplitBitrate(int32_t totalKbps) {
    const int64_t total = std::max<int32_t>(totalKbps, 0);
    const int64_t audio = std::min<int64_t>(total / 10, kMaxAudioKbps);
    return {static_cast<uint32_t>(audio * 1000), static_cast<uint32_t>((total - audio) * 1000)};
}

LiveSettings MakeLiveSettings(const CConfig& config, const LiveTargetFacts& target, bool record, int32_t channels,
                              int32_t sampleRate) {
    LiveSettings s;
    s.saveFolder = config.m_strLocalSaveFolder;
    s.frameRate = config.m_nFramerate;
    s.keyInterval = config.m_nKeyframeInterval;
    s.width = config.m_nFrameSizeCX;
    s.height = config.m_nFrameSizeCY;
    const LiveBitRates rates = SplitBitrate(config.m_nBitrate);
    s.audioBitRate = rates.audio;
    s.videoBitRate = rates.video;
    s.audioChannels = channels;
    s.audioSampleRate = sampleRate;
    s.target = target.type == ServerTypeOffline ? LiveTargetNone : target.protocol;
    s.host = target.host;
    s.port = target.port;
    s.tube = target.tube;
    // Reads s.target, so it must come after the line that sets it; offline therefore leaves the
    // address empty as well.
    s.rtmpAddress = s.target == LiveTargetRtmp ? target.rtmpAddress : std::wstring();
    s.record = record;
    return s;
}

// Both bounds belong to the smaller unit: 60 is shown as 60 seconds and 3600 as 60 minutes. Rest
// is dropped, so 90 gives 1 minute, while 5400 gives 1 hour 30 minutes.
std::wstring DurationLimitNotice(int32_t seconds) {
    if (seconds <= 0) {
        return {};
    }
    if (seconds <= 60) {
        return FormatNumbers(live_message::duration_seconds, seconds);
    }
    if (seconds <= 3600) {
        return FormatNumbers(live_message::duration_minutes, seconds / 60);
    }
    return FormatNumbers(live_message::duration_hours, seconds / 3600, seconds % 3600 / 60);
}

int CheckBeforeLive(const LiveCheck& check) {
    switch (check.type) {
        case ServerTypePush:
        case ServerTypeOffline:
            return 1;
        case ServerTypeService:
            return CheckOnService(check);
        case ServerTypeOtherService:
            return CheckOnOtherService(check);
    }
    // Reached for a type outside the cases above, which stops the start without a message.
    return 0;
}

SettingsApplied ApplySettingsChoice(CConfig& config, const SettingsChoice& choice) {
    SettingsApplied applied;
    const auto entry = std::find_if(config.m_listFrameSize.begin(), config.m_listFrameSize.end(),
                                    [&](const FrameSizeEntry& e) { return e.strLabel == choice.frameSizeLabel; });
    // Width and height are compared so that choosing the size already configured does not report a
    // change.
    if (entry != config.m_listFrameSize.end() &&
        (entry->nWidth != config.m_nFrameSizeCX || entry->nHeight != config.m_nFrameSizeCY)) {
        config.m_nFrameSizeCX = entry->nWidth;
        config.m_nFrameSizeCY = entry->nHeight;
        applied.frameSizeChanged = true;
    }
    config.m_nBitrate = choice.bitrateKbps;
    if (!choice.micDevice.empty()) {
        config.m_strMicAudioDevice = choice.micDevice;
    }
    if (!choice.spkDevice.empty()) {
        config.m_strSpkAudioDevice = choice.spkDevice;
    }
    config.m_bUseIpp = choice.useIpp ? 1 : 0;
    // The stored number is reduced to on or off first, so a nonzero value other than 1 still
    // equals a ticked choice.
    if ((config.m_bCloseAero != 0) != choice.closeAero) {
        config.m_bCloseAero = choice.closeAero ? 1 : 0;
        applied.aeroChanged = true;
    }
    if (IsDirectory(choice.saveFolder)) {
        config.m_strLocalSaveFolder = choice.saveFolder;
    }
    return applied;
}

bool IsWebAddress(const std::wstring& address) {
    size_t hostStart = 0;
    if (StartsWithNoCase(address, L"https://")) {
        hostStart = 8;
    } else if (StartsWithNoCase(address, L"http://")) {
        hostStart = 7;
    } else {
        return false;
    }
    const bool clean = std::none_of(address.begin(), address.end(), [](wchar_t c) {
        return std::iswspace(static_cast<wint_t>(c)) || std::iswcntrl(static_cast<wint_t>(c));
    });
    const size_t hostEnd = address.find_first_of(L"/?#", hostStart);
    const std::wstring host = address.substr(hostStart, hostEnd == std::wstring::npos ? std::wstring::npos : hostEnd - hostStart);
    // An "@" is refused in the host part only, where the text before it could be mistaken for the
    // host; later in the address it is allowed.
    return clean && !host.empty() && host.find(L'@') == std::wstring::npos;
}

bool OpenWebAddress(const std::wstring& address) {
    // The order matters: a refused address never reaches the desktop's handler.
    return IsWebAddress(address) && platform::shell::open_with_desktop(platform::narrow(address));
}
