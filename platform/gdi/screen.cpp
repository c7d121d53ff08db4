/*
 * Copies screen or bitmap pixels into a memory context's bitmap and draws cursors over them. The
 * calls reach the screen through current_screen, which opens the source at first use and shares
 * it. BitBlt clips an area against source and destination, then reads from the screen source or
 * copies rows between bitmaps. GetCursorInfo keeps the cursor image in a small ring and gives out
 * its address, which DrawIcon later looks up there, so a handle has to come from the first before
 * the second can use it.
 */
#include "platform/gdi/screen.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>

#include "platform/gdi/x11_screen.h"

namespace platform::gdi {

namespace {

// What the screen is without a display: nothing to read.
class no_screen final : public screen_source {
public:
    SIZE size() override { return {0, 0}; }
    bool read(int, int, int, int, uint8_t*, ptrdiff_t, int) override { return false; }
    bool cursor(cursor_state*) override { return false; }
};

std::mutex g_screen_lock;
std::shared_ptr<screen_source> g_screen;

// The cursors GetCursorInfo handed out lately: their handles stay valid while they are here.
std::mutex g_cursors_lock;
std::array<std::shared_ptr<const cursor_image>, 8> g_cursors;
size_t g_next_cursor = 0;

// A cursor already kept gives the same handle again and stays in its slot. A new one replaces the
// slot filled longest ago, so the ninth distinct cursor ends the first one's handle.
HCURSOR keep_cursor(const std::shared_ptr<const cursor_image>& image) {
    std::lock_guard<std::mutex> hold(g_cursors_lock);
    for (const auto& kept : g_cursors) {
        if (kept == image) return kept.get();
    }
    g_cursors[g_next_cursor] = image;
    g_next_cursor = (g_next_cursor + 1) % g_cursors.size();
    return image.get();
}

// Compares addresses only, so a stale handle is not dereferenced. The shared pointer returned
// keeps the image alive while DrawIcon uses it, even if its slot is refilled meanwhile.
std::shared_ptr<const cursor_image> find_cursor(HCURSOR handle) {
    std::lock_guard<std::mutex> hold(g_cursors_lock);
    for (const auto& kept : g_cursors) {
        if (kept != nullptr && kept.get() == handle) return kept;
    }
    return nullptr;
}

// The overlap of a copy of (cx, cy) from (sx, sy) in a source of sw × sh to (dx, dy) in a
// destination of dw × dh; false when nothing overlaps.
struct copy_area {
    int sx, sy, dx, dy, width, height;
};

// Each axis first moves both starts forward by the larger negative offset, then cuts the length to
// what remains on either side. With source -2, destination 3, length 10 and limits 100 and 8, the
// shift is 2, giving 0, 5 and a length of min(8, 100, 3) = 3.
bool clip_copy(copy_area* a, int sw, int sh, int dw, int dh) {
    auto clip_axis = [](int* s, int* d, int* n, int s_limit, int d_limit) {
        const int shift = std::max({0, -*s, -*d});
        *s += shift;
        *d += shift;
        *n -= shift;
        *n = std::min({*n, s_limit - *s, d_limit - *d});
        return *n > 0;
    };
    return clip_axis(&a->sx, &a->dx, &a->width, sw, dw) && clip_axis(&a->sy, &a->dy, &a->height, sh, dh);
}

int bytes_per_pixel(const bitmap_object* bitmap) { return bitmap->bpp() / 8; }

ptrdiff_t row_step(const bitmap_object* bitmap) { return bitmap->bottom_up() ? -bitmap->stride() : bitmap->stride(); }

bool has_pixels(HDC dc) {
    return dc != nullptr && !dc->is_screen() && dc->bitmap() != nullptr && dc->bitmap()->bits() != nullptr &&
           (dc->bitmap()->bpp() == 24 || dc->bitmap()->bpp() == 32);
}

int copy_from_screen(bitmap_object* target, copy_area a) {
    const std::shared_ptr<screen_source> screen = current_screen();
    const SIZE size = screen->size();
    // Clipping also meets screen_source::read's demand that the area lie inside the screen.
    if (!clip_copy(&a, size.cx, size.cy, target->width(), target->height())) {
        return 1;  // nothing of the screen falls there
    }
    const int bpp = bytes_per_pixel(target);
    uint8_t* top_row = target->row(a.dy) + static_cast<ptrdiff_t>(a.dx) * bpp;
    return screen->read(a.sx, a.sy, a.width, a.height, top_row, row_step(target), bpp) ? 1 : 0;
}

int copy_between_bitmaps(bitmap_object* target, bitmap_object* source, copy_area a) {
    if (!clip_copy(&a, source->width(), source->height(), target->width(), target->height())) {
        return 1;
    }
    const int in_bpp = bytes_per_pixel(source), out_bpp = bytes_per_pixel(target);
    std::vector<uint8_t> row(static_cast<size_t>(a.width) * in_bpp);
    // Rows go through a buffer, in the order that leaves an overlapping copy within one bitmap intact.
    const bool upwards = source == target && a.dy > a.sy;
    for (int i = 0; i < a.height; ++i) {
        // Copying from row 0 down to row 2 with height 4 takes rows 3, 2, 1, 0, so row 3 is read
        // before row 1 is written over it.
        const int j = upwards ? a.height - 1 - i : i;
        std::memcpy(row.data(), source->row(a.sy + j) + static_cast<ptrdiff_t>(a.sx) * in_bpp, row.size());
        uint8_t* out = target->row(a.dy + j) + static_cast<ptrdiff_t>(a.dx) * out_bpp;
        if (in_bpp == out_bpp) {
            std::memcpy(out, row.data(), row.size());
            continue;
        }
        for (int x = 0; x < a.width; ++x) {
            std::memcpy(out + x * out_bpp, row.data() + x * in_bpp, 3);
            if (out_bpp == 4) out[x * 4 + 3] = 0;
        }
    }
    return 1;
}

// The source is already multiplied by alpha, so only the destination is scaled: source 128 with
// alpha 128 over 200 gives 128 + 200 * 127 / 255 = 227. The cap catches sums above 255 from pixels
// that are not properly premultiplied.
uint8_t over(uint8_t source, uint8_t destination, uint32_t alpha) {
    const uint32_t value = source + destination * (255u - alpha) / 255u;
    return static_cast<uint8_t>(std::min(value, 255u));
}

}  // namespace

// Opening happens under the lock, so threads arriving together share one source. A failed open is
// remembered as no_screen until set_screen_source is called.
std::shared_ptr<screen_source> current_screen() {
    std::lock_guard<std::mutex> hold(g_screen_lock);
    if (g_screen == nullptr) {
        std::shared_ptr<screen_source> x11 = open_x11_screen(nullptr);
        g_screen = x11 != nullptr ? x11 : std::make_shared<no_screen>();
    }
    return g_screen;
}

void set_screen_source(std::shared_ptr<screen_source> source) {
    std::lock_guard<std::mutex> hold(g_screen_lock);
    g_screen = std::move(source);
}

int GetSystemMetrics(int index) {
    if (index != SM_CXSCREEN && index != SM_CYSCREEN) {
        return 0;
    }
    const SIZE size = current_screen()->size();
    return index == SM_CXSCREEN ? size.cx : size.cy;
}

int BitBlt(HDC dst, int x, int y, int cx, int cy, HDC src, int x1, int y1, uint32_t rop) {
    if (rop != SRCCOPY || !has_pixels(dst) || src == nullptr || cx <= 0 || cy <= 0) {
        return 0;
    }
    const copy_area area{x1, y1, x, y, cx, cy};
    // Tested before has_pixels, which turns down the screen's context.
    if (src->is_screen()) {
        return copy_from_screen(dst->bitmap(), area);
    }
    if (!has_pixels(src)) {
        return 0;
    }
    return copy_between_bitmaps(dst->bitmap(), src->bitmap(), area);
}

int GetCursorInfo(CURSORINFO* info) {
    if (info == nullptr || info->cbSize != sizeof(CURSORINFO)) {
        return 0;
    }
    cursor_state state;
    if (!current_screen()->cursor(&state)) {
        return 0;
    }
    info->flags = state.showing ? CURSOR_SHOWING : 0;
    // A visible pointer whose image is unknown keeps CURSOR_SHOWING with a null handle.
    info->hCursor = state.showing && state.image != nullptr ? keep_cursor(state.image) : nullptr;
    info->ptScreenPos = state.position;
    return 1;
}

int DrawIcon(HDC dc, int x, int y, HICON icon) {
    const std::shared_ptr<const cursor_image> image = find_cursor(icon);
    if (image == nullptr || !has_pixels(dc)) {
        return 0;
    }
    bitmap_object* target = dc->bitmap();
    copy_area a{0, 0, x, y, image->width, image->height};
    if (!clip_copy(&a, image->width, image->height, target->width(), target->height())) {
        return 1;
    }
    const int bpp = bytes_per_pixel(target);
    for (int j = 0; j < a.height; ++j) {
        const uint32_t* in = image->argb.data() + static_cast<size_t>(a.sy + j) * image->width + a.sx;
        uint8_t* out = target->row(a.dy + j) + static_cast<ptrdiff_t>(a.dx) * bpp;
        for (int i = 0; i < a.width; ++i, out += bpp) {
            // The fourth byte of a 32-bit target is left as it was.
            const uint32_t p = in[i], alpha = p >> 24;
            out[0] = over(static_cast<uint8_t>(p), out[0], alpha);
            out[1] = over(static_cast<uint8_t>(p >> 8), out[1], alpha);
            out[2] = over(static_cast<uint8_t>(p >> 16), out[2], alpha);
        }
    }
    return 1;
}

}  // namespace platform::gdi
