// Each thread's message queue: posted messages and thread messages in posted order, sends from
// other threads (served before posted messages, and while the thread itself waits in a send), the
// quit request, paint requests and timers, in that order of priority. A thread's first call here
// (or its first window) makes its queue; its windows end when it ends.
#pragma once

#include <cstdint>

#include "messages.h"
#include "window.h"

namespace platform::window {

// The calling thread's queue; post_thread_message to it reaches get_message with window no_window.
thread_id current_thread_id();

// Waits for a message of the calling thread for `filter` (the window or one of its children; all
// when no_window) with an id in [first, last] (all when both are 0). False when it is WM_QUIT.
// Filtered calls leave raw input waiting until an unfiltered call cooks it.
bool get_message(message& out, handle filter = no_window, unsigned first = 0, unsigned last = 0);
// As get_message without waiting; false when nothing waits. PM_REMOVE takes it off the queue.
bool peek_message(message& out, handle filter = no_window, unsigned first = 0, unsigned last = 0,
                  unsigned remove = PM_REMOVE);
// Waits up to timeout_ms for something to retrieve (serving sends meanwhile); true when there is.
bool wait_message(int timeout_ms);
// WM_KEYDOWN of Backspace, Tab, Enter and Escape puts their WM_CHAR next in the queue.
bool translate_message(const message& m);
// Calls the window procedure of m.window; 0 for thread messages and gone windows.
lresult_t dispatch_message(const message& m);

// Calls the window's procedure on its own thread and returns its answer: directly on the caller's
// thread, otherwise through that thread's queue while the caller serves sends made to it. 0 when
// the window is gone or its thread ends first.
lresult_t send_message(handle h, unsigned id, wparam_t wparam, lparam_t lparam);
// get_message answers false once the queue has no posted message left.
void post_quit_message(int code);

// WM_TIMER (wParam = id) to a window of the calling thread every `ms` milliseconds (10 at least),
// made when nothing else waits; one per period however late. Replaces a timer of the same id.
// 0 when the window is not the caller's.
std::uintptr_t set_timer(handle h, std::uintptr_t id, unsigned ms);
bool kill_timer(handle h, std::uintptr_t id);

}  // namespace platform::window
