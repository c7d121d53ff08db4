/*
 * Runs modal dialogs on the calling thread and handles their keys. run_modal_loop adds a record to
 * the thread's modals and pumps messages until that record is marked as ended, which
 * end_modal_loop does from a handler the loop has called. Without a filter, each message goes
 * through is_dialog_message, which uses next_tab_item to move the focus. The choosers replace the
 * owner by its top-level window and ask the current presenter.
 */
#include "dialogs.h"

#include <algorithm>
#include <vector>

#include "input.h"
#include "model.h"
#include "queue.h"
#include "tree.h"

namespace platform::window {
namespace {

void collect_tab_stops(handle parent, std::vector<handle>& out) {
    for (handle c : get_children(parent)) {
        const std::uint32_t style = get_style(c);
        // Skips the whole subtree too, so a tab stop inside a hidden or disabled container is not
        // found.
        if ((style & WS_VISIBLE) == 0 || (style & WS_DISABLED) != 0) continue;
        if ((style & WS_TABSTOP) != 0) out.push_back(c);
        if ((get_ex_style(c) & WS_EX_CONTROLPARENT) != 0) collect_tab_stops(c, out);
    }
}

bool belongs_to(handle dialog, handle h) { return h == dialog || is_child(dialog, h); }

}  // namespace

lresult_t def_dialog_proc(handle h, unsigned id, wparam_t wparam, lparam_t lparam) {
    if (id == WM_CLOSE) {
        // Closing becomes a Cancel command and the dialog's handler decides what happens;
        // def_window_proc would destroy the window at once.
        send_message(h, WM_COMMAND, make_wparam(IDCANCEL, BN_CLICKED), lparam_t(get_dlg_item(h, IDCANCEL)));
        return 0;
    }
    return def_window_proc(h, id, wparam, lparam);
}

int run_modal_loop(handle dialog, const pre_translate& filter) {
    detail::thread_state& ts = detail::this_thread();
    if (!is_window(dialog)) return -1;
    const handle owner = get_parent(dialog);
    // True only if this call does the disabling, so an owner that was already disabled, say by an
    // outer loop, stays disabled afterwards.
    const bool disabled_owner = owner != no_window && is_window_enabled(owner);
    if (disabled_owner) enable_window(owner, false);
    ts.modals.push_back({dialog, false, -1});
    // An index and not a reference, because a nested loop pushes onto the same vector and may
    // reallocate it. Nested loops remove their own record before control returns here, so the
    // index stays right.
    const std::size_t mine = ts.modals.size() - 1;
    message m;
    while (!ts.modals[mine].ended) {
        if (!get_message(m)) {
            // The quit message is posted again so that the loops outside this one see it and end
            // as well.
            post_quit_message(int(m.wparam));
            ts.modals[mine] = {dialog, true, -1};
            break;
        }
        const bool handled = filter ? filter(m) : is_dialog_message(dialog, m);
        if (!handled) {
            translate_message(m);
            dispatch_message(m);
        }
    }
    const int result = ts.modals[mine].result;
    ts.modals.erase(ts.modals.begin() + std::ptrdiff_t(mine));
    // The owner may have been destroyed while the loop ran.
    if (disabled_owner && is_window(owner)) enable_window(owner, true);
    return result;
}

// Only marks the record; the loop leaves once the current message has been handled. Ended records
// are passed over, so a second call returns false and the first result stands.
bool end_modal_loop(handle dialog, int result) {
    for (auto& m : detail::this_thread().modals)
        if (m.window == dialog && !m.ended) {
            m.ended = true;
            m.result = result;
            return true;
        }
    return false;
}

bool in_modal_loop(handle dialog) {
    for (const auto& m : detail::this_thread().modals)
        if (m.window == dialog && !m.ended) return true;
    return false;
}

handle next_tab_item(handle dialog, handle from, bool previous) {
    std::vector<handle> stops;
    collect_tab_stops(dialog, stops);
    if (stops.empty()) return no_window;
    // The focus may be on a window inside a tab stop, which then counts as that stop.
    auto at = std::find_if(stops.begin(), stops.end(), [from](handle s) { return s == from || is_child(s, from); });
    if (at == stops.end()) return previous ? stops.back() : stops.front();
    const std::size_t i = std::size_t(at - stops.begin());
    const std::size_t n = stops.size();
    // Adding n keeps the unsigned subtraction from wrapping: with three stops, previous from 0 is
    // (0 + 3 - 1) % 3 = 2.
    return stops[previous ? (i + n - 1) % n : (i + 1) % n];
}

bool is_dialog_message(handle dialog, const message& m) {
    if (m.window == no_window || !belongs_to(dialog, m.window)) return false;
    if (m.id == WM_KEYDOWN) {
        const unsigned vk = unsigned(m.wparam);
        const unsigned wants = unsigned(send_message(m.window, WM_GETDLGCODE, m.wparam, lparam_t(&m)));
        // A control can claim Tab with either flag, but Enter and Escape only with
        // DLGC_WANTMESSAGE.
        if (vk == VK_TAB && (wants & (DLGC_WANTTAB | DLGC_WANTMESSAGE)) == 0) {
            const handle next = next_tab_item(dialog, get_focus(), detail::this_thread().shift_held);
            if (next != no_window) set_focus(next);
            // Tab counts as handled even when there is no stop to move to.
            return true;
        }
        if ((vk == VK_RETURN || vk == VK_ESCAPE) && (wants & DLGC_WANTMESSAGE) == 0) {
            const int command = vk == VK_RETURN ? IDOK : IDCANCEL;
            send_message(dialog, WM_COMMAND, make_wparam(command, BN_CLICKED), lparam_t(get_dlg_item(dialog, command)));
            return true;
        }
    }
    // Dispatched here, so a caller that gets true must not dispatch the message again.
    translate_message(m);
    dispatch_message(m);
    return true;
}

std::vector<std::string> choose_files(const file_chooser_request& request) {
    file_chooser_request asked = request;
    if (const handle top = get_toplevel(request.owner); top != no_window) asked.owner = top;
    return current_presenter().choose_files(asked);
}

std::optional<std::uint32_t> choose_color(const color_chooser_request& request) {
    color_chooser_request asked = request;
    if (const handle top = get_toplevel(request.owner); top != no_window) asked.owner = top;
    return current_presenter().choose_color(asked);
}

}  // namespace platform::window
