// A window's client area as the picture displays draw into it from any thread: a DirectDraw window
// target (platform/ddraw) and the zorv_window_surface record of zorv.h over it.
//
// The client area is the window's visible part of its top-level framebuffer (a child's part too),
// at its screen position, 32 bits B, G, R, X; 0 x 0 while the window or an ancestor is hidden or
// its top-level window is minimised. A lock holds the model's pixels lock, so the owner thread
// neither paints, presents, resizes nor destroys the window meanwhile; a lock is refused when the
// client area changed since the drawer last asked for it. Ending a lock hands the changed part to
// the owner thread, which presents it the next time it looks at its queue (at once when the owner
// drew it). A window that is gone answers "gone" to every call.
//
// One target and one record per window, made on the first lookup and kept for the process's
// life (handles are never reused, so a pointer a drawer still holds stays safe to call). One
// thread draws into a window at a time.
//
// Declared without ddraw.h and zorv.h, so that code over the class-library subset (whose HWND and
// RECT are not DirectDraw's) can hand the lookup on.
#pragma once

#include "platform/window/window.h"

namespace ddraw {
class window_target;
}
struct zorv_window_surface;

namespace platform::window {

// The target of a window of the tree; null for no window (a plain target, a hidden window, a
// window gone before the first lookup).
ddraw::window_target* client_target_of(handle h);

// The record to pass as the window to zorv_open_videoshow; its repaint invalidates the client area
// (erased) and, on the owner thread, paints it at once. Null as for client_target_of.
zorv_window_surface* client_surface_of(handle h);

}  // namespace platform::window
