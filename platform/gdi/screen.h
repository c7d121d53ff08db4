// The screen: the primary screen's size and pixels and the pointer's cursor, and the GDI calls that
// read them: GetSystemMetrics, BitBlt from the screen's context into a memory context, GetCursorInfo
// and DrawIcon. What backs the screen is a screen_source: by default the X11 display named by
// $DISPLAY (x11_screen.h), opened at first use; with no display the screen is 0 × 0 and reads fail.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/gdi/dc.h"

namespace platform::gdi {

struct POINT {
    int32_t x;
    int32_t y;
};

// A cursor's picture: premultiplied 0xAARRGGBB pixels, rows top-down, and its hot spot.
struct cursor_image {
    int width = 0;
    int height = 0;
    int hot_x = 0;
    int hot_y = 0;
    std::vector<uint32_t> argb;
};

struct cursor_state {
    POINT position{0, 0};  // the hot spot's position on the screen
    bool showing = false;
    std::shared_ptr<const cursor_image> image;  // null when hidden or unknown
};

class screen_source {
public:
    virtual ~screen_source() = default;
    // The screen's size in pixels; 0 × 0 when there is none.
    virtual SIZE size() = 0;
    // Copies the part (x, y, width, height) of the screen, which lies inside it, into B, G, R rows
    // (bytes_per_pixel 3) or B, G, R, 0 rows (4): the area's top row at `top_row`, the next one
    // `row_step` bytes further (negative for a bottom-up bitmap). False when the screen could not
    // be read; the rows are then unchanged.
    virtual bool read(int x, int y, int width, int height, uint8_t* top_row, ptrdiff_t row_step,
                      int bytes_per_pixel) = 0;
    // The pointer's position and cursor; false when the source cannot tell.
    virtual bool cursor(cursor_state* state) = 0;
};

// The source the calls below read. set_screen_source replaces it (null: back to the default,
// opened again at the next use); callers that hold the old one keep it alive.
std::shared_ptr<screen_source> current_screen();
void set_screen_source(std::shared_ptr<screen_source> source);

inline constexpr int SM_CXSCREEN = 0;
inline constexpr int SM_CYSCREEN = 1;
// SM_CXSCREEN, SM_CYSCREEN: the screen's width and height (0 without a screen); 0 for other
// indices.
int GetSystemMetrics(int index);

inline constexpr uint32_t SRCCOPY = 0x00CC0020;
// Source copy of (x1, y1, cx, cy) of `src` (the screen's context or a memory context) to (x, y) of
// the bitmap selected into the memory context `dst`, clipped to both. Nonzero when done; 0 for
// another raster operation, a screen destination, a context without pixels or a failed read.
int BitBlt(HDC dst, int x, int y, int cx, int cy, HDC src, int x1, int y1, uint32_t rop);

// A cursor handle: valid while it is one of the last few cursors GetCursorInfo reported.
using HCURSOR = const cursor_image*;
using HICON = HCURSOR;

inline constexpr uint32_t CURSOR_SHOWING = 0x00000001;

struct CURSORINFO {
    uint32_t cbSize;  // sizeof(CURSORINFO)
    uint32_t flags;   // CURSOR_SHOWING or 0
    HCURSOR hCursor;  // null when hidden
    POINT ptScreenPos;
};

// Nonzero when the pointer's state was read (cbSize must be sizeof(CURSORINFO)).
int GetCursorInfo(CURSORINFO* info);
// Draws the cursor with its top-left corner at (x, y) onto the bitmap selected into `dc`, blended
// by its alpha and clipped to the bitmap. 0 for a handle that is not (or no longer) a cursor's or a
// context without pixels.
int DrawIcon(HDC dc, int x, int y, HICON icon);

}  // namespace platform::gdi
