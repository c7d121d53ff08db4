// The worker and the DirectSound channel playing into a PulseAudio null sink, recorded back by parec,
// and into the virtual WAV sink, read back by sox.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/audio/backend.h"
#include "tests/support/audio_signal.h"
#include "tests/support/background_process.h"
#include "tests/support/eventually.h"
#include "tests/support/pulse_server.h"
#include "zandrelle/devices/sound/audio_dev.h"

namespace zorv::devices {
namespace {

using namespace zorv::testing;

// Fills each block with the next part of a continuous sine.
class tone_callback final : public ifaudio_callback {
public:
    tone_callback(int rate, int channels, double hz, double amplitude)
        : tone_(make_sine(static_cast<unsigned>(rate), static_cast<unsigned>(channels), static_cast<size_t>(rate),
                          std::vector<double>(static_cast<size_t>(channels), hz),
                          std::vector<double>(static_cast<size_t>(channels), amplitude))) {}
    int on_audio(void* buffer, int length, int64_t, int) override {
        auto* out = static_cast<int16_t*>(buffer);
        for (int i = 0; i < length / 2; ++i) {
            out[i] = tone_[at_];
            at_ = (at_ + 1) % tone_.size();
        }
        return 0;
    }

private:
    std::vector<int16_t> tone_;  // one second: a whole number of periods
    size_t at_ = 0;
};

TEST(SoundPulsePlayback, AToneFromTheWorkerReachesTheNullSinkMonitor) {
    pulse_server server;
    ASSERT_TRUE(server.ready()) << server.log();
    auto sound = platform::audio::make_pulse_backend();
    ASSERT_NE(sound, nullptr);
    platform::audio::set_backend(sound);
    temp_folder folder;
    const std::string raw = folder.file("recorded.raw");
    background_process recorder({"parec", "-d", pulse_server::null_monitor, "--rate=44100", "--channels=2",
                                 "--format=s16le", "--latency-msec=20", "--raw", raw});
    ASSERT_TRUE(recorder.started());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    tone_callback tone(44100, 2, 750, 0.3);
    audio_dev* device = new audio_dev();
    device->set_buffer(7056, 4);  // 40 ms of 44100 Hz stereo
    device->add_callback(&tone);
    ASSERT_TRUE(device->open("Null Output", nullptr, 1, 2, 44100, 16));
    // The null sink takes up to two seconds to start a new stream; the channel's writes time out
    // meanwhile and the worker retries.
    std::this_thread::sleep_for(std::chrono::milliseconds(4000));
    device->stop();
    device->Release();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    recorder.stop(std::chrono::milliseconds(2000));
    platform::audio::set_backend(nullptr);

    const auto bytes = read_file(raw);
    std::vector<int16_t> pcm(bytes.size() / 2);
    std::memcpy(pcm.data(), bytes.data(), pcm.size() * 2);
    ASSERT_GE(pcm.size(), 44100u * 2 * 2);
    for (unsigned c = 0; c < 2; ++c) {
        const auto x = strongest_window(pcm, 2, c, 750, 44100, 44100 / 4);
        EXPECT_NEAR(rising_zero_crossings(x), 187.5, 1);
        EXPECT_NEAR(decibels(tone_amplitude(x, 750, 44100) / (0.3 * 32767)), 0, 0.5);
    }
}

TEST(SoundVirtualPlayback, AToneFromTheWorkerReachesTheWavSinkForSox) {
    temp_folder folder;
    const std::string wav = folder.file("played.wav");
    setenv(platform::audio::wav_sink_variable, wav.c_str(), 1);
    platform::audio::set_backend(platform::audio::make_virtual_backend());
    tone_callback tone(16000, 1, 400, 0.3);
    audio_dev* device = new audio_dev();
    device->set_buffer(640, 4);  // 20 ms of 16000 Hz mono
    device->add_callback(&tone);
    ASSERT_TRUE(device->open("WAV File", nullptr, 1, 1, 16000, 16));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    device->stop();
    device->Release();
    platform::audio::set_backend(nullptr);
    unsetenv(platform::audio::wav_sink_variable);

    std::string rate, channels;
    ASSERT_EQ(run_program({"soxi", "-r", wav}, &rate), 0);
    ASSERT_EQ(run_program({"soxi", "-c", wav}, &channels), 0);
    EXPECT_EQ(rate, "16000\n");
    EXPECT_EQ(channels, "1\n");
    const std::string raw = folder.file("played.raw");
    ASSERT_EQ(run_program({"sox", wav, "-t", "raw", "-e", "signed", "-b", "16", raw}, nullptr), 0);
    const auto bytes = read_file(raw);
    std::vector<int16_t> pcm(bytes.size() / 2);
    std::memcpy(pcm.data(), bytes.data(), pcm.size() * 2);
    ASSERT_GE(pcm.size(), 16000u);
    const auto x = strongest_window(pcm, 1, 0, 400, 16000, 16000 / 4);
    EXPECT_NEAR(rising_zero_crossings(x), 100, 1);
    EXPECT_NEAR(decibels(tone_amplitude(x, 400, 16000) / (0.3 * 32767)), 0, 0.5);
}

// Plays one tone, then stalls for a second inside the callback and plays another.
class switching_callback final : public ifaudio_callback {
public:
    int on_audio(void* buffer, int length, int64_t stamp, int reserved) override {
        if (blocks_++ == switch_block) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1000));
            switched_ = true;
        }
        return (switched_ ? second_ : first_).on_audio(buffer, length, stamp, reserved);
    }
    bool switched() const { return switched_; }

    static constexpr int switch_block = 50;  // two seconds of 40 ms blocks

