/*
 * Checks the byte-level H.264 helpers: walking Annex B units, turning an avcC record into
 * parameter sets, and searching buffers for start codes and key pictures. Most tests run a table
 * of small byte strings, each copied into a block of exactly the length given to the function, so
 * reads beyond the range leave the block. Two tests use an independent reference instead, a plain
 * scan for the start-code search and ffmpeg's own bitstream filter for the avcC conversion. The
 * search functions differ in which start codes they accept and how near the end they look, and the
 * tables pin those limits.
 */
#include "zandrelle/codec/h264_bits.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "tests/support/byte_helpers.h"
#include "tests/support/exact_block.h"
#include "tests/support/media_peers.h"
#include "zandrelle/codec/annexb_units.h"
#include "zorv.h"

namespace zorv {
namespace {

using testing::bytes;
using testing::cat;
using testing::exact_block;

// Both overloads go by length, so zero bytes inside the data are kept and buffers compare with
// vectors as strings.
std::string text(const byte_buffer& b) { return std::string(reinterpret_cast<const char*>(b.data), static_cast<size_t>(b.length)); }
std::string text(const bytes& b) { return std::string(b.begin(), b.end()); }

// Units without start codes. The low five bits of the first byte give the type: 0x67 & 0x1F is 7
// for the SPS, 0x68 & 0x1F is 8 for the PPS.
const bytes sps_unit = {0x67, 0x42, 0xC0, 0x1E, 0xD9, 0x00, 0xA0, 0x47, 0xFE, 0xC8};
const bytes pps_unit = {0x68, 0xCE, 0x3C, 0x80};

// AVCDecoderConfigurationRecord (ISO/IEC 14496-15 5.2.4.1.1) with one SPS and one PPS.
bytes avcc_record(uint8_t version = 1) {
    // The record is 8 bytes of header, 10 of SPS, 3 of PPS count and length, and 4 of PPS, 25 in
    // all. The high byte of both lengths is fixed at 0, so a sample unit must stay below 256
    // bytes.
    return cat({{version, 0x42, 0xC0, 0x1E,  // version, profile, compatibility, level
                 0xFF,                        // 6 reserved bits, lengthSizeMinusOne 3
                 0xE1,                        // 3 reserved bits, one SPS
                 0x00, static_cast<uint8_t>(sps_unit.size())},
                sps_unit,
                {0x01, 0x00, static_cast<uint8_t>(pps_unit.size())},  // one PPS and its length
                pps_unit});
}

// The visitor receives units without their start codes. Empty units are not reported, zeros in
// front of a code are not counted to the unit before it, and zeros at the very end of the frame
// stay in the last unit.
TEST(NalUnits, EveryUnitBehindThreeOrFourByteCodes) {
    using units = std::vector<std::vector<uint8_t>>;
    struct Case {
        const char* name;
        std::vector<uint8_t> frame;
        units expected;
    };
    const Case cases[] = {
        {"four-byte codes", {0, 0, 0, 1, 0x67, 0xAA, 0, 0, 0, 1, 0x68, 0xBB}, {{0x67, 0xAA}, {0x68, 0xBB}}},
        {"three-byte code", {0, 0, 1, 0x65, 0x11, 0x22}, {{0x65, 0x11, 0x22}}},
        {"mixed, zeros before a code belong to it", {0, 0, 0, 1, 0x09, 0x10, 0, 0, 0, 0, 1, 0x65, 0x88},
         {{0x09, 0x10}, {0x65, 0x88}}},
        {"bytes before the first code", {0xAA, 0xBB, 0, 0, 1, 0x41, 0x9A}, {{0x41, 0x9A}}},
        {"empty unit between codes", {0, 0, 1, 0, 0, 1, 0x41}, {{0x41}}},
        {"zeros at the end stay", {0, 0, 1, 0x41, 0x00}, {{0x41, 0x00}}},
        {"a code with nothing behind it", {0, 0, 0, 1}, {}},
        {"no code", {0x01, 0x02, 0x03, 0x04}, {}},
        {"too short", {0, 0}, {}},
    };
    for (const auto& c : cases) {
        const exact_block frame(c.frame.data(), c.frame.size());
        units seen;
        for_each_nal_unit(frame.data(), static_cast<size_t>(frame.size()), [&seen](const uint8_t* unit, size_t n) {
            seen.emplace_back(unit, unit + n);
            return true;
        });
        EXPECT_EQ(seen, c.expected) << c.name;
    }
    const std::vector<uint8_t> two = {0, 0, 1, 0x67, 0, 0, 1, 0x68};
    int visits = 0;
    // The first visit makes the count 1, and 1 < 1 is false, so the second unit must not be
    // reached.
    for_each_nal_unit(two.data(), two.size(), [&visits](const uint8_t*, size_t) { return ++visits < 1; });
    EXPECT_EQ(visits, 1);  // a visit that returns false ends the walk
}

// The start-code search against a byte-by-byte one, on blocks long enough for its wide steps, made
// of the bytes that matter (zeros, ones) and others, from every starting place; each block ends
// where its memory ends.
TEST(AnnexbUnits, ShortStartCodeSearchMatchesAPlainScan) {
    // The fixed seed makes the blocks the same on each run, so a failing round can be repeated.
    std::mt19937 random(7);
    // Half of the entries are zero and one in six is a one, so 00 00 01 begins at about one place
    // in 24. An even spread over 256 values would hardly ever produce it.
    const uint8_t alphabet[] = {0, 0, 0, 1, 3, 0x41};
    for (int round = 0; round < 300; ++round) {
        bytes b(random() % 120);
        for (uint8_t& x : b) {
            x = alphabet[random() % sizeof alphabet];
        }
        const exact_block block(b.data(), b.size());
        // Starting at the size itself is allowed, and the answer is then the size.
        for (size_t from = 0; from <= b.size(); ++from) {
            // The size stands for "not found", as in the function under test.
            size_t expected = b.size();
            // Adding 2 to i, rather than taking 2 from the size, keeps blocks shorter than two
            // bytes from wrapping the unsigned arithmetic.
            for (size_t i = from; i + 2 < b.size(); ++i) {
                if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) {
                    expected = i;
                    break;
                }
            }
            ASSERT_EQ(next_short_start_code(block.data(), b.size(), from), expected) << round << " from " << from;
        }
    }
}

// The last argument picks between two behaviours. With true, each buffer is replaced by a start
// code and its unit; with false, the bare unit is appended to what is there.
TEST(AvccToAnnexb, SplitsTheParameterSets) {
    const bytes start = {0, 0, 0, 1};
    const exact_block record(avcc_record());
    {
        byte_buffer sps, pps;
        // The old content must vanish, which tells replacing from appending.
        sps.write_at("old", 3, 0);
        pps.write_at("older", 5, 0);
        ASSERT_EQ(avcc_to_annexb(record.data(), record.size(), sps, pps, true), avcc_ok);
        EXPECT_EQ(text(sps), text(cat({start, sps_unit})));
        EXPECT_EQ(text(pps), text(cat({start, pps_unit})));
    }
    {
        byte_buffer sps, pps;
        sps.write_at("held", 4, 0);
        ASSERT_EQ(avcc_to_annexb(record.data(), record.size(), sps, pps, false), avcc_ok);
        EXPECT_EQ(text(sps), "held" + text(sps_unit));  // appended to what the buffer holds
        EXPECT_EQ(text(pps), text(pps_unit));
    }
}

TEST(AvccToAnnexb, RefusedRecordsLeaveTheBuffersAlone) {
    const bytes whole = avcc_record();
    const bytes version_0 = avcc_record(0);
    // 8 + 10 = 18, the offset of the PPS count byte. The cuts below at 18, 19 and 20 bytes lose
    // the count, the length, and the second half of the length.
    const size_t sps_end = 8 + sps_unit.size();
    struct Case {
        const char* name;
        bytes record;
        int result;
    };
    // The version is looked at before the full length is: 7 bytes of version 0 are refused for the
    // version, while 7 bytes of version 1 are too short. An empty record has no version byte and
    // counts as too short.
    const Case cases[] = {
        {"version 0", version_0, avcc_not_version_1},
        {"version 0, 7 bytes", bytes(version_0.begin(), version_0.begin() + 7), avcc_not_version_1},
        {"empty", {}, avcc_too_short},
        {"7 bytes", bytes(whole.begin(), whole.begin() + 7), avcc_too_short},
        {"ends inside the SPS", bytes(whole.begin(), whole.begin() + 12), avcc_too_short},
        {"ends right after the SPS", bytes(whole.begin(), whole.begin() + static_cast<long>(sps_end)), avcc_too_short},
        {"ends after the PPS count", bytes(whole.begin(), whole.begin() + static_cast<long>(sps_end) + 1), avcc_too_short},
        {"ends inside the PPS length", bytes(whole.begin(), whole.begin() + static_cast<long>(sps_end) + 2), avcc_too_short},
        {"ends inside the PPS", bytes(whole.begin(), whole.end() - 1), avcc_too_short},
    };
    for (const auto& c : cases) {
        const exact_block record(c.record);
        byte_buffer sps, pps;
        // Several records are cut only after a complete SPS, so the untouched content shows that
        // nothing is written until the whole record has been checked. This holds even with true,
        // which would otherwise replace the content.
        sps.write_at("keep", 4, 0);
        EXPECT_EQ(avcc_to_annexb(record.data(), record.size(), sps, pps, true), c.result) << c.name;
        EXPECT_EQ(text(sps), "keep") << c.name;
        EXPECT_EQ(pps.length, 0) << c.name;
    }
    byte_buffer sps, pps;
    // A null record is refused even when the length passed with it would be long enough.
    EXPECT_EQ(avcc_to_annexb(nullptr, 20, sps, pps, true), avcc_too_short);
}

TEST(AnnexbSpsPps, JoinsBehindStartCodes) {
    byte_buffer sps, pps, out;
    sps.write_at(sps_unit.data(), static_cast<unsigned>(sps_unit.size()), 0);
    pps.write_at(pps_unit.data(), static_cast<unsigned>(pps_unit.size()), 0);
    // Old content that must be overwritten, not kept in front of the joined units.
    out.write_at("previous content", 16, 0);
    EXPECT_EQ(annexb_sps_pps(out, sps, pps), 0);
    EXPECT_EQ(text(out), text(cat({{0, 0, 0, 1}, sps_unit, {0, 0, 0, 1}, pps_unit})));

    // Joining two empty buffers still writes both start codes. The result shrinks from 22 bytes to
    // 8, so the output length has to be set afresh and not only raised.
    byte_buffer empty;
    EXPECT_EQ(annexb_sps_pps(out, empty, empty), 0);
    EXPECT_EQ(text(out), text(bytes{0, 0, 0, 1, 0, 0, 0, 1}));
}

// ffmpeg's own conversion of an MP4 track to Annex B writes the parameter sets of the track's avcC
// in front of the first picture: the same bytes as ours.
TEST(AvccToAnnexb, AgreesWithFfmpegOnAnMp4Track) {
    testing::temp_folder folder;
    const std::string mp4 = folder.file("track.mp4");
    const std::string annexb = folder.file("track.h264");
    // Two frames are enough, because the parameter sets sit in the avcC box and not in the
    // pictures.
    ASSERT_EQ(testing::run_program({"ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                                    "testsrc=size=320x240:rate=25", "-frames:v", "2", "-pix_fmt", "yuv420p", "-c:v",
                                    "libx264", mp4},
                                   nullptr),
              0);
    // Copying the stream without encoding it again keeps the parameter sets the same in both
    // files.
    ASSERT_EQ(testing::run_program({"ffmpeg", "-hide_banner", "-loglevel", "error", "-i", mp4, "-c:v", "copy",
                                    "-bsf:v", "h264_mp4toannexb", "-f", "h264", annexb},
                                   nullptr),
              0);
    const bytes file = testing::read_file(mp4);
    const std::string box_type = "avcC";
    // Finds the box by its type text instead of walking the box tree.
    const auto at = std::search(file.begin(), file.end(), box_type.begin(), box_type.end());
    ASSERT_NE(at, file.end());
    const size_t type_at = static_cast<size_t>(at - file.begin());
    ASSERT_GE(type_at, 4u);
    // An MP4 box starts with a four-byte big-endian size that counts itself and the type, 8 bytes
    // together. The record therefore begins 4 bytes after the type's position and is box_size - 8
    // long. The assertions around this line keep both reads inside the file.
    const size_t box_size = testing::read_be(file, type_at - 4, 4);
    ASSERT_LE(type_at - 4 + box_size, file.size());
    const exact_block record(file.data() + type_at + 4, box_size - 8);

    byte_buffer sps, pps, joined;
    // Asks for bare units, because annexb_sps_pps puts the start codes in; with true each unit
    // would carry two.
    ASSERT_EQ(avcc_to_annexb(record.data(), record.size(), sps, pps, false), avcc_ok);
    ASSERT_EQ(annexb_sps_pps(joined, sps, pps), 0);
    const std::string stream = text(testing::read_file(annexb));
    // Looks for the bytes anywhere in the stream, since other units may stand in front of the
    // parameter sets.
    EXPECT_NE(stream.find(text(joined)), std::string::npos);
    EXPECT_EQ(sps.data[0] & 0x1F, 7);
    EXPECT_EQ(pps.data[0] & 0x1F, 8);
}

// One row for find_keyframe. The offset is compared only when found is 1; in the other rows the
// caller's variable must keep its value.
struct scan_case {
    const char* name;
    int stream_type;
    bytes data;
    int found;  // key picture found (1) or not (0)
    unsigned offset;
};

TEST(FindKeyframe, Table) {
    const bytes aud = {0, 0, 0, 1, 0x09, 0x10};
    const scan_case cases[] = {
        {"H.264 access-unit delimiter, then an IDR slice", STREAM_TYPE_H264, cat({aud, {0, 0, 0, 1, 0x65, 0x88, 0x84, 0x00}}), 1, 6},
        {"H.264 SPS", STREAM_TYPE_H264, {0, 0, 0, 1, 0x67, 0x42, 0, 0x1E, 0}, 1, 0},
        {"H.264 non-IDR slice", STREAM_TYPE_H264, cat({aud, {0, 0, 0, 1, 0x41, 0x9A, 0x00, 0x00}}), 0, 0},
        {"H.264 with three-byte codes only", STREAM_TYPE_H264, {0x09, 0x10, 0, 0, 1, 0x65, 0x88, 0x84, 0x00, 0x00, 0x01, 0x67, 0x42, 0x00}, 0, 0},
        {"H.264 code in the last 4 bytes", STREAM_TYPE_H264, {0x09, 0x10, 0x11, 0, 0, 0, 1, 0x65}, 0, 0},
        {"H.264 code taken last", STREAM_TYPE_H264, {0x09, 0x10, 0, 0, 0, 1, 0x65, 0x00, 0x00, 0x00}, 1, 2},
        {"H.263 intra picture", STREAM_TYPE_H263, {0x00, 0x00, 0x00, 0x80, 0x02, 0x08, 0x00, 0x00, 0x00, 0x00}, 1, 1},
        {"H.263 inter picture", STREAM_TYPE_H263, {0x00, 0x00, 0x00, 0x80, 0x02, 0x0A, 0x00, 0x00, 0x00, 0x00}, 0, 0},
        {"MPEG-4 I VOP", STREAM_TYPE_MPEG4_VISUAL, {0xFF, 0x00, 0x00, 0x01, 0xB6, 0x10, 0x00, 0x00, 0x00}, 1, 1},
        {"MPEG-4 P VOP", STREAM_TYPE_MPEG4_VISUAL, {0xFF, 0x00, 0x00, 0x01, 0xB6, 0x50, 0x00, 0x00, 0x00}, 0, 0},
        {"MPEG-2 I picture", STREAM_TYPE_MPEG2_VIDEO, {0x00, 0x00, 0x01, 0x00, 0x00, 0x0F, 0xFF, 0xF8, 0x00}, 1, 0},
        {"MPEG-2 P picture", STREAM_TYPE_MPEG2_VIDEO, {0x00, 0x00, 0x01, 0x00, 0x00, 0x17, 0xFF, 0xF8, 0x00}, 0, 0},
        {"MPEG-2 sequence header only", STREAM_TYPE_MPEG2_VIDEO, {0x00, 0x00, 0x01, 0xB3, 0x14, 0x00, 0xF0, 0x13, 0x00}, 0, 0},
        {"AAC has no key pictures", STREAM_TYPE_AAC, {0, 0, 0, 1, 0x65, 0, 0, 0, 0}, 0, 0},
        {"four bytes", STREAM_TYPE_H264, {0, 0, 0, 1}, 0, 0},
        {"empty", STREAM_TYPE_H264, {}, 0, 0},
    };
    for (const auto& c : cases) {
        const exact_block block(c.data);
        // An arbitrary value that no row expects, so a write on failure would show.
        unsigned offset = 12345;
        EXPECT_EQ(find_keyframe(c.stream_type, block.data(), block.size(), &offset), c.found) << c.name;
        EXPECT_EQ(offset, c.found ? c.offset : 12345u) << c.name;
        // The offset pointer is optional, and leaving it out must not change the answer.
        EXPECT_EQ(find_keyframe(c.stream_type, block.data(), block.size(), nullptr), c.found) << c.name;
    }
}

TEST(FindStartPattern, Table) {
    struct Case {
        const char* name;
        bytes data;
        int start, length;
        uint32_t pattern, mask;
        int result;
    };
    // A sequence header, then a slice start code at 5.
    const bytes units = {0x00, 0x00, 0x01, 0xB3, 0x11, 0x00, 0x00, 0x01, 0x01, 0x22, 0x33, 0x44, 0x55, 0x66};
    // The range runs from start for length bytes, but the result is counted from the beginning of
    // the data. A match at p needs p + 8 to be within the range's end: the code at 5 is found when
    // the range ends at 13 and missed when it ends at 12, whatever the start. In the masked row,
    // starting at 1 passes over the code at 0. The empty range uses a zero mask, which would match
    // any bytes, so only the length can refuse it.
    const Case cases[] = {
        {"slice start code", units, 0, 14, 0x00000101, 0xFFFFFFFF, 5},
        {"masked prefix", units, 1, 13, 0x00000100, 0xFFFFFF00, 5},
        {"at the start", units, 0, 14, 0x000001B3, 0xFFFFFFFF, 0},
        {"a window that begins before the start is not seen", units, 6, 8, 0x00000101, 0xFFFFFFFF, -1},
        {"the last 4 bytes of the range are not taken", units, 0, 12, 0x00000101, 0xFFFFFFFF, -1},
        {"one byte more", units, 0, 13, 0x00000101, 0xFFFFFFFF, 5},
        {"the length counts from the start", units, 2, 10, 0x00000101, 0xFFFFFFFF, -1},
        {"from 2 with one byte more", units, 2, 11, 0x00000101, 0xFFFFFFFF, 5},
        {"negative start", units, -1, 14, 0x000001B3, 0xFFFFFFFF, -1},
        {"empty range", units, 0, 0, 0, 0, -1},
    };
    for (const auto& c : cases) {
        // The block stops at start + length, not at the end of the row's data, so that reading
        // past the range is also reading past the block.
        const exact_block block(bytes(c.data.begin(), c.data.begin() + std::max(0, c.start + c.length)));
        EXPECT_EQ(find_start_pattern(block.data(), c.length, c.start, c.pattern, c.mask), c.result) << c.name;
    }
}

TEST(FindStartCode, Table) {
    struct Case {
        const char* name;
        int stream_type;
        bytes data;
        int start;
        int result;
    };
    // Unlike find_keyframe, this search accepts a code in the last 4 bytes, as at 2 of 6. The
    // H.263 start code is 22 bits long, so the low two bits of its third byte are ignored and 0x83
    // matches as 0x80 would. MPEG-2 stops at sequence headers and pictures but not at a GOP
    // header.
    const Case cases[] = {
        {"H.264 four-byte code", STREAM_TYPE_H264, {0x11, 0, 0, 0, 1, 0x65}, 0, 1},
        {"H.264 three-byte code is not seen", STREAM_TYPE_H264, {0x11, 0, 0, 1, 0x65, 0x00}, 0, -1},
        {"H.264 code in the last 4 bytes", STREAM_TYPE_H264, {0x11, 0x22, 0, 0, 0, 1}, 0, 2},
        {"H.264 code before the start", STREAM_TYPE_H264, {0, 0, 0, 1, 0x67, 0, 0, 0, 1, 0x68}, 1, 5},
        {"H.263 picture start code", STREAM_TYPE_H263, {0xFF, 0x00, 0x00, 0x83, 0x02}, 0, 1},
        {"MPEG-4 any start code", STREAM_TYPE_MPEG4_VISUAL, {0xFF, 0x00, 0x00, 0x01, 0xB0}, 0, 1},
        {"MPEG-2 sequence header", STREAM_TYPE_MPEG2_VIDEO, {0xFF, 0x00, 0x00, 0x01, 0xB3}, 0, 1},
        {"MPEG-2 picture", STREAM_TYPE_MPEG2_VIDEO, {0xFF, 0x00, 0x00, 0x01, 0x00}, 0, 1},
        {"MPEG-2 GOP is not a start here", STREAM_TYPE_MPEG2_VIDEO, {0xFF, 0x00, 0x00, 0x01, 0xB8}, 0, -1},
        {"other stream types", STREAM_TYPE_AAC, {0, 0, 0, 1, 0x65}, 0, -1},
    };
    for (const auto& c : cases) {
        const exact_block block(c.data);
        // The length passed is what remains after the start, while the result is still counted
        // from the front of the block.
        EXPECT_EQ(find_start_code(c.stream_type, block.data(), block.size() - c.start, c.start), c.result) << c.name;
    }
}

// The unit length includes the four-byte start code. With need_end a unit counts only if another
// code follows it; without it, the unit runs to the end of the range.
TEST(FindNextNal, Table) {
    struct Case {
        const char* name;
        bytes data;
        int start, length;
        bool need_end;
        int result;
        int nal_length;
    };
    const bytes one_at_0 = {0, 0, 0, 1, 0x65, 0x88, 0x84, 0x21, 0xA0};
    const bytes one_at_5 = {0x11, 0x22, 0x33, 0x44, 0x55, 0, 0, 0, 1, 0x65, 0x88, 0x84};
    const bytes two = {0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x68, 0xCE, 0x3C};
    // Worked from the rows: the range from 2 with 8 bytes ends at 10, so the unit at 5 is 10 - 5 =
    // 5 long, although the data go on to 12. In the two-code data the first unit is 6 long, and
    // the second, at 6 of 13, is 7 long when no end is needed.
    const Case cases[] = {
        {"single code at 0", one_at_0, 0, 9, false, 0, 9},
        {"single code at 0, end needed", one_at_0, 0, 9, true, -1, 0},
        {"single code at 5: the unit ends with the buffer", one_at_5, 0, 12, false, 5, 7},
        {"range from 2", one_at_5, 2, 10, false, 5, 7},
        {"range that stops early", one_at_5, 2, 8, false, 5, 5},
        {"two codes", two, 0, 13, true, 0, 6},
        {"from the second code", two, 1, 12, true, -1, 0},
        {"from the second code, end not needed", two, 1, 12, false, 6, 7},
        {"no code", {0x11, 0, 0, 1, 0x65}, 0, 5, false, -1, 0},
        {"negative length", one_at_0, 0, -1, false, -1, 0},
    };
    for (const auto& c : cases) {
        const exact_block block(bytes(c.data.begin(), c.data.begin() + std::max(0, c.start + c.length)));
        int nal_length = 0;
        EXPECT_EQ(find_next_nal(block.data(), c.length, c.start, &nal_length, c.need_end), c.result) << c.name;
        EXPECT_EQ(nal_length, c.nal_length) << c.name;
        // The length pointer may be null, with the same result.
        EXPECT_EQ(find_next_nal(block.data(), c.length, c.start, nullptr, c.need_end), c.result) << c.name;
    }
}

// The answer is about which unit comes first: 1 when an IDR slice is reached, 0 when an SPS or PPS
// is met before one, and -1 when neither is found. Delimiters, SEI and P slices are passed over.
TEST(H264FindIdr, Table) {
    struct Case {
        const char* name;
        bytes data;
        int start;
        int result;
    };
    const bytes aud = {0, 0, 0, 1, 0x09, 0xF0};
    const bytes sei = {0, 0, 0, 1, 0x06, 0x05, 0x01, 0x00, 0x80};
    const bytes idr = {0, 0, 0, 1, 0x65, 0x88, 0x84};
    const bytes p_slice = {0, 0, 0, 1, 0x41, 0x9A, 0x02};
    const bytes sps = {0, 0, 0, 1, 0x67, 0x42, 0xC0};
    const bytes pps = {0, 0, 0, 1, 0x68, 0xCE};
    // Starting at 7 + 6 = 13 skips both parameter sets, so the same bytes that gave 0 from the
    // front now give 1. A start code that ends the data has no header byte to read and gives -1.
    const Case cases[] = {
        {"delimiter, SEI, IDR", cat({aud, sei, idr}), 0, 1},
        {"parameter sets first", cat({sps, pps, idr}), 0, 0},
        {"PPS", cat({aud, pps}), 0, 0},
        {"from behind the parameter sets", cat({sps, pps, idr}), static_cast<int>(sps.size() + pps.size()), 1},
        {"P slices only", cat({aud, p_slice, p_slice}), 0, -1},
        {"IDR behind a three-byte code", cat({aud, {0, 0, 1, 0x65, 0x88}}), 0, -1},
        {"start code without its header byte", cat({aud, {0, 0, 0, 1}}), 0, -1},
        {"empty", {}, 0, -1},
    };
    for (const auto& c : cases) {
        const exact_block block(c.data);
        EXPECT_EQ(h264_find_idr(block.data(), block.size() - c.start, c.start), c.result) << c.name;
    }
}

}  // namespace
}  // namespace zorv
