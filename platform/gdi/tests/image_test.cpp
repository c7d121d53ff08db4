/*
 * Checks the picture loader against ffmpeg, which both writes the sample files and supplies the
 * reference decode. make_picture puts a file in a temporary folder, image::Load reads it, packed
 * flattens the result to top-first rows without padding, and largest_difference compares that with
 * the bytes from ffmpeg_pixels. Two of the tests then edit the bytes of such files, to claim too
 * large a side or to damage them, and watch how Load answers. All four tests call make_picture, so
 * they need a runnable ffmpeg.
 */
#include "platform/gdi/image.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "tests/support/peer_programs.h"

namespace {

using platform::gdi::image;
using zorv::testing::run_program;
using zorv::testing::temp_folder;

constexpr int kWidth = 66;  // 198 bytes a BGR row, so BMP rows need padding
constexpr int kHeight = 44;

// ffmpeg writes one picture of its test pattern in pix_fmt to `file`.
bool make_picture(const std::string& file, const std::string& pix_fmt, const std::string& source = "testsrc2") {
    // Names a lavfi source such as testsrc2=size=66x44:rate=1.
    const std::string input = source + "=size=" + std::to_string(kWidth) + "x" + std::to_string(kHeight) + ":rate=1";
    std::string out;
    std::vector<std::string> argv = {"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", input};
    // Only these two formats get the ramp: alpha runs from 0 in column 0 to 65 * 255 / 66, about
    // 251, in column 65. A loader that dropped alpha or set it to one value would then differ from
    // the reference.
    if (pix_fmt == "rgba" || pix_fmt == "ya8") {
        // A per-pixel alpha ramp on top of the pattern.
        argv.insert(argv.end(), {"-vf", "format=rgba,geq=r='r(X,Y)':g='g(X,Y)':b='b(X,Y)':a='X*255/W'"});
    }
    // ffmpeg applies output options to the file named after them, so the file has to come last.
    argv.insert(argv.end(), {"-frames:v", "1", "-pix_fmt", pix_fmt, file});
    return run_program(argv, &out) == 0;
}

// ffmpeg's decode of the file as raw pixels of `pix_fmt`.
std::vector<uint8_t> ffmpeg_pixels(const std::string& file, const std::string& pix_fmt) {
    // A failed decode gives an empty vector. Its size differs from that of a 66 by 44 picture, so
    // the comparison fails instead of passing on no data.
    std::string out;
    if (run_program({"ffmpeg", "-v", "error", "-i", file, "-f", "rawvideo", "-pix_fmt", pix_fmt, "-"}, &out) != 0) {
        return {};
    }
    return std::vector<uint8_t>(out.begin(), out.end());
}

// The loaded picture as packed rows of `channels` bytes (8-bit pictures through their palette).
std::vector<uint8_t> packed(const image& picture, int channels) {
    std::vector<uint8_t> pixels;
    const int bytes = picture.GetBPP() / 8;
    for (int y = 0; y < picture.GetHeight(); ++y) {
        // The pitch is signed and GetBits points at the top row. With a pitch of -200, row 2
        // starts 400 bytes before GetBits, hence the cast to a signed type.
        const uint8_t* row = picture.GetBits() + static_cast<ptrdiff_t>(y) * picture.GetPitch();
        for (int x = 0; x < picture.GetWidth(); ++x) {
            if (bytes == 1) {
                // A palette entry holds blue in its lowest byte, so 0x00112233 unpacks to 33, 22,
                // 11, 00 in hex, the order ffmpeg uses for bgr24 and bgra.
                const uint32_t c = picture.palette()[row[x]];
                const uint8_t bgra[4] = {uint8_t(c), uint8_t(c >> 8), uint8_t(c >> 16), uint8_t(c >> 24)};
                pixels.insert(pixels.end(), bgra, bgra + channels);
            } else {
                // Takes the first `channels` bytes of the pixel. `channels` must not exceed
                // `bytes`, or the copy runs into the next pixel.
                pixels.insert(pixels.end(), row + x * bytes, row + x * bytes + channels);
            }
        }
    }
    return pixels;
}

int largest_difference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    if (a.size() != b.size()) {
        // One more than two bytes can differ by, so a wrong size fails whatever the tolerance.
        return 256;
    }
    int largest = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        largest = std::max(largest, std::abs(int(a[i]) - int(b[i])));
    }
    return largest;
}

