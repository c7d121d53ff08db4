// The packer in RTP mode through its exports: packets, payload formats, the interleave framing and
// the SDP packets, byte for byte.
#include "zandrelle/stream/rtp_packer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zandrelle/stream/rtp_format.h"
#include "zandrelle/stream/tests/packer_test_support.h"

namespace zorv {
namespace {

using testing::adts_frame;
using testing::annexb;
using testing::be;
using testing::bytes;
using testing::cat;
using testing::frame_record;
using testing::hex;
using testing::hex_of;
using testing::packed_log;
using testing::packer_ptr;
using testing::pattern;

// Shared by all tests in the file. The rtp_fixture constructor sets it to 100000, so a test that
// wants another time has to assign it after building its fixture.
uint32_t fake_now = 0;
uint32_t fake_ticks() { return fake_now; }

// One RTP packet as it left the packer: its interleave header, extension and bytes.
struct rtp_out {
    // The interleave header is 12 bytes, and its last four hold the stamp that several tests
    // compare from offset 8 on.
    bytes header;
    bytes extension;
    bytes packet;
    // The second byte of an RTP packet holds two fields: the top bit is the marker and the low
    // seven bits are the payload type.
    bool marker() const { return (packet[1] & 0x80) != 0; }
    int payload_type() const { return packet[1] & 0x7F; }
    uint16_t sequence() const { return static_cast<uint16_t>(testing::read_be(packet, 2, 2)); }
    uint32_t timestamp() const { return static_cast<uint32_t>(testing::read_be(packet, 4, 4)); }
    uint32_t ssrc() const { return static_cast<uint32_t>(testing::read_be(packet, 8, 4)); }
    // Cuts off only the fixed 12-byte RTP header, so it suits packets without contributing sources
    // or an RTP header extension. The packet must hold at least 12 bytes, or the range is invalid.
    bytes payload() const { return bytes(packet.begin() + 12, packet.end()); }
};

struct rtp_output {
    std::vector<bytes> sdp_blocks;  // whole SDP blocks (header and text)
    std::vector<rtp_out> packets;
    // Keeps how SDP blocks and packets were interleaved, which the two separate vectors lose.
    std::vector<char> order;  // 'S' or 'P' per item
};

// Takes the callback's blocks apart: an SDP block alone, or header, extension and packet.
rtp_output split(const std::vector<bytes>& blocks) {
    rtp_output out;
    // The loop has no step of its own because an item takes one block (SDP) or three (packet);
    // each path through the body advances i by what it consumed.
    for (size_t i = 0; i < blocks.size();) {
        const bytes& b = blocks[i];
        EXPECT_GE(b.size(), 12u);
        EXPECT_EQ(b[0], 0x24);
        // EXPECT does not end the function, and ASSERT cannot be used in one that returns a value,
        // so malformed output needs these breaks to stop before reading past a block or past the
        // list.
        if (b.size() < 12) break;
        if (b[1] == 0x00) {
            out.sdp_blocks.push_back(b);
            out.order.push_back('S');
            ++i;
            continue;
        }
        EXPECT_EQ(b.size(), 12u) << "interleave header alone";
        EXPECT_LT(i + 2, blocks.size());
        if (i + 2 >= blocks.size()) break;
        out.packets.push_back({b, blocks[i + 1], blocks[i + 2]});
        out.order.push_back('P');
        i += 3;
    }
    return out;
}

// The packer gets the address of log as its callback context. It is declared after log and both
// encoders, so it is destroyed before them; keep that order.
struct rtp_fixture {
    packed_log log;
    std::unique_ptr<any_encoder> video = testing::video_source(320, 240);
    std::unique_ptr<any_encoder> audio = testing::audio_source(STREAM_TYPE_AAC, 44100, 2, 128000);
    packer_ptr packer;
    zorv_word info[AUDIO_FRAME_INFO_WORDS] = {};

