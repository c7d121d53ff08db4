/*
 * Pins down the event and wait functions: which event a wait reports, which events it consumes and
 * when it times out or fails. Most checks use a zero timeout, so they poll the state and show at
 * once what the previous wait left behind.
 */
#include "platform/audio/sync_events.h"

#include <gtest/gtest.h>

#include <thread>

namespace platform::audio {
namespace {

// Creates one unsignalled event per flag, true meaning manual reset, and closes them when the test
// leaves its scope.
struct events_of {
    explicit events_of(std::initializer_list<bool> manual) {
        for (bool m : manual) {
            list.push_back(create_event(m, false));
        }
    }
    ~events_of() {
        for (event_handle e : list) {
            close_event(e);
        }
    }
    std::vector<event_handle> list;
};

TEST(SyncEvents, AutoResetEventEndsOneWaitManualResetStaysSet) {
    events_of events({false, true});
    set_event(events.list[0]);
    set_event(events.list[1]);
    EXPECT_EQ(wait_for_single_object(events.list[0], 0), wait_object_0);
    EXPECT_EQ(wait_for_single_object(events.list[0], 0), wait_timeout);
    EXPECT_EQ(wait_for_single_object(events.list[1], 0), wait_object_0);
    EXPECT_EQ(wait_for_single_object(events.list[1], 0), wait_object_0);
    reset_event(events.list[1]);
    EXPECT_EQ(wait_for_single_object(events.list[1], 10), wait_timeout);
}

TEST(SyncEvents, AnyWaitNamesTheLowestSignalledAndConsumesOnlyIt) {
    events_of events({false, false, false});
    set_event(events.list[2]);
    // Set in the order 2, 1, yet index 1 is reported first: position in the array decides, not
    // order of signalling. Event 2 stays set for the next wait.
    set_event(events.list[1]);
    EXPECT_EQ(wait_for_multiple_objects(3, events.list.data(), false, 0), wait_object_0 + 1);
    EXPECT_EQ(wait_for_multiple_objects(3, events.list.data(), false, 0), wait_object_0 + 2);
    EXPECT_EQ(wait_for_multiple_objects(3, events.list.data(), false, 0), wait_timeout);
}

TEST(SyncEvents, AllWaitNeedsEveryEvent) {
    events_of events({false, false});
    set_event(events.list[0]);
    // The failed wait must leave event 0 set, or the wait for both below could not succeed.
    EXPECT_EQ(wait_for_multiple_objects(2, events.list.data(), true, 0), wait_timeout);
    set_event(events.list[1]);
    EXPECT_EQ(wait_for_multiple_objects(2, events.list.data(), true, 0), wait_object_0);
    EXPECT_EQ(wait_for_single_object(events.list[0], 0), wait_timeout);
}

TEST(SyncEvents, WaitEndsWhenAnotherThreadSignals) {
    events_of events({false, false});
    std::thread signaller([&] {
        // Gives the main thread time to be waiting already. If it is late, the event stays set and
        // the result is the same.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        set_event(events.list[1]);
    });
    EXPECT_EQ(wait_for_multiple_objects(2, events.list.data(), false, infinite), wait_object_0 + 1);
    // Joined before events is destroyed, as the thread uses its handles.
    signaller.join();
}

TEST(SyncEvents, BadArgumentsFail) {
    event_handle none = nullptr;
    EXPECT_EQ(wait_for_multiple_objects(0, nullptr, false, 0), wait_failed);
    EXPECT_EQ(wait_for_multiple_objects(1, &none, false, 0), wait_failed);
}

}  // namespace
}  // namespace platform::audio
