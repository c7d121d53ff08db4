/*
 * Exercises the DirectDraw display from opening to closing through the public zorv_* calls,
 * against a window made of memory and a DirectDraw layer whose abilities and failures the tests
 * can set. Opening picks a surface format from the request and the driver's abilities; drawing
 * fills that surface, converting in software where needed, and blits it to the client area, where
 * the pixels are compared with libswscale's conversion of the same picture. Failures are observed
 * through return values and captured trace text. Driver and library switches outlive a single
 * display, so the fixture resets them after each test.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/ddraw/ddraw.h"
#include "zandrelle/base/tests/trace_capture.h"
#include "zandrelle/codec/library_switches.h"
#include "zandrelle/codec/tests/test_pictures.h"
#include "zandrelle/devices/display/tests/memory_window.h"
#include "zandrelle/devices/display/tests/test_i420.h"
#include "zandrelle/devices/display/video_display_ddraw.h"
#include "zorv.h"

namespace zorv::display {
namespace {

using testing::i420_picture;
using testing::memory_window;
using testing::swscale_bgr;
using testing::trace_capture;

constexpr int32_t fc(uint32_t f) { return static_cast<int32_t>(f); }
constexpr int32_t rv16 = fc(ZORV_FOURCC('R', 'V', '1', '6'));

// The handle is really a pointer to the base class, so it is cast to that first and then down,
// which lets the compiler apply any offset between the two. Valid only for a live handle from
// zorv_open_videoshow.
video_display_ddraw* internals(zorv_videoshow* handle) {
    return static_cast<video_display_ddraw*>(reinterpret_cast<zorv::ifvideo_display*>(handle));
}

// Closes the display when the pointer goes out of scope, also when an ASSERT leaves the test
// early. The tests declare the window before the pointer, so the display is stopped while its
// window still exists.
struct videoshow_deleter {
    void operator()(zorv_videoshow* d) const { zorv_stop_videoshow(d); }
};
using videoshow_ptr = std::unique_ptr<zorv_videoshow, videoshow_deleter>;

class Videoshow : public ::testing::Test {
protected:
    void TearDown() override {
        ddraw::set_fourcc_blits(true);
        set_display_scaling_mode(display_scaling_none);
        set_keep_display_picture(false);
    }
};

// Each window pixel of the client rectangle at (x0, y0) against libswscale's B, G, R of the
// picture: the largest difference, in 8-bit units (16 bits: in 5-6-5 steps).
int worst_difference(const memory_window& window, int x0, int y0, const av_picture& picture,
                     const std::vector<uint8_t>& expected) {
    // expected has to be packed, width * 3 bytes a row without padding, as swscale_bgr returns it.
    // Of the picture only the width and height are read, so a caller may pass one without planes.
    int worst = 0;
    for (int y = 0; y < picture.height; ++y) {
        for (int x = 0; x < picture.width; ++x) {
            uint8_t got[3];
            window.bgr(x0 + x, y0 + y, got);
            const uint8_t* want = &expected[static_cast<size_t>(y * picture.width + x) * 3];
            for (int c = 0; c < 3; ++c) {
                // At 16 bits both sides drop the bits the window cannot store, 2 for green (c ==
                // 1) and 3 for blue and red. An expected green of 203 and a stored 200 both become
                // 50, so the format's own rounding does not count as a difference.
                const int shift = window.bits() != 16 ? 0 : c == 1 ? 2 : 3;
                worst = std::max(worst, std::abs((got[c] >> shift) - (want[c] >> shift)));
            }
        }
    }
    return worst;
}

// Requests of -1 and 0 differ: with FourCC blits -1 gives YUY2 and 0 gives the desktop's RGB.
// can_bltfourcc describes the surface that was chosen, not the driver: a request for I420 leaves
// it false even with blits enabled, because the surface ends as RV32 or RV24.
TEST_F(Videoshow, OpenChoosesTheSurfaceFormat) {
    const struct {
        int bits;
        bool fourcc_blits;
        int32_t requested;
        int32_t expected;
        bool hardware;
    } cases[] = {
        {32, true, -1, fc(fourcc_yuy2), true},
        {32, true, fc(fourcc_hdyc), fc(fourcc_uyvy), true},
        {32, true, fc(fourcc_yv12), fc(fourcc_yv12), true},
        // A FourCC the driver does not blit ends in the desktop's RGB format.
        {32, true, fc(fourcc_i420), fc(fourcc_rv32), false},
        {24, true, fc(fourcc_i420), fc(fourcc_rv24), false},
        {32, true, 0, fc(fourcc_rv32), false},
        // Without FourCC blits everything is the desktop's format.
        {16, false, fc(fourcc_i420), rv16, false},
        {16, false, -1, rv16, false},
        {24, false, fc(fourcc_uyvy), fc(fourcc_rv24), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.bits << " bits, fourcc blits " << c.fourcc_blits << ", " << c.requested);
        // Has to come before the open, which is where the format is settled.
        ddraw::set_fourcc_blits(c.fourcc_blits);
        memory_window window(64, 48, c.bits);
        videoshow_ptr d(zorv_open_videoshow(window.handle(), 32, 24, c.requested));
        ASSERT_NE(d, nullptr);
        video_display_ddraw* shown = internals(d.get());
        EXPECT_EQ(shown->dst_chroma, c.expected);
        EXPECT_EQ(shown->can_bltfourcc, c.hardware);
        EXPECT_EQ(shown->video_width, 32);
        EXPECT_EQ(shown->video_height, 24);
        EXPECT_NE(shown->clipper, nullptr);
        EXPECT_EQ(shown->keep_copy, -1);
    }
}

TEST_F(Videoshow, OpenRefusals) {
    memory_window window(64, 48, 32);
    EXPECT_EQ(zorv_open_videoshow(nullptr, 32, 24, -1), nullptr);
    for (auto [w, h] : std::vector<std::pair<int, int>>{{0, 24}, {32, 0}, {-32, 24}, {32, -1}}) {
        EXPECT_EQ(zorv_open_videoshow(window.handle(), w, h, -1), nullptr) << w << "x" << h;
    }
    // A copy of the valid record, spoilt in one place at a time; it is copied afresh before the
    // size is changed so that repaint is set again.
    zorv_window_surface incomplete = *window.handle();
    incomplete.repaint = nullptr;
    EXPECT_EQ(zorv_open_videoshow(&incomplete, 32, 24, -1), nullptr);
    incomplete = *window.handle();
    incomplete.size = 8;
    EXPECT_EQ(zorv_open_videoshow(&incomplete, 32, 24, -1), nullptr);
    memory_window eight_bits(64, 48, 8);
    EXPECT_EQ(zorv_open_videoshow(eight_bits.handle(), 32, 24, -1), nullptr);
    EXPECT_EQ(zorv_draw_videoshow(nullptr, nullptr), -1);
    zorv_stop_videoshow(nullptr);
}

// The steps fall in two groups. If DirectDraw itself, the cooperative level, the caps, the primary
// or the offscreen surface fails, open returns null. The clipper's three steps and the list of
// FourCC codes can fail and the display still opens. Either way the failure is traced with its
// HRESULT; E_FAIL prints as 0x80004005.
TEST_F(Videoshow, FailedStepsTraceAndOpenFailsOrCarriesOn) {
    memory_window window(64, 48, 32);
    const struct {
        ddraw::call call;
        const char* line;
        bool opens;
    } cases[] = {
        {ddraw::call::create, "video_display_ddraw::init_display::DirectDrawCreate() fail, hr=0x80004005", false},
        {ddraw::call::cooperative_level, "video_display_ddraw::init_display::SetCooperativeLevel() fail, hr=0x80004005", false},
        {ddraw::call::get_caps, "video_display_ddraw::init_display::GetCaps() fail, hr=0x80004005", false},
        {ddraw::call::create_primary, "video_display_ddraw::init_display::Create PrimarySurface fail, hr=0x80004005", false},
        {ddraw::call::create_offscreen, "video_display_ddraw::createSurface::Create Surface fail, hr=0x80004005", false},
        {ddraw::call::create_clipper, "video_display_ddraw::init_display::CreateClipper() fail, hr=0x80004005", true},
        {ddraw::call::set_hwnd, "video_display_ddraw::init_display::SetHWnd() fail, hr=0x80004005", true},
        {ddraw::call::set_clipper, "video_display_ddraw::init_display::SetClipper() fail, hr=0x80004005", true},
        {ddraw::call::get_fourcc_codes, "video_display_ddraw::createPicutre::GetFourCCCodes() fail, hr=0x80004005", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        trace_capture trace(3);
        ddraw::scoped_failure fail(c.call, E_FAIL);
        videoshow_ptr d(zorv_open_videoshow(window.handle(), 32, 24, -1));
        EXPECT_EQ(d != nullptr, c.opens);
        EXPECT_NE(trace.text().find(c.line), std::string::npos) << trace.text();
        // With no clipper to attach the window to, the SetHWnd step is skipped rather than traced
        // as a second failure.
        if (c.call == ddraw::call::create_clipper) {
            EXPECT_EQ(trace.text().find("SetHWnd"), std::string::npos);
        }
    }
}

TEST_F(Videoshow, OpenTracesTheDriverAndTheSurface) {
    memory_window window(64, 48, 32);
    trace_capture trace(3);
    videoshow_ptr d(zorv_open_videoshow(window.handle(), 33, 24, fc(fourcc_yv12)));
    ASSERT_NE(d, nullptr);
    const std::string text = trace.text();
    for (const char* line : {"new video_display_ddraw {", "video_display_ddraw::init_display::using DirectDraw",
                             "video_display_ddraw::init_display::dst_chroma=YV12",
                             "video_display_ddraw::init_display::Caps {", "    BltFourcc        =1",
                             "    NumFourCCCodes   =3", "video_display_ddraw::createPicutre::chroma=YV12",
                             "video_display_ddraw::createPicutre::Enum::chroma=YUY2",
                             "video_display_ddraw::createSurface::chroma=YV12, overlay=0, backbuffers=0",
                             "video_display_ddraw::createPicutre::Create PlainSurface, chroma=YV12",
                             "dwWidth      =33", "dwFourCC     =YV12"}) {
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    }
    EXPECT_EQ(text.find("src_chroma="), std::string::npos);  // not known yet
    // text is a copy taken before the close, so the closing line has to be looked up in the trace
    // again.
    d.reset();
    EXPECT_NE(trace.text().find("del video_display_ddraw {"), std::string::npos);
}

// I420 at every desktop depth through the software conversions, without FourCC blits: the window
// shows what libswscale makes of the picture, at the client's place on the screen.
TEST_F(Videoshow, I420ShowsAsLibswscaleConvertsItAtEveryDepth) {
    ddraw::set_fourcc_blits(false);
    for (int bits : {16, 24, 32}) {
        for (auto [w, h] : std::vector<std::pair<int, int>>{{64, 48}, {33, 17}}) {
            SCOPED_TRACE(::testing::Message() << bits << " bits " << w << "x" << h);
            // Ten spare columns and six spare rows give margins of 5 and 3 for both sizes: for
            // 33x17 the window is 43x23, (43 - 33) / 2 = 5 and (23 - 17) / 2 = 3. The window sits
            // at (300, 200) on the screen, yet the presented rectangle has to come out in client
            // coordinates, 5 to 38 across and 3 to 20 down.
            memory_window window(w + 10, h + 6, bits, 300, 200);
            videoshow_ptr d(zorv_open_videoshow(window.handle(), w, h, fc(fourcc_i420)));
            ASSERT_NE(d, nullptr);
            i420_picture picture(w, h, static_cast<uint32_t>(bits * w));
            EXPECT_EQ(zorv_draw_videoshow(d.get(), &picture.picture), 0);
            // Fit: the picture at its own size, centred.
            EXPECT_EQ(window.left, 5);
            EXPECT_EQ(window.top, 3);
            EXPECT_EQ(window.right, w + 5);
            EXPECT_EQ(window.bottom, h + 3);
            EXPECT_LE(worst_difference(window, 5, 3, picture.picture, swscale_bgr(picture.picture)), 3);
            // One pixel left of the picture: the margin keeps its starting bytes, since the mode
            // did not change and nothing was repainted.
            EXPECT_EQ(window.pixel(4, 3)[0], memory_window::untouched);
        }
    }
}

// With FourCC blits the surface holds YUY2 or YV12 and the blit converts and scales.
TEST_F(Videoshow, FourccSurfacesAreConvertedAndScaledByTheBlit) {
    for (int32_t surface : {fc(fourcc_yuy2), fc(fourcc_yv12)}) {
        SCOPED_TRACE(surface);
        memory_window window(64, 48, 32);
        videoshow_ptr d(zorv_open_videoshow(window.handle(), 32, 24, surface));
        ASSERT_NE(d, nullptr);
        ASSERT_EQ(internals(d.get())->dst_chroma, surface);
        i420_picture picture(32, 24, 11);
        // Set after opening, so the display still has its own mode and finds the change at the
        // draw. The switch stays on for the second surface, whose new display starts from its own
        // mode again and also repaints once.
        set_display_scaling_mode(display_scaling_stretch);
        EXPECT_EQ(zorv_draw_videoshow(d.get(), &picture.picture), 0);
        EXPECT_EQ(window.repaints, 1);  // the mode changed from the display's own
        EXPECT_EQ(window.right, 64);
        EXPECT_EQ(window.bottom, 48);
        const std::vector<uint8_t> expected = swscale_bgr(picture.picture);
        int worst = 0;
        for (int y = 0; y < 48; ++y) {
            for (int x = 0; x < 64; ++x) {
                // 64x48 is twice 32x24 both ways, so a picture pixel covers 2x2 window pixels:
                // window pixel (5, 3) is compared with picture pixel (2, 1). This needs a blit
                // that repeats pixels instead of smoothing them.
                const uint8_t* want = &expected[static_cast<size_t>((y / 2) * 32 + x / 2) * 3];
                for (int c = 0; c < 3; ++c) worst = std::max(worst, std::abs(window.pixel(x, y)[c] - want[c]));
                ASSERT_EQ(window.pixel(x, y)[3], 255);
            }
        }
        EXPECT_LE(worst, 3);
    }
}

TEST_F(Videoshow, YuyvPicturesCopyIntoTheirOwnSurface) {
    memory_window window(40, 20, 32);
    // -1 gives a YUY2 surface here, the picture's own format, so no software conversion takes
    // part; the window is as large as the picture and nothing is scaled.
    videoshow_ptr d(zorv_open_videoshow(window.handle(), 40, 20, -1));
    ASSERT_NE(d, nullptr);
    auto picture = testing::make_picture(40, 20, fourcc_yuy2);
    testing::fill_noise(*picture, 3);
    EXPECT_EQ(zorv_draw_videoshow(d.get(), picture.get()), 0);
    // libswscale reads whole blocks past the end: give it a copy with room behind.
    std::vector<uint8_t> roomy(static_cast<size_t>(picture->strides[0]) * 21);
    std::copy_n(picture->planes[0], picture->strides[0] * 20, roomy.data());
    av_picture copy = *picture;
    copy.planes[0] = roomy.data();
    EXPECT_LE(worst_difference(window, 0, 0, *picture, swscale_bgr(copy, AV_PIX_FMT_YUYV422)), 3);
}

TEST_F(Videoshow, AMismatchTracesLeavesTheSurfaceAndStillPresents) {
    ddraw::set_fourcc_blits(false);
    memory_window window(16, 8, 32);
    videoshow_ptr d(zorv_open_videoshow(window.handle(), 16, 8, -1));
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(internals(d.get())->dst_chroma, fc(fourcc_rv32));
    auto picture = testing::make_picture(16, 8, fourcc_yuy2);
    testing::fill_noise(*picture, 5);
    trace_capture trace(3);
    // Still 0: the mismatch is reported in the trace and not by the return value.
    EXPECT_EQ(zorv_draw_videoshow(d.get(), picture.get()), 0);
    EXPECT_NE(trace.text().find("video_display_ddraw::draw::chroma mismatch::YUY2 --> RV32"), std::string::npos)
        << trace.text();
    EXPECT_EQ(window.presents, 1);
    EXPECT_EQ(window.pixel(3, 3)[0], 0);  // the fresh surface, zeroed, was shown
    // A null picture only asks for the position, which this display does not move: -1.
    EXPECT_EQ(zorv_draw_videoshow(d.get(), nullptr), -1);
    EXPECT_EQ(window.presents, 1);
}

TEST_F(Videoshow, LostSurfacesAreRestoredAndTheFrameStillShows) {
    ddraw::set_fourcc_blits(false);
    memory_window window(20, 10, 32);
    videoshow_ptr d(zorv_open_videoshow(window.handle(), 20, 10, fc(fourcc_i420)));
    ASSERT_NE(d, nullptr);
    i420_picture picture(20, 10, 21);
    ASSERT_EQ(zorv_draw_videoshow(d.get(), &picture.picture), 0);
    // Resets the pixels to untouched, so that the comparison below cannot pass on what the first
    // draw left.
    window.resize(20, 10);
    ddraw::lose_all_surfaces();
    const int restores = ddraw::restore_count();
    trace_capture trace(3);
    EXPECT_EQ(zorv_draw_videoshow(d.get(), &picture.picture), 0);
    EXPECT_NE(trace.text().find("video_display_ddraw::draw::PrimarySurface Lost"), std::string::npos);
    EXPECT_NE(trace.text().find("video_display_ddraw::lock::Surface Lost"), std::string::npos);
    // Two restores: the primary surface, found lost by draw, and the offscreen one, found lost
    // when it is locked. The same call then goes on to show the frame.
    EXPECT_EQ(ddraw::restore_count(), restores + 2);
    EXPECT_LE(worst_difference(window, 0, 0, picture.picture, swscale_bgr(picture.picture)), 3);

    // A driver that refuses the no-system-lock flag is asked again without it.
    window.resize(20, 10);
    {
        ddraw::scoped_nosyslock_refusal refuse;
        EXPECT_EQ(zorv_draw_videoshow(d.get(), &picture.picture), 0);
    }
    EXPECT_LE(worst_difference(window, 0, 0, picture.picture, swscale_bgr(picture.picture)), 3);

    // A failed blit skips the frame and reports 0.
    window.refuse_locks(true);
    trace_capture blit_trace(3);
    // The blit has to lock the window to write to it, so the refused lock surfaces as a failed
    // Blt. The 0 is the same as for a shown frame; the trace tells them apart.
    EXPECT_EQ(zorv_draw_videoshow(d.get(), &picture.picture), 0);
    EXPECT_NE(blit_trace.text().find("video_display_ddraw::draw::Blt by Surface fail, hr=0x"), std::string::npos);
}

TEST_F(Videoshow, AnEmptyClientDrawsNothing) {
    memory_window window(20, 0, 32);
    videoshow_ptr d(zorv_open_videoshow(window.handle(), 20, 10, fc(fourcc_i420)));
    ASSERT_NE(d, nullptr);
    i420_picture picture(20, 10, 2);
    // Opening works without a client area; the draw then finds no room, returns 0 and presents
    // nothing.
    EXPECT_EQ(zorv_draw_videoshow(d.get(), &picture.picture), 0);
    EXPECT_EQ(window.presents, 0);
}

// A picture of another size than the display's: the overlap shows, nothing is read past it.
TEST_F(Videoshow, APictureOfAnotherSizeShowsTheOverlap) {
    ddraw::set_fourcc_blits(false);
    memory_window window(40, 30, 32);
    videoshow_ptr d(zorv_open_videoshow(window.handle(), 40, 30, fc(fourcc_i420)));
    ASSERT_NE(d, nullptr);
    // The layout goes by the display's 40x30 and not by the picture's 10x6, so the small picture
    // lands at (0, 0); centred by its own size it would be at (15, 12).
    i420_picture small(10, 6, 4);
    EXPECT_EQ(zorv_draw_videoshow(d.get(), &small.picture), 0);
    EXPECT_LE(worst_difference(window, 0, 0, small.picture, swscale_bgr(small.picture)), 3);
    EXPECT_EQ(window.pixel(10, 0)[0], 0);  // the surface past the picture: as it was (zeroed)
    // Larger both ways: 64x50 has to be cut to the 40x30 surface, or rows would be written past
    // its end.
    i420_picture large(64, 50, 4);
    EXPECT_EQ(zorv_draw_videoshow(d.get(), &large.picture), 0);
}

// zorv_miscopera operation 4 saves what the display last drew; ImageMagick reads the file.
TEST_F(Videoshow, TheKeptPictureSavesAsABmpThatImageMagickReads) {
    ddraw::set_fourcc_blits(false);
    EXPECT_EQ(zorv_miscopera(ZORV_MISC_DISPLAY_PICTURE, 1, 0, nullptr, nullptr), -1);
    // 64 wide: the BMP path's libswscale conversion writes whole blocks past narrower rows.
    memory_window window(64, 36, 32);
    videoshow_ptr d(zorv_open_videoshow(window.handle(), 64, 36, fc(fourcc_i420)));
    ASSERT_NE(d, nullptr);
    testing::temp_folder folder;
    const std::string path = folder.file("shown.bmp");
    // Nothing has been drawn yet, so there is no kept picture to save; the same call succeeds
    // after the draw.
    EXPECT_EQ(zorv_miscopera(ZORV_MISC_DISPLAY_PICTURE, 0, 0, d.get(), const_cast<char*>(path.c_str())), -1);
    i420_picture picture(64, 36, 8);
    ASSERT_EQ(zorv_draw_videoshow(d.get(), &picture.picture), 0);
    ASSERT_EQ(zorv_miscopera(ZORV_MISC_DISPLAY_PICTURE, 0, 0, d.get(), const_cast<char*>(path.c_str())), 0);
    testing::outside_image seen;
    ASSERT_TRUE(testing::read_with_imagemagick(path, &seen));
    EXPECT_EQ(seen.description, "BMP3 64 36 8");
    // worst_difference needs just the size. The file is compared with the window and not with
    // swscale_bgr, so two separate conversions of the same picture meet here, and the limit is 6
    // where the other tests allow 3.
    av_picture shape{};
    shape.width = 64;
    shape.height = 36;
    EXPECT_LE(worst_difference(window, 0, 0, shape, seen.bgr), 6);
}

}  // namespace
}  // namespace zorv::display