    // Unit 0 selects the packer's default fragment size, which behaves as 1280 in the tests below.
    // The id 0x1234 comes back as the bytes 12 34 in the interleave and SDP headers.
    explicit rtp_fixture(int unit = 0, int id = 0x1234) {
        packer.reset(zorv_open_packer(ZORV_PACKER_RTP, unit, id, &packed_log::on_media, &log, 0));
        EXPECT_NE(packer, nullptr);
        // The clock stands still unless a test moves it, so a test that leaves it alone gets the
        // first SDP block and no repeat.
        fake_now = 100000;
        to_packer(packer.get())->set_tick_source(fake_ticks);
        info[AUDIO_FRAME_INFO_CHANNELS] = 2;
        info[AUDIO_FRAME_INFO_SAMPLE_RATE] = 44100;
    }
    // Passes pts for both times of the record, so the two times in the extension come out equal. A
    // test that needs them to differ builds its own frame_record.
    int video_frame(int64_t pts, const bytes& data, int key = 0, int stream_type = STREAM_TYPE_H264) {
        frame_record r(2, stream_type, key, pts, pts, data, audio.get(), video.get());
        return zorv_write_packerframe(packer.get(), r.words);
    }
    // Hands over the fixture's info array itself: tests set the sample rate in it before the call
    // and can read the stamp the packer wrote into it afterwards. The second time is 0.
    int audio_frame(int64_t pts, const bytes& data, int stream_type = STREAM_TYPE_AAC) {
        frame_record r(1, stream_type, 0, pts, 0, data, audio.get(), video.get(), info);
        return zorv_write_packerframe(packer.get(), r.words);
    }
    // Parses the whole log from its start, so a later call also returns everything an earlier one
    // did.
    rtp_output output() const { return split(log.blocks); }
};

TEST(RtpPacker, SingleNalUnitsAndFuAFragments) {
    // A unit is split when it has more bytes after its header byte than the fragment size. The
    // part count is rounded up and the bytes are spread evenly: 3000 leaves 2999, which needs
    // three parts of at most 1280, giving 1000, 1000 and 999. In the last row 2801 bytes are one
    // more than two parts of 1400 can hold, hence three parts.
    struct Case {
        int unit;
        size_t nal;  // bytes after the start code
        std::vector<size_t> fragments;  // bytes of the NAL unit in each packet; empty: one single-NAL packet
    };
    const Case cases[] = {
        {0, 1281, {}},                    // unit + 1 still goes whole
        {1200, 1000, {}},
        {0, 1282, {641, 640}},            // header byte kept apart, 1281 bytes in two even parts
        {1280, 3000, {1000, 1000, 999}},
        {2000, 2802, {934, 934, 933}},    // unit lowered to 1400
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "unit " << c.unit << ", NAL of " << c.nal);
        rtp_fixture f(c.unit);
        // The type byte counts towards the unit's length, so the pattern is one byte shorter than
        // c.nal.
        const bytes nal = cat({hex("65"), pattern(c.nal - 1)});
        ASSERT_EQ(f.video_frame(1000, annexb({nal}), 1), 0);
        const rtp_output out = f.output();
        if (c.fragments.empty()) {
            ASSERT_EQ(out.packets.size(), 1u);
            EXPECT_EQ(out.packets[0].payload(), nal);
            EXPECT_TRUE(out.packets[0].marker());
            continue;
        }
        ASSERT_EQ(out.packets.size(), c.fragments.size());
        // Fragments do not carry the NAL header byte as such; it is split between the FU indicator
        // and the FU header. It is put in front here so that the joined bytes can be compared with
        // the whole unit.
        bytes joined = {nal[0]};
        for (size_t i = 0; i < c.fragments.size(); ++i) {
            const bytes p = out.packets[i].payload();
            // The two extra bytes are the FU indicator and the FU header.
            ASSERT_EQ(p.size(), 2 + c.fragments[i]) << i;
            EXPECT_EQ(p[0], 0x7C) << i;  // FU indicator: NRI of 65, type 28
            // Type 5 with the start bit 0x80 gives 85 and with the end bit 0x40 gives 45; a middle
            // fragment has neither. With two fragments the sequence is 85, 45.
            const uint8_t header = i == 0 ? 0x85 : i + 1 == c.fragments.size() ? 0x45 : 0x05;
            EXPECT_EQ(p[1], header) << i;  // start, end and the unit's type
            EXPECT_EQ(out.packets[i].marker(), i + 1 == c.fragments.size()) << i;
            joined.insert(joined.end(), p.begin() + 2, p.end());
        }
        EXPECT_EQ(joined, nal);
    }
}

// One call with two NAL units must give packets that share a timestamp but run on in sequence
// number, with the marker on the last packet of the frame and not on the last packet of each unit.
TEST(RtpPacker, EveryNalUnitOfAFrameIsSentOnItsOwn) {
    rtp_fixture f;
    const bytes sei = hex("06 05 02 AA BB 80");
    // 3000 bytes in all: the 2999 after the type byte need three fragments at the default size.
    const bytes slice = cat({hex("41"), pattern(2999)});
    ASSERT_EQ(f.video_frame(2000, annexb({sei, slice})), 0);
    const rtp_output out = f.output();
    ASSERT_EQ(out.packets.size(), 4u);  // the SEI, then three fragments of the slice
    EXPECT_EQ(out.packets[0].payload(), sei);
    // The SEI is complete in this packet, yet the frame goes on with the slice, so the marker
    // stays clear.
    EXPECT_FALSE(out.packets[0].marker());
    const bytes first_fragment = out.packets[1].payload();
    // From type byte 41: the NRI bits 0x40 with type 28 give 5C, and the start bit with type 1
    // gives 81.
    EXPECT_EQ(hex_of(bytes(first_fragment.begin(), first_fragment.begin() + 2)), "5C 81");
    EXPECT_TRUE(out.packets[3].marker());
    for (size_t i = 0; i < out.packets.size(); ++i) {
        EXPECT_EQ(out.packets[i].sequence(), i);
        // 2000 ms at the 90 kHz video clock: 2000 * 90 = 180000.
        EXPECT_EQ(out.packets[i].timestamp(), 180000u);
        EXPECT_EQ(out.packets[i].payload_type(), 96);
        EXPECT_EQ(out.packets[i].ssrc(), 0u);
    }
}

TEST(RtpPacker, H263AndMpeg4VisualPayloads) {
    {
        SCOPED_TRACE("H.263: picture start code zeros dropped, P bit on the first packet");
        rtp_fixture f;
        // 3000 bytes, of which the first two zeros are not sent. The P bit stands for them, so a
        // receiver can put them back.
        const bytes frame = cat({hex("00 00 80 02"), pattern(2996)});
        ASSERT_EQ(f.video_frame(40, frame, 0, STREAM_TYPE_H263), 0);
        const rtp_output out = f.output();
        ASSERT_EQ(out.packets.size(), 3u);  // 2998 bytes: 1000, 1000, 998
        bytes joined;
        for (size_t i = 0; i < 3; ++i) {
            const bytes p = out.packets[i].payload();
            EXPECT_EQ(hex_of(bytes(p.begin(), p.begin() + 2)), i == 0 ? "04 00" : "00 00") << i;
            // Each size includes the two-byte H.263 payload header, so 998 data bytes make the
            // last payload 1000.
            EXPECT_EQ(p.size(), i < 2 ? 1002u : 1000u) << i;
            joined.insert(joined.end(), p.begin() + 2, p.end());
        }
        EXPECT_EQ(joined, bytes(frame.begin() + 2, frame.end()));
    }
    {
        SCOPED_TRACE("MPEG-4 visual as it is");
        rtp_fixture f;
        const bytes frame = cat({hex("00 00 01 B6"), pattern(100)});
        ASSERT_EQ(f.video_frame(40, frame, 0, STREAM_TYPE_MPEG4_VISUAL), 0);
        const rtp_output out = f.output();
        ASSERT_EQ(out.packets.size(), 1u);
        // Unlike an H.264 unit, the frame keeps its 00 00 01 start code in the payload.
        EXPECT_EQ(out.packets[0].payload(), frame);
    }
    {
        SCOPED_TRACE("other video stream types send nothing");
        rtp_fixture f;
        // The return value is still 0: an unsupported video type is skipped without being reported
        // as an error.
        EXPECT_EQ(f.video_frame(40, pattern(100), 0, STREAM_TYPE_MPEG2_VIDEO), 0);
        EXPECT_TRUE(f.output().packets.empty());
    }
}

// The prefix writes the length as a run of FF bytes worth 255 each, closed by one byte below 255.
// A multiple of 255 therefore needs a closing 00: 510 is FF FF 00, while 256 is FF 01. The packer
// drops the ADTS header, so the length counts the raw bytes alone.
TEST(RtpPacker, AacLatmLengthPrefix) {
    struct Case {
        size_t raw;
        const char* prefix;
    };
    const Case cases[] = {{1, "01"}, {254, "FE"}, {255, "FF 00"}, {256, "FF 01"}, {510, "FF FF 00"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.raw);
        rtp_fixture f;
        const bytes raw = pattern(c.raw);
        ASSERT_EQ(f.audio_frame(1000, adts_frame(raw)), 0);
        const rtp_output out = f.output();
        ASSERT_EQ(out.packets.size(), 1u);
        EXPECT_EQ(hex_of(out.packets[0].payload()), hex_of(cat({hex(c.prefix), raw})));
        EXPECT_TRUE(out.packets[0].marker());
        EXPECT_EQ(out.packets[0].payload_type(), 97);
        EXPECT_EQ(out.packets[0].ssrc(), 2u);
    }
}

TEST(RtpPacker, AacMpeg4GenericAuHeader) {
    rtp_fixture f;
    // The return value is left unchecked because set_option gives -1 even when the option takes
    // effect; the payload below shows that it did.
    to_packer(f.packer.get())->set_option(rtp::option_aac_generic, 1, 0);
    const bytes raw = pattern(300);
    ASSERT_EQ(f.audio_frame(1000, adts_frame(raw)), 0);
    const rtp_output out = f.output();
    ASSERT_EQ(out.packets.size(), 1u);
    // AU-headers-length 16 bits, then size 300 in 13 bits and index 0 in 3.
    EXPECT_EQ(hex_of(out.packets[0].payload()), hex_of(cat({hex("00 10 09 60"), raw})));
}

// The packer gathers AMR frames and sends a packet once it holds five. Nine frames thus give one
// packet, and four frames stay in the packer unsent.
TEST(RtpPacker, AmrFiveFramesPerPacket) {
    rtp_fixture f;
    f.audio = testing::audio_source(STREAM_TYPE_AMR, 8000, 1, 12200);
    f.info[AUDIO_FRAME_INFO_SAMPLE_RATE] = 8000;
    std::vector<bytes> frames;
    for (int i = 0; i < 9; ++i) {
        // The seed differs per frame, so a repeated or swapped frame would show in the comparison.
        // Each frame is one header byte and 31 bytes of speech.
        frames.push_back(cat({hex("3C"), pattern(31, static_cast<uint8_t>(i))}));  // 12.2 kbit/s frames
        ASSERT_EQ(f.audio_frame(1000 + 20 * i, frames.back(), STREAM_TYPE_AMR), 0);
    }
    const rtp_output out = f.output();
    ASSERT_EQ(out.packets.size(), 1u);  // the second packet holds four frames: not complete
    // An entry is the frame's own header byte, with the top bit set while another entry follows:
    // 3C becomes BC four times, and the fifth stays 3C.
    bytes expected = hex("F0 BC BC BC BC 3C");  // CMR, five table-of-contents entries
    for (int i = 0; i < 5; ++i) {
        // Skips the first byte of each frame, since it has already gone into the table of contents
        // at the front.
        expected.insert(expected.end(), frames[static_cast<size_t>(i)].begin() + 1, frames[static_cast<size_t>(i)].end());
    }
    EXPECT_EQ(hex_of(out.packets[0].payload()), hex_of(expected));
    EXPECT_EQ(out.packets[0].timestamp(), 8000u);  // the first frame's: 1000 ms at 8 kHz
    EXPECT_EQ(hex_of(bytes(out.packets[0].header.begin() + 8, out.packets[0].header.end())), "00 00 03 E8");
}

TEST(RtpPacker, InterleaveHeadersAndExtension) {
    rtp_fixture f;
    const bytes key_nal = cat({hex("65"), pattern(100)});
    const bytes nal = cat({hex("41"), pattern(50)});
    ASSERT_EQ(f.video_frame(1000, annexb({key_nal}), 1), 0);
    ASSERT_EQ(f.audio_frame(1010, adts_frame(pattern(20))), 0);
    // Built by hand to give the record two different times, 1080 and 1040. The first goes into the
    // header and the extension, the second only into the last word of the extension.
    frame_record later(2, STREAM_TYPE_H264, 0, 1080, 1040, annexb({nal}), f.audio.get(), f.video.get());
    ASSERT_EQ(zorv_write_packerframe(f.packer.get(), later.words), 0);
    const rtp_output out = f.output();
    ASSERT_EQ(out.packets.size(), 3u);
    struct Expect {
        const char* header;
        const char* extension;
    };
    // The length field can be checked by hand. For the key frame it is 8 + 16 + 12 + 101 = 137, or
    // 89 in hex; for the audio frame it is 8 + 16 + 12 + 1 + 20 = 57, or 39, where the 1 is the
    // LATM length byte.
    const Expect expected[] = {
        // '$', 3E or BE (key video), 8 + 16 + RTP length, channel id, stamp
        {"24 BE 00 89 00 00 12 34 00 00 03 E8", "00 80 00 0C 00 02 00 00 00 00 03 E8 00 00 03 E8"},
        {"24 3E 00 39 00 00 12 34 00 00 03 F2", "00 80 00 0C 00 01 00 00 00 00 03 F2 00 00 00 00"},
        {"24 3E 00 57 00 00 12 34 00 00 04 38", "00 80 00 0C 00 02 00 00 00 00 04 38 00 00 04 10"},
    };
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(hex_of(out.packets[i].header), expected[i].header) << i;
        EXPECT_EQ(hex_of(out.packets[i].extension), expected[i].extension) << i;
    }
    // The start code is gone: only the RTP header is added to the bare NAL unit.
    EXPECT_EQ(out.packets[0].packet.size(), 12 + key_nal.size());
}

