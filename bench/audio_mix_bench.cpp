// The audio engine's mixing pass for one group (four 10 ms packets of 48 kHz stereo): the loopback
// packets scaled by their gain into the ring (ScaleSamples), the microphone's packets scaled and
// added with saturation (MixSamplesIntoRing), beside a plain scalar loop doing the same arithmetic on
// the same PCM into a flat block. The group either lies inside the ring or spans its end.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

#include "brelvantopc/core/audio_engine.h"
#include "median_ratio.h"

namespace {

constexpr uint32_t kPacketSamples = 960;  // 480 stereo frames
constexpr uint32_t kGroupSamples = 4 * kPacketSamples;
constexpr uint32_t kRingBytes = CAudioEngine::kRingPackets * kPacketSamples * 2;
constexpr float kSpeakerGain = 0.9f;
constexpr float kMicGain = 1.4f;  // loud enough that sums go past full scale

std::vector<int16_t> Tone(double hz, double amplitude) {
    std::vector<int16_t> pcm(kGroupSamples);
    for (uint32_t i = 0; i < kGroupSamples; ++i) {
        pcm[i] = static_cast<int16_t>(std::lround(amplitude * 32767 * std::sin(2 * std::numbers::pi * hz * (i / 2) / 48000.0)));
    }
    return pcm;
}

const std::vector<int16_t>& Loopback() {
    static const auto pcm = Tone(1000.0, 0.6);
    return pcm;
}

const std::vector<int16_t>& Microphone() {
    static const auto pcm = Tone(440.0, 0.5);
    return pcm;
}

// The group at ring slot `slot` (96: the microphone's last packet wraps to the ring's start).
void BM_MixGroup_Engine(benchmark::State& state) {
    const auto slot = static_cast<uint32_t>(state.range(0));
    std::vector<uint8_t> ring(kRingBytes);
    for (auto _ : state) {
        for (uint32_t p = 0; p < 4; ++p) {
            const uint32_t at = ((slot + p) % CAudioEngine::kRingPackets) * kPacketSamples * 2;
            ScaleSamples(Loopback().data() + p * kPacketSamples, reinterpret_cast<int16_t*>(ring.data() + at), kPacketSamples,
                         kSpeakerGain);
        }
        uint32_t cursor = slot * kPacketSamples * 2 + 240;  // 60 frames into the group
        for (uint32_t p = 0; p < 4; ++p) {
            cursor = MixSamplesIntoRing(Microphone().data() + p * kPacketSamples, kPacketSamples, kMicGain, ring.data(),
                                        kRingBytes, cursor);
        }
        benchmark::DoNotOptimize(ring.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kGroupSamples * 4);
}
BENCHMARK(BM_MixGroup_Engine)->Arg(0)->Arg(96);

void BM_MixGroup_ScalarLoop(benchmark::State& state) {
    std::vector<int16_t> out(kGroupSamples);
    const int16_t* loop = Loopback().data();
    const int16_t* mic = Microphone().data();
    for (auto _ : state) {
        for (uint32_t i = 0; i < kGroupSamples; ++i) {
            const int32_t sum = static_cast<int32_t>(loop[i] * kSpeakerGain) + static_cast<int32_t>(mic[i] * kMicGain);
            out[i] = static_cast<int16_t>(std::clamp(sum, -32767, 32767));
        }
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kGroupSamples * 4);
}
BENCHMARK(BM_MixGroup_ScalarLoop);

}  // namespace

int main(int argc, char** argv) {
    zorv::bench::median_reporter reporter;
    const int result = zorv::bench::run_benchmarks(argc, argv, reporter, 5);
    zorv::bench::print_ratios(reporter, {
        {"one group inside the ring", "engine", "BM_MixGroup_Engine/0", "scalar loop", "BM_MixGroup_ScalarLoop"},
        {"one group across the ring's end", "engine", "BM_MixGroup_Engine/96", "scalar loop", "BM_MixGroup_ScalarLoop"},
    });
    return result;
}
