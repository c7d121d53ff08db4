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
