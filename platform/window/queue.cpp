/*
 * Gets, waits for and sends window messages for the calling thread, and keeps that thread's
 * timers. Each look goes through retrieve(): it presents finished drawing, serves sends from other
 * threads, cooks raw input, takes a posted message and, failing that, makes a quit, paint, hover
 * or timer message. get_message and wait_message alternate such looks with wait_for_work, which
 * plans its sleep around the next timer or hover deadline. The posted and sent lists are shared
 * between threads and are touched under the queue's lock; the quit request, timers and pointer
 * tracking sit in thread_state and are used here without it. Window procedures run with the lock
 * released, since they may post or send themselves.
 */
#include "queue.h"

#include <algorithm>
#include <chrono>
#include <limits>

#include "model.h"
#include "tree.h"

namespace platform::window {
namespace detail {

// Each thread gets its own state, built at its first call here and destroyed when the thread ends,
// so the reference must not be kept beyond that.
thread_state& this_thread() {
    thread_local thread_state state;
    return state;
}

namespace {

// The answer is stored under the lock of the sender's queue because send_message tests `done`
// under that same lock before it sleeps. Set without it, the wake-up could fall between the test
// and the wait and be lost.
void complete(sent_message& send, lresult_t result) {
    {
        std::lock_guard<std::mutex> hold(queue_access::lock(*send.reply_to));
        send.result = result;
        send.done = true;
    }
    queue_access::notify(*send.reply_to);
}

}  // namespace

// Runs until the sent list is empty. A send is popped before its procedure is called, so a nested
// retrieve or send inside that procedure goes on with the next one instead of serving the same one
// twice.
void serve_sent(thread_state& ts) {
    target& q = *ts.queue;
    for (;;) {
        std::shared_ptr<sent_message> send;
        {
            std::lock_guard<std::mutex> hold(queue_access::lock(q));
            auto& sent = queue_access::sent(q);
            if (sent.empty()) return;
            send = sent.front();
            sent.pop_front();
        }
        complete(*send, call_proc(send->window, send->id, send->wparam, send->lparam));
    }
}

// Erasing moves the later entries down, so pointers and iterators into ts.timers do not survive
// this call.
void forget_timers_of(thread_state& ts, handle h) {
    auto& t = ts.timers;
    t.erase(std::remove_if(t.begin(), t.end(), [h](const timer_entry& e) { return e.window == h; }), t.end());
}

}  // namespace detail

using detail::thread_state;

namespace {

// What one retrieval accepts. As built by default it takes everything; with `all` false only the
// listed windows pass, which shuts out thread messages, whose window is no_window.
struct filter_set {
    bool all = true;
    std::vector<handle> windows;
    // Both ends belong to the range, and 0 with 0 means no range. A first of 5 with a last of 0
    // matches nothing.
    unsigned first = 0;
    unsigned last = 0;

