/*
 * Checks the AAC header helpers first against hand-made bytes and then against real streams. The
 * table tests fix the rate lookups, the header lengths and the packing of the two-byte
 * AudioSpecificConfig, with short, null and malformed input among the cases. The last test has
 * ffmpeg write an ADTS file and walks it by the frame lengths that the parser returns, so one
 * wrong length shows up in the frames after it. That test needs ffmpeg and ffprobe to run.
 */
#include "zandrelle/codec/aac_bits.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/exact_block.h"
#include "tests/support/media_peers.h"

namespace zorv {
namespace {

using testing::exact_block;

TEST(AacSampleRate, IndexAndRate) {
    struct Case {
        int index, rate;
    };
    // The table has sixteen places. The reserved indexes 13 and 15 give rate 0, while an index
    // outside 0-15 gives -1, so a caller can tell a reserved index from an impossible one.
    const Case by_index[] = {{0, 96000}, {3, 48000}, {4, 44100}, {11, 8000}, {12, 7350}, {13, 0}, {15, 0}, {16, -1}, {-1, -1}};
    for (const auto& c : by_index) {
        EXPECT_EQ(aac_samplerate(c.index), c.rate) << c.index;
    }
    const Case by_rate[] = {{4, 44100}, {13, 0}, {0, 96000}, {12, 7350}, {-1, 44101}, {-1, -1}};
    for (const auto& c : by_rate) {
        EXPECT_EQ(aac_samplerate_index(c.rate), c.index) << c.rate;
    }
    // Only indexes 0-12 stand for a rate: 0 finds the reserved 13 above, and no index here.
    const Case frequency[] = {{4, 44100}, {0, 96000}, {12, 7350}, {-1, 0}, {-1, 44101}, {-1, -1}};
    for (const auto& c : frequency) {
        EXPECT_EQ(aac_frequency_index(c.rate), c.index) << c.rate;
    }
}

TEST(AdtsHeader, Length) {
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        unsigned length;
    };
    // The second byte decides most cases. Its high four bits finish the syncword, then come one
    // MPEG version bit, two layer bits and the protection_absent bit. 0xF1 and 0xF9 differ only in
    // version and both give 7. 0xF0 clears protection_absent, so two CRC bytes must follow, and
    // with just one of them present the result is 0.
    const Case cases[] = {
        {"MPEG-4, no CRC", {0xFF, 0xF1, 0x50, 0x80, 0x2E, 0x7F, 0xFC}, 7},
        {"MPEG-2, no CRC", {0xFF, 0xF9, 0x50, 0x80, 0x2E, 0x7F, 0xFC}, 7},
        {"CRC follows", {0xFF, 0xF0, 0x50, 0x80, 0x2E, 0x7F, 0xFC, 0x12, 0x34}, 9},
        {"CRC cut off", {0xFF, 0xF0, 0x50, 0x80, 0x2E, 0x7F, 0xFC, 0x12}, 0},
        {"six bytes", {0xFF, 0xF1, 0x50, 0x80, 0x2E, 0x7F}, 0},
        {"layer 1", {0xFF, 0xF3, 0x50, 0x80, 0x2E, 0x7F, 0xFC}, 0},
        {"layer 2", {0xFF, 0xF5, 0x50, 0x80, 0x2E, 0x7F, 0xFC}, 0},
        {"sync bits 11-8 missing", {0xFF, 0xE1, 0x50, 0x80, 0x2E, 0x7F, 0xFC}, 0},
        {"no sync byte", {0xFE, 0xF1, 0x50, 0x80, 0x2E, 0x7F, 0xFC}, 0},
        {"start code", {0x00, 0x00, 0x00, 0x01, 0x09, 0xF0, 0x00}, 0},
    };
    for (const Case& c : cases) {
        const exact_block block(c.bytes);
        EXPECT_EQ(adts_header_length(block.data(), block.size()), c.length) << c.what;
    }
    EXPECT_EQ(adts_header_length(nullptr, 7), 0u);
}

TEST(AdtsHeader, Fields) {
    // A 371-byte AAC-LC frame at 44100 Hz, stereo (ISO/IEC 14496-3 1.A.2.2):
    const std::vector<uint8_t> header = {
        0xFF, 0xF1,  // syncword, MPEG-4, layer 0, no CRC
        0x50,        // profile LC, sampling-frequency index 4, private bit, channel bit 2
        0x80,        // channel bits 1-0 (2), four flags, aac_frame_length bits 12-11
        0x2E,        // aac_frame_length bits 10-3
        0x7F,        // aac_frame_length bits 2-0, buffer fullness 0x7FF
        0xFC,        // buffer fullness, one raw data block
    };
    const exact_block block(header);
    // -7 is neither a result nor an error code of the parser, so it shows whether the outputs were
    // written.
    int rate = -7, channels = -7;
    // The length is put together from three bytes: (0x80 & 3) << 11 is 0, 0x2E << 3 is 368 and
    // 0x7F >> 5 is 3, together 371. The result is the length of the whole frame, although the
    // block holds just its header.
    EXPECT_EQ(adts_parse_header(block.data(), block.size(), &rate, &channels), 371);
    EXPECT_EQ(rate, 44100);
    EXPECT_EQ(channels, 2);
    EXPECT_EQ(adts_parse_header(block.data(), block.size(), nullptr, nullptr), 371);

    const exact_block six(header.data(), 6);
    rate = channels = -7;
    // A refused header leaves both outputs as they were, so callers must test the result before
    // they use them.
    EXPECT_EQ(adts_parse_header(six.data(), six.size(), &rate, &channels), -1);
    EXPECT_EQ(rate, -7);
    EXPECT_EQ(channels, -7);
    EXPECT_EQ(adts_parse_header(nullptr, 7, &rate, &channels), -1);
}

// Every frame of an ADTS stream that ffmpeg writes: the lengths walk the file exactly, frame by
// frame, and the rate and channels are those that ffprobe reports.
TEST(AudioSpecificConfig, FieldsAndShortHeaders) {
    uint8_t config[2] = {};
    // Five bits of object type, four of rate index and four of channels, from the top: 2 << 11 | 4
    // << 7 | 2 << 3 is 0x1210. The SBR case below is 5 << 11 | 11 << 7 | 1 << 3, or 0x2D88.
    aac_audio_specific_config(2, 4, 2, config);  // LC, 44100 Hz, stereo
    EXPECT_EQ(config[0], 0x12);
    EXPECT_EQ(config[1], 0x10);
    aac_audio_specific_config(5, 11, 1, config);  // SBR, 8000 Hz, mono
    EXPECT_EQ(config[0], 0x2D);
    EXPECT_EQ(config[1], 0x88);
    const uint8_t six[6] = {0xFF, 0xF1, 0x50, 0x80, 0x00, 0x1F};
    EXPECT_FALSE(adts_audio_specific_config(six, 6, config));
    EXPECT_FALSE(adts_audio_specific_config(nullptr, 7, config));
}

TEST(AdtsHeader, WalksAnFfmpegStream) {
    struct Case {
        int rate, channels;
        uint8_t config[2];  // AudioSpecificConfig of AAC LC at this rate and channel count
    };
    // The three cases use rate indexes 4, 3 and 7, and the last one puts 5.1 sound through the
    // channel bits that are split over two header bytes.
    const Case cases[] = {{44100, 2, {0x12, 0x10}}, {48000, 1, {0x11, 0x88}}, {22050, 6, {0x13, 0xB0}}};
    for (const auto& c : cases) {
        testing::temp_folder folder;
        const std::string path = folder.file("sound.aac");
        ASSERT_EQ(testing::run_program({"ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                                        "sine=frequency=440:sample_rate=" + std::to_string(c.rate) + ":duration=1",
                                        "-ac", std::to_string(c.channels), "-c:a", "aac", "-f", "adts", path},
                                       nullptr),
                  0);
        const Json::Value probe = testing::ffprobe_json({"-count_packets", "-show_streams"}, path);
        ASSERT_TRUE(probe.isObject());
        const Json::Value& stream = probe["streams"][0];

        const std::vector<uint8_t> file = testing::read_file(path);
        size_t at = 0;
        int frames = 0;
        while (at < file.size()) {
            // At most seven bytes are handed over, which is enough for a header without CRC. A
            // shorter rest at the end of the file is refused and ends the test at the next
            // assertion.
            const exact_block frame(file.data() + at, std::min<size_t>(7, file.size() - at));
            int rate = 0, channels = 0;
            const int length = adts_parse_header(frame.data(), frame.size(), &rate, &channels);
            // This has to be an ASSERT: a length of 0 would keep the loop in place, and -1 would
            // turn into a huge step when it is cast to size_t.
            ASSERT_GE(length, 7) << "frame at " << at;
            uint8_t config[2] = {};
            ASSERT_TRUE(adts_audio_specific_config(frame.data(), frame.size(), config));
            EXPECT_EQ(config[0], c.config[0]) << "frame at " << at;
            EXPECT_EQ(config[1], c.config[1]) << "frame at " << at;
            EXPECT_EQ(rate, std::stoi(stream["sample_rate"].asString())) << "frame at " << at;
            EXPECT_EQ(channels, stream["channels"].asInt()) << "frame at " << at;
            at += static_cast<size_t>(length);
            ++frames;
        }
        // A last frame that claims more bytes than the file has would end the loop too, but with
        // at beyond the size.
        EXPECT_EQ(at, file.size()) << c.rate;
        EXPECT_EQ(frames, std::stoi(stream["nb_read_packets"].asString())) << c.rate;
    }
}

}  // namespace
}  // namespace zorv
