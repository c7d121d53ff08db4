#include "brelvantopc/ui/window_helpers.h"

#include <set>

namespace win = platform::window;

namespace {

win::window_proc& system_menu_proc() {
    static win::window_proc proc = nullptr;
    return proc;
}

// A quit request taken off the queue by a filtered look goes back for the caller's loop.
bool requeue_quit(const win::message& m) {
    if (m.id != win::WM_QUIT) return false;
    win::post_quit_message(int(m.wparam));
    return true;
}

// Marks the end of what was queued when the drain began.
bool is_end_marker(const win::message& m, const void* marker) {
    return m.id == win::WM_NULL && m.lparam == reinterpret_cast<win::lparam_t>(marker);
}

// The paints that come next, each window once; stops at anything else (a message a handler
// posted, a timer, a quit request), which stays queued.
void drain_pending_paints() {
    std::set<HWND> painted;
    win::message m;
    while (win::peek_message(m, win::no_window, 0, 0, 0) && m.id == win::WM_PAINT && painted.insert(m.window).second) {
        win::peek_message(m, win::no_window, 0, 0, win::PM_REMOVE);
        win::dispatch_message(m);
    }
}

}  // namespace

void DrainThreadMessages() {
    const char marker = 0;
    win::post_thread_message(win::current_thread_id(), win::WM_NULL, 0, reinterpret_cast<win::lparam_t>(&marker));
    win::message m;
    while (win::peek_message(m, win::no_window, 0, 0, win::PM_REMOVE)) {
        if (is_end_marker(m, &marker)) break;
        if (requeue_quit(m)) return;
        // Dispatched first, translated after: a key's own handling comes before its characters.
        win::dispatch_message(m);
        win::translate_message(m);
    }
    drain_pending_paints();
}

LRESULT LayeredMenuWndProc(HWND h, UINT id, WPARAM wparam, LPARAM lparam) {
    const win::window_proc system = system_menu_proc() != nullptr ? system_menu_proc() : win::def_window_proc;
    const LRESULT result = win::call_window_proc(system, h, id, wparam, lparam);
    if (id == win::WM_CREATE) {
        const std::uint32_t exStyle = win::get_ex_style(h);
        win::set_ex_style(h, (exStyle & ~(win::WS_EX_WINDOWEDGE | win::WS_EX_DLGMODALFRAME)) | win::WS_EX_LAYERED);
        win::set_layered_attributes(h, 0, kMenuAlpha, win::LWA_ALPHA);
    }
    return result;
}

bool InstallLayeredMenus() {
    std::optional<win::window_class> menu = win::get_class_info("#32768");
    if (!menu || menu->proc == LayeredMenuWndProc) return false;
    system_menu_proc() = menu->proc;
    menu->proc = LayeredMenuWndProc;
    menu->system = false;
    return win::register_class(*menu);
}
