/*
 * Drives the window model through its public calls on a headless presenter and checks what windows
 * receive and what is shown. A typical test makes windows with the recorder, feeds in posts,
 * sends, timers or delivered input, dispatches with pump() and compares the recorded messages or
 * the presenter's state with expected values. Delivered input waits in the queue until a look
 * cooks it, so a pump has to come between delivery and check. The recorder's log and the headless
 * screen are shared by the tests, so a test empties the log before the part it checks and puts
 * back a screen it changed.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <memory>
#include <thread>

#include "model_fixture.h"
#include "platform/instance/instance.h"
#include "tests/support/peer_programs.h"

namespace {

using namespace window_test;
using win::message;

// Checks four stages in turn: creation, first show, resize and destruction. Each call to ids() or
// take() also empties the log, so every stage is compared on its own.
TEST(WindowTree, MessagesOfCreateShowPaintAndDestroyComeInOrder) {
    recorder& r = recorder::get();
    r.take();
    const handle top = r.make(popup(100, 100, 200, 100, false));
    const handle kid = r.make(child(top, 7, 10, 10, 50, 20));
    // Taking the top window's ids drops the child's entries as well, so the child's creation
    // messages are not compared.
    EXPECT_EQ(r.ids(top), (std::vector<unsigned>{win::WM_NCCREATE, win::WM_CREATE, win::WM_SIZE, win::WM_MOVE}));
    win::show_window(top, win::SW_SHOW);
    pump();
    const std::vector<unsigned> shown = r.ids(top, {win::WM_SHOWWINDOW, win::WM_ACTIVATE, win::WM_PAINT, win::WM_ERASEBKGND});
    // The erase follows WM_PAINT because it is sent while the paint message is being handled, and
    // the procedure logs a message on entry.
    EXPECT_EQ(shown, (std::vector<unsigned>{win::WM_SHOWWINDOW, win::WM_ACTIVATE, win::WM_PAINT, win::WM_ERASEBKGND}));
    win::set_window_pos(top, win::HWND_TOP, 0, 0, 300, 120, win::SWP_NOMOVE | win::SWP_NOZORDER);
    // Compared without a pump: these messages reach the procedure inside set_window_pos itself. No
    // WM_MOVE is expected because of SWP_NOMOVE.
    EXPECT_EQ(r.ids(top), (std::vector<unsigned>{win::WM_WINDOWPOSCHANGING, win::WM_WINDOWPOSCHANGED, win::WM_SIZE}));
    pump();
    r.take();
    win::destroy_window(top);
    const auto log = r.take();
    std::vector<std::pair<handle, unsigned>> order;
    for (const auto& l : log)
        if (l.id == win::WM_DESTROY || l.id == win::WM_NCDESTROY) order.emplace_back(l.window, l.id);
    // WM_DESTROY goes from parent to child and WM_NCDESTROY from child to parent, so a parent
    // still has its children when it hears of its end and is the last to finish.
    EXPECT_EQ(order, (std::vector<std::pair<handle, unsigned>>{
                         {top, win::WM_DESTROY}, {kid, win::WM_DESTROY}, {kid, win::WM_NCDESTROY}, {top, win::WM_NCDESTROY}}));
    EXPECT_FALSE(win::is_window(top));
    EXPECT_FALSE(win::is_window(kid));
}

TEST(WindowTree, HandlesAreNeverReusedAndPostsToDeadWindowsAreDropped) {
    recorder& r = recorder::get();
    const handle first = r.make(popup(0, 0, 10, 10));
    // Left waiting on purpose: the post is accepted while the window lives, and the destroy must
    // then drop it.
    EXPECT_TRUE(win::post_message(first, win::WM_USER + 1, 0, 0));
    win::destroy_window(first);
    EXPECT_FALSE(win::post_message(first, win::WM_USER + 2, 0, 0));
    const handle second = r.make(popup(0, 0, 10, 10));
    EXPECT_NE(first, second);
    // Clears the creation and destruction messages, so anything found for the first window
    // afterwards was dispatched after its death.
    r.take();
    pump();  // the message queued before the destroy was dropped with the window
    EXPECT_TRUE(r.ids(first).empty());
    win::destroy_window(second);
}

TEST(WindowTree, APostRacingTheDestroyNeverReachesFreedState) {
    // The handler touches a heap object freed with the window: a late dispatch is a use after free.
    recorder& r = recorder::get();
    for (int round = 0; round < 20; ++round) {
        // The handler and the test share the outer pointer, while WM_NCDESTROY frees the number
        // inside. A WM_USER + 3 dispatched later would then go through a null pointer and crash
        // the test.
        auto state = std::make_shared<std::unique_ptr<int>>(std::make_unique<int>(0));
        const handle h = r.make(popup(0, 0, 10, 10), [state](handle, unsigned id, win::wparam_t, win::lparam_t) -> std::optional<win::lresult_t> {
            if (id == win::WM_USER + 3) ++**state;
            if (id == win::WM_NCDESTROY) state->reset();
            return std::nullopt;
        });
        std::atomic<bool> go{false};
        std::thread poster([h, &go] {
            go = true;
            // Ends only when a post is refused, which happens once the window is destroyed, so
            // posts are still being made when the destroy comes.
            while (win::post_message(h, win::WM_USER + 3, 0, 0)) {
            }
        });
        while (!go) std::this_thread::yield();
        message m;
        // Limited to 100 messages because the other thread keeps refilling the queue and emptying
        // it might never end.
        for (int i = 0; i < 100 && win::peek_message(m); ++i) win::dispatch_message(m);
        win::destroy_window(h);
        poster.join();
        // Gives any message left over from the dead window its chance to be dispatched.
        pump();
    }
}

// One promise hands the handle over, the other keeps the owner thread alive until the checks that
// need a living window are done.
TEST(WindowTree, WindowsEndWithTheirThreadAndOthersCannotDestroyThem) {
    std::promise<handle> made;
    std::promise<void> finish;
    std::thread owner([&] {
        made.set_value(recorder::get().make(popup(0, 0, 10, 10)));
        finish.get_future().wait();
    });
    const handle h = made.get_future().get();
    EXPECT_TRUE(win::is_window(h));
    // Called from a thread that does not own the window, so it is refused and the window must
    // stay.
    EXPECT_FALSE(win::destroy_window(h));
    EXPECT_NE(win::window_thread(h), win::current_thread_id());
    finish.set_value();
    owner.join();
    // No one destroyed the window; the end of its thread did.
    EXPECT_FALSE(win::is_window(h));
}

TEST(WindowQueue, CrossThreadSendsAreAnsweredBothWaysWhileEachSideWaits) {
    // Each thread sends to the other's window at once; each serves the other's send while waiting.
    recorder& r = recorder::get();
    // Answers twice the wParam, so 21 comes back as 42; the window on the other thread adds 1000,
    // so 5 comes back as 1005. The two answers cannot be mistaken for each other.
    const handle here = r.make(popup(0, 0, 10, 10, false), [](handle, unsigned id, win::wparam_t wp, win::lparam_t) {
        return id == win::WM_USER + 10 ? std::optional<win::lresult_t>(wp * 2) : std::nullopt;
    });
    std::promise<handle> there_made;
    std::atomic<bool> stop{false};
    std::atomic<win::lresult_t> their_answer{0};
    std::thread other([&] {
        const handle there = recorder::get().make(popup(0, 0, 10, 10, false), [](handle, unsigned id, win::wparam_t wp, win::lparam_t) {
            return id == win::WM_USER + 11 ? std::optional<win::lresult_t>(wp + 1000) : std::nullopt;
        });
        there_made.set_value(there);
        // May run while the main thread waits in its own send to `there`; each then has to serve
        // the other's send before it gets its answer.
        their_answer = win::send_message(here, win::WM_USER + 10, 21, 0);
        // Keeps retrieving after its own send is answered, since the main thread's send may arrive
        // only now.
        while (!stop) {
            win::wait_message(10);
            pump();
        }
    });
    const handle there = there_made.get_future().get();
    EXPECT_EQ(win::send_message(there, win::WM_USER + 11, 5, 0), 1005);
    // The other thread stores the answer only after its send returns, so 0 stands for not yet
    // answered.
    ASSERT_TRUE(pump_until([&] { return their_answer.load() != 0; }));
    EXPECT_EQ(their_answer.load(), 42);
    stop = true;
    other.join();
    // The thread ended: its window is gone and a send answers 0 at once.
    EXPECT_EQ(win::send_message(there, win::WM_USER + 11, 5, 0), 0);
    win::destroy_window(here);
}

// The owner thread never retrieves a message, so the send cannot be answered; only the thread's
// end can release the sender.
TEST(WindowQueue, ASendToAThreadThatEndsBeforeServingItAnswersZero) {
    std::promise<handle> made;
    std::promise<void> end;
    std::thread owner([&] {
        made.set_value(recorder::get().make(popup(0, 0, 10, 10, false)));
        end.get_future().wait();
    });
    const handle h = made.get_future().get();
    std::thread ender([&] {
        // Gives the send time to be waiting when the owner ends. Should it come later, the window
        // is already gone and the answer is 0 as well.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        end.set_value();
    });
    EXPECT_EQ(win::send_message(h, win::WM_USER + 12, 0, 0), 0);
    ender.join();
    owner.join();
}

TEST(WindowQueue, PostedThreadAndWindowMessagesShareOneOrderThenQuit) {
    recorder& r = recorder::get();
    const handle h = r.make(popup(0, 0, 10, 10, false));
    // Clears what creation left behind, so that the list below holds only the posts made here.
    pump();
    win::post_message(h, win::WM_USER + 1, 1, 0);
    win::post_thread_message(win::current_thread_id(), win::WM_USER + 2, 2, 0);
    win::post_message(h, win::WM_USER + 3, 3, 0);
    // The quit request is a flag and not a queue entry, so it comes out after all three posts; it
    // would do so even if it were made first.
    win::post_quit_message(9);
    std::vector<std::pair<handle, unsigned>> got;
    message m;
    while (win::get_message(m)) got.emplace_back(m.window, m.id);
    // get_message fills `m` before it answers false, so the message that ended the loop can be
    // read here, with the exit code in wParam.
    EXPECT_EQ(m.id, win::WM_QUIT);
    EXPECT_EQ(m.wparam, 9);
    EXPECT_EQ(got, (std::vector<std::pair<handle, unsigned>>{
                       {h, win::WM_USER + 1}, {win::no_window, win::WM_USER + 2}, {h, win::WM_USER + 3}}));
    win::destroy_window(h);
}

TEST(WindowQueue, ARangedPeekTakesOnlyMessagesInItsRange) {
    recorder& r = recorder::get();
    const handle h = r.make(popup(0, 0, 10, 10));
    pump();
    // The post would normally be taken before the paint. Asking for WM_PAINT alone must pass over
    // it and leave it in the queue for the second peek.
    win::post_message(h, win::WM_USER + 1, 1, 0);
    win::invalidate_rect(h, nullptr, false);
    message m;
    ASSERT_TRUE(win::peek_message(m, win::no_window, win::WM_PAINT, win::WM_PAINT, win::PM_NOREMOVE));
    EXPECT_EQ(m.id, win::WM_PAINT);
    ASSERT_TRUE(win::peek_message(m, win::no_window, win::WM_USER, win::WM_USER + 9));
    EXPECT_EQ(m.id, win::WM_USER + 1);
    // The paint request still waits but lies outside the range, so there is nothing to find.
    EXPECT_FALSE(win::peek_message(m, win::no_window, win::WM_USER, win::WM_USER + 9));
    pump();
    win::destroy_window(h);
}

TEST(WindowQueue, TimersTickUntilKilledAndWaitForTheirPeriod) {
    recorder& r = recorder::get();
    const handle h = r.make(popup(0, 0, 10, 10, false));
    // Taken before the timer is set, so the measured time cannot come out shorter than the periods
    // it covers.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(win::set_timer(h, 5, 20), 5u);
    int ticks = 0;
    ASSERT_TRUE(pump_until([&] {
        // Each call empties the log, so a tick is counted once although the condition is tested
        // many times.
        for (const auto& l : r.take(h))
            if (l.id == win::WM_TIMER && l.wparam == 5) ++ticks;
        return ticks >= 2;
    }));
    // Two ticks of a 20 ms timer.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(40));
    EXPECT_TRUE(win::kill_timer(h, 5));
    // More than two periods: a timer that was still alive would have ticked.
    win::wait_message(50);
    pump();
    EXPECT_TRUE(r.ids(h, {win::WM_TIMER}).empty());
    win::destroy_window(h);
}

// Everything runs from one posted message: inside the outer loop the outer dialog makes the inner
// one, runs its loop to the result 3, then ends its own with 7. The events are noted in between to
// show who is enabled at each point.
TEST(WindowQueue, NestedModalLoopsDisableTheirOwnersAndEndInnermostFirst) {
    recorder& r = recorder::get();
    const handle main = r.make(popup(0, 0, 300, 200));
    std::vector<std::string> events;
    handle inner = win::no_window;
    // The parameters are built in a lambda called on the spot, because the parent has to be set on
    // top of what popup() gives.
    const handle outer = r.make([&] {
        win::create_params p = popup(10, 10, 100, 100);
        p.parent = main;
        return p;
    }(), [&](handle self, unsigned id, win::wparam_t, win::lparam_t) -> std::optional<win::lresult_t> {
        if (id == win::WM_USER + 20) {
            win::create_params p = popup(20, 20, 50, 50);
            p.parent = self;
            inner = r.make(p, [](handle me, unsigned id2, win::wparam_t, win::lparam_t) -> std::optional<win::lresult_t> {
                if (id2 == win::WM_USER + 21) win::end_modal_loop(me, 3);
                return std::nullopt;
            });
            // Posted before the inner loop starts and handled by it, so the loop ends itself.
            win::post_message(inner, win::WM_USER + 21, 0, 0);
            events.push_back(std::string("main ") + (win::is_window_enabled(main) ? "enabled" : "disabled"));
            events.push_back("inner ended " + std::to_string(win::run_modal_loop(inner)));
            // Checked right after the inner loop returns: its owner must already be enabled again
            // by then.
            events.push_back(std::string("outer ") + (win::is_window_enabled(self) ? "enabled" : "disabled"));
            win::destroy_window(inner);
            win::end_modal_loop(self, 7);
            return 0;
        }
        return std::nullopt;
    });
    win::post_message(outer, win::WM_USER + 20, 0, 0);
    win::set_timer(main, 1, 10);  // the owner's timers run inside the loops
    const int result = win::run_modal_loop(outer);
    EXPECT_EQ(result, 7);
    EXPECT_EQ(events, (std::vector<std::string>{"main disabled", "inner ended 3", "outer enabled"}));
    EXPECT_TRUE(win::is_window_enabled(main));
    win::kill_timer(main, 1);
    win::destroy_window(outer);
    win::destroy_window(main);
}

// Owner and dialog both run a timer with the same id inside the dialog's modal loop: each tick
// reaches its own window, a killed timer stays silent while the other goes on, and the owner is
// disabled for the whole loop.
TEST(WindowQueue, TimersOfOwnerAndDialogTickInsideTheModalLoopUntilEachIsKilled) {
    // The same id on both windows shows that a timer is known by window and id together.
    constexpr std::uintptr_t kShared = 1;
    constexpr std::uintptr_t kEnd = 9;
    constexpr std::uintptr_t kGuard = 8;  // ends a loop that would otherwise wait for ever
    constexpr int kTicks = 3;
    recorder& r = recorder::get();
    std::map<handle, int> ticks;  // kShared ticks per window
    int killed = 0;
    bool owner_enabled_in_loop = false;
    handle owner = win::no_window;
    handle dialog = win::no_window;
    // Serves both windows. The third shared tick of a window kills its timer; once both are
    // killed, another timer ends the loop.
    const auto tick = [&](handle self, unsigned id, win::wparam_t wparam) -> std::optional<win::lresult_t> {
        if (id != win::WM_TIMER) return std::nullopt;
        // Gathered over all ticks, so a single moment with the owner enabled is enough to fail the
        // check after the loop.
        owner_enabled_in_loop = owner_enabled_in_loop || win::is_window_enabled(owner);
        if (wparam == kEnd || wparam == kGuard) {
            win::kill_timer(dialog, wparam);
            // The guard ends the loop with -2, so if the end timer is never set the test fails on
            // the result instead of hanging.
            win::end_modal_loop(dialog, wparam == kEnd ? 5 : -2);
            return 0;
        }
        if (++ticks[self] == kTicks) {
            // Must be true: the timer exists, since its message has just arrived.
            EXPECT_TRUE(win::kill_timer(self, kShared));
            // Both killed: leave time for a stray tick before the loop ends.
            if (++killed == 2) win::set_timer(dialog, kEnd, 80);
        }
        return 0;
    };
    owner = r.make(popup(0, 0, 300, 200), [&](handle self, unsigned id, win::wparam_t wp, win::lparam_t) { return tick(self, id, wp); });
    dialog = r.make([&] {
        win::create_params p = popup(10, 10, 100, 100);
        p.parent = owner;
        return p;
    }(), [&](handle self, unsigned id, win::wparam_t wp, win::lparam_t) { return tick(self, id, wp); });
    pump();
    // Empties the log so that the count after the loop holds only this test's timer messages.
    r.take();
    // The dialog's timer is twice as fast, so it is killed while the owner's still ticks.
    win::set_timer(owner, kShared, 30);
    // Three ticks at 10 ms are due after about 30 ms and the owner's three at 30 ms after about
    // 90. The end timer's 80 ms then leave room for more than two further periods of the slower
    // one.
    win::set_timer(dialog, kShared, 10);
    win::set_timer(dialog, kGuard, 5000);
    EXPECT_EQ(win::run_modal_loop(dialog), 5);
    // Still running in a good run, since the loop ended long before its 5 seconds.
    win::kill_timer(dialog, kGuard);
    EXPECT_FALSE(owner_enabled_in_loop);
    EXPECT_TRUE(win::is_window_enabled(owner));
    std::map<std::pair<handle, win::wparam_t>, int> delivered;  // WM_TIMERs per window and id
    for (const logged& l : r.take())
        if (l.id == win::WM_TIMER) ++delivered[{l.window, l.wparam}];
    // Compares the whole map, so a fourth tick, a tick at the wrong window or a guard tick would
    // show up as a difference.
    EXPECT_EQ(delivered, (std::map<std::pair<handle, win::wparam_t>, int>{
                             {{owner, kShared}, kTicks}, {{dialog, kShared}, kTicks}, {{dialog, kEnd}, 1}}));
    // Nothing ticks after the loop either.
    win::wait_message(60);
    // Waits 60 ms, two periods of the slower shared timer, before checking for silence.
    pump();
    EXPECT_TRUE(r.ids(win::no_window, {win::WM_TIMER}).empty());
    win::destroy_window(dialog);
    win::destroy_window(owner);
}

// The dialog destroys itself from a message handled in its own loop. No end_modal_loop is called,
// so the loop has to notice that its window is gone, or it would never return.
TEST(WindowQueue, AModalLoopOfADestroyedDialogEndsWithMinusOne) {
    recorder& r = recorder::get();
    const handle dialog = r.make(popup(0, 0, 50, 50), [](handle self, unsigned id, win::wparam_t, win::lparam_t) -> std::optional<win::lresult_t> {
        if (id == win::WM_USER + 30) win::destroy_window(self);
        return std::nullopt;
    });
    win::post_message(dialog, win::WM_USER + 30, 0, 0);
    EXPECT_EQ(win::run_modal_loop(dialog), -1);
}

struct dialog_key_case {
    const char* name;
    int start;                                     // the control focused first
    std::vector<std::pair<unsigned, bool>> keys;  // virtual key, shift
    // An index into the five children: 0 to 2 are tab stops, 3 asks for every key, 4 is no tab
    // stop.
    int expected_focus_index;
    std::vector<int> commands;                     // WM_COMMAND ids the dialog got
};

TEST(DialogKeys, TabCyclesEnterIsOkEscapeIsCancelUnlessTheControlWantsTheKey) {
    // With stops 0, 1 and 2, three tabs from 0 go to 1, 2 and back to 0, and shift+tab from 0 goes
    // to 2. From 4, which is no stop, tab goes on to 0. Control 3 gets Enter, Tab and Escape
    // itself, so the focus stays and no command is sent.
    const std::vector<dialog_key_case> cases = {
        {"tab moves to the next stop", 0, {{win::VK_TAB, false}}, 1, {}},
        {"tab wraps past the last stop", 0, {{win::VK_TAB, false}, {win::VK_TAB, false}, {win::VK_TAB, false}}, 0, {}},
        {"shift+tab goes back and wraps", 0, {{win::VK_TAB, true}}, 2, {}},
        {"from a window that is no stop tab goes to the first", 4, {{win::VK_TAB, false}}, 0, {}},
        {"enter is IDOK", 1, {{win::VK_RETURN, false}}, 1, {win::IDOK}},
        {"escape is IDCANCEL", 2, {{win::VK_ESCAPE, false}}, 2, {win::IDCANCEL}},
        {"a control asking for all keys keeps them", 3, {{win::VK_RETURN, false}, {win::VK_TAB, false}, {win::VK_ESCAPE, false}}, 3, {}},
    };
    recorder& r = recorder::get();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<int> commands;
        const handle dialog = r.make(popup(0, 0, 200, 200), [&](handle, unsigned id, win::wparam_t wp, win::lparam_t) -> std::optional<win::lresult_t> {
            // Only the low word is the control or command id; the high word carries a notification
            // code.
            if (id == win::WM_COMMAND) commands.push_back(win::low_word(wp));
            return std::nullopt;
        });
        std::vector<handle> edits;
        // Made in tab order, so a control's index in `edits` is also its position in the cycle.
        for (int i = 0; i < 3; ++i) edits.push_back(r.make(child(dialog, 100 + i, 10, 10 + 30 * i, 100, 20, win::WS_TABSTOP)));
        // A multi-line edit asking for every key, and a window that is no tab stop.
        edits.push_back(r.make(child(dialog, 103, 10, 100, 100, 20), [](handle, unsigned id, win::wparam_t, win::lparam_t) {
            return id == win::WM_GETDLGCODE ? std::optional<win::lresult_t>(win::DLGC_WANTALLKEYS) : std::nullopt;
        }));
        edits.push_back(r.make(child(dialog, 104, 10, 130, 100, 20)));
        win::set_focus(edits[std::size_t(c.start)]);
        for (auto [vk, shift] : c.keys) key(dialog, vk, shift);
        message m;
        // Not pump(): is_dialog_message has to see each message first, and one it has used must
        // not be dispatched as well.
        while (win::peek_message(m))
            if (!win::is_dialog_message(dialog, m)) win::dispatch_message(m);
        EXPECT_EQ(win::get_focus(), edits[std::size_t(c.expected_focus_index)]);
        EXPECT_EQ(commands, c.commands);
        win::destroy_window(dialog);
    }
}

TEST(Input, ClicksReachTheChildUnderThePointerInItsCoordinates) {
    recorder& r = recorder::get();
    const handle top = r.make(popup(50, 50, 200, 200));
    const handle a = r.make(child(top, 1, 10, 10, 50, 50));
    const handle inner = r.make(child(a, 2, 5, 5, 10, 10));
    const handle disabled = r.make(child(top, 3, 100, 100, 50, 50, win::WS_DISABLED));
    pump();
    r.take();
    struct click_case {
        int x, y;
        handle to;
        int cx, cy;
    };
    // The pointer is given in the top window's coordinates. Child a starts at (10, 10), so (12,
    // 12) is (2, 2) there; inner starts at (5, 5) within a, which is (15, 15) in the top window,
    // so (17, 17) is (2, 2) too. At (120, 120) lies the disabled child, and its parent gets the
    // click in its own coordinates.
    for (const click_case& c : std::vector<click_case>{
             {12, 12, a, 2, 2}, {17, 17, inner, 2, 2}, {150, 150, top, 150, 150}, {120, 120, top, 120, 120}}) {
        win::deliver_mouse(top, {win::mouse_action::press, win::mouse_button::left, c.x, c.y});
        pump();
        const auto log = r.take();
        const auto down = std::find_if(log.begin(), log.end(), [](const logged& l) { return l.id == win::WM_LBUTTONDOWN; });
        ASSERT_NE(down, log.end());
        EXPECT_EQ(down->window, c.to);
        EXPECT_EQ(win::x_of(down->lparam), c.cx);
        EXPECT_EQ(win::y_of(down->lparam), c.cy);
        // The button being pressed is already counted as down in its own message.
        EXPECT_EQ(down->wparam & win::MK_LBUTTON, win::MK_LBUTTON);
        // Released after each case, so that the next press does not start with the button held.
        win::deliver_mouse(top, {win::mouse_action::release, win::mouse_button::left, c.x, c.y});
        pump();
        r.take();
    }
    (void)disabled;
    win::destroy_window(top);
}

TEST(Input, KeysAndTypedTextReachTheFocusWindow) {
    recorder& r = recorder::get();
    const handle top = r.make(popup(0, 0, 100, 100));
    const handle edit = r.make(child(top, 1, 0, 0, 50, 20));
    win::set_focus(edit);
    pump();
    r.take();
    // Delivered to the top-level window but expected at the focused child. The text becomes one
    // WM_CHAR per character, with its UTF-16 value: 0x4F60 and 0x597D for the two Chinese ones.
    win::deliver_text(top, "a你好");
    win::deliver_key(top, {true, win::VK_RETURN});
    pump();
    std::vector<std::pair<unsigned, win::wparam_t>> got;
    for (const auto& l : r.take(edit))
        if (l.id == win::WM_CHAR || l.id == win::WM_KEYDOWN) got.emplace_back(l.id, l.wparam);
    // Enter is delivered as a key and not as text, so its WM_CHAR comes from translate_message in
    // pump(), right after the WM_KEYDOWN.
    EXPECT_EQ(got, (std::vector<std::pair<unsigned, win::wparam_t>>{
                       {win::WM_CHAR, 'a'}, {win::WM_CHAR, 0x4F60}, {win::WM_CHAR, 0x597D},
                       {win::WM_KEYDOWN, win::VK_RETURN}, {win::WM_CHAR, win::VK_RETURN}}));
    win::destroy_window(top);
}

// The input method's preedit reaches the focused edit as WM_IME_COMPOSITION, which reads the text
// being composed; the commit arrives as characters and the preedit ends. A click queued before the
// composition moves the focus first, so preedit and commit both reach the edit clicked.
TEST(Input, APreeditReachesTheFocusedEditAndTheCommitReplacesIt) {
    recorder& r = recorder::get();
    struct preedit_case {
        const char* name;
        bool click_second_first;
    };
    for (const preedit_case& c : {preedit_case{"focused edit", false}, preedit_case{"after a queued click", true}}) {
        SCOPED_TRACE(c.name);
        const handle top = r.make(popup(0, 0, 200, 100));
        std::vector<std::pair<handle, std::string>> composing;
        const auto edit_proc = [&](handle self, unsigned id, win::wparam_t, win::lparam_t) -> std::optional<win::lresult_t> {
            if (id == win::WM_LBUTTONDOWN) win::set_focus(self);
            // Reads the text while the message is being handled, so two preedits in one pump must
            // each show their own text and not both the last.
            if (id == win::WM_IME_COMPOSITION) composing.emplace_back(self, win::preedit_text(win::get_toplevel(self)));
            return std::nullopt;
        };
        const handle first = r.make(child(top, 1, 0, 0, 100, 20), edit_proc);
        const handle second = r.make(child(top, 2, 0, 40, 100, 20), edit_proc);
        win::set_focus(first);
        pump();
        r.take();
        // Not pumped before the preedits follow, so the focus moves only when the click is cooked
        // and handled. The point (10, 50) lies in the second edit, which covers y 40 to 59.
        if (c.click_second_first) click(top, 10, 50);
        win::deliver_preedit(top, "ni", 2);
        win::deliver_preedit(top, "nihao", 5);
        pump();
        // The target has to be chosen when the preedit is cooked, not when it is delivered; at
        // delivery the focus was still on the first edit.
        const handle edit = c.click_second_first ? second : first;
        EXPECT_EQ(win::preedit_text(top), "nihao");
        EXPECT_EQ(composing, (std::vector<std::pair<handle, std::string>>{{edit, "ni"}, {edit, "nihao"}}));
        composing.clear();
        r.take();

        win::deliver_text(top, "你好");
        // An empty preedit ends the composition, and the edit hears of it through one more
        // WM_IME_COMPOSITION with empty text.
        win::deliver_preedit(top, "", 0);
        pump();
        std::vector<std::pair<handle, win::wparam_t>> chars;
        for (const auto& l : r.take())
            if (l.id == win::WM_CHAR) chars.emplace_back(l.window, l.wparam);
        // Compared over all windows, so a character that went to the other edit would be noticed.
        EXPECT_EQ(chars, (std::vector<std::pair<handle, win::wparam_t>>{{edit, 0x4F60}, {edit, 0x597D}}));
        EXPECT_EQ(composing, (std::vector<std::pair<handle, std::string>>{{edit, ""}}));
        EXPECT_EQ(win::preedit_text(top), "");
        win::destroy_window(top);
    }
}

// No handler is given, so default processing alone turns the system command into WM_CLOSE and that
// into the destroy. The log outlives the window, which is why its messages can still be read
// afterwards.
TEST(Input, TheWindowManagersCloseReachesWmClose) {
    recorder& r = recorder::get();
    const handle top = r.make(popup(0, 0, 100, 100));
    pump();
    r.take();
    win::deliver_close(top);
    pump();
    EXPECT_FALSE(win::is_window(top));
    const std::vector<unsigned> ids = r.ids(top, {win::WM_SYSCOMMAND, win::WM_CLOSE, win::WM_DESTROY});
    EXPECT_EQ(ids, (std::vector<unsigned>{win::WM_SYSCOMMAND, win::WM_CLOSE, win::WM_DESTROY}));
}

// A thumb that drags by its caption and keeps its x within [10, 110] and y at 5.
handler thumb_handler(std::vector<int>* changing_x) {
    // The vector is held by pointer and written on each move, so it has to outlive the window.
    return [changing_x](handle, unsigned id, win::wparam_t, win::lparam_t lp) -> std::optional<win::lresult_t> {
        if (id == win::WM_NCHITTEST) return win::HTCAPTION;
        if (id == win::WM_WINDOWPOSCHANGING) {
            // lParam points to the placement about to be applied; what the handler writes there is
            // where the window goes.
            auto* pos = reinterpret_cast<win::window_pos*>(lp);
            // With SWP_NOMOVE the position is not in use, so it is neither clamped nor recorded.
            if ((pos->flags & win::SWP_NOMOVE) == 0) {
                pos->x = std::clamp(pos->x, 10, 110);
                pos->y = 5;
                changing_x->push_back(pos->x);
            }
            // Answering here keeps default processing away from the message.
            return 0;
        }
        return std::nullopt;
    };
}

TEST(CaptionDrag, AChildThumbFollowsThePointerWithinItsClamps) {
    recorder& r = recorder::get();
    const handle top = r.make(popup(100, 100, 300, 40));
    std::vector<int> changing;
    const handle thumb = r.make(child(top, 1, 10, 5, 20, 20), thumb_handler(&changing));
    pump();
    // Grab the thumb 4 pixels right of its left edge, then drag.
    win::deliver_mouse(top, {win::mouse_action::move, win::mouse_button::none, 14, 10});
    win::deliver_mouse(top, {win::mouse_action::press, win::mouse_button::left, 14, 10});
    struct step {
        int pointer_x, pointer_y;
        int left;
    };
    // The grip stays 4 pixels from the left edge: pointer 64 gives 60, 214 gives 210 and is held
    // at 110, 0 gives -4 and is held at 10, 54 gives 50. The pointer's y changes freely while the
    // thumb's stays at 5.
    for (const step& s : std::vector<step>{{64, 10, 60}, {214, 30, 110}, {0, 0, 10}, {54, -40, 50}}) {
        win::deliver_mouse(top, {win::mouse_action::move, win::mouse_button::left, s.pointer_x, s.pointer_y});
        pump();
        const win::screen_rect rect = win::get_window_rect(thumb);
        // The rectangle is in screen coordinates and the top window starts at (100, 100), so 100
        // is taken off to compare with the client position.
        EXPECT_EQ(rect.left - 100, s.left) << "pointer at " << s.pointer_x;
        EXPECT_EQ(rect.top - 100, 5);
    }
    win::deliver_mouse(top, {win::mouse_action::release, win::mouse_button::left, 54, 10});
    // A move without the button, far from the thumb, to show that the drag is over.
    win::deliver_mouse(top, {win::mouse_action::move, win::mouse_button::none, 200, 10});
    pump();
    EXPECT_EQ(win::get_window_rect(thumb).left - 100, 50);  // released: no longer follows
    // Moving to the very same place still asks the window (a slider reports its value on it).
    changing.clear();
    win::set_window_pos(thumb, win::HWND_TOP, 50, 5, 0, 0, win::SWP_NOSIZE | win::SWP_NOZORDER);
    // Exactly one entry: the window is asked once even though nothing changes.
    EXPECT_EQ(changing, std::vector<int>{50});
    win::destroy_window(top);
}

TEST(CaptionDrag, ATopLevelWindowDragsWholeOntoTheScreen) {
    // A small screen makes the edges easy to reach.
    win::headless().set_screen({0, 0, 800, 600});
    recorder& r = recorder::get();
    const handle top = r.make(popup(100, 100, 200, 100), [](handle, unsigned id, win::wparam_t, win::lparam_t) {
        return id == win::WM_NCHITTEST ? std::optional<win::lresult_t>(win::HTCAPTION) : std::nullopt;
    });
    pump();
    // Grabbed at (10, 10); a move to (60, 30) then shifts the window by 50 and 20, from (100, 100)
    // to (150, 120).
    win::deliver_mouse(top, {win::mouse_action::press, win::mouse_button::left, 10, 10});
    win::deliver_mouse(top, {win::mouse_action::move, win::mouse_button::left, 60, 30});
    pump();
    EXPECT_EQ(win::get_window_rect(top), (win::screen_rect{150, 120, 350, 220}));
    win::deliver_mouse(top, {win::mouse_action::move, win::mouse_button::left, 700, 600});
    pump();
    // The pointer goes far past the corner, but the 200 by 100 window stops where it still fits:
    // 800 - 200 = 600 and 600 - 100 = 500.
    EXPECT_EQ(win::get_window_rect(top), (win::screen_rect{600, 500, 800, 600}));
    EXPECT_EQ(win::headless().state(top)->rect, (win::screen_rect{600, 500, 800, 600}));
    win::deliver_mouse(top, {win::mouse_action::release, win::mouse_button::left, 0, 0});
    pump();
    // Placing it partly off the screen brings it back whole.
    win::move_window(top, -50, 550, 200, 100);
    // The same rule holds for a direct move: x -50 becomes 0, and y 550 becomes 500 so that the
    // bottom edge meets 600.
    EXPECT_EQ(win::get_window_rect(top), (win::screen_rect{0, 500, 200, 600}));
    win::destroy_window(top);
    // The headless screen is shared, so its size is set again for the tests that follow.
    win::headless().set_screen({0, 0, 1920, 1080});
}

TEST(Hover, HoverComesAfterTenMillisecondsAtRestAndLeaveWhenThePointerGoes) {
    recorder& r = recorder::get();
    const handle top = r.make(popup(0, 0, 200, 100));
    const handle button = r.make(child(top, 1, 10, 10, 50, 20), [](handle self, unsigned id, win::wparam_t, win::lparam_t) -> std::optional<win::lresult_t> {
        // Each move asks anew with a hover time of 10 ms, so the time at rest counts from the last
        // move.
        if (id == win::WM_MOUSEMOVE) win::track_mouse_event(win::TME_HOVER | win::TME_LEAVE, self, 10);
        return std::nullopt;
    });
    pump();
    r.take();
    win::deliver_mouse(top, {win::mouse_action::move, win::mouse_button::none, 20, 20});
    std::uint32_t moved_at = 0;
    std::uint32_t hovered_at = 0;
    // Take the times from the messages themselves.
    win::deliver_mouse(top, {win::mouse_action::move, win::mouse_button::none, 21, 20});
    message m;
    bool got_hover = false;
    int hover_x = -1;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // A loop of its own instead of pump(), because the recorder does not log message times and the
    // check needs them.
    while (!got_hover && std::chrono::steady_clock::now() < until) {
        win::wait_message(50);
        while (win::peek_message(m)) {
            // Overwritten by each move, so it ends up with the time of the last one before the
            // hover.
            if (m.window == button && m.id == win::WM_MOUSEMOVE) moved_at = m.time;
            if (m.window == button && m.id == win::WM_MOUSEHOVER) {
                hovered_at = m.time;
                hover_x = win::x_of(m.lparam);
                got_hover = true;
            }
            win::dispatch_message(m);
        }
    }
    ASSERT_TRUE(got_hover);
    // Unsigned subtraction gives the right distance even if the millisecond count wraps in
    // between.
    EXPECT_GE(hovered_at - moved_at, 10u);
    // The last move was to x 21 in the top window and the button starts at 10.
    EXPECT_EQ(hover_x, 11);  // client coordinates of the button
    r.take();
    // Outside the button but still inside the top window, so the leave is caused by moving to the
    // parent.
    win::deliver_mouse(top, {win::mouse_action::move, win::mouse_button::none, 150, 50});
    pump();
    // Comparing the whole list shows that the leave came exactly once.
    EXPECT_EQ(r.ids(button, {win::WM_MOUSELEAVE}), std::vector<unsigned>{win::WM_MOUSELEAVE});
    // Tracking asked while the pointer is elsewhere answers with a leave at once.
    win::track_mouse_event(win::TME_LEAVE, button, 10);
    pump();
    EXPECT_EQ(r.ids(button, {win::WM_MOUSELEAVE}), std::vector<unsigned>{win::WM_MOUSELEAVE});
    win::destroy_window(top);
}

TEST(Cursor, AChildSetsItsCursorThroughThePresenterOnWmSetCursor) {
    recorder& r = recorder::get();
    const handle top = r.make(popup(0, 0, 200, 100));
    r.make(child(top, 1, 10, 10, 50, 20), [](handle, unsigned id, win::wparam_t, win::lparam_t) -> std::optional<win::lresult_t> {
        if (id != win::WM_SETCURSOR) return std::nullopt;
        win::set_cursor(win::cursor_shape::hand);
        // A nonzero answer means the cursor has been set, so default processing does not put its
        // own in place.
        return 1;
    });
    pump();
    win::deliver_mouse(top, {win::mouse_action::move, win::mouse_button::none, 20, 20});
    pump();
    EXPECT_EQ(win::headless().cursor(top), win::cursor_shape::hand);
    win::deliver_mouse(top, {win::mouse_action::move, win::mouse_button::none, 150, 50});
    pump();
    // Over the parent no handler answers, so default processing brings the arrow back.
    EXPECT_EQ(win::headless().cursor(top), win::cursor_shape::arrow);
    win::destroy_window(top);
}

TEST(Paint, ParentAndChildrenPaintIntoTheFramebufferThePresenterShows) {
    recorder& r = recorder::get();
    const handle top = r.make(popup(0, 0, 40, 30));  // background 0x336699
    r.make(child(top, 1, 10, 10, 10, 10), [](handle self, unsigned id, win::wparam_t, win::lparam_t) -> std::optional<win::lresult_t> {
        // Only painting is handled here; everything else goes to default processing. The fill uses
        // the child's own coordinates, from (0, 0) to (10, 10).
        if (id != win::WM_PAINT) return std::nullopt;
        win::paint_struct ps;
        win::begin_paint(self, ps);
        platform::gdi::HBRUSH brush = platform::gdi::CreateSolidBrush(platform::gdi::RGB(255, 0, 0));
        const platform::gdi::RECT all{0, 0, 10, 10};
        platform::gdi::FillRect(ps.hdc, &all, brush);
        platform::gdi::DeleteObject(brush);
        win::end_paint(self, ps);
        return 0;
    });
    pump();
    const auto shown = win::headless().shown(top);
    ASSERT_EQ(shown.width, 40);
    // The child covers 10 to 19 both ways: (15, 15) is inside it, (20, 20) is the first pixel past
    // its corner and shows the parent's background, as (0, 0) does.
    EXPECT_EQ(shown.at(0, 0), 0xFF336699u);
    EXPECT_EQ(shown.at(15, 15), 0xFFFF0000u);
    EXPECT_EQ(shown.at(20, 20), 0xFF336699u);
    const win::framebuffer_view fb = win::framebuffer(top);
    ASSERT_NE(fb.pixels, nullptr);
    // Compares all 40 * 30 * 4 = 4800 bytes, so what the presenter shows is the framebuffer
    // exactly, with no gap between rows.
    EXPECT_EQ(std::vector<std::uint8_t>(fb.pixels, fb.pixels + 40 * 30 * 4), shown.pixels);
    // Hiding the child repaints the parent beneath it.
    const handle kid = win::get_dlg_item(top, 1);
    win::show_window(kid, win::SW_HIDE);
    pump();
    // The parent must paint the uncovered place again, or the child's red would stay there.
    EXPECT_EQ(win::headless().shown(top).at(15, 15), 0xFF336699u);
    win::destroy_window(top);
}

TEST(Layered, KeyedPixelsAreHolesThatLetThePointerThrough) {
    recorder& r = recorder::get();
    const handle below = r.make(popup(0, 0, 100, 100));
    win::create_params p = popup(0, 0, 100, 100);
    p.ex_style = win::WS_EX_LAYERED;
    // Made after `below` and with the same rectangle, so it lies on top and covers it completely.
    const handle above = r.make(p, [](handle self, unsigned id, win::wparam_t, win::lparam_t) -> std::optional<win::lresult_t> {
        if (id != win::WM_PAINT) return std::nullopt;
        win::paint_struct ps;
        win::begin_paint(self, ps);
        platform::gdi::HBRUSH key = platform::gdi::CreateSolidBrush(platform::gdi::RGB(1, 0, 0));
        // Fills columns 0 to 49 with the key colour; the rest keeps the class background, which is
        // not the key.
        const platform::gdi::RECT left{0, 0, 50, 100};
        platform::gdi::FillRect(ps.hdc, &left, key);
        platform::gdi::DeleteObject(key);
        win::end_paint(self, ps);
        return 0;
    });
    // The key is written with red in the high byte, so 0x010000 is the colour RGB(1, 0, 0) painted
    // above.
    ASSERT_TRUE(win::set_layered_attributes(above, 0x010000, 0, win::LWA_COLORKEY));
    pump();
    EXPECT_TRUE(win::headless().state(above)->color_keyed);
    EXPECT_EQ(win::headless().state(above)->color_key, 0x010000u);
    struct pixel_case {
        int x, y;
        bool shown;
        handle at;
    };
    // Columns 49 and 50 sit on either side of the border. Where a pixel is a hole the lookup must
    // find the window beneath, so picture and pointer agree.
    for (const pixel_case& c : std::vector<pixel_case>{{10, 10, false, below}, {49, 99, false, below}, {50, 0, true, above}, {99, 99, true, above}}) {
        EXPECT_EQ(win::headless().pixel_shown(above, c.x, c.y), c.shown) << c.x << "," << c.y;
        EXPECT_EQ(win::window_from_point({c.x, c.y}), c.at) << c.x << "," << c.y;
    }
    // Setting the opacity alone switches the colour key off again.
    ASSERT_TRUE(win::set_layered_attributes(above, 0, 200, win::LWA_ALPHA));
    EXPECT_EQ(win::headless().state(above)->opacity, 200);
    EXPECT_FALSE(win::headless().state(above)->color_keyed);
    win::destroy_window(above);
    win::destroy_window(below);
}

TEST(Raise, ARaiseRequestFromAnotherThreadRestoresAndRaisesTheMainWindow) {
    recorder& r = recorder::get();
    const handle main = r.make(popup(0, 0, 100, 100));
    // Made second, so it covers the main window; only a real raise lets the lookup below find the
    // main window again.
    const handle other = r.make(popup(0, 0, 100, 100));
    win::set_main_window(main);
    win::show_window(main, win::SW_MINIMIZE);
    pump();
    EXPECT_TRUE(win::headless().state(main)->minimized);
    // The other thread only makes the request, and it is joined before the pump; the window itself
    // changes when its own thread pumps.
    std::thread([] { EXPECT_TRUE(win::raise_main_window()); }).join();
    pump();
    EXPECT_FALSE(win::is_iconic(main));
    EXPECT_TRUE(win::headless().state(main)->visible);
    EXPECT_FALSE(win::headless().state(main)->minimized);
    EXPECT_EQ(win::window_from_point({50, 50}), main);
    EXPECT_EQ(win::get_active_window(), main);
    win::destroy_window(other);
    win::destroy_window(main);
    // Destroying the main window clears the setting, so a later request has nothing to raise and
    // answers false.
    EXPECT_EQ(win::main_window(), win::no_window);
    EXPECT_FALSE(win::raise_main_window());
}

TEST(Raise, ASecondInstanceBringsTheFirstOnesMainWindowBack) {
    // A fresh folder keeps this test's instance apart from others that use the same name.
    zorv::testing::temp_folder folder;
    recorder& r = recorder::get();
    const handle main = r.make(popup(0, 0, 100, 100));
    win::set_main_window(main);
    win::show_window(main, win::SW_HIDE);
    pump();
    // The callback belongs to the first instance and runs when a second one starts; here it asks
    // for the main window.
    platform::instance::single_instance first(folder.path(), "raise", [] { win::raise_main_window(); });
    ASSERT_EQ(first.result(), platform::instance::outcome::first);
    {
        platform::instance::single_instance second(folder.path(), "raise", [] {});
        // The second instance learns that it is not the first, and its own callback does nothing.
        EXPECT_EQ(second.result(), platform::instance::outcome::second);
    }
    // The raise comes at no fixed moment after the second instance starts, so the test pumps until
    // the window shows instead of checking at once.
    ASSERT_TRUE(pump_until([&] { return win::is_window_visible(main); }));
    EXPECT_TRUE(win::headless().state(main)->visible);
    win::destroy_window(main);
}

}  // namespace
