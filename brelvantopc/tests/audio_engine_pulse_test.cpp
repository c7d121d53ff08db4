// CAudioEngine against a PulseAudio daemon of the test's own: 440 Hz played into a second null sink
// whose monitor, remapped to a plain source, is the microphone; a 1 kHz tone played into the null
// sink as the loopback; then the microphone, the sink and the daemon go away mid-run.
// The microphone is not a pipe source: that one pads an empty pipe with silence on its own timer
// and hands the feeder's bytes on in bursts, so its stream holds silence the feeder never wrote.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>
#include <sstream>

#include "brelvantopc/core/audio_engine.h"
#include "tests/support/audio_signal.h"
#include "tests/support/eventually.h"
#include "tests/support/pulse_server.h"

using namespace zorv::testing;

// libpulse is not built for ThreadSanitizer, which cannot see its own synchronisation and reports
// races inside it.
extern "C" __attribute__((visibility("default"), used)) const char* __tsan_default_suppressions() {
    return "race:libpulsecommon-16.1.so\nrace:libpulse.so.0\n";
}

namespace {

class RecordingEncoder final : public IAudioBlockSink {
public:
    int EncodeAudioBlock(const void* pcm, int bytes, uint32_t stampMs) override {
        std::lock_guard<std::mutex> hold(lock_);
        const auto* samples = static_cast<const int16_t*>(pcm);
        pcm_.insert(pcm_.end(), samples, samples + bytes / 2);
        stamps_.push_back(stampMs);
        return 0;
    }
    size_t Count() {
        std::lock_guard<std::mutex> hold(lock_);
        return stamps_.size();
    }
    // The last `blocks` blocks' PCM.
    std::vector<int16_t> Tail(size_t blocks) {
        std::lock_guard<std::mutex> hold(lock_);
        const size_t perBlock = pcm_.size() / stamps_.size();
        return {pcm_.end() - static_cast<long>(std::min(blocks, stamps_.size()) * perBlock), pcm_.end()};
    }
    std::vector<uint32_t> Stamps() {
        std::lock_guard<std::mutex> hold(lock_);
        return stamps_;
    }

private:
    std::mutex lock_;
    std::vector<int16_t> pcm_;
    std::vector<uint32_t> stamps_;
};

double Level(const std::vector<int16_t>& stereo, double hz) {
    const auto left = channel_of(stereo, 2, 0, 0, stereo.size() / 2);
    return tone_amplitude(left, hz, 48000) / 32767.0;
}

// The tone's level in its strongest quarter second: the daemon's own players and the remapped
// monitor can leave a gap on a loaded machine, before any of it reaches the engine.
double LevelBetweenGaps(const std::vector<int16_t>& stereo, double hz) {
    return tone_amplitude(strongest_window(stereo, 2, 0, hz, 48000, 12000), hz, 48000) / 32767.0;
}

std::string ModuleIndexOf(const std::string& arguments) {
    std::string listing;
    run_program({"pactl", "list", "short", "modules"}, &listing);
    std::istringstream lines(listing);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.find(arguments) != std::string::npos) return line.substr(0, line.find('\t'));
    }
    return {};
}

}  // namespace

