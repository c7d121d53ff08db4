/*
 * Checks the format helpers against literal numbers, with no device, window or thread involved.
 * The cases cover the path a capture takes: text or a size code becomes a FOURCC and a picture
 * size, the chain lists what to ask a device for, and the stride, bit count and image size helpers
 * describe the resulting bytes. The plane layout case then joins these by sizing a block with one
 * helper and pointing planes into it with another.
 */
#include "zandrelle/devices/video_formats.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace zorv::devices {
namespace {

TEST(VideoFormats, SizeCodes) {
    struct row {
        int code;
        int width;
        int height;
    };
    // The codes tried outside 1 to 3 and 16 to 19 give a 0 x 0 size rather than a failure. The -1
    // row matters because myVideoCap::open passes that code for every handle.
    const row rows[] = {{1, 128, 96}, {2, 176, 144}, {3, 352, 288}, {16, 640, 480}, {17, 800, 600},
                        {18, 320, 240}, {19, 480, 352}, {-1, 0, 0}, {0, 0, 0}, {4, 0, 0}, {20, 0, 0}};
    for (const row& r : rows) {
        const picture_size size = size_for_code(r.code);
        EXPECT_EQ(size.width, r.width) << r.code;
        EXPECT_EQ(size.height, r.height) << r.code;
    }
}

std::vector<uint32_t> chain_fourccs(uint32_t requested) {
    std::vector<uint32_t> out;
    for (const format_attempt& attempt : format_chain(requested)) {
        // The attempt that takes the device's first subtype stands for no particular FOURCC, so it
        // is shown as fourcc_none and a whole chain compares as one flat list.
        out.push_back(attempt.device_first_subtype ? fourcc_none : attempt.fourcc);
    }
    return out;
}

TEST(VideoFormats, ChainSkipsTheRequestedFallbackAndEndsWithTheDevicesFirstSubtype) {
    // The requested format comes first, then HDYC, YUY2, UYVY, YV12 and RV24 in that order without
    // the requested one. I420 is not among those five, so its chain has seven entries where the
    // others have six.
    EXPECT_EQ(chain_fourccs(fourcc_yuy2),
              (std::vector<uint32_t>{fourcc_yuy2, fourcc_hdyc, fourcc_uyvy, fourcc_yv12, fourcc_rv24, fourcc_none}));
    EXPECT_EQ(chain_fourccs(fourcc_i420), (std::vector<uint32_t>{fourcc_i420, fourcc_hdyc, fourcc_yuy2, fourcc_uyvy,
                                                                 fourcc_yv12, fourcc_rv24, fourcc_none}));
    EXPECT_EQ(chain_fourccs(fourcc_rv24),
              (std::vector<uint32_t>{fourcc_rv24, fourcc_hdyc, fourcc_yuy2, fourcc_uyvy, fourcc_yv12, fourcc_none}));
    const std::vector<format_attempt> chain = format_chain(fourcc_hdyc);
    ASSERT_EQ(chain.size(), 6u);
    EXPECT_TRUE(chain.back().device_first_subtype);
    EXPECT_FALSE(chain.front().device_first_subtype);
}

TEST(VideoFormats, UnknownFourccsAreAskedForAsRgb24) {
    EXPECT_EQ(template_fourcc(fourcc_i420), fourcc_i420);
    EXPECT_EQ(template_fourcc(fourcc_hdyc), fourcc_hdyc);
    // Formats without a template of their own fall back to RV24, which is why an NV12 request ends
    // up delivering 24-bit pictures.
    EXPECT_EQ(template_fourcc(ZORV_FOURCC('N', 'V', '1', '2')), fourcc_rv24);
    EXPECT_EQ(template_fourcc(ZORV_FOURCC('M', 'J', 'P', 'G')), fourcc_rv24);
    EXPECT_FALSE(has_fourcc_subtype(fourcc_rv24));
}

TEST(VideoFormats, StridesBitCountsAndImageSizes) {
    struct row {
        uint32_t fourcc;
        int width;
        int height;
        int strides[3];
        int bits;
        int64_t size;
    };
    // For I420 at 6 x 5 the luma takes 30 bytes and each chroma plane 3 x 3, so 48 in all. For
    // RV24 at 5 x 2 the stride stays 15 although the image size counts 16 bytes a row.
    const row rows[] = {
        {fourcc_i420, 640, 480, {640, 320, 320}, 12, 460800},
        {fourcc_yv12, 640, -480, {640, 320, 320}, 12, 460800},  // top-down height counts as rows
        {fourcc_i420, 6, 5, {6, 3, 3}, 12, 30 + 2 * 9},         // odd height: chroma rows rounded up
        {fourcc_yuy2, 1280, 720, {2560, 0, 0}, 16, 1843200},
        {fourcc_uyvy, 320, 240, {640, 0, 0}, 16, 153600},
        {fourcc_hdyc, 1920, 1080, {3840, 0, 0}, 16, 4147200},
        {fourcc_rv24, 640, -480, {1920, 0, 0}, 24, 921600},
        {fourcc_rv24, 5, 2, {15, 0, 0}, 24, 32},  // rows of 15 bytes padded to 16
        {ZORV_FOURCC('M', 'J', 'P', 'G'), 640, 480, {0, 0, 0}, 0, 0},
        {fourcc_yuy2, 0, 480, {0, 0, 0}, 16, 0},
    };
    for (const row& r : rows) {
        const plane_strides strides = strides_for(r.fourcc, r.width);
        for (int i = 0; i < 3; ++i) EXPECT_EQ(strides.stride[i], r.strides[i]) << fourcc_text(r.fourcc).text << i;
        EXPECT_EQ(bit_count_for(r.fourcc), r.bits) << fourcc_text(r.fourcc).text;
        EXPECT_EQ(image_size_for(r.fourcc, r.width, r.height), r.size) << fourcc_text(r.fourcc).text << r.width;
    }
}

TEST(VideoFormats, PlanarPicturesPointEveryPlaneIntoTheOneBlock) {
    const int width = 8;
    const int height = 6;
    // At 8 x 6 this is 48 bytes of luma and two chroma planes of 12, so 72 bytes.
    std::vector<uint8_t> block(static_cast<size_t>(image_size_for(fourcc_yv12, width, height)));
    av_picture picture;
    reset_av_picture(&picture);
    lay_out_planes(&picture, block.data(), fourcc_yv12, width, height);
    EXPECT_EQ(picture.planes[0], block.data());
    EXPECT_EQ(picture.planes[1], block.data() + 48);       // V, stored right after Y
    EXPECT_EQ(picture.planes[2], block.data() + 48 + 12);  // U
    EXPECT_EQ(picture.planes[3], nullptr);
    EXPECT_EQ(picture.strides[1], 4);
    EXPECT_EQ(picture.single_block, 1);
    // The third plane starts at 60 and has 3 rows of 4 bytes, so it ends exactly at byte 72, the
    // end of the block.
    EXPECT_EQ(picture.planes[2] + picture.strides[2] * height / 2, block.data() + block.size());

    // The same record is laid out again, so a packed format has to clear the chroma pointers left
    // by the planar layout.
    lay_out_planes(&picture, block.data(), fourcc_yuy2, width, height);
    EXPECT_EQ(picture.planes[1], nullptr);
    EXPECT_EQ(picture.planes[2], nullptr);
    EXPECT_EQ(picture.strides[0], 16);
}

TEST(VideoFormats, FourccFromText) {
    EXPECT_EQ(fourcc_from_text("YV12"), fourcc_yv12);
    // The first character sits in the lowest byte.
    EXPECT_EQ(fourcc_from_text("YV12") & 0xFF, static_cast<uint32_t>('Y'));
    // Text that is not exactly four characters long, or is null, gives YUY2.
    EXPECT_EQ(fourcc_from_text("RGB"), fourcc_yuy2);
    EXPECT_EQ(fourcc_from_text(nullptr), fourcc_yuy2);
    EXPECT_EQ(fourcc_from_text("I4200"), fourcc_yuy2);
    EXPECT_EQ(fourcc_from_text(""), fourcc_yuy2);
    EXPECT_STREQ(fourcc_text(fourcc_hdyc).text, "HDYC");
}

}  // namespace
}  // namespace zorv::devices