// Most significant byte first, as PNG stores its numbers: 16385 becomes 00 00 40 01.
void put_be32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 24), p[1] = uint8_t(v >> 16), p[2] = uint8_t(v >> 8), p[3] = uint8_t(v);
}

// The CRC that ends a PNG chunk, worked out bit by bit with the low bit first. It starts from all
// ones and is inverted at the end.
uint32_t crc32(const uint8_t* data, size_t n) {
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; ++i) {
        crc ^= data[i];
        for (int k = 0; k < 8; ++k) {
            crc = crc & 1u ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
        }
    }
    return ~crc;
}

// One format to load. The tolerance is the largest difference allowed in a single byte: 0 where
// the samples are stored without loss, 1 where 16-bit samples are cut to 8, and 2 for JPEG, whose
// decoders may round differently.
struct loader_case {
    const char* file;
    const char* made_as;   // ffmpeg's pix_fmt for writing
    int bpp;               // what the loader reports
    const char* compared;  // ffmpeg's pix_fmt for the reference decode
    int tolerance;
};

TEST(Image, LoadsWhatFfmpegWritesWithItsDepthAndPixels) {
    temp_folder folder;
    const loader_case cases[] = {
        {"rgb.png", "rgb24", 24, "bgr24", 0},
        {"rgba.png", "rgba", 32, "bgra", 0},
        {"palette.png", "pal8", 8, "bgr24", 0},
        {"grey.png", "gray", 8, "bgr24", 0},
        {"grey_alpha.png", "ya8", 32, "bgra", 0},
        {"deep.png", "rgb48be", 24, "bgr24", 1},
        {"deep_alpha.png", "rgba64be", 32, "bgra", 1},
        {"colour.jpg", "yuvj444p", 24, "bgr24", 2},
        {"truecolour.bmp", "bgr24", 24, "bgr24", 0},
        {"alpha.bmp", "bgra", 32, "bgra", 0},
        {"palette.bmp", "pal8", 8, "bgr24", 0},
        {"animation.gif", "pal8", 8, "bgr24", 0},
    };
    for (const loader_case& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string file = folder.file(c.file);
        ASSERT_TRUE(make_picture(file, c.made_as));
        image picture;
        ASSERT_EQ(picture.Load(file), 0);
        EXPECT_EQ(picture.GetBPP(), c.bpp);
        EXPECT_EQ(picture.GetWidth(), kWidth);
        EXPECT_EQ(picture.GetHeight(), kHeight);
        // Alpha is compared only where the reference has it. Palette and grey pictures are checked
        // as three colour bytes looked up in their palette.
        const int channels = std::string(c.compared) == "bgra" ? 4 : 3;
        EXPECT_LE(largest_difference(packed(picture, channels), ffmpeg_pixels(file, c.compared)), c.tolerance);
    }
}

TEST(Image, BottomUpBmpHasANegativePitchFromItsTopRow) {
    temp_folder folder;
    const std::string file = folder.file("p.bmp");
    ASSERT_TRUE(make_picture(file, "bgr24"));
    image picture;
    ASSERT_EQ(picture.Load(file), 0);
    // A row of 198 bytes is padded to a multiple of four: (198 + 3) / 4 * 4 = 200, so the expected
    // pitch is -200.
    EXPECT_EQ(picture.GetPitch(), -((kWidth * 3 + 3) / 4 * 4));
}

