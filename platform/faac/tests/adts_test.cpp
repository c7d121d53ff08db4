#include "platform/faac/adts.h"

#include <gtest/gtest.h>

#include <array>

namespace {

TEST(AdtsHeader, RateIndexFollowsTheSamplingFrequencyTable) {
    struct row {
        unsigned long rate;
        int index;
    } rows[] = {{96000, 0}, {88200, 1}, {64000, 2},  {48000, 3}, {44100, 4}, {32000, 5},  {24000, 6}, {22050, 7},
                {16000, 8}, {12000, 9}, {11025, 10}, {8000, 11}, {7350, 12}, {44000, -1}, {0, -1},    {192000, -1}};
    for (const auto& r : rows) {
        EXPECT_EQ(platform::adts_rate_index(r.rate), r.index) << r.rate;
    }
}

TEST(AdtsHeader, FieldsAreWrittenBitForBit) {
    struct header_case {
        int id, object_type, rate_index, channels, frame_bytes;
        std::array<uint8_t, 7> bytes;
    } cases[] = {
        // FFF, ID 0, layer 0, no CRC | LC, 44100, private 0, 2 channels | length 371 | fullness 7FF, 1 block
        {0, 2, 4, 2, 371, {0xFF, 0xF1, 0x50, 0x80, 0x2E, 0x7F, 0xFC}},
        // ID 1 (MPEG-2) | LC, 48000, 1 channel | length 7
        {1, 2, 3, 1, 7, {0xFF, 0xF9, 0x4C, 0x40, 0x00, 0xFF, 0xFC}},
        // the longest frame: all 13 length bits set; 8000 Hz (index 11), channel configuration 7
        // spreads its high bit into byte 2
        {0, 2, 11, 7, 8191, {0xFF, 0xF1, 0x6D, 0xC3, 0xFF, 0xFF, 0xFC}},
    };
    for (const auto& c : cases) {
        std::array<uint8_t, 7> out{};
        platform::write_adts_header(out.data(), c.id, c.object_type, c.rate_index, c.channels, c.frame_bytes);
        EXPECT_EQ(out, c.bytes) << c.frame_bytes;
    }
}

}  // namespace
