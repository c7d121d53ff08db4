/*
 * Checks the GDI contexts, bitmaps, fonts and brushes of dc.h by creating them, selecting them and
 * reading back stored bytes and return values. MemoryDc bundles the setup that the stride and fill
 * tests share, while the selection tests make their handles one by one, because the order of
 * selecting and deleting is what they check. Sections are described by dib_header, where the
 * height's sign picks bottom-up or top-down rows.
 */
#include "platform/gdi/dc.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using namespace platform::gdi;

BITMAPINFO dib_header(int width, int height, int bpp) {
    BITMAPINFO info = {};
    info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    info.bmiHeader.biWidth = width;
    info.bmiHeader.biHeight = height;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = uint16_t(bpp);
    info.bmiHeader.biCompression = BI_RGB;
    return info;
}

// A screen-compatible memory context with a DIB section selected, released in order.
struct MemoryDc {
    MemoryDc(int width, int height, int bpp) {
        screen = GetDC(nullptr);
        dc = CreateCompatibleDC(screen);
        const BITMAPINFO info = dib_header(width, height, bpp);
        bitmap = CreateDIBSection(dc, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
        old = SelectObject(dc, bitmap);
    }
    // The old bitmap goes back first, since DeleteObject refuses one that is still selected, and
    // the screen context is returned with ReleaseDC, as DeleteDC does not take it.
    ~MemoryDc() {
        SelectObject(dc, old);
        DeleteObject(bitmap);
        DeleteDC(dc);
        ReleaseDC(nullptr, screen);
    }
    HDC screen;
    HDC dc;
    HBITMAP bitmap;
    void* bits = nullptr;
    HGDIOBJ old;
};

// Runs each size through a fresh context and compares the reported stride, depth and height with
// hand-computed ones. For 5 x 3 at 24 bits a row is 15 bytes padded to 16, so the section holds 48
// bytes and row 0 starts at offset 32.
TEST(GdiDibSection, RowsPaddedToFourBytesAndStoredBottomUpForPositiveHeight) {
    struct Case {
        int width, height, bpp;
        int stride;
        bool bottom_up;
    } cases[] = {
        {5, 3, 24, 16, true},    // 15 bytes padded to 16
        {4, 3, 24, 12, true},    // already a multiple of 4
        {7, -2, 24, 24, false},  // negative height: top-down
        {5, 3, 32, 20, true},
        {3, -4, 32, 12, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << "x" << c.bpp);
        MemoryDc m(c.width, c.height, c.bpp);
        ASSERT_NE(m.bitmap, nullptr);
        ASSERT_NE(m.bits, nullptr);
        DIBSECTION dib = {};
        ASSERT_EQ(GetObject(m.bitmap, sizeof dib, &dib), int(sizeof dib));
        EXPECT_EQ(dib.dsBm.bmWidthBytes, c.stride);
        EXPECT_EQ(dib.dsBm.bmBitsPixel, c.bpp);
        EXPECT_EQ(dib.dsBm.bmBits, m.bits);
        EXPECT_EQ(dib.dsBmih.biHeight, c.height);
        const int rows = c.height < 0 ? -c.height : c.height;
        EXPECT_EQ(int(dib.dsBmih.biSizeImage), c.stride * rows);
        const auto* base = static_cast<uint8_t*>(m.bits);
        // The top row is the last stored one when bottom-up.
        EXPECT_EQ(m.bitmap->row(0), base + (c.bottom_up ? (rows - 1) * c.stride : 0));
        for (int i = 0; i < c.stride * rows; ++i) {
            ASSERT_EQ(base[i], 0) << "a new section starts black";
        }
    }
}

TEST(GdiDibSection, RefusesWhatItCannotHold) {
    HDC dc = CreateCompatibleDC(nullptr);
    // Starts non-null so that the loop can tell whether the failed call cleared it.
    void* bits = reinterpret_cast<void*>(1);
    // Each description breaks one rule: zero width, zero height, 16 or 8 bits, or a side one above
    // max_bitmap_side.
    const BITMAPINFO refused[] = {dib_header(0, 4, 24), dib_header(4, 0, 24), dib_header(4, 4, 16),
                                  dib_header(4, 4, 8), dib_header(max_bitmap_side + 1, 4, 24)};
    for (const BITMAPINFO& info : refused) {
        EXPECT_EQ(CreateDIBSection(dc, &info, DIB_RGB_COLORS, &bits, nullptr, 0), nullptr);
        EXPECT_EQ(bits, nullptr);
    }
    BITMAPINFO compressed = dib_header(4, 4, 24);
    // Size and depth are acceptable here, which leaves the compression value as the sole reason to
    // refuse.
    compressed.bmiHeader.biCompression = 3;
    EXPECT_EQ(CreateDIBSection(dc, &compressed, DIB_RGB_COLORS, &bits, nullptr, 0), nullptr);
    DeleteDC(dc);
}

// Follows the returned handles through a chain: first replaces the initial bitmap, second gives
// back first, and the initial bitmap gives back second, while the font slot changes on its own.
// Putting the initial objects back leaves the three created ones unselected, so DeleteObject
// returns 1 for them.
TEST(GdiSelectObject, GivesBackThePreviousObjectOfTheSameKind) {
    HDC dc = CreateCompatibleDC(nullptr);
    const BITMAPINFO info = dib_header(8, 8, 24);
    HBITMAP first = CreateDIBSection(dc, &info, DIB_RGB_COLORS, nullptr, nullptr, 0);
    HBITMAP second = CreateDIBSection(dc, &info, DIB_RGB_COLORS, nullptr, nullptr, 0);
    LOGFONTW description = {};
    description.lfHeight = 50;
    std::wcscpy(description.lfFaceName, L"宋体");
    HFONT font = CreateFontIndirect(&description);

    HGDIOBJ stock_bitmap = SelectObject(dc, first);
    ASSERT_NE(stock_bitmap, nullptr);
    EXPECT_EQ(static_cast<HBITMAP>(stock_bitmap)->width(), 1) << "a new memory context holds a 1 x 1 bitmap";
    HGDIOBJ stock_font = SelectObject(dc, font);
    ASSERT_NE(stock_font, nullptr);
    EXPECT_NE(stock_font, font);
    EXPECT_EQ(SelectObject(dc, second), first);
    EXPECT_EQ(dc->font(), font) << "selecting a bitmap leaves the font";
    EXPECT_EQ(SelectObject(dc, stock_font), font);
    EXPECT_EQ(SelectObject(dc, stock_bitmap), second);

    LOGFONTW read = {};
    ASSERT_EQ(GetObject(font, sizeof read, &read), int(sizeof read));
    EXPECT_EQ(read.lfHeight, 50);
    EXPECT_STREQ(read.lfFaceName, L"宋体");

    EXPECT_EQ(DeleteObject(first), 1);
    EXPECT_EQ(DeleteObject(second), 1);
    EXPECT_EQ(DeleteObject(font), 1);
    EXPECT_EQ(DeleteDC(dc), 1);
}

// Walks one bitmap through its states in order: selected into a, refused by b and the screen, not
// deletable, released from a, then taken by b. The steps build on one another and cannot be
// reordered.
TEST(GdiSelectObject, SelectedObjectsAreNotDeletedAndABitmapLivesInOneContext) {
    HDC a = CreateCompatibleDC(nullptr);
    HDC b = CreateCompatibleDC(nullptr);
    HDC screen = GetDC(nullptr);
    const BITMAPINFO info = dib_header(8, 8, 32);
    HBITMAP bitmap = CreateDIBSection(a, &info, DIB_RGB_COLORS, nullptr, nullptr, 0);
    HGDIOBJ old = SelectObject(a, bitmap);
    EXPECT_EQ(SelectObject(b, bitmap), nullptr) << "already selected into another context";
    EXPECT_EQ(SelectObject(screen, bitmap), nullptr) << "the screen context takes no bitmap";
    EXPECT_EQ(DeleteObject(bitmap), 0) << "still selected";
    EXPECT_EQ(SelectObject(a, old), bitmap);
    EXPECT_NE(SelectObject(b, bitmap), nullptr) << "free again";
    EXPECT_EQ(DeleteDC(b), 1);
    EXPECT_EQ(DeleteObject(bitmap), 1) << "deleting the context freed its selection";
    EXPECT_EQ(DeleteDC(screen), 0) << "the screen context goes back with ReleaseDC";
    EXPECT_EQ(ReleaseDC(nullptr, screen), 1);
    EXPECT_EQ(DeleteDC(a), 1);
}

TEST(GdiFillRect, FillsTheClippedRectangleCountedFromTheTop) {
    for (int bpp : {24, 32}) {
        SCOPED_TRACE(bpp);
        MemoryDc m(5, 4, bpp);  // bottom-up
        HBRUSH brush = CreateSolidBrush(RGB(0x11, 0x22, 0x33));
        // Right and bottom are exclusive, so 3 to 9 is cut to columns 3 and 4 of 5, and -2 to 1 is
        // cut to row 0.
        const RECT rect = {3, -2, 9, 1};  // clipped to x 3-4, row 0
        EXPECT_EQ(FillRect(m.dc, &rect, brush), 1);
        const int bytes = bpp / 8;
        for (int y = 0; y < 4; ++y) {
            const uint8_t* row = m.bitmap->row(y);
            for (int x = 0; x < 5; ++x) {
                const bool inside = y == 0 && x >= 3;
                const uint8_t* p = row + x * bytes;
                // Bytes run B, G, R, so the 0x33 given as blue comes first and the 0x11 of red
                // third.
                EXPECT_EQ(p[0], inside ? 0x33 : 0) << x << "," << y;
                EXPECT_EQ(p[1], inside ? 0x22 : 0);
                EXPECT_EQ(p[2], inside ? 0x11 : 0);
                if (bytes == 4) {
                    EXPECT_EQ(p[3], 0);
                }
            }
        }
        // The top row is the last one stored.
        const uint8_t* last_stored = static_cast<uint8_t*>(m.bits) + 3 * m.bitmap->stride();
        // At 24 bits the stride is 16, so column 3 of the top row is byte 3 * 16 + 9 = 57 of the
        // section.
        EXPECT_EQ(last_stored[3 * bytes], 0x33);
        EXPECT_EQ(DeleteObject(brush), 1);
    }
    HDC no_pixels = CreateCompatibleDC(nullptr);
    HBRUSH brush = CreateSolidBrush(0);
    const RECT rect = {0, 0, 1, 1};
    // The context still has its initial 1 x 1 bitmap, and filling that is expected to fail.
    EXPECT_EQ(FillRect(no_pixels, &rect, brush), 0);
    DeleteObject(brush);
    DeleteDC(no_pixels);
}

}  // namespace
