/*
 * Checks the clock functions against each other and against fixed values: elapsed time after a
 * sleep, text for a known moment, and counter conversion at sizes where a plain product would
 * overflow.
 */
#include "platform/clock/clock.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

TEST(Clock, SleepAdvancesTheMonotonicTickAtLeastThatFar) {
    const uint64_t before = platform::monotonic_ms();
    platform::sleep_ms(30);
    const uint64_t after = platform::monotonic_ms();
    EXPECT_GE(after - before, 30u);
}

TEST(Clock, LocalTimeTextFormatsTheGivenTime) {
    setenv("TZ", "UTC", 1);
    // localtime_r need not reread TZ by itself, so tzset makes the new zone take effect.
    tzset();
    // 2026-12-21 09:42:46 UTC
    EXPECT_EQ(platform::local_time_text("%Y-%m-%d %X", 1797846166), "2026-12-21 09:42:46");
    EXPECT_EQ(platform::local_time_text("%H%M%S", 1797846166), "094246");
}

TEST(Clock, LocalTimeTextTooLongIsEmpty) {
    const std::string format(300, 'x');
    EXPECT_EQ(platform::local_time_text(format.c_str(), 0), "");
}

}  // namespace

namespace {

// Counters past the point where counter × 10^7 leaves 64 bits (about 51 h at 10^7 Hz, sooner at
// higher frequencies) still convert exactly.
TEST(Clock, CounterTo100nsDoesNotOverflow) {
    struct row {
        uint64_t counter, frequency, expected;
    };
    // The 3 GHz row holds 6.48 × 10^14 counts; multiplied by 10^7 directly that would be 6.48 ×
    // 10^21, past the 1.8 × 10^19 limit of 64 bits.
    const row rows[] = {
        {0, 10000000u, 0},
        {12345, 10000000u, 12345},
        {3u * 3600u * 24u * 10000000u * 30u, 10000000u, 3u * 3600u * 24u * 10000000u * 30u},  // 90 days
        {3000000000ull * 3600u * 60u, 3000000000ull, 3600ull * 60u * 10000000u},               // 60 h at 3 GHz
        {3000000001ull, 3000000000ull, 10000000u},                                            // rounds down
        {7, 0, 0},
    };
    for (const row& r : rows) {
        EXPECT_EQ(platform::counter_to_100ns(r.counter, r.frequency), r.expected) << r.counter << "/" << r.frequency;
    }
}

TEST(Clock, QpcTimeFollowsTheMillisecondClock) {
    EXPECT_EQ(platform::performance_frequency(), 10000000u);
    const uint64_t ms_before = platform::monotonic_ms();
    const uint64_t qpc = platform::GetQpcTime100ns() / 10000u;
    const uint64_t ms_after = platform::monotonic_ms();
    // The counter is read between the two millisecond readings, so it must lie between them, with
    // 1 ms of slack.
    EXPECT_GE(qpc + 1, ms_before);
    EXPECT_LE(qpc, ms_after + 1);
    // The unsigned difference stays right across a wrap: 1 minus 0xFFFFFFFF is 2.
    EXPECT_LE(static_cast<uint32_t>(platform::tick_ms32() - static_cast<uint32_t>(ms_after)), 1000u);
}

}  // namespace
