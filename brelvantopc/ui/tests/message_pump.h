// The UI thread's messages run by a test: what is queued, or until a condition holds.
#pragma once

#include <chrono>
#include <thread>

#include "platform/window/queue.h"

namespace message_pump {

// Dispatches what is queued now (and what that queues).
inline void pump() {
    platform::window::message m;
    while (platform::window::peek_message(m)) {
        platform::window::translate_message(m);
        platform::window::dispatch_message(m);
    }
}

// Pumps until `done` holds or `limit` has passed; done()'s last value.
template <typename Predicate>
bool pump_until(Predicate done, std::chrono::milliseconds limit = std::chrono::seconds(1)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        pump();
    }
    return true;
}

}  // namespace message_pump
