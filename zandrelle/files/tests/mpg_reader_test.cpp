// The reader on streams made byte by byte: pieces that fall due together, losses judged per stream,
// the cap on unbounded PES, resynchronisation, and program streams with long packets, unsynchronised
// stretches and a tail shorter than the window.
#include <gtest/gtest.h>

#include "tests/support/peer_programs.h"
#include "zandrelle/files/tests/mpg_test_support.h"
#include "zandrelle/files/tests/ts_builder.h"

namespace zorv::testing {
namespace {

struct reader_fixture : ::testing::Test {
    mpg_run run_of(const bytes& file, int* packet_size = nullptr) {
        const std::string path = folder.file("f" + std::to_string(++files));
        EXPECT_TRUE(write_file(path, file));
        EXPECT_TRUE(reader.open(path, false, -1, -1));
        if (packet_size != nullptr) *packet_size = reader.packet_size();
        return read_all(reader);
    }
    // PAT, PMT (video 0x1B on 1001, audio 0x0F on 1002) and null packets to make the probe window.
    bytes head() {
        ts_program program({0x1B, 0x0F});
        bytes b = cat({program.pat(), program.pmt()});
        for (int i = 0; i < 4; ++i) append(b, ts_packet(0x1FFF, false, 0, bytes(184, 0xFF)));
        return b;
    }
    temp_folder folder;
    mpg_reader reader;
    int files = 0;
};

using TsReader = reader_fixture;

TEST_F(TsReader, TwoPiecesDueInOneCallAreBothDelivered) {
    bytes f = head();
    // An unbounded PES on 1001, then on the same PID a bounded PES that completes in its first packet.
    append(f, ts_packet(1001, true, 0, cat({pes_header(0xE0, 0, 9000), bytes(100, 0x11)})));
    append(f, ts_packet(1001, false, 1, bytes(184, 0x12)));
    append(f, ts_packet(1001, true, 2, cat({pes_header(0xE0, 20, 12600), bytes(20, 0x13)})));
    const mpg_run run = run_of(f);
    const auto video = pieces_of(run, 1001);
    ASSERT_EQ(video.size(), 2u);
    EXPECT_EQ(video[0].bytes, cat({bytes(100, 0x11), bytes(184, 0x12)}));
    EXPECT_EQ(video[0].flags, 0);
    EXPECT_EQ(video[0].pts, 9000u);
    EXPECT_EQ(video[1].bytes, bytes(20, 0x13));
    EXPECT_EQ(video[1].flags, mpg::completed_by_length);
    EXPECT_EQ(video[1].pts, 12600u);
    EXPECT_EQ(run.last_result, -1);
}

TEST_F(TsReader, CompletionByLengthIsJudgedByItsOwnStreamsLosses) {
    bytes f = head();
    // Audio PES over two packets whose second comes after a gap: dropped at completion.
    append(f, ts_packet(1002, true, 0, cat({pes_header(0xC0, 200, 1000), bytes(170, 0x21)})));
    append(f, ts_packet(1002, false, 2, bytes(30, 0x22)));
    // Video loses a packet before its unit start ...
    append(f, ts_packet(1001, true, 0, cat({pes_header(0xE0, 0, 2000), bytes(50, 0x31)})));
    append(f, ts_packet(1001, true, 5, cat({pes_header(0xE0, 0, 5000), bytes(50, 0x32)})));
    // ... which says nothing about the next audio PES, delivered whole.
    append(f, ts_packet(1002, true, 3, cat({pes_header(0xC0, 200, 3000), bytes(170, 0x23)})));
    append(f, ts_packet(1002, false, 4, bytes(30, 0x24)));
    const mpg_run run = run_of(f);
    EXPECT_EQ(run.dropped, 2);  // the audio PES with the gap, the video PES before its gap
    const auto audio = pieces_of(run, 1002);
    ASSERT_EQ(audio.size(), 1u);
    EXPECT_EQ(audio[0].pts, 3000u);
    EXPECT_EQ(audio[0].bytes, cat({bytes(170, 0x23), bytes(30, 0x24)}));
    const auto video = pieces_of(run, 1001);
    ASSERT_EQ(video.size(), 1u);  // the last one, at the end of the file
    EXPECT_EQ(video[0].pts, 5000u);
}

TEST_F(TsReader, AnUnboundedPesPastTheCapIsDropped) {
    bytes f = head();
    const int packets = mpg::max_unbounded_pes / 184 + 2;
    append(f, ts_packet(1001, true, 0, cat({pes_header(0xE0, 0, 1000), bytes(100, 1)})));
    for (int i = 1; i <= packets; ++i) append(f, ts_packet(1001, false, i & 15, bytes(184, 2)));
    append(f, ts_packet(1001, true, (packets + 1) & 15, cat({pes_header(0xE0, 0, 2000), bytes(100, 3)})));
    const mpg_run run = run_of(f);
    const auto video = pieces_of(run, 1001);
    ASSERT_EQ(video.size(), 1u);
    EXPECT_EQ(video[0].pts, 2000u);
    EXPECT_EQ(video[0].bytes, bytes(100, 3));
}

TEST_F(TsReader, PacketsBeforeThePatAndLostSyncGiveNothing) {
    bytes f;
    append(f, ts_packet(1002, true, 0, cat({pes_header(0xC0, 10, 1), bytes(10, 9)})));
    append(f, head());
    append(f, ts_packet(1002, true, 1, cat({pes_header(0xC0, 10, 2000), bytes(10, 0x41)})));
    append(f, bytes(57, 0x00));  // sync lost
    for (int i = 0; i < 5; ++i) append(f, ts_packet(1002, true, (2 + i) & 15, cat({pes_header(0xC0, 10, 3000 + i), bytes(10, 0x42)})));
    // An unbounded PES at the end, then sync lost for good: the PES is still handed out.
    append(f, ts_packet(1001, true, 0, cat({pes_header(0xE0, 0, 4000), bytes(30, 0x43)})));
    append(f, bytes(300, 0x00));
    const mpg_run run = run_of(f);
    const auto audio = pieces_of(run, 1002);
    ASSERT_EQ(audio.size(), 6u);
    EXPECT_EQ(audio[0].pts, 2000u);
    EXPECT_EQ(audio[1].pts, 3000u);
    EXPECT_EQ(audio[5].pts, 3004u);
    const auto video = pieces_of(run, 1001);
    ASSERT_EQ(video.size(), 1u);
    EXPECT_EQ(video[0].bytes, bytes(30, 0x43));
    EXPECT_EQ(run.last_result, -1);
}

TEST_F(TsReader, AChangedProgramIsReportedOnceInTheNextPiece) {
    bytes f = head();
    append(f, ts_packet(1002, true, 0, cat({pes_header(0xC0, 10, 1000), bytes(10, 1)})));
    // Program 2 on PMT PID 2000 replaces program 1.
    ts_psi_table other;
    const int types[] = {0x0F};
    const int ids[] = {0xC0};
    ts_psi_table_setup(other, 0, 1, 2000, 0, types, ids, nullptr, nullptr);
    other.program_number[0] = 2;
    bytes pat(188), pmt(188);
    write_pat(other, pat.data());
    write_pmt(other, 0, pmt.data());
    append(f, cat({pat, pmt}));
    append(f, ts_packet(2001, true, 0, cat({pes_header(0xC0, 10, 2000), bytes(10, 2)})));
    append(f, ts_packet(2001, true, 1, cat({pes_header(0xC0, 10, 3000), bytes(10, 3)})));
    const mpg_run run = run_of(f);
    ASSERT_EQ(run.pieces.size(), 5u);
    EXPECT_EQ(run.pieces[0].kind, mpg::kind_pmt);
    EXPECT_EQ(run.pieces[1].pid, 1002);
    EXPECT_EQ(run.pieces[2].kind, mpg::kind_pmt);
    EXPECT_EQ(run.pieces[2].pid, 2000);
    EXPECT_EQ(run.pieces[3].pid, 2001);
    EXPECT_EQ(run.pieces[3].pts, 2000u);
    EXPECT_EQ(run.pieces[4].pts, 3000u);
    for (size_t i = 0; i < run.pieces.size(); ++i) {
        EXPECT_EQ(run.pieces[i].changed, i == 2 ? 1 : 0) << i;
    }
}

TEST_F(TsReader, Mpeg2VideoIsCutAtPicturesAlsoAcrossPacketBorders) {
    ts_program program({0x02});
    bytes f = cat({program.pat(), program.pmt()});
    for (int i = 0; i < 4; ++i) append(f, ts_packet(0x1FFF, false, 0, bytes(184, 0xFF)));
    bytes expected_first = cat({hex("00 00 01 00"), bytes(166, 0x11)});
    append(f, ts_packet(1001, true, 0, cat({pes_header(0xE0, 0, 1000), expected_first})));
    int counter = 1;
    for (int i = 0; i < 33; ++i) {
        append(f, ts_packet(1001, false, counter++ & 15, bytes(184, 0x11)));
        append(expected_first, bytes(184, 0x11));
    }
    // A picture start code whose first two bytes end one packet and whose rest begins the next.
    append(f, ts_packet(1001, false, counter++ & 15, cat({bytes(182, 0x11), hex("00 00")})));
    append(expected_first, bytes(182, 0x11));
    append(f, ts_packet(1001, false, counter++ & 15, cat({hex("01 00"), bytes(182, 0x22)})));
    // A sequence header inside a packet.
    append(f, ts_packet(1001, false, counter++ & 15, cat({bytes(50, 0x22), hex("00 00 01 B3"), bytes(130, 0x33)})));
    const bytes expected_second = cat({hex("00 00 01 00"), bytes(182, 0x22), bytes(50, 0x22)});
    const bytes expected_third = cat({hex("00 00 01 B3"), bytes(130, 0x33)});
    const mpg_run run = run_of(f);
    const auto video = pieces_of(run, 1001);
    ASSERT_EQ(video.size(), 3u);
    EXPECT_EQ(video[0].bytes, expected_first);
    EXPECT_EQ(video[0].pts, 1000u);
    EXPECT_EQ(video[1].bytes, expected_second);
    EXPECT_EQ(video[1].pts, 0u);
    EXPECT_EQ(video[2].bytes, expected_third);  // the last, at the end of the file
    EXPECT_EQ(run.dropped, 0);
}

using PsReader = reader_fixture;

bytes pack_header() { return hex("00 00 01 BA 44 00 04 00 04 01 01 89 C3 F8"); }

bytes video_pes(const bytes& payload, int64_t pts) { return cat({pes_header(0xE0, static_cast<int>(payload.size()), pts), payload}); }

bytes picture(int fill, int size) {
    bytes p = cat({hex("00 00 01 00 00 0F FF F8"), hex("00 00 01 01"), bytes(static_cast<size_t>(size), static_cast<uint8_t>(fill))});
    return p;
}

TEST_F(PsReader, LongPacketsUnsyncedStretchesAndTheTail) {
    const bytes sequence = hex("00 00 01 B3 14 00 F0 13 FF FF E0 18");
    const bytes first = cat({sequence, picture(0x51, 20000)});   // a PES longer than the window
    const bytes second = picture(0x52, 3000);
    const bytes third = picture(0x53, 500);
    bytes f = cat({pack_header(), video_pes(first, 90000)});
    append(f, bytes(9000, 0xAA));  // no start code in a whole window
    append(f, cat({pack_header(), video_pes(second, 93600), pack_header(), video_pes(third, 97200)}));
    const mpg_run run = run_of(f);
    EXPECT_TRUE(reader.program_stream());
    const auto units = pieces_of(run, 0, 0xE0);
    ASSERT_EQ(units.size(), 3u);
    EXPECT_EQ(units[0].bytes, first);  // the sequence header with its picture
    EXPECT_EQ(units[0].pts, 90000u);
    EXPECT_EQ(units[1].bytes, second);
    EXPECT_EQ(units[1].pts, 93600u);
    EXPECT_EQ(units[2].bytes, third);  // the last unit, at the end of the file
    EXPECT_EQ(units[2].pts, 97200u);
    EXPECT_EQ(run.last_result, -1);
    reader.rewind();
    EXPECT_EQ(read_all(reader).pieces, run.pieces);
}

TEST_F(PsReader, AudioPacketsComeWholeWithTheirOwnStamps) {
    bytes f = pack_header();
    for (int i = 0; i < 40; ++i) {
        append(f, cat({pes_header(0xC0, 300, 1000 + i), bytes(300, static_cast<uint8_t>(i))}));
    }
    const mpg_run run = run_of(f);
    const auto audio = pieces_of(run, 0, 0xC0);
    ASSERT_EQ(audio.size(), 40u);
    for (int i = 0; i < 40; ++i) {
        EXPECT_EQ(audio[static_cast<size_t>(i)].pts, static_cast<uint64_t>(1000 + i));
        EXPECT_EQ(audio[static_cast<size_t>(i)].bytes, bytes(300, static_cast<uint8_t>(i)));
    }
}

}  // namespace
}  // namespace zorv::testing
