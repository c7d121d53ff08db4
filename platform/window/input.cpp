/*
 * Turns presenter input into window messages in two steps. The deliver functions pack mouse, key,
 * text and preedit events into raw queue entries; cook_input later unpacks an entry, finds its
 * target and appends the finished message to the caller's list. The target therefore depends on
 * the focus, capture and window tree at that later moment. Both steps share the thread's
 * thread_state and the thread-local preedit tables. Close, move, minimize and focus reports skip
 * the raw step and are posted as ordinary messages.
 */
#include "input.h"

#include <cstdlib>
#include <map>

#include "model.h"
#include "paint.h"
#include "queue.h"
#include "tree.h"

namespace platform::window {

using detail::thread_state;

namespace {

// Mouse entries keep x and the wheel delta in bits 32 to 63, which a 32-bit word would lose.
static_assert(sizeof(std::intptr_t) == 8, "raw input packs two 32-bit words into one message word");

struct preedit {
    std::string text;
    int cursor = 0;
};

// Preedits in force, by top-level window: cook_preedit writes them and preedit_text reads them.
// Empty text is stored as no entry.
std::map<handle, preedit>& preedits() {
    thread_local std::map<handle, preedit> p;
    return p;
}

// A preedit delivered and waiting in the queue behind the input before it, under its number.
struct delivered_preedit {
    handle toplevel;
    preedit state;
};

// A queue entry has room for two integers and not for a string, so the text stays here and the
// entry carries its number, counted up from 1.
struct waiting_preedits {
    std::map<std::uint64_t, delivered_preedit> by_number;
    std::uint64_t last = 0;
};

// One table per thread, so deliver_preedit has to run on the thread that cooks the entry; another
// thread would look in its own table.
waiting_preedits& waiting() {
    thread_local waiting_preedits w;
    return w;
}

// x takes the high half, y the low half. Going through uint32_t keeps a negative y from
// overwriting x: (5, -1) packs to 0x00000005FFFFFFFF.
std::intptr_t pack_point(int x, int y) {
    return std::intptr_t((std::uint64_t(std::uint32_t(x)) << 32) | std::uint32_t(y));
}
// Narrowing to int32_t restores the sign, so points left of or above the window come back
// negative.
int point_x(std::intptr_t v) { return std::int32_t(std::uint64_t(v) >> 32); }
int point_y(std::intptr_t v) { return std::int32_t(std::uint64_t(v) & 0xFFFFFFFF); }

// The stamped position is the pointer's before this event, because ts.pointer moves on when a
// mouse entry is cooked. False means that the entry was not queued.
bool post_raw(handle toplevel, unsigned kind, std::intptr_t wparam, std::intptr_t lparam) {
    const point at = detail::this_thread().pointer;
    return detail::post_entry(toplevel, queued_message{{kind, wparam, lparam}, no_window, detail::now_ms(), at.x, at.y});
}

unsigned key_flags(const thread_state& ts, bool shift, bool control) {
    return ts.buttons | (shift ? MK_SHIFT : 0) | (control ? MK_CONTROL : 0);
}

// The window the pointer is over for input: its deepest child, asked whether it is transparent.
handle pointer_target(handle toplevel, point client, point screen, int& hit) {
    // A disabled or hidden top-level window takes no pointer input, and neither do its children.
    if (!is_window_enabled(toplevel) || !is_window_visible(toplevel)) return no_window;
    handle h = child_window_from_point(toplevel, client);
    // HTTRANSPARENT passes the question on to the parent, up to the top-level window; when that is
    // transparent too, there is no target.
    while (h != no_window) {
        hit = int(send_message(h, WM_NCHITTEST, 0, make_lparam(screen.x, screen.y)));
        if (hit != HTTRANSPARENT) return h;
        h = h == toplevel ? no_window : get_parent(h);
    }
    return no_window;
}

// Tracking ends with the message, so a window that wants another leave has to call
// track_mouse_event again.
void post_leave(thread_state& ts) {
    post_message(ts.track_window, WM_MOUSELEAVE, 0, 0);
    ts.track_window = no_window;
    ts.track_flags = 0;
}

void follow_pointer(thread_state& ts, handle over, point screen, std::uint32_t now) {
    // post_leave clears track_window, so the next line acts just on a window that had asked for
    // hover alone.
    if (ts.track_window != no_window && ts.track_window != over && (ts.track_flags & TME_LEAVE) != 0) post_leave(ts);
    if (ts.track_window != no_window && ts.track_window != over) ts.track_window = no_window;
    ts.pointer_window = over;
    // Up to 2 pixels on each axis count as resting: from (100, 100), a move to (102, 98) keeps the
    // deadline, while (103, 100) becomes the new origin and restarts the wait.
    if (ts.track_window == over && (ts.track_flags & TME_HOVER) != 0 &&
        (std::abs(screen.x - ts.hover_origin.x) > 2 || std::abs(screen.y - ts.hover_origin.y) > 2)) {
        ts.hover_origin = screen;
        ts.hover_due = now + ts.hover_ms;
    }
}

// Keeps the grabbed point under the pointer: with drag_grab (10, 5) and the pointer at (110, 55),
// the window's corner goes to (100, 50) on the screen.
void drag_to(thread_state& ts, point screen) {
    const handle h = ts.drag_window;
    const handle parent = (get_style(h) & WS_CHILD) != 0 ? get_parent(h) : no_window;
    point at{screen.x - ts.drag_grab.x, screen.y - ts.drag_grab.y};
    // A child is placed in its parent's client coordinates.
    if (parent != no_window) at = screen_to_client(parent, at);
    set_window_pos(h, HWND_TOP, at.x, at.y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

unsigned button_bit(mouse_button b) {
    switch (b) {
    case mouse_button::left: return MK_LBUTTON;
    case mouse_button::right: return MK_RBUTTON;
    case mouse_button::middle: return MK_MBUTTON;
    default: return 0;
    }
}

// Counts on each button's messages being numbered down, up, double click: the right button's
// 0x0204 gives 0x0205 on release. Without double_clicks the second click arrives as another press.
unsigned client_message(mouse_action action, mouse_button b, bool double_clicks) {
    const unsigned base = b == mouse_button::left ? WM_LBUTTONDOWN : b == mouse_button::right ? WM_RBUTTONDOWN : WM_MBUTTONDOWN;
    switch (action) {
    case mouse_action::move: return WM_MOUSEMOVE;
    case mouse_action::press: return base;
    case mouse_action::release: return base + 1;
    case mouse_action::double_click: return double_clicks ? base + 2 : base;
    default: return 0;
    }
}

// Pointer position and buttons are updated first, whatever becomes of the event; then the first
// case that fits takes it: caption drag, leave, wheel, ordinary pointer input.
void cook_mouse(thread_state& ts, const queued_message& raw, std::vector<queued_message>& out) {
    const handle top = raw.window;
    if (!is_window(top)) return;
    // The layout of deliver_mouse: action in bits 0 to 3, button in 4 to 7, shift in 8, control in
    // 9, wheel delta in 32 to 63.
    const auto action = mouse_action(raw.posted.wparam & 0xF);
    const auto button = mouse_button((raw.posted.wparam >> 4) & 0xF);
    const bool shift = ((raw.posted.wparam >> 8) & 1) != 0;
    const bool control = ((raw.posted.wparam >> 9) & 1) != 0;
    const int wheel = std::int32_t(std::uint64_t(raw.posted.wparam) >> 32);
    const point client{point_x(raw.posted.lparam), point_y(raw.posted.lparam)};
    const point screen = client_to_screen(top, client);
    ts.pointer = screen;
    if (action == mouse_action::press || action == mouse_action::double_click) ts.buttons |= button_bit(button);
    if (action == mouse_action::release) ts.buttons &= ~button_bit(button);
    const auto cooked = [&](handle to, unsigned id, wparam_t wp, lparam_t lp) {
        out.push_back(queued_message{{id, wp, lp}, to, raw.time, screen.x, screen.y});
    };

    // A drag swallows all pointer input, including the left release that ends it. The button bits
    // above must already be current for that test.
    if (ts.drag_window != no_window) {
        if (!is_window(ts.drag_window) || (ts.buttons & MK_LBUTTON) == 0)
            ts.drag_window = no_window;
        else if (action == mouse_action::move)
            drag_to(ts, screen);
        return;
    }
    if (action == mouse_action::leave) {
        follow_pointer(ts, no_window, screen, raw.time);
        return;
    }
    if (action == mouse_action::wheel) {
        // The wheel follows the keyboard focus, not the window under the pointer.
        const handle to = ts.focus != no_window ? ts.focus : top;
        // The delta sits in the high word as 16 bits: -120 becomes 0xFF88, which y_of reads as
        // -120 and high_word as 65416.
        cooked(to, WM_MOUSEWHEEL, wparam_t(key_flags(ts, shift, control)) | wparam_t(std::uint16_t(wheel)) << 16,
               make_lparam(screen.x, screen.y));
        return;
    }

    int hit = HTCLIENT;
    handle to = no_window;
    // Capture skips the hit test, so hit stays HTCLIENT and the window gets client messages even
    // with the pointer outside it.
    if (ts.capture != no_window && is_window(ts.capture)) {
        to = ts.capture;
    } else {
        to = pointer_target(top, client, screen, hit);
    }
    // Runs before the return below, so a tracked window still gets its leave when the pointer
    // moves onto nothing.
    follow_pointer(ts, to, screen, raw.time);
    if (to == no_window) return;

    const unsigned id = client_message(action, button, get_class_info(get_class_name(to)).value_or(window_class{}).style & CS_DBLCLKS);
    // Sent at once and not queued, so the cursor is chosen before the mouse message is handed out.
    // pointer_window is already the new one, which set_cursor relies on.
    if (action == mouse_action::move || action == mouse_action::press || action == mouse_action::double_click)
        send_message(to, WM_SETCURSOR, wparam_t(to), make_lparam(hit, int(id)));
    if (hit == HTCLIENT) {
        const point local = screen_to_client(to, screen);
        cooked(to, id, key_flags(ts, shift, control), make_lparam(local.x, local.y));
    } else if (action == mouse_action::move) {
        // Outside the client area wparam is the hit code and the position stays in screen
        // coordinates. Releases and the other buttons make no message there.
        cooked(to, WM_NCMOUSEMOVE, hit, make_lparam(screen.x, screen.y));
    } else if (button == mouse_button::left && (action == mouse_action::press || action == mouse_action::double_click)) {
        cooked(to, WM_NCLBUTTONDOWN, hit, make_lparam(screen.x, screen.y));
    }
}

// Handles that are no longer windows are passed over. The last resort, top, is not checked here,
// so callers test the result.
handle key_target(thread_state& ts, handle top) {
    if (ts.focus != no_window && is_window(ts.focus)) return ts.focus;
    if (ts.active != no_window && is_window(ts.active)) return ts.active;
    return top;
}

// The preedit becomes the top-level window's when it reaches the front of the queue, and the
// window that has the focus then is told.
void cook_preedit(thread_state& ts, const queued_message& raw, std::vector<queued_message>& out) {
    auto& by_number = waiting().by_number;
    const auto found = by_number.find(std::uint64_t(raw.posted.wparam));
    // No entry means that forget_input_state_of dropped the preedit after it was queued.
    if (found == by_number.end()) return;
    const delivered_preedit delivered = std::move(found->second);
    by_number.erase(found);
    if (delivered.state.text.empty())
        preedits().erase(delivered.toplevel);
    else
        preedits()[delivered.toplevel] = delivered.state;
    // The text is stored before this notice goes out, because the message carries none and its
    // receiver reads preedit_text.
    const handle to = key_target(ts, delivered.toplevel);
    if (is_window(to)) out.push_back(queued_message{{WM_IME_COMPOSITION, 0, 0}, to, raw.time, raw.x, raw.y});
}

}  // namespace

namespace detail {

// Appends at most one message, and none when no window is left to take the input.
void cook_input(thread_state& ts, const queued_message& raw, std::vector<queued_message>& cooked) {
    if (raw.posted.message == raw_mouse) {
        cook_mouse(ts, raw, cooked);
        return;
    }
    if (raw.posted.message == raw_preedit) {
        cook_preedit(ts, raw, cooked);
        return;
    }
    const handle to = key_target(ts, raw.window);
    if (!is_window(to)) return;
    // wparam is the whole code point, so U+1F600 arrives as one WM_CHAR and not as a surrogate
    // pair.
    if (raw.posted.message == detail::raw_char) {
        cooked.push_back(queued_message{{WM_CHAR, raw.posted.wparam, 1}, to, raw.time, raw.x, raw.y});
        return;
    }
    const unsigned vk = unsigned(raw.posted.wparam & 0xFFFF);
    const bool down = ((raw.posted.wparam >> 16) & 1) != 0;
    const bool alt = ((raw.posted.wparam >> 19) & 1) != 0;
    // Updated when the key is cooked, not when it is delivered, so is_key_down agrees with the
    // message being handled.
    ts.shift_held = ((raw.posted.wparam >> 17) & 1) != 0;
    ts.control_held = ((raw.posted.wparam >> 18) & 1) != 0;
    ts.alt_held = alt;
    const unsigned id = down ? (alt ? WM_SYSKEYDOWN : WM_KEYDOWN) : (alt ? WM_SYSKEYUP : WM_KEYUP);
    cooked.push_back(queued_message{{id, wparam_t(vk), down ? 1 : lparam_t(0xC0000001)}, to, raw.time, raw.x, raw.y});
}

void check_hover(thread_state& ts, std::uint32_t now) {
    if (ts.track_window == no_window || (ts.track_flags & TME_HOVER) == 0) return;
    // The signed difference holds across a wrap of the 32-bit clock: now 5 and due 0xFFFFFFFB give
    // 10, which is due.
    if (std::int32_t(now - ts.hover_due) < 0) return;
    const handle h = ts.track_window;
    // One request yields one hover at most; a leave asked for along with it stays in force.
    ts.track_flags &= ~TME_HOVER;
    if ((ts.track_flags & TME_LEAVE) == 0) ts.track_window = no_window;
    if (ts.pointer_window != h) return;
    const point local = screen_to_client(h, ts.pointer);
    post_message(h, WM_MOUSEHOVER, ts.buttons, make_lparam(local.x, local.y));
}

// Clears the handle from the thread's input state and drops its preedits, both current and
// waiting; cook_preedit then ignores the queue entries left behind.
void forget_input_state_of(thread_state& ts, handle h) {
    for (handle* slot : {&ts.focus, &ts.active, &ts.capture, &ts.pointer_window, &ts.drag_window})
        if (*slot == h) *slot = no_window;
    if (ts.track_window == h) {
        ts.track_window = no_window;
        ts.track_flags = 0;
    }
    preedits().erase(h);
    std::erase_if(waiting().by_number, [h](const auto& entry) { return entry.second.toplevel == h; });
}

}  // namespace detail

handle set_focus(handle h) {
    thread_state& ts = detail::this_thread();
    if (h != no_window && window_thread(h) != ts.queue->id()) return no_window;
    const handle old = ts.focus;
    if (old == h) return old;
    // Set before any procedure runs, so handlers already see the new focus, and one that asks for
    // the same focus again returns early instead of recursing.
    ts.focus = h;
    if (old != no_window && is_window(old)) detail::call_proc(old, WM_KILLFOCUS, wparam_t(h), 0);
    if (h != no_window) {
        const handle top = get_toplevel(h);
        // Activation comes between the two notices, ahead of WM_SETFOCUS.
        if (ts.active != top) detail::activate_window(top);
        detail::call_proc(h, WM_SETFOCUS, wparam_t(old), 0);
    }
    return old;
}

handle get_focus() { return detail::this_thread().focus; }

bool is_key_down(unsigned vk) {
    const thread_state& ts = detail::this_thread();
    switch (vk) {
    case VK_SHIFT: return ts.shift_held;
    case VK_CONTROL: return ts.control_held;
    case VK_MENU: return ts.alt_held;
    default: return false;
    }
}
handle get_active_window() { return detail::this_thread().active; }

// The old holder is not told. cook_mouse passes over a captured handle that is no longer a window.
handle set_capture(handle h) {
    thread_state& ts = detail::this_thread();
    const handle old = ts.capture;
    ts.capture = h;
    return old;
}

void release_capture() { detail::this_thread().capture = no_window; }
handle get_capture() { return detail::this_thread().capture; }

bool track_mouse_event(unsigned flags, handle h, unsigned hover_ms) {
    thread_state& ts = detail::this_thread();
    // Cancel wins over other flags and drops hover and leave together; for a window that is not
    // tracked it changes nothing and still succeeds.
    if ((flags & TME_CANCEL) != 0) {
        if (ts.track_window == h) {
            ts.track_window = no_window;
            ts.track_flags = 0;
        }
        return true;
    }
    if (!is_window(h)) return false;
    // A hover request is dropped here, and tracking of another window goes on.
    if (ts.pointer_window != h) {
        if ((flags & TME_LEAVE) != 0) post_message(h, WM_MOUSELEAVE, 0, 0);
        return true;
    }
    // One window is tracked per thread, and a new request replaces the old flags: TME_HOVER alone
    // gives up a leave asked for earlier.
    ts.track_window = h;
    ts.track_flags = flags & (TME_HOVER | TME_LEAVE);
    ts.hover_ms = hover_ms == HOVER_DEFAULT ? 400 : hover_ms;
    ts.hover_due = detail::now_ms() + ts.hover_ms;
    ts.hover_origin = ts.pointer;
    return true;
}

namespace {
thread_local cursor_shape shown_cursor = cursor_shape::arrow;
}

cursor_shape set_cursor(cursor_shape shape) {
    thread_state& ts = detail::this_thread();
    const cursor_shape old = shown_cursor;
    shown_cursor = shape;
    // The presenter is given top-level windows, so a child is mapped to its own. With neither a
    // pointer window nor an active one, the shape is just remembered.
    const handle over = ts.pointer_window != no_window ? get_toplevel(ts.pointer_window) : ts.active;
    if (over != no_window) current_presenter().set_cursor(over, shape);
    return old;
}

cursor_shape get_cursor() { return shown_cursor; }
point get_cursor_pos() { return detail::this_thread().pointer; }

void set_text_input(handle h, bool enabled) {
    const handle top = get_toplevel(h);
    if (top != no_window) current_presenter().set_text_input(top, enabled);
}

void set_caret(handle h, const screen_rect& caret) {
    const handle top = get_toplevel(h);
    if (top == no_window) return;
    // Goes by way of the screen: for a child at (20, 30) in the top-level client area, a caret at
    // (5, 2) becomes (25, 32).
    const point at = screen_to_client(top, client_to_screen(h, {caret.left, caret.top}));
    current_presenter().set_caret(top, {at.x, at.y, at.x + caret.width(), at.y + caret.height()});
}

std::string preedit_text(handle toplevel) {
    const auto found = preedits().find(toplevel);
    return found == preedits().end() ? std::string() : found->second.text;
}

void set_clipboard_text(const std::string& utf8) { current_presenter().set_clipboard_text(utf8); }
std::string clipboard_text() { return current_presenter().clipboard_text(); }

// Presenter input.

void deliver_mouse(handle toplevel, const mouse_input& input) {
    // Action and button have four bits each. The delta passes through uint32_t so that a negative
    // one fills the high half alone.
    const std::intptr_t word = std::intptr_t(input.action) | std::intptr_t(input.button) << 4 |
                               std::intptr_t(input.shift) << 8 | std::intptr_t(input.control) << 9 |
                               std::intptr_t(std::uint64_t(std::uint32_t(input.wheel_delta)) << 32);
    post_raw(toplevel, detail::raw_mouse, word, pack_point(input.x, input.y));
}

void deliver_key(handle toplevel, const key_input& input) {
    // The mask keeps the key code out of the flag bits, 16 to 19, that cook_input reads.
    const std::intptr_t word = std::intptr_t(input.virtual_key & 0xFFFF) | std::intptr_t(input.down) << 16 |
                               std::intptr_t(input.shift) << 17 | std::intptr_t(input.control) << 18 |
                               std::intptr_t(input.alt) << 19;
    post_raw(toplevel, detail::raw_key, word, 0);
}

namespace {

// The code points of UTF-8 text; a broken sequence becomes U+FFFD.
std::vector<char32_t> code_points(const std::string& s) {
    std::vector<char32_t> out;
    for (std::size_t i = 0; i < s.size();) {
        const auto b = static_cast<unsigned char>(s[i]);
        // The lead byte tells how many bytes follow: 0xE2 gives 2, while a stray 0x80 gives -1.
        const int extra = b < 0x80 ? 0 : (b >> 5) == 6 ? 1 : (b >> 4) == 14 ? 2 : (b >> 3) == 30 ? 3 : -1;
        // i + extra is the index of the sequence's last byte, so text cut off in the middle is
        // caught before the read.
        if (extra < 0 || (extra > 0 && i + std::size_t(extra) >= s.size())) {
            out.push_back(0xFFFD);
            ++i;
            continue;
        }
        // The mask keeps the lead byte's payload bits. E2 82 AC runs through 0x2 and 0x82 to
        // 0x20AC.
        char32_t c = extra == 0 ? b : char32_t(b & (0x3F >> extra));
        bool ok = true;
        for (int k = 1; k <= extra; ++k) {
            const auto n = static_cast<unsigned char>(s[i + std::size_t(k)]);
            if ((n & 0xC0) != 0x80) ok = false;
            c = (c << 6) | (n & 0x3F);
        }
        out.push_back(ok ? c : 0xFFFD);
        // A broken sequence is left by one byte only, so what follows is still read: C3 41 gives
        // U+FFFD and then A.
        i += ok ? std::size_t(extra) + 1 : 1;
    }
    return out;
}

}  // namespace

void deliver_text(handle toplevel, const std::string& utf8) {
    for (char32_t c : code_points(utf8)) post_raw(toplevel, detail::raw_char, wparam_t(c), 0);
}

void deliver_preedit(handle toplevel, const std::string& utf8, int cursor) {
    waiting_preedits& w = waiting();
    const std::uint64_t number = ++w.last;
    // Stored before posting so the entry finds it; if the post is refused, nothing would ever
    // collect it, hence the erase.
    w.by_number[number] = {toplevel, {utf8, cursor}};
    if (!post_raw(toplevel, detail::raw_preedit, std::intptr_t(number), 0)) w.by_number.erase(number);
}

void deliver_close(handle toplevel) { post_message(toplevel, WM_SYSCOMMAND, SC_CLOSE, 0); }

void deliver_moved(handle toplevel, const screen_rect& rect) {
    {
        detail::tree_state& t = detail::tree();
        // The lock covers the change to the tree and is released before the messages are posted.
        std::lock_guard<std::mutex> hold(t.lock);
        detail::node* n = detail::find(t, toplevel);
        if (n == nullptr || n->parent != no_window) return;
        // Compared before rect is overwritten. A pure move keeps the framebuffer; a new size needs
        // another one and a full repaint.
        const bool sized = rect.width() != n->rect.width() || rect.height() != n->rect.height();
        n->rect = rect;
        if (sized) {
            detail::resize_framebuffer_locked(*n);
            detail::invalidate_locked(t, *n, {0, 0, rect.width(), rect.height()}, true);
        }
    }
    post_message(toplevel, WM_MOVE, 0, make_lparam(rect.left, rect.top));
    post_message(toplevel, WM_SIZE, SIZE_RESTORED, make_lparam(rect.width(), rect.height()));
}

void deliver_minimized(handle toplevel, bool minimized) {
    if (minimized == is_iconic(toplevel)) return;
    post_message(toplevel, WM_SYSCOMMAND, minimized ? SC_MINIMIZE : SC_RESTORE, 0);
}

// A loss reported after another window became active is ignored, so the order gain B, lose A
// leaves B active. ts.focus is not touched.
void deliver_focus(handle toplevel, bool focused) {
    thread_state& ts = detail::this_thread();
    if (focused) {
        if (ts.active != toplevel) {
            ts.active = toplevel;
            post_message(toplevel, WM_ACTIVATE, WA_ACTIVE, 0);
        }
    } else if (ts.active == toplevel) {
        ts.active = no_window;
        post_message(toplevel, WM_ACTIVATE, WA_INACTIVE, 0);
    }
}

}  // namespace platform::window