// A new SDP block goes out only when more than 3000 ms have passed since the last one. At 3000
// exactly none is sent, at 3001 one is, and 6001 is again just 3000 later, which gives SPPSPP.
TEST(RtpPacker, SdpPacketBeforeTheFirstPacketAndEveryThreeSeconds) {
    rtp_fixture f;
    // Has to follow the fixture, whose constructor sets the clock to 100000.
    fake_now = 0;  // a clock that starts at 0 still sends the first SDP
    const bytes nal = cat({hex("41"), pattern(50)});
    ASSERT_EQ(f.video_frame(0, annexb({nal})), 0);
    fake_now = 3000;
    ASSERT_EQ(f.video_frame(40, annexb({nal})), 0);
    fake_now = 3001;
    ASSERT_EQ(f.video_frame(80, annexb({nal})), 0);
    fake_now = 6001;
    ASSERT_EQ(f.video_frame(120, annexb({nal})), 0);
    const rtp_output out = f.output();
    EXPECT_EQ(std::string(out.order.begin(), out.order.end()), "SPPSPP");
    ASSERT_EQ(out.sdp_blocks.size(), 2u);
    std::string video_sdp;
    std::string audio_sdp;
    any_encoder::get_sdp(2, f.video.get(), &video_sdp);
    any_encoder::get_sdp(1, f.audio.get(), &audio_sdp);
    // The expected text is the session part, then the video section, then the audio section; both
    // sections come from the encoders the frames carried.
    const std::string text = std::string(interleave::sdp_session) + video_sdp + audio_sdp;
    // The SDP blocks count in a sequence of their own, 0 and 1 here, although packets were sent
    // between them.
    for (uint16_t i = 0; i < 2; ++i) {
        const bytes& b = out.sdp_blocks[i];
        // '$', 00, 8 + text length, SDP sequence, channel id, 0
        EXPECT_EQ(hex_of(bytes(b.begin(), b.begin() + 12)),
                  hex_of(cat({hex("24 00"), be(8 + text.size(), 2), be(i, 2), hex("12 34 00 00 00 00")})));
        EXPECT_EQ(std::string(b.begin() + 12, b.end()), text);
    }
}

