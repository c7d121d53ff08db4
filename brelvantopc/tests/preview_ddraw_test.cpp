// The preview renderer over the DirectDraw subset, drawing into a window held in memory; libswscale
// is the reference picture.
#include <gtest/gtest.h>

extern "C" {
#include <libswscale/swscale.h>
}

#include <cstdlib>
#include <map>
#include <memory>
#include <vector>

#include "brelvantopc/core/preview_ddraw.h"
#include "brelvantopc/core/preview_renderer.h"
#include "zorv.h"

namespace {

// A window's client area in memory, 32 bits, B, G, R, X.
class memory_client final : public ddraw::window_target {
public:
    // The buffer starts as zeros, the X byte included, so a test can tell an untouched pixel (X 0)
    // from a drawn one (X 255).
    memory_client(int width, int height, int screen_x, int screen_y)
        : area_{width, height, screen_x, screen_y, 32}, pixels_(static_cast<size_t>(width) * 4 * static_cast<size_t>(height), 0) {}
    bool client(ddraw::client_area* area) override {
        *area = area_;
        return true;
    }
    // Rows are packed: the pitch is exactly width * 4, and pixel() counts on that when it works
    // out an offset.
    bool lock_client(ddraw::client_pixels* pixels) override {
        *pixels = ddraw::client_pixels{pixels_.data(), area_.width * 4};
        return true;
    }
    // The rectangle is ignored; an unlock counts as one presentation, so a frame given up before
    // the window is locked leaves the count alone.
    void unlock_client(int, int, int, int) override { ++presents; }
    const uint8_t* pixel(int x, int y) const { return &pixels_[(static_cast<size_t>(y) * static_cast<size_t>(area_.width) + static_cast<size_t>(x)) * 4]; }
    int presents = 0;

private:
    ddraw::client_area area_;
    std::vector<uint8_t> pixels_;
};

// Windows by handle, as the window layer would give them.
struct window_table {
    // The pointers are not owned: a client has to live as long as its entry can be looked up.
    std::map<platform::window::handle, ddraw::window_target*> live;
    // The lambda keeps `this` and searches the map at call time, so erasing an entry is seen by a
    // renderer that already exists. The table must therefore outlive the renderer, which the tests
    // get by declaring it first.
    WindowTargetOf lookup() {
        return [this](platform::window::handle h) -> ddraw::window_target* {
            auto it = live.find(h);
            return it == live.end() ? nullptr : it->second;
        };
    }
};

// Noise in YUY2, the same for the same seed. The plane pointer leads into `bytes`, so a copy of
// this struct would still point at the source's buffer.
struct yuy2_picture {
    std::vector<uint8_t> bytes;
    av_picture picture{};
    yuy2_picture(int w, int h, uint32_t seed) : bytes(static_cast<size_t>(w) * 2 * static_cast<size_t>(h + 1)) {
        // The shifts below turn a zero state into zero again, which would give a black-and-flat
        // picture; the set low bit prevents that. Seeds 2 and 3 therefore give the same bytes.
        uint32_t x = seed | 1;
        for (auto& b : bytes) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            b = static_cast<uint8_t>(x >> 24);
        }
        picture.planes[0] = bytes.data();
        picture.strides[0] = w * 2;
        picture.width = w;
        picture.height = h;
        picture.fourcc = ZORV_FOURCC('Y', 'U', 'Y', '2');
    }
    // libswscale's B, G, R of the picture, written into padded rows (it writes past a row's end).
    std::vector<uint8_t> reference() const {
        const int w = picture.width, h = picture.height;
        // The row length is rounded up to 64 and another 64 bytes are added: a width of 64 needs
        // 192 bytes and gets a pitch of 256.
        const int pitch = (w * 3 + 63) / 64 * 64 + 64;
        std::vector<uint8_t> wide(static_cast<size_t>(pitch) * static_cast<size_t>(h + 1));
        SwsContext* c = sws_getContext(w, h, AV_PIX_FMT_YUYV422, w, h, AV_PIX_FMT_BGR24, SWS_POINT | SWS_ACCURATE_RND,
                                       nullptr, nullptr, nullptr);
        uint8_t* planes[4] = {wide.data()};
        int strides[4] = {pitch};
        sws_scale(c, picture.planes, picture.strides, 0, h, planes, strides);
        sws_freeContext(c);
        std::vector<uint8_t> out;
        // Drops the padding again, so that the result can be indexed as (y * w + x) * 3 + channel.
        for (int r = 0; r < h; ++r) out.insert(out.end(), &wide[static_cast<size_t>(r * pitch)], &wide[static_cast<size_t>(r * pitch + w * 3)]);
        return out;
    }
};

