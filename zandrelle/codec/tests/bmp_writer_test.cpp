/*
 * Writes small images to a temporary folder and checks them twice: byte by byte against the
 * expected headers and rows, and through ImageMagick as an independent reader. write_bmp is tested
 * alone with a ready BGR image, then save_picture_bmp with pictures of several formats, whose
 * expected pixels come from calling libswscale directly. Failures are told apart by their return
 * codes.
 */
#include "zandrelle/codec/bmp_writer.h"

#include <gtest/gtest.h>

extern "C" {
#include <libswscale/swscale.h>
}

#include "zandrelle/codec/tests/test_pictures.h"

namespace zorv {
namespace {

using testing::fill_noise;
using testing::make_picture;
using testing::read_file;
using testing::outside_image;
using testing::read_with_imagemagick;
using testing::temp_folder;

uint32_t le32(const std::vector<uint8_t>& b, size_t at) {
    // The top byte is widened before the shift, because a value of 0x80 or more shifted by 24
    // would not fit in an int. The caller makes sure that at + 3 is inside the vector.
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}

uint16_t le16(const std::vector<uint8_t>& b, size_t at) { return static_cast<uint16_t>(b[at] | (b[at + 1] << 8)); }

TEST(WriteBmp, HeadersAndPaddedBottomUpRows) {
    temp_folder folder;
    ASSERT_FALSE(folder.path().empty());
    const std::string path = folder.file("three.bmp");
    // Three pixels per row (9 bytes, padded to 12), five rows, bottom row first.
    std::vector<uint8_t> image(9 * 5);
    // Pixel bytes run from 1 to 45, so none is zero and they cannot be mistaken for the zero
    // padding checked below.
    for (size_t i = 0; i < image.size(); ++i) {
        image[i] = static_cast<uint8_t>(1 + i);
    }
    ASSERT_EQ(write_bmp(path.c_str(), bmp_image{image.data(), 3, 5}), 0);

    const auto b = read_file(path);
    ASSERT_EQ(b.size(), 54u + 12 * 5);
    EXPECT_EQ(b[0], 'B');
    EXPECT_EQ(b[1], 'M');
    EXPECT_EQ(le32(b, 2), 54u + 12 * 5);  // file size
    EXPECT_EQ(le32(b, 6), 0u);            // two reserved words
    EXPECT_EQ(le32(b, 10), 54u);          // offset of the rows
    EXPECT_EQ(le32(b, 14), 40u);          // information header size
    EXPECT_EQ(le32(b, 18), 3u);           // width
    EXPECT_EQ(le32(b, 22), 5u);           // height, positive: bottom-up
    EXPECT_EQ(le16(b, 26), 1);            // planes
    EXPECT_EQ(le16(b, 28), 24);           // bits per pixel
    EXPECT_EQ(le32(b, 30), 0u);           // no compression
    EXPECT_EQ(le32(b, 34), 60u);          // image size
    for (size_t at = 38; at < 54; at += 4) {
        EXPECT_EQ(le32(b, at), 0u) << "at " << at;  // resolutions, colours used and important
    }
    // Rows lie in the file in the order they had in memory: write_bmp does not turn the image
    // over, so its first row is the bottom one.
    for (size_t r = 0; r < 5; ++r) {
        const size_t row = 54 + 12 * r;
        EXPECT_EQ(0, std::memcmp(&b[row], &image[9 * r], 9)) << "row " << r;
        EXPECT_EQ(b[row + 9] | b[row + 10] | b[row + 11], 0) << "padding of row " << r;
    }

    outside_image seen;
    ASSERT_TRUE(read_with_imagemagick(path, &seen));
    EXPECT_EQ(seen.description, "BMP3 3 5 8");
    ASSERT_EQ(seen.bgr.size(), image.size());
    for (size_t r = 0; r < 5; ++r) {  // top row first: the last row stored
        EXPECT_EQ(0, std::memcmp(&seen.bgr[9 * r], &image[9 * (4 - r)], 9)) << "row " << r;
    }
}

TEST(WriteBmp, ReportsWhatCouldNotBeWritten) {
    std::vector<uint8_t> image(64 * 64 * 3, 0x80);
    EXPECT_EQ(write_bmp("/nonexistent-folder/x.bmp", bmp_image{image.data(), 64, 64}), -1);
    // The first open only finds out whether the device exists; where it does not, this part is
    // skipped. Opening succeeds there and writing fails, which gives -4 instead of the -1 of a
    // file that cannot be opened.
    if (std::FILE* full = std::fopen("/dev/full", "wb")) {  // every write fails once the buffer flushes
        std::fclose(full);
        EXPECT_EQ(write_bmp("/dev/full", bmp_image{image.data(), 64, 64}), -4);
    }
}

AVPixelFormat reference_format(uint32_t fourcc) {
    switch (fourcc) {
        case fourcc_i420: return AV_PIX_FMT_YUV420P;
        case fourcc_yuy2: return AV_PIX_FMT_YUYV422;
        case fourcc_rv32: return AV_PIX_FMT_BGRA;
        default: return AV_PIX_FMT_BGR24;
    }
}

// The picture as B, G, R bytes, top row first, converted by libswscale directly.
std::vector<uint8_t> reference_bgr(const av_picture& p) {
    std::vector<uint8_t> out(static_cast<size_t>(p.width) * 3 * static_cast<size_t>(p.height));
    // Sizes are equal on both sides, so only the format changes. Strides of exactly three bytes
    // per pixel leave no padding, which lets the result be compared with the reader's bytes as a
    // whole.
    SwsContext* c = sws_getContext(p.width, p.height, reference_format(p.fourcc), p.width, p.height,
                                   AV_PIX_FMT_BGR24, SWS_BICUBIC, nullptr, nullptr, nullptr);
    uint8_t* planes[4] = {out.data(), nullptr, nullptr, nullptr};
    int strides[4] = {p.width * 3, 0, 0, 0};
    sws_scale(c, p.planes, p.strides, 0, p.height, planes, strides);
    sws_freeContext(c);
    return out;
}

TEST(SavePictureBmp, AnOutsideReaderSeesThePicture) {
    struct Case {
        uint32_t fourcc;
        int w, h;
        const char* description;
    };
    const Case cases[] = {
        {fourcc_rv24, 3, 5, "BMP3 3 5 8"},
        {fourcc_rv32, 7, 4, "BMP3 7 4 8"},
        {fourcc_i420, 32, 18, "BMP3 32 18 8"},
        {fourcc_yuy2, 10, 6, "BMP3 10 6 8"},
    };
    temp_folder folder;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.description);
        auto picture = make_picture(c.w, c.h, c.fourcc);
        fill_noise(*picture, 77);
        const std::string path = folder.file("picture.bmp");
        ASSERT_EQ(save_picture_bmp(0, picture.get(), path.c_str()), 0);
        // Rounds the row up to a multiple of four: 3 pixels give 9 bytes and 12 stored, 7 give 21
        // and 24, 10 give 30 and 32, while the 96 bytes of 32 pixels stay as they are.
        const size_t padded = (static_cast<size_t>(c.w) * 3 + 3) & ~size_t{3};
        EXPECT_EQ(std::filesystem::file_size(path), 54 + padded * static_cast<size_t>(c.h));
        outside_image seen;
        ASSERT_TRUE(read_with_imagemagick(path, &seen));
        EXPECT_EQ(seen.description, c.description);
        EXPECT_TRUE(seen.bgr == reference_bgr(*picture));
    }
    // RV24 and RV32 pixels reach the file unchanged.
    auto rgb = make_picture(3, 2, fourcc_rv32);
    fill_noise(*rgb, 8);
    const std::string path = folder.file("rgb.bmp");
    ASSERT_EQ(save_picture_bmp(0, rgb.get(), path.c_str()), 0);
    outside_image seen;
    ASSERT_TRUE(read_with_imagemagick(path, &seen));
    ASSERT_EQ(seen.bgr.size(), 18u);
    // One index runs through both rows, which works because neither side has gaps between them.
    // Each RV32 pixel is four bytes, of which the fourth has no place in the file.
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(0, std::memcmp(&seen.bgr[3 * i], rgb->planes[0] + 4 * i, 3)) << "pixel " << i;
    }
}

TEST(SavePictureBmp, Refusals) {
    temp_folder folder;
    const std::string path = folder.file("refused.bmp");
    auto rv56 = make_picture(4, 4, fourcc_rv56);  // a picture the converter does not read
    auto rgb = make_picture(4, 4, fourcc_rv24);
    EXPECT_EQ(save_picture_bmp(0, nullptr, path.c_str()), -1);
    EXPECT_EQ(save_picture_bmp(0, rgb.get(), nullptr), -1);
    EXPECT_EQ(save_picture_bmp(0, rv56.get(), path.c_str()), -1);
    // Only the copy loses its plane; rgb stays whole for the last call.
    av_picture no_planes = *rgb;
    no_planes.planes[0] = nullptr;
    EXPECT_EQ(save_picture_bmp(0, &no_planes, path.c_str()), -1);
    // Has to come after the refusals that use this path: it shows that they are decided before a
    // file is created.
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_EQ(save_picture_bmp(0, rgb.get(), folder.file("missing/x.bmp").c_str()), -1);
}

}  // namespace
}  // namespace zorv