// With empty parameter sets and no audio encoder there is no section to announce, so the SDP block
// is left out and the video packet goes out alone.
TEST(RtpPacker, NoSdpWithoutSections) {
    rtp_fixture f;
    f.video = testing::video_source(320, 240, {}, {});
    f.audio.reset();
    ASSERT_EQ(f.video_frame(0, annexb({hex("41 01 02 03")})), 0);
    const rtp_output out = f.output();
    EXPECT_EQ(std::string(out.order.begin(), out.order.end()), "P");
}

// The stamp is the PTS in ms times the clock, divided by 1000, and only the result is cut to 32
// bits. 47721858 * 90 still fits, while one ms more gives 4294967310, which leaves 14 after
// subtracting 4294967296.
TEST(RtpPacker, StampsAreTheSixtyFourBitProductModuloTwoToThe32) {
    struct Case {
        int64_t pts;
        uint32_t clock;
        uint32_t expected;
    };
    const Case cases[] = {
        {1000, 90000, 90000},
        {47185920, 90000, 4246732800u},  // no reduction of the PTS before the product
        {47721858, 90000, 4294967220u},
        {47721859, 90000, 14},           // 4294967310 wraps
        {1000, 44100, 44100},
        {100000000, 48000, static_cast<uint32_t>(uint64_t{100000000} * 48)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pts);
        rtp_fixture f;
        // The clock also picks the medium: rows with 90000 go in as video, the others as audio.
        if (c.clock == 90000) {
            // Video gets an info array of its own here because video_frame passes none, and the
            // stamp written back could not be seen.
            zorv_word info[AUDIO_FRAME_INFO_WORDS] = {};
            frame_record r(2, STREAM_TYPE_H264, 0, c.pts, c.pts, annexb({hex("41 01 02 03")}), nullptr, f.video.get(),
                           info);
            ASSERT_EQ(zorv_write_packerframe(f.packer.get(), r.words), 0);
            EXPECT_EQ(static_cast<uint32_t>(info[0]), c.expected);  // written back for video
        } else {
            f.info[AUDIO_FRAME_INFO_SAMPLE_RATE] = static_cast<zorv_word>(c.clock);
            ASSERT_EQ(f.audio_frame(c.pts, adts_frame(pattern(10))), 0);
            // What comes back is the RTP timestamp in clock ticks: 1000 ms at 44100 gives 44100.
            EXPECT_EQ(static_cast<uint32_t>(f.info[AUDIO_FRAME_INFO_STAMP_MS]), c.expected);  // and for audio
        }
        const rtp_output out = f.output();
        ASSERT_EQ(out.packets.size(), 1u);
        EXPECT_EQ(out.packets[0].timestamp(), c.expected);
        // The interleave header carries the PTS in ms (absolute stamps).
        EXPECT_EQ(hex_of(bytes(out.packets[0].header.begin() + 8, out.packets[0].header.end())),
                  hex_of(be(static_cast<uint64_t>(c.pts) & 0xFFFFFFFF, 4)));
    }
}

