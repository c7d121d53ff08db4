/*
 * Reads CLOCK_MONOTONIC as milliseconds and as 100 ns units, sleeps, and formats wall-clock time
 * as local text. The tick and counter functions share that one clock, so their readings can be
 * compared once scaled.
 */
#include "platform/clock/clock.h"

#include <cerrno>

namespace platform {

uint64_t monotonic_ms() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
}

uint32_t tick_ms32() { return static_cast<uint32_t>(monotonic_ms()); }

uint64_t performance_counter() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 10000000u + static_cast<uint64_t>(now.tv_nsec) / 100u;
}

uint64_t performance_frequency() { return 10000000u; }

uint64_t counter_to_100ns(uint64_t counter, uint64_t frequency) {
    if (frequency == 0) {
        return 0;
    }
    constexpr uint64_t units = 10000000u;
    // Whole seconds and the remainder are scaled apart to keep the products small: 25 counts at 10
    // Hz give 2 × 10^7 + 5 × 10^7 / 10 = 25,000,000.
    return counter / frequency * units + counter % frequency * units / frequency;
}

uint64_t GetQpcTime100ns() { return counter_to_100ns(performance_counter(), performance_frequency()); }

void sleep_ms(unsigned ms) {
    timespec left{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    // nanosleep writes the unslept time back into left, so after a signal the loop waits only for
    // the rest.
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

std::string local_time_text(const char* format, std::time_t when) {
    std::tm fields{};
    if (localtime_r(&when, &fields) == nullptr) {
        return {};
    }
    char text[256];
    const size_t n = std::strftime(text, sizeof text, format, &fields);
    return std::string(text, n);
}

std::string local_time_text(const char* format) { return local_time_text(format, std::time(nullptr)); }

}  // namespace platform
