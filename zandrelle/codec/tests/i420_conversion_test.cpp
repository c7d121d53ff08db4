#include "zandrelle/codec/i420_conversion.h"

#include <gtest/gtest.h>

#include <vector>

namespace zorv {
namespace {

TEST(Packed422ToI420, LumaCopiedAndChromaAveragedOverEachRowPair) {
    // 4 x 2 pixels: two 4:2:2 groups per row. Top row Y 1 2 3 4, bottom row Y 5 6 7 8. The averages
    // round: (10 + 21) / 2 gives 16 and (0 + 1) / 2 gives 1.
    const uint8_t top_u[2] = {10, 255};
    const uint8_t bottom_u[2] = {21, 255};
    const uint8_t top_v[2] = {0, 100};
    const uint8_t bottom_v[2] = {1, 50};
    for (bool uyvy : {false, true}) {
        std::vector<uint8_t> source;
        for (int row = 0; row < 2; ++row) {
            for (int g = 0; g < 2; ++g) {
                const uint8_t y0 = static_cast<uint8_t>(1 + 4 * row + 2 * g);
                const uint8_t y1 = static_cast<uint8_t>(y0 + 1);
                const uint8_t u = row == 0 ? top_u[g] : bottom_u[g];
                const uint8_t v = row == 0 ? top_v[g] : bottom_v[g];
                const std::vector<uint8_t> group =
                    uyvy ? std::vector<uint8_t>{u, y0, v, y1} : std::vector<uint8_t>{y0, u, y1, v};
                source.insert(source.end(), group.begin(), group.end());
            }
            source.insert(source.end(), 4, 0xEE);  // stride 12: four bytes of padding per row
        }
        std::vector<uint8_t> block(i420_block_size(4, 2), 0x55);
        packed422_to_i420(source.data(), 12, uyvy, 4, 2, block.data());
        EXPECT_EQ(block, (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8, 16, 255, 1, 75})) << uyvy;
    }
}

TEST(Packed422ToI420, OddWidthAndHeightKeepTheirLastColumnAndRowAsLumaOnly) {
    // 5 x 3 pixels in three groups per row (the last one's second luma lies beyond the width), stride
    // 16. Pixel x of row r has luma 1 + 10 r + x. Chroma: 2 x 1 samples from the first two groups of
    // the first row pair; the third group and the last row give none.
    const uint8_t u_rows[3][3] = {{10, 200, 77}, {21, 101, 99}, {1, 2, 3}};
    const uint8_t v_rows[3][3] = {{0, 255, 5}, {1, 254, 6}, {7, 8, 9}};
    for (bool uyvy : {false, true}) {
        std::vector<uint8_t> source;
        for (int row = 0; row < 3; ++row) {
            for (int g = 0; g < 3; ++g) {
                const uint8_t y0 = static_cast<uint8_t>(1 + 10 * row + 2 * g);
                const uint8_t y1 = g == 2 ? 0xDD : static_cast<uint8_t>(y0 + 1);
                const uint8_t u = u_rows[row][g];
                const uint8_t v = v_rows[row][g];
                const std::vector<uint8_t> group =
                    uyvy ? std::vector<uint8_t>{u, y0, v, y1} : std::vector<uint8_t>{y0, u, y1, v};
                source.insert(source.end(), group.begin(), group.end());
            }
            source.insert(source.end(), 4, 0xEE);
        }
        std::vector<uint8_t> block(i420_block_size(5, 3), 0x55);
        ASSERT_EQ(block.size(), 15u + 2u + 2u);
        packed422_to_i420(source.data(), 16, uyvy, 5, 3, block.data());
        EXPECT_EQ(block, (std::vector<uint8_t>{1, 2, 3, 4, 5, 11, 12, 13, 14, 15, 21, 22, 23, 24, 25,  // luma
                                               16, 151,                                                 // U
                                               1, 255}))                                                // V
            << uyvy;
    }
}

TEST(Rv24ToI420, ColoursOfTheFullRangeFormula) {
    // One 2 x 2 square of one colour, stored as B G R; values truncated after clamping.
    const struct {
        uint8_t b, g, r;
        uint8_t y, u, v;
    } cases[] = {
        {0, 0, 0, 0, 127, 127},      // black: 127.49... for both chroma samples
        {0, 0, 255, 76, 84, 254},    // red: V 254.99999... truncated
        {255, 0, 0, 29, 255, 106},   // blue: U clamped at 255
        {0, 255, 0, 149, 43, 20},    // green
    };
    for (const auto& c : cases) {
        const uint8_t pixel[3] = {c.b, c.g, c.r};
        std::vector<uint8_t> source;
        for (int i = 0; i < 4; ++i) {
            source.insert(source.end(), pixel, pixel + 3);
        }
        std::vector<uint8_t> block(6, 0x55);
        rv24_to_i420(source.data(), 6, 2, 2, block.data());
        EXPECT_EQ(block, (std::vector<uint8_t>{c.y, c.y, c.y, c.y, c.u, c.v})) << int(c.r) << "," << int(c.g) << ","
                                                                             << int(c.b);
    }
}

}  // namespace
}  // namespace zorv
