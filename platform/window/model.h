// Inside the window model (not included from outside platform/window): the window tree's nodes,
// each thread's state, and access to a target's queues.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "messages.h"
#include "paint.h"
#include "presenter.h"
#include "tree.h"
#include "window.h"

namespace platform::window {

// A send from another thread: the receiver runs it and answers; the sender waits on its own queue.
struct sent_message {
    handle window = no_window;
    unsigned id = 0;
    wparam_t wparam = 0;
    lparam_t lparam = 0;
    lresult_t result = 0;
    bool done = false;       // under reply_to's lock
    target* reply_to = nullptr;
};

struct queue_access {
    static std::mutex& lock(target& t) { return t.lock_; }
    static std::condition_variable& arrived(target& t) { return t.arrived_; }
    static std::deque<queued_message>& posted(target& t) { return t.queue_; }
    static std::deque<std::shared_ptr<sent_message>>& sent(target& t) { return t.sent_; }
    static void set_presented(target& t) { t.presented_.store(true); }
    static bool presented(const target& t) { return t.presented_.load(std::memory_order_relaxed); }
    static void notify(target& t) { t.notify(); }
    // Under the target's lock with every insertion; read without it by the owner's quick check.
    static void mark_queued(target& t) { t.maybe_queued_.store(true, std::memory_order_release); }
    static bool maybe_queued(const target& t) { return t.maybe_queued_.load(std::memory_order_acquire); }
    static void mark_empty(target& t) { t.maybe_queued_.store(false, std::memory_order_relaxed); }
    static void push_entry(target& t, const queued_message& m);
};

namespace detail {

// Raw input waiting in a queue, cooked into window messages when it reaches the front.
inline constexpr unsigned raw_mouse = 0x7F10;
inline constexpr unsigned raw_key = 0x7F11;
inline constexpr unsigned raw_char = 0x7F12;
inline constexpr unsigned raw_preedit = 0x7F13;

std::uint32_t now_ms();
// When a timer set or ticking at `now` is next due: one millisecond late rather than early, as
// now_ms lags the clock by up to that much.
inline std::uint32_t timer_due(std::uint32_t now, std::uint32_t interval) { return now + interval + 1; }

// Rectangles: the common part (empty when none), emptiness, the smallest rectangle holding both.
inline screen_rect intersect(const screen_rect& a, const screen_rect& b) {
    screen_rect r{std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right), std::min(a.bottom, b.bottom)};
    if (r.right <= r.left || r.bottom <= r.top) return {};
    return r;
}
inline bool empty(const screen_rect& r) { return r.right <= r.left || r.bottom <= r.top; }
inline screen_rect unite(const screen_rect& a, const screen_rect& b) {
    if (empty(a)) return b;
    if (empty(b)) return a;
    return {std::min(a.left, b.left), std::min(a.top, b.top), std::max(a.right, b.right), std::max(a.bottom, b.bottom)};
}

// The registry of window.cpp: handles of targets and of windows, each with the queue it posts to.
handle next_handle();
void register_window(handle h, target* queue);
void unregister_window(handle h);
// Queues a prepared entry on the queue of `to` (a window or a target); false when gone.
bool post_entry(handle to, queued_message entry);
// Hands a cross-thread send to the queue of the thread that owns `to`; false when gone.
bool push_sent(handle to, const std::shared_ptr<sent_message>& send);

struct thread_state;

struct node {
    handle id = no_window;
    handle parent = no_window;     // children only
    handle owner = no_window;      // top-level windows: the owner's top-level window
    thread_state* thread = nullptr;
    target* queue = nullptr;
    std::string class_name;
    window_proc proc = nullptr;
    std::intptr_t user_data = 0;
    std::uint32_t style = 0;
    std::uint32_t ex_style = 0;
    int control_id = 0;
    screen_rect rect;              // parent's client coordinates for children, the screen's for top-level
    std::string text;
    std::vector<handle> children;  // z-order, top first (creation order)
    bool hidden_device_window = false;  // made by create_hidden_window: never presented
    bool destroying = false;
    // Painting.
    bool needs_paint = false;
    bool needs_erase = false;
    screen_rect update;            // client coordinates
    // Top-level windows. The framebuffer's pixels are under pixels_lock(); the vector itself and
    // its size change under both locks.
    std::vector<std::uint8_t> framebuffer;
    int fb_width = 0;
    int fb_height = 0;
    std::uint64_t fb_generation = 0;  // counts reallocations
    screen_rect drawn;                // drawn by another thread, to be presented by the owner
    bool minimized = false;
    std::shared_ptr<const window_icon> icon;  // top-level windows
    std::uint32_t raise_serial = 0;  // top-level windows: grows at each raise to the top of the band
    std::uint8_t opacity = 255;
    bool color_keyed = false;
    std::uint32_t color_key = 0;
    bool presented = false;        // the presenter was told of it
};

struct timer_entry {
    handle window = no_window;
    std::uintptr_t id = 0;
    std::uint32_t interval = 0;
    std::uint32_t due = 0;
};

struct thread_state {
    thread_state();
    ~thread_state();