private:
    tone_callback first_{44100, 1, 500, 0.3};
    tone_callback second_{44100, 1, 1500, 0.3};
    int blocks_ = 0;
    std::atomic<bool> switched_{false};
};

TEST(SoundPulsePlayback, AfterACallbackStallsTheNextBlocksCarryTheNewTone) {
    pulse_server server;
    ASSERT_TRUE(server.ready()) << server.log();
    auto sound = platform::audio::make_pulse_backend();
    ASSERT_NE(sound, nullptr);
    platform::audio::set_backend(sound);
    temp_folder folder;
    const std::string raw = folder.file("recorded.raw");
    background_process recorder({"parec", "-d", pulse_server::null_monitor, "--rate=44100", "--channels=1",
                                 "--format=s16le", "--latency-msec=20", "--raw", raw});
    ASSERT_TRUE(recorder.started());
    switching_callback tones;
    audio_dev* device = new audio_dev();
    device->set_buffer(3528, 4);  // 40 ms of 44100 Hz mono
    device->add_callback(&tones);
    ASSERT_TRUE(device->open("", nullptr, 1, 1, 44100, 16));
    ASSERT_TRUE(eventually([&] { return tones.switched(); }, 20000));
    // Once the new tone is written it plays within the buffer's four blocks (and the server's lead).
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    device->stop();
    device->Release();
    recorder.stop(std::chrono::milliseconds(2000));
    platform::audio::set_backend(nullptr);

    const auto bytes = read_file(raw);
    std::vector<int16_t> pcm(bytes.size() / 2);
    std::memcpy(pcm.data(), bytes.data(), pcm.size() * 2);
    // Before the stop the recording holds the new tone alone (the last 0.3 s may be the silence after
    // the stop).
    ASSERT_GE(pcm.size(), 44100u * 2);
    const auto tail = channel_of(pcm, 1, 0, pcm.size() - 13230 - 26460, 26460);
    EXPECT_NEAR(decibels(tone_amplitude(tail, 1500, 44100) / (0.3 * 32767)), 0, 0.5);
    EXPECT_LT(tone_amplitude(tail, 500, 44100), 0.01 * 0.3 * 32767);
}

}  // namespace
}  // namespace zorv::devices
