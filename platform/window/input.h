// Pointer and keyboard. Presenters (and headless tests) hand input to deliver_* (presenter.h); it
// waits in the thread's queue as raw input and becomes window messages when it reaches the front:
// pointer messages go to the capture window or the deepest shown, enabled child under the pointer
// after WM_NCHITTEST (HTCAPTION starts a caption drag through WM_NCLBUTTONDOWN and SC_MOVE; the
// dragged window moves by set_window_pos until the button is released), preceded by WM_SETCURSOR;
// keys, typed text and the input method's preedit notices go to the focus window.
#pragma once

#include <string>

#include "messages.h"
#include "presenter.h"
#include "window.h"

namespace platform::window {

// SetFocus: sends WM_KILLFOCUS to the old focus window and WM_SETFOCUS to the new one; the
// previous focus window. Windows of other threads are refused (no_window).
handle set_focus(handle h);
handle get_focus();
// GetKeyState of VK_SHIFT, VK_CONTROL and VK_MENU as they were with the last key message.
bool is_key_down(unsigned vk);
handle get_active_window();

handle set_capture(handle h);
void release_capture();
handle get_capture();

// TrackMouseEvent: TME_HOVER posts WM_MOUSEHOVER once the pointer has rested on the window (within
// 2 pixels) for hover_ms; TME_LEAVE posts WM_MOUSELEAVE when it leaves the window, at once when it
// is not over it now. TME_CANCEL ends the tracking.
bool track_mouse_event(unsigned flags, handle h, unsigned hover_ms = HOVER_DEFAULT);

// SetCursor for the window under the pointer (through the presenter); the previous shape.
cursor_shape set_cursor(cursor_shape shape);
cursor_shape get_cursor();
// GetCursorPos: the pointer's last screen position.
point get_cursor_pos();

// Input-method text for an edit: turned on while it has the focus, with its caret (client
// coordinates) for placing the candidate window.
void set_text_input(handle h, bool enabled);
void set_caret(handle h, const screen_rect& caret);
// The preedit string a top-level window's input method is composing, as the last preedit that
// reached the front of the queue left it.
std::string preedit_text(handle toplevel);

void set_clipboard_text(const std::string& utf8);
std::string clipboard_text();

}  // namespace platform::window
