// The clock of the audio endpoints and their users: a 10^7 Hz counter and a sleep. The virtual
// endpoints read the same clock, so a stepped clock runs minutes of sound in seconds.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

namespace platform::audio {

class audio_clock {
public:
    virtual ~audio_clock() = default;
    // 100-ns units since an arbitrary fixed point; 0 when the counter cannot be read.
    virtual uint64_t now_100ns() = 0;
    virtual void sleep_ms(unsigned ms) = 0;
};

// The monotonic clock of the process.
std::shared_ptr<audio_clock> system_audio_clock();

// Time that moves only when someone sleeps on it: sleep_ms(n) adds n ms (and yields the processor).
class stepped_audio_clock final : public audio_clock {
public:
    explicit stepped_audio_clock(uint64_t start100ns = 10'000'000'000ull) : now_(start100ns) {}
    uint64_t now_100ns() override { return now_.load(); }
    void sleep_ms(unsigned ms) override;
    void advance_100ns(uint64_t units) { now_.fetch_add(units); }
    // While held, sleeping lets real time pass but not this clock's.
    void hold(bool held) { held_.store(held); }

private:
    std::atomic<uint64_t> now_;
    std::atomic<bool> held_{false};
};

}  // namespace platform::audio
