// The capture thread's pacing below 30 frames a second, on a 32-bit millisecond tick that wraps.
#pragma once
#include <cstdint>

namespace zorv::devices {

class capture_pacing {
public:
    // Pictures pass unpaced at 30 frames a second or more; below, one interval is 1000 / rate ms
    // (0 for a rate of 0 or less, which passes every picture as well).
    explicit capture_pacing(int frame_rate);

    // Whether a picture read at `tick` goes out. The first one sets the origin; the k-th after it
    // goes out only once k + 1 intervals have passed since the origin, sooner ones are dropped.
    // A tick below the origin (the counter wrapped) starts the count again.
    bool admit(uint32_t tick);

    uint32_t interval_ms() const { return interval_; }

private:
    bool paced_;
    uint32_t interval_;
    uint32_t origin_ = 0;
    uint32_t delivered_ = 0;
};

// The 32-bit millisecond tick the pacing reads: the monotonic clock, wrapping every 49.7 days.
uint32_t tick_count_ms();

}  // namespace zorv::devices
