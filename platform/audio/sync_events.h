// Win32-style events for the sound layer: auto- or manual-reset events and a wait for any (or all)
// of a set, with a time-out in milliseconds. All events share one lock and one condition variable,
// so a wait over several of them needs no polling.
#pragma once

#include <cstdint>

namespace platform::audio {

struct event_object;
using event_handle = event_object*;

constexpr uint32_t wait_object_0 = 0;
constexpr uint32_t wait_timeout = 0x102;
constexpr uint32_t wait_failed = 0xFFFFFFFF;
constexpr uint32_t infinite = 0xFFFFFFFF;

// Null when memory runs out.
event_handle create_event(bool manual_reset, bool initially_set);
void set_event(event_handle event);
void reset_event(event_handle event);
// Null is ignored. No wait may be running on the event.
void close_event(event_handle event);

// wait_object_0 + i for the lowest signalled event i (all of them with wait_all), wait_timeout when
// none came within timeout_ms, wait_failed for no events or a null one. An auto-reset event that
// ends the wait is reset by it.
uint32_t wait_for_multiple_objects(uint32_t count, const event_handle* events, bool wait_all, uint32_t timeout_ms);
uint32_t wait_for_single_object(event_handle event, uint32_t timeout_ms);

}  // namespace platform::audio