    bool matches(handle window, unsigned id) const {
        if (!all && std::find(windows.begin(), windows.end(), window) == windows.end()) return false;
        if (first == 0 && last == 0) return true;
        return id >= first && id <= last;
    }
    // Every window and every message id: the front of the queue answers.
    bool takes_anything() const { return all && first == 0 && last == 0; }
};

filter_set make_filter(handle filter, unsigned first, unsigned last) {
    filter_set f;
    f.first = first;
    f.last = last;
    if (filter != no_window) {
        f.all = false;
        f.windows.push_back(filter);
        // Walks the list while appending to it, so children of children are reached too: A with
        // children B and C, and D under B, gives A, B, C, D. An index is used because push_back
        // may reallocate the vector.
        for (std::size_t i = 0; i < f.windows.size(); ++i)
            for (handle c : get_children(f.windows[i])) f.windows.push_back(c);
    }
    return f;
}

message to_message(const queued_message& q) {
    return message{q.window, q.posted.message, q.posted.wparam, q.posted.lparam, q.time, q.x, q.y};
}

bool is_raw(const queued_message& q) {
    return q.posted.message == detail::raw_mouse || q.posted.message == detail::raw_key ||
           q.posted.message == detail::raw_char || q.posted.message == detail::raw_preedit;
}

// Cooks the raw input at the front of the queue into window messages put in its place.
bool cook_front(thread_state& ts) {
    target& q = *ts.queue;
    queued_message raw;
    {
        std::lock_guard<std::mutex> hold(queue_access::lock(q));
        auto& posted = queue_access::posted(q);
        if (posted.empty() || !is_raw(posted.front())) return false;
        raw = posted.front();
        posted.pop_front();
    }
    std::vector<queued_message> cooked;
    // Cooking runs without the lock, so other threads may add messages meanwhile. The results
    // still go in at the front, which keeps the place the raw input had.
    detail::cook_input(ts, raw, cooked);
    std::lock_guard<std::mutex> hold(queue_access::lock(q));
    auto& posted = queue_access::posted(q);
    posted.insert(posted.begin(), cooked.begin(), cooked.end());
    if (!posted.empty()) queue_access::mark_queued(q);
    // True even when cooking gave nothing: the raw entry is gone, and retrieve has to look at the
    // new front.
    return true;
}

// Takes the first match from the front, which under a filter may lie in the middle; the rest keep
// their order. It returns straight after the erase because `at` is no longer valid then.
bool take_posted(thread_state& ts, const filter_set& f, message& out, bool remove) {
    target& q = *ts.queue;
    std::lock_guard<std::mutex> hold(queue_access::lock(q));
    auto& posted = queue_access::posted(q);
    for (auto at = posted.begin(); at != posted.end(); ++at) {
        if (is_raw(*at) || !f.matches(at->window, at->posted.message)) continue;
        out = to_message(*at);
        if (remove) posted.erase(at);
        return true;
    }
    return false;
}

// Picks the matching timer that has been due longest. Times are 32-bit counts that wrap, so they
// are compared by signed difference: with due 0xFFFFFFF0 and now 0x10 the difference is 0x20, so
// the timer is 32 ms late although now is the smaller number.
bool take_timer(thread_state& ts, const filter_set& f, message& out, bool remove, std::uint32_t now) {
    detail::timer_entry* due = nullptr;
    for (auto& t : ts.timers)
        if (std::int32_t(now - t.due) >= 0 && f.matches(t.window, WM_TIMER) && (due == nullptr || std::int32_t(t.due - due->due) < 0))
            due = &t;
    if (due == nullptr) return false;
    out = message{due->window, WM_TIMER, wparam_t(due->id), 0, now, ts.pointer.x, ts.pointer.y};
    // Counted from now and not from the old due time, so missed periods do not pile up. A look
    // that does not remove leaves the timer due, and the next look finds it again.
    if (remove) due->due = detail::timer_due(now, due->interval);
    return true;
}

// Milliseconds until the next timer or hover deadline; -1 when none.
int next_deadline(const thread_state& ts, std::uint32_t now) {
    std::int64_t best = -1;
    const auto consider = [&](std::uint32_t due) {
        // An overdue deadline has a negative difference and counts as 0, which keeps -1 free to
        // mean that there is none.
        const std::int64_t wait = std::max<std::int32_t>(0, std::int32_t(due - now));
        if (best < 0 || wait < best) best = wait;
    };
    for (const auto& t : ts.timers) consider(t.due);
    if (ts.track_window != no_window && (ts.track_flags & TME_HOVER) != 0) consider(ts.hover_due);
    return int(best);
}

enum class front { taken, nothing_queued, look_further };

// The common cases under one lock: nothing queued, or a posted message (not raw input) at the
// front and no send waiting.
front take_front_quickly(thread_state& ts, message& out, bool remove) {
    target& q = *ts.queue;
    // An empty queue is seen without its lock; an insertion racing this look is seen by the next.
    if (!queue_access::maybe_queued(q)) return front::nothing_queued;
    std::lock_guard<std::mutex> hold(queue_access::lock(q));
    auto& posted = queue_access::posted(q);
    if (!queue_access::sent(q).empty()) return front::look_further;
    if (posted.empty()) {
        // Both lists were seen empty under the lock, so the mark is right at this moment; an
        // insertion needs the lock and comes after it.
        queue_access::mark_empty(q);
        return front::nothing_queued;
    }
    if (is_raw(posted.front())) return front::look_further;
    out = to_message(posted.front());
    if (remove) posted.pop_front();
    return front::taken;
}

bool take_unqueued(thread_state& ts, const filter_set& f, message& out, bool remove);

// One look at everything that may wait, in priority order.
bool retrieve(thread_state& ts, const filter_set& f, message& out, bool remove) {
    // Done on every look, so drawing from another thread is shown by the owner even when no
    // message waits.
    detail::present_drawn(ts);
    // The quick path takes whatever is in front without asking the filter, so it is only for a
    // filter that accepts everything.
    if (f.takes_anything()) {
        const front quick = take_front_quickly(ts, out, remove);
        if (quick == front::taken) return true;
        if (quick == front::nothing_queued) return take_unqueued(ts, f, out, remove);
    }
    for (;;) {
        detail::serve_sent(ts);
        // Only a window filter holds back cooking; a range of ids alone does not. After each
        // cooked entry the loop starts over, so sends that came in meanwhile are served before a
        // posted message is taken.
        if (f.all && cook_front(ts)) continue;
        if (take_posted(ts, f, out, remove)) return true;
        return take_unqueued(ts, f, out, remove);
    }
}

// What is made rather than queued: the quit request, paint, hover and timers.
bool take_unqueued(thread_state& ts, const filter_set& f, message& out, bool remove) {
    // The filter is not asked here, so a filtered loop ends on WM_QUIT too.
    if (ts.quit) {
        out = message{no_window, WM_QUIT, ts.quit_code, 0, detail::now_ms(), ts.pointer.x, ts.pointer.y};
        if (remove) ts.quit = false;
        return true;
    }
    // `remove` plays no part: as long as window_needing_paint names this window, each look that
    // gets this far answers WM_PAINT again.
    if (const auto h = detail::window_needing_paint(ts); h && f.matches(*h, WM_PAINT)) {
        out = message{*h, WM_PAINT, 0, 0, detail::now_ms(), ts.pointer.x, ts.pointer.y};
        return true;
    }
    if (ts.timers.empty() && ts.track_window == no_window) return false;
    const std::uint32_t now = detail::now_ms();
    if (ts.track_window != no_window) {
        detail::check_hover(ts, now);
        // check_hover may have queued a message, and posted messages go before timers.
        if (take_posted(ts, f, out, remove)) return true;
    }
    return take_timer(ts, f, out, remove, now);
}

// Waits for work on the calling thread's queue, at most timeout_ms (-1: until some arrives).
void wait_for_work(thread_state& ts, int timeout_ms) {
    target& q = *ts.queue;
    const std::uint32_t now = detail::now_ms();
    const int deadline = next_deadline(ts, now);
    int wait = timeout_ms;
    // The nearer limit wins: with a deadline in 30 ms, a timeout of -1 or 50 waits 30 and a
    // timeout of 20 waits 20.
    if (deadline >= 0 && (wait < 0 || deadline < wait)) wait = deadline;
    if (queue_access::presented(q)) {
        current_presenter().pump(wait < 0 ? 1000 : wait);
        return;
    }
    std::unique_lock<std::mutex> hold(queue_access::lock(q));
    // Tested under the lock before sleeping, so a message that came in after the last look ends
    // the wait at once.
    const auto ready = [&q] { return !queue_access::posted(q).empty() || !queue_access::sent(q).empty(); };
    // Even an unlimited wait ends after a second; the caller loops and looks again, so an early
    // return does no harm.
    if (wait < 0)
        queue_access::arrived(q).wait_for(hold, std::chrono::seconds(1), ready);
    else
        queue_access::arrived(q).wait_for(hold, std::chrono::milliseconds(wait), ready);
}

void pump_presenter(thread_state& ts) {
    if (queue_access::presented(*ts.queue)) current_presenter().pump(0);
}

}  // namespace

thread_id current_thread_id() { return detail::this_thread().queue->id(); }

bool get_message(message& out, handle filter, unsigned first, unsigned last) {
    thread_state& ts = detail::this_thread();
    const filter_set f = make_filter(filter, first, last);
    pump_presenter(ts);
    while (!retrieve(ts, f, out, true)) wait_for_work(ts, -1);
    return out.id != WM_QUIT;
}

bool peek_message(message& out, handle filter, unsigned first, unsigned last, unsigned remove) {
    thread_state& ts = detail::this_thread();
    pump_presenter(ts);
    // Bits of `remove` other than PM_REMOVE are ignored. WM_QUIT counts as a message here and
    // gives true, unlike in get_message.
    return retrieve(ts, make_filter(filter, first, last), out, (remove & PM_REMOVE) != 0);
}

bool wait_message(int timeout_ms) {
    thread_state& ts = detail::this_thread();
    const filter_set all;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    message m;
    for (;;) {
        pump_presenter(ts);
        if (retrieve(ts, all, m, false)) return true;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        // The cast drops fractions, so with 0.7 ms left the count is 0 and the call ends. A
        // timeout of 0 or less gives exactly one look.
        if (left.count() <= 0) return false;
        wait_for_work(ts, int(left.count()));
    }
}

bool translate_message(const message& m) {
    if (m.id != WM_KEYDOWN) return false;
    const unsigned vk = unsigned(m.wparam);
    if (vk != VK_BACK && vk != VK_TAB && vk != VK_RETURN && vk != VK_ESCAPE) return false;
    thread_state& ts = detail::this_thread();
    target& q = *ts.queue;
    std::lock_guard<std::mutex> hold(queue_access::lock(q));
    auto& posted = queue_access::posted(q);
    // Placed in front so that the character comes before anything posted after the key; it carries
    // the key message's time and position.
    posted.push_front(queued_message{{WM_CHAR, wparam_t(vk), 1}, m.window, m.time, m.x, m.y});
    queue_access::mark_queued(q);
    return true;
}

lresult_t dispatch_message(const message& m) {
    if (m.window == no_window) return 0;
    return detail::call_proc(m.window, m.id, m.wparam, m.lparam);
}

// Across threads this blocks until the owner next retrieves messages or itself waits in a send, so
// the caller must not hold a lock that the other window's procedure needs.
lresult_t send_message(handle h, unsigned id, wparam_t wparam, lparam_t lparam) {
    thread_state& ts = detail::this_thread();
    const thread_id owner = window_thread(h);
    if (owner == no_window) return 0;
    if (owner == ts.queue->id()) return detail::call_proc(h, id, wparam, lparam);

    auto send = std::make_shared<sent_message>();
    send->window = h;
    send->id = id;
    send->wparam = wparam;
    send->lparam = lparam;
    send->reply_to = ts.queue.get();
    if (!detail::push_sent(h, send)) return 0;
    target& me = *ts.queue;
    std::unique_lock<std::mutex> hold(queue_access::lock(me));
    // Serving while waiting lets two threads send to each other without deadlock. The lock is
    // dropped first because serve_sent takes the same mutex, and `done` is tested again afterwards
    // since the answer may have come meanwhile.
    while (!send->done) {
        if (!queue_access::sent(me).empty()) {
            hold.unlock();
            detail::serve_sent(ts);
            hold.lock();
            continue;
        }
        queue_access::arrived(me).wait(hold);
    }
    return send->result;
}

void post_quit_message(int code) {
    thread_state& ts = detail::this_thread();
    // Only sets the thread's own flag; nothing enters the queue. A second call before WM_QUIT is
    // taken replaces the code.
    ts.quit = true;
    ts.quit_code = code;
}

std::uintptr_t set_timer(handle h, std::uintptr_t id, unsigned ms) {
    thread_state& ts = detail::this_thread();
    if (h != no_window && window_thread(h) != ts.queue->id()) return 0;
    const std::uint32_t interval = std::max(10u, ms);
    const std::uint32_t due = detail::timer_due(detail::now_ms(), interval);
    // Window and id together name a timer, so two windows may use the same id. A match is
    // restarted in place, its period counted from now.
    for (auto& t : ts.timers)
        if (t.window == h && t.id == id) {
            t.interval = interval;
            t.due = due;
            return id == 0 ? 1 : id;
        }
    ts.timers.push_back({h, id, interval, due});
    return id == 0 ? 1 : id;
}

// Timer messages are made on demand and not queued, so a killed timer leaves none behind in the
// queue.
bool kill_timer(handle h, std::uintptr_t id) {
    thread_state& ts = detail::this_thread();
    auto& t = ts.timers;
    const auto before = t.size();
    t.erase(std::remove_if(t.begin(), t.end(), [&](const detail::timer_entry& e) { return e.window == h && e.id == id; }),
            t.end());
    return t.size() != before;
}

}  // namespace platform::window
