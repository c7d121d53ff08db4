/*
 * Checks how layers are placed, dragged, resized and turned into frames. Two tables drive InitRect
 * and MoveResize on bare layers and compare the resulting rectangle and dirty value. The picture
 * tests load an image made by ffmpeg and swap counting functions into the global g_layerConverter,
 * so they can tell a reused frame from a new conversion. The fixture sets that global before each
 * of its tests and resets it afterwards.
 */
#include "brelvantopc/core/layers.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform/gdi/image.h"
#include "tests/support/peer_programs.h"

namespace {

// A layer whose picture is a blank one of the given size.
struct sized_layer : CBaseLayer {
    sized_layer(int w, int h) { picture = create_av_picture(w, h, kFourccRV24); }
};

TEST(Layers, InitRectTable) {
    struct row {
        int w, h, cw, ch;
        SceneRect expected;
    };
    // The first row shows the plain case: the canvas is 1920 / 720 = 2.667 times the preview, so
    // 640×480 becomes 240×180. Fractions are dropped, as in 100 / 1.778 = 56.25 giving 56.
    const row rows[] = {
        {640, 480, 1920, 1080, {0, 0, 240, 180}},
        {4000, 1000, 1920, 1080, {0, 0, 720, 180}},   // wider than the canvas: fitted to the width
        {1000, 4000, 1920, 1080, {0, 0, 101, 405}},   // taller: fitted to the height, 405×1000/4000 + 0.49
        {1920, 1080, 1920, 1080, {0, 0, 720, 405}},
        {1921, 1080, 1920, 1080, {0, 0, 720, 405}},
        {100, 50, 1280, 720, {0, 0, 56, 28}},
        {1280, 720, 640, 480, {0, 0, 720, 405}},      // 720 × 720 / 1280 = 405
    };
    for (const row& r : rows) {
        sized_layer layer(r.w, r.h);
        // The preview is always 720 wide and its height follows the canvas shape: 1080 × 720 /
        // 1920 = 405, and 540 for a 640×480 canvas.
        const int pw = 720, ph = r.ch * 720 / r.cw;
        layer.InitRect(r.cw, r.ch, pw, ph, static_cast<float>(r.cw) / 720.0f);
        EXPECT_EQ(layer.rect.get(), r.expected) << r.w << "x" << r.h << " on " << r.cw << "x" << r.ch;
    }
    // This layer never gets a picture, so InitRect has no size to work from and must leave the
    // rectangle as it was.
    CBaseLayer empty;
    empty.rect.set({1, 2, 3, 4});
    empty.InitRect(1920, 1080, 720, 405, 2.6666667f);
    EXPECT_EQ(empty.rect.get(), (SceneRect{1, 2, 3, 4}));
}

TEST(Layers, MoveResizeTable) {
    // Handle 1 moves the whole rectangle; 2 to 9 drag an edge or corner and set dirty to 1. A side
    // stops 20 short of the opposite one, so a left edge pushed by 1000 ends at 300 - 20 = 280.
    // When the ratio is kept, a corner drag follows dx: handle 7 gives the same result with dy =
    // 77 as handle 6 with none.
    struct row {
        int handle, dx, dy;
        bool keep;
        SceneRect expected;
        uint8_t dirty;
    };
    // From (100, 100, 300, 200) with aspect 2.0.
    const row rows[] = {
        {0, 5, 5, false, {100, 100, 300, 200}, 0},
        {1, 5, -7, false, {105, 93, 305, 193}, 0},
        {2, 1000, 0, false, {280, 100, 300, 200}, 1},
        {2, -20, 0, false, {80, 100, 300, 200}, 1},
        {3, -20, -10, false, {80, 90, 300, 200}, 1},
        {4, 0, 500, false, {100, 180, 300, 200}, 1},
        {5, 10, -10, false, {100, 90, 310, 200}, 1},
        {6, -500, 0, false, {100, 100, 120, 200}, 1},
        {7, 10, 10, false, {100, 100, 310, 210}, 1},
        {8, 0, -500, false, {100, 100, 300, 120}, 1},
        {9, -10, 10, false, {90, 100, 300, 210}, 1},
        {2, -20, 0, true, {80, 100, 300, 210}, 1},     // as 9: bottom = top + 220 / 2
        {3, -20, 0, true, {80, 90, 300, 200}, 1},      // top = bottom - 220 / 2
        {4, 0, -10, true, {100, 90, 320, 200}, 1},     // right = left + 110 × 2
        {5, 100, 0, true, {100, 50, 400, 200}, 1},     // top = bottom - 300 / 2
        {6, 100, 0, true, {100, 100, 400, 250}, 1},    // width 300 gives height 150
        {7, 100, 77, true, {100, 100, 400, 250}, 1},
        {8, 0, 50, true, {100, 100, 400, 250}, 1},     // right = left + 150 × 2
        {9, -20, 0, true, {80, 100, 300, 210}, 1},
        {10, 5, 5, false, {100, 100, 300, 200}, 0},
    };
    for (const row& r : rows) {
        CBaseLayer layer;
        layer.rect.set({100, 100, 300, 200});
        layer.aspect = 2.0f;
        layer.keepRatio.store(r.keep ? 1 : 0);
        // No row expects 7, so finding 0 or 1 afterwards proves that MoveResize wrote the value,
        // even for handles that change nothing else.
        layer.dirty.store(7);
        layer.MoveResize(r.handle, r.dx, r.dy);
        EXPECT_EQ(layer.rect.get(), r.expected) << "handle " << r.handle << (r.keep ? " keeping the ratio" : "");
        // For handle 10 just the unchanged rectangle is checked; what happens to dirty is left
        // open.
        if (r.handle != 10) {
            EXPECT_EQ(layer.dirty.load(), r.dirty) << "handle " << r.handle;
        }
    }
}

// Kept at namespace scope because the converter hooks are plain functions and have no object to
// count in. They still forward to the real converter, so the frames are genuine.
int g_opens = 0, g_converts = 0, g_stops = 0;
chroma_xchange* counting_open(uint32_t a, int b, int c, uint32_t d, int e, int f) {
    ++g_opens;
    return zorv_open_chromaxchange(a, b, c, d, e, f);
}
int counting_convert(chroma_xchange* x, const av_picture* s, av_picture* d) {
    ++g_converts;
    return zorv_chromaxchange(x, s, d);
}
void counting_stop(chroma_xchange* x) {
    // Stopping a null converter is passed on but not counted, so the count shows converters that
    // really existed.
    if (x != nullptr) ++g_stops;
    zorv_stop_chromaxchange(x);
}

class PictureLayer : public ::testing::Test {
protected:
    void SetUp() override {
        g_layerConverter = {counting_open, counting_convert, counting_stop};
        g_opens = g_converts = g_stops = 0;
        std::string out;
        ASSERT_EQ(zorv::testing::run_program({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc2=size=320x180",
                                              "-frames:v", "1", "-pix_fmt", "rgb24", folder.file("p.png")}, &out), 0);
        ASSERT_EQ(loaded.Load(folder.file("p.png")), 0);
    }
    // Puts the default converter functions back, so that later tests do not run through the
    // counters.
    void TearDown() override { g_layerConverter = LayerConverter{}; }
    zorv::testing::temp_folder folder;
    platform::gdi::image loaded;
};

TEST_F(PictureLayer, GetFrameScalesOncePerSizeAndReturnsTheSourceAtItsOwnSize) {
    CPicLayer layer(L"p.png", loaded, 200, kFourccRV24);
    ASSERT_NE(layer.picture, nullptr);
    EXPECT_FLOAT_EQ(layer.aspect, 320.0f / 180.0f);
    // Row 0 of the layer's picture is the file's top row.
    EXPECT_EQ(0, std::memcmp(layer.picture->planes[0], loaded.GetBits(), 320 * 3));
    const float scale = 1920.0f / 720.0f;
    layer.InitRect(1920, 1080, 720, 405, scale);
    EXPECT_EQ(layer.rect.get(), (SceneRect{0, 0, 120, 67}));
    layer.rect.set({0, 0, 120, 67});
    av_picture* frame = layer.GetFrame(scale, kFourccRV24);
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(frame->width, 320);  // 120 × 2.667 = 320
    // 67 × 2.667 is 178.67, cut to 178. The rectangle's own rounding has already lost two rows of
    // the 180, so this frame needs a conversion although its width matches the source.
    EXPECT_EQ(frame->height, 178);
    EXPECT_NE(frame, layer.picture);
    av_picture* again = layer.GetFrame(scale, kFourccRV24);
    // The same pointer and an unchanged count show that the frame is kept while the target size
    // stays the same.
    EXPECT_EQ(again, frame);
    EXPECT_EQ(g_converts, 1);
    layer.rect.set({0, 0, 360, 200});
    frame = layer.GetFrame(scale, kFourccRV24);
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(frame->width, 960);
    EXPECT_EQ(g_converts, 2);
    // The new size needs a new converter, and the one made for the old size must be stopped, not
    // leaked.
    EXPECT_EQ(g_stops, 1);
    layer.rect.set({0, 0, 120, 0});
    EXPECT_EQ(layer.GetFrame(scale, kFourccRV24), nullptr);  // a zero-sized target is no picture
    layer.rect.set({0, 0, -5, 67});
    EXPECT_EQ(layer.GetFrame(scale, kFourccRV24), nullptr);
    const int before = g_converts;
    // At a scale that gives the picture's own size, the source itself is drawn.
    layer.rect.set({0, 0, 320, 180});
    EXPECT_EQ(layer.GetFrame(1.0f, kFourccRV24), layer.picture);
    EXPECT_EQ(g_converts, before);
}

TEST_F(PictureLayer, DepthThatDoesNotMatchLeavesTheLayerBlank) {
    CPic32Layer layer(L"p.png", loaded);  // a 24-bit picture
    ASSERT_NE(layer.picture, nullptr);
    EXPECT_EQ(layer.picture->fourcc, kFourccRV32);
    // ASSERT ends the loop at the first wrong byte; an EXPECT could report up to 230400 of them.
    for (int i = 0; i < 320 * 4 * 180; ++i) {
        ASSERT_EQ(layer.picture->planes[0][i], 0);
    }
}

}  // namespace
