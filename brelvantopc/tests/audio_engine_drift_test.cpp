// CAudioEngine on a PulseAudio daemon of the test's own for two minutes. One tone with a marker every
// second plays on the left of the null sink; the loopback (the sink's monitor) takes it as it is, the
// microphone (a remapped source of the same monitor, its channels swapped) on the right, through its
// own stream with its own stamps. Mixed, each marker arrives once through each source: the two keep
// their distance within a period (a player starved on a loaded machine delays both alike), and the
// blocks handed over keep pace with the clock within a group.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <numbers>
#include <vector>

#include "brelvantopc/core/audio_engine.h"
#include "brelvantopc/tests/endpoint_names.h"
#include "tests/support/eventually.h"
#include "tests/support/peer_programs.h"
#include "tests/support/pulse_server.h"

using namespace zorv::testing;

// libpulse is not built for ThreadSanitizer, which cannot see its own synchronisation and reports
// races inside it.
extern "C" __attribute__((visibility("default"), used)) const char* __tsan_default_suppressions() {
    return "race:libpulsecommon-16.1.so\nrace:libpulse.so.0\n";
}

namespace {

constexpr unsigned kRate = 48000;
constexpr size_t kPeriodFrames = 480;
constexpr int kRunSeconds = 120;

class RecordingEncoder final : public IAudioBlockSink {
public:
    explicit RecordingEncoder(platform::audio::audio_clock& clock) : clock_(clock) {}
    int EncodeAudioBlock(const void* pcm, int bytes, uint32_t stampMs) override {
        const uint64_t arrival = clock_.now_100ns() / 10'000;
        std::lock_guard<std::mutex> hold(lock_);
        const auto* samples = static_cast<const int16_t*>(pcm);
        pcm_.insert(pcm_.end(), samples, samples + bytes / 2);
        stamps_.push_back(stampMs);
        arrivals_.push_back(arrival);
        return 0;
    }
    size_t Count() {
        std::lock_guard<std::mutex> hold(lock_);
        return stamps_.size();
    }
    std::vector<int16_t> pcm_;
    std::vector<uint32_t> stamps_;
    std::vector<uint64_t> arrivals_;  // ms on the clock

private:
    platform::audio::audio_clock& clock_;
    std::mutex lock_;
};

// 16-bit stereo at 48 kHz: a 0.1 sine on one channel, and 5 ms at 0.9 at the start of every second.
bool WriteMarkedTone(const std::string& path, double hz, int channel, int seconds) {
    const size_t frames = size_t{kRate} * static_cast<size_t>(seconds);
    std::vector<uint8_t> bytes(44 + frames * 4, 0);
    const auto put32 = [&](size_t at, uint32_t v) { std::memcpy(bytes.data() + at, &v, 4); };
    const auto put16 = [&](size_t at, uint16_t v) { std::memcpy(bytes.data() + at, &v, 2); };
    std::memcpy(bytes.data(), "RIFF", 4);
    put32(4, static_cast<uint32_t>(36 + frames * 4));
    std::memcpy(bytes.data() + 8, "WAVEfmt ", 8);
    put32(16, 16);
    put16(20, 1);
    put16(22, 2);
    put32(24, kRate);
    put32(28, kRate * 4);
    put16(32, 4);
    put16(34, 16);
    std::memcpy(bytes.data() + 36, "data", 4);
    put32(40, static_cast<uint32_t>(frames * 4));
    for (size_t f = 0; f < frames; ++f) {
        const bool marker = f % kRate < kRate / 200;
        const double v = marker ? 0.9 : 0.1 * std::sin(2 * std::numbers::pi * hz * static_cast<double>(f) / kRate);
        put16(44 + f * 4 + static_cast<size_t>(channel) * 2, static_cast<uint16_t>(static_cast<int16_t>(std::lround(v * 32767))));
    }
    return write_file(path, bytes);
}

// Frames where a channel first rises above 0.5 after half a second below it.
std::vector<size_t> MarkerOnsets(const std::vector<int16_t>& stereo, int channel) {
    std::vector<size_t> found;
    for (size_t f = 0; f < stereo.size() / 2; ++f) {
        if (stereo[f * 2 + static_cast<size_t>(channel)] > 16384 && (found.empty() || f > found.back() + kRate / 2)) {
            found.push_back(f);
        }
    }
    return found;
}

double Median(std::vector<double> values) {
    std::nth_element(values.begin(), values.begin() + static_cast<long>(values.size() / 2), values.end());
    return values[values.size() / 2];
}

}  // namespace

