/*
 * Implements device contexts over reference-counted objects. Each context starts with the shared
 * stock bitmap and font, and selecting an object raises its selections count while lowering that
 * of the one it replaces. DeleteObject relies on that count to refuse objects in use, so every
 * change of a context's selection has to keep it balanced. Drawing goes through the context to its
 * selected bitmap, whose row lookup hides the storage order.
 */
#include "platform/gdi/dc.h"

#include <algorithm>
#include <cstring>

namespace platform::gdi {

bitmap_object* bitmap_object::stock() {
    // The one shared instance keeps the default 1 × 1 size and no pixel storage, so bits() and
    // row() give null for it.
    static bitmap_object one_pixel(true);
    return &one_pixel;
}

bitmap_object* bitmap_object::create_dib(int width, int height, int bpp, bool bottom_up) {
    if (width <= 0 || height <= 0 || width > max_bitmap_side || height > max_bitmap_side ||
        (bpp != 24 && bpp != 32)) {
        return nullptr;
    }
    auto* bitmap = new bitmap_object(false);
    bitmap->width_ = width;
    bitmap->height_ = height;
    bitmap->bpp_ = bpp;
    // Rounds the row up to a multiple of 4 bytes: 5 pixels at 24 bits take 15 bytes and get a
    // stride of 16, while 32-bit rows already fit.
    bitmap->stride_ = (width * (bpp / 8) + 3) / 4 * 4;
    bitmap->bottom_up_ = bottom_up;
    // Multiplied as size_t; the largest accepted bitmap, 16384 square at 32 bits, takes 1 GiB.
    bitmap->bits_.assign(static_cast<size_t>(bitmap->stride_) * static_cast<size_t>(height), 0);
    return bitmap;
}

uint8_t* bitmap_object::row(int y) {
    if (bits_.empty() || y < 0 || y >= height_) {
        return nullptr;
    }
    // With height 10 and bottom-up storage, picture row 0 is stored row 9.
    const int stored = bottom_up_ ? height_ - 1 - y : y;
    return bits_.data() + static_cast<size_t>(stored) * static_cast<size_t>(stride_);
}

font_object* font_object::stock() {
    static const LOGFONTW system_font = {16, 0, 0, 0, 400, 0, 0, 0, 0, 0, 0, 0, 0, {L's', L'a', L'n', L's'}};
    static font_object font(system_font, true);
    return &font;
}

device_context::device_context(dc_kind kind)
    : kind_(kind), bitmap_(bitmap_object::stock()), font_(font_object::stock()) {
    // Stock objects are counted too, so the decrements in the destructor and in swap_selection
    // need no special case for them.
    bitmap_->selections.fetch_add(1);
    font_->selections.fetch_add(1);
}

device_context::~device_context() {
    bitmap_->selections.fetch_sub(1);
    font_->selections.fetch_sub(1);
    // There is no stock brush, so this stays null until one is selected.
    if (brush_ != nullptr) {
        brush_->selections.fetch_sub(1);
    }
}

namespace {

// Takes `object` into `slot`, giving back what was there.
template <typename T>
T* swap_selection(T*& slot, T* object) {
    T* previous = slot;
    // Raised before the old one is lowered, so reselecting the same font or brush goes from 1 to 2
    // and back without touching 0.
    object->selections.fetch_add(1);
    slot = object;
    if (previous != nullptr) {
        previous->selections.fetch_sub(1);
    }
    return previous;
}

}  // namespace

// The caller passes a non-null object; its kind decides the cast and the slot. Fonts and brushes
// may be selected into several contexts at once, bitmaps other than the stock one may not.
gdi_object* device_context::select(gdi_object* object) {
    switch (object->kind()) {
        case object_kind::bitmap: {
            auto* bitmap = static_cast<bitmap_object*>(object);
            if (is_screen()) {
                return nullptr;
            }
            // Has to come before the in-use test, which would otherwise refuse the bitmap because
            // of this context's own selection.
            if (bitmap == bitmap_) {
                return bitmap_;
            }
            // A DIB section lives in one context at a time.
            if (!bitmap->is_stock() && bitmap->selections.load() > 0) {
                return nullptr;
            }
            return swap_selection(bitmap_, bitmap);
        }
        case object_kind::font:
            return swap_selection(font_, static_cast<font_object*>(object));
        case object_kind::brush:
            return swap_selection(brush_, static_cast<brush_object*>(object));
    }
    return nullptr;
}

HDC GetDC(std::nullptr_t) { return new device_context(dc_kind::screen); }

// Accepts only screen contexts, as DeleteDC accepts only memory ones; the wrong kind gives 0 and
// stays alive. Each GetDC allocates a new context, so each needs its own release.
int ReleaseDC(std::nullptr_t, HDC dc) {
    if (dc == nullptr || !dc->is_screen()) {
        return 0;
    }
    delete dc;
    return 1;
}

HDC CreateCompatibleDC(HDC) { return new device_context(dc_kind::memory); }

int DeleteDC(HDC dc) {
    if (dc == nullptr || dc->is_screen()) {
        return 0;
    }
    delete dc;
    return 1;
}

HBITMAP CreateDIBSection(HDC, const BITMAPINFO* info, uint32_t usage, void** bits, void* section,
                         uint32_t offset) {
    // Cleared first, so every refusal below leaves the caller with a null pixel pointer.
    if (bits != nullptr) {
        *bits = nullptr;
    }
    if (info == nullptr || usage != DIB_RGB_COLORS || section != nullptr || offset != 0) {
        return nullptr;
    }
    const BITMAPINFOHEADER& header = info->bmiHeader;
    // INT32_MIN is refused because its negation does not fit an int32_t. Width, zero height and
    // bit depth are left to create_dib to check.
    if (header.biSize < sizeof(BITMAPINFOHEADER) || header.biPlanes != 1 || header.biCompression != BI_RGB ||
        header.biHeight == INT32_MIN) {
        return nullptr;
    }
    const bool bottom_up = header.biHeight > 0;
    bitmap_object* bitmap =
        bitmap_object::create_dib(header.biWidth, bottom_up ? header.biHeight : -header.biHeight,
                                  header.biBitCount, bottom_up);
    if (bitmap != nullptr && bits != nullptr) {
        *bits = bitmap->bits();
    }
    return bitmap;
}

HFONT CreateFontIndirectW(const LOGFONTW* description) {
    if (description == nullptr) {
        return nullptr;
    }
    LOGFONTW copy = *description;
    // Forces a terminator into the copy: a name filling all 32 places is cut to 31 characters.
    copy.lfFaceName[LF_FACESIZE - 1] = L'\0';
    return new font_object(copy);
}

// Drops the top byte, so 0xFF0000FF is kept as 0x000000FF, plain red.
HBRUSH CreateSolidBrush(COLORREF color) { return new brush_object(color & 0x00FFFFFF); }

HGDIOBJ SelectObject(HDC dc, HGDIOBJ object) {
    if (dc == nullptr || object == nullptr) {
        return nullptr;
    }
    return dc->select(object);
}

int DeleteObject(HGDIOBJ object) {
    if (object == nullptr) {
        return 0;
    }
    // Tested before the count, since a stock object may well be selected; the call reports success
    // and frees nothing.
    if (object->is_stock()) {
        return 1;
    }
    if (object->selections.load() > 0) {
        return 0;
    }
    delete object;
    return 1;
}

namespace {

int get_bitmap(bitmap_object* bitmap, int size, void* out) {
    BITMAP description = {};
    description.bmWidth = bitmap->width();
    description.bmHeight = bitmap->height();
    description.bmWidthBytes = bitmap->stride();
    description.bmPlanes = 1;
    description.bmBitsPixel = uint16_t(bitmap->bpp());
    description.bmBits = bitmap->bits();
    // The buffer size picks the structure. The stock bitmap is no DIB section, so it gets a plain
    // BITMAP even when there is room for more.
    if (size >= int(sizeof(DIBSECTION)) && !bitmap->is_stock()) {
        DIBSECTION dib = {};
        dib.dsBm = description;
        dib.dsBmih.biSize = sizeof(BITMAPINFOHEADER);
        dib.dsBmih.biWidth = bitmap->width();
        // The sign carries the row order back, matching what CreateDIBSection was given.
        dib.dsBmih.biHeight = bitmap->bottom_up() ? bitmap->height() : -bitmap->height();
        dib.dsBmih.biPlanes = 1;
        dib.dsBmih.biBitCount = uint16_t(bitmap->bpp());
        dib.dsBmih.biCompression = BI_RGB;
        dib.dsBmih.biSizeImage = uint32_t(bitmap->stride()) * uint32_t(bitmap->height());
        std::memcpy(out, &dib, sizeof dib);
        return sizeof dib;
    }
    if (size < int(sizeof(BITMAP))) {
        return 0;
    }
    std::memcpy(out, &description, sizeof description);
    return sizeof description;
}

}  // namespace

int GetObject(HGDIOBJ object, int size, void* out) {
    if (object == nullptr || out == nullptr) {
        return 0;
    }
    switch (object->kind()) {
        case object_kind::bitmap:
            return get_bitmap(static_cast<bitmap_object*>(object), size, out);
        case object_kind::font:
            if (size < int(sizeof(LOGFONTW))) {
                return 0;
            }
            std::memcpy(out, &static_cast<font_object*>(object)->logfont, sizeof(LOGFONTW));
            return sizeof(LOGFONTW);
        case object_kind::brush:
            return 0;
    }
    return 0;
}

int FillRect(HDC dc, const RECT* rect, HBRUSH brush) {
    if (dc == nullptr || rect == nullptr || brush == nullptr) {
        return 0;
    }
    bitmap_object* bitmap = dc->bitmap();
    // Covers screen contexts too, since select never gives them another bitmap.
    if (bitmap->is_stock()) {
        return 0;
    }
    // Right and bottom are exclusive: left -5 and right 3 fill columns 0 to 2. A rectangle wholly
    // above or below the bitmap fills nothing and still returns 1.
    const int left = std::max(rect->left, 0);
    const int right = std::min(rect->right, bitmap->width());
    const int top = std::max(rect->top, 0);
    const int bottom = std::min(rect->bottom, bitmap->height());
    const int bytes = bitmap->bpp() / 8;
    // Stored order is blue first: RGB(10, 20, 30) becomes 30, 20, 10, 0. At 24 bits only the first
    // three bytes are copied.
    const uint8_t pixel[4] = {GetBValue(brush->color), GetGValue(brush->color), GetRValue(brush->color), 0};
    for (int y = top; y < bottom; ++y) {
        uint8_t* p = bitmap->row(y) + static_cast<size_t>(left) * bytes;
        for (int x = left; x < right; ++x, p += bytes) {
            std::memcpy(p, pixel, bytes);
        }
    }
    return 1;
}

// Returns the old colour so the caller can put it back; dc must not be null.
COLORREF SetTextColor(HDC dc, COLORREF color) {
    const COLORREF previous = dc->text_color;
    dc->text_color = color & 0x00FFFFFF;
    return previous;
}

COLORREF GetTextColor(HDC dc) { return dc->text_color; }

int SetBkMode(HDC dc, int mode) {
    // An unknown mode changes nothing, and 0 cannot be mistaken for a previous mode, as those are
    // 1 or 2.
    if (mode != TRANSPARENT && mode != OPAQUE) {
        return 0;
    }
    const int previous = dc->bk_mode;
    dc->bk_mode = mode;
    return previous;
}

COLORREF SetBkColor(HDC dc, COLORREF color) {
    const COLORREF previous = dc->bk_color;
    dc->bk_color = color & 0x00FFFFFF;
    return previous;
}

}  // namespace platform::gdi
