// Device contexts and the objects selected into them: DIB sections of 24 bits (B, G, R, rows padded
// to 4 bytes, bottom-up for a positive height) and 32 bits (B, G, R, A), font descriptions and solid
// brushes. A memory context draws into the bitmap selected into it; the screen context only stands
// for the display (its pixels belong to the screen source).
//
// Handles are pointers to the objects; a handle is valid from its Create call to its Delete call.
// A bitmap is selected into at most one context at a time; an object still selected is not
// deleted (DeleteObject fails), so put the old object back first, as GDI asks.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace platform::gdi {

using COLORREF = uint32_t;  // 0x00BBGGRR

constexpr COLORREF RGB(uint8_t r, uint8_t g, uint8_t b) {
    return COLORREF(r) | (COLORREF(g) << 8) | (COLORREF(b) << 16);
}
constexpr uint8_t GetRValue(COLORREF c) { return uint8_t(c); }
constexpr uint8_t GetGValue(COLORREF c) { return uint8_t(c >> 8); }
constexpr uint8_t GetBValue(COLORREF c) { return uint8_t(c >> 16); }

struct RECT {
    int32_t left;
    int32_t top;
    int32_t right;
    int32_t bottom;
};

struct SIZE {
    int32_t cx;
    int32_t cy;
};

struct BITMAPINFOHEADER {
    uint32_t biSize;
    int32_t biWidth;
    int32_t biHeight;  // > 0: rows bottom-up; < 0: top-down
    uint16_t biPlanes;
    uint16_t biBitCount;
    uint32_t biCompression;
    uint32_t biSizeImage;
    int32_t biXPelsPerMeter;
    int32_t biYPelsPerMeter;
    uint32_t biClrUsed;
    uint32_t biClrImportant;
};

struct RGBQUAD {
    uint8_t rgbBlue;
    uint8_t rgbGreen;
    uint8_t rgbRed;
    uint8_t rgbReserved;
};

struct BITMAPINFO {
    BITMAPINFOHEADER bmiHeader;
    RGBQUAD bmiColors[1];
};

struct BITMAP {
    int32_t bmType;
    int32_t bmWidth;
    int32_t bmHeight;
    int32_t bmWidthBytes;  // row length in bytes
    uint16_t bmPlanes;
    uint16_t bmBitsPixel;
    void* bmBits;
};

struct DIBSECTION {
    BITMAP dsBm;
    BITMAPINFOHEADER dsBmih;
    uint32_t dsBitfields[3];
    void* dshSection;
    uint32_t dsOffset;
};

inline constexpr int LF_FACESIZE = 32;

struct LOGFONTW {
    int32_t lfHeight;  // > 0: cell height in pixels; < 0: character height
    int32_t lfWidth;
    int32_t lfEscapement;  // tenths of a degree, counter-clockwise
    int32_t lfOrientation;
    int32_t lfWeight;  // 400 normal, 700 bold
    uint8_t lfItalic;
    uint8_t lfUnderline;
    uint8_t lfStrikeOut;
    uint8_t lfCharSet;
    uint8_t lfOutPrecision;
    uint8_t lfClipPrecision;
    uint8_t lfQuality;
    uint8_t lfPitchAndFamily;
    wchar_t lfFaceName[LF_FACESIZE];
};

inline constexpr uint32_t BI_RGB = 0;
inline constexpr uint32_t DIB_RGB_COLORS = 0;
inline constexpr int TRANSPARENT = 1;
inline constexpr int OPAQUE = 2;
inline constexpr int max_bitmap_side = 16384;

enum class object_kind { bitmap, font, brush };

class gdi_object {
public:
    gdi_object(const gdi_object&) = delete;
    gdi_object& operator=(const gdi_object&) = delete;
    virtual ~gdi_object() = default;

    object_kind kind() const { return kind_; }
    bool is_stock() const { return stock_; }
    // Contexts this object is selected into now.
    std::atomic<int> selections{0};

protected:
    gdi_object(object_kind kind, bool stock) : kind_(kind), stock_(stock) {}

private:
    object_kind kind_;
    bool stock_;
};

class bitmap_object : public gdi_object {
public:
    // An empty 1 × 1 monochrome stand-in: what a new memory context has selected.
    static bitmap_object* stock();
    // A DIB section; null for sizes or depths it does not take.
    static bitmap_object* create_dib(int width, int height, int bpp, bool bottom_up);

