// Capture through the exports from a PulseAudio null sink's monitor while paplay plays a sox tone
// into it, and the capture's latency after a callback stalls.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cmath>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "platform/audio/backend.h"
#include "platform/audio/sound_inputs.h"
#include "platform/dshow/dshow.h"
#include "tests/support/pulse_server.h"
#include "zandrelle/devices/sound/tests/audio_capture_blocks.h"
#include "zorv.h"

namespace zorv::devices {
namespace {

using namespace zorv::testing;
using namespace std::chrono_literals;

// One capture format and the block it must give, in 16-bit samples: 48000 x 30 ms = 1440 frames x
// 2 channels x 2 bytes = 5760, and 44100 x 40 ms = 1764 frames x 1 x 2 = 3528.
struct monitor_row {
    int channels;
    int samplerate;
    size_t block_bytes;
    int block_ms;
};

// Of the last three seconds of the log, the half second of blocks with the strongest tone of hz in
// channel 0 (a loaded machine may lose a piece of the monitor's stream now and then).
std::vector<int16_t> strongest_half_second(const std::vector<audio_block>& blocks, int block_ms, unsigned channels,
                                           double hz, unsigned rate) {
    // Whole blocks, rounded down: 16 blocks of 30 ms or 12 of 40 ms, both 480 ms.
    const size_t count = static_cast<size_t>(500 / block_ms);
    std::vector<int16_t> best;
    double best_amplitude = -1;
    // The window slides one block at a time over the last 100 blocks of 30 ms or 75 of 40 ms. The
    // subtraction is unsigned, so the log must already hold that many.
    for (size_t first = blocks.size() - static_cast<size_t>(3000 / block_ms); first + count <= blocks.size(); ++first) {
        auto pcm = joined(blocks, first, count);
        const double amplitude = tone_amplitude(channel_of(pcm, channels, 0, 0, pcm.size() / channels), hz, rate);
        if (amplitude > best_amplitude) {
            best_amplitude = amplitude;
            best = std::move(pcm);
        }
    }
    return best;
}

// Copies the names into strings before the list goes back to the library, because its pointers are
// not to be used after the free.
std::vector<std::string> listed_audio_devices() {
    char** list = nullptr;
    const int count = zorv_enum_audiodevice(&list);
    std::vector<std::string> names;
    for (int i = 0; i < count; ++i) names.emplace_back(list[i] != nullptr ? list[i] : "(null)");
    zorv_enum_devicefreeres(count, list);
    return names;
}

std::string audio_devices_text() {
    char* text = nullptr;
    zorv_enum_audiodevice2(&text);
    std::string out = text != nullptr ? text : "";
    zorv_enum_devicefreeres2(&text);
    return out;
}

// Every input of the server lists these formats after its name.
constexpr const char* sound_input_formats =
    "\r\nsamplerate=8000\r\nsamplerate=11025\r\nsamplerate=16000\r\nsamplerate=22050\r\n"
    "samplerate=32000\r\nsamplerate=44100\r\nsamplerate=48000\r\nchannels=1\r\nchannels=2\r\n\r\n";

// The device lists show the server's inputs after the registry's other devices, with or without the
// virtual devices; without a server (the virtual sound system) they show only the other devices.
TEST(AudioCapturePulse, TheDeviceListsShowTheServersInputsAfterTheOtherDevices) {
    pulse_server server;
    ASSERT_TRUE(server.ready()) << server.log();
    const char* saved_variable = std::getenv(dshow::virtual_devices_variable);
    const bool saved = saved_variable != nullptr;
    // The value is copied because the setenv calls below may overwrite or free the storage getenv
    // pointed at.
    const std::string saved_value = saved ? saved_variable : "";
    for (const char* virtual_devices : {"1", "0"}) {
        SCOPED_TRACE(virtual_devices);
        setenv(dshow::virtual_devices_variable, virtual_devices, 1);
        platform::audio::set_backend(platform::audio::make_virtual_backend());
        // The baseline under the virtual sound system, taken anew for each setting because the
        // variable may change the other devices.
        const std::vector<std::string> others = listed_audio_devices();
        const std::string others_text = audio_devices_text();
        // The monitor must be missing from the baseline; otherwise finding it later would not show
        // that it came from the server.
        EXPECT_EQ(std::count(others.begin(), others.end(), pulse_server::monitor_description), 0);
        EXPECT_EQ(others_text.find("Monitor"), std::string::npos);

        platform::audio::set_backend(platform::audio::make_pulse_backend());
        std::vector<std::string> expected = others;
        std::string expected_text = others_text;
        // Appending the inputs to the baseline in their listed order lets the comparisons below
        // check order and duplicates as well as presence.
        for (const auto& input : platform::audio::list_sound_inputs()) {
            expected.push_back(input.description);
            expected_text += input.description + sound_input_formats;
        }
        const std::vector<std::string> names = listed_audio_devices();
        EXPECT_EQ(names, expected);
        EXPECT_EQ(std::count(names.begin(), names.end(), pulse_server::monitor_description), 1);
        const std::string text = audio_devices_text();
        EXPECT_EQ(text, expected_text);
        EXPECT_NE(text.find(std::string(pulse_server::monitor_description) + sound_input_formats), std::string::npos);
    }
    if (saved) {
        setenv(dshow::virtual_devices_variable, saved_value.c_str(), 1);
    } else {
        unsetenv(dshow::virtual_devices_variable);
    }
    platform::audio::set_backend(nullptr);
}

TEST(AudioCapturePulse, TheNullSinksMonitorGivesThePlayedToneInBlocksOfTheTable) {
    pulse_server server;
    ASSERT_TRUE(server.ready()) << server.log();
    platform::audio::set_backend(platform::audio::make_pulse_backend());
    // Opened by the name the device list holds.
    const std::vector<std::string> names = listed_audio_devices();
    ASSERT_NE(std::find(names.begin(), names.end(), pulse_server::monitor_description), names.end());
    tone_player player(pulse_server::null_sink, 520, 0.4, 30);
    ASSERT_TRUE(player.started());
    for (const monitor_row& row : {monitor_row{2, 48000, 5760, 30}, monitor_row{1, 44100, 3528, 40}}) {
        SCOPED_TRACE(row.samplerate);
        audio_block_log log;
        zorv_audiodevice* device = zorv_open_audiodevice(pulse_server::monitor_description, row.channels,
                                                         row.samplerate, &audio_block_log::keep, &log, nullptr);
        ASSERT_NE(device, nullptr);
        // 133 blocks of 30 ms or 100 of 40 ms, which leaves about a second in front of the three
        // that are measured.
        const size_t wanted = static_cast<size_t>(4000 / row.block_ms);  // four seconds
        ASSERT_TRUE(log.wait_for(wanted, 15000));
        zorv_stop_audiodevice(device);
        const auto blocks = log.blocks();
        for (size_t i = 0; i < blocks.size(); ++i) {
            ASSERT_EQ(blocks[i].bytes, row.block_bytes);
            ASSERT_EQ(blocks[i].info[AUDIO_FRAME_INFO_CHANNELS], row.channels);
            ASSERT_EQ(blocks[i].info[AUDIO_FRAME_INFO_SAMPLE_RATE], row.samplerate);
            // Stamps advance by exactly one block length, so a gap in the stream's numbering fails
            // here even if the sizes are right.
            if (i > 0) {
                ASSERT_EQ(blocks[i].info[AUDIO_FRAME_INFO_STAMP_MS] - blocks[i - 1].info[AUDIO_FRAME_INFO_STAMP_MS],
                          row.block_ms)
                    << i;
            }
        }
        // Over the last three seconds the blocks came at the rate of their samples.
        const size_t from = blocks.size() - static_cast<size_t>(3000 / row.block_ms);
        // The time runs from the arrival of block `from` to that of the last, so the samples of
        // `from` itself are not counted. With 133 blocks `from` is 33, and 99 blocks of 1440
        // frames, 142560 frames, should take 2.97 s.
        const double seconds = std::chrono::duration<double>(blocks.back().came - blocks[from].came).count();
        const double samples = static_cast<double>((blocks.size() - 1 - from) * row.block_bytes / 2 /
                                                   static_cast<size_t>(row.channels));
        EXPECT_NEAR(samples / seconds / row.samplerate, 1.0, 0.05);
        const auto rate = static_cast<unsigned>(row.samplerate);
        const auto pcm = strongest_half_second(blocks, row.block_ms, static_cast<unsigned>(row.channels), 520, rate);
        for (unsigned c = 0; c < static_cast<unsigned>(row.channels); ++c) {
            // In the 480 ms window one crossing more or less moves the result by about 2.1 Hz, so
            // the margin of 4 allows for the cut at the edges.
            EXPECT_NEAR(crossings_per_second(pcm, static_cast<unsigned>(row.channels), c, rate), 520, 4);
            EXPECT_NEAR(tone_level_db(pcm, static_cast<unsigned>(row.channels), c, 520, rate, 0.4), 0, 0.5);
        }
    }
    platform::audio::set_backend(nullptr);
}

// A microphone of a device table paced like a device: 30 ms of a sine a sample, at a frequency the
// test changes while it runs.
class switchable_tone final : public dshow::sample_producer {
public:
    // The frequency belongs to the test, which changes it while the capture runs, hence the
    // atomic; it must outlive the producer.
    explicit switchable_tone(std::atomic<int>* hz) : hz_(hz) {}
    HRESULT start(const AM_MEDIA_TYPE&, LONG, const dshow::stream_context&) override {
        origin_ = std::chrono::steady_clock::now();
        return S_OK;
    }
    // Waits until the sample is due, then fills it with 30 ms of sound: 1440 frames of two 16-bit
    // channels, 5760 bytes. A smaller buffer is refused before anything is written.
    HRESULT next(BYTE* data, LONG capacity, LONG* length, REFERENCE_TIME* start, REFERENCE_TIME* stop,
                 const std::atomic<bool>& stopping) override {
        constexpr int frames = 48000 * 30 / 1000;
        const LONG bytes = frames * 4;
        if (capacity < bytes) return E_FAIL;
        // Due times count from the origin, not from the previous sample, so oversleeping does not
        // add up. Sample 0 is due at 30 ms, when its sound would be complete; after a hold-up,
        // overdue samples go out without waiting.
        const auto due = origin_ + std::chrono::milliseconds(30 * (sent_ + 1));
        while (std::chrono::steady_clock::now() < due && !stopping) std::this_thread::sleep_for(1ms);
        auto* pcm = reinterpret_cast<int16_t*>(data);
        const double hz = hz_->load();
        for (int i = 0; i < frames; ++i) {
            // Accumulating the phase keeps the wave continuous when the frequency changes;
            // computing it from the elapsed time would make a jump there.
            phase_ += 2 * std::numbers::pi * hz / 48000;
            const auto v = static_cast<int16_t>(std::lround(std::sin(phase_) * 0.25 * 32767));
            pcm[2 * i] = pcm[2 * i + 1] = v;
        }
        *length = bytes;
        *start = sent_ * 300000;
        *stop = *start + 300000;
        // The count sets both the next due time and the stamps, where 300000 units of 100 ns are
        // the same 30 ms.
        ++sent_;
        return S_OK;
    }

private:
    std::atomic<int>* hz_;
    std::chrono::steady_clock::time_point origin_;
    int64_t sent_ = 0;
    double phase_ = 0;
};

// Checks that sound piled up during a stall is dropped instead of delivered late: the tone changes
// as the stall begins, so a 440 Hz block after it would be old sound.
TEST(AudioCaptureLatency, AfterACallbackStallsASecondTheNextBlocksCarryTheNewTone) {
    std::atomic<int> hz{440};
    dshow::device_description microphone;
    microphone.category = CLSID_AudioInputDeviceCategory;
    microphone.friendly_name = L"Switchable Mic";
    dshow::pin_description pin;
    pin.caps.push_back(dshow::make_audio_type(48000, 2, 16));
    pin.producer = [&hz] { return std::make_unique<switchable_tone>(&hz); };
    microphone.pins.push_back(std::move(pin));
    dshow::scoped_device_table table({microphone});

    constexpr size_t stalled_block = 10;
    audio_block_log log;
    // Set before the open, because the capture's thread reads it as soon as blocks arrive.
    log.after_block = [&](size_t index) {
        if (index != stalled_block) return;
        // The switch comes before the sleep, so the sound made during the stalled second is
        // already at 1000 Hz.
        hz = 1000;
        std::this_thread::sleep_for(1s);
    };
    zorv_audiodevice* device =
        zorv_open_audiodevice("Switchable Mic", 2, 48000, &audio_block_log::keep, &log, nullptr);
    ASSERT_NE(device, nullptr);
    // Waits for 22 blocks, so at least 11 follow the stalled one at index 10.
    ASSERT_TRUE(log.wait_for(stalled_block + 12));
    zorv_stop_audiodevice(device);
    const auto blocks = log.blocks();
    for (size_t i = 1; i < blocks.size(); ++i) {
        const auto x = channel_of(blocks[i].pcm, 2, 0, 0, blocks[i].pcm.size() / 2);
        const double old_tone = tone_amplitude(x, 440, 48000);
        const double new_tone = tone_amplitude(x, 1000, 48000);
        // Block 10 was kept before its callback changed the tone, so it still belongs to the old
        // side.
        if (i <= stalled_block) {
            EXPECT_GT(old_tone, 10 * new_tone) << "block " << i;
        } else {
            EXPECT_GT(new_tone, 10 * old_tone) << "block " << i << " came after the stall";
        }
    }
    // The blocks after the stall are the newest: their stamps jump by the second that passed.
    EXPECT_GE(blocks[stalled_block + 1].info[AUDIO_FRAME_INFO_STAMP_MS] -
                  blocks[stalled_block].info[AUDIO_FRAME_INFO_STAMP_MS],
              700);
}

}  // namespace
}  // namespace zorv::devices
