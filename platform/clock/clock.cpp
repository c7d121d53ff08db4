#include "platform/clock/clock.h"

#include <cerrno>

namespace platform {

uint64_t monotonic_ms() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
}

void sleep_ms(unsigned ms) {
    timespec left{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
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
