// Walking the NAL units of an H.264 stream: find_next_nal beside a memmem walk over the same bytes
// (the natural bound of a start-code search).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "zandrelle/codec/h264_bits.h"

namespace {

// 16 MiB of NAL units of 100 bytes to 60 KiB behind four-byte start codes, with random payloads
// escaped as an encoder escapes them (no 00 00 0x inside a unit).
const std::vector<uint8_t>& stream() {
    static const std::vector<uint8_t> bytes = [] {
        std::mt19937 random(7);
        std::vector<uint8_t> out;
        out.reserve(17u << 20);
        while (out.size() < (16u << 20)) {
            out.insert(out.end(), {0, 0, 0, 1, static_cast<uint8_t>(random() % 2 ? 0x41 : 0x65)});
            const size_t length = 100 + random() % 61340;
            int zeros = 0;
            for (size_t i = 0; i < length; ++i) {
                auto b = static_cast<uint8_t>(random() % 4 == 0 ? 0 : random());
                if (zeros >= 2 && b <= 3) {
                    out.push_back(3);
                    zeros = 0;
                }
                out.push_back(b);
                zeros = b == 0 ? zeros + 1 : 0;
            }
            out.push_back(0x80);  // rbsp trailing bits
        }
        return out;
    }();
    return bytes;
}

void BM_FindNextNal(benchmark::State& state) {
    const auto& s = stream();
    const int size = static_cast<int>(s.size());
    for (auto _ : state) {
        int units = 0;
        int length = 0;
        for (int at = 0; (at = zorv::find_next_nal(s.data(), size - at, at, &length, false)) >= 0; at += length) {
            ++units;
        }
        benchmark::DoNotOptimize(units);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size);
}
BENCHMARK(BM_FindNextNal);

void BM_PeerMemmemWalk(benchmark::State& state) {
    const auto& s = stream();
    static const uint8_t code[4] = {0, 0, 0, 1};
    for (auto _ : state) {
        int units = 0;
        const uint8_t* at = s.data();
        const uint8_t* end = s.data() + s.size();
        while (const void* hit = memmem(at, static_cast<size_t>(end - at), code, sizeof code)) {
            ++units;
            at = static_cast<const uint8_t*>(hit) + sizeof code;
        }
        benchmark::DoNotOptimize(units);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(s.size()));
}
BENCHMARK(BM_PeerMemmemWalk);

void BM_FindKeyframeNoKey(benchmark::State& state) {
    // Only non-IDR slices: the scan runs to the end.
    std::vector<uint8_t> s = stream();
    for (size_t i = 3; i + 1 < s.size(); ++i) {
        if (s[i] == 1 && s[i - 1] == 0 && s[i - 2] == 0 && s[i - 3] == 0) {
            s[i + 1] = 0x41;
        }
    }
    unsigned offset = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(zorv::find_keyframe(27, s.data(), static_cast<int>(s.size()), &offset));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(s.size()));
}
BENCHMARK(BM_FindKeyframeNoKey);

}  // namespace
