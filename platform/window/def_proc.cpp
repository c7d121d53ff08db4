/*
 * Gives the default reaction to window messages, either a fixed answer or the work of a helper.
 * Several defaults send a further message instead of acting directly, which lets the window's own
 * procedure step in between. A press on the caption, for example, is sent as WM_SYSCOMMAND with
 * SC_MOVE, whose default then starts the drag.
 */
#include <cstring>

#include "input.h"
#include "model.h"
#include "paint.h"
#include "queue.h"
#include "tree.h"

namespace platform::window {
namespace {

void start_caption_drag(handle h) {
    detail::thread_state& ts = detail::this_thread();
    if ((ts.buttons & MK_LBUTTON) == 0) return;
    const screen_rect r = get_window_rect(h);
    ts.drag_window = h;
    // Keeps where inside the window it was grabbed: pointer 130,90 on a window at 100,80 gives
    // 30,10.
    ts.drag_grab = {ts.pointer.x - r.left, ts.pointer.y - r.top};
}

lresult_t system_command(handle h, wparam_t wparam) {
    // The low four bits are masked off because they can carry a hit-test code, as in the SC_MOVE |
    // HTCAPTION sent below.
    switch (unsigned(wparam) & 0xFFF0) {
    case SC_CLOSE: send_message(h, WM_CLOSE, 0, 0); break;
    case SC_MINIMIZE: show_window(h, SW_MINIMIZE); break;
    case SC_RESTORE: show_window(h, SW_RESTORE); break;
    case SC_MOVE: start_caption_drag(h); break;
    default: break;
    }
    return 0;
}

lresult_t keep_text(handle h, lparam_t lparam) {
    const char* text = reinterpret_cast<const char*>(lparam);
    bool top = false;
    {
        detail::tree_state& t = detail::tree();
        std::lock_guard<std::mutex> hold(t.lock);
        detail::node* n = detail::find(t, h);
        if (n == nullptr) return 0;
        n->text = text == nullptr ? std::string() : std::string(text);
        top = n->parent == no_window;
    }
    // The presenter is told only after the tree lock is released, so top carries the answer out of
    // the locked block.
    if (top) detail::tell_presenter(h);
    return 1;
}

lresult_t choose_cursor(handle h, wparam_t wparam, lparam_t lparam) {
    const handle parent = (get_style(h) & WS_CHILD) != 0 ? get_parent(h) : no_window;
    // The parent is asked first and a nonzero answer ends the matter, so an outer window can
    // override the class cursor of its children.
    if (parent != no_window && send_message(parent, WM_SETCURSOR, wparam, lparam) != 0) return 1;
    if (low_word(lparam) != HTCLIENT) return 0;
    set_cursor(get_class_info(get_class_name(h)).value_or(window_class{}).cursor);
    return 1;
}

lresult_t erase_background(handle h, wparam_t wparam) {
    const auto cls = get_class_info(get_class_name(h));
    auto dc = reinterpret_cast<platform::gdi::HDC>(wparam);
    if (!cls || !cls->background || dc == nullptr) return 0;
    const std::uint32_t rgb = *cls->background;
    // The background is 0x00RRGGBB and is split into bytes: 0x00336699 gives 0x33, 0x66, 0x99.
    platform::gdi::HBRUSH brush = platform::gdi::CreateSolidBrush(
        platform::gdi::RGB(std::uint8_t(rgb >> 16), std::uint8_t(rgb >> 8), std::uint8_t(rgb)));
    const screen_rect r = get_client_rect(h);
    const platform::gdi::RECT fill{r.left, r.top, r.right, r.bottom};
    platform::gdi::FillRect(dc, &fill, brush);
    // The brush is made anew for each erase and would leak without this.
    platform::gdi::DeleteObject(brush);
    return 1;
}

}  // namespace

lresult_t def_window_proc(handle h, unsigned id, wparam_t wparam, lparam_t lparam) {
    switch (id) {
    case WM_NCCREATE: return 1;
    case WM_SETTEXT: return keep_text(h, lparam);
    case WM_CLOSE: destroy_window(h); return 0;
    case WM_SYSCOMMAND: return system_command(h, wparam);
    case WM_NCHITTEST: return HTCLIENT;
    case WM_NCLBUTTONDOWN:
        if (wparam == HTCAPTION) send_message(h, WM_SYSCOMMAND, SC_MOVE | HTCAPTION, lparam);
        return 0;
    case WM_SETCURSOR: return choose_cursor(h, wparam, lparam);
    case WM_ERASEBKGND: return erase_background(h, wparam);
    case WM_PAINT: {
        paint_struct ps;
        if (begin_paint(h, ps)) end_paint(h, ps);
        return 0;
    }
    case WM_MOUSEWHEEL: {
        const handle parent = (get_style(h) & WS_CHILD) != 0 ? get_parent(h) : no_window;
        // A child passes the wheel upwards until some window handles it; without a parent the
        // answer is 0.
        return parent != no_window ? send_message(parent, id, wparam, lparam) : 0;
    }
    case WM_RAISE_REQUEST: detail::raise_now(h); return 0;
    default: return 0;
    }
}

}  // namespace platform::window
