// Monotonic millisecond tick, sleep and local time texts.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

namespace platform {

// Milliseconds since an arbitrary fixed point; monotonic.
uint64_t monotonic_ms();

// The 32-bit millisecond clock (monotonic_ms's low 32 bits); it wraps after 49.7 days, so compare
// its readings by their unsigned difference.
uint32_t tick_ms32();

// A high-resolution counter and its frequency (10^7 counts a second, from CLOCK_MONOTONIC).
uint64_t performance_counter();
uint64_t performance_frequency();

// counter × 10^7 / frequency without overflowing 64 bits: the counter in 100 ns units.
uint64_t counter_to_100ns(uint64_t counter, uint64_t frequency);

// The high-resolution counter in 100 ns units.
uint64_t GetQpcTime100ns();

// Sleeps at least ms milliseconds.
void sleep_ms(unsigned ms);

// strftime of the local time at `when` (now when omitted); empty when the text does not fit 256 bytes.
std::string local_time_text(const char* format, std::time_t when);
std::string local_time_text(const char* format);

}  // namespace platform
