// The screen calls over a fake screen (clipping, row order, cursor blending) and over Xvfb servers
// of the test's own, with and without MIT-SHM, checked against ImageMagick's `import`.
#include "platform/gdi/screen.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/gdi/x11_screen.h"
#include "tests/support/peer_programs.h"
#include "tests/support/xvfb_server.h"

namespace {

using namespace platform::gdi;
using zorv::testing::run_program;
using zorv::testing::temp_folder;
using zorv::testing::xvfb_server;

// A pattern whose every pixel differs from its neighbours in some channel.
uint8_t pattern(int x, int y, int c) { return static_cast<uint8_t>(c == 0 ? x * 7 + y : c == 1 ? y * 5 + x * 3 : x ^ y); }

// Packed rows, top row first, three bytes a pixel in B, G, R order and no padding. paint_root
// takes this layout and import_root returns it, so the two can be compared directly.
std::vector<uint8_t> pattern_picture(int width, int height) {
    std::vector<uint8_t> bgr(static_cast<size_t>(width) * height * 3);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            for (int c = 0; c < 3; ++c) bgr[(static_cast<size_t>(y) * width + x) * 3 + c] = pattern(x, y, c);
    return bgr;
}

// A screen of the pattern at a size the test sets, with a cursor the test sets.
struct fake_screen : screen_source {
    SIZE size() override { return screen_size; }
    // Here bpp counts bytes, not bits: it is the distance between pixels and the number of
    // channels written. `step` is signed, so a caller can fill a bottom-up bitmap by passing its
    // top row and a negative step. Nothing is clipped here, so the rectangle must already lie
    // within the destination.
    bool read(int x, int y, int width, int height, uint8_t* top_row, ptrdiff_t step, int bpp) override {
        for (int j = 0; j < height; ++j)
            for (int i = 0; i < width; ++i)
                for (int c = 0; c < bpp; ++c) top_row[j * step + i * bpp + c] = c == 3 ? 0 : pattern(x + i, y + j, c);
        ++reads;
        return true;
    }
    bool cursor(cursor_state* state) override {
        *state = cursor_now;
        return true;
    }
    SIZE screen_size{40, 30};
    cursor_state cursor_now;
    int reads = 0;
};

// A memory context holding a w × h DIB section of `bpp` bits, every byte `fill`.
struct dib_context {
    // A positive height in the header asks for a bottom-up section and a negative one for
    // top-down, which is how bottom_up takes effect.
    dib_context(int w, int h, int bpp, bool bottom_up, uint8_t fill = 0xEE) : dc(CreateCompatibleDC(nullptr)) {
        BITMAPINFO info{};
        info.bmiHeader = {sizeof(BITMAPINFOHEADER), w, bottom_up ? h : -h, 1, static_cast<uint16_t>(bpp), BI_RGB, 0, 0, 0, 0, 0};
        void* bits = nullptr;
        bitmap = CreateDIBSection(dc, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
        if (bitmap != nullptr) {
            // Fills the row padding too. The default 0xEE marks pixels that no call has written.
            std::memset(bitmap->bits(), fill, static_cast<size_t>(bitmap->stride()) * h);
            old = SelectObject(dc, bitmap);
        }
    }
    ~dib_context() {
        // GDI does not delete a bitmap that is still selected, so the old object goes back first,
        // then the bitmap and the context are released.
        SelectObject(dc, old);
        DeleteObject(bitmap);
        DeleteDC(dc);
    }
    // The pixel (x, y) counted from the top.
    const uint8_t* pixel(int x, int y) { return bitmap->row(y) + x * (bitmap->bpp() / 8); }
    HDC dc;
    HBITMAP bitmap = nullptr;
    HGDIOBJ old = nullptr;
};

// The installed source is shared by the whole process and outlives the test that set it. Removing
// it here, which also happens after a failed ASSERT, keeps a fake screen or an ended server from
// reaching the next test.
struct screen_fixture : ::testing::Test {
    void TearDown() override { set_screen_source(nullptr); }
};

using ScreenCalls = screen_fixture;

TEST_F(ScreenCalls, BlitFromTheScreenClipsAndLandsTopRowFirst) {
    auto screen = std::make_shared<fake_screen>();
    set_screen_source(screen);
    EXPECT_EQ(GetSystemMetrics(SM_CXSCREEN), 40);
    EXPECT_EQ(GetSystemMetrics(SM_CYSCREEN), 30);
    // Index 2 is neither the width nor the height, and is expected to give 0.
    EXPECT_EQ(GetSystemMetrics(2), 0);
    // x, y is the corner in the bitmap, cx, cy the size asked for and x1, y1 the corner on the
    // screen.
    struct blit {
        const char* name;
        int x, y, cx, cy, x1, y1;
    };
    // Each case moves an edge off the bitmap or the screen, or neither. With a source corner of
    // -4, -3 and a size of 10 by 10, only bitmap columns 4 to 9 and rows 3 to 9 are written, from
    // screen pixel (0, 0) on. With the source at 35, 25 only 5 by 5 pixels remain, at 30 to 34 and
    // 20 to 24.
    const blit cases[] = {
        {"whole screen", 0, 0, 40, 30, 0, 0},
        {"more than the screen", 0, 0, 64, 64, 0, 0},
        {"left of and above the bitmap", -3, -2, 20, 10, 0, 0},
        {"from inside the screen", 5, 4, 10, 8, 12, 9},
        {"source left of and above the screen", 0, 0, 10, 10, -4, -3},
        {"source past the screen's corner", 30, 20, 20, 20, 35, 25},
    };
    for (int bpp : {24, 32}) {
        for (bool bottom_up : {true, false}) {
            for (const blit& b : cases) {
                SCOPED_TRACE(std::string(b.name) + ", " + std::to_string(bpp) + " bits" + (bottom_up ? ", bottom-up" : ""));
                // Larger than the 40 by 30 screen, so even the biggest blit leaves a border that
                // must stay 0xEE. At 24 bits a row takes 135 bytes, so it also needs padding.
                dib_context dib(45, 33, bpp, bottom_up);
                ASSERT_NE(dib.bitmap, nullptr);
                HDC screen_dc = GetDC(nullptr);
                // A blit that is partly clipped still has to report success.
                ASSERT_NE(BitBlt(dib.dc, b.x, b.y, b.cx, b.cy, screen_dc, b.x1, b.y1, SRCCOPY), 0);
                ReleaseDC(nullptr, screen_dc);
                for (int y = 0; y < 33; ++y) {
                    for (int x = 0; x < 45; ++x) {
                        // The screen pixel that belongs at (x, y), worked out apart from the code
                        // under test: for the corner -4, -3, bitmap pixel (4, 3) maps to screen
                        // pixel (0, 0).
                        const int sx = x - b.x + b.x1, sy = y - b.y + b.y1;
                        const bool copied = x >= b.x && x < b.x + b.cx && y >= b.y && y < b.y + b.cy && sx >= 0 &&
                                            sx < 40 && sy >= 0 && sy < 30;
                        const uint8_t* p = dib.pixel(x, y);
                        for (int c = 0; c < bpp / 8; ++c) {
                            // The fourth byte of a copied 32-bit pixel must be 0, not the old
                            // fill, so it shows that the blit writes it as well.
                            const int expected = !copied ? 0xEE : c == 3 ? 0 : pattern(sx, sy, c);
                            ASSERT_EQ(p[c], expected) << "pixel " << x << ", " << y << " channel " << c;
                        }
                    }
                }
            }
        }
    }
    // A bottom-up DIB stores the screen's top row last.
    dib_context dib(40, 30, 24, true);
    HDC screen_dc = GetDC(nullptr);
    ASSERT_NE(BitBlt(dib.dc, 0, 0, 40, 30, screen_dc, 0, 0, SRCCOPY), 0);
    // The first stored byte is the blue of screen pixel (0, 29), which is 29. Row 29 in memory is
    // the screen's top row, and 3 bytes into it lies the blue of pixel (1, 0), which is 7.
    EXPECT_EQ(dib.bitmap->bits()[0], pattern(0, 29, 0));
    EXPECT_EQ(dib.bitmap->bits()[static_cast<size_t>(dib.bitmap->stride()) * 29 + 3], pattern(1, 0, 0));
    EXPECT_EQ(BitBlt(dib.dc, 0, 0, 40, 30, screen_dc, 0, 0, 0x00EE0086), 0) << "only the source copy";
    EXPECT_EQ(BitBlt(screen_dc, 0, 0, 40, 30, dib.dc, 0, 0, SRCCOPY), 0) << "the screen is not a destination";
    ReleaseDC(nullptr, screen_dc);
}

TEST_F(ScreenCalls, BlitBetweenMemoryContextsKeepsOverlapsIntact) {
    // The two contexts differ in depth and in row order, so the first blit has to convert both.
    dib_context a(8, 8, 24, true), b(8, 8, 32, false, 0);
    // Each pixel's three bytes hold y * 8 + x, from 0 to 63, so a value tells which pixel it was
    // copied from.
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) std::memset(const_cast<uint8_t*>(a.pixel(x, y)), y * 8 + x, 3);
    // Moved by one pixel each way, only 7 by 7 pixels fit. The last, at (7, 7), comes from (6, 6)
    // and holds 54.
    ASSERT_NE(BitBlt(b.dc, 1, 1, 8, 8, a.dc, 0, 0, SRCCOPY), 0);
    EXPECT_EQ(b.pixel(1, 1)[0], 0);
    EXPECT_EQ(b.pixel(7, 7)[2], 6 * 8 + 6);
    EXPECT_EQ(b.pixel(7, 7)[3], 0);
    EXPECT_EQ(b.pixel(0, 0)[0], 0);
    // Down by two rows within one bitmap: every row read before it is overwritten.
    ASSERT_NE(BitBlt(a.dc, 0, 2, 8, 6, a.dc, 0, 0, SRCCOPY), 0);
    // Copying from the top down would give row 4 the value 3, since row 2 would by then hold row
    // 0. The right value there is 2 * 8 + 3 = 19, which needs the rows copied from the bottom up
    // or through a buffer.
    for (int y = 2; y < 8; ++y) EXPECT_EQ(a.pixel(3, y)[0], (y - 2) * 8 + 3) << "row " << y;
}

TEST_F(ScreenCalls, CursorIsDrawnBlendedAtItsPositionAndStaleHandlesAreRefused) {
    auto screen = std::make_shared<fake_screen>();
    auto image = std::make_shared<cursor_image>();
    image->width = 2;
    image->height = 2;
    // The hot spot is set away from column 0 so that a shift by it would show: neither the
    // reported position nor the drawing below moves by it.
    image->hot_x = 1;
    // Premultiplied: opaque red, half-covering grey, transparent, opaque blue.
    image->argb = {0xFFFF0000u, 0x80404040u, 0x00000000u, 0xFF0000FFu};
    screen->cursor_now = {{5, 6}, true, image};
    set_screen_source(screen);
    CURSORINFO info{};
    EXPECT_EQ(GetCursorInfo(&info), 0) << "cbSize must be set";
    info.cbSize = sizeof info;
    ASSERT_NE(GetCursorInfo(&info), 0);
    EXPECT_EQ(info.flags, CURSOR_SHOWING);
    EXPECT_EQ(info.ptScreenPos.x, 5);
    EXPECT_EQ(info.ptScreenPos.y, 6);
    ASSERT_NE(info.hCursor, nullptr);

    dib_context dib(4, 4, 24, true, 100);
    // Column 1 of the image lands in column 0 of the bitmap, so the grey pixel is at (0, 2) and
    // the blue one at (0, 3).
    ASSERT_NE(DrawIcon(dib.dc, -1, 2, info.hCursor), 0);  // left column falls off the bitmap
    // Premultiplied colour is added to what the background keeps: 64 + 100 * (255 - 128) / 255 =
    // 64 + 49 = 113, with the division rounded down.
    EXPECT_EQ(dib.pixel(0, 2)[0], 0x40 + 100 * 127 / 255);
    EXPECT_EQ(dib.pixel(0, 3)[0], 255);
    EXPECT_EQ(dib.pixel(0, 3)[2], 0);
    // Just right of the image and, on the next line, just above it: both keep the fill of 100.
    EXPECT_EQ(dib.pixel(1, 2)[0], 100);
    EXPECT_EQ(dib.pixel(0, 1)[0], 100);

    // A real cursor_image, but not one that GetCursorInfo handed out, so its address is not
    // accepted as a handle.
    const cursor_image elsewhere;
    EXPECT_EQ(DrawIcon(dib.dc, 0, 0, &elsewhere), 0);
    EXPECT_EQ(DrawIcon(dib.dc, 0, 0, nullptr), 0);

    // A hidden cursor is no failure: the call succeeds with no flags and a null handle.
    screen->cursor_now = {{1, 1}, false, nullptr};
    ASSERT_NE(GetCursorInfo(&info), 0);
    EXPECT_EQ(info.flags, 0u);
    EXPECT_EQ(info.hCursor, nullptr);
}

TEST_F(ScreenCalls, WithoutADisplayTheScreenIsEmpty) {
    const char* was = std::getenv("DISPLAY");
    // Copied before unsetenv, after which the pointer from getenv may no longer be valid. The
    // checks below are EXPECTs, which do not leave the test early, so the last line gets to
    // restore the variable.
    const std::string saved = was != nullptr ? was : "";
    unsetenv("DISPLAY");
    set_screen_source(nullptr);
    EXPECT_EQ(GetSystemMetrics(SM_CXSCREEN), 0);
    EXPECT_EQ(GetSystemMetrics(SM_CYSCREEN), 0);
    CURSORINFO info{sizeof info, 0, nullptr, {0, 0}};
    EXPECT_EQ(GetCursorInfo(&info), 0);
    dib_context dib(4, 4, 24, true);
    HDC screen_dc = GetDC(nullptr);
    // The result is not checked; what matters is that the bitmap keeps its fill.
    BitBlt(dib.dc, 0, 0, 4, 4, screen_dc, 0, 0, SRCCOPY);
    ReleaseDC(nullptr, screen_dc);
    EXPECT_EQ(dib.pixel(0, 0)[0], 0xEE);
    EXPECT_EQ(open_x11_screen(":65000"), nullptr);
    if (!saved.empty()) setenv("DISPLAY", saved.c_str(), 1);
}

// ImageMagick's reading of the root window, as B, G, R rows.
std::vector<uint8_t> import_root(const std::string& display, const temp_folder& folder) {
    // Reads the screen by a path that shares nothing with the code under test. If either program
    // fails the result is empty and cannot equal the painted picture.
    const std::string png = folder.file("root.png");
    if (run_program({"import", "-display", display, "-window", "root", png}, nullptr) != 0) return {};
    std::string raw;
    if (run_program({"ffmpeg", "-v", "error", "-i", png, "-f", "rawvideo", "-pix_fmt", "bgr24", "-"}, &raw) != 0) return {};
    return std::vector<uint8_t>(raw.begin(), raw.end());
}

using ScreenOnXvfb = screen_fixture;

TEST_F(ScreenOnXvfb, RootWindowReadsAsPaintedWithAndWithoutSharedMemory) {
    constexpr int W = 320, H = 240;
    const std::vector<uint8_t> painted = pattern_picture(W, H);
    struct server_case {
        const char* name;
        std::vector<std::string> extra;
        bool allow_shm;
        bool expect_shm;
    };
    // The cases cover the shared-memory path and two ways to the plain one: the caller declines
    // it, or the server is started with the extension switched off.
    const server_case cases[] = {
        {"MIT-SHM", {}, true, true},
        {"MIT-SHM refused by the caller", {}, false, false},
        {"server without MIT-SHM", {"-extension", "MIT-SHM"}, true, false},
    };
    for (const server_case& s : cases) {
        SCOPED_TRACE(s.name);
        xvfb_server server(W, H, s.extra);
        ASSERT_FALSE(server.display().empty()) << server.log();
        ASSERT_TRUE(server.paint_root(painted, W, H));
        std::shared_ptr<x11_screen> x11 = open_x11_screen(server.display().c_str(), s.allow_shm);
        ASSERT_NE(x11, nullptr);
        EXPECT_EQ(x11->uses_shm(), s.expect_shm);
        set_screen_source(x11);
        ASSERT_EQ(GetSystemMetrics(SM_CXSCREEN), W);
        ASSERT_EQ(GetSystemMetrics(SM_CYSCREEN), H);

        for (int pass = 0; pass < 2; ++pass) {  // the shared image is made once and used again
            dib_context dib(W, H, 24, true);
            HDC screen_dc = GetDC(nullptr);
            ASSERT_NE(BitBlt(dib.dc, 0, 0, W, H, screen_dc, 0, 0, SRCCOPY), 0);
            ReleaseDC(nullptr, screen_dc);
            // Counts bad rows instead of stopping at the first, which tells a single wrong row
            // from a wholly wrong picture. Only the W * 3 pixel bytes are compared, not any
            // padding.
            int differing = 0;
            for (int y = 0; y < H; ++y)
                differing += std::memcmp(dib.bitmap->row(y), &painted[static_cast<size_t>(y) * W * 3], W * 3) != 0;
            EXPECT_EQ(differing, 0) << "rows that differ from the painted picture";
        }
        // A part of the screen, into a 32-bit context.
        dib_context part(50, 40, 32, false);
        HDC screen_dc = GetDC(nullptr);
        ASSERT_NE(BitBlt(part.dc, 0, 0, 50, 40, screen_dc, 200, 150, SRCCOPY), 0);
        ReleaseDC(nullptr, screen_dc);
        EXPECT_EQ(part.pixel(49, 39)[1], pattern(249, 189, 1));
        EXPECT_EQ(part.pixel(0, 0)[3], 0);

        temp_folder folder;
        EXPECT_EQ(import_root(server.display(), folder), painted) << "ImageMagick reads another root window";
        // Lets go of the connection while the server still runs, as the server ends with this pass
        // of the loop.
        set_screen_source(nullptr);
    }
}

TEST_F(ScreenOnXvfb, CursorComesFromXFixesAtThePointer) {
    xvfb_server server(160, 120);
    ASSERT_FALSE(server.display().empty()) << server.log();
    // On a white root and a white bitmap, any pixel the cursor darkens stands out.
    ASSERT_TRUE(server.paint_root(std::vector<uint8_t>(160 * 120 * 3, 0xFF), 160, 120));
    ASSERT_TRUE(server.move_pointer(70, 50));
    std::shared_ptr<x11_screen> x11 = open_x11_screen(server.display().c_str());
    ASSERT_NE(x11, nullptr);
    ASSERT_TRUE(x11->has_cursor_images());
    set_screen_source(x11);
    CURSORINFO info{sizeof info, 0, nullptr, {0, 0}};
    ASSERT_NE(GetCursorInfo(&info), 0);
    EXPECT_EQ(info.flags, CURSOR_SHOWING);
    EXPECT_EQ(info.ptScreenPos.x, 70);
    EXPECT_EQ(info.ptScreenPos.y, 50);
    ASSERT_NE(info.hCursor, nullptr);
    // The handle points straight at the image, so the test can work out the expected blend from
    // its pixels.
    const cursor_image& image = *info.hCursor;
    ASSERT_GT(image.width, 0);
    ASSERT_GT(image.height, 0);

    dib_context dib(160, 120, 24, true, 0xFF);
    // The image's top left corner goes to the given point, and the box tested below starts at 70,
    // 50 for that reason.
    ASSERT_NE(DrawIcon(dib.dc, info.ptScreenPos.x, info.ptScreenPos.y, info.hCursor), 0);
    int changed_inside = 0, changed_outside = 0;
    for (int y = 0; y < 120; ++y) {
        for (int x = 0; x < 160; ++x) {
            const bool inside = x >= 70 && x < 70 + image.width && y >= 50 && y < 50 + image.height;
            const uint8_t* p = dib.pixel(x, y);
            const bool changed = p[0] != 0xFF || p[1] != 0xFF || p[2] != 0xFF;
            (inside ? changed_inside : changed_outside) += changed;
            if (inside) {
                const uint32_t argb = image.argb[static_cast<size_t>(y - 50) * image.width + (x - 70)];
                const uint32_t a = argb >> 24;
                // The same blend as for the fake cursor, over white: 0x80404040 would give 64 +
                // 255 * 127 / 255 = 191. The sum is capped at 255 to fit a byte.
                ASSERT_EQ(p[0], std::min<uint32_t>(255, (argb & 0xFF) + 255 * (255 - a) / 255)) << x << ", " << y;
            }
        }
    }
    EXPECT_GT(changed_inside, 0) << "the cursor left no mark on a white picture";
    EXPECT_EQ(changed_outside, 0);
}

TEST_F(ScreenOnXvfb, LostServerLeavesAnEmptyScreen) {
    for (bool allow_shm : {true, false}) {
        {
            // The inner block ends the server while the installed source still holds its
            // connection; the local x11 pointer is only one of its owners.
            xvfb_server server(64, 48);
            ASSERT_FALSE(server.display().empty()) << server.log();
            std::shared_ptr<x11_screen> x11 = open_x11_screen(server.display().c_str(), allow_shm);
            ASSERT_NE(x11, nullptr);
            set_screen_source(x11);
            dib_context dib(64, 48, 24, true);
            HDC screen_dc = GetDC(nullptr);
            // A blit that works first shows that the connection was live, so the zeros below come
            // from losing the server.
            EXPECT_NE(BitBlt(dib.dc, 0, 0, 64, 48, screen_dc, 0, 0, SRCCOPY), 0);
            ReleaseDC(nullptr, screen_dc);
        }  // the server ends here, under the installed source
        EXPECT_EQ(GetSystemMetrics(SM_CXSCREEN), 0);
        CURSORINFO info{sizeof info, 0, nullptr, {0, 0}};
        EXPECT_EQ(GetCursorInfo(&info), 0);
        set_screen_source(nullptr);  // closes the lost connection
    }
}

}  // namespace
