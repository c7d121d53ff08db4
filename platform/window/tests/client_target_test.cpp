// Client areas as drawing targets: their place and size, locks against changes, drawing from
// another thread presented by the owner, and windows destroyed while a thread draws.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "model_fixture.h"
#include "platform/ddraw/ddraw.h"
#include "platform/window/client_target.h"

namespace {

using namespace window_test;

constexpr std::uint32_t background = 0xFF336699;  // the recording class's, as the presenter shows it

// Fills the whole client area of `t` with one B, G, R colour; false when any step is refused.
bool fill_client(ddraw::window_target* t, std::uint8_t b, std::uint8_t g, std::uint8_t r) {
    ddraw::client_area area;
    ddraw::client_pixels pixels;
    // The order matters: lock_client is granted only for the place that the last client() call
    // reported.
    if (t == nullptr || !t->client(&area) || !t->lock_client(&pixels)) return false;
    for (int y = 0; y < area.height; ++y) {
        // Rows lie pitch bytes apart, which need not be 4 * width. The cast widens y before the
        // multiplication.
        std::uint8_t* row = pixels.pixels + static_cast<std::ptrdiff_t>(y) * pixels.pitch;
        for (int x = 0; x < area.width; ++x) {
            row[4 * x] = b;
            row[4 * x + 1] = g;
            row[4 * x + 2] = r;
            row[4 * x + 3] = 255;
        }
    }
    t->unlock_client(0, 0, area.width, area.height);
    return true;
}

// The expected area is the window's rectangle cut by its ancestors' client areas, placed on the
// screen by adding up their offsets.
TEST(ClientTarget, TheClientAreaIsTheWindowsVisiblePartAtItsScreenPlace) {
    recorder& r = recorder::get();
    const handle top = r.make(popup(100, 50, 300, 200));
    const handle holder = r.make(child(top, 1, 200, 120, 80, 60));
    struct area_case {
        const char* name;
        handle window;
        int width, height, screen_x, screen_y;
    };
    // The top window is 300 by 200 at (100, 50). A 100 by 60 child at (250, 170) keeps 50 by 30
    // and lands at 350, 220. One of 60 by 40 at (-20, -10) keeps 40 by 30 from the parent's
    // corner. In the holder, 80 wide at (200, 120), a child at (50, 10) keeps 30 of its 60
    // columns, at 100 + 200 + 50 = 350 and 50 + 120 + 10 = 180.
    const area_case cases[] = {
        {"top-level window", top, 300, 200, 100, 50},
        {"child inside", r.make(child(top, 2, 20, 30, 100, 60)), 100, 60, 120, 80},
        {"child over the right and bottom edges", r.make(child(top, 3, 250, 170, 100, 60)), 50, 30, 350, 220},
        {"child over the left and top edges", r.make(child(top, 4, -20, -10, 60, 40)), 40, 30, 100, 50},
        {"grandchild clipped by its parent", r.make(child(holder, 5, 50, 10, 60, 20)), 30, 20, 350, 180},
        {"hidden child", r.make(child(top, 6, 10, 10, 20, 20) /* shown below as hidden */), 0, 0, 100, 50},
    };
    win::show_window(cases[5].window, win::SW_HIDE);
    pump();
    for (const area_case& c : cases) {
        SCOPED_TRACE(c.name);
        ddraw::window_target* t = win::client_target_of(c.window);
        ASSERT_NE(t, nullptr);
        ddraw::client_area area;
        ASSERT_TRUE(t->client(&area));
        EXPECT_EQ(area.width, c.width);
        EXPECT_EQ(area.height, c.height);
        // The place of an empty area is left open, so only its size is checked.
        if (c.width > 0) {
            EXPECT_EQ(area.screen_x, c.screen_x);
            EXPECT_EQ(area.screen_y, c.screen_y);
        }
        EXPECT_EQ(area.bits_per_pixel, 32);
        EXPECT_EQ(t, win::client_target_of(c.window));  // one target per window
    }
    win::show_window(top, win::SW_MINIMIZE);
    ddraw::client_area area;
    ASSERT_TRUE(win::client_target_of(top)->client(&area));
    EXPECT_EQ(area.width * area.height, 0) << "a minimised window has no client area to draw";
    win::destroy_window(top);
    pump();
}

// A lookup answers null for ids outside the tree, while a target pointer taken earlier can still
// be called after its window is gone and then refuses.
TEST(ClientTarget, OnlyWindowsOfTheTreeHaveTargetsAndAGoneWindowAnswersGone) {
    recorder& r = recorder::get();
    win::target plain;
    const handle hidden = win::create_hidden_window("DeviceWindow");
    EXPECT_EQ(win::client_target_of(plain.id()), nullptr);
    EXPECT_EQ(win::client_target_of(hidden), nullptr);
    EXPECT_EQ(win::client_surface_of(hidden), nullptr);
    EXPECT_EQ(win::client_target_of(win::no_window), nullptr);
    win::destroy_hidden_window(hidden);

    const handle top = r.make(popup(0, 0, 64, 32));
    ddraw::window_target* t = win::client_target_of(top);
    ddraw::client_area area;
    ddraw::client_pixels pixels;
    // Asked successfully first, so that the refusals below come from the destroy and not from
    // never having asked.
    ASSERT_TRUE(t->client(&area));
    win::destroy_window(top);
    EXPECT_FALSE(t->client(&area));
    EXPECT_FALSE(t->lock_client(&pixels));
    EXPECT_EQ(win::client_target_of(top), nullptr);
    EXPECT_EQ(win::client_surface_of(top), nullptr);
}

TEST(ClientTarget, ALockIsRefusedWhenThePlaceChangedSinceTheDrawerAsked) {
    recorder& r = recorder::get();
    const handle top = r.make(popup(0, 0, 200, 100));
    const handle kid = r.make(child(top, 1, 10, 10, 50, 40));
    pump();
    ddraw::window_target* t = win::client_target_of(kid);
    ddraw::client_area area;
    ddraw::client_pixels pixels;
    EXPECT_FALSE(t->lock_client(&pixels)) << "never asked";
    struct change_case {
        const char* name;
        std::function<void()> change;
    };
    const change_case changes[] = {
        {"child moved", [&] { win::set_window_pos(kid, win::no_window, 20, 10, 0, 0, win::SWP_NOSIZE | win::SWP_NOZORDER); }},
        {"child resized", [&] { win::set_window_pos(kid, win::no_window, 0, 0, 60, 40, win::SWP_NOMOVE | win::SWP_NOZORDER); }},
        {"top-level window resized (the framebuffer remade)",
         [&] { win::set_window_pos(top, win::no_window, 0, 0, 220, 100, win::SWP_NOMOVE | win::SWP_NOZORDER); }},
        {"top-level window moved", [&] { win::set_window_pos(top, win::no_window, 5, 5, 0, 0, win::SWP_NOSIZE | win::SWP_NOZORDER); }},
    };
    // Each round asks, makes the change, is refused, then asks again and gets the lock, so the
    // next case starts from a good state. Moving the top-level window counts as well, though it
    // leaves the child's place inside it alone.
    for (const change_case& c : changes) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(t->client(&area));
        c.change();
        EXPECT_FALSE(t->lock_client(&pixels));
        ASSERT_TRUE(t->client(&area));
        ASSERT_TRUE(t->lock_client(&pixels));
        // Nothing was drawn, so the rectangle is empty, but the lock still has to be given back
        // before the next change.
        t->unlock_client(0, 0, 0, 0);
    }
    win::destroy_window(top);
    pump();
}

