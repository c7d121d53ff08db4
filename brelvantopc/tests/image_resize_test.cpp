// Resizes and the BGR24 to YUY2 conversion against libyuv and ffmpeg's scale and format filters.
#include <gtest/gtest.h>
#include <libyuv/scale_argb.h>
#include <libyuv/scale_rgb.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "brelvantopc/core/image_ops.h"
#include "platform/ipp/ipp.h"
#include "tests/support/peer_programs.h"
#include "zorv.h"

namespace {

using zorv::testing::run_program;
using zorv::testing::temp_folder;

// A smooth picture of `channels` bytes a pixel.
std::vector<uint8_t> gradient(int width, int height, int channels) {
    // Rows are packed without padding, so callers pass width × channels as the stride.
    std::vector<uint8_t> p(static_cast<size_t>(width * height * channels));
    // The largest colour value is 40 + 59 + 39 + 100 = 238, so nothing wraps round and the slopes
    // stay gentle; a sharp edge would magnify small differences in where the scalers sample.
    // Channel 3 is opaque alpha.
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            for (int c = 0; c < channels; ++c)
                p[(y * width + x) * channels + c] = static_cast<uint8_t>(
                    c == 3 ? 255 : 40 + x * 60 / width + y * 40 / height + c * 50);
    return p;
}

int largest_difference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    // Empty input counts as a mismatch. ffmpeg_filter returns an empty vector when it fails, and
    // without this two empty pictures would compare as equal.
    if (a.size() != b.size() || a.empty()) return 256;
    int largest = 0;
    for (size_t i = 0; i < a.size(); ++i) largest = std::max(largest, std::abs(int(a[i]) - int(b[i])));
    return largest;
}

// As largest_difference, leaving out a border of `edge` pixels, where libyuv and libswscale place
// their first and last samples differently.
int interior_difference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, int width, int height,
                        int channels, int edge) {
    if (a.size() != b.size() || a.empty()) return 256;
    int largest = 0;
    for (int y = edge; y < height - edge; ++y)
        for (int i = edge * channels; i < (width - edge) * channels; ++i) {
            const size_t k = static_cast<size_t>(y * width * channels + i);
            largest = std::max(largest, std::abs(int(a[k]) - int(b[k])));
        }
    return largest;
}

// ffmpeg's filter graph over raw pixels.
std::vector<uint8_t> ffmpeg_filter(const temp_folder& folder, const std::vector<uint8_t>& pixels, const char* in_fmt,
                                   int width, int height, const std::string& graph, const char* out_fmt) {
    const std::string in = folder.file("in.raw");
    if (!zorv::testing::write_file(in, pixels)) return {};
    std::string out;
    const std::string size = std::to_string(width) + "x" + std::to_string(height);
    // Raw video has no header, so the pixel format and size must be given before the input. The
    // final dash sends the result to standard output, where it is captured in out.
    if (run_program({"ffmpeg", "-v", "error", "-f", "rawvideo", "-pix_fmt", in_fmt, "-s", size, "-i", in, "-vf", graph,
                     "-f", "rawvideo", "-pix_fmt", out_fmt, "-"},
                    &out) != 0) {
        return {};
    }
    return std::vector<uint8_t>(out.begin(), out.end());
}

TEST(ImageResize, LinearResizesMatchLibyuvAndFfmpeg) {
    temp_folder folder;
    struct size_case {
        int w, h, W, H;
    };
    // One reduction, one enlargement by uneven factors (about 1.56 across and 1.46 down), and one
    // exact doubling from odd sizes.
    for (const size_case& s : {size_case{64, 48, 40, 30}, size_case{64, 48, 100, 70}, size_case{33, 17, 66, 34}}) {
        SCOPED_TRACE(std::to_string(s.w) + "x" + std::to_string(s.h) + " to " + std::to_string(s.W) + "x" +
                     std::to_string(s.H));
        for (int channels : {3, 4}) {
            const std::vector<uint8_t> src = gradient(s.w, s.h, channels);
            std::vector<uint8_t> ours(static_cast<size_t>(s.W * s.H * channels)), peer(ours.size());
            const int status = channels == 3
                                   ? IppResize24(src.data(), s.w, s.h, s.w * 3, ours.data(), s.W, s.H, s.W * 3)
                                   : IppResize32(src.data(), s.w, s.h, s.w * 4, ours.data(), s.W, s.H, s.W * 4);
            ASSERT_EQ(status, 0);
            if (channels == 3) {
                libyuv::RGBScale(src.data(), s.w * 3, s.w, s.h, peer.data(), s.W * 3, s.W, s.H, libyuv::kFilterBilinear);
            } else {
                libyuv::ARGBScale(src.data(), s.w * 4, s.w, s.h, peer.data(), s.W * 4, s.W, s.H, libyuv::kFilterBilinear);
            }
            // A limit of zero demands the same bytes as libyuv's bilinear filter, border included.
            // The looser limits below apply to ffmpeg alone.
            EXPECT_LE(largest_difference(ours, peer), 0);
            const char* fmt = channels == 3 ? "bgr24" : "bgra";
            // Planar RGB, so that libswscale scales in RGB rather than through YUV.
            const std::string graph = std::string(channels == 3 ? "format=gbrp" : "format=gbrap") + ",scale=" +
                                      std::to_string(s.W) + ":" + std::to_string(s.H) + ":flags=bilinear";
            const std::vector<uint8_t> reference = ffmpeg_filter(folder, src, fmt, s.w, s.h, graph, fmt);
            // libyuv and libswscale place their bilinear samples up to half a source pixel apart.
            EXPECT_LE(interior_difference(ours, reference, s.W, s.H, channels, 2), 3) << fmt;
            // The whole picture gets twice the allowance of the interior, because the border is
            // where the two place their samples most differently.
            EXPECT_LE(largest_difference(ours, reference), 6) << fmt;
        }
    }
}

