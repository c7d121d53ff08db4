/*
 * Runs a real CSceneCompositor against a recording engine and a test layer, and judges it by what
 * those two noted. Each scene gets a layer and an engine through posted messages; the compositor
 * then composes on its own, and the engine records the pictures it is given. The tests wait in
 * real time, so their bounds are loose counts and intervals rather than exact numbers.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "brelvantopc/core/scene_compositor.h"
#include "brelvantopc/tests/scene_fakes.h"
#include "platform/clock/clock.h"
#include "tests/support/eventually.h"

namespace {

using namespace std::chrono_literals;
using zorv::testing::eventually;

// The clock counts in units of 100 ns, so 10000 of them make a millisecond: 25000000 becomes 2500.
uint64_t qpc_ms() { return platform::GetQpcTime100ns() / 10000u; }

// Members are destroyed in reverse order, so the compositor goes first, while the engine it was
// handed by address still exists. Keep the engine declared above it.
struct attached_scene {
    explicit attached_scene(int32_t state, uint64_t start) : compositor(platform::window::no_window) {
        compositor.Init(320, 180, 0);
        // The state is set before the attach is posted, so the scene cannot see the engine in its
        // default state.
        engine.state.store(state);
        layer = new test_layer(320, 180, 0x55);
        auto* node = new LayerNode{LAYER_KIND_DEVICE, layer, nullptr, nullptr};
        compositor.PostToScene(WM_SCENE_ADD_TOP, reinterpret_cast<intptr_t>(node), 0);
        // The second argument is the start time in qpc_ms() milliseconds, the zero point for the
        // stamps.
        compositor.PostToScene(WM_SCENE_ATTACH, reinterpret_cast<intptr_t>(&engine), static_cast<intptr_t>(start));
    }
    recording_engine engine;
    test_layer* layer;
    CSceneCompositor compositor;
};

TEST(SceneThread, EncodesOnlyInLiveStatesWithAnOpenEncoder) {
    // All the scenes run side by side, so one 400 ms wait serves them all. At about 38 ms a
    // picture that is some ten pictures, twice the five asked for below.
    std::vector<std::unique_ptr<attached_scene>> scenes;
    for (int32_t state = 0; state <= 9; ++state) {
        scenes.push_back(std::make_unique<attached_scene>(state, qpc_ms()));
    }
    auto closed = std::make_unique<attached_scene>(2, qpc_ms());
    closed->engine.encoder_open.store(false);
    std::this_thread::sleep_for(400ms);
    for (int32_t state = 0; state <= 9; ++state) {
        const bool live = state == 1 || state == 2 || state == 3 || state == 6 || state == 7;
        const auto calls = scenes[static_cast<size_t>(state)]->engine.recorded();
        if (live) {
            EXPECT_GE(calls.size(), 5u) << "state " << state;
            for (const auto& c : calls) {
                EXPECT_EQ(c.width, 320);
                EXPECT_EQ(c.height, 180);
                EXPECT_EQ(c.fourcc, kFourccYUY2);
            }
        } else {
            EXPECT_TRUE(calls.empty()) << "state " << state;
        }
        // Composing does not depend on the engine's state; only the encoding does.
        EXPECT_GT(scenes[static_cast<size_t>(state)]->compositor.Compositions(), 5u);
    }
    EXPECT_TRUE(closed->engine.recorded().empty());
}

TEST(SceneThread, NothingIsEncodedBeforeTheStartTimeAndStampsCountFromIt) {
    // The check after 200 ms falls 100 ms before the start, which leaves room for a late wake-up.
    const uint64_t start = qpc_ms() + 300;
    attached_scene s(2, start);
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(s.engine.recorded().empty());
    EXPECT_GT(s.compositor.Compositions(), 2u);  // composed all the same
    ASSERT_TRUE(eventually([&] { return s.engine.recorded().size() >= 20; }));
    const auto calls = s.engine.recorded();
    const std::vector<uint64_t> asks = s.layer->asks();
    EXPECT_LT(calls.front().stamp, 60);
    for (size_t i = 0; i < calls.size(); ++i) {
        // A stamp is milliseconds since the start, so adding the start brings it back to the clock
        // the layer's asks use.
        const uint64_t composed_around = start + static_cast<uint64_t>(calls[i].stamp);
        // The layer was asked for this picture at most a frame time before the stamp.
        uint64_t latest_ask = 0;
        // The asks are in ascending order, so the last match is the nearest one before the
        // picture. With asks at 1000 and 1038 and a picture at 1040, it keeps 1038, 2 ms earlier.
        // With no match it stays 0 and the check below fails.
        for (uint64_t a : asks) {
            if (a <= composed_around) latest_ask = a;
        }
        EXPECT_LE(composed_around - latest_ask, 40u) << i;
        if (i > 0) {
            EXPECT_GT(calls[i].stamp, calls[i - 1].stamp);
        }
    }
    // Compositions 1000 / 26 = 38 ms apart on the millisecond clock; the layer notes them a
    // little after the clock is read, so allow its own jitter below that.
    for (size_t i = 1; i < asks.size(); ++i) {
        EXPECT_GE(asks[i] - asks[i - 1], 36u) << i;
    }
}

TEST(SceneThread, LiveStateReportsAtMostOnceASecondInStatesOneAndTwo) {
    attached_scene live(2, qpc_ms());
    attached_scene connecting(1, qpc_ms());
    attached_scene reconnecting(3, qpc_ms());
    std::this_thread::sleep_for(2500ms);
    for (attached_scene* s : {&live, &connecting}) {
        const auto reports = s->engine.window.take_all();
        // Reports more than 1000 ms apart fit at about 0, 1000 and 2000 ms into the 2500 ms wait;
        // a slow start may cost the last one.
        ASSERT_GE(reports.size(), 2u);
        EXPECT_LE(reports.size(), 3u);
        for (size_t i = 0; i < reports.size(); ++i) {
            EXPECT_EQ(reports[i].message, kSceneLiveStateMessage);
            EXPECT_EQ(reports[i].wparam, s->engine.state.load());
            if (i > 0) {
                EXPECT_GT(reports[i].lparam - reports[i - 1].lparam, 1000);
            }
        }
        EXPECT_LT(reports.front().lparam, 200);  // the first with the first picture after the attach
    }
    // State 3 is encoded, as the first test shows, but sends no report.
    EXPECT_EQ(reconnecting.engine.window.pending(), 0u);
}

TEST(SceneThread, DetachStopsTheEncoding) {
    attached_scene s(2, qpc_ms());
    ASSERT_TRUE(eventually([&] { return s.engine.recorded().size() >= 3; }));
    // A null engine detaches. The 100 ms that follow let the message be handled and a picture
    // under way finish before the count is taken.
    s.compositor.PostToScene(WM_SCENE_ATTACH, 0, 0);
    std::this_thread::sleep_for(100ms);
    const size_t after = s.engine.recorded().size();
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(s.engine.recorded().size(), after);
}

}  // namespace
