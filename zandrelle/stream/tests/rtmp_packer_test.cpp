// The packer in RTMP mode through its exports, byte for byte, and the FLV variant through the
// packer object.
#include "zandrelle/stream/rtmp_packer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zandrelle/codec/media_frame.h"
#include "zandrelle/stream/flv_format.h"
#include "zandrelle/stream/rtp_packer.h"
#include "zandrelle/stream/tests/packer_test_support.h"

namespace zorv {
namespace {

using testing::adts_frame;
using testing::annexb;
using testing::avc_header_body;
using testing::be;
using testing::bytes;
using testing::canned;
using testing::cat;
using testing::chunk_stream_reader;
using testing::chunked;
using testing::frame_record;
using testing::hex;
using testing::hex_of;
using testing::metadata_body;
using testing::packed_log;
using testing::packer_ptr;
using testing::pattern;
using testing::received_message;

// The packer keeps delivering to the log it is given here, so the log must outlive the returned
// pointer.
packer_ptr open_rtmp(packed_log* log) {
    return packer_ptr(zorv_open_packer(ZORV_PACKER_RTMP, 0, 7, &packed_log::on_media, log, 0));
}

// A video frame of one slice whose tag body (5-byte tag header, 4-byte length, the unit) has
// body_length bytes.
bytes video_frame_for_body(size_t body_length) { return annexb({cat({hex("41"), pattern(body_length - 10)})}); }

// The body of a video tag for an Annex B frame of one NAL unit.
bytes video_body(const bytes& frame, bool key, uint32_t cts = 0) {
    // Drops the frame's 4-byte start code and puts the unit's length in its place, so it holds for
    // a single unit only. 17 marks a key frame and 27 an inter frame, and the 01 after either says
    // that units follow, not a sequence header.
    return cat({key ? hex("17 01") : hex("27 01"), be(cts, 3), be(frame.size() - 4, 4), bytes(frame.begin() + 4, frame.end())});
}

// A packer with an encoder that knows its parameter sets, past the first video frame's headers.
struct rtmp_fixture {
    // Members are destroyed in reverse order, so the packer goes first, while the encoders named
    // in its frames and the log it delivers to still exist. Keep the packer declared last.
    packed_log log;
    std::unique_ptr<any_encoder> video = testing::video_source(320, 240);
    std::unique_ptr<any_encoder> audio = testing::audio_source(STREAM_TYPE_AAC, 44100, 2, 128000);
    packer_ptr packer = open_rtmp(&log);