TEST(Image, RefusesWhatItCannotReadAndStaysEmpty) {
    temp_folder folder;
    const std::string text = folder.file("note.png");
    ASSERT_TRUE(zorv::testing::write_file(text, {'n', 'o', 't', ' ', 'a', ' ', 'p', 'i', 'c'}));
    // Real files whose headers claim a side of 16385.
    const std::string png = folder.file("big.png"), bmp = folder.file("big.bmp"), gif = folder.file("big.gif");
    ASSERT_TRUE(make_picture(png, "rgb24"));
    ASSERT_TRUE(make_picture(bmp, "bgr24"));
    ASSERT_TRUE(make_picture(gif, "pal8"));
    std::vector<uint8_t> bytes = zorv::testing::read_file(png);
    put_be32(&bytes[16], 16385);  // IHDR width
    // The checksum covers the chunk's 4-byte type and 13 data bytes, 17 in all from offset 12, and
    // is stored at 29. Renewing it leaves the width as the reason to refuse the file, not a
    // checksum mismatch.
    put_be32(&bytes[29], crc32(&bytes[12], 17));
    ASSERT_TRUE(zorv::testing::write_file(png, bytes));
    bytes = zorv::testing::read_file(bmp);
    // BMP and GIF store the low byte first, so 01 40 reads as 0x4001 = 16385. The two upper bytes
    // of the BMP height are already 0 for a height of 44.
    bytes[22] = 0x01, bytes[23] = 0x40;  // height 16385
    ASSERT_TRUE(zorv::testing::write_file(bmp, bytes));
    bytes = zorv::testing::read_file(gif);
    bytes[6] = 0x01, bytes[7] = 0x40;  // screen width 16385
    ASSERT_TRUE(zorv::testing::write_file(gif, bytes));
    image picture;
    // One image object takes all five loads, so a failed load must also leave it fit for the next.
    for (const std::string& path : {folder.file("missing.png"), text, png, bmp, gif}) {
        EXPECT_EQ(picture.Load(path), -1) << path;
        EXPECT_TRUE(picture.IsNull());
        EXPECT_EQ(picture.GetBits(), nullptr);
        EXPECT_EQ(picture.GetBPP(), 0);
    }
}

// Damaged copies of real files fail cleanly or load a whole picture; never a crash or a leak (the
// sanitizer build runs this too).
TEST(Image, DamagedFilesFailCleanly) {
    temp_folder folder;
    // A fixed seed repeats the same sequence of numbers in each run.
    std::mt19937 random(21);
    const char* formats[][2] = {{"m.png", "rgb24"}, {"m.jpg", "yuvj420p"}, {"m.gif", "pal8"}, {"m.bmp", "bgr24"}};
    int refused = 0;
    for (const auto& format : formats) {
        const std::string file = folder.file(format[0]);
        ASSERT_TRUE(make_picture(file, format[1]));
        const std::vector<uint8_t> original = zorv::testing::read_file(file);
        for (int round = 0; round < 60; ++round) {
            std::vector<uint8_t> damaged = original;
            // Every third round cuts the file to a random shorter length, possibly 0. The others
            // overwrite 1 to 7 bytes at random places: round 5 writes 1 + 5 % 7 = 6 of them.
            if (round % 3 == 0) {
                damaged.resize(random() % damaged.size());
            } else {
                for (int k = 0; k < 1 + round % 7; ++k) {
                    damaged[random() % damaged.size()] = static_cast<uint8_t>(random());
                }
            }
            const std::string copy = folder.file(std::string("damaged_") + format[0]);
            ASSERT_TRUE(zorv::testing::write_file(copy, damaged));
            // A new object each round, so its destructor runs after refused and accepted loads
            // alike.
            image picture;
            if (picture.Load(copy) != 0) {
                ++refused;
                EXPECT_TRUE(picture.IsNull());
                continue;
            }
            // Damage may leave a loadable file with another size or depth, so the loop below
            // relies on what the picture reports and not on kWidth or kHeight.
            const int bytes = picture.GetBPP() / 8;
            ASSERT_GT(picture.GetWidth(), 0);
            ASSERT_LE(picture.GetWidth(), platform::gdi::max_image_side);
            // Touch every byte of every row.
            unsigned sum = 0;
            for (int y = 0; y < picture.GetHeight(); ++y) {
                const uint8_t* row = picture.GetBits() + static_cast<ptrdiff_t>(y) * picture.GetPitch();
                for (int i = 0; i < picture.GetWidth() * bytes; ++i) {
                    sum += row[i];
                }
            }
            EXPECT_GE(sum, 0u);
        }
    }
    // If nothing was refused, the damage never reached the loader's error paths and the rounds
    // proved little.
    EXPECT_GT(refused, 0);
}

}  // namespace
