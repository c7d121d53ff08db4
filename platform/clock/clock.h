// Monotonic millisecond tick, sleep and local time texts.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

namespace platform {

// Milliseconds since an arbitrary fixed point; monotonic.
uint64_t monotonic_ms();

// Sleeps at least ms milliseconds.
void sleep_ms(unsigned ms);

// strftime of the local time at `when` (now when omitted); empty when the text does not fit 256 bytes.
std::string local_time_text(const char* format, std::time_t when);
std::string local_time_text(const char* format);

}  // namespace platform
