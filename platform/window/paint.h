// Painting. Each top-level window owns a BGRA framebuffer of its size; its children paint into it
// at their place. Invalidated areas collect per window (a window's area covers its children's
// there too, so parents paint before children); get_message hands out WM_PAINT when nothing else
// waits, and begin_paint sends WM_ERASEBKGND first when the area asked for erasing. end_paint
// presents the painted part.
//
// Drawing goes through platform/gdi: begin_paint and get_dc give a memory device context with a
// 32-bit top-down DIB section of the window's client size, holding what the framebuffer shows
// there (so transparent drawing lands on the parent's picture); end_paint and release_dc copy the
// part the window may change back into the framebuffer (opaque) and present it.
#pragma once

#include <cstdint>

#include "messages.h"
#include "platform/gdi/dc.h"
#include "presenter.h"
#include "window.h"

namespace platform::window {

// Where a window paints: the top-level framebuffer, the window's client origin in it, and the
// part it may change (framebuffer coordinates: the window within its ancestors, within the area
// being painted). Valid until the top-level window is resized or destroyed.
struct paint_surface {
    std::uint8_t* pixels = nullptr;
    int width = 0;
    int height = 0;
    int stride = 0;
    point origin{};
    screen_rect clip;
};

struct paint_struct {
    platform::gdi::HDC hdc = nullptr;  // client coordinates
    paint_surface surface;
    screen_rect paint;   // client coordinates
    bool erase = false;  // WM_ERASEBKGND was not handled
};

// BeginPaint: takes the window's invalid area (the window is valid afterwards) and sends
// WM_ERASEBKGND (wParam = ps.hdc) when it asked for erasing. False for a gone window.
bool begin_paint(handle h, paint_struct& ps);
// EndPaint: hands the painted part to the presenter.
void end_paint(handle h, const paint_struct& ps);
// GetDC: a context over the window's whole client area, for drawing outside WM_PAINT; nullptr for
// a gone window. release_dc puts the drawing into the framebuffer and presents it.
platform::gdi::HDC get_dc(handle h);
void release_dc(handle h, platform::gdi::HDC dc);
// Where the window's client area lies in its top-level framebuffer.
paint_surface get_window_surface(handle h);

// InvalidateRect (nullptr: the whole client area).
void invalidate_rect(handle h, const screen_rect* r, bool erase);
void validate_rect(handle h, const screen_rect* r);
// The invalid area's bounds; false when the window is valid.
bool get_update_rect(handle h, screen_rect& r);
// UpdateWindow: sends WM_PAINT now when the window is invalid.
void update_window(handle h);
// RedrawWindow with RDW_INVALIDATE, RDW_ERASE, RDW_ALLCHILDREN and RDW_UPDATENOW.
bool redraw_window(handle h, const screen_rect* r, unsigned flags);

// A top-level window's framebuffer, valid until it is resized or destroyed.
framebuffer_view framebuffer(handle toplevel);

}  // namespace platform::window
