/*
 * Checks three helpers against tables of inputs and expected results: the pixel format chosen from
 * a text, the copy of packet rows into picture rows, and the millisecond stamp given to each
 * frame. The first two are plain calls, judged one at a time. The stamp clock carries state from
 * step to step, so its steps have to run in the order listed.
 */
#include "pellucor/frame_copy.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "zorv.h"

namespace pellucor {
namespace {

// The match is exact. Another case, a trailing blank, an unknown name, an empty text and null all
// fall back to YUY2.
TEST(PellucorFrames, PixelFormatTexts) {
    const uint32_t rv24 = ZORV_FOURCC('R', 'V', '2', '4');
    const uint32_t yuy2 = ZORV_FOURCC('Y', 'U', 'Y', '2');
    struct {
        const char* text;
        uint32_t fourcc;
        int bytes;
    } cases[] = {{"RV24", rv24, 3}, {"RGB24", rv24, 3}, {"YUY2", yuy2, 2}, {"I420", yuy2, 2},
                 {"", yuy2, 2},     {"rv24", yuy2, 2},  {"RGB24 ", yuy2, 2}, {nullptr, yuy2, 2}};
    for (const auto& c : cases) {
        const pixel_choice choice = choose_pixels(c.text);
        EXPECT_EQ(choice.fourcc, c.fourcc) << (c.text ? c.text : "null");
        EXPECT_EQ(choice.bytes_per_pixel, c.bytes) << (c.text ? c.text : "null");
    }
}

// Each value is its offset plus one, so a byte found in the picture tells where in the packet it
// came from.
std::vector<uint8_t> counting(size_t n) {
    std::vector<uint8_t> v(n);
    std::iota(v.begin(), v.end(), uint8_t{1});
    return v;
}

TEST(PellucorFrames, RowCopies) {
    // 3 rows; the picture's rows are 4 bytes.
    struct {
        const char* name;
        size_t packet_row;
        bool flip;
        std::vector<uint8_t> expected;
    } cases[] = {
        {"equal rows", 4, false, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
        {"longer packet rows", 5, false, {1, 2, 3, 4, 6, 7, 8, 9, 11, 12, 13, 14}},
        {"shorter packet rows", 3, false, {1, 2, 3, 0xEE, 4, 5, 6, 0xEE, 7, 8, 9, 0xEE}},
        {"equal rows flipped", 4, true, {9, 10, 11, 12, 5, 6, 7, 8, 1, 2, 3, 4}},
        {"longer rows flipped", 5, true, {11, 12, 13, 14, 6, 7, 8, 9, 1, 2, 3, 4}},
    };
    for (const auto& c : cases) {
        const auto packet = counting(c.packet_row * 3);
        // The 0xEE filler shows which picture bytes the copy left alone.
        std::vector<uint8_t> picture(12, 0xEE);
        copy_rows(packet.data(), packet.size(), 3, picture.data(), 4, c.flip);
        EXPECT_EQ(picture, c.expected) << c.name;
    }
    // A packet shorter than the picture fills only what it holds.
    const auto short_packet = counting(6);
    std::vector<uint8_t> picture(12, 0xEE);
    // 6 bytes over 3 rows make packet rows of 2, so each picture row keeps 2 bytes of filler.
    copy_rows(short_packet.data(), short_packet.size(), 3, picture.data(), 4, false);
    EXPECT_EQ(picture, (std::vector<uint8_t>{1, 2, 0xEE, 0xEE, 3, 4, 0xEE, 0xEE, 5, 6, 0xEE, 0xEE}));
}

TEST(PellucorFrames, StampsByTheStreamsTimeBaseOnTheMonotonicClock) {
    struct step {
        std::optional<int64_t> pts;
        int64_t arrival;
        int64_t expected;
    };
    struct {
        const char* name;
        int num, den;
        std::vector<step> steps;
    } cases[] = {
        {"frames of 1/30 s", 1, 30, {{0, 5000, 5000}, {1, 5040, 5033}, {30, 6010, 6000}, {90, 7000, 8000}}},
        {"samples of 1/48000 s", 1, 48000, {{960, 100, 100}, {1920, 130, 120}, {48960, 1000, 1100}}},
        {"microseconds", 1, 1000000,
         {{1700000000000000, 9000, 9000}, {1700000002000000, 9100, 11000}, {1700000000500000, 9200, 11000}}},
        {"100 ns units", 1, 10000000, {{20000000, 0, 0}, {40000000, 1, 2000}}},
        {"no time", 1, 30, {{std::nullopt, 700, 700}, {std::nullopt, 690, 700}, {std::nullopt, 750, 750}}},
        {"time after none", 1, 1000, {{std::nullopt, 700, 700}, {10, 720, 720}, {20, 800, 730}}},
    };
    for (const auto& c : cases) {
        stamp_clock clock;
        for (const step& s : c.steps) {
            // The first time stamp is tied to its arrival and later ones add their distance from
            // it: at 1/30 s, pts 30 gives 5000 + 1000 = 6000 although it arrived at 6010. A result
            // below the previous one is held there, as 9500 becomes 11000 in the microseconds
            // case.
            EXPECT_EQ(clock.place(s.pts, c.num, c.den, s.arrival), s.expected) << c.name;
        }
    }
}

}  // namespace
}  // namespace pellucor