class PreviewDirectDraw : public ::testing::Test {
protected:
    // The switch outlives a test, and one test below turns it off; setting it here also covers a
    // test that an ASSERT ended early.
    void TearDown() override { ddraw::set_fourcc_blits(true); }
};

TEST_F(PreviewDirectDraw, TheRendererShowsThePictureCentredInTheWindow) {
    window_table windows;
    // The margins are (100 - 64) / 2 = 18 and (60 - 36) / 2 = 12. The screen position (400, 300)
    // must not show up in the client's own coordinates.
    memory_client client(100, 60, 400, 300);
    windows.live[7] = &client;
    auto renderer = CreateDDrawRender(DirectDrawPreviewDisplayMaker(windows.lookup()), 7, 64, 36);
    ASSERT_NE(renderer, nullptr);
    yuy2_picture picture(64, 36, 3);
    DDrawRenderFrame(renderer.get(), &picture.picture);
    ASSERT_EQ(client.presents, 1);
    // Centred at its own size: (18, 12) to (82, 48) of the client.
    const std::vector<uint8_t> expected = picture.reference();
    int worst = 0;
    for (int y = 0; y < 36; ++y) {
        for (int x = 0; x < 64; ++x) {
            for (int c = 0; c < 3; ++c) {
                // Both sides are in B, G, R order, so the channel index is shared; the client
                // steps by 4 bytes a pixel and the reference by 3.
                worst = std::max(worst, std::abs(client.pixel(18 + x, 12 + y)[c] - expected[static_cast<size_t>((y * 64 + x) * 3 + c)]));
            }
        }
    }
    // Two separate YUV to RGB conversions may round differently, hence a few levels of tolerance.
    EXPECT_LE(worst, 3);
    EXPECT_EQ(client.pixel(17, 12)[3], 0);   // left of the picture: untouched
    EXPECT_EQ(client.pixel(18, 12)[3], 255);
    // The last pixel inside is 18 + 64 - 1 = 81 across and 12 + 36 - 1 = 47 down; column 82 is the
    // first one outside.
    EXPECT_EQ(client.pixel(81, 47)[3], 255);
    EXPECT_EQ(client.pixel(82, 47)[3], 0);
}

TEST_F(PreviewDirectDraw, LostSurfacesAreRestoredAndAGoneWindowIsNotDrawn) {
    window_table windows;
    memory_client client(64, 36, 0, 0);
    windows.live[9] = &client;
    auto renderer = CreateDDrawRender(DirectDrawPreviewDisplayMaker(windows.lookup()), 9, 64, 36);
    ASSERT_NE(renderer, nullptr);
    yuy2_picture picture(64, 36, 5);
    // The count is compared as a difference, so restores made before this point do not matter.
    const int restores = ddraw::restore_count();
    ddraw::lose_all_surfaces();
    DDrawRenderFrame(renderer.get(), &picture.picture);  // offscreen restored, primary lost: restored, not shown
    EXPECT_EQ(client.presents, 0);
    // One restore for the offscreen surface and one for the primary.
    EXPECT_EQ(ddraw::restore_count(), restores + 2);
    DDrawRenderFrame(renderer.get(), &picture.picture);
    EXPECT_EQ(client.presents, 1);
    windows.live.erase(9);
    DDrawRenderFrame(renderer.get(), &picture.picture);
    EXPECT_EQ(client.presents, 1);
}

TEST_F(PreviewDirectDraw, WithoutFourccBlitsOrAWindowThereIsNoRenderer) {
    window_table windows;
    memory_client client(64, 36, 0, 0);
    windows.live[3] = &client;
    // Handle 4 is not in the table, so the lookup yields a null target.
    EXPECT_EQ(CreateDDrawRender(DirectDrawPreviewDisplayMaker(windows.lookup()), 4, 64, 36), nullptr);
    ddraw::set_fourcc_blits(false);
    // Handle 3 has a live window, so the refusal here comes from the missing FOURCC blits.
    EXPECT_EQ(CreateDDrawRender(DirectDrawPreviewDisplayMaker(windows.lookup()), 3, 64, 36), nullptr);
    EXPECT_EQ(DirectDrawPreviewDisplayMaker(nullptr)(), nullptr);
}

}  // namespace