TEST(AudioEngineDrift, MarkersOfBothSourcesKeepTheirDistanceOverTwoMinutes) {
    temp_folder dir;
    ASSERT_TRUE(dir.ok());
    ASSERT_TRUE(WriteMarkedTone(dir.file("tone.wav"), 1000.0, 0, kRunSeconds + 30));
    pulse_server server;
    ASSERT_TRUE(server.ready()) << server.log();
    ASSERT_FALSE(pulse_load_module({"module-remap-source", "source_name=zorv_mic", "master=zorv_null.monitor", "channels=2",
                                    "master_channel_map=front-right,front-left", "channel_map=front-left,front-right",
                                    "remix=no"})
                     .empty());
    tone_player player(pulse_server::null_sink, dir.file("tone.wav"), 200);
    ASSERT_TRUE(player.started());

    auto system = platform::audio::make_pulse_endpoint_system();
    ASSERT_NE(system, nullptr);
    CAudioEngine engine(system);
    engine.ListEndpoints();
    engine.micGain = 1.0f;
    engine.spkGain = 1.0f;
    ASSERT_TRUE(engine.SelectDevices(NameOf(engine.micTable, L"zorv_mic"), NameOf(engine.spkTable, L"zorv_null")));
    ASSERT_NE(engine.PrepareFormats(), nullptr);
    RecordingEncoder encoder(*system->clock());
    ASSERT_TRUE(engine.SetLiveEngine(&encoder, system->clock()->now_100ns() / 10'000));
    ASSERT_TRUE(engine.Start());
    ASSERT_TRUE(eventually([&] { return encoder.Count() >= size_t{kRunSeconds} * 25; }, (kRunSeconds + 60) * 1000));
    EXPECT_TRUE(engine.Stop());

    const auto& pcm = encoder.pcm_;
    const auto loopMarks = MarkerOnsets(pcm, 0);
    const auto micMarks = MarkerOnsets(pcm, 1);
    ASSERT_GE(loopMarks.size(), size_t{kRunSeconds} - 5);
    ASSERT_GE(micMarks.size(), size_t{kRunSeconds} - 5);
    // Each loopback marker with the microphone's nearest (the two streams' latencies differ a little);
    // a marker near the end may have no partner.
    std::vector<double> distance;
    for (size_t loop : loopMarks) {
        double nearest = 1e18;
        for (size_t mic : micMarks) {
            const double d = static_cast<double>(mic) - static_cast<double>(loop);
            if (std::abs(d) < std::abs(nearest)) nearest = d;
        }
        if (std::abs(nearest) < kRate / 2) distance.push_back(nearest);
    }
    ASSERT_GE(distance.size(), size_t{kRunSeconds} - 5);
    double worst = 0;
    for (double d : distance) worst = std::max(worst, std::abs(d - distance.front()));
    EXPECT_LE(worst, static_cast<double>(kPeriodFrames))
        << "frames the markers' distance moved from the first's, " << distance.front() << " frames";
    // The sound handed over is as long as the time it took, within a group: each block's delay behind
    // its stamp stays what it was at the start.
    const auto& stamps = encoder.stamps_;
    const auto& arrivals = encoder.arrivals_;
    const size_t n = stamps.size();
    ASSERT_GE(n, 1000u);
    std::vector<double> early, late;
    for (size_t i = 0; i < 250; ++i) {
        early.push_back(static_cast<double>(arrivals[i + 25]) - stamps[i + 25]);
        late.push_back(static_cast<double>(arrivals[n - 250 + i]) - stamps[n - 250 + i]);
    }
    const double runMs = static_cast<double>(stamps[n - 1] - stamps[25]) + Median(late) - Median(early);
    EXPECT_NEAR(40.0 * static_cast<double>(n - 1 - 25), runMs, 40.0)
        << "blocks of 40 ms against the time run (" << Median(early) << " ms behind the stamps at first, " << Median(late)
        << " at the end)";
    EXPECT_NEAR(static_cast<double>(stamps[n - 1] - stamps[0]), 40.0 * static_cast<double>(n - 1), 40.0);
}
