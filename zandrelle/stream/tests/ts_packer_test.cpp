/*
 * Drives the MPEG-TS packer without any outside program and checks the bytes it hands over, first
 * for the default path and then for the constant-bit-rate one. A test builds synthetic frames with
 * stamps given in milliseconds, writes them into a ts_capture, flushes or closes it, and parses
 * the captured stream back into 188-byte packets and reassembled PES. Expected values are written
 * out by hand as hex, PIDs and 90 kHz ticks, so a change to the wire format or to a default shows
 * up here. Flushing or closing before reading matters, because fewer than seven pending packets
 * stay inside the packer.
 */
#include "zandrelle/stream/ts_packer.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "zandrelle/stream/tests/ts_test_support.h"
#include "zorv.h"

namespace zorv {
namespace {

using testing::bytes;
using testing::hex;
using testing::hex_of;
using testing::pes_stamp;
using testing::ts_capture;
using testing::ts_entry;
using testing::ts_frame;
using testing::ts_packet_view;

// Stamps count 90 ticks to the millisecond, so 40 ms is 3,600.
constexpr int64_t ms = ts::ticks_per_ms;
// The 2,000 ms added to stamps by default, in ticks; with the default delay of 700 ms (63,000
// ticks), a frame with DTS 0 gets the PCR 117,000.
constexpr int64_t shift = 180000;

// Video (H.264, the PCR) on 1001 and audio (AAC) on 1002, as the TS writer creates it.
void create_av(ts_capture& p) {
    // PIDs follow the position in this list, counting from 1001, so swapping the entries moves
    // both streams. The third argument marks the stream that carries the PCR.
    const ts_stream_config entries[] = {ts_entry(0xE0, 27, true), ts_entry(0xC0, 15)};
    ASSERT_EQ(p.create(ZORV_PACKER_MPEG_TS, 0, 2, entries), 0);
}

// A byte pattern that repeats only after 256 bytes, since 7 is odd. A lost 184-byte packet payload
// therefore shifts the pattern visibly, and different seeds keep audio and video bytes apart.
bytes payload(size_t n, uint8_t seed = 1) {
    bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7);
    return b;
}

// A negative pts_ms stands for "same as the DTS". A frame before zero gets its PTS this way too:
// video(-2100, true) has both stamps at -2,100 ms.
ts_frame video(int64_t dts_ms, bool key, size_t size = 300, int64_t pts_ms = -1) {
    ts_frame f;
    f.media_type = 2;
    f.payload = payload(size);
    f.dts = dts_ms * ms;
    f.pts = (pts_ms < 0 ? dts_ms : pts_ms) * ms;
    f.key = key;
    return f;
}

// The DTS stays 0, which for audio means that none is written; for video 0 is a real stamp.
ts_frame audio(int64_t pts_ms, size_t size = 200, int track = 0) {
    ts_frame f;
    f.media_type = 1;
    f.payload = payload(size, 9);
    f.pts = pts_ms * ms;
    f.dts = 0;
    f.track = track;
    return f;
}

// Everything handed over, the pending packets flushed first (option 256).
std::vector<ts_packet_view> flushed(ts_capture& p) {
    // The flush returns -1 even when it works, so its result is not looked at. The packets
    // returned are the whole stream since creation, not just what this flush added; a caller that
    // wants the new ones has to remember the earlier count.
    p.set_option(ts::option_flush, 0, 0);
    return testing::read_ts_packets(p.stream());
}

// A null list and a count of 0 are both refused, and a refusal leaves the object usable: the same
// packer is created successfully afterwards.
TEST(TsPacker, CreationNeedsStreams) {
    ts_capture p;
    const ts_stream_config entry = ts_entry(0xE0, 27);
    EXPECT_EQ(p.create(ZORV_PACKER_MPEG_TS, 0, 1, nullptr), -1);
    EXPECT_EQ(p.create(ZORV_PACKER_MPEG_TS, 0, 0, &entry), -1);
    EXPECT_FALSE(p.created());
    EXPECT_EQ(p.create(ZORV_PACKER_MPEG_TS, 0, 1, &entry), 0);
    EXPECT_TRUE(p.blocks.empty()) << "no creation notice in mode 1";
    // The export has no stream list to give.
    EXPECT_EQ(zorv_open_packer(ZORV_PACKER_MPEG_TS, 0, 0, nullptr, nullptr, 0), nullptr);
}

// Surplus entries are cut off without an error, so the return value does not tell the caller that
// four of the twelve streams are gone.
TEST(TsPacker, MoreThanEightStreamsKeepEight) {
    ts_capture p;
    std::vector<ts_stream_config> entries(12, ts_entry(0xC0, 15));
    ASSERT_EQ(p.create(ZORV_PACKER_MPEG_TS, 0, 12, entries.data()), 0);
    EXPECT_EQ(p.ts_state()->stream_count, 8);
}

// The PES has 1,000 + 19 bytes. The first packet loses 8 bytes to the adaptation field with the
// PCR and holds 176, the next four hold 184 each, and the sixth takes the remaining 107.
TEST(TsPacker, FirstBlockIsPatPmtThenTheFrameAtStampZero) {
    ts_capture p;
    create_av(p);
    // A key frame at 0 ms: 0 is a stamp, so it has its PTS, its DTS and a PCR.
    ts_frame f = video(0, true, 1000);
    ASSERT_EQ(testing::write_ts(p, f), 0);
    ASSERT_EQ(p.blocks.size(), 1u);  // PAT, PMT and 6 packets: one block of 7, one pending
    // Blocks leave in groups of seven packets: 7 * 188 = 1,316.
    EXPECT_EQ(p.blocks[0].data.size(), 1316u);
    EXPECT_EQ(p.blocks[0].mode, 1);
    EXPECT_EQ(p.blocks[0].kind, 0);
    EXPECT_EQ(p.blocks[0].media_type, 0);
    EXPECT_EQ(p.blocks[0].value, 2000);  // the PTS in ms after the 2 s shift
    EXPECT_EQ(p.blocks[0].offset, 0);
    const auto packets = testing::read_ts_packets(p.blocks[0].data);
    EXPECT_EQ(packets[0].pid, 0);
    // Counters are advanced before use, so the first packet of a PID carries 1, not 0.
    EXPECT_EQ(packets[0].continuity, 1);
    EXPECT_EQ(packets[1].pid, 1000);
    EXPECT_EQ(packets[2].pid, 1001);
    EXPECT_TRUE(packets[2].unit_start);
    EXPECT_EQ(packets[2].pcr, shift - 63000);
    EXPECT_EQ(packets[3].pcr, -1) << "video carries its PCR on the first packet only";
    // Nine fixed header bytes and two 5-byte stamps. The length 00 00 means unbounded, C0
    // announces PTS and DTS, and 0A is the ten stamp bytes.
    EXPECT_EQ(hex_of(bytes(packets[2].payload.begin(), packets[2].payload.begin() + 19)),
              hex_of(testing::cat({hex("00 00 01 E0 00 00 80 C0 0A"), pes_stamp(3, shift), pes_stamp(1, shift)})));
    // Skips the PAT, then the 4 header bytes and the pointer field of the PMT packet. The section
    // length 0x17 is 23: 9 bytes up to the stream loop, 2 * 5 for the streams, 4 for the CRC,
    // which the comparison leaves out.
    const bytes pmt(p.blocks[0].data.begin() + 188, p.blocks[0].data.begin() + 376);
    EXPECT_EQ(hex_of(bytes(pmt.begin() + 5, pmt.begin() + 27)),
              "02 B0 17 00 01 C1 00 00 E3 E9 F0 00 1B E3 E9 F0 00 0F E3 EA F0 00");
}

TEST(TsPacker, CloseHandsOverTheTail) {
    ts_capture p;
    create_av(p);
    // 200 + 14 bytes of PES exceed one packet payload, hence two audio packets and four in total.
    ASSERT_EQ(testing::write_ts(p, audio(0)), 0);  // PAT, PMT, 2 audio packets: fewer than 7
    EXPECT_TRUE(p.blocks.empty());
    EXPECT_EQ(p.close(), 0);
    ASSERT_EQ(p.blocks.size(), 1u);
    EXPECT_EQ(p.blocks[0].data.size(), 4u * 188);
    EXPECT_EQ(p.blocks[0].value, 2000);
    const auto packets = testing::read_ts_packets(p.blocks[0].data);
    EXPECT_EQ(packets[2].pid, 1002);
    // Audio: PTS only (a DTS of 0 is not written), bounded length.
    EXPECT_EQ(hex_of(bytes(packets[2].payload.begin(), packets[2].payload.begin() + 14)),
              hex_of(testing::cat({hex("00 00 01 C0 00 D0 80 80 05"), pes_stamp(2, shift)})));
    // Reassembled from both packets; the bytes after the 14-byte header must be the payload
    // unchanged, which also proves that the stuffing in the last packet was skipped. The length
    // field 00 D0 is 208 = 200 + 3 + 5.
    const bytes pes = testing::pes_packets(packets, 1002).at(0);
    EXPECT_EQ(bytes(pes.begin() + 14, pes.end()), audio(0).payload);
}

TEST(TsPacker, OptionFlushHandsOverPendingPackets) {
    ts_capture p;
    create_av(p);
    testing::write_ts(p, audio(40));
    // The option acts and still returns -1, so success can only be seen in the blocks.
    EXPECT_EQ(p.set_option(ts::option_flush, 0, 0), -1);
    ASSERT_EQ(p.blocks.size(), 1u);
    EXPECT_EQ(p.blocks[0].data.size(), 4u * 188);
    EXPECT_EQ(p.set_option(ts::option_flush, 0, 0), -1);
    EXPECT_EQ(p.blocks.size(), 1u) << "nothing pending, nothing handed over";
    EXPECT_EQ(p.close(), 0);
    EXPECT_EQ(p.blocks.size(), 1u);
}

struct psi_step {
    int media_type;
    bool key;
    int64_t ms;  // DTS (video) or PTS (audio), before the shift
    // Whether a PAT and a PMT are expected right in front of this frame.
    bool psi;
};

TEST(TsPacker, PsiRepeatsOnKeyFramesIntervalsAndStepsBack) {
    // Each row depends on the ones before it, because the intervals run from the last PSI written.
    // Video waits 300 ms and audio 600 ms, a key frame does not wait at all, and a step back
    // counts only beyond 3 s. At 7,100 the shifted stamp is 9,100, and 9,100 + 3,000 is still past
    // 10,000, so nothing is repeated.
    const psi_step steps[] = {
        {2, true, 650, true},     // first frame; PSI written at 2,650 ms
        {2, false, 900, false},   // 2,900: not past 2,650 + 300
        {2, false, 951, true},    // 2,951
        {1, false, 1500, false},  // audio 3,500: not past 2,951 + 600
        {1, false, 1552, true},   // audio 3,552
        {2, false, 1700, false},
        {2, true, 1710, true},    // key frame
        {2, false, 8000, true},   // a jump forward
        {2, false, 7100, false},  // a step back under 3 s
        {2, false, 4999, true},   // 6,999 + 3,000 < 10,000
    };
    ts_capture p;
    create_av(p);
    // Number of packets already examined; flushed() returns the stream from its start, so each
    // step looks only at what lies beyond it.
    size_t seen = 0;
    for (const psi_step& s : steps) {
        testing::write_ts(p, s.media_type == 2 ? video(s.ms, s.key) : audio(s.ms));
        const auto packets = flushed(p);
        int pats = 0;
        int pmts = 0;
        for (size_t i = seen; i < packets.size(); ++i) {
            pats += packets[i].pid == 0 ? 1 : 0;
            pmts += packets[i].pid == 1000 ? 1 : 0;
        }
        EXPECT_EQ(pats, s.psi ? 1 : 0) << "at " << s.ms;
        EXPECT_EQ(pmts, pats) << "at " << s.ms;
        if (s.psi) {
            EXPECT_EQ(packets[seen].pid, 0) << "PAT first";
            EXPECT_EQ(packets[seen + 1].pid, 1000) << "then PMT";
        }
        seen = packets.size();
    }
}

// The entry does not ask for the PCR, yet a lone stream has to carry it. The PCR equals the
// shifted PTS, 2,100 ms, with no 700 ms delay taken off as for video.
TEST(TsPacker, AudioOnlyProgramCarriesPcrOnEveryPacket) {
    ts_capture p;
    const ts_stream_config entry = ts_entry(0xC0, 15);
    ASSERT_EQ(p.create(ZORV_PACKER_MPEG_TS, 0, 1, &entry), 0);
    testing::write_ts(p, audio(100, 400));
    const auto packets = flushed(p);
    // The PCR takes 8 bytes of each audio packet, leaving 176 instead of 184.
    ASSERT_EQ(packets.size(), 5u);  // PAT, PMT, 414 bytes of PES in 176 + 176 + 62
    for (size_t i = 2; i < packets.size(); ++i) {
        EXPECT_EQ(packets[i].pid, 1001);
        EXPECT_EQ(packets[i].pcr, (100 + 2000) * ms) << "packet " << i;
    }
    EXPECT_EQ(testing::pes_packets(packets, 1001).at(0).size(), 414u);
}

// With a video stream present the PCR belongs to it, even if audio is written first.
TEST(TsPacker, AudioOfTwoStreamsCarriesNoPcr) {
    ts_capture p;
    create_av(p);
    testing::write_ts(p, audio(100, 400));
    for (const ts_packet_view& v : flushed(p)) EXPECT_EQ(v.pcr, -1);
}

// PIDs go by list position and frames by medium, so video written first still lands on 1002, the
// second entry, and the PCR PID in the PMT moves along with it.
TEST(TsPacker, AudioFirstLayout) {
    ts_capture p;
    const ts_stream_config entries[] = {ts_entry(0xC0, 15), ts_entry(0xE0, 27, true)};
    ASSERT_EQ(p.create(ZORV_PACKER_MPEG_TS, 0, 2, entries), 0);
    testing::write_ts(p, video(0, true));
    testing::write_ts(p, audio(0));
    const auto packets = flushed(p);
    const bytes pmt(packets[1].payload.begin() + 1, packets[1].payload.begin() + 23);
    EXPECT_EQ(hex_of(pmt), "02 B0 17 00 01 C1 00 00 E3 EA F0 00 0F E3 E9 F0 00 1B E3 EA F0 00");  // PCR PID 1002
    EXPECT_EQ(packets[2].pid, 1002) << "video";
    EXPECT_NE(packets[2].pcr, -1);
    EXPECT_EQ(packets.back().pid, 1001) << "audio";
}

// In this program with video in front, track 0 names the last audio stream and track 1 the one
// before it. In the program of three audio streams tested below, track 0 lands on the first stream
// instead.
TEST(TsPacker, AudioTracksMapFromTheEnd) {
    ts_capture p;
    const ts_stream_config entries[] = {ts_entry(0xE0, 27, true), ts_entry(0xC0, 15), ts_entry(0xC0, 15)};
    ASSERT_EQ(p.create(ZORV_PACKER_MPEG_TS, 0, 3, entries), 0);
    testing::write_ts(p, audio(0, 50, 0));
    testing::write_ts(p, audio(0, 50, 1));
    testing::write_ts(p, audio(0, 50, -4));  // negative counts as 0
    // An unknown track is not an error for the caller: the frame vanishes and the write still
    // returns 0.
    EXPECT_EQ(testing::write_ts(p, audio(0, 50, 3)), 0);  // names no stream: dropped
    const auto packets = flushed(p);
    std::vector<int> pids;
    for (const ts_packet_view& v : packets) {
        // Leaves out PAT and PMT. Each 50-byte frame makes 64 bytes of PES and so a single packet,
        // which gives one PID per frame kept.
        if (v.pid > 1000) pids.push_back(v.pid);
    }
    EXPECT_EQ(pids, (std::vector<int>{1003, 1002, 1003}));
}

// Types 129 and 138 do not reach the PMT; both become type 06 with a registration descriptor (05,
// length 04) that spells "AC-3" or "DTS2" in ASCII. AAC next to them keeps its type 0F and has no
// descriptor.
TEST(TsPacker, Ac3AndDtsBecomePrivateStreamsWithRegistration) {
    ts_capture p;
    const ts_stream_config entries[] = {ts_entry(0xC0, 129), ts_entry(0xC0, 15), ts_entry(0xC0, 138)};
    ASSERT_EQ(p.create(ZORV_PACKER_MPEG_TS, 0, 3, entries), 0);
    testing::write_ts(p, audio(0, 50, 0));  // stream 0: AC-3
    const auto packets = flushed(p);
    // The end offset is 40: one pointer byte and a 43-byte section, less the 4 CRC bytes. Each
    // descriptor adds 6 bytes to the usual 5 of a stream entry.
    const bytes pmt(packets[1].payload.begin() + 1, packets[1].payload.begin() + 4 + 13 + 11 + 5 + 11 - 4);
    EXPECT_EQ(hex_of(pmt), "02 B0 28 00 01 C1 00 00 E3 E9 F0 00"
                           " 06 E3 E9 F0 06 05 04 41 43 2D 33"
                           " 0F E3 EA F0 00"
                           " 06 E3 EB F0 06 05 04 44 54 53 32");
    EXPECT_EQ(packets[2].pid, 1001);
    // The entry asked for stream id 0xC0; it is replaced for this stream type.
    EXPECT_EQ(packets[2].payload[3], 0xBD) << "private_stream_1";
}

// Distinct codes tell the caller what was wrong. The limit for headroom lies between 19, refused,
// and 20, accepted, and a refused write leaves the packer able to take the next frame.
TEST(TsPacker, WriteResults) {
    ts_capture p;
    create_av(p);
    ts_frame f = video(0, true);
    f.headroom = 10;
    EXPECT_EQ(testing::write_ts(p, f), -4);
    f.headroom = 19;
    EXPECT_EQ(testing::write_ts(p, f), -4);
    f.headroom = 20;
    EXPECT_EQ(testing::write_ts(p, f), 0);
    zorv_word info[ts::info_words] = {};
    EXPECT_EQ(p.write(nullptr, 10, 32, 2, 0, 0, 0, 0, info), -2);
    uint8_t block[64] = {};
    EXPECT_EQ(p.write(block, 10, 32, 2, 0, 0, 0, 0, nullptr), -3);
    // A packer that was never created answers -1 although the other arguments are the ones a
    // created packer needs.
    any_packer none;
    EXPECT_EQ(none.write(block, 10, 32, 2, 0, 0, 0, 0, info), -1);
}

// The caller's info words are changed by the write: 120 ms becomes 10,800 + 180,000 = 190,800. A
// caller that keeps the array must fill it again before the next frame.
TEST(TsPacker, StampsAreShiftedInPlaceAndThePcrCleared) {
    ts_capture p;
    create_av(p);
    ts_frame f = video(40, false, 100, 120);
    f.pcr = 5000;
    zorv_word info[ts::info_words];
    testing::write_ts(p, f, info);
    EXPECT_EQ(info[ts::info_pts], 120 * ms + shift);
    EXPECT_EQ(info[ts::info_dts], 40 * ms + shift);
    EXPECT_EQ(info[ts::info_pcr], 0);
}

// The PES of the first video frame after options, and its first packet.
struct first_video {
    bytes pes;
    ts_packet_view packet;
};

// Builds a new packer for each call, so options from one case cannot reach the next.
first_video video_after(const std::vector<std::pair<int, int>>& options, const ts_frame& f) {
    ts_capture p;
    create_av(p);
    for (const auto& [id, value] : options) p.set_option(id, value, 0);
    testing::write_ts(p, f);
    const auto packets = flushed(p);
    first_video out;
    for (const ts_packet_view& v : packets) {
        // The PMT PID is read from the packer's state, so the search still skips the PMT if an
        // option has moved it.
        if (v.pid != 0 && v.pid != p.ts_state()->psi.program_pmt_pid[0] && v.unit_start) {
            out.packet = v;
            break;
        }
    }
    out.pes = testing::pes_packets(packets, out.packet.pid).at(0);
    return out;
}

TEST(TsPacker, OptionsShapeTheVideoPes) {
    // PTS and DTS differ by 80 ms so that a PCR taken from the wrong stamp is noticed.
    const ts_frame f = video(1000, true, 500, 1080);
    const int64_t pts = 1080 * ms + shift;
    const int64_t dts = 1000 * ms + shift;

    first_video plain = video_after({}, f);
    EXPECT_EQ(hex_of(bytes(plain.pes.begin(), plain.pes.begin() + 9)), "00 00 01 E0 00 00 80 C0 0A");
    EXPECT_EQ(plain.packet.pcr, dts - 63000);

    first_video bounded = video_after({{ts::option_video_pesize, 1}}, f);
    // The bounded length counts the bytes after the field: 500 + 3 + 10 = 513 = 0x0201.
    EXPECT_EQ(hex_of(bytes(bounded.pes.begin(), bounded.pes.begin() + 6)), "00 00 01 E0 02 01");  // 500 + 13

    first_video no_dts = video_after({{ts::option_no_video_dts, 1}}, f);
    EXPECT_EQ(hex_of(bytes(no_dts.pes.begin(), no_dts.pes.begin() + 14)),
              hex_of(testing::cat({hex("00 00 01 E0 00 00 80 80 05"), pes_stamp(2, pts)})));
    // Without a DTS the PCR is measured from the PTS instead: 277,200 - 63,000 = 214,200.
    EXPECT_EQ(no_dts.packet.pcr, pts - 63000);

    // The option is in milliseconds: 100 * 90 = 9,000 ticks.
    EXPECT_EQ(video_after({{ts::option_pcrdelay, 100}}, f).packet.pcr, dts - 9000);

    ts_frame with_pcr = f;
    with_pcr.pcr = 77777;
    // The caller's PCR is shifted like the stamps, but no delay is subtracted.
    EXPECT_EQ(video_after({{ts::option_input_pcr, 1}}, with_pcr).packet.pcr, 77777 + shift);

    // pcrdelay 0: no shift at all, and a frame at 0 still has its stamps and a PCR of 0.
    first_video unshifted = video_after({{ts::option_pcrdelay, 0}}, video(0, true));
    EXPECT_EQ(hex_of(bytes(unshifted.pes.begin(), unshifted.pes.begin() + 19)),
              hex_of(testing::cat({hex("00 00 01 E0 00 00 80 C0 0A"), pes_stamp(3, 0), pes_stamp(1, 0)})));
    EXPECT_EQ(unshifted.packet.pcr, 0);

    // Brings the 2 s shift back although the delay of 0 had switched it off.
    first_video once = video_after({{ts::option_pcrdelay, 0}, {ts::option_shift_once, 1}}, video(0, true));
    EXPECT_EQ(testing::read_pes_stamp(once.pes.data() + 9), shift);

    // Stamps before the shift's reach wrap within their 33 bits.
    first_video early = video_after({}, video(-2100, true));
    // Offset 14 is the DTS, behind the PTS at 9. -2,100 + 2,000 leaves -100 ms, so 9,000 ticks are
    // taken from 2^33.
    EXPECT_EQ(testing::read_pes_stamp(early.pes.data() + 14), (int64_t{1} << 33) - 100 * ms);
}

// The options are set before the first frame, so the first PAT and PMT already show them. Setting
// the program number takes effect although it returns -1.
TEST(TsPacker, OptionsMovePidsAndProgram) {
    ts_capture p;
    create_av(p);
    EXPECT_EQ(p.set_option(ts::option_pmt_pid, 0x100, 0), 0);
    EXPECT_EQ(p.set_option(ts::option_video_pid, 0x200, 0), 0);
    EXPECT_EQ(p.set_option(ts::option_audio_pid, 0x300, 0), 0);
    EXPECT_EQ(p.set_option(ts::option_program_number, 9, 0), -1);
    testing::write_ts(p, video(0, true));
    testing::write_ts(p, audio(0));
    const auto packets = flushed(p);
    // Skips the pointer field and 8 bytes of section header. E1 00 is the PMT PID 0x100 below
    // three reserved bits that are set.
    EXPECT_EQ(hex_of(bytes(packets[0].payload.begin() + 9, packets[0].payload.begin() + 13)), "00 09 E1 00");
    EXPECT_EQ(packets[1].pid, 0x100);
    // The PCR PID has followed the video PID to 0x200.
    EXPECT_EQ(hex_of(bytes(packets[1].payload.begin() + 1, packets[1].payload.begin() + 23)),
              "02 B0 17 00 09 C1 00 00 E2 00 F0 00 1B E2 00 F0 00 0F E3 00 F0 00");
    EXPECT_EQ(packets[2].pid, 0x200);
    EXPECT_EQ(packets.back().pid, 0x300);
}

// The result is no uniform success flag: -1 can mean a refused value, but flush and program_number
// return it while doing their work. Callers depend on these exact values.
TEST(TsPacker, OptionResults) {
    struct option_case {
        int id;
        int value;
        int result;
    };
    const option_case cases[] = {
        {ts::option_video_pesize, 0, 0},   {ts::option_video_pesize, -1, -1}, {ts::option_pcrdelay, 700, 0},
        {ts::option_pcrdelay, -1, -1},     {ts::option_no_video_dts, 0, 0},   {ts::option_input_pcr, 0, 0},
        {ts::option_prepframes, 3, -1},    {ts::option_shift_once, 0, -1},    {ts::option_rate_a, 1, -1},
        {ts::option_rate_b, 1, -1},        {ts::option_cbr, 0, -1},           {ts::option_force_psi, 0, 0},
        {ts::option_pmt_pid, 0, -1},       {ts::option_pmt_pid, 1000, 0},     {ts::option_video_pid, 0, -1},
        {ts::option_video_pid, 1001, 0},   {ts::option_audio_pid, -2, -1},    {ts::option_audio_pid, 1002, 0},
        {ts::option_program_number, 1, -1}, {ts::option_flush, 0, -1},        {1, 0, -1},
        {99, 5, -1},
    };
    for (const option_case& c : cases) {
        ts_capture p;
        create_av(p);
        EXPECT_EQ(p.set_option(c.id, c.value, 0), c.result) << "option " << c.id << " = " << c.value;
    }
    ts_capture video_only;
    const ts_stream_config entry = ts_entry(0xE0, 27);
    video_only.create(ZORV_PACKER_MPEG_TS, 0, 1, &entry);
    EXPECT_EQ(video_only.set_option(ts::option_audio_pid, 0x300, 0), -1) << "no audio stream";
    ts_capture cbr;
    create_av(cbr);
    EXPECT_EQ(cbr.set_option(ts::option_cbr, 1000000, 0), 0);
    // Rounds to the nearest multiple of 32. 1,000,000 is one already and stays; 1,000,020 would
    // become 1,000,032.
    EXPECT_EQ(cbr.ts_state()->cbr_rate, 1000000 + 16 - ((1000000 + 16) % 32));
    any_packer none;
    EXPECT_EQ(none.set_option(ts::option_flush, 0, 0), -1);
}

TEST(TsPacker, ForcedPsiGoesInFrontOfPendingPackets) {
    ts_capture p;
    create_av(p);
    testing::write_ts(p, video(0, true, 100));  // PAT, PMT, 1 video packet pending
    EXPECT_EQ(p.set_option(ts::option_force_psi, 1, 0), 0);
    // Neither a key frame nor more than 300 ms after the last PSI, so the second PAT and PMT can
    // come only from the option.
    testing::write_ts(p, video(40, false, 100));
    const auto packets = flushed(p);
    std::vector<int> pids;
    for (const ts_packet_view& v : packets) pids.push_back(v.pid);
    EXPECT_EQ(pids, (std::vector<int>{0, 1000, 0, 1000, 1001, 1001}));
    EXPECT_EQ(packets[0].continuity, 2) << "the forced PAT";
    EXPECT_EQ(packets[2].continuity, 1) << "the pending one behind it";
    EXPECT_EQ(packets[4].continuity, 1);
    EXPECT_EQ(packets[5].continuity, 2);
}

// A bounded PES length never wraps its 16 bits: larger frames are dropped.
TEST(TsPacker, BoundedPesLengthNeverWraps) {
    struct size_case {
        int media_type;
        size_t size;
        bool kept;
    };
    const size_case cases[] = {
        {2, 65522, true},   // 65522 + 3 + 10 = 65535
        {2, 65523, false},
        {1, 65527, true},   // 65527 + 3 + 5 = 65535
        {1, 65528, false},
    };
    for (const size_case& c : cases) {
        ts_capture p;
        create_av(p);
        // Has no bearing on the audio rows, whose length is bounded anyway.
        p.set_option(ts::option_video_pesize, 1, 0);
        ts_frame f = c.media_type == 2 ? video(0, true, c.size) : audio(0, c.size);
        // A dropped frame still returns 0; its absence shows only in the stream.
        EXPECT_EQ(testing::write_ts(p, f), 0);
        const auto packets = flushed(p);
        const auto pes = testing::pes_packets(packets, c.media_type == 2 ? 1001 : 1002);
        ASSERT_EQ(pes.size(), c.kept ? 1u : 0u) << c.size;
        if (c.kept) {
            EXPECT_EQ(hex_of(bytes(pes[0].begin() + 4, pes[0].begin() + 6)), "FF FF");
            // The length field does not count the 6 bytes up to and including itself.
            EXPECT_EQ(pes[0].size(), 65535u + 6);
        }
    }
    // Unbounded video (length 0) carries any size.
    ts_capture p;
    create_av(p);
    testing::write_ts(p, video(0, true, 70000));
    const auto pes = testing::pes_packets(flushed(p), 1001);
    ASSERT_EQ(pes.size(), 1u);
    EXPECT_EQ(pes[0].size(), 70000u + 19);
}

// A video frame of 719 PES bytes takes four packets, so 40 frames send its counter through the
// wrap from 15 to 0 ten times. Interleaved audio would expose a counter shared between PIDs.
TEST(TsPacker, ContinuityCountersRunPerPid) {
    ts_capture p;
    create_av(p);
    for (int i = 0; i < 40; ++i) {
        testing::write_ts(p, video(i * 40, i % 10 == 0, 700));
        testing::write_ts(p, audio(i * 40 + 5, 300));
    }
    std::map<int, int> next;
    for (const ts_packet_view& v : flushed(p)) {
        if (next.count(v.pid) != 0) {
            EXPECT_EQ(v.continuity, next[v.pid]) << "PID " << v.pid;
        }
        next[v.pid] = (v.continuity + 1) % 16;
    }
    // PAT, PMT, video and audio; guards against the loop passing because a PID is absent.
    EXPECT_EQ(next.size(), 4u);
}

}  // namespace
}  // namespace zorv

