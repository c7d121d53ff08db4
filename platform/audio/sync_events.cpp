/*
 * Keeps events as plain flags under one process-wide mutex, with one condition variable that wakes
 * every waiter whenever an event is set. A woken waiter looks through its own set again and, still
 * under the mutex, resets the auto-reset events that ended its wait, so one setting releases one
 * waiter.
 */
#include "platform/audio/sync_events.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>

namespace platform::audio {

struct event_object {
    bool manual_reset;
    bool set;
};

namespace {

std::mutex& events_lock() {
    static std::mutex lock;
    return lock;
}

std::condition_variable& events_changed() {
    static std::condition_variable changed;
    return changed;
}

// The index of the first signalled event, count when none is; with wait_all 0 when all are.
uint32_t first_ready(uint32_t count, const event_handle* events, bool wait_all) {
    for (uint32_t i = 0; i < count; ++i) {
        if (events[i]->set && !wait_all) {
            return i;
        }
        // Waiting for all takes nothing until the whole set is signalled, so a partial match
        // leaves the events to other waiters.
        if (!events[i]->set && wait_all) {
            return count;
        }
    }
    return wait_all ? 0 : count;
}

void consume(uint32_t count, const event_handle* events, bool wait_all, uint32_t index) {
    for (uint32_t i = 0; i < count; ++i) {
        if ((wait_all || i == index) && !events[i]->manual_reset) {
            events[i]->set = false;
        }
    }
}

}  // namespace

event_handle create_event(bool manual_reset, bool initially_set) {
    return new (std::nothrow) event_object{manual_reset, initially_set};
}

void set_event(event_handle event) {
    if (event == nullptr) {
        return;
    }
    {
        std::lock_guard<std::mutex> hold(events_lock());
        event->set = true;
    }
    // All are woken because waiters on different events share the variable; waking one might pick
    // a thread this event does not concern.
    events_changed().notify_all();
}

void reset_event(event_handle event) {
    if (event == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> hold(events_lock());
    event->set = false;
}

void close_event(event_handle event) { delete event; }

uint32_t wait_for_multiple_objects(uint32_t count, const event_handle* events, bool wait_all, uint32_t timeout_ms) {
    if (count == 0 || events == nullptr) {
        return wait_failed;
    }
    for (uint32_t i = 0; i < count; ++i) {
        if (events[i] == nullptr) {
            return wait_failed;
        }
    }
    std::unique_lock<std::mutex> hold(events_lock());
    uint32_t index = count;
    // Keeps the index for consume while it tests; count stands for not ready.
    const auto ready = [&] { return (index = first_ready(count, events, wait_all)) < count; };
    // Handled apart because as a number of milliseconds this value would end after some 49 days. A
    // time-out of 0 tests once and returns.
    if (timeout_ms == infinite) {
        events_changed().wait(hold, ready);
    } else if (!events_changed().wait_for(hold, std::chrono::milliseconds(timeout_ms), ready)) {
        return wait_timeout;
    }
    consume(count, events, wait_all, index);
    return wait_object_0 + index;
}

uint32_t wait_for_single_object(event_handle event, uint32_t timeout_ms) {
    return wait_for_multiple_objects(1, &event, false, timeout_ms);
}

}  // namespace platform::audio
