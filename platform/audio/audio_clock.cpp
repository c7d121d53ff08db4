/*
 * Supplies real time from the steady clock and simulated time that advances as callers sleep on
 * it.
 */
#include "platform/audio/audio_clock.h"

#include <chrono>
#include <thread>

namespace platform::audio {

namespace {

class monotonic_audio_clock final : public audio_clock {
public:
    uint64_t now_100ns() override {
        const auto since = std::chrono::steady_clock::now().time_since_epoch();
        return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count() / 100);
    }
    void sleep_ms(unsigned ms) override { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
};

}  // namespace

std::shared_ptr<audio_clock> system_audio_clock() {
    // Built once, at the first call, and shared by all callers.
    static const auto clock = std::make_shared<monotonic_audio_clock>();
    return clock;
}

void stepped_audio_clock::sleep_ms(unsigned ms) {
    // A short real sleep keeps a caller that polls a held clock from spinning.
    if (held_.load()) {
        std::this_thread::sleep_for(std::chrono::microseconds(100));
        return;
    }
    // One millisecond is 10,000 units of 100 ns, so sleep_ms(5) adds 50,000.
    now_.fetch_add(uint64_t{ms} * 10'000);
    std::this_thread::yield();
}

}  // namespace platform::audio
