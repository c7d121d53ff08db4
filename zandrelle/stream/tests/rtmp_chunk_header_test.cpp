/*
 * Compares the output of the chunk header writers with hex text: the basic header alone, then the
 * full header, then a whole message cut into chunks. Most tests loop over a table whose rows carry
 * the input and the expected bytes, and print the row's name or id when a comparison fails. A
 * refusal is 0 from the basic header writer and -1 from the other two. For the two header writers,
 * a buffer filled with EE also shows that a refused call wrote nothing.
 */
#include "zandrelle/stream/rtmp_chunk_header.h"

#include <gtest/gtest.h>

#include "zandrelle/stream/tests/rtmp_test_support.h"

namespace zorv {
namespace {

using testing::bytes;
using testing::hex;
using testing::hex_of;

// The ids sit on both sides of each change of length: 63 and 64, then 319 and 320. Id 319 in
// format 2 gives 2 << 6 = 80 and 319 - 64 = 255 = FF. Id 320 gives 256, which no longer fits one
// byte, so it follows C1 as 00 01.
TEST(RtmpChunkHeader, BasicHeaderForms) {
    struct Case {
        int format;
        int csid;
        const char* expected;
    };
    const Case cases[] = {
        {0, 2, "02"},            // one byte: (f << 6) + c
        {3, 3, "C3"},            // the command stream's continuation byte
        {3, 4, "C4"},            // the media stream's continuation byte
        {1, 63, "7F"},           // the last one-byte id
        {0, 64, "00 00"},        // two bytes: f << 6, c - 64
        {2, 319, "80 FF"},       // the last two-byte id
        {3, 320, "C1 00 01"},    // three bytes: (f << 6) | 1, low byte of c - 64, (c - 64) >> 8
        {0, 65599, "01 FF FF"},  // the last id the basic header can carry
        {1, 1000, "41 A8 03"},   // 1000 - 64 = 0x03A8, low byte first
    };
    for (const auto& c : cases) {
        uint8_t out[3] = {0xEE, 0xEE, 0xEE};
        const int n = write_basic_header(out, c.format, c.csid);
        EXPECT_EQ(hex_of(bytes(out, out + n)), c.expected) << "csid " << c.csid;
        // The predicted size has to equal the count the writer returned for the same id.
        EXPECT_EQ(n, basic_header_size(c.csid));
    }
}

TEST(RtmpChunkHeader, BasicHeaderRefusesIdsItCannotCarry) {
    // 0 and 1 in the low six bits announce the two- and three-byte forms, so neither can be an id
    // itself; 65600 - 64 = 65536 needs a seventeenth bit.
    for (int csid : {-1, 0, 1, 65600}) {
        uint8_t out[3] = {0xEE, 0xEE, 0xEE};
        EXPECT_EQ(write_basic_header(out, 0, csid), 0) << csid;
        EXPECT_EQ(hex_of(bytes(out, out + 3)), "EE EE EE") << csid;
    }
}

TEST(RtmpChunkHeader, ChunkHeaderLayouts) {
    struct Case {
        const char* name;
        rtmp_chunk_header header;
        int type_id;
        const char* expected;
    };
    // The type field of these records is 0, so the type byte in the output can only come from the
    // separate argument. 0xFFFFFE is the largest time because FF FF FF in that field announces an
    // extended timestamp.
    const Case cases[] = {
        // chunk stream | timestamp | length | type | message stream (little-endian)
        {"format 0", {0, 3, 0x123456, 0x10, 0, 1}, 20, "03 12 34 56 00 00 10 14 01 00 00 00"},
        // 0x40 + chunk stream | delta | length | type
        {"format 1", {1, 4, 40, 300, 0, 0}, 9, "44 00 00 28 00 01 2C 09"},
        // 0x80 + chunk stream | delta
        {"format 2", {2, 4, 40, 300, 0, 0}, 9, "84 00 00 28"},
        // 0xC0 + chunk stream
        {"format 3", {3, 4, 0, 300, 0, 1}, 9, "C4"},
        {"format 3 writes no time, length or type", {3, 4, 0x7FFFFFFF, -1, 0, 1}, 999, "C4"},
        {"message stream id above 255", {0, 4, 0, 5, 0, 0x01020304}, 8, "04 00 00 00 00 00 05 08 04 03 02 01"},
        {"two-byte basic header", {0, 100, 1, 2, 0, 0}, 8, "00 24 00 00 01 00 00 02 08 00 00 00 00"},
        {"largest time and length", {1, 2, 0xFFFFFE, 0xFFFFFF, 0, 0}, 255, "42 FF FF FE FF FF FF FF"},
    };
    for (const auto& c : cases) {
        uint8_t out[16] = {};
        const int n = write_chunk_header(out, sizeof out, &c.header, c.type_id);
        // Stops here on -1, which would put the end of the compared range before its start.
        ASSERT_GT(n, 0) << c.name;
        EXPECT_EQ(hex_of(bytes(out, out + n)), c.expected) << c.name;
    }
}

TEST(RtmpChunkHeader, SecondFormTakesTheRecordsTypeId) {
    const rtmp_chunk_header header{0, 3, 0, 7, 18, 0};
    uint8_t out[12] = {};
    // Format 0 behind a one-byte basic header takes 1 + 3 + 3 + 1 + 4 = 12 bytes, an exact fit.
    // Type 18 appears as hex 12.
    ASSERT_EQ(write_chunk_header(out, sizeof out, &header), 12);
    EXPECT_EQ(hex_of(bytes(out, out + 12)), "03 00 00 00 00 00 07 12 00 00 00 00");
}

TEST(RtmpChunkHeader, RefusesWhatItCannotWrite) {
    struct Case {
        const char* name;
        rtmp_chunk_header header;
        int type_id;
        int capacity;
    };
    // Each row breaks one rule and keeps the rest valid, so a -1 points at that rule.
    const Case cases[] = {
        {"capacity below 12", {0, 3, 0, 1, 0, 0}, 20, 11},
        {"time needing an extended timestamp", {0, 3, 0xFFFFFF, 1, 0, 0}, 20, 12},
        {"negative time", {1, 3, -1, 1, 0, 0}, 20, 12},
        {"length over 24 bits", {0, 3, 0, 0x1000000, 0, 0}, 20, 12},
        {"type id over 255", {0, 3, 0, 1, 0, 0}, 256, 12},
        {"format 4", {4, 3, 0, 1, 0, 0}, 20, 12},
        {"chunk stream 1", {0, 1, 0, 1, 0, 0}, 20, 12},
    };
    for (const auto& c : cases) {
        uint8_t out[12];
        // The fill makes a partly written header visible: after a refusal all twelve bytes must
        // still be EE.
        std::memset(out, 0xEE, sizeof out);
        EXPECT_EQ(write_chunk_header(out, c.capacity, &c.header, c.type_id), -1) << c.name;
        EXPECT_EQ(hex_of(bytes(out, out + 12)), "EE EE EE EE EE EE EE EE EE EE EE EE") << c.name;
    }
    EXPECT_EQ(write_chunk_header(nullptr, 12, nullptr, 20), -1);
}

TEST(RtmpChunkHeader, ChunkedMessageLayouts) {
    const bytes body = hex("B0 B1 B2 B3 B4 B5 B6 B7 B8");
    struct Case {
        const char* name;
        rtmp_chunk_header header;
        int length;      // of body
        int chunk_size;
        int capacity;    // -1: exactly the expected bytes
        const char* expected;  // empty: -1 and no message
    };
    // Nine body bytes at chunk size 4 split into 4, 4 and 1, with C4 in front of the second and
    // third piece. That makes 8 + 9 + 2 = 19 bytes, so capacity 18 is refused. An empty body still
    // yields its 8-byte header.
    const Case cases[] = {
        {"no body", {1, 4, 0, 0, 9, 0}, 0, 4, -1, "44 00 00 00 00 00 00 09"},
        {"one whole chunk", {1, 4, 0, 4, 9, 0}, 4, 4, -1, "44 00 00 00 00 00 04 09 B0 B1 B2 B3"},
        {"a continuation in front of every later chunk", {1, 4, 0, 9, 9, 0}, 9, 4, -1,
         "44 00 00 00 00 00 09 09 B0 B1 B2 B3 C4 B4 B5 B6 B7 C4 B8"},
        {"two-byte continuation", {1, 100, 0, 5, 9, 0}, 5, 4, -1, "40 24 00 00 00 00 00 05 09 B0 B1 B2 B3 C0 24 B4"},
        {"three-byte continuation", {1, 320, 0, 5, 9, 0}, 5, 4, -1,
         "41 00 01 00 00 00 00 00 05 09 B0 B1 B2 B3 C1 00 01 B4"},
        {"chunks larger than the body", {1, 4, 0, 9, 9, 0}, 9, 128, -1, "44 00 00 00 00 00 09 09 B0 B1 B2 B3 B4 B5 B6 B7 B8"},
        {"one byte short of room", {1, 4, 0, 9, 9, 0}, 9, 4, 18, ""},
        {"chunk size 0", {1, 4, 0, 9, 9, 0}, 9, 0, 64, ""},
        {"a header that cannot be written", {1, 1, 0, 9, 9, 0}, 9, 4, 64, ""},
    };
    for (const auto& c : cases) {
        const bytes expected = hex(c.expected);
        uint8_t out[64];
        // Offering exactly the expected size shows that the writer needs no spare room.
        const int capacity = c.capacity < 0 ? static_cast<int>(expected.size()) : c.capacity;
        const int n = write_chunked_message(out, capacity, &c.header, c.header.type_id, body.data(), c.length,
                                            c.chunk_size);
        if (expected.empty()) {
            EXPECT_EQ(n, -1) << c.name;
            continue;
        }
        ASSERT_EQ(n, static_cast<int>(expected.size())) << c.name;
        EXPECT_EQ(hex_of(bytes(out, out + n)), c.expected) << c.name;
    }
}

}  // namespace
}  // namespace zorv
