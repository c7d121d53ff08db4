/*
 * Thins out captured pictures at low frame rates by holding the delivered count against the
 * elapsed ticks.
 */
#include "zandrelle/devices/capture_pacing.h"

#include "platform/clock/clock.h"

namespace zorv::devices {

capture_pacing::capture_pacing(int frame_rate)
    : paced_(frame_rate < 30), interval_(frame_rate > 0 ? static_cast<uint32_t>(1000 / frame_rate) : 0) {}

bool capture_pacing::admit(uint32_t tick) {
    if (!paced_) return true;
    if (tick < origin_) {
        origin_ = 0;
        delivered_ = 0;
    }
    // At 10 frames a second, after three delivered pictures the next is due 400 ms past the
    // origin.
    const uint64_t due = (static_cast<uint64_t>(delivered_) + 1) * interval_;
    if (static_cast<uint64_t>(tick - origin_) < due) return false;
    ++delivered_;
    if (origin_ == 0) origin_ = tick;
    return true;
}

uint32_t tick_count_ms() { return static_cast<uint32_t>(platform::monotonic_ms()); }

}  // namespace zorv::devices