namespace zorv {
namespace {

// The constant-bit-rate variant at 1 Mbit/s: 1,000 ms key intervals in 30 units of 23 packets.
class TsPackerCbr : public ::testing::Test {
protected:
    void SetUp() override {
        create_av(packer);
        ASSERT_EQ(packer.set_option(ts::option_cbr, 1000000, 0), 0);
    }
    // Video frames every 40 ms from first to last (ms), keys every key_every ms, audio between them.
    void write_run(int64_t first, int64_t last, int64_t key_every) {
        // Keys fall on the 40 ms grid, so key_every should be a multiple of 40 to be met exactly.
        // The totals keep adding up over several runs in one test.
        for (int64_t t = first; t <= last; t += 40) {
            ASSERT_EQ(testing::write_ts(packer, video(t, (t - first) % key_every == 0, 900)), 0);
            ++video_frames;
            ASSERT_EQ(testing::write_ts(packer, audio(t + 10, 300)), 0);
            ++audio_frames;
        }
    }
    // Ends the packer, since the last interval has no following key frame to finish it; nothing
    // can be written afterwards.
    std::vector<ts_packet_view> closed() {
        packer.close();
        return testing::read_ts_packets(packer.stream());
    }
    // Returns indices, not values, so that the difference of two neighbours is a unit's packet
    // count. A packet without a PCR reads -1, while 0 is a valid PCR.
    static std::vector<size_t> pcr_packets(const std::vector<ts_packet_view>& packets) {
        std::vector<size_t> at;
        for (size_t i = 0; i < packets.size(); ++i) {
            if (packets[i].pcr >= 0) at.push_back(i);
        }
        return at;
    }