TEST(ClientTarget, WhatAnotherThreadDrawsLandsAtTheChildsPlaceAndTheOwnerPresentsIt) {
    recorder& r = recorder::get();
    const handle top = r.make(popup(100, 50, 300, 200));
    const handle kid = r.make(child(top, 1, 40, 30, 100, 60));
    // Waits for the first paint to be shown; otherwise the count of presents taken next could
    // still grow by itself.
    ASSERT_TRUE(pump_until([&] { return win::headless().shown(top).at(90, 60) == background; }));
    const int presents = win::headless().presents(top);
    bool drawn = false;
    std::thread drawer([&] { drawn = fill_client(win::client_target_of(kid), 10, 20, 200); });
    drawer.join();
    ASSERT_TRUE(drawn);
    const win::framebuffer_view fb = win::framebuffer(top);
    // The child starts at (40, 30) in its top-level window's framebuffer, at 4 bytes a pixel.
    const std::uint8_t* at = fb.pixels + 30 * fb.stride + 40 * 4;
    EXPECT_EQ((std::vector<int>{at[0], at[1], at[2]}), (std::vector<int>{10, 20, 200}));
    EXPECT_EQ(win::headless().presents(top), presents) << "presented off the owner thread";
    EXPECT_EQ(win::headless().shown(top).at(90, 60), background);
    win::message m;
    // Called for its side effect: a look by the owner presents what the other thread drew, whether
    // or not a message waits.
    win::peek_message(m);
    EXPECT_EQ(win::headless().presents(top), presents + 1);
    const auto shown = win::headless().shown(top);
    struct point_case {
        int x, y;
        std::uint32_t colour;
    };
    // The child covers x 40 to 139 and y 30 to 89. Two points are its opposite corners, the others
    // lie one pixel outside its left, right and bottom edges. B 10, G 20, R 200 reads as
    // 0xFFC8140A.
    for (const point_case& p : {point_case{40, 30, 0xFFC8140A}, point_case{139, 89, 0xFFC8140A},
                                point_case{39, 30, background}, point_case{140, 89, background},
                                point_case{40, 90, background}}) {
        EXPECT_EQ(shown.at(p.x, p.y), p.colour) << p.x << "," << p.y;
    }
    // Drawn by the owner itself: presented at once.
    ASSERT_TRUE(fill_client(win::client_target_of(kid), 0, 200, 0));
    EXPECT_EQ(win::headless().shown(top).at(90, 60), 0xFF00C800);
    win::destroy_window(top);
    pump();
}

TEST(ClientTarget, AWindowDestroyedWhileAnotherThreadDrawsEndsItsDrawingCleanly) {
    recorder& r = recorder::get();
    // The destroy waits for 3 fills in the first round and 12 in the last, so it meets the drawing
    // thread at varying moments.
    for (int round = 0; round < 10; ++round) {
        const handle top = r.make(popup(0, 0, 320, 240));
        const handle kid = r.make(child(top, 1, 16, 16, 256, 192));
        pump();
        std::atomic<int> draws{0};
        ddraw::window_target* t = win::client_target_of(kid);
        std::thread drawer([&] {
            // The shade wraps from 255 to 0, so only a refused fill ends this loop; if the destroy
            // did not cause one, the join below would hang.
            for (std::uint8_t shade = 0; fill_client(t, shade, shade, shade); ++shade) ++draws;
        });
        while (draws.load() < 3 + round) pump();
        win::destroy_window(top);
        drawer.join();  // its fills were refused from the destroy on
        pump();
        ddraw::client_area area;
        ddraw::client_pixels pixels;
        // The old pointer is used on purpose: it must go on refusing after the window and the
        // drawing thread are gone.
        EXPECT_FALSE(t->client(&area));
        EXPECT_FALSE(t->lock_client(&pixels));
    }
}

}  // namespace
