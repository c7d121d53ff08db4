/*
 * Exercises message queues addressed by handle: posting needs just the handle, while the owner of
 * a target drains it with take, take_all or wait. The target tests cover order, separation of
 * queues, refusal after destruction and posting from other threads. The hidden-window tests hold
 * no target object, so they read through take_message and end each window with
 * destroy_hidden_window.
 */
#include "platform/window/window.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

namespace {

using platform::window::posted_message;
namespace win = platform::window;

TEST(WindowTarget, PostsArriveInPostedOrderWithTheirWords) {
    win::target window;
    ASSERT_TRUE(win::post_message(window.id(), 1453, 1, 0));
    ASSERT_TRUE(win::post_message(window.id(), 1454, -1, 7));
    EXPECT_EQ(window.pending(), 2u);
    EXPECT_EQ(window.take(), (posted_message{1453, 1, 0}));
    EXPECT_EQ(window.take(), (posted_message{1454, -1, 7}));
    // Two posts, three takes: an empty queue is reported as nullopt, not as a zeroed message.
    EXPECT_EQ(window.take(), std::nullopt);
}

TEST(WindowTarget, QueuesAreKeptPerTarget) {
    win::target a;
    win::target b;
    EXPECT_NE(a.id(), b.id());
    win::post_message(a.id(), 1, 0, 0);
    win::post_message(b.id(), 2, 0, 0);
    // Posting to a again after b means a queue shared by both would show 2 between 1 and 3.
    win::post_message(a.id(), 3, 0, 0);
    EXPECT_EQ(a.take_all(), (std::vector<posted_message>{{1, 0, 0}, {3, 0, 0}}));
    EXPECT_EQ(b.take_all(), (std::vector<posted_message>{{2, 0, 0}}));
}

TEST(WindowTarget, PostToAGoneOrUnknownTargetIsRefused) {
    win::handle gone;
    {
        win::target window;
        gone = window.id();
        EXPECT_TRUE(win::is_window(gone));
    }
    EXPECT_FALSE(win::is_window(gone));
    EXPECT_FALSE(win::post_message(gone, 1, 0, 0));
    EXPECT_FALSE(win::post_message(win::no_window, 1, 0, 0));
    win::target next;
    EXPECT_NE(next.id(), gone);  // handles are not reused
}

TEST(WindowTarget, WaitReturnsAMessagePostedByAnotherThreadOrTimesOut) {
    win::target window;
    // Must run before the poster starts, or this wait could consume the message the next one
    // expects.
    EXPECT_EQ(window.wait(std::chrono::milliseconds(20)), std::nullopt);
    std::thread poster([id = window.id()] { win::post_message(id, 1541, 2, 500); });
    // Ten seconds is only an upper bound; the message may be posted before or during the wait.
    EXPECT_EQ(window.wait(std::chrono::seconds(10)), (posted_message{1541, 2, 500}));
    poster.join();
}

TEST(WindowTarget, EachPosterKeepsItsOrderUnderConcurrentPosts) {
    win::target window;
    constexpr int posters = 4;
    constexpr int per_poster = 2000;
    std::vector<std::thread> threads;
    for (int p = 0; p < posters; ++p)
        threads.emplace_back([id = window.id(), p] {
            for (int i = 0; i < per_poster; ++i) win::post_message(id, 100 + p, i, 0);
        });
    // Joining first lets a single take_all see all 4 * 2000 = 8000 messages.
    for (auto& t : threads) t.join();
    const auto all = window.take_all();
    ASSERT_EQ(all.size(), std::size_t(posters * per_poster));
    // next[p] is the wparam due from poster p. Posters may interleave freely: 100/0, 102/0, 100/1
    // passes, but 100/1 ahead of 100/0 fails.
    std::vector<std::intptr_t> next(posters, 0);
    for (const auto& m : all) {
        const int p = int(m.message) - 100;
        // p indexes next, so a bad message number has to end the test here.
        ASSERT_GE(p, 0);
        ASSERT_LT(p, posters);
        EXPECT_EQ(m.wparam, next[p]++);
    }
}

TEST(WindowTarget, AThreadPostingWhileTheTargetIsDestroyedNeverReachesIt) {
    for (int round = 0; round < 50; ++round) {
        auto window = std::make_unique<win::target>();
        const win::handle id = window->id();
        // Captures the handle by value, never the target, so the loop touches no destroyed object.
        std::thread poster([id] {
            while (win::post_message(id, 1, 0, 0)) {
            }
        });
        // The poster may be mid-loop or not yet started; repeated rounds vary that timing.
        window.reset();
        poster.join();  // ends only once a post was refused
        EXPECT_FALSE(win::is_window(id));
    }
}

TEST(HiddenWindow, CreateNamesAReceivingWindowAndDestroyEndsIt) {
    const win::handle h = win::create_hidden_window("DSOUND_WND");
    ASSERT_NE(h, win::no_window);
    EXPECT_TRUE(win::is_window(h));
    EXPECT_EQ(win::hidden_window_name(h), "DSOUND_WND");
    EXPECT_TRUE(win::post_message(h, 0x0400 + 5, 9, 10));
    EXPECT_EQ(win::take_message(h), (posted_message{0x0405, 9, 10}));
    EXPECT_EQ(win::take_message(h), std::nullopt);

    EXPECT_TRUE(win::destroy_hidden_window(h));
    EXPECT_FALSE(win::is_window(h));
    EXPECT_FALSE(win::post_message(h, 1, 0, 0));
    EXPECT_EQ(win::hidden_window_name(h), std::nullopt);
    EXPECT_FALSE(win::destroy_hidden_window(h));
}

TEST(HiddenWindow, DestroyRefusesAPlainTarget) {
    win::target window;
    // The handle is live but did not come from create_hidden_window, and the refusal must leave it
    // live.
    EXPECT_FALSE(win::destroy_hidden_window(window.id()));
    EXPECT_TRUE(win::is_window(window.id()));
    EXPECT_FALSE(win::destroy_hidden_window(win::no_window));
}

TEST(HiddenWindow, TwoWindowsOfOneNameAreDistinct) {
    const win::handle a = win::create_hidden_window("VideoChannel");
    const win::handle b = win::create_hidden_window("VideoChannel");
    EXPECT_NE(a, b);
    win::post_message(a, 1, 0, 0);
    // Reading b while a's message is still pending shows that queues follow the handle, not the
    // shared name.
    EXPECT_EQ(win::take_message(b), std::nullopt);
    EXPECT_EQ(win::take_message(a), (posted_message{1, 0, 0}));
    EXPECT_TRUE(win::destroy_hidden_window(a));
    EXPECT_TRUE(win::is_window(b));
    EXPECT_TRUE(win::destroy_hidden_window(b));
}

}  // namespace
