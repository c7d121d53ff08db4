/*
 * Checks the conversions against libswscale, hand-computed values and the source samples
 * themselves. Most tests convert into a padded_surface, whose block is filled with a known byte
 * beforehand, and then look both at the pixels and at the bytes that should have been left alone.
 * The sizes include odd, one-row and one-column pictures because the chroma clamping and the pair
 * rounding act there.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <vector>

#include "zandrelle/devices/display/display_conversions.h"
#include "zandrelle/devices/display/tests/test_i420.h"

namespace zorv::display {
namespace {

using testing::i420_picture;
using testing::swscale_bgr;

constexpr uint8_t pad = 0xCD;

// A surface block with rows padded past their pixels, and chroma planes behind for YV12.
struct padded_surface {
    std::vector<uint8_t> block;
    // Points into block, so a copy of this struct would still have its view on the source's
    // memory.
    surface_view view;
    int row_bytes;

    padded_surface(int w, int h, int bytes_per_pixel, bool planar = false)
        : row_bytes(w * bytes_per_pixel) {
        // Rounds up to 32 and adds 32 more, so at least 32 pad bytes follow every row: 17 pixels
        // of 3 bytes are 51, which gives 64 + 32 = 96.
        const int pitch = (row_bytes + 31) / 32 * 32 + 32;
        const size_t luma = static_cast<size_t>(pitch) * static_cast<size_t>(h);
        // A planar 17x9 surface has a pitch of 64: 576 luma bytes plus two planes of 5 rows of 32
        // bytes, 896 in all.
        block.assign(planar ? luma + 2 * static_cast<size_t>(pitch / 2) * static_cast<size_t>((h + 1) / 2) : luma, pad);
        view = surface_view{block.data(), pitch, w, h};
    }
    const uint8_t* row(int r) const { return block.data() + static_cast<size_t>(r) * static_cast<size_t>(view.pitch); }
    // Every byte between a row's end and the next row still holds the pad.
    void expect_padding_untouched(int written_bytes, int rows) const {
        // The caller passes the written length instead of row_bytes being used, because a format
        // of whole pairs may write past the view's width.
        for (int r = 0; r < rows; ++r) {
            for (int b = written_bytes; b < view.pitch; ++b) {
                // A fatal assertion leaves only this helper; the calling test goes on.
                ASSERT_EQ(row(r)[b], pad) << "row " << r << " byte " << b;
            }
        }
    }
};

struct size_case {
    int w, h;
};
// Odd and even sizes, a single row and a single column.
const size_case sizes[] = {{17, 9}, {16, 8}, {33, 1}, {1, 7}, {2, 2}, {99, 37}};

TEST(DisplayConversions, I420ToBgrAndBgrxMatchLibswscale) {
    for (const size_case& c : sizes) {
        for (int bpp : {3, 4}) {
            SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h << " bpp " << bpp);
            i420_picture in(c.w, c.h, 77u + static_cast<uint32_t>(c.w));
            padded_surface out(c.w, c.h, bpp);
            i420_to_bgr(in.picture, out.view, bpp);
            const std::vector<uint8_t> expected = swscale_bgr(in.picture);
            // One maximum for the whole picture gives a single failure with the largest error, not
            // one for each channel. A few steps are allowed because the two fixed-point
            // computations may round differently.
            int worst = 0;
            for (int y = 0; y < c.h; ++y) {
                for (int x = 0; x < c.w; ++x) {
                    for (int ch = 0; ch < 3; ++ch) {
                        const int got = out.row(y)[x * bpp + ch];
                        // The reference is packed in 3-byte pixels without row padding, whatever
                        // the depth under test.
                        const int want = expected[static_cast<size_t>(y * c.w + x) * 3 + static_cast<size_t>(ch)];
                        worst = std::max(worst, std::abs(got - want));
                    }
                    if (bpp == 4) {
                        // The block held the pad here, so a 0 shows that the converter wrote the
                        // byte.
                        ASSERT_EQ(out.row(y)[x * 4 + 3], 0);
                    }
                }
            }
            EXPECT_LE(worst, 3);
            out.expect_padding_untouched(out.row_bytes, c.h);
        }
    }
}

TEST(DisplayConversions, I420To565FollowsThePitchAndTheSameMatrix) {
    for (const size_case& c : sizes) {
        SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h);
        i420_picture in(c.w, c.h, 5u + static_cast<uint32_t>(c.h));
        padded_surface out(c.w, c.h, 2);
        i420_to_rgb565(in.picture, out.view);
        const std::vector<uint8_t> expected = swscale_bgr(in.picture);
        for (int y = 0; y < c.h; ++y) {
            for (int x = 0; x < c.w; ++x) {
                const int v = out.row(y)[2 * x] | (out.row(y)[2 * x + 1] << 8);
                const uint8_t* e = &expected[static_cast<size_t>(y * c.w + x) * 3];
                // libswscale's 8 bits cut to 5-6-5, within one step of each component.
                ASSERT_LE(std::abs((v & 31) - (e[0] >> 3)), 1) << x << "," << y;
                // The 8-bit test above allows a difference of 3, which can cross at most one
                // multiple of 4, the green step, or of 8, the red and blue step. 7 and 8, for
                // example, cut to 5 bits are 0 and 1.
                ASSERT_LE(std::abs(((v >> 5) & 63) - (e[1] >> 2)), 1) << x << "," << y;
                ASSERT_LE(std::abs((v >> 11) - (e[2] >> 3)), 1) << x << "," << y;
            }
        }
        out.expect_padding_untouched(out.row_bytes, c.h);
    }
}

TEST(DisplayConversions, WhiteAndBlackAreFullRangeAtEveryDepth) {
    i420_picture in(4, 2, 1);
    // With both chroma planes at 128 only the rounding term is left of the chroma, so the three
    // channels come out equal.
    std::fill(in.u.begin(), in.u.end(), 128);
    std::fill(in.v.begin(), in.v.end(), 128);
    std::fill(in.y.begin(), in.y.end(), 235);
    in.y[1] = in.y[3] = 16;  // pixels 1 and 3 of the top row black
    padded_surface rgb(4, 2, 4), r565(4, 2, 2);
    i420_to_bgr(in.picture, rgb.view, 4);
    i420_to_rgb565(in.picture, r565.view);
    // Luma 235 gives (298 * 219 + 128) >> 8 = 65390 >> 8 = 255, and luma 16 gives 128 >> 8 = 0.
    EXPECT_EQ(rgb.row(0)[0], 255);
    EXPECT_EQ(rgb.row(0)[2], 255);
    EXPECT_EQ(rgb.row(0)[4], 0);
    EXPECT_EQ(r565.row(0)[0] | (r565.row(0)[1] << 8), 0xFFFF);
    EXPECT_EQ(r565.row(0)[2] | (r565.row(0)[3] << 8), 0x0000);
}

TEST(DisplayConversions, I420ToYuy2AndYv12PlaceEverySample) {
    for (const size_case& c : sizes) {
        SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h);
        i420_picture in(c.w, c.h, 9u);
        const int pairs = (c.w + 1) / 2;
        // The surface is allocated for whole pairs and its width is then set back to the real one:
        // at 17 pixels there is room for 18, yet the converter still sees an odd width and takes
        // its last-pixel path.
        padded_surface yuy2(pairs * 2, c.h, 2);
        yuy2.view.width = c.w;
        i420_to_yuy2(in.picture, yuy2.view);
        padded_surface yv12(c.w, c.h, 1, true);
        i420_to_yv12(in.picture, yv12.view);
        const int half = yv12.view.pitch / 2;
        const uint8_t* v_plane = yv12.block.data() + static_cast<size_t>(yv12.view.pitch) * static_cast<size_t>(c.h);
        const uint8_t* u_plane = v_plane + static_cast<size_t>(half) * static_cast<size_t>((c.h + 1) / 2);
        for (int y = 0; y < c.h; ++y) {
            for (int x = 0; x < c.w; ++x) {
                // Pixel x lies in the 4-byte group x / 2, with its luma at byte 0 or 2 and the
                // shared U and V at bytes 1 and 3.
                const uint8_t* m = yuy2.row(y) + 4 * (x / 2);
                ASSERT_EQ(m[2 * (x & 1)], in.luma(x, y));
                ASSERT_EQ(m[1], in.cb(x, y));
                ASSERT_EQ(m[3], in.cr(x, y));
                ASSERT_EQ(yv12.row(y)[x], in.luma(x, y));
                // The chroma planes are indexed by x / 2 without a clamp, since the converter
                // fills the odd last column too: at width 17, column 8 holds a copy of sample 7.
                ASSERT_EQ(v_plane[(y / 2) * half + x / 2], in.cr(x, y));
                ASSERT_EQ(u_plane[(y / 2) * half + x / 2], in.cb(x, y));
            }
        }
        // The written length counts whole pairs, as an odd width also fills the second luma slot
        // of its last group.
        yuy2.expect_padding_untouched(4 * pairs, c.h);
        yv12.expect_padding_untouched(c.w, c.h);
    }
}

// A picture smaller or larger than the surface: the overlap is written, nothing read or written
// past either (AddressSanitizer sees a read past the picture's tight planes).
TEST(DisplayConversions, OnlyTheOverlapOfPictureAndSurfaceIsConverted) {
    // The picture is smaller both ways, larger both ways, then narrower but taller, so each
    // dimension is limited by either side.
    const struct {
        int picture_w, picture_h, surface_w, surface_h;
    } cases[] = {{8, 6, 20, 10}, {20, 10, 8, 6}, {9, 12, 12, 5}};
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.picture_w << "x" << c.picture_h << " on " << c.surface_w << "x" << c.surface_h);
        // Tight planes of their own allocation each.
        const int cw = c.picture_w / 2, ch = c.picture_h / 2;
        // Sizes are rounded down, the least the converters accept: 9 pixels have 4 chroma samples,
        // so pixel 8 must use sample 3. A read of sample 4 would leave the allocation's intended
        // columns, and in the last row the allocation itself.
        std::unique_ptr<uint8_t[]> y(new uint8_t[static_cast<size_t>(c.picture_w * c.picture_h)]);
        std::unique_ptr<uint8_t[]> u(new uint8_t[static_cast<size_t>(cw * ch)]);
        std::unique_ptr<uint8_t[]> v(new uint8_t[static_cast<size_t>(cw * ch)]);
        std::fill_n(y.get(), c.picture_w * c.picture_h, 235);
        std::fill_n(u.get(), cw * ch, 128);
        std::fill_n(v.get(), cw * ch, 128);
        av_picture p{};
        p.planes[0] = y.get();
        p.planes[1] = u.get();
        p.planes[2] = v.get();
        p.strides[0] = c.picture_w;
        p.strides[1] = p.strides[2] = cw;
        p.width = c.picture_w;
        p.height = c.picture_h;
        p.fourcc = fourcc_i420;
        const int w = std::min(c.picture_w, c.surface_w), h = std::min(c.picture_h, c.surface_h);
        for (int bpp : {2, 3, 4}) {
            padded_surface s(c.surface_w, c.surface_h, bpp);
            if (bpp == 2) {
                i420_to_rgb565(p, s.view);
            } else {
                i420_to_bgr(p, s.view, bpp);
            }
            for (int row = 0; row < c.surface_h; ++row) {
                for (int b = 0; b < s.view.pitch; ++b) {
                    // The scan covers the whole surface, so rows below the overlap and columns to
                    // its right must still hold the pad, not just the bytes past the row.
                    const bool inside = row < h && b < w * bpp;
                    const bool x_byte = bpp == 4 && b % 4 == 3;
                    ASSERT_EQ(s.row(row)[b], inside ? (x_byte ? 0 : 255) : pad) << bpp << " " << row << "," << b;
                }
            }
        }
        padded_surface yuy2(c.surface_w, c.surface_h, 2);
        i420_to_yuy2(p, yuy2.view);
        // Byte 2 * w - 2 is the last pixel's luma: byte 16 for 9 pixels, where the fifth group
        // starts. The next check looks at byte 20, the first one after that group.
        EXPECT_EQ(yuy2.row(h - 1)[2 * w - 2], 235);
        EXPECT_EQ(yuy2.row(h - 1)[(w + 1) / 2 * 4], pad);
        padded_surface yv12(c.surface_w, c.surface_h, 1, true);
        i420_to_yv12(p, yv12.view);
        EXPECT_EQ(yv12.row(h - 1)[w - 1], 235);
        EXPECT_EQ(yv12.row(h - 1)[w], pad);
    }
}

// RV24 pictures reach 24- and 32-bit surfaces the same way up (top row first), and a 16-bit
// surface too.
TEST(DisplayConversions, Rv24KeepsItsRowOrderAtEveryDepth) {
    const int w = 5, h = 3;
    std::vector<uint8_t> bgr(static_cast<size_t>(w * 3 * h));
    // 7 is odd, so the values don't repeat within 256 steps and the 45 bytes here all differ. A
    // swapped channel, pixel or row therefore can't match by chance.
    for (size_t i = 0; i < bgr.size(); ++i) bgr[i] = static_cast<uint8_t>(i * 7 + 3);
    av_picture p{};
    p.planes[0] = bgr.data();
    p.strides[0] = w * 3;
    p.width = w;
    p.height = h;
    p.fourcc = fourcc_rv24;
    padded_surface s24(w, h, 3), s32(w, h, 4), s16(w, h, 2);
    copy_rows(p, s24.view, 3);
    rv24_to_rv32(p, s32.view);
    rv24_to_rv16(p, s16.view);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const uint8_t* in = &bgr[static_cast<size_t>((y * w + x) * 3)];
            for (int ch = 0; ch < 3; ++ch) {
                ASSERT_EQ(s24.row(y)[x * 3 + ch], in[ch]);
                ASSERT_EQ(s32.row(y)[x * 4 + ch], in[ch]);
            }
            ASSERT_EQ(s32.row(y)[x * 4 + 3], pad);  // the fourth byte keeps its value
            const int v = s16.row(y)[2 * x] | (s16.row(y)[2 * x + 1] << 8);
            ASSERT_EQ(v, ((in[2] & 0xF8) << 8) | ((in[1] & 0xFC) << 3) | (in[0] >> 3));
        }
    }
    s24.expect_padding_untouched(w * 3, h);
    s16.expect_padding_untouched(w * 2, h);
}

TEST(DisplayConversions, RowCopiesStopAtThePitchAndThePicturesRow) {
    // A YUY2 picture with a stride far past its row, onto a narrower surface.
    const int w = 6, h = 4, stride = 64;
    std::vector<uint8_t> yuy2(static_cast<size_t>(stride * h), 0x11);
    av_picture p{};
    p.planes[0] = yuy2.data();
    p.strides[0] = stride;
    p.width = w;
    p.height = h;
    p.fourcc = fourcc_yuy2;
    padded_surface wide(10, 6, 2), narrow(3, 2, 2);
    // The stride is 64, but only 6 pixels of 2 bytes may be copied per row; the pad checks below
    // would show a copy of the full stride.
    copy_rows(p, wide.view, 2);
    copy_rows(p, narrow.view, 2);
    EXPECT_EQ(wide.row(h - 1)[w * 2 - 1], 0x11);
    wide.expect_padding_untouched(w * 2, h);
    // The surface has 6 rows and the picture 4, so row 4 must stay untouched.
    EXPECT_EQ(wide.row(h)[0], pad);
    narrow.expect_padding_untouched(4 * 2, 2);  // 3 pixels round up to two whole pairs
}

}  // namespace
}  // namespace zorv::display
