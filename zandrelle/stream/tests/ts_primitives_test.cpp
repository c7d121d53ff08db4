/*
 * Compares what the packer's primitives write with bytes laid out by hand, or with the separate
 * CRC and stamp code of the support header. A table prepared by `ts_psi_table_setup` supplies the
 * PIDs and stream types, and the writers advance the continuity counters it holds, so the expected
 * fourth header byte depends on how many packets were written before. Where hand-written bytes fix
 * a helper's result, longer inputs then lean on that helper.
 */
#include "zandrelle/stream/ts_primitives.h"

#include <gtest/gtest.h>

#include "zandrelle/stream/tests/ts_test_support.h"

namespace zorv {
namespace {

using testing::bytes;
using testing::cat;
using testing::hex;
using testing::hex_of;

// Copies one whole packet, so `p` must have `ts::packet_size` readable bytes.
bytes packet_bytes(const uint8_t* p) { return bytes(p, p + ts::packet_size); }

// Pads a head to packet size with 0xFF; a head longer than a packet would be cut without notice.
bytes stuffed(bytes head) {
    head.resize(ts::packet_size, 0xFF);
    return head;
}

// Video (H.264) and audio (AAC) on PMT PID 1000, the PCR on the given stream.
ts_psi_table two_streams(int pcr_stream, const int* tags = nullptr, const uint32_t* values = nullptr) {
    ts_psi_table t;
    const int types[] = {0x1B, 0x0F};
    const int ids[] = {0xE0, 0xC0};
    // EXPECT rather than ASSERT, because a fatal assertion can't be used in a function that
    // returns a value. `pcr_stream` is an index into the two streams, not a PID; the streams get
    // PIDs 1001 and 1002.
    EXPECT_TRUE(ts_psi_table_setup(t, 0, 2, 1000, pcr_stream, types, ids, tags, values));
    return t;
}

TEST(TsPrimitives, CrcOfThePatSectionIsTheStandardOne) {
    // The section without its CRC, which section_length still counts: 9 bytes follow the length
    // field, plus 4 of CRC, gives 0x0D. E3 E8 is PID 1000 under three set reserved bits.
    const bytes section = hex("00 B0 0D 00 00 C1 00 00 00 01 E3 E8");
    EXPECT_EQ(crc32_mpeg2(0xFFFFFFFFu, section.data(), section.size()), 0xF00BD779u);
    // Ties the bitwise helper to the known value, so that it can stand in for a constant in the
    // longer sections.
    EXPECT_EQ(crc32_mpeg2(0xFFFFFFFFu, section.data(), section.size()), testing::crc_bitwise(section));
    const bytes longer = hex("02 B0 17 00 01 C1 00 00 E3 E9 F0 00 1B E3 E9 F0 00 0F E3 EA F0 00");
    EXPECT_EQ(crc32_mpeg2(0xFFFFFFFFu, longer.data(), longer.size()), testing::crc_bitwise(longer));
}

TEST(TsPrimitives, PatOfOneProgramAndItsCounter) {
    ts_psi_table t = two_streams(0);
    uint8_t packet[188];
    // A filler that is neither 0x00 nor 0xFF, so a byte the writer skips shows up in the
    // comparison.
    std::memset(packet, 0xAA, sizeof packet);
    ASSERT_EQ(write_pat(t, packet), 188);
    // sync, PUSI + PID 0, payload only + counter 1, pointer_field, the section, its CRC, stuffing.
    EXPECT_EQ(hex_of(packet_bytes(packet)), hex_of(stuffed(hex("47 40 00 11 00 00 B0 0D 00 00 C1 00 00 00 01 E3 E8 "
                                                               "F0 0B D7 79"))));
    // Counters 2 .. 15, 0, then 1 again on the seventeenth.
    for (int n = 2; n <= 17; ++n) {
        write_pat(t, packet);
        EXPECT_EQ(packet[3], 0x10 | (n % 16)) << "PAT " << n;
    }
    EXPECT_EQ(packet[3], 0x11);
}

TEST(TsPrimitives, PmtWithAndWithoutDescriptor) {
    ts_psi_table t = two_streams(0);
    uint8_t packet[188];
    ASSERT_EQ(write_pmt(t, 0, packet), 188);
    const bytes section = hex("02 B0 17"  // table_id, section_length 13 + 2 * 5
                              " 00 01 C1 00 00"  // program 1, version 0 current, section 0 of 0
                              " E3 E9 F0 00"     // PCR PID 1001, no program info
                              " 1B E3 E9 F0 00"  // H.264 on 1001
                              " 0F E3 EA F0 00");  // AAC on 1002
    EXPECT_EQ(hex_of(packet_bytes(packet)),
              hex_of(stuffed(cat({hex("47 43 E8 11 00"), section, testing::be(testing::crc_bitwise(section), 4)}))));

    // Tag 0 means no descriptor: the first stream keeps an ES info length of 0 (F0 00). The second
    // gets 6 bytes, tag, length and four characters, so section_length is 13 + 5 + 11 = 29, or
    // 0x1D.
    const int tags[] = {0, ts::registration_descriptor};
    const uint32_t values[] = {0, ts::ac3_registration};
    ts_psi_table d = two_streams(-1, tags, values);
    // Changed after setup and still expected in the packet, so the PMT is built from the table at
    // each write.
    d.stream_type[1] = 6;
    write_pmt(d, 0, packet);
    const bytes with = hex("02 B0 1D 00 01 C1 00 00 E3 E9 F0 00 1B E3 E9 F0 00"
                           " 06 E3 EA F0 06 05 04 41 43 2D 33");  // registration "AC-3"
    EXPECT_EQ(hex_of(packet_bytes(packet)),
              hex_of(stuffed(cat({hex("47 43 E8 11 00"), with, testing::be(testing::crc_bitwise(with), 4)}))));
}

TEST(TsPrimitives, SetupPlacesStreamsAndPcr) {
    ts_psi_table t = two_streams(-1);
    EXPECT_EQ(t.pcr_pid[0], 1001);  // no PCR stream: the first
    EXPECT_EQ(two_streams(1).pcr_pid[0], 1002);
    EXPECT_EQ(two_streams(2).pcr_pid[0], 1001);  // out of range: the first
    EXPECT_EQ(t.stream_pid[1], 1002);
    EXPECT_EQ(t.program_count, 1);
    EXPECT_EQ(t.program_number[0], 1);
    EXPECT_EQ(t.stream_continuity[0], 1);
    EXPECT_EQ(t.pmt_continuity[0], 1);

    // Values unlike the initial ones: the reset must put the counter back to 1 but leave the
    // selected program alone.
    t.selected_program_number = 7;
    t.stream_continuity[1] = 9;
    ts_psi_table_reset(t);
    EXPECT_EQ(t.selected_program_number, 7);
    EXPECT_EQ(t.stream_continuity[1], 1);
    EXPECT_EQ(t.wanted_program, -1);
    EXPECT_EQ(t.pmt_pid, -1);
    EXPECT_EQ(t.program_index, -1);
}

TEST(TsPrimitives, PmtThatCannotFitOnePacketIsRefused) {
    int types[32];
    int ids[32];
    int tags[32];
    uint32_t values[32];
    for (int i = 0; i < 32; ++i) {
        types[i] = 6;
        ids[i] = 0xBD;
        tags[i] = ts::registration_descriptor;
        values[i] = ts::ac3_registration;
    }
    ts_psi_table t;
    // 13 + 15 * 11 = 178 fits; 16 streams with descriptors (189) do not; 32 without (173) do.
    EXPECT_TRUE(ts_psi_table_setup(t, 0, 15, 1000, 0, types, ids, tags, values));
    EXPECT_EQ(ts_pmt_section_length(t, 0), 178);
    uint8_t packet[188];
    write_pmt(t, 0, packet);
    // The section starts after 4 header bytes and the pointer_field. Its length counts from the
    // fourth section byte and includes the CRC, so it ends at 5 + 3 + 178 = 186, leaving two
    // stuffing bytes.
    const bytes section(packet + 5, packet + 5 + 3 + 178 - 4);
    EXPECT_EQ(testing::be(testing::crc_bitwise(section), 4), bytes(packet + 5 + 3 + 178 - 4, packet + 5 + 3 + 178));
    EXPECT_EQ(packet[186], 0xFF);
    EXPECT_FALSE(ts_psi_table_setup(t, 0, 16, 1000, 0, types, ids, tags, values));
    // A refused setup leaves no program in the table, even though the previous setup had
    // succeeded.
    EXPECT_EQ(t.program_count, 0);
    EXPECT_TRUE(ts_psi_table_setup(t, 0, 32, 1000, 0, types, ids, nullptr, nullptr));
    // 33 streams would need 13 + 33 * 5 = 178, a length accepted above, so here it is the stream
    // count that is refused.
    EXPECT_FALSE(ts_psi_table_setup(t, 0, 33, 1000, 0, types, ids, nullptr, nullptr));
}

TEST(TsPrimitives, NullPacket) {
    uint8_t packet[188];
    ASSERT_EQ(write_null_packet(packet), 188);
    EXPECT_EQ(hex_of(packet_bytes(packet)), hex_of(stuffed(hex("47 1F FF 10"))));
}

TEST(TsPrimitives, BitsGoMostSignificantFirstOverWhatWasThere) {
    uint8_t out[3] = {0xFF, 0xFF, 0xFF};
    bit_writer w{out};
    // Straddles two bytes: after four zero bits, A goes to the low half of the first byte and 5 to
    // the high half of the second.
    put_bits(w, 4, 0x0);
    put_bits(w, 8, 0xA5);
    put_bits(w, 1, 0);
    EXPECT_EQ(out[0], 0x0A);
    EXPECT_EQ(out[1], 0x5F & 0xF7);
    EXPECT_EQ(out[2], 0xFF);
    // 13 bits written: one full byte and five bits, so the next bit is 0x80 >> 5 = 0x04. The three
    // bits below the last one written keep their ones.
    EXPECT_EQ(w.position, 1u);
    EXPECT_EQ(w.mask, 0x04);
}

// `payload` is only a byte count for the length field; `expected` holds the header alone.
struct pes_case {
    const char* name;
    int stream_id;
    int payload;
    int64_t pts;
    int64_t dts;
    bytes expected;
};

TEST(TsPrimitives, PesHeaders) {
    const int64_t big = 0x1ABCDEF01;  // all 33 bits in use
    // The length field counts the payload, 3 fixed bytes and 5 per stamp: 65522 + 3 + 10 = 65535
    // just fills its 16 bits. With a payload of 0 the field stays 0, stamps or not.
    const pes_case cases[] = {
        {"no stamp", 0xE0, 0, ts::no_stamp, ts::no_stamp, hex("00 00 01 E0 00 00 80 00 00")},
        {"PTS 0 is a stamp", 0xC0, 100, 0, ts::no_stamp,
         cat({hex("00 00 01 C0 00 6C 80 80 05"), hex("21 00 01 00 01")})},  // 100 + 3 + 5
        {"PTS only", 0xC0, 1, big, ts::no_stamp, cat({hex("00 00 01 C0 00 09 80 80 05"), testing::pes_stamp(2, big)})},
        {"PTS and DTS", 0xE0, 0, 183600, 180000,
         cat({hex("00 00 01 E0 00 00 80 C0 0A"), testing::pes_stamp(3, 183600), testing::pes_stamp(1, 180000)})},
        {"PTS and DTS of 0", 0xE0, 65522, 0, 0,
         cat({hex("00 00 01 E0 FF FF 80 C0 0A"), testing::pes_stamp(3, 0), testing::pes_stamp(1, 0)})},
        // A DTS alone is never written as flags '01': it stands as the PTS.
        {"DTS alone", 0xE0, 0, ts::no_stamp, big, cat({hex("00 00 01 E0 00 00 80 80 05"), testing::pes_stamp(2, big)})},
    };
    for (const pes_case& c : cases) {
        // Room for the longest header here: 9 bytes and two stamps of 5.
        uint8_t out[19];
        std::memset(out, 0x55, sizeof out);
        const int n = write_pes_header(out, c.stream_id, c.payload, c.pts, c.dts);
        EXPECT_EQ(hex_of(bytes(out, out + n)), hex_of(c.expected)) << c.name;
    }
    EXPECT_EQ(testing::pes_stamp(2, 0), hex("21 00 01 00 01"));
    EXPECT_EQ(testing::read_pes_stamp(testing::pes_stamp(3, big).data()), big);
}

struct packet_case {
    const char* name;
    int source;       // bytes left in the source
    int64_t pcr;
    bool continuation;
    bytes head;       // bytes before the payload
    int carried;
};

TEST(TsPrimitives, PacketsStuffTheirAdaptationField) {
    const int64_t pcr = 0x1ABCDEF01;
    const bytes pcr_bytes = {0xD5, 0xE6, 0xF7, 0x80, 0x80, 0x00};  // base >> 25, >> 17, >> 9, >> 1, bit 0
    // Each head and its carried bytes add up to 188. One spare byte is taken by an adaptation
    // length of 0, two by length 1 and a flags byte. With 10 left, the length is 183 - 10 = 173
    // (0xAD): flags, then 172 of stuffing, or 6 PCR bytes and 166.
    const packet_case cases[] = {
        {"full, no PCR", 400, ts::no_stamp, false, hex("47 43 E9 11"), 184},
        {"184 left", 184, ts::no_stamp, false, hex("47 43 E9 11"), 184},
        {"183 left", 183, ts::no_stamp, false, hex("47 43 E9 31 00"), 183},
        {"182 left", 182, ts::no_stamp, false, hex("47 43 E9 31 01 00"), 182},
        {"10 left", 10, ts::no_stamp, false, cat({hex("47 43 E9 31 AD 00"), bytes(172, 0xFF)}), 10},
        {"full, PCR", 400, pcr, false, cat({hex("47 43 E9 31 07 10"), pcr_bytes}), 176},
        {"10 left, PCR", 10, pcr, false, cat({hex("47 43 E9 31 AD 10"), pcr_bytes, bytes(166, 0xFF)}), 10},
        {"PCR 0 is a PCR", 400, 0, false, hex("47 43 E9 31 07 10 00 00 00 00 00 00"), 176},
        {"continuation", 400, ts::no_stamp, true, hex("47 03 E9 11"), 184},
    };
    for (const packet_case& c : cases) {
        // A new table for each case, since every expected head carries counter 1.
        ts_psi_table t = two_streams(0);
        bytes source(static_cast<size_t>(c.source));
        // A running pattern, so payload copied from a wrong offset differs.
        for (size_t i = 0; i < source.size(); ++i) source[i] = static_cast<uint8_t>(i);
        int consumed = 0;
        uint8_t packet[188];
        ASSERT_EQ(write_ts_packet(t, 0, 0, c.pcr, source.data(), c.source, &consumed, packet, c.continuation), 188);
        EXPECT_EQ(consumed, c.carried) << c.name;
        const bytes expected = cat({c.head, bytes(source.begin(), source.begin() + c.carried)});
        EXPECT_EQ(hex_of(packet_bytes(packet)), hex_of(expected)) << c.name;
        // The table holds the counter of the next packet, not of the one just written.
        EXPECT_EQ(t.stream_continuity[0], 2) << c.name;
    }
}

TEST(TsPrimitives, LaterPacketsOfASourceHaveNoUnitStart) {
    ts_psi_table t = two_streams(0);
    const bytes source(400, 0x33);
    // Carried from call to call as the read position: 184, 368, then 400. Only the packet written
    // from position 0 has the unit start bit.
    int consumed = 0;
    uint8_t packet[188];
    write_ts_packet(t, 0, 1, ts::no_stamp, source.data(), 400, &consumed, packet, false);
    EXPECT_EQ(packet[1], 0x43);
    write_ts_packet(t, 0, 1, ts::no_stamp, source.data(), 400, &consumed, packet, false);
    EXPECT_EQ(packet[1], 0x03);
    EXPECT_EQ(packet[2], 0xEA);
    EXPECT_EQ(packet[3], 0x12);
    write_ts_packet(t, 0, 1, ts::no_stamp, source.data(), 400, &consumed, packet, false);
    EXPECT_EQ(consumed, 400);
    EXPECT_EQ(packet[3], 0x33);  // the last one is stuffed
    // 400 - 368 = 32 bytes remain, so the adaptation field covers the other 151 after its length
    // byte.
    EXPECT_EQ(packet[4], 183 - 32);
}

}  // namespace
}  // namespace zorv
