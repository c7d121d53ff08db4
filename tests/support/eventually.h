// A wait for a condition that another thread brings about, with a deadline that only a fault
// reaches.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace zorv::testing {

// Waits until done() or timeout_ms passed; done()'s last value.
inline bool eventually(const std::function<bool()>& done, int timeout_ms = 10000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return done();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace zorv::testing