    // A negative pts means "same as dts", which also covers a negative dts: -80 with the default
    // gives -80 for both. A negative pts of its own can't be passed this way.
    int video_frame(int64_t dts, const bytes& data, int key = 0, int64_t pts = -1) {
        frame_record r(2, STREAM_TYPE_H264, key, pts < 0 ? dts : pts, dts, data, audio.get(), video.get());
        return zorv_write_packerframe(packer.get(), r.words);
    }
    // Audio carries its time in the PTS and leaves the DTS at 0; the stamps expected by the tests
    // come from the PTS.
    int audio_frame(int64_t pts, const bytes& data) {
        frame_record r(1, STREAM_TYPE_AAC, 0, pts, 0, data, audio.get(), video.get());
        return zorv_write_packerframe(packer.get(), r.words);
    }
};

TEST(RtmpPacker, FirstVideoFrameIsPrecededByMetadataAndTheAvcSequenceHeader) {
    rtmp_fixture f;
    const bytes frame = annexb({hex("65 88 84 00 33 FF")});
    ASSERT_EQ(f.video_frame(0, frame, 1), 0);
    ASSERT_EQ(f.log.blocks.size(), 3u);
    // onMetaData: @setDataFrame, onMetaData, an ECMA array of three doubles.
    const bytes meta = metadata_body({{"videocodecid", 7}, {"width", 320}, {"height", 240}});
    // The fields of canned used here are header format 0, chunk stream 4, stamp 0, message type,
    // message stream 1 and the payload. The three blocks differ in type and payload alone.
    EXPECT_EQ(hex_of(f.log.blocks[0]), hex_of(chunked(canned{0, 4, 0, 18, 1, meta})));
    // AVCDecoderConfigurationRecord: 01, profile, 00, level, 03, 01, SPS length, SPS, 01, PPS length, PPS.
    const bytes sps = testing::test_sps();
    const bytes pps = testing::test_pps();
    // After the 5-byte tag header comes the record. The low two bits of its 03 announce 4-byte
    // unit lengths, the form video_body uses for frames. 00 18 and 00 05 are the 24 and 5 bytes of
    // the two sets.
    EXPECT_EQ(hex_of(f.log.blocks[1]),
              hex_of(chunked(canned{0, 4, 0, 9, 1,
                                    cat({hex("17 00 00 00 00 01 42 00 0D 03 01 00 18"), sps, hex("01 00 05"), pps})})));
    EXPECT_EQ(hex_of(f.log.blocks[2]), hex_of(chunked(canned{0, 4, 0, 9, 1, video_body(frame, true)})));
    EXPECT_EQ(f.log.other_types, 0);
}

TEST(RtmpPacker, FirstAudioFrameIsPrecededByTheAacSequenceHeaderOnly) {
    rtmp_fixture f;
    const bytes raw = pattern(40);
    // The first frame starts the accumulated timer, so 500 is sent as stamp 0. In the
    // configuration expected below, 12 10 splits into 00010 (object type 2), 0100 (rate index 4)
    // and 0010 (two channels).
    ASSERT_EQ(f.audio_frame(500, adts_frame(raw)), 0);
    ASSERT_EQ(f.log.blocks.size(), 2u);
    // AF 00 and the AudioSpecificConfig of AAC-LC, 44.1 kHz, stereo.
    EXPECT_EQ(hex_of(f.log.blocks[0]), hex_of(chunked(canned{0, 4, 0, 8, 1, hex("AF 00 12 10")})));
    // AF 01 and the frame without its ADTS header.
    EXPECT_EQ(hex_of(f.log.blocks[1]), hex_of(chunked(canned{0, 4, 0, 8, 1, cat({hex("AF 01"), raw})})));
}

TEST(RtmpPacker, ChunkLayoutsAndTheChangeFromFullToDeltaHeaders) {
    struct Case {
        size_t body;
        std::vector<size_t> chunks;  // bytes of each chunk, a C4 before every one after the first
    };
    // The sizes sit around the 128-byte chunk limit. A body of exactly 128 must not be followed by
    // an empty chunk with its own C4, and 129 leaves a chunk of one byte.
    const Case cases[] = {
        {127, {127}}, {128, {128}}, {129, {128, 1}}, {300, {128, 128, 44}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        // Each size gets a new packer, because the number of frames already sent decides which
        // header form is used.
        rtmp_fixture f;
        std::vector<bytes> frames;
        for (int i = 0; i < 10; ++i) {
            frames.push_back(video_frame_for_body(c.body));
            ASSERT_EQ(f.video_frame(1000 + 40 * i, frames.back()), 0);
        }
        ASSERT_EQ(f.log.blocks.size(), 12u);  // onMetaData, AVC header, ten frames
        for (int i = 0; i < 10; ++i) {
            const bytes& block = f.log.blocks[static_cast<size_t>(2 + i)];
            const bytes body = video_body(frames[static_cast<size_t>(i)], false);
            ASSERT_EQ(body.size(), c.body);
            // Frames 1 to 8: 04, the accumulated stamp, length, type 9, message stream 1 (little-endian).
            // From frame 9: 44, the delta, length, type 9.
            const bytes header = i < 8 ? cat({hex("04"), be(40 * static_cast<uint64_t>(i), 3), be(c.body, 3), hex("09 01 00 00 00")})
                                       : cat({hex("44 00 00 28"), be(c.body, 3), hex("09")});
            bytes expected = header;
            size_t at = 0;
            for (size_t k = 0; k < c.chunks.size(); ++k) {
                // The top two bits of a chunk's first byte are the format and the low six the
                // chunk stream: 04, 44 and C4 are formats 0, 1 and 3 on stream 4. A 300-byte body
                // with a full header therefore takes 12 + 128 + 1 + 128 + 1 + 44 = 314 bytes.
                if (k > 0) expected.push_back(0xC4);
                expected.insert(expected.end(), body.begin() + static_cast<long>(at),
                                body.begin() + static_cast<long>(at + c.chunks[k]));
                at += c.chunks[k];
            }
            EXPECT_EQ(hex_of(block), hex_of(expected)) << "frame " << i + 1;
        }
    }
}

TEST(RtmpPacker, AccumulatedTimerAcrossStepsResetsAndTheWrap) {
    struct Case {
        const char* name;
        uint32_t acc_start;
        std::vector<int64_t> stamps;
        std::vector<uint32_t> sent;  // the stamp of each frame's full header
    };
    // A step forward of up to 8000 ms is added; a longer one adds nothing but becomes the new
    // reference. A step back keeps the old reference up to 8000 ms and replaces it beyond: after
    // 1000, 1040, 1020 the stamp 1060 adds 20, while after 20000, 11999 the stamp 12039 adds 40.
    // The sum is taken modulo 0xFFF000, which keeps it below the 0xFFFFFF that would announce an
    // extended stamp.
    const Case cases[] = {
        {"steps add up from the first frame", 0, {1000, 1040, 1080, 1100}, {0, 40, 80, 100}},
        {"a step back adds nothing and keeps the previous stamp", 0, {1000, 1040, 1020, 1060}, {0, 40, 40, 60}},
        {"a step back of 8000 ms is still a step back", 0, {9000, 1000, 9040}, {0, 0, 40}},
        {"a jump of more than 8000 ms adds nothing", 0, {1000, 10001, 10041}, {0, 0, 40}},
        {"a jump back of more than 8000 ms restarts from the stamp", 0, {20000, 11999, 12039}, {0, 0, 40}},
        {"stamps below 0 and 0 itself count like others", 0, {-80, -40, 0, 40}, {0, 40, 80, 120}},
        {"the sum wraps at 0xFFF000", 0xFFF000 - 50, {1000, 1040, 1080}, {0xFFF000 - 50, 0xFFF000 - 10, 30}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        rtmp_fixture f;
        // Has to be set before the first frame, which adds nothing and so is sent with this very
        // value. The wrap is then reached in three frames: 0xFFF000 - 10 + 40 gives 30.
        to_packer(f.packer.get())->rtmp_state()->acc_timer = c.acc_start;
        for (int64_t stamp : c.stamps) {
            ASSERT_EQ(f.video_frame(stamp, video_frame_for_body(20)), 0);
        }
        ASSERT_EQ(f.log.blocks.size(), 2 + c.stamps.size());
        for (size_t i = 0; i < c.sent.size(); ++i) {
            // No case has more than four frames, so each block still has a full header, and its
            // stamp is the sum itself rather than a delta.
            const bytes& block = f.log.blocks[2 + i];
            EXPECT_EQ(hex_of(bytes(block.begin(), block.begin() + 4)), hex_of(cat({hex("04"), be(c.sent[i], 3)}))) << i;
        }
    }
}

TEST(RtmpPacker, ResetOptionStartsTheTimingOver) {
    rtmp_fixture f;
    for (int i = 0; i < 9; ++i) {
        ASSERT_EQ(f.video_frame(1000 + 40 * i, video_frame_for_body(20)), 0);
    }
    EXPECT_EQ(f.log.blocks.back()[0], 0x44);
    // By now the timer stands at 320 and nine frames are counted. Without the reset, the jump from
    // 1320 to 50000 would add nothing and leave the stamp at 320, and the header would stay a
    // delta, so the expected 04 and zero stamp show that both were cleared.
    ASSERT_EQ(to_packer(f.packer.get())->set_option(rtmp_pack::option_reset_timing, 0, 0), 0);
    ASSERT_EQ(f.video_frame(50000, video_frame_for_body(20)), 0);
    // Frame count and timer start over: a full header stamped 0.
    EXPECT_EQ(hex_of(bytes(f.log.blocks.back().begin(), f.log.blocks.back().begin() + 4)), "04 00 00 00");
}

// What the receiver's clock says for each media message must be the accumulated stamp of its frame,
// also after header messages in between.
TEST(RtmpPacker, MediaAfterAHeaderMessageCarriesItsWholeStamp) {
    struct Case {
        const char* name;
        bool resend_on_null_frame;  // else audio appears for the first time after nine video frames
    };
    for (const Case c : {Case{"null frame re-sends the headers", true}, Case{"audio starts late", false}}) {
        SCOPED_TRACE(c.name);
        rtmp_fixture f;
        // Filled from the input stamps less the first one, 5000: twelve video frames give 0 to
        // 440, the audio frame 480, and the last three 485, 525 and 565.
        std::vector<uint64_t> expected_clock;  // per media message
        for (int i = 0; i < 12; ++i) {
            ASSERT_EQ(f.video_frame(5000 + 40 * i, video_frame_for_body(30)), 0);
            expected_clock.push_back(40 * static_cast<uint64_t>(i));
        }
        if (c.resend_on_null_frame) {
            // A null frame is accepted, not refused, and has the header messages sent again even
            // though the packer has already sent them.
            ASSERT_EQ(zorv_write_packerframe(f.packer.get(), nullptr), 0);
        }
        ASSERT_EQ(f.audio_frame(5000 + 40 * 12, adts_frame(pattern(20))), 0);
        expected_clock.push_back(480);
        for (int i = 12; i < 15; ++i) {
            ASSERT_EQ(f.video_frame(5000 + 40 * i + 5, video_frame_for_body(30)), 0);
            expected_clock.push_back(40 * static_cast<uint64_t>(i) + 5);
        }
        // One reader takes the blocks in order, since a delta header has meaning only after the
        // messages before it on the same chunk stream.
        chunk_stream_reader reader;
        std::vector<received_message> media;
        int header_messages = 0;
        bool after_header = false;
        for (const bytes& block : f.log.blocks) {
            received_message m = reader.read(block);
            EXPECT_EQ(m.stream, 1u);
            // A second body byte of 0 marks an AVC or AAC sequence header, while frames have 01
            // there. The metadata has no such byte and is told by its type.
            const bool header = m.type == 18 || (m.body.size() >= 2 && m.body[1] == 0);
            if (header) {
                ++header_messages;
                // Header messages are stamped with the stream's current time, never back to 0.
                EXPECT_EQ(m.format, 0);
                // Before any media the clock must be 0; afterwards it must equal that of the last
                // media message, so a header message never moves the receiver's time.
                EXPECT_EQ(m.clock, media.empty() ? 0 : media.back().clock);
            } else {
                // Past the first eight frames: a full header right after header messages, else a delta.
                if (media.size() >= 8) {
                    EXPECT_EQ(m.format, after_header ? 0 : 1) << "message " << media.size();
                }
                media.push_back(m);
            }
            // Updated last, because the checks above need to know what the previous block was.
            after_header = header;
        }
        // Two come before the first video frame. Late audio adds its configuration, which makes 3;
        // in the null-frame case three more follow the first two.
        EXPECT_EQ(header_messages, c.resend_on_null_frame ? 5 : 3);
        ASSERT_EQ(media.size(), expected_clock.size());
        for (size_t i = 0; i < media.size(); ++i) {
            EXPECT_EQ(media[i].clock, expected_clock[i]) << "message " << i;
        }
    }
}

TEST(RtmpPacker, EveryNalUnitOfAFrameGetsItsOwnLength) {
    rtmp_fixture f;
    // The units are 6, 152 and 62 bytes, so with 4 bytes of length each and the 5-byte tag header
    // the body is 237 bytes. That is more than one chunk, and the reader has to join it before the
    // comparison.
    const bytes sei = hex("06 05 02 AA BB 80");
    const bytes slice0 = cat({hex("65 88"), pattern(150)});
    const bytes slice1 = cat({hex("65 44"), pattern(60, 9)});
    const bytes frame = annexb({sei, slice0, slice1});
    ASSERT_EQ(f.video_frame(100, frame, 1, 180), 0);
    ASSERT_EQ(f.log.blocks.size(), 3u);
    chunk_stream_reader reader;
    // The metadata and the AVC header are read and discarded to bring the reader up to the frame's
    // block.
    reader.read(f.log.blocks[0]);
    reader.read(f.log.blocks[1]);
    const received_message m = reader.read(f.log.blocks[2]);
    // 00 00 50 is the composition offset, 180 - 100 = 80.
    EXPECT_EQ(hex_of(m.body), hex_of(cat({hex("17 01 00 00 50"), be(sei.size(), 4), sei, be(slice0.size(), 4), slice0,
                                          be(slice1.size(), 4), slice1})));
}

TEST(RtmpPacker, DirectWritesLeaveTheFrameAsItWas) {
    packed_log log;
    packer_ptr packer = open_rtmp(&log);
    const bytes frame = annexb({hex("06 01 02 80"), cat({hex("41"), pattern(300)})});
    // The 32 bytes before the frame are the headroom that write_rtmp may write into. The 0xEE
    // filling makes a change there visible.
    bytes block = cat({bytes(32, 0xEE), frame});
    const bytes before = block;
    media_frame m;
    reset_media_frame(&m);
    m.payload = block.data();
    m.offset = 32;
    m.size = static_cast<uint32_t>(frame.size());
    m.media_type = 2;
    m.stream_type = STREAM_TYPE_H264;
    m.timescale = 90;
    m.pts = m.dts = 90000;
    ASSERT_EQ(to_packer(packer.get())->write_rtmp(&m), 0);
    // Calling write_rtmp directly sends just the frame, with no metadata or sequence header before
    // it.
    ASSERT_EQ(log.blocks.size(), 1u);
    // The start codes are back; the tag header stays in the headroom.
    EXPECT_EQ(bytes(block.begin() + 32, block.end()), frame);
    // The 5-byte tag header is written right before the frame, at 27 to 31, so those bytes are
    // left out of the comparison. What lies below must be as it was.
    EXPECT_EQ(bytes(block.begin(), block.begin() + 27), bytes(before.begin(), before.begin() + 27));
}

TEST(RtmpPacker, CompositionOffset) {
    struct Case {
        int64_t pts;
        int64_t dts;
        int cts_delta;
        uint32_t expected;
    };
    // The offset is PTS plus delta minus DTS, held at 0 when negative: 1000 + 100 - 1040 = 60. A 0
    // in either time counts as absent and gives 0, while a negative DTS is a real time: 40 - (-40)
    // = 80.
    const Case cases[] = {
        {1120, 1040, 0, 80},   // PTS - DTS
        {1040, 1120, 0, 0},    // PTS below DTS
        {1000, 1040, 100, 60}, // the delta is added to the PTS
        {0, 1040, 0, 0},       // no PTS
        {80, 0, 0, 0},         // no DTS
        {40, -40, 0, 80},      // a first frame's DTS below 0
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.pts << "/" << c.dts << "+" << c.cts_delta);
        rtmp_fixture f;
        ASSERT_EQ(to_packer(f.packer.get())->set_option(rtmp_pack::option_cts_delta, c.cts_delta, 0), 0);
        ASSERT_EQ(f.video_frame(c.dts, video_frame_for_body(20), 0, c.pts), 0);
        ASSERT_EQ(f.log.blocks.size(), 3u);
        const bytes& b = f.log.blocks[2];
        // Skips the 12-byte full header; the next five bytes are the tag header, whose last three
        // hold the offset.
        EXPECT_EQ(hex_of(bytes(b.begin() + 12, b.begin() + 17)), hex_of(cat({hex("27 01"), be(c.expected, 3)})));
    }
}

TEST(RtmpPacker, FramesBeforeTheirSequenceHeaderAreDropped) {
    packed_log log;
    packer_ptr packer = open_rtmp(&log);
    // Both empty sets keep the AVC header from being built. The audio encoder below has another
    // type than the AAC frame that names it, so there is no configuration for that frame either.
    auto video = testing::video_source(320, 240, {}, {});
    auto audio = testing::audio_source(STREAM_TYPE_AMR, 8000, 1, 12200);  // no AAC configuration
    frame_record v(2, STREAM_TYPE_H264, 1, 0, 0, video_frame_for_body(30), audio.get(), video.get());
    frame_record a(1, STREAM_TYPE_AAC, 0, 0, 0, adts_frame(pattern(30)), audio.get(), video.get());
    // Dropping is not an error: the write returns 0, unlike a refused frame, which returns -1. Not
    // even the metadata goes out ahead of a dropped frame.
    EXPECT_EQ(zorv_write_packerframe(packer.get(), v.words), 0);
    EXPECT_EQ(zorv_write_packerframe(packer.get(), a.words), 0);
    EXPECT_TRUE(log.blocks.empty());
    // Once the encoder has its parameter sets, the next frame brings them.
    testing::fill_buffer(video->video.sps, testing::test_sps());
    testing::fill_buffer(video->video.pps, testing::test_pps());
    // The same record is written again. It refers to the encoder, so the sets filled in since then
    // are found, and the metadata, the AVC header and the frame go out.
    EXPECT_EQ(zorv_write_packerframe(packer.get(), v.words), 0);
    EXPECT_EQ(log.blocks.size(), 3u);
}

TEST(RtmpPacker, RefusedFramesSendNothing) {
    struct Case {
        const char* name;
        int media_type;
        int stream_type;
        bytes data;
    };
    const Case cases[] = {
        {"video of another stream type", 2, STREAM_TYPE_MPEG4_VISUAL, video_frame_for_body(30)},
        {"audio of another stream type", 1, STREAM_TYPE_AMR, adts_frame(pattern(30))},
        {"video under 5 bytes", 2, STREAM_TYPE_H264, hex("00 00 00 01")},
        {"audio of 7 bytes", 1, STREAM_TYPE_AAC, adts_frame({})},
        {"empty video", 2, STREAM_TYPE_H264, {}},
        {"empty audio", 1, STREAM_TYPE_AAC, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        rtmp_fixture f;
        // Sends the headers for both media first, so that a frame in the cases can't be held back
        // merely because its sequence header is absent, which would return 0.
        ASSERT_EQ(f.video_frame(0, video_frame_for_body(30)), 0);
        ASSERT_EQ(f.audio_frame(0, adts_frame(pattern(30))), 0);
        const size_t before = f.log.blocks.size();
        frame_record r(c.media_type, c.stream_type, 0, 40, 40, c.data, f.audio.get(), f.video.get());
        // The short inputs have no payload: 4 bytes of video are a bare start code, and 7 bytes of
        // audio a bare ADTS header.
        EXPECT_EQ(zorv_write_packerframe(f.packer.get(), r.words), -1);
        EXPECT_EQ(f.log.blocks.size(), before);
    }
}

TEST(RtmpPacker, TooLittleHeadroomIsRefused) {
    packed_log log;
    packer_ptr packer = open_rtmp(&log);
    // Four bytes of headroom are one short of the 5-byte tag header, which would begin before the
    // block. The write has to be refused before anything is stored or sent.
    bytes block = cat({bytes(4, 0), video_frame_for_body(30)});
    media_frame m;
    reset_media_frame(&m);
    m.payload = block.data();
    m.offset = 4;
    m.size = static_cast<uint32_t>(block.size() - 4);
    m.media_type = 2;
    m.stream_type = STREAM_TYPE_H264;
    m.timescale = 1;
    EXPECT_EQ(to_packer(packer.get())->write_rtmp(&m), -1);
    EXPECT_TRUE(log.blocks.empty());
}

// Parameter sets and configurations larger than any fixed header area are sent whole; ones that
// the record cannot describe are left out and the frames follow without them.
TEST(RtmpPacker, LargeHeaderDataIsSentWholeOrNotAtAll) {
    {
        SCOPED_TRACE("SPS of 600 and PPS of 100 bytes");
        const bytes sps = cat({hex("67 64 00 28"), pattern(596)});
        const bytes pps = cat({hex("68"), pattern(99, 3)});
        packed_log log;
        packer_ptr packer = open_rtmp(&log);
        auto video = testing::video_source(1280, 720, sps, pps);
        // The audio encoder is null here and the video encoder is null in the next block; a frame
        // needs just the encoder of its own medium.
        frame_record r(2, STREAM_TYPE_H264, 1, 0, 0, video_frame_for_body(30), nullptr, video.get());
        ASSERT_EQ(zorv_write_packerframe(packer.get(), r.words), 0);
        ASSERT_EQ(log.blocks.size(), 3u);
        chunk_stream_reader reader;
        reader.read(log.blocks[0]);
        const received_message m = reader.read(log.blocks[1]);
        // The tag body is 5 + 6 + 2 + 600 + 1 + 2 + 100 = 716 bytes, six chunks, so comparing it
        // whole also checks the joins.
        EXPECT_EQ(m.body, avc_header_body(sps, pps));
    }
    {
        SCOPED_TRACE("AudioSpecificConfig of 600 bytes");
        const bytes config = cat({hex("12 10"), pattern(598)});
        packed_log log;
        packer_ptr packer = open_rtmp(&log);
        auto audio = testing::audio_source(STREAM_TYPE_AAC, 44100, 2, 128000);
        // Replaces the encoder's own configuration before the first write, since the header is
        // built from the encoder at that point.
        testing::fill_buffer(audio->audio.aac_config, config);
        frame_record r(1, STREAM_TYPE_AAC, 0, 0, 0, adts_frame(pattern(30)), audio.get(), nullptr);
        ASSERT_EQ(zorv_write_packerframe(packer.get(), r.words), 0);
        ASSERT_EQ(log.blocks.size(), 2u);
        chunk_stream_reader reader;
        EXPECT_EQ(reader.read(log.blocks[0]).body, cat({hex("AF 00"), config}));
    }
    {
        SCOPED_TRACE("SPS beyond the record's 16-bit length");
        // 70004 bytes can't be written in a 16-bit length, whose limit is 65535. The header is
        // left out, but the sets do exist, so the frame is not dropped as it is when they are
        // empty.
        const bytes sps = cat({hex("67 64 00 28"), pattern(70000)});
        packed_log log;
        packer_ptr packer = open_rtmp(&log);
        auto video = testing::video_source(1280, 720, sps, testing::test_pps());
        frame_record r(2, STREAM_TYPE_H264, 1, 0, 0, video_frame_for_body(30), nullptr, video.get());
        ASSERT_EQ(zorv_write_packerframe(packer.get(), r.words), 0);
        ASSERT_EQ(log.blocks.size(), 2u);  // onMetaData and the frame
        chunk_stream_reader reader;
        EXPECT_EQ(reader.read(log.blocks[0]).type, 18);
        EXPECT_EQ(reader.read(log.blocks[1]).type, 9);
    }
}

TEST(RtmpPacker, WithoutACallbackWritesAreAcceptedAndNothingIsDelivered) {
    packer_ptr packer(zorv_open_packer(ZORV_PACKER_RTMP, 0, 0, nullptr, nullptr, 0));
    ASSERT_NE(packer, nullptr);
    auto video = testing::video_source(320, 240);
    frame_record r(2, STREAM_TYPE_H264, 1, 0, 0, video_frame_for_body(30), nullptr, video.get());
    // A write succeeds even though nothing takes the data, while on_packed_data itself returns -1
    // below: a missing callback is not reported to the writer.
    EXPECT_EQ(zorv_write_packerframe(packer.get(), r.words), 0);
    uint8_t data[20] = {};
    EXPECT_EQ(to_packer(packer.get())->on_packed_data(4, 0, 2, 0, 0, data, 4, 16), -1);
}

TEST(Packer, OpenModes) {
    struct Case {
        int mode;
        int unit;
        bool opens;
        int rtp_unit;
    };
    // Mode 2 limits the unit to the range 1280 to 1400, so 0 and 1200 become 1280 and 2000 becomes
    // 1400. The last column is compared for that mode alone, because rtp_state() is read only
    // there.
    const Case cases[] = {
        {0, 0, false, 0},    {1, 0, false, 0},    {3, 0, false, 0},     {5, 0, false, 0},
        {4, 0, true, 0},     {2, 0, true, 1280},  {2, 1200, true, 1280}, {2, 1300, true, 1300},
        {2, 1400, true, 1400}, {2, 2000, true, 1400},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "mode " << c.mode << ", unit " << c.unit);
        packer_ptr packer(zorv_open_packer(c.mode, c.unit, 0, nullptr, nullptr, 0));
        EXPECT_EQ(packer != nullptr, c.opens);
        if (packer != nullptr && c.mode == 2) {
            EXPECT_EQ(to_packer(packer.get())->rtp_state()->unit, c.rtp_unit);
        }
    }
    // Both exports must accept a null packer: stopping it does nothing harmful, and writing to it
    // returns -1.
    zorv_stop_packer(nullptr);
    EXPECT_EQ(zorv_write_packerframe(nullptr, nullptr), -1);
}

// The FLV variant: every piece goes to a packer that keeps all of it, as a file would.
class flv_recorder : public mmpacker {
public:
    flv_recorder() : mmpacker(nullptr, nullptr, 0, 0) {}
    // Overrides delivery instead of passing a callback, so the base can be built with null ones.
    // The bytes start at data + offset and are copied at once, since the packer changes its
    // buffers after the call. Empty pieces are not recorded, and modes other than 4 return -1.
    int on_packed_data(int mode, int kind, int media_type, int, int, uint8_t* data, int length, int offset) override {
        if (length > 0) {
            pieces.push_back({kind, media_type, bytes(data + offset, data + offset + length)});
        }
        return mode == 4 ? 0 : -1;
    }
    struct piece {
        // The expected pieces use 1 for the file header, metadata and sequence headers, and 0 for
        // frames.
        int kind;
        int media_type;
        bytes data;
    };
    std::vector<piece> pieces;
};

TEST(FlvVariant, FileHeaderTagsAndPreviousTagSizes) {
    flv_recorder flv;
    ASSERT_EQ(flv.create(4, 0, 0, nullptr), 0);
    // Has to follow create and come before the first frame, whose write already puts out the file
    // header.
    ASSERT_EQ(flv.set_option(rtmp_pack::option_flv_format, 1, 0), 0);
    auto video = testing::video_source(320, 240);
    auto audio = testing::audio_source(STREAM_TYPE_AAC, 44100, 2, 128000);
    const bytes v0 = video_frame_for_body(40);
    const bytes v1 = video_frame_for_body(50);
    const bytes a0 = adts_frame(pattern(10));
    frame_record r0(2, STREAM_TYPE_H264, 1, 2000, 2000, v0, audio.get(), video.get());
    // The audio stamp of 2010 lies between the video stamps of 2000 and 2040. Both media share one
    // timer, which gives 0, 10 and 40 in the tags.
    frame_record r1(1, STREAM_TYPE_AAC, 0, 2010, 0, a0, audio.get(), video.get());
    frame_record r2(2, STREAM_TYPE_H264, 0, 2040, 2040, v1, audio.get(), video.get());
    for (auto* r : {&r0, &r1, &r2}) {
        ASSERT_EQ(flv.write_frame(r->words), 0);
    }
    // The size field counts the body alone, while the trailing size adds the 11-byte tag header.
    // The 4-byte AAC configuration tag thus has 4 in front and 15 behind.
    const auto tag = [](int type, uint32_t stamp, const bytes& body) {
        // type, u24 size, u24 stamp, extended stamp, u24 stream id, body, u32 previous-tag size
        return cat({be(static_cast<uint64_t>(type), 1), be(body.size(), 3), be(stamp, 3), hex("00 00 00 00"), body,
                    be(body.size() + 11, 4)});
    };
    // The list follows the order of output. The first piece is the signature FLV, version 1, flags
    // 05 for audio and video, a header size of 9 and a zero previous-tag size. The AAC header
    // comes just before the first audio frame, not with the video headers.
    std::vector<std::pair<int, bytes>> expected = {
        {1, hex("46 4C 56 01 05 00 00 00 09 00 00 00 00")},
        {1, tag(18, 0, metadata_body({{"videocodecid", 7}, {"width", 320}, {"height", 240}}, false))},
        {1, tag(9, 0, avc_header_body(testing::test_sps(), testing::test_pps()))},
        {0, tag(9, 0, video_body(v0, true))},
        {1, tag(8, 0, hex("AF 00 12 10"))},
        {0, tag(8, 10, cat({hex("AF 01"), pattern(10)}))},
        {0, tag(9, 40, video_body(v1, false))},
    };
    ASSERT_EQ(flv.pieces.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(flv.pieces[i].kind, expected[i].first) << i;
        EXPECT_EQ(hex_of(flv.pieces[i].data), hex_of(expected[i].second)) << i;
    }
}

TEST(FlvVariant, TagStampsByOption) {
    struct Case {
        const char* name;
        int option;
        int value;
        std::vector<uint32_t> stamps;  // of the frames at 3000, 3040, 3100
    };
    // With one medium and small steps, accumulated and relative stamps agree. The absolute option
    // passes 3000 through, and the start stamp shifts the accumulated values by 500.
    const Case cases[] = {
        {"accumulated", 0, 0, {0, 40, 100}},
        {"absolute", rtmp_pack::option_abstimer, 1, {3000, 3040, 3100}},
        {"relative to the medium's first frame", rtmp_pack::option_reltimer, 1, {0, 40, 100}},
        {"start stamp added", rtmp_pack::option_start_stamp, 500, {500, 540, 600}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        flv_recorder flv;
        ASSERT_EQ(flv.create(4, 0, 0, nullptr), 0);
        ASSERT_EQ(flv.set_option(rtmp_pack::option_flv_format, 1, 0), 0);
        // 0 stands for "no option" in the table, so the first row tests the default timing.
        if (c.option != 0) {
            ASSERT_EQ(flv.set_option(c.option, c.value, 0), 0);
        }
        auto video = testing::video_source(320, 240);
        for (int64_t stamp : {3000, 3040, 3100}) {
            frame_record r(2, STREAM_TYPE_H264, 0, stamp, stamp, video_frame_for_body(20), nullptr, video.get());
            ASSERT_EQ(flv.write_frame(r.words), 0);
        }
        std::vector<uint32_t> stamps;
        for (const auto& p : flv.pieces) {
            if (p.kind == 0) {
                // A tag starts with its type and a 3-byte size, so the stamp is the three bytes
                // from 4 on. The values here fit without the extended byte.
                stamps.push_back(static_cast<uint32_t>(testing::read_be(p.data, 4, 3)));
            }
        }
        EXPECT_EQ(stamps, c.stamps);
    }
}

TEST(RtmpPacker, OptionResults) {
    packed_log log;
    packer_ptr packer = open_rtmp(&log);
    any_packer* p = to_packer(packer.get());
    // A delta of -1 and a start stamp of 0 are refused, although a delta of 0 and a start stamp of
    // 500 are accepted in the tests above. An option number the packer does not know is refused as
    // well.
    EXPECT_EQ(p->set_option(rtmp_pack::option_cts_delta, -1, 0), -1);
    EXPECT_EQ(p->set_option(rtmp_pack::option_start_stamp, 0, 0), -1);
    EXPECT_EQ(p->set_option(77, 1, 0), -1);
    EXPECT_EQ(p->set_option(rtmp_pack::option_abstimer, 1, 0), 0);
    EXPECT_TRUE(p->rtmp_state()->abstimer);
}

}  // namespace
}  // namespace zorv