TEST(AudioEnginePulse, MixesBothTonesAndGoesOnWhenDevicesAndTheServerVanish) {
    auto server = std::make_unique<pulse_server>();
    ASSERT_TRUE(server->ready()) << server->log();
    std::string micSinkModule;
    ASSERT_EQ(run_program({"pactl", "load-module", "module-null-sink", "sink_name=zorv_mic_sink", "rate=48000", "channels=1"},
                          &micSinkModule),
              0);
    micSinkModule = micSinkModule.substr(0, micSinkModule.find('\n'));
    std::string micModule;
    ASSERT_EQ(run_program({"pactl", "load-module", "module-remap-source", "source_name=zorv_mic", "master=zorv_mic_sink.monitor"},
                          &micModule),
              0);
    micModule = micModule.substr(0, micModule.find('\n'));
    // Players with room to spare, so that a loaded machine does not starve them.
    tone_player micPlayer("zorv_mic_sink", 440.0, 0.5, 60.0, 200);
    ASSERT_TRUE(micPlayer.started());
    tone_player player(pulse_server::null_sink, 1000.0, 0.5, 60.0, 200);
    ASSERT_TRUE(player.started());

    auto system = platform::audio::make_pulse_endpoint_system();
    ASSERT_NE(system, nullptr);
    CAudioEngine engine(system);
    engine.ListEndpoints();
    std::wstring micName;
    for (int slot = 0; slot < engine.micTable.slots; ++slot) {
        if (engine.micTable.Id(slot) == L"zorv_mic") micName = engine.micTable.Name(slot);
    }
    ASSERT_FALSE(micName.empty());
    std::wstring spkName;
    for (int slot = 0; slot < engine.spkTable.slots; ++slot) {
        if (engine.spkTable.Id(slot) == L"zorv_null") spkName = engine.spkTable.Name(slot);
    }
    ASSERT_FALSE(spkName.empty());
    engine.micGain = 0.8f;
    engine.spkGain = 0.5f;
    RecordingEncoder encoder;
    ASSERT_TRUE(engine.SelectDevices(micName, spkName));
    const auto* format = engine.PrepareFormats();
    ASSERT_NE(format, nullptr);
    EXPECT_EQ(format->samples_per_sec, 48000u);
    ASSERT_TRUE(engine.SetLiveEngine(&encoder, 0));
    ASSERT_TRUE(engine.Start());

    ASSERT_TRUE(eventually([&] { return encoder.Count() >= 100; }, 20000));
    const auto both = encoder.Tail(50);
    EXPECT_NEAR(decibels(LevelBetweenGaps(both, 440.0) / 0.4), 0.0, 1.0)
        << "microphone at gain × level; mixed " << engine.MicPacketsMixed() << " dropped " << engine.MicPacketsDropped();
    EXPECT_NEAR(decibels(LevelBetweenGaps(both, 1000.0) / 0.25), 0.0, 1.0) << "loopback at gain × level";

    engine.micGain = 0.0f;  // mute
    const size_t muted = encoder.Count();
    ASSERT_TRUE(eventually([&] { return encoder.Count() >= muted + 25; }, 20000));
    EXPECT_LT(Level(encoder.Tail(10), 440.0), 0.004);
    EXPECT_NEAR(decibels(LevelBetweenGaps(encoder.Tail(10), 1000.0) / 0.25), 0.0, 1.0);

    ASSERT_EQ(run_program({"pactl", "unload-module", micModule}, nullptr), 0);
    // Its sink goes too, or the daemon would move the tone and the loopback onto it once the other sink went.
    ASSERT_EQ(run_program({"pactl", "unload-module", micSinkModule}, nullptr), 0);
    size_t now = encoder.Count();
    ASSERT_TRUE(eventually([&] { return encoder.Count() >= now + 25; }, 20000)) << "without the microphone";
    const std::string sinkModule = ModuleIndexOf("sink_name=zorv_null ");
    ASSERT_FALSE(sinkModule.empty());
    ASSERT_EQ(run_program({"pactl", "unload-module", sinkModule}, nullptr), 0);
    now = encoder.Count();
    ASSERT_TRUE(eventually([&] { return encoder.Count() >= now + 25; }, 20000)) << "without the sink";
    EXPECT_LT(Level(encoder.Tail(5), 1000.0), 0.004) << "silence once the sink went";
    server.reset();
    now = encoder.Count();
    ASSERT_TRUE(eventually([&] { return encoder.Count() >= now + 25; }, 20000)) << "without the server";
    EXPECT_TRUE(engine.Stop());
    const auto stamps = encoder.Stamps();
    // Arrival stamps jitter on a loaded machine; the groups keep their pace all along.
    for (size_t i = 1; i < stamps.size(); ++i) {
        ASSERT_NEAR(static_cast<double>(stamps[i]) - stamps[i - 1], 40.0, 25.0) << "block " << i;
    }
    EXPECT_NEAR(static_cast<double>(stamps.back()) - stamps.front(), 40.0 * static_cast<double>(stamps.size() - 1), 100.0);
}
