// The packet layer: sync search, probe and sniff, transport packets and their PES headers, PSI
// sections assembled across packets, and the program-stream parser, each read checked against an
// exact-size block.
#include <gtest/gtest.h>

#include "tests/support/exact_block.h"
#include "zandrelle/files/tests/ts_builder.h"
#include "zandrelle/files/ts_demux.h"

namespace zorv::testing {
namespace {

struct demux_fixture : ::testing::Test {
    demux_fixture() : state(std::make_unique<ts_demux_state>()) { ts_demux_reset(*state); }
    int read(const bytes& packet) {
        exact_block block(packet);
        pcr = pts = dts = 0;
        return ts_read(*state, block.data(), block.size(), &pcr, &pts, &dts, 3);
    }
    // PAT and PMT of a program with the given stream types, read.
    void select(const std::vector<int>& types) {
        ts_program program(types);
        ASSERT_EQ(read(program.pat()), 0);
        ASSERT_EQ(read(program.pmt()), 1000);
        ASSERT_EQ(state->table.program_index, 0);
    }
    std::unique_ptr<ts_demux_state> state;
    uint64_t pcr = 0, pts = 0, dts = 0;
};

bytes packets_at(int offset, int step, int count, int length) {
    bytes w(static_cast<size_t>(length), 0x00);
    for (int i = 0; i < count; ++i) w[static_cast<size_t>(offset + i * step)] = 0x47;
    return w;
}

using SyncSearch = demux_fixture;

TEST_F(SyncSearch, FindsOffsetAndSizeInTheOrder188_192_204) {
    struct row { int offset, step, wanted, result, size; };
    const row rows[] = {
        {0, 188, -1, 0, 188}, {4, 192, -1, 4, 192}, {4, 192, 188, -1001, 0}, {10, 204, -1, 10, 204},
        {10, 204, 192, -1001, 0}, {0, 188, 188, 0, 188},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.offset * 1000 + r.step);
        const exact_block w(packets_at(r.offset, r.step, 4, 816));
        state->table.packet_size = 0;
        EXPECT_EQ(ts_find_sync(*state, w.data(), w.size(), r.wanted), r.result);
        if (r.result >= 0) {
            EXPECT_EQ(state->table.packet_size, r.size);
        }
    }
    bytes skip = packets_at(0, 188, 4, 816);
    skip[4] = 0x47;  // a 0x47 also at offset 4: offset 0 is no packet start
    for (int i = 0; i < 4; ++i) skip[static_cast<size_t>(4 + 188 * i)] = 0x47;
    const exact_block w(skip);
    EXPECT_EQ(ts_find_sync(*state, w.data(), w.size(), -1), 4);
    const exact_block short_window(packets_at(0, 188, 3, 600));
    EXPECT_EQ(ts_find_sync(*state, short_window.data(), short_window.size(), -1), -1);
    const exact_block tiny(bytes{0x47, 0, 0});
    EXPECT_EQ(ts_find_sync(*state, tiny.data(), tiny.size(), -1), -1);
}

TEST_F(SyncSearch, SniffSeesPackStartsAndPacketRuns) {
    int offset = -1;
    const exact_block ts(packets_at(0, 188, 8, 1520));
    EXPECT_TRUE(mpg_sniff(ts.data(), ts.size(), &offset));
    EXPECT_EQ(offset, 0);
    const exact_block lone(packets_at(1000, 188, 1, 1520));
    EXPECT_FALSE(mpg_sniff(lone.data(), lone.size(), &offset));
    bytes ps(900, 0);
    ps[700] = 0; ps[701] = 0; ps[702] = 1; ps[703] = 0xBA;
    ps[704] = 0x44;
    const exact_block pack(ps);
    EXPECT_TRUE(mpg_sniff(pack.data(), pack.size(), &offset));
    EXPECT_EQ(offset, 700);
    const exact_block cut(bytes{0, 0, 1, 0xBA});  // four bytes: too short for the test
    EXPECT_FALSE(mpg_sniff(cut.data(), cut.size(), &offset));
    // The offset is optional.
    EXPECT_TRUE(mpg_sniff(ts.data(), ts.size(), nullptr));
    EXPECT_TRUE(mpg_sniff(pack.data(), pack.size(), nullptr));
}

using TsPacket = demux_fixture;

TEST_F(TsPacket, PesHeadersGiveStampsOffsetsAndErrors) {
    select({0x1B, 0x0F});
    // PTS and DTS.
    EXPECT_EQ(read(ts_packet(1001, true, 0, cat({pes_header(0xE0, 0, 900000, 896400), bytes(20, 0xAB)}))), 1001);
    EXPECT_EQ(state->stamps, ts_demux::has_pts | ts_demux::has_dts);
    EXPECT_EQ(pts, 900000u);
    EXPECT_EQ(dts, 896400u);
    EXPECT_EQ(state->payload_offset, 188 - 20);
    EXPECT_EQ(state->pes_payload_size, 0);
    EXPECT_EQ(state->pes_stream_id, 0xE0);
    // PTS only, bounded.
    EXPECT_EQ(read(ts_packet(1002, true, 0, cat({pes_header(0xC0, 30, 123456), bytes(30, 1)}))), 1002);
    EXPECT_EQ(state->stamps, ts_demux::has_pts);
    EXPECT_EQ(state->pes_payload_size, 30);
    // Without header extension (padding stream): no stamps.
    EXPECT_EQ(read(ts_packet(1002, true, 1, hex("00 00 01 BE 00 10 80 80 05 21 00 01 00 01"))), 1002);
    EXPECT_EQ(state->stamps, 0);
    // Marker bits not '10'.
    EXPECT_EQ(read(ts_packet(1002, true, 2, hex("00 00 01 C0 00 10 40 80 05 21 00 01 00 01"))), ts_demux::bad_pes_marker);
    // Header length past the packet.
    EXPECT_EQ(read(ts_packet(1002, true, 3, hex("00 00 01 C0 00 00 80 80 F0 21 00 01 00 01"))), 0);
    EXPECT_EQ(state->payload_offset, 188);
    // PTS flag with a header too short to hold it: no PTS read.
    EXPECT_EQ(read(ts_packet(1002, true, 4, hex("00 00 01 C0 00 00 80 80 02 21 00"))), 1002);
    EXPECT_EQ(state->stamps, 0);
    // The fixed header continues in the next packet (4 payload bytes behind a long adaptation field).
    EXPECT_EQ(read(ts_packet(1002, true, 5, hex("00 00 01 C0"))), 0);
    EXPECT_EQ(state->payload_offset, 188);
}

TEST_F(TsPacket, AdaptationFieldPcrAndLengthChecks) {
    select({0x1B});
    const bytes pcr_field = hex("10 00 00 27 10 7E 00");  // PCR base 20000 (bytes 6-10)
    EXPECT_EQ(read(ts_packet(1001, false, 0, bytes(100, 0), pcr_field)), 1001);
    EXPECT_EQ(state->stamps, ts_demux::has_pcr);
    EXPECT_EQ(pcr, (uint64_t(0x27) << 9 | uint64_t(0x10) << 1) + 0);
    bytes other_flags = pcr_field;
    other_flags[0] = 0x50;
    EXPECT_EQ(read(ts_packet(1001, false, 1, bytes(100, 0), other_flags)), 1001);
    EXPECT_EQ(state->stamps, 0);
    bytes too_long = ts_packet(1001, false, 2, bytes(100, 0));
    too_long[4] = 184;  // 4 + 1 + 184 > 188
    EXPECT_EQ(read(too_long), ts_demux::bad_adaptation);
    bytes short_field = ts_packet(1001, false, 3, bytes(180, 0));  // field of 3 bytes claims a PCR
    short_field[5] = 0x10;
    EXPECT_EQ(read(short_field), 1001);
    EXPECT_EQ(state->stamps, 0);
    bytes not_sync = short_field;
    not_sync[0] = 0x46;
    EXPECT_EQ(read(not_sync), ts_demux::sync_lost);
    const exact_block cut(short_field.data(), 100);
    EXPECT_EQ(ts_read(*state, cut.data(), cut.size(), &pcr, &pts, &dts, 3), -1);
}

TEST_F(TsPacket, ContinuityLossesAreCountedPerStream) {
    select({0x1B, 0x0F});
    EXPECT_EQ(read(ts_packet(1001, false, 3, bytes(184, 0))), 1001);
    EXPECT_EQ(read(ts_packet(1001, false, 4, bytes(184, 0))), 1001);
    EXPECT_EQ(state->packet_lost, 0);
    EXPECT_EQ(read(ts_packet(1001, false, 4, bytes(184, 0))), 1001);  // repeated counter
    EXPECT_EQ(state->packet_lost, 1);
    EXPECT_EQ(read(ts_packet(1002, false, 9, bytes(184, 0))), 1002);
    EXPECT_EQ(read(ts_packet(1001, true, 6, bytes(184, 0))), 1001);  // skipped 5
    EXPECT_EQ(state->loss_count[0], 2);
    EXPECT_EQ(state->loss_count[1], 0);
    EXPECT_EQ(state->loss_at_unit_start, 1);
    EXPECT_EQ(state->loss_flag[0], 0);  // taken by the unit start
}

// A PMT section of program `number` with the streams (type, PID, descriptors) and program descriptors.
bytes pmt_section(int number, const std::vector<std::tuple<int, int, bytes>>& streams, const bytes& program_info = {}) {
    bytes body = cat({be(0xE000 | 1001, 2), be(0xF000 | program_info.size(), 2), program_info});
    for (const auto& [type, pid, info] : streams) {
        append(body, cat({be(static_cast<uint64_t>(type), 1), be(0xE000 | static_cast<uint64_t>(pid), 2),
                          be(0xF000 | info.size(), 2), info}));
    }
    const size_t section_length = 5 + body.size() + 4;
    bytes s = cat({hex("02"), be(0xB000 | section_length, 2), be(static_cast<uint64_t>(number), 2), hex("C1 00 00"), body});
    const uint32_t crc = crc32_mpeg2(0xFFFFFFFF, s.data(), s.size());
    return cat({s, be(crc, 4)});
}

using PsiSections = demux_fixture;

TEST_F(PsiSections, PmtOverTwoPacketsAndASkippedCounter) {
    ts_program program({0x1B});
    ASSERT_EQ(read(program.pat()), 0);
    std::vector<std::tuple<int, int, bytes>> streams;
    for (int i = 0; i < 30; ++i) streams.emplace_back(0x0F, 1100 + i, bytes(2, 0xAA));  // 2-byte odd descriptors
    const bytes section = cat({hex("00"), pmt_section(1, streams)});
    ASSERT_GT(section.size(), 184u);
    const bytes first(section.begin(), section.begin() + 184);
    const bytes second(section.begin() + 184, section.end());
    EXPECT_EQ(read(ts_packet(1000, true, 0, first)), 1000);
    EXPECT_EQ(state->table.stream_count[0], 0);
    EXPECT_EQ(read(ts_packet(1000, false, 2, second)), 1000);  // counter skips one: not appended
    EXPECT_EQ(state->table.stream_count[0], 0);
    EXPECT_EQ(read(ts_packet(1000, true, 3, first)), 1000);
    EXPECT_EQ(read(ts_packet(1000, false, 4, second)), 1000);
    EXPECT_EQ(state->table.stream_count[0], 30);
    EXPECT_EQ(state->table.stream_pid[29], 1129);
    EXPECT_EQ(state->table.selected_program_number, 1);
}

TEST_F(PsiSections, HdmvDescriptorsAndConflictingPmtPids) {
    // Two programs on one PMT PID: each section is matched by its program number.
    bytes pat_section = cat({hex("00 B0 11 00 01 C1 00 00"), be(1, 2), be(0xE000 | 1000, 2), be(2, 2), be(0xE000 | 1000, 2)});
    pat_section = cat({pat_section, be(crc32_mpeg2(0xFFFFFFFF, pat_section.data(), pat_section.size()), 4)});
    EXPECT_EQ(read(ts_packet(0, true, 0, cat({hex("00"), pat_section}))), 0);
    EXPECT_EQ(state->table.pmt_pid_conflict, 1);
    EXPECT_EQ(state->table.program_count, 2);
    const bytes hdmv = cat({hex("05 04"), text("HDMV")});
    const bytes ac3 = cat({hex("05 04"), text("AC-3")});
    EXPECT_EQ(read(ts_packet(1000, true, 0, cat({hex("00"), pmt_section(2, {{0x86, 1200, {}}, {0x06, 1201, ac3}}, hdmv)}))), 1000);
    EXPECT_EQ(state->table.stream_count[1], 2);
    EXPECT_EQ(state->table.stream_type[ts_psi_table::at(1, 0)], 0x8A);
    EXPECT_EQ(state->table.descriptor_value[ts_psi_table::at(1, 1)], 0x81u);
    EXPECT_EQ(state->table.selected_program_number, 2);
    EXPECT_EQ(read(ts_packet(1000, true, 1, cat({hex("00"), pmt_section(1, {{0x1B, 1300, {}}})}))), 1000);
    EXPECT_EQ(state->table.stream_count[0], 1);
    EXPECT_EQ(state->table.selected_program_number, 1);  // the section completed last
    EXPECT_EQ(state->table.program_index, 0);
}

TEST_F(PsiSections, DescriptorLoopsStayInsideTheirInfo) {
    ts_program program({0x1B});
    ASSERT_EQ(read(program.pat()), 0);
    // A program descriptor whose length runs past program_info, a stream descriptor past ES_info.
    const bytes bad_program_info = hex("05 40 48 44");
    const bytes bad_es_info = hex("05 30 41 43");
    const bytes section = cat({hex("00"), pmt_section(1, {{0x06, 1200, bad_es_info}, {0x1B, 1201, {}}}, bad_program_info)});
    psi_header header;
    int offset = 0;
    const bytes packet = ts_packet(1000, true, 0, section);
    const exact_block block(packet);
    EXPECT_EQ(pmt_parse(state->table, 0, block.data(), block.size()), 1000);
    EXPECT_EQ(state->table.stream_count[0], 2);
    EXPECT_EQ(state->table.descriptor_value[0], 0u);
    // A section that claims more than the packet holds.
    bytes claims_more = packet;
    const size_t at = 188 - section.size() + 2;  // section_length's low byte, behind the stuffing
    claims_more[at] = 0xFF;
    claims_more[at - 1] |= 0x03;
    const exact_block more(claims_more);
    EXPECT_EQ(psi_parse_header(header, &offset, more.data(), more.size()), -3);
    EXPECT_EQ(pmt_parse(state->table, 0, more.data(), more.size()), -1);
}

TEST(ProgramStreamParser, PackHeadersMapsAndPesHeaders) {
    ps_pes_state s;
    ps_pes_state_reset(s, true);
    uint64_t pts = 0, dts = 0;
    auto parse = [&](const bytes& b) {
        const exact_block block(b);
        ps_pes_state_reset(s, false);
        pts = dts = 0;
        return ps_parse_pes(s, block.data(), block.size(), &pts, &dts);
    };
    EXPECT_EQ(parse(hex("00 00 01 BA 44 00 04 00 04 01 01 89 C3 FB FF FF FF")), 17);  // stuffing 3
    EXPECT_EQ(parse(hex("00 00 01 BA 21 00 01 00 01 80 00 01")), 12);
    EXPECT_EQ(parse(hex("00 00 01 BA 44 00")), -3);
    EXPECT_EQ(parse(hex("00 00 01 B9")), -1);
    EXPECT_EQ(parse(hex("00 00 01 B9 00 00")), 4);
    EXPECT_EQ(parse(hex("00 00 02 B9 00 00")), -2);
    // Program stream map: H.264 video on E0, AC-3 on C0.
    EXPECT_EQ(parse(hex("00 00 01 BC 00 12 E0 FF 00 00 00 08 1B E0 00 00 81 C0 00 00 00 00 00 00")), 6);
    EXPECT_EQ(s.map_stream_type[0], 0x1B);
    EXPECT_EQ(s.map_stream_id[1], 0xC0);
    // MPEG-2 video header with PTS and DTS: type from the map.
    EXPECT_EQ(parse(cat({pes_header(0xE0, 4, 90000, 86400), hex("00 00 01 00")})), 19);
    EXPECT_EQ(s.kind, 2);
    EXPECT_EQ(s.stream_type, 0x1B);
    EXPECT_EQ(pts, 90000u);
    EXPECT_EQ(dts, 86400u);
    // MPEG-1 header: stuffing, STD buffer, PTS.
    EXPECT_EQ(parse(hex("00 00 01 C0 00 0C FF FF 40 20 21 00 01 00 01 AA BB CC")), 15);
    EXPECT_EQ(s.kind, 1);
    EXPECT_EQ(pts, 0u);
    EXPECT_EQ(parse(hex("00 00 01 C0 00 0C FF FF 40 20 21 00 01 00 03 AA BB CC")), 15);
    EXPECT_EQ(pts, 1u);
    bytes stuffed = hex("00 00 01 C0 00 20");
    stuffed.resize(38, 0xFF);
    EXPECT_EQ(parse(stuffed), -1);
    // Private stream 1: AC-3 sub-stream kept, its 4-byte header skipped; another sub-stream passes.
    EXPECT_EQ(parse(cat({pes_header(0xBD, 8, 3000), hex("80 01 00 01 0B 77 00 00")})), 18);
    EXPECT_EQ(s.stream_type, 0x81);
    EXPECT_EQ(parse(cat({pes_header(0xBD, 8, 3000), hex("81 01 00 01 0B 77 00 00")})), 14);
    EXPECT_EQ(s.kind, -1);
    // A packet longer than the data, and a header length past the packet.
    EXPECT_EQ(parse(hex("00 00 01 E0 01 00 80 80 05 21 00 01 00 01")), -3);
    EXPECT_EQ(parse(hex("00 00 01 E0 00 05 80 80 40 21 00")), -3);
}

}  // namespace
}  // namespace zorv::testing
