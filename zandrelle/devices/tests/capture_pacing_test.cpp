#include "zandrelle/devices/capture_pacing.h"

#include <gtest/gtest.h>

#include <vector>

namespace zorv::devices {
namespace {

std::vector<uint32_t> admitted(int rate, const std::vector<uint32_t>& ticks) {
    capture_pacing pacing(rate);
    std::vector<uint32_t> out;
    for (uint32_t tick : ticks) {
        if (pacing.admit(tick)) out.push_back(tick);
    }
    return out;
}

std::vector<uint32_t> every_ms(uint32_t start, uint32_t step, int count) {
    std::vector<uint32_t> ticks;
    for (int i = 0; i < count; ++i) ticks.push_back(start + step * static_cast<uint32_t>(i));
    return ticks;
}

TEST(CapturePacing, FifteenFramesASecondFromThirty) {
    // 30 fps arrivals (every 33 ms) paced to 15: interval 66 ms; the first picture sets the origin,
    // the k-th after it needs k + 1 intervals since the origin.
    const std::vector<uint32_t> out = admitted(15, every_ms(10000, 33, 12));
    EXPECT_EQ(out, (std::vector<uint32_t>{10000, 10132, 10198, 10264, 10330}));
    EXPECT_EQ(capture_pacing(15).interval_ms(), 66u);
}

TEST(CapturePacing, ThirtyOrMorePassesEverything) {
    for (int rate : {30, 60}) {
        const std::vector<uint32_t> ticks = every_ms(5000, 1, 50);
        EXPECT_EQ(admitted(rate, ticks), ticks) << rate;
    }
}

TEST(CapturePacing, RateZeroOrLessHasNoInterval) {
    const std::vector<uint32_t> ticks = every_ms(5000, 3, 10);
    EXPECT_EQ(admitted(0, ticks), ticks);
    EXPECT_EQ(admitted(-5, ticks), ticks);
}

TEST(CapturePacing, ATickBelowTheOriginStartsAgain) {
    // Rate 10 (interval 100); the counter wraps after the third read.
    capture_pacing pacing(10);
    const uint32_t near_end = 0xFFFFFF00u;
    EXPECT_TRUE(pacing.admit(near_end));
    EXPECT_FALSE(pacing.admit(near_end + 150));
    EXPECT_TRUE(pacing.admit(near_end + 200));
    // Wrapped: 0x40 is below the origin, so origin and count clear; 0x40 is below one interval.
    EXPECT_FALSE(pacing.admit(0x40));
    EXPECT_TRUE(pacing.admit(0x64));   // 100 ms since the cleared origin: delivered, origin set
    EXPECT_FALSE(pacing.admit(0x64 + 150));
    EXPECT_TRUE(pacing.admit(0x64 + 200));
}

}  // namespace
}  // namespace zorv::devices
