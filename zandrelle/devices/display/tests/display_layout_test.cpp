/*
 * Checks where a picture is placed in its window and how the shared base class drives a concrete
 * display. The layout table calls layout_rectangle directly; the other tests go through
 * recording_display, whose draw paints nothing and logs the rectangle and repaint flag that show
 * hands it. The window is a block of memory, so it can be resized between calls and its repaints
 * counted. Scaling mode and picture keeping are library-wide switches, so the fixture puts them
 * back after each test.
 */
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "zandrelle/codec/library_switches.h"
#include "zandrelle/devices/display/ifvideo_display.h"
#include "zandrelle/devices/display/tests/memory_window.h"
#include "zandrelle/devices/display/tests/test_i420.h"

namespace zorv::display {
namespace {

// The results are integers rounded down. For a 100x100 window and a 1280x720 picture the width
// clamps to 100, h = 720 * 100 / 1280 = 56 and y = (100 - 56) / 2 = 22; dividing 720 by 1280 first
// would give 0. With a 640x240 window and a 640x480 picture the height is the limit instead: w =
// 640 * 240 / 480 = 320 and x = 160.
TEST(DisplayLayout, RectangleTable) {
    const struct {
        int mode, W, H, vw, vh;
        rectangle expected;
    } cases[] = {
        // Fit, window larger: the picture's own size, centred.
        {1, 800, 600, 320, 240, {240, 180, 320, 240}},
        {1, 1000, 600, 320, 240, {340, 180, 320, 240}},
        {1, 1920, 1080, 1280, 720, {320, 180, 1280, 720}},
        // Fit, window smaller: shrunk keeping the proportions.
        {1, 320, 600, 640, 480, {0, 180, 320, 240}},
        {1, 640, 240, 640, 480, {160, 0, 320, 240}},
        // A landscape picture: h = vh * w / vw, not (vh / vw) * w.
        {1, 100, 100, 1280, 720, {0, 22, 100, 56}},
        {1, 100, 300, 352, 288, {0, 109, 100, 81}},
        // Wider than the window but shorter: width clamps, centred vertically.
        {1, 300, 400, 640, 120, {0, 172, 300, 56}},
        // Any other mode fills the client area.
        {3, 800, 600, 320, 240, {0, 0, 800, 600}},
        {0, 123, 45, 320, 240, {0, 0, 123, 45}},
        {2, 50, 60, 320, 240, {0, 0, 50, 60}},
    };
    for (const auto& c : cases) {
        rectangle r;
        // A refusal ends the test here, before the checks below read an r that may not have been
        // filled in.
        ASSERT_TRUE(layout_rectangle(c.mode, c.W, c.H, c.vw, c.vh, &r)) << c.W << "x" << c.H;
        EXPECT_EQ(r.x, c.expected.x) << c.mode << " " << c.W << "x" << c.H << " " << c.vw << "x" << c.vh;
        EXPECT_EQ(r.y, c.expected.y) << c.mode << " " << c.W << "x" << c.H << " " << c.vw << "x" << c.vh;
        EXPECT_EQ(r.w, c.expected.w) << c.mode << " " << c.W << "x" << c.H << " " << c.vw << "x" << c.vh;
        EXPECT_EQ(r.h, c.expected.h) << c.mode << " " << c.W << "x" << c.H << " " << c.vw << "x" << c.vh;
    }
    rectangle r;
    // A zero or negative size is refused in mode 3 too, although the filling rectangle does not
    // depend on the picture's size.
    for (auto [W, H, vw, vh] : std::vector<std::array<int, 4>>{{0, 100, 10, 10}, {100, 0, 10, 10}, {100, 100, 0, 10},
                                                               {100, 100, 10, 0}, {100, 100, -4, 10}}) {
        EXPECT_FALSE(layout_rectangle(1, W, H, vw, vh, &r));
        EXPECT_FALSE(layout_rectangle(3, W, H, vw, vh, &r));
    }
}

// A display that records what the base asks it to draw.
class recording_display final : public ifvideo_display {
public:
    using ifvideo_display::ifvideo_display;
    int init_display() override { return 0; }
    int draw(const av_picture*, int x, int y, int w, int h, int repaint) override {
        draws.push_back({x, y, w, h});
        repaint_flags.push_back(repaint);
        // 7 differs from the 0 and -1 that show reports by itself, so a 7 from show proves that
        // draw was reached and its result passed on.
        return 7;
    }
    std::vector<rectangle> draws;
    std::vector<int> repaint_flags;
};

class DisplayBase : public ::testing::Test {
protected:
    void TearDown() override {
        set_display_scaling_mode(display_scaling_none);
        set_keep_display_picture(false);
    }
};

TEST_F(DisplayBase, SizeCodesAndConstruction) {
    testing::memory_window window(10, 10, 32);
    const struct {
        int code, w, h;
    } cases[] = {{1, 128, 96}, {2, 176, 144}, {3, 352, 288}, {16, 640, 480}, {17, 800, 600}, {18, 320, 240},
                 {19, 480, 352}, {0, 0, 0}, {4, 0, 0}, {-1, 0, 0}};
    // A code without a size still constructs a display, with a 0x0 picture; -1 marks the chromas
    // and keep_copy as not set yet.
    for (const auto& c : cases) {
        recording_display d(window.handle(), c.code);
        EXPECT_EQ(d.video_width, c.w) << c.code;
        EXPECT_EQ(d.video_height, c.h) << c.code;
        EXPECT_EQ(d.mode, 1);
        EXPECT_EQ(d.scale, 256);
        EXPECT_EQ(d.src_chroma, -1);
        EXPECT_EQ(d.dst_chroma, -1);
        EXPECT_EQ(d.keep_copy, -1);
        EXPECT_EQ(d.kept_picture(), nullptr);
    }
}

TEST_F(DisplayBase, OpenMapsTheFourcc) {
    testing::memory_window window(10, 10, 32);
    const struct {
        int32_t given, expected;
    } cases[] = {{static_cast<int32_t>(fourcc_hdyc), static_cast<int32_t>(fourcc_uyvy)},
                 {0, static_cast<int32_t>(fourcc_rv24)},
                 {-5, static_cast<int32_t>(fourcc_rv24)},
                 {static_cast<int32_t>(fourcc_i420), static_cast<int32_t>(fourcc_i420)}};
    for (const auto& c : cases) {
        recording_display d(window.handle(), 3);
        EXPECT_EQ(d.open(c.given), 0);
        EXPECT_EQ(d.dst_chroma, c.expected);
    }
    recording_display windowless(nullptr, 3);
    // Without a window open fails and leaves dst_chroma at its initial -1.
    EXPECT_EQ(windowless.open(static_cast<int32_t>(fourcc_yuy2)), -1);
    EXPECT_EQ(windowless.dst_chroma, -1);
}

TEST_F(DisplayBase, ShowLaysOutRepaintsOnAModeChangeAndKeepsACopy) {
    testing::memory_window window(800, 600, 32);
    recording_display d(window.handle(), 18);  // 320x240
    d.keep_copy = 1;
    testing::i420_picture picture(320, 240, 3);
    EXPECT_EQ(d.show(&picture.picture), 7);
    ASSERT_EQ(d.draws.size(), 1u);
    EXPECT_EQ(d.draws[0].x, 240);
    EXPECT_EQ(d.draws[0].w, 320);
    EXPECT_EQ(d.repaint_flags[0], -1);
    EXPECT_EQ(d.src_chroma, static_cast<int32_t>(fourcc_i420));
    ASSERT_NE(d.kept_picture(), nullptr);
    EXPECT_EQ(d.kept_picture()->width, 320);
    EXPECT_EQ(d.kept_picture()->height, 240);
    const av_picture* kept = d.kept_picture();
    // The copy may have strides of its own, so it is indexed by them and not by the source's.
    // Chroma is halved both ways: sample (2, 3) of plane 2 belongs to luma pixel (4, 6).
    EXPECT_EQ(kept->planes[0][kept->strides[0] * 7 + 5], picture.luma(5, 7));
    EXPECT_EQ(kept->planes[2][kept->strides[2] * 3 + 2], picture.cr(4, 6));
    EXPECT_NE(d.kept_picture()->planes[0], picture.picture.planes[0]);

    // The library-wide mode replaces the display's own and repaints once.
    set_display_scaling_mode(display_scaling_stretch);
    // The first of these two calls adopts mode 3 and repaints; the second finds the mode
    // unchanged, so its flag is back to -1.
    EXPECT_EQ(d.show(&picture.picture), 7);
    EXPECT_EQ(d.show(&picture.picture), 7);
    ASSERT_EQ(d.draws.size(), 3u);
    EXPECT_EQ(d.draws[1].w, 800);
    EXPECT_EQ(d.draws[1].h, 600);
    EXPECT_EQ(d.repaint_flags[1], 1);
    EXPECT_EQ(d.repaint_flags[2], -1);
    EXPECT_EQ(window.repaints, 1);
    EXPECT_EQ(d.mode, 3);

    // An empty client area draws nothing; show reports 0.
    window.resize(800, 0);
    // Neither call reaches draw, which the unchanged count of 3 confirms. A null picture, in
    // contrast, is an error and gives -1.
    EXPECT_EQ(d.show(&picture.picture), 0);
    EXPECT_EQ(d.refresh(), 0);
    EXPECT_EQ(d.draws.size(), 3u);
    EXPECT_EQ(d.show(nullptr), -1);
    window.resize(800, 600);
    EXPECT_EQ(d.refresh(), 0);  // the base's set_position
}

}  // namespace
}  // namespace zorv::display
