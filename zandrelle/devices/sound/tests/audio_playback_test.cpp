// The playback exports: the sink's states byte for byte through the virtual WAV sink read by sox,
// the threshold question, and a tone played into a PulseAudio null sink recorded by parec.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/audio/backend.h"
#include "platform/audio/tests/simulated_backend.h"
#include "tests/support/audio_signal.h"
#include "tests/support/background_process.h"
#include "tests/support/peer_programs.h"
#include "tests/support/pulse_server.h"
#include "zandrelle/devices/sound/audio_capture_adapters.h"
#include "zorv.h"

namespace zorv::devices {
namespace {

using namespace zorv::testing;
using namespace std::chrono_literals;

// The virtual sound system with its WAV file as the default output.
class wav_default final : public platform::audio::backend {
public:
    explicit wav_default(std::shared_ptr<platform::audio::backend> inner) : inner_(std::move(inner)) {
        for (const auto& sink : inner_->sinks()) {
            if (sink.description == "WAV File") wav_ = sink.name;
        }
    }
    const char* kind() const override { return "wav default"; }
    std::vector<platform::audio::device_entry> sinks() override { return inner_->sinks(); }
    std::string default_sink() override { return wav_; }
    std::vector<platform::audio::device_entry> sources() override { return inner_->sources(); }
    std::string loopback_source() override { return inner_->loopback_source(); }
    std::unique_ptr<platform::audio::playback_endpoint> open_playback(const std::string& sink,
                                                                      const platform::audio::pcm_spec& spec) override {
        return inner_->open_playback(sink.empty() ? wav_ : sink, spec);
    }
    std::unique_ptr<platform::audio::capture_endpoint> open_capture(const std::string& source,
                                                                    const platform::audio::pcm_spec& spec) override {
        return inner_->open_capture(source, spec);
    }
    bool has_wav() const { return !wav_.empty(); }

private:
    std::shared_ptr<platform::audio::backend> inner_;
    std::string wav_;
};

// Samples that are never 0, so silence and sound part exactly.
std::vector<int16_t> pattern(size_t samples, int base, int period, int sign) {
    std::vector<int16_t> pcm(samples);
    for (size_t i = 0; i < samples; ++i) {
        pcm[i] = static_cast<int16_t>(sign * (base + static_cast<int>(i % static_cast<size_t>(period))));
    }
    return pcm;
}

int play(zorv_audioplay* play, const std::vector<int16_t>& pcm, size_t first, size_t count) {
    return zorv_play_audioplay(play, pcm.data() + first, static_cast<int>(count * 2));
}

std::vector<int16_t> pcm_of(const std::vector<uint8_t>& bytes) {
    std::vector<int16_t> pcm(bytes.size() / 2);
    std::memcpy(pcm.data(), bytes.data(), pcm.size() * 2);
    return pcm;
}

// The runs of the PCM: (silent?, length in samples) in order.
std::vector<std::pair<bool, size_t>> runs(const std::vector<int16_t>& pcm) {
    std::vector<std::pair<bool, size_t>> out;
    for (int16_t s : pcm) {
        const bool silent = s == 0;
        if (out.empty() || out.back().first != silent) out.emplace_back(silent, 0);
        ++out.back().second;
    }
    return out;
}

TEST(AudioPlayback, SilentUntilTheThresholdThenExactlyTheQueuedBytesThenSilentAfterTheUnderrun) {
    temp_folder folder;
    const std::string wav = folder.file("played.wav");
    setenv(platform::audio::wav_sink_variable, wav.c_str(), 1);
    auto sound = std::make_shared<wav_default>(platform::audio::make_virtual_backend());
    ASSERT_TRUE(sound->has_wav());
    platform::audio::set_backend(sound);

    zorv_audioplay* handle = zorv_open_audioplay(2, 44100);
    ASSERT_NE(handle, nullptr);
    const auto* sink = reinterpret_cast<const audio_sink*>(handle);
    // Ten blocks (70560 bytes), the first part below the threshold of 56448.
    const auto first = pattern(35280, 1000, 5000, 1);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(play(handle, first, 0, 20000), 0);
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(sink->buffering());
    EXPECT_EQ(play(handle, first, 20000, 15280), 0);
    EXPECT_FALSE(sink->buffering());
    std::this_thread::sleep_for(700ms);  // 400 ms of sound
    EXPECT_TRUE(sink->buffering());
    // More than the ring at once: its first 225792 bytes are kept.
    const auto second = pattern(112896 + 3528, 2000, 7000, -1);
    EXPECT_EQ(play(handle, second, 0, second.size()), 0);
    std::this_thread::sleep_for(1600ms);  // 1280 ms of sound
    EXPECT_TRUE(sink->buffering());
    // A full ring asks the caller to slow down.
    const auto third = pattern(112896, 3000, 3000, 1);
    EXPECT_EQ(play(handle, third, 0, third.size()), 0);
    EXPECT_EQ(play(handle, third, 0, 3528), 1);
    zorv_stop_audioplay(handle);
    platform::audio::set_backend(nullptr);
    unsetenv(platform::audio::wav_sink_variable);

    std::string rate, channels;
    ASSERT_EQ(run_program({"soxi", "-r", wav}, &rate), 0);
    ASSERT_EQ(run_program({"soxi", "-c", wav}, &channels), 0);
    EXPECT_EQ(rate, "44100\n");
    EXPECT_EQ(channels, "2\n");
    const std::string raw = folder.file("played.raw");
    ASSERT_EQ(run_program({"sox", wav, "-t", "raw", "-e", "signed", "-b", "16", raw}, nullptr), 0);
    const auto pcm = pcm_of(read_file(raw));
    const auto parts = runs(pcm);
    ASSERT_GE(parts.size(), 5u);
    EXPECT_TRUE(parts[0].first);
    EXPECT_GE(parts[0].second, 44100u * 2 / 4);  // the half second before the threshold, less the lead
    ASSERT_FALSE(parts[1].first);
    ASSERT_EQ(parts[1].second, first.size());
    EXPECT_TRUE(std::equal(first.begin(), first.end(), pcm.begin() + static_cast<std::ptrdiff_t>(parts[0].second)));
    EXPECT_TRUE(parts[2].first);
    ASSERT_FALSE(parts[3].first);
    ASSERT_EQ(parts[3].second, 112896u);
    const size_t at = parts[0].second + parts[1].second + parts[2].second;
    EXPECT_TRUE(std::equal(second.begin(), second.begin() + 112896, pcm.begin() + static_cast<std::ptrdiff_t>(at)));
    EXPECT_TRUE(parts[4].first);
}

TEST(AudioPlayback, TheThresholdQuestionAnswersOneOnlyAboveTheThreshold) {
    auto sim = std::make_shared<platform::audio::testing::simulated_backend>(
        std::vector<platform::audio::device_entry>{{"sim", "Speakers", false}}, "sim");
    platform::audio::set_backend(sim);
    zorv_audioplay* handle = zorv_open_audioplay(1, 8000);  // block 480, threshold 9600
    ASSERT_NE(handle, nullptr);
    auto* sink = reinterpret_cast<audio_sink*>(handle);
    const auto pcm = pattern(4800, 1, 100, 1);
    EXPECT_EQ(sink->render(ifrender::op_above_threshold, 1, 0, nullptr), 0);
    EXPECT_EQ(play(handle, pcm, 0, 4799), 0);  // 2 bytes short of the threshold: still buffering
    EXPECT_TRUE(sink->buffering());
    EXPECT_EQ(sink->render(ifrender::op_above_threshold, 1, 0, nullptr), 0);
    EXPECT_EQ(play(handle, pcm, 0, 1), 0);  // exactly the threshold: playing, and not above it
    EXPECT_FALSE(sink->buffering());
    EXPECT_EQ(sink->render(ifrender::op_above_threshold, 1, 0, nullptr), 0);
    EXPECT_EQ(play(handle, pcm, 0, 1), 0);
    EXPECT_EQ(sink->render(ifrender::op_above_threshold, 1, 0, nullptr), 1);
    // A second configure keeps the device; another count is refused; close ends it.
    audio_format_record format{1, 8000, 16};
    EXPECT_EQ(sink->render(ifrender::op_configure, 1, 0, &format), 0);
    EXPECT_EQ(sink->render(ifrender::op_configure, 2, 0, &format), -1);
    sim->free_run();  // the device takes what it was given, so it can stop
    EXPECT_EQ(sink->render(ifrender::op_close, 1, 0, nullptr), 0);
    EXPECT_FALSE(sink->has_device());
    EXPECT_EQ(play(handle, pcm, 0, 10), -1);
    EXPECT_EQ(sink->render(7, 1, 0, nullptr), -1);
    zorv_stop_audioplay(handle);
    platform::audio::set_backend(nullptr);
}

TEST(AudioPlaybackPulse, AQueuedToneReachesTheDefaultOutputAtItsRateAndLevel) {
    pulse_server server;
    ASSERT_TRUE(server.ready()) << server.log();
    platform::audio::set_backend(platform::audio::make_pulse_backend());
    temp_folder folder;
    const std::string raw = folder.file("recorded.raw");
    background_process recorder({"parec", "-d", pulse_server::null_monitor, "--rate=22050", "--channels=1",
                                 "--format=s16le", "--latency-msec=20", "--raw", raw});
    ASSERT_TRUE(recorder.started());
    std::this_thread::sleep_for(300ms);

    zorv_audioplay* handle = zorv_open_audioplay(1, 22050);
    ASSERT_NE(handle, nullptr);
    const auto tone = make_sine(22050, 1, 22050, {630}, {0.3});  // one second, whole periods
    // Six seconds of tone, kept about half a second ahead of the clock, slowing down whenever the
    // sink asks to.
    const size_t chunk = 882;  // 40 ms
    const auto started = std::chrono::steady_clock::now();
    for (size_t queued = 0; queued < tone.size() * 6; queued += chunk) {
        std::this_thread::sleep_until(started + std::chrono::milliseconds(queued * 1000 / 22050) - 500ms);
        if (play(handle, tone, queued % tone.size(), chunk) == 1) {
            std::this_thread::sleep_for(40ms);  // one block
        }
    }
    std::this_thread::sleep_for(1500ms);
    zorv_stop_audioplay(handle);
    std::this_thread::sleep_for(200ms);
    recorder.stop(2000ms);
    platform::audio::set_backend(nullptr);

    const auto pcm = pcm_of(read_file(raw));
    ASSERT_GE(pcm.size(), 22050u * 2);
    // A quarter second between the gaps a loaded server may leave.
    const auto x = strongest_window(pcm, 1, 0, 630, 22050, 22050 / 4);
    EXPECT_NEAR(rising_zero_crossings(x), 630 / 4, 2);
    EXPECT_NEAR(decibels(tone_amplitude(x, 630, 22050) / (0.3 * 32767)), 0, 0.5);
}

}  // namespace
}  // namespace zorv::devices