TEST(ImageResize, ConstantStaysConstantAndAFailedAllocationLeavesTheDestination) {
    // The destination starts at 5, far from 77, so a pixel that was never written shows up in the
    // comparison.
    std::vector<uint8_t> src(50 * 20 * 3, 77), dst(31 * 9 * 3, 5);
    ASSERT_EQ(IppResize24(src.data(), 50, 20, 150, dst.data(), 31, 9, 93), 0);
    // libyuv's bilinear rows may round a constant down by one.
    EXPECT_LE(largest_difference(dst, std::vector<uint8_t>(dst.size(), 77)), 1);
    // The first allocation (the resize state), then the work buffer (after two good ones).
    for (int skipped : {0, 2}) {
        std::vector<uint8_t> untouched(31 * 9 * 3, 5);
        // Either fails the very next allocation or clears the setting, so that the call below can
        // let two allocations succeed and fail the third.
        ipp_fail_next_allocations(skipped == 0 ? 1 : 0);
        if (skipped == 2) {
            ipp_fail_after_allocations(2);
        }
        // Both failures must give the same code, -4, and must happen before the first destination
        // pixel is written.
        EXPECT_EQ(IppResize24(src.data(), 50, 20, 150, untouched.data(), 31, 9, 93), -4) << skipped;
        // Switches the forced failures off again, so the next round and the later calls allocate
        // normally.
        ipp_fail_next_allocations(0);
        EXPECT_EQ(untouched, std::vector<uint8_t>(untouched.size(), 5));
    }
    // A zero source width must be refused; the check asks for a negative status without fixing
    // which one.
    EXPECT_LT(IppResize32(src.data(), 0, 20, 0, dst.data(), 31, 9, 124), 0);
}

TEST(ImageResize, Bgr24ToYuy2MatchesFfmpegAndTheZandrelleConverter) {
    temp_folder folder;
    // Both widths are even, which suits YUY2: each pair of pixels shares one U and one V sample,
    // giving four bytes for two pixels.
    for (auto [width, height] : {std::pair{64, 36}, std::pair{1280, 720}}) {
        const std::vector<uint8_t> bgr = gradient(width, height, 3);
        std::vector<uint8_t> ours(static_cast<size_t>(width * height * 2));
        ASSERT_EQ(ippiBGRToYCbCr422_8u_C3C2R(bgr.data(), width * 3, ours.data(), width * 2, IppiSize{width, height}), 0);
        // The tolerance of 2 leaves room for different rounding in the colour conversion.
        EXPECT_LE(largest_difference(ours, ffmpeg_filter(folder, bgr, "bgr24", width, height, "format=yuyv422", "yuyv422")), 2)
            << width;

        av_picture* source = create_av_picture(width, height, ZORV_FOURCC('R', 'V', '2', '4'));
        av_picture* target = create_av_picture(width, height, ZORV_FOURCC('Y', 'U', 'Y', '2'));
        ASSERT_TRUE(source != nullptr && target != nullptr);
        // Copies the picture as one block, so it relies on the plane's rows being width × 3 bytes
        // with no padding. The comparison below reads the target plane in the same way, at width ×
        // 2 bytes a row.
        std::copy(bgr.begin(), bgr.end(), source->planes[0]);
        chroma_xchange* converter = zorv_open_chromaxchange(ZORV_FOURCC('R', 'V', '2', '4'), width, height,
                                                            ZORV_FOURCC('Y', 'U', 'Y', '2'), width, height);
        ASSERT_NE(converter, nullptr);
        // Success here is a positive result, unlike the ipp call above, which returns 0.
        ASSERT_GT(zorv_chromaxchange(converter, source, target), 0);
        EXPECT_LE(largest_difference(ours, std::vector<uint8_t>(target->planes[0], target->planes[0] + ours.size())), 2);
        zorv_stop_chromaxchange(converter);
        // Cleaning up a picture takes two steps, in this order: release_av_picture first, then
        // free for the structure itself.
        release_av_picture(source);
        release_av_picture(target);
        std::free(source);
        std::free(target);
    }
}

}  // namespace