// Audio and video frames alternate, so a counter shared by both would leave gaps in each list. The
// 2001-byte units split in two, giving six video packets for three frames.
TEST(RtpPacker, SequenceNumbersRunPerMedium) {
    rtp_fixture f;
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(f.video_frame(40 * i, annexb({cat({hex("41"), pattern(2000)})})), 0);  // two packets each
        ASSERT_EQ(f.audio_frame(40 * i + 5, adts_frame(pattern(20))), 0);
    }
    std::vector<int> video;
    std::vector<int> audio;
    // Binding the loop to a member of the returned temporary keeps the whole rtp_output alive
    // until the loop ends.
    for (const rtp_out& p : f.output().packets) {
        (p.payload_type() == 96 ? video : audio).push_back(p.sequence());
    }
    EXPECT_EQ(video, (std::vector<int>{0, 1, 2, 3, 4, 5}));
    EXPECT_EQ(audio, (std::vector<int>{0, 1, 2}));
}

// The codes tell the causes apart: -1 for audio without its info, -2 for a zero clock or data with
// nothing left after its header or start code, and -5 for a payload too big for the packet. In the
// last row, 1373 raw bytes need a six-byte LATM prefix, 1379 bytes in all.
TEST(RtpPacker, RefusedFrames) {
    struct Case {
        const char* name;
        int media_type;
        int stream_type;
        bytes data;
        bool info;
        int clock;
        int expected;
    };
    const Case cases[] = {
        {"audio without info", 1, STREAM_TYPE_AAC, adts_frame(pattern(10)), false, 44100, -1},
        {"audio clock 0", 1, STREAM_TYPE_AAC, adts_frame(pattern(10)), true, 0, -2},
        {"AAC of 7 bytes", 1, STREAM_TYPE_AAC, adts_frame({}), true, 44100, -2},
        {"AAC of 3 bytes", 1, STREAM_TYPE_AAC, hex("FF F1 50"), true, 44100, -2},
        {"empty AAC", 1, STREAM_TYPE_AAC, {}, true, 44100, -2},
        {"empty AMR", 1, STREAM_TYPE_AMR, {}, true, 8000, -2},
        {"video of 4 bytes", 2, STREAM_TYPE_H264, hex("00 00 00 01"), false, 0, -2},
        {"empty video", 2, STREAM_TYPE_H264, {}, false, 0, -2},
        {"AAC that overflows the audio packet", 1, STREAM_TYPE_AAC, adts_frame(pattern(1373)), true, 44100, -5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        rtp_fixture f;
        f.info[AUDIO_FRAME_INFO_SAMPLE_RATE] = c.clock;
        frame_record r(c.media_type, c.stream_type, 0, 1000, 1000, c.data, f.audio.get(), f.video.get(),
                       c.info ? f.info : nullptr);
        EXPECT_EQ(zorv_write_packerframe(f.packer.get(), r.words), c.expected);
        EXPECT_TRUE(f.output().packets.empty());
        // The packer goes on with the next good frame.
        f.info[AUDIO_FRAME_INFO_SAMPLE_RATE] = 44100;
        EXPECT_EQ(f.audio_frame(1100, adts_frame(pattern(10))), 0);
        // The log is cumulative, so a count of 1 also shows that the refused frame added no packet
        // later.
        EXPECT_EQ(f.output().packets.size(), 1u);
    }
}

// set_option returns -1 for both options although they are applied, so the state and the packets
// are checked and the return value must not be read as a failure.
TEST(RtpPacker, OptionsReportMinusOneAndTakeEffect) {
    rtp_fixture f;
    any_packer* p = to_packer(f.packer.get());
    EXPECT_EQ(p->set_option(rtp::option_keep_sync_header, 1, 0), -1);
    EXPECT_TRUE(p->rtp_state()->keep_sync_header);
    EXPECT_EQ(p->set_option(rtp::option_relative_stamps, 1, 0), -1);
    EXPECT_TRUE(p->rtp_state()->relative_stamps);
    ASSERT_EQ(f.video_frame(5000, annexb({hex("41 01 02 03")})), 0);
    ASSERT_EQ(f.video_frame(5040, annexb({hex("41 01 02 03")})), 0);
    ASSERT_EQ(f.video_frame(20000, annexb({hex("41 01 02 03")})), 0);  // a jump restarts the relative stamps
    const rtp_output out = f.output();
    ASSERT_EQ(out.packets.size(), 3u);
    EXPECT_EQ(hex_of(out.packets[0].payload()), "00 00 00 01 41 01 02 03");  // start code kept
    const auto stamp = [](const rtp_out& o) { return hex_of(bytes(o.header.begin() + 8, o.header.end())); };
    EXPECT_EQ(stamp(out.packets[0]), "00 00 00 00");
    // 5040 - 5000 = 40 ms, or 28 in hex. The third stamp is 0 and not 15000, because the jump to
    // 20000 made that frame the new base.
    EXPECT_EQ(stamp(out.packets[1]), "00 00 00 28");
    EXPECT_EQ(stamp(out.packets[2]), "00 00 00 00");
}

}  // namespace
}  // namespace zorv