    std::unique_ptr<target> queue;
    const std::thread::id os_thread = std::this_thread::get_id();
    bool quit = false;
    int quit_code = 0;
    std::vector<timer_entry> timers;
    std::atomic<bool> paint_pending{false};  // some window of this thread may need WM_PAINT
    std::atomic<bool> present_pending{false};  // some window of this thread has a `drawn` part
    handle focus = no_window;
    handle active = no_window;
    handle capture = no_window;
    // Pointer.
    handle pointer_window = no_window;
    point pointer{};
    unsigned buttons = 0;          // MK_ flags of the buttons held
    bool shift_held = false;       // modifiers with the last key
    bool control_held = false;
    bool alt_held = false;
    // TrackMouseEvent.
    handle track_window = no_window;
    unsigned track_flags = 0;
    std::uint32_t hover_ms = 10;
    std::uint32_t hover_due = 0;
    point hover_origin{};
    // Caption drag (SC_MOVE).
    handle drag_window = no_window;
    point drag_grab{};             // pointer minus the window's screen origin
    // Modal loops, innermost last: window and its result once ended.
    struct modal { handle window; bool ended; int result; };
    std::vector<modal> modals;
};

thread_state& this_thread();

// The tree, under one lock. Window procedures are never called with it held.
struct tree_state {
    std::mutex lock;
    std::unordered_map<handle, std::unique_ptr<node>> nodes;
    std::vector<handle> toplevels;  // z-order, top first
    std::map<std::string, window_class> classes;
    handle main_window = no_window;
};
tree_state& tree();

// The lock over every framebuffer's pixels: the owner thread paints and presents under it, other
// threads draw under it. Taken after the tree lock, never before it.
std::mutex& pixels_lock();

// Under the tree lock.
node* find(tree_state& t, handle h);
handle toplevel_of(tree_state& t, handle h);
point screen_origin(tree_state& t, const node& n);
bool shown(tree_state& t, const node& n);  // it and every ancestor visible
toplevel_state toplevel_state_of(const node& n);
// Marks the client rectangle `r` of `n` and of every child it overlaps for repainting.
void invalidate_locked(tree_state& t, node& n, const screen_rect& r, bool erase);
// Where the client area of `n` lies in its top-level framebuffer and its visible part there.
paint_surface surface_locked(tree_state& t, node& n);
// Gives a top-level window a zeroed framebuffer of its size when the size changed.
void resize_framebuffer_locked(node& n);
// Presents what other threads drew into this thread's windows (paint.cpp).
void present_drawn(thread_state& ts);
// Presents the framebuffer part `dirty` of a top-level window, under the pixels lock.
void present_part(handle toplevel, const screen_rect& dirty);

// The window procedure of `h` or nullptr (its window gone).
window_proc proc_of(handle h);
// Sends on the caller's thread: calls the window procedure of `h` directly.
lresult_t call_proc(handle h, unsigned id, wparam_t wparam, lparam_t lparam);

// Input cooking (input.cpp): turns a raw entry into window messages, queued at the front.
void cook_input(thread_state& ts, const queued_message& raw, std::vector<queued_message>& cooked);
// Pointer hover deadline: posts WM_MOUSEHOVER when due. Returns the next deadline or 0.
void check_hover(thread_state& ts, std::uint32_t now);
// The paint message a thread has waiting, if any (paint.cpp).
std::optional<handle> window_needing_paint(thread_state& ts);
void tell_presenter(handle toplevel);
void raise_now(handle h);
void activate_window(handle h);
// Serves the sends waiting on this thread's queue.
void serve_sent(thread_state& ts);
void forget_timers_of(thread_state& ts, handle h);
void forget_input_state_of(thread_state& ts, handle h);

}  // namespace detail
}  // namespace platform::window