    ts_capture packer;
    int video_frames = 0;
    int audio_frames = 0;
};

TEST_F(TsPackerCbr, IntervalsAreCutIntoEqualPcrUnits) {
    // Key frames at 0, 1,000 and 2,000 ms: two finished intervals and a third that closing cuts
    // short.
    write_run(0, 2960, 1000);
    const auto packets = closed();
    ASSERT_GE(packets.size(), 3u);
    EXPECT_EQ(packets[0].pid, 1001);
    EXPECT_EQ(packets[0].pcr, shift - 63000);
    EXPECT_TRUE(packets[0].payload.empty());
    EXPECT_EQ(packets[1].pid, 0);
    EXPECT_EQ(packets[2].pid, 1000);
    const auto pcrs = pcr_packets(packets);
    // 60 units in the two finished intervals, and the PCR that opens the third, needed to measure
    // the last unit.
    ASSERT_GE(pcrs.size(), 61u);
    // 1,000 ms / 33 gives 30 units, and 90,000 / 30 = 3,000 ticks each. 1,000,000 bit/s over 1 s
    // is 125,000 bytes, or 679.3 payloads of 184; divided by 30 and rounded, that is 23 packets.
    for (size_t u = 0; u < 60; ++u) {
        EXPECT_EQ(pcrs[u + 1] - pcrs[u], 23u) << "unit " << u;
        EXPECT_EQ(packets[pcrs[u + 1]].pcr - packets[pcrs[u]].pcr, 3000) << "unit " << u;
    }
    EXPECT_EQ(packets[pcrs[30]].pcr, 1000 * ms + shift - 63000) << "the second interval opens at its key frame";
    EXPECT_EQ(packets[pcrs[60]].pcr, 2000 * ms + shift - 63000);
    EXPECT_EQ(packets[pcrs[30] + 1].pid, 0) << "each interval opens with PAT and PMT";
    EXPECT_EQ(packets[pcrs[30] + 2].pid, 1000);
    // Filling up to the rate must not cost frames, including those of the unfinished interval.
    EXPECT_EQ(testing::pes_packets(packets, 1001).size(), static_cast<size_t>(video_frames));
    EXPECT_EQ(testing::pes_packets(packets, 1002).size(), static_cast<size_t>(audio_frames));
    for (const testing::ts_block& b : packer.blocks) {
        EXPECT_EQ(b.data.size() % 188, 0u);
    }
}

TEST_F(TsPackerCbr, ContinuationPartsJoinTheirFrame) {
    write_run(0, 960, 1000);
    ts_frame head = video(1000, true, 500);
    ts_frame rest = video(1000, true, 400);
    // Marks the data as a continuation: it must get no PES header of its own, though its stamps
    // and key flag repeat those of the head. The other seed reveals parts joined in the wrong
    // order.
    rest.part = true;
    rest.payload = payload(400, 77);
    ASSERT_EQ(testing::write_ts(packer, head), 0);
    ASSERT_EQ(testing::write_ts(packer, rest), 0);
    const auto pes = testing::pes_packets(closed(), 1001);
    // One PES more than the run wrote, not two.
    ASSERT_EQ(pes.size(), static_cast<size_t>(video_frames + 1));
    EXPECT_EQ(pes.back(), testing::cat({hex("00 00 01 E0 00 00 80 C0 0A"), pes_stamp(3, 1000 * ms + shift),
                                        pes_stamp(1, 1000 * ms + shift), head.payload, rest.payload}));
}

TEST_F(TsPackerCbr, TimerBreakRestartsThePlanAtTheNextKeyFrame) {
    write_run(0, 1040, 1000);
    write_run(10000, 12000, 240);  // a jump of 9 s; keys every 240 ms, the first ones while waiting
    const auto packets = closed();
    // Frames written while the packer waits for a new plan are still carried.
    EXPECT_EQ(testing::pes_packets(packets, 1001).size(), static_cast<size_t>(video_frames));
    std::vector<int64_t> pcr_values;
    for (size_t at : pcr_packets(packets)) pcr_values.push_back(packets[at].pcr);
    EXPECT_TRUE(std::is_sorted(pcr_values.begin(), pcr_values.begin() + 30));
    // Five frames pass after the break (10,000 .. 10,080 with their audio); the key frame at 10,240
    // opens the new plan.
    const int64_t restart = 10240 * ms + shift - 63000;
    // The new plan's first PCR is 1,038,600. The key frame at 10,000, where the break is noticed,
    // must not open a plan itself.
    EXPECT_NE(std::find(pcr_values.begin(), pcr_values.end(), restart), pcr_values.end());
    EXPECT_EQ(std::find(pcr_values.begin(), pcr_values.end(), 10000 * ms + shift - 63000), pcr_values.end());
}

// Null data with 0 as the second argument is accepted here, whereas the default path above answers
// -2 to null data with 10.
TEST_F(TsPackerCbr, NullDataIsAccepted) {
    zorv_word info[ts::info_words] = {};
    EXPECT_EQ(packer.write(nullptr, 0, 32, 2, 0, 0, 0, 0, info), 0);
}

}  // namespace
}  // namespace zorv
