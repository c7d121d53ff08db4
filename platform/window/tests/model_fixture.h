// Test windows whose procedure records every message and runs a handler the test gives.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/window/dialogs.h"
#include "platform/window/headless.h"
#include "platform/window/input.h"
#include "platform/window/messages.h"
#include "platform/window/paint.h"
#include "platform/window/queue.h"
#include "platform/window/tree.h"

namespace window_test {

namespace win = platform::window;
using win::handle;

using handler = std::function<std::optional<win::lresult_t>(handle, unsigned, win::wparam_t, win::lparam_t)>;

struct logged {
    handle window;
    unsigned id;
    win::wparam_t wparam;
    win::lparam_t lparam;
};

// Logs each message its windows receive, on whatever thread they live, so lock_ guards both the
// log and the handlers. There is one recorder for the whole process and its log carries over
// between tests; call take() before the part to be checked.
class recorder {
public:
    static recorder& get() {
        // A local static is built once even when several threads come here first, so the class is
        // registered once.
        static recorder r;
        return r;
    }

    // A window of the recording class; `h` handles messages first (nullopt: default processing).
    handle make(win::create_params p, handler h = {}) {
        p.class_name = "RecordedWindow";
        // The procedure takes ownership on WM_NCCREATE, where the pointer comes back through
        // create_param.
        auto* owned = new handler(std::move(h));
        p.create_param = owned;
        const handle made = win::create_window(p);
        return made;
    }

    // Empties the whole log even when `only` picks one window: the entries of other windows are
    // lost. ids() does the same through it.
    std::vector<logged> take(handle only = win::no_window) {
        std::lock_guard<std::mutex> hold(lock_);
        std::vector<logged> out;
        for (const logged& l : log_)
            if (only == win::no_window || l.window == only) out.push_back(l);
        log_.clear();
        return out;
    }
    std::vector<unsigned> ids(handle only, std::initializer_list<unsigned> keep = {}) {
        std::vector<unsigned> out;
        for (const logged& l : take(only))
            if (keep.size() == 0 || std::find(keep.begin(), keep.end(), l.id) != keep.end()) out.push_back(l.id);
        return out;
    }

private:
    recorder() {
        win::window_class c;
        c.name = "RecordedWindow";
        c.proc = &recorder::proc;
        c.style = win::CS_DBLCLKS;
        c.background = 0x336699;
        win::register_class(c);
    }

    static win::lresult_t proc(handle h, unsigned id, win::wparam_t wparam, win::lparam_t lparam) {
        recorder& r = get();
        handler* mine = nullptr;
        {
            // Held only for the bookkeeping. The handler runs unlocked because it may create
            // windows, send messages or call take(), all of which lock this same mutex again.
            std::lock_guard<std::mutex> hold(r.lock_);
            r.log_.push_back({h, id, wparam, lparam});
            if (id == win::WM_NCCREATE) {
                auto* p = reinterpret_cast<const win::create_params*>(lparam);
                r.handlers_[h].reset(static_cast<handler*>(p->create_param));
            }
            const auto found = r.handlers_.find(h);
            // Still valid after the unlock: the map owns the handler through a unique_ptr, so
            // adding other windows does not move it.
            if (found != r.handlers_.end()) mine = found->second.get();
        }
        std::optional<win::lresult_t> answer;
        if (mine != nullptr && *mine) answer = (*mine)(h, id, wparam, lparam);
        // Erased only after the handler has run, so it sees WM_NCDESTROY as well.
        if (id == win::WM_NCDESTROY) {
            std::lock_guard<std::mutex> hold(r.lock_);
            r.handlers_.erase(h);
        }
        return answer ? *answer : win::def_window_proc(h, id, wparam, lparam);
    }

    std::mutex lock_;
    std::vector<logged> log_;
    std::map<handle, std::unique_ptr<handler>> handlers_;
};

inline win::create_params popup(int x, int y, int w, int h, bool visible = true) {
    win::create_params p;
    p.style = win::WS_POPUP | (visible ? win::WS_VISIBLE : 0);
    p.x = x;
    p.y = y;
    p.width = w;
    p.height = h;
    return p;
}

inline win::create_params child(handle parent, int id, int x, int y, int w, int h, std::uint32_t extra = 0) {
    win::create_params p;
    p.style = win::WS_CHILD | win::WS_VISIBLE | extra;
    p.parent = parent;
    p.control_id = id;
    p.x = x;
    p.y = y;
    p.width = w;
    p.height = h;
    return p;
}

// Dispatches everything waiting now.
inline void pump() {
    win::message m;
    // Translating comes before dispatching, so the WM_CHAR of a key is in the queue before the
    // key's handler can post anything. A window that never settles its paint request would keep
    // this loop going.
    while (win::peek_message(m)) {
        win::translate_message(m);
        win::dispatch_message(m);
    }
}

// Dispatches until `done` holds or ten seconds pass.
inline bool pump_until(const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        // A short limit, because `done` may depend on another thread that sends no message here.
        win::wait_message(20);
        pump();
    }
    return true;
}

// Coordinates are those of the top-level window. This only delivers the input; the caller pumps to
// have it handled.
inline void click(handle top, int x, int y) {
    win::deliver_mouse(top, {win::mouse_action::move, win::mouse_button::none, x, y});
    win::deliver_mouse(top, {win::mouse_action::press, win::mouse_button::left, x, y});
    win::deliver_mouse(top, {win::mouse_action::release, win::mouse_button::left, x, y});
}

// The first field tells press from release.
inline void key(handle top, unsigned vk, bool shift = false) {
    win::deliver_key(top, {true, vk, shift, false, false});
    win::deliver_key(top, {false, vk, shift, false, false});
}

}  // namespace window_test