    int width() const { return width_; }
    int height() const { return height_; }
    int bpp() const { return bpp_; }
    int stride() const { return stride_; }  // bytes from one stored row to the next
    bool bottom_up() const { return bottom_up_; }
    uint8_t* bits() { return bits_.empty() ? nullptr : bits_.data(); }
    // The row `y` counted from the top of the picture, whatever the storage order; null outside.
    uint8_t* row(int y);

private:
    bitmap_object(bool stock) : gdi_object(object_kind::bitmap, stock) {}

    std::vector<uint8_t> bits_;
    int width_ = 1;
    int height_ = 1;
    int bpp_ = 1;
    int stride_ = 0;
    bool bottom_up_ = true;
};

class font_object : public gdi_object {
public:
    static font_object* stock();
    explicit font_object(const LOGFONTW& description, bool stock = false)
        : gdi_object(object_kind::font, stock), logfont(description) {}
    const LOGFONTW logfont;
};

class brush_object : public gdi_object {
public:
    explicit brush_object(COLORREF color) : gdi_object(object_kind::brush, false), color(color) {}
    const COLORREF color;
};

using HGDIOBJ = gdi_object*;
using HBITMAP = bitmap_object*;
using HFONT = font_object*;
using HBRUSH = brush_object*;

enum class dc_kind { screen, memory };

class device_context {
public:
    explicit device_context(dc_kind kind);
    ~device_context();
    device_context(const device_context&) = delete;
    device_context& operator=(const device_context&) = delete;

    bool is_screen() const { return kind_ == dc_kind::screen; }
    // The objects selected now (never null: the stock ones at first).
    bitmap_object* bitmap() const { return bitmap_; }
    font_object* font() const { return font_; }
    brush_object* brush() const { return brush_; }
    // Selects `object`, giving back the one of its kind selected before; null when refused.
    gdi_object* select(gdi_object* object);

    COLORREF text_color = 0;
    COLORREF bk_color = 0x00FFFFFF;
    int bk_mode = OPAQUE;

private:
    dc_kind kind_;
    bitmap_object* bitmap_;
    font_object* font_;
    brush_object* brush_ = nullptr;
};

using HDC = device_context*;

// The screen's context (GetDC of no window); give it back with ReleaseDC.
HDC GetDC(std::nullptr_t window);
int ReleaseDC(std::nullptr_t window, HDC dc);
// A memory context compatible with `dc` (null: the screen), holding the stock 1 × 1 bitmap.
HDC CreateCompatibleDC(HDC dc);
// Deletes a memory context; the objects selected into it stay alive and become free.
int DeleteDC(HDC dc);

// A DIB section of 24 or 32 bits, BI_RGB, its pixels zero; *bits points at the first stored row
// (the bottom one for a positive height). `section` and `offset` must be null and 0.
HBITMAP CreateDIBSection(HDC dc, const BITMAPINFO* info, uint32_t usage, void** bits, void* section,
                         uint32_t offset);
HFONT CreateFontIndirectW(const LOGFONTW* description);
inline HFONT CreateFontIndirect(const LOGFONTW* description) { return CreateFontIndirectW(description); }
HBRUSH CreateSolidBrush(COLORREF color);
HGDIOBJ SelectObject(HDC dc, HGDIOBJ object);
// Frees the object; 0 (and nothing freed) while it is selected into a context or for null.
// Stock objects are never freed.
int DeleteObject(HGDIOBJ object);
// Bitmaps fill a BITMAP or, with room for one, a DIBSECTION; fonts a LOGFONTW. Bytes written, or 0.
int GetObject(HGDIOBJ object, int size, void* out);

// Fills the part of `rect` inside the selected bitmap with the brush's colour (on 32 bits the
// fourth byte becomes 0, as GDI leaves it). 0 when the context has no pixels.
int FillRect(HDC dc, const RECT* rect, HBRUSH brush);

COLORREF SetTextColor(HDC dc, COLORREF color);
COLORREF GetTextColor(HDC dc);
int SetBkMode(HDC dc, int mode);
COLORREF SetBkColor(HDC dc, COLORREF color);

}  // namespace platform::gdi
