// Dialogs: modal loops (the owner disabled while one runs, loops nested inside each other), the
// dialog keys of IsDialogMessage (Tab and Shift+Tab cycle through the tab stops, Enter is IDOK,
// Escape IDCANCEL, each unless the focused control asks for the key through WM_GETDLGCODE), and
// the dialog class "#32770" whose WM_CLOSE is IDCANCEL; the presenter's colour chooser.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "messages.h"
#include "presenter.h"
#include "window.h"

namespace platform::window {

lresult_t def_dialog_proc(handle h, unsigned id, wparam_t wparam, lparam_t lparam);

// Called for each message of a modal loop before it is dispatched; true when it was handled.
using pre_translate = std::function<bool(const message&)>;

// Runs the calling thread's messages until end_modal_loop(dialog) or the dialog's end, with its
// owner disabled meanwhile (enabled again before this returns). Each message goes to `filter`
// (is_dialog_message for the dialog when empty), then is translated and dispatched. The result
// given to end_modal_loop; -1 when the dialog was destroyed or WM_QUIT came (posted again).
int run_modal_loop(handle dialog, const pre_translate& filter = {});
// False when no modal loop of the calling thread runs for `dialog`.
bool end_modal_loop(handle dialog, int result);
bool in_modal_loop(handle dialog);

// IsDialogMessage: true when the message was for the dialog or one of its windows, and then it has
// been handled (dialog keys) or translated and dispatched.
bool is_dialog_message(handle dialog, const message& m);
// The next (or previous) shown, enabled WS_TABSTOP window of the dialog after `from`, wrapping;
// the first (last) when `from` is none of them. Children of WS_EX_CONTROLPARENT windows count.
handle next_tab_item(handle dialog, handle from, bool previous);

// The current presenter's file or folder chooser (modal), owned by the top-level window of
// `request.owner` (a child window may be given): the chosen paths, empty when cancelled.
std::vector<std::string> choose_files(const file_chooser_request& request);

// The current presenter's colour chooser (modal), owned by the top-level window of
// `request.owner` (a child window may be given): the chosen 0x00RRGGBB, none when cancelled.
std::optional<std::uint32_t> choose_color(const color_chooser_request& request);

}  // namespace platform::window
