/*
 * Checks the DirectDraw layer against windows that live in plain memory, so a test can read back
 * the exact bytes a blit wrote. Each test opens a DirectDraw object and a primary surface on such
 * a window, then makes offscreen surfaces, fills some of them through Lock, and blits to the
 * primary. The window records the rectangle it was last handed, which tells clipping and window
 * choice apart from pixel conversion. The FourCC switch, the lost state and the restore counter
 * live outside the objects a test creates, so tests reset them or compare differences.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/ddraw/ddraw.h"

namespace {

// A window whose client area is a block of memory in the given depth.
class memory_window final : public ddraw::window_target {
public:
    // The 12 spare bytes make the pitch differ from the row size: 6 pixels at 32 bits give 24 + 12
    // = 36. Code that steps by width instead of pitch would land on wrong pixels. The 0xEE fill
    // marks bytes that no blit has touched.
    memory_window(int width, int height, int bits, int screen_x = 0, int screen_y = 0)
        : area_{width, height, screen_x, screen_y, bits}, pitch_(width * bits / 8 + 12),
          pixels_(static_cast<size_t>(pitch_) * static_cast<size_t>(height), 0xEE) {}
    bool client(ddraw::client_area* area) override {
        *area = area_;
        return true;
    }
    bool lock_client(ddraw::client_pixels* pixels) override {
        pixels->pixels = pixels_.data();
        pixels->pitch = pitch_;
        return true;
    }
    // Keeps the rectangle in client coordinates. It stays all zero until something is presented,
    // which tests use as proof that a window was left alone.
    void unlock_client(int left, int top, int right, int bottom) override { presented_ = {left, top, right, bottom}; }

    // Points at the first byte of a pixel, which is blue in the 24 and 32 bit layouts. At 24 bits,
    // x = 3 is 3 * 24 / 8 = 9 bytes into the row.
    const uint8_t* pixel(int x, int y) const {
        return pixels_.data() + static_cast<size_t>(y) * static_cast<size_t>(pitch_) + static_cast<size_t>(x * area_.bits_per_pixel / 8);
    }
    RECT presented_{};

private:
    ddraw::client_area area_;
    int pitch_;
    std::vector<uint8_t> pixels_;
};

// Tests declare this after their windows, so it is destroyed first and the surfaces go while the
// window they draw to still exists.
struct dd_objects {
    IDirectDraw7* dd = nullptr;
    IDirectDrawSurface7* primary = nullptr;
    ~dd_objects() {
        com::safe_release(primary);
        com::safe_release(dd);
    }
};

// Returns void because the ASSERT macros need it. The cooperative level comes before
// CreateSurface, since DirectDraw creates no surface without one.
void open(memory_window* window, dd_objects* o) {
    ASSERT_EQ(DirectDrawCreateEx(nullptr, reinterpret_cast<void**>(&o->dd), IID_IDirectDraw7, nullptr), DD_OK);
    ASSERT_EQ(o->dd->SetCooperativeLevel(window, DDSCL_NORMAL), DD_OK);
    DDSURFACEDESC2 d{};
    d.dwSize = sizeof d;
    // Only the caps are given: a primary surface takes its size and format from the display side,
    // here the window.
    d.dwFlags = DDSD_CAPS;
    d.ddsCaps.dwCaps = DDSCAPS_PRIMARYSURFACE;
    ASSERT_EQ(o->dd->CreateSurface(&d, &o->primary, nullptr), DD_OK);
}

// Hands back the result instead of asserting, so tests can also check refusals. On success the
// caller releases the surface.
HRESULT offscreen(IDirectDraw7* dd, int w, int h, const DDPIXELFORMAT& f, IDirectDrawSurface7** s) {
    DDSURFACEDESC2 d{};
    d.dwSize = sizeof d;
    d.dwFlags = DDSD_CAPS | DDSD_WIDTH | DDSD_HEIGHT | DDSD_PIXELFORMAT;
    d.dwWidth = static_cast<DWORD>(w);
    d.dwHeight = static_cast<DWORD>(h);
    d.ddpfPixelFormat = f;
    d.ddsCaps.dwCaps = DDSCAPS_OFFSCREENPLAIN;
    return dd->CreateSurface(&d, s, nullptr);
}

DDPIXELFORMAT fourcc(char a, char b, char c, char d) {
    DDPIXELFORMAT f{};
    f.dwSize = sizeof f;
    f.dwFlags = DDPF_FOURCC;
    f.dwFourCC = make_fourcc(a, b, c, d);
    return f;
}

// Leaves the colour masks zero, so a surface is asked for by depth alone.
DDPIXELFORMAT rgb(int bits) {
    DDPIXELFORMAT f{};
    f.dwSize = sizeof f;
    f.dwFlags = DDPF_RGB;
    f.dwRGBBitCount = static_cast<DWORD>(bits);
    return f;
}

class DirectDraw : public ::testing::Test {
protected:
    // The switch outlives a test. Turning it back on here also covers a test that an ASSERT ended
    // early while it was off.
    void TearDown() override { ddraw::set_fourcc_blits(true); }
};

TEST_F(DirectDraw, PrimaryTakesTheWindowsDepthAndOffscreenRowsArePadded) {
    for (int bits : {16, 24, 32}) {
        memory_window window(8, 4, bits);
        dd_objects o;
        open(&window, &o);
        DDPIXELFORMAT f{};
        ASSERT_EQ(o.primary->GetPixelFormat(&f), DD_OK);
        EXPECT_EQ(f.dwFlags, DDPF_RGB);
        EXPECT_EQ(f.dwRGBBitCount, static_cast<DWORD>(bits));
        // 16 bits means the 5-6-5 layout, with red in the top five bits; the deeper formats keep
        // red in the third byte.
        EXPECT_EQ(f.dwRBitMask, bits == 16 ? 0xF800u : 0xFF0000u);
    }
    memory_window window(8, 4, 32);
    dd_objects o;
    open(&window, &o);
    // The odd width shows the rounding. YUY2 and UYVY store pixels in pairs, so 33 pixels need 34
    // * 2 = 68 bytes, while a YV12 luma row needs one byte per pixel.
    struct Case {
        DDPIXELFORMAT format;
        int width;
        LONG row_bytes;
    } cases[] = {{rgb(16), 33, 66}, {rgb(24), 33, 99}, {rgb(32), 33, 132}, {fourcc('Y', 'U', 'Y', '2'), 33, 68},
                 {fourcc('U', 'Y', 'V', 'Y'), 33, 68}, {fourcc('Y', 'V', '1', '2'), 33, 33}};
    for (const Case& c : cases) {
        IDirectDrawSurface7* s = nullptr;
        ASSERT_EQ(offscreen(o.dd, c.width, 5, c.format, &s), DD_OK);
        DDSURFACEDESC2 d{};
        d.dwSize = sizeof d;
        ASSERT_EQ(s->Lock(nullptr, &d, DDLOCK_WAIT, nullptr), DD_OK);
        EXPECT_GT(d.lPitch, c.row_bytes);
        // YV12 chroma rows are half a pitch long, so an odd pitch would not divide evenly.
        EXPECT_EQ(d.lPitch % 2, 0);
        EXPECT_EQ(d.dwWidth, 33u);
        EXPECT_NE(d.lpSurface, nullptr);
        // The last byte of the last row (and of YV12's chroma planes) is writable.
        auto* bytes = static_cast<uint8_t*>(d.lpSurface);
        // Five luma rows need three chroma rows in each of two planes. With a pitch of 48, for
        // example, the last byte is 48 * 5 + 2 * 24 * 3 - 1 = 383.
        const size_t last = c.format.dwFourCC == make_fourcc('Y', 'V', '1', '2')
                                ? static_cast<size_t>(d.lPitch) * 5 + 2 * static_cast<size_t>(d.lPitch / 2) * 3 - 1
                                : static_cast<size_t>(d.lPitch) * 5 - 1;
        bytes[last] = 1;
        EXPECT_EQ(s->Unlock(nullptr), DD_OK);
        s->Release();
    }
}

TEST_F(DirectDraw, FourccSwitchGovernsCapsCodesAndSurfaces) {
    memory_window window(8, 4, 32);
    for (bool on : {true, false}) {
        ddraw::set_fourcc_blits(on);
        dd_objects o;
        open(&window, &o);
        DDCAPS caps{};
        caps.dwSize = sizeof caps;
        ASSERT_EQ(o.dd->GetCaps(&caps, nullptr), DD_OK);
        EXPECT_EQ((caps.dwCaps & DDCAPS_BLTFOURCC) != 0, on);
        DWORD count = 0;
        // With no array to fill, the call reports just the number of codes.
        ASSERT_EQ(o.dd->GetFourCCCodes(&count, nullptr), DD_OK);
        EXPECT_EQ(count, on ? 3u : 0u);
        IDirectDrawSurface7* s = nullptr;
        EXPECT_EQ(offscreen(o.dd, 4, 4, fourcc('Y', 'U', 'Y', '2'), &s), on ? DD_OK : DDERR_INVALIDPIXELFORMAT);
        com::safe_release(s);
        // I420 is refused with the switch on as well, so enabling FourCC blits does not let every
        // code through. RGB surfaces below work either way.
        EXPECT_EQ(offscreen(o.dd, 4, 4, fourcc('I', '4', '2', '0'), &s), DDERR_INVALIDPIXELFORMAT);
        EXPECT_EQ(offscreen(o.dd, 4, 4, rgb(32), &s), DD_OK);
        com::safe_release(s);
    }
}

// Writes a 2x2 picture with one chroma pair into a YUY2, UYVY or YV12 surface.
void write_yuv(IDirectDrawSurface7* s, DWORD code, const uint8_t y[2][2], uint8_t u, uint8_t v) {
    DDSURFACEDESC2 d{};
    d.dwSize = sizeof d;
    ASSERT_EQ(s->Lock(nullptr, &d, DDLOCK_WAIT, nullptr), DD_OK);
    auto* p = static_cast<uint8_t*>(d.lpSurface);
    const size_t pitch = static_cast<size_t>(d.lPitch);
    for (int row = 0; row < 2; ++row) {
        uint8_t* r = p + pitch * static_cast<size_t>(row);
        if (code == make_fourcc('Y', 'U', 'Y', '2')) {
            // One four-byte group holds two pixels, which share U and V. Both rows get the same
            // chroma, to match the single pair YV12 keeps for the whole 2x2 block.
            const uint8_t m[4] = {y[row][0], u, y[row][1], v};
            std::memcpy(r, m, 4);
        } else if (code == make_fourcc('U', 'Y', 'V', 'Y')) {
            const uint8_t m[4] = {u, y[row][0], v, y[row][1]};
            std::memcpy(r, m, 4);
        } else {
            r[0] = y[row][0];
            r[1] = y[row][1];
        }
    }
    if (code == make_fourcc('Y', 'V', '1', '2')) {
        // The V plane comes first, right after the two luma rows. It has one row of half a pitch,
        // so U starts pitch / 2 bytes later.
        p[pitch * 2] = v;
        p[pitch * 2 + pitch / 2] = u;
    }
    s->Unlock(nullptr);
}

TEST_F(DirectDraw, BltConvertsEachFourccAlikeAndScalesIntoTheClippedClient) {
    const uint8_t y[2][2] = {{235, 16}, {81, 145}};
    for (DWORD code : {make_fourcc('Y', 'U', 'Y', '2'), make_fourcc('U', 'Y', 'V', 'Y'), make_fourcc('Y', 'V', '1', '2')}) {
        SCOPED_TRACE(code);
        // The window's client starts at screen (100, 50).
        memory_window window(6, 6, 32, 100, 50);
        dd_objects o;
        open(&window, &o);
        IDirectDrawSurface7* s = nullptr;
        DDPIXELFORMAT f{};
        f.dwSize = sizeof f;
        f.dwFlags = DDPF_FOURCC;
        f.dwFourCC = code;
        ASSERT_EQ(offscreen(o.dd, 2, 2, f, &s), DD_OK);
        write_yuv(s, code, y, 128, 128);
        // Twice the size at client (1, 1): white 2x2 then black 2x2 on the top rows.
        RECT twice{101, 51, 105, 55};
        ASSERT_EQ(o.primary->Blt(&twice, s, nullptr, DDBLT_WAIT, nullptr), DD_OK);
        EXPECT_EQ(window.presented_.left, 1);
        EXPECT_EQ(window.presented_.bottom, 5);
        EXPECT_EQ(window.pixel(0, 0)[0], 0xEE);  // outside the target: untouched
        for (int x : {1, 2}) {
            // Neutral chroma (128) leaves only luma: 235 becomes 255 and 16 becomes 0. Client x 1
            // and 2 come from source column 0, x 3 and 4 from column 1.
            EXPECT_EQ(window.pixel(x, 2)[0], 255);
            EXPECT_EQ(window.pixel(x, 2)[3], 255);
            EXPECT_EQ(window.pixel(x + 2, 1)[1], 0);
        }
        // Aimed past the client's corner: clipped to what lies inside.
        RECT past{104, 54, 112, 62};
        ASSERT_EQ(o.primary->Blt(&past, s, nullptr, DDBLT_WAIT, nullptr), DD_OK);
        EXPECT_EQ(window.presented_.left, 4);
        EXPECT_EQ(window.presented_.top, 4);
        EXPECT_EQ(window.presented_.right, 6);
        EXPECT_EQ(window.presented_.bottom, 6);
        // Clipping must not change the scale. The target is 8x8, so pixel (5, 5), one step inside
        // it, still reads source pixel (0, 0), which is white. Squeezing the picture into the
        // visible 2x2 would put luma 145 there, about 150.
        EXPECT_EQ(window.pixel(5, 5)[2], 255);

        // 1:1 with chroma (U 90, V 240): BT.601 limited range gives (B, G, R) 0, 0, 255 for Y 81 and
        // 74, 74, 255 for Y 145.
        write_yuv(s, code, y, 90, 240);
        RECT one{100, 50, 102, 52};
        ASSERT_EQ(o.primary->Blt(&one, s, nullptr, DDBLT_WAIT, nullptr), DD_OK);
        // Client row 1 shows the second luma row. For Y 145, blue is about 150.2 - 76.6 = 73.6,
        // rounded to 74, and red is about 150.2 + 178.8 = 329, clamped to 255.
        const uint8_t expected[2][3] = {{0, 0, 255}, {74, 74, 255}};
        for (int x = 0; x < 2; ++x) {
            for (int channel = 0; channel < 3; ++channel) {
                EXPECT_EQ(window.pixel(x, 1)[channel], expected[x][channel]) << x << "," << channel;
            }
        }
        s->Release();
    }
}

TEST_F(DirectDraw, LostSurfacesRefuseUntilRestored) {
    memory_window window(4, 4, 16);
    dd_objects o;
    open(&window, &o);
    IDirectDrawSurface7* s = nullptr;
    ASSERT_EQ(offscreen(o.dd, 4, 4, rgb(16), &s), DD_OK);
    EXPECT_EQ(s->IsLost(), DD_OK);
    ddraw::lose_all_surfaces();
    EXPECT_EQ(s->IsLost(), DDERR_SURFACELOST);
    EXPECT_EQ(o.primary->IsLost(), DDERR_SURFACELOST);
    DDSURFACEDESC2 d{};
    d.dwSize = sizeof d;
    EXPECT_EQ(s->Lock(nullptr, &d, DDLOCK_WAIT, nullptr), DDERR_SURFACELOST);
    EXPECT_EQ(o.primary->Blt(nullptr, s, nullptr, DDBLT_WAIT, nullptr), DDERR_SURFACELOST);
    // The counter is compared by difference because earlier restores may already have raised it.
    const int restores = ddraw::restore_count();
    EXPECT_EQ(s->Restore(), DD_OK);
    EXPECT_EQ(o.primary->Restore(), DD_OK);
    EXPECT_EQ(ddraw::restore_count(), restores + 2);
    EXPECT_EQ(s->Lock(nullptr, &d, DDLOCK_WAIT, nullptr), DD_OK);
    // A surface takes one lock at a time, so the Unlock below must come before the blit.
    EXPECT_EQ(s->Lock(nullptr, &d, DDLOCK_WAIT, nullptr), DDERR_SURFACEBUSY);
    EXPECT_EQ(s->Unlock(nullptr), DD_OK);
    EXPECT_EQ(o.primary->Blt(nullptr, s, nullptr, DDBLT_WAIT, nullptr), DD_OK);
    {
        // The surface is unlocked here, so the error comes from the refused flag and not from a
        // busy surface. The block ends the refusal.
        ddraw::scoped_nosyslock_refusal refuse;
        EXPECT_EQ(s->Lock(nullptr, &d, DDLOCK_WAIT | DDLOCK_NOSYSLOCK, nullptr), DDERR_INVALIDPARAMS);
    }
    s->Release();
}

TEST_F(DirectDraw, ClipperBindsTheShownWindow) {
    memory_window first(4, 4, 32), second(4, 4, 24);
    dd_objects o;
    open(&first, &o);
    IDirectDrawClipper* clipper = nullptr;
    ASSERT_EQ(o.dd->CreateClipper(0, &clipper, nullptr), DD_OK);
    ASSERT_EQ(clipper->SetHWnd(0, &second), DD_OK);
    ASSERT_EQ(o.primary->SetClipper(clipper), DD_OK);
    // The primary has to keep its own reference, because the blit below still goes through this
    // clipper.
    clipper->Release();
    IDirectDrawSurface7* s = nullptr;
    ASSERT_EQ(offscreen(o.dd, 4, 4, rgb(32), &s), DD_OK);
    ASSERT_EQ(o.primary->Blt(nullptr, s, nullptr, DDBLT_WAIT, nullptr), DD_OK);
    // The clipper's window replaces the one given to SetCooperativeLevel: the first was never
    // presented to.
    EXPECT_EQ(first.presented_.right, 0);
    EXPECT_EQ(second.presented_.right, 4);
    EXPECT_EQ(second.pixel(3, 3)[0], 0);  // a fresh surface is zeroed; 24 bits written as B, G, R
    s->Release();
    ddraw::scoped_failure fail(ddraw::call::create_clipper, E_FAIL);
    EXPECT_EQ(o.dd->CreateClipper(0, &clipper, nullptr), E_FAIL);
    // The pointer still held the released clipper before this call, so null shows that a failing
    // call clears it.
    EXPECT_EQ(clipper, nullptr);
}

}  // namespace
