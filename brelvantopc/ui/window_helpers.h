// Two helpers of the user interface's thread: emptying its message queue in place, and the window
// procedure that makes every pop-up menu window (class "#32768") semi-transparent.
#pragma once

#include "platform/mfc/afxwin.h"

// Dispatches, then translates, each message waiting in the calling thread's queue when it is
// called, and the paints pending after them; returns without waiting. Messages the handlers post
// meanwhile stay queued for the caller's loop, and a quit request stays queued. Handlers of this
// thread run inside the call.
void DrainThreadMessages();

inline constexpr std::uint8_t kMenuAlpha = 180;

// The menu windows' procedure: as the system's, but a menu window becomes layered (alpha 180)
// once created.
LRESULT LayeredMenuWndProc(HWND h, UINT id, WPARAM wparam, LPARAM lparam);
// Registers "#32768" again with LayeredMenuWndProc, keeping the system procedure for it to call.
// False when the class is not there or was replaced already.
bool InstallLayeredMenus();
