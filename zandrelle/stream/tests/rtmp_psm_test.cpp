/*
 * Feeds hand-built RTMP bytes to an engine and checks what it sends, reports and delivers, first
 * for the handshake in both roles and then for the chunk reader. A canned message becomes wire
 * bytes through chunked or chunk_list, feed passes them in, and the recording engine keeps the
 * sends, state changes and media that the tests compare. Handshake tests start from a fresh
 * engine, while chunk tests must call establish() first so that input is read as chunks. Refused
 * input shows up as a result of -1, state -1 and a single state report.
 */
#include "zandrelle/stream/rtmp_psm.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/exact_block.h"
#include "zandrelle/base/tests/trace_capture.h"
#include "zandrelle/stream/tests/publish_replies.h"
#include "zandrelle/stream/tests/rtmp_test_support.h"

namespace zorv {
namespace {

using testing::be;
using testing::bytes;
using testing::canned;
using testing::cat;
using testing::chunk_list;
using testing::chunked;
using testing::exact_block;
using testing::hex;
using testing::hex_of;
using testing::pattern;
using testing::recording_engine;
using testing::server_handshake;

// Every block handed to the engine is a heap block of exactly its bytes, so that a read past it is
// seen.
int feed_exact(recording_engine& engine, const uint8_t* data, size_t length) {
    const exact_block block(data, length);
    return engine.on_rtmp_data(block.data(), block.size());
}

int feed(recording_engine& engine, const bytes& data) { return feed_exact(engine, data.data(), data.size()); }

// Feeds data in pieces of `piece` bytes; the result of the last call.
int feed_in_pieces(recording_engine& engine, const bytes& data, size_t piece) {
    // Empty data never reaches the engine and gives 0. A result from an earlier piece is
    // overwritten, so a -1 in the middle shows only if the later calls return it too.
    int result = 0;
    for (size_t at = 0; at < data.size(); at += piece) {
        // The last piece is whatever remains: 3072 bytes in pieces of 100 make 30 full calls and
        // one of 72. Without the min the block would copy past the end of data.
        result = feed_exact(engine, data.data() + at, std::min(piece, data.size() - at));
    }
    return result;
}

// The time is absolute in a format 0 header and a step from the previous message in formats 1 and
// 2. Tests give messages different seeds so that mixed-up payloads are noticed.
canned audio(int csid, uint32_t time, size_t length, int format = 0, uint8_t seed = 1) {
    canned m;
    m.format = format;
    m.csid = csid;
    m.time = time;
    m.type = 8;
    m.msid = 1;
    m.payload = pattern(length, seed);
    return m;
}

// Differs from audio in type and in its default seed, so that equal lengths of both still have
// different payloads.
canned video(int csid, uint32_t time, size_t length, int format = 0, uint8_t seed = 2) {
    canned m = audio(csid, time, length, format, seed);
    m.type = 9;
    return m;
}

// The size is not checked here, which lets the limit tests send values the engine must refuse.
canned set_chunk_size(uint32_t size) {
    canned m;
    m.csid = 2;
    m.type = 1;
    m.payload = be(size, 4);
    return m;
}

TEST(RtmpHandshake, ClientSendsC0C1) {
    recording_engine engine;
    // 1537 is one version byte plus a block of 1536. State 0 means the client is still waiting for
    // the server's half; 3 is the established state.
    EXPECT_EQ(engine.start_handshake(), 1537);
    EXPECT_EQ(engine.state(), 0);
    ASSERT_EQ(engine.sent.size(), 1u);
    const bytes& c0c1 = engine.sent[0];
    ASSERT_EQ(c0c1.size(), 1537u);
    EXPECT_EQ(c0c1[0], 3);                                                // version
    // The slice starts at 5 because index 0 is the version and 1 to 4 hold the tick, which this
    // test leaves unchecked.
    EXPECT_EQ(hex_of(bytes(c0c1.begin() + 5, c0c1.begin() + 9)), "09 00 7C 02");  // after the 4-byte tick
}

TEST(RtmpHandshake, ClientCompletesOnceAll3073BytesArrivedInAnyPieces) {
    // 3073 is 1 + 1536 + 1536, for S0, S1 and S2. The sizes cover single bytes, pieces that drift
    // across the block borders, and one piece holding the whole first feed of 3072 bytes.
    for (size_t piece : {1u, 2u, 100u, 1536u, 3072u, 3073u}) {
        for (uint8_t version : {3, 6}) {  // any version and any S2 are accepted
            recording_engine engine;
            engine.start_handshake();
            const bytes s0s1s2 = server_handshake(version);
            // Holding back the last byte shows that nothing happens early: there is still just the
            // C0C1 send, and no state has been reported.
            EXPECT_EQ(feed_in_pieces(engine, bytes(s0s1s2.begin(), s0s1s2.end() - 1), piece), 0);
            EXPECT_EQ(engine.sent.size(), 1u) << piece;
            EXPECT_TRUE(engine.states.empty()) << piece;
            EXPECT_EQ(feed_exact(engine, &s0s1s2.back(), 1), 0);
            ASSERT_EQ(engine.sent.size(), 2u) << piece;
            // Index 0 is S0, so S1 is the range from 1 up to 1537.
            EXPECT_EQ(engine.sent[1], bytes(s0s1s2.begin() + 1, s0s1s2.begin() + 1537)) << "C2 echoes S1";
            ASSERT_EQ(engine.handshake_messages.size(), 1u);
            EXPECT_EQ(engine.handshake_messages[0], s0s1s2);
            EXPECT_EQ(engine.states, std::vector<int>{3});
            EXPECT_EQ(engine.state(), 3);
        }
    }
}

TEST(RtmpHandshake, BytesAfterS2AreReadAsChunksAtOnce) {
    recording_engine engine;
    engine.start_handshake();
    // Handshake and message arrive in one call, so the engine has to carry on with the leftover
    // bytes itself; no later call would prompt it.
    EXPECT_EQ(feed(engine, cat({server_handshake(), chunked(audio(4, 40, 10))})), 0);
    ASSERT_EQ(engine.media.size(), 1u);
    EXPECT_EQ(engine.media[0].data, pattern(10, 1));
    EXPECT_EQ(engine.media[0].timestamp, 40);
}

TEST(RtmpHandshake, ServerRole) {
    recording_engine engine;
    // An engine on which start_handshake was not called waits as a server in state 1. It moves to
    // 2 once C0C1 is in and answered, and to 3 once C2 is in.
    ASSERT_EQ(engine.state(), 1);
    const bytes c0c1 = cat({{3}, pattern(1536, 5)});
    std::string trace_text;
    {
        zorv::testing::trace_capture capture(2);
        // 1537 bytes in pieces of 500 take four calls, the last with 37 bytes. The single recorded
        // send shows that the answer waits for the whole block.
        EXPECT_EQ(feed_in_pieces(engine, c0c1, 500), 0);
        EXPECT_EQ(engine.state(), 2);
        ASSERT_EQ(engine.sent.size(), 1u);
        EXPECT_EQ(engine.sent[0], cat({{3}, bytes(1536, 0), pattern(1536, 5)}));  // S0, zero S1, S2 echoes C1
        EXPECT_TRUE(engine.states.empty());
        // This C2 does not echo the zero S1 and is still accepted, so its content is not compared.
        // The 1551 bytes split into 700, 700 and 151, and the last piece holds the final 136 bytes
        // of C2 together with the whole 15-byte video chunk.
        EXPECT_EQ(feed_in_pieces(engine, cat({pattern(1536, 9), chunked(video(5, 0, 3))}), 700), 0);
        // The text is copied out while the capture still exists, because the checks below run
        // after its scope has ended.
        trace_text = capture.text();
    }
    EXPECT_EQ(engine.state(), 3);
    EXPECT_EQ(engine.states, std::vector<int>{3});
    EXPECT_EQ(engine.media.size(), 1u);
    EXPECT_EQ(trace_text, "rtmp<0>::handshake success\n");
}

// Gives each test an engine already past the handshake. Tests that loop over cases build their own
// engines, since a broken or half-filled one would spoil the next case.
class RtmpChunkReader : public ::testing::Test {
protected:
    void SetUp() override { engine.establish(); }
    recording_engine engine;
};

TEST_F(RtmpChunkReader, EveryBasicHeaderForm) {
    // These are the edges of the three header forms: ids 2 to 63 fit in the first byte, 64 to 319
    // add one byte holding id - 64, and 320 to 65599 add two. For example 319 is 64 + 255 and
    // 65599 is 64 + 65535.
    for (int csid : {2, 63, 64, 319, 320, 65599}) {
        SCOPED_TRACE(csid);
        recording_engine e;
        e.establish();
        // The format is the top two bits of the first byte in all three forms.
        ASSERT_EQ(feed(e, cat({chunked(audio(csid, 100, 200)), chunked(audio(csid, 30, 5, 1)),
                               chunked(audio(csid, 7, 5, 2)), chunked(audio(csid, 0, 5, 3))})),
                  0);
        ASSERT_EQ(e.media.size(), 4u);
        const int formats[] = {0, 1, 2, 3};
        // Format 0 sets the clock to 100, format 1 adds 30 and format 2 adds 7. The format 3
        // message carries no time and stays at 137; the previous step is not added again.
        const int times[] = {100, 130, 137, 137};
        for (size_t i = 0; i < 4; ++i) {
            EXPECT_EQ(e.media[i].header.chunk_stream_id, csid);
            EXPECT_EQ(e.media[i].header.format, formats[i]);
            EXPECT_EQ(e.media[i].timestamp, times[i]);
        }
        // 200 bytes exceed the default chunk of 128, so this message also exercises a continuation
        // header in each basic header form.
        EXPECT_EQ(e.media[0].data, pattern(200, 1));
    }
}

TEST_F(RtmpChunkReader, MessageOfExactlyTheChunkSizeAndOneByteMore) {
    // 128 bytes: one chunk; what follows is the next header, not a continuation.
    const bytes one_chunk = chunked(audio(4, 0, 128));
    // A format 0 header on a low chunk stream id is 1 + 11 bytes.
    ASSERT_EQ(one_chunk.size(), 12u + 128u);
    // 129 bytes: exactly one continuation.
    const bytes two_chunks = chunked(audio(4, 20, 129, 1, 7));
    // A format 1 header is 1 + 7 bytes because it leaves out the message stream id. The
    // continuation is one header byte and the one remaining payload byte.
    ASSERT_EQ(two_chunks.size(), 8u + 128u + 1u + 1u);
    // The one-byte message at the end checks that the reader is still in step. Being off by one at
    // the chunk border would turn a header into payload or payload into a header.
    ASSERT_EQ(feed(engine, cat({one_chunk, two_chunks, chunked(audio(4, 20, 1, 1, 9))})), 0);
    ASSERT_EQ(engine.media.size(), 3u);
    EXPECT_EQ(engine.media[0].data, pattern(128, 1));
    EXPECT_EQ(engine.media[1].data, pattern(129, 7));
    EXPECT_EQ(engine.media[2].data, pattern(1, 9));
}

TEST_F(RtmpChunkReader, InterleavedChunkStreams) {
    const auto a = chunk_list(audio(4, 10, 300, 0, 1));  // 3 chunks
    const auto v = chunk_list(video(6, 10, 200, 0, 2));  // 2 chunks
    // Messages are delivered when they complete, not in the order they began: the video's second
    // chunk ends it before the audio's third arrives.
    ASSERT_EQ(feed(engine, cat({a[0], v[0], a[1], v[1], a[2]})), 0);
    ASSERT_EQ(engine.media.size(), 2u);
    EXPECT_EQ(engine.media[0].type_id, 9);
    EXPECT_EQ(engine.media[0].data, pattern(200, 2));
    EXPECT_EQ(engine.media[1].type_id, 8);
    EXPECT_EQ(engine.media[1].data, pattern(300, 1));
}

TEST_F(RtmpChunkReader, ExtendedTimestamps) {
    // 0xFFFFFF time field: 4 bytes follow the header and every continuation header.
    const canned first = audio(5, 0x01000000, 300);
    const bytes wire = chunked(first);
    // The payload splits as 128 + 128 + 44. Each continuation costs 5 bytes, one for the header
    // and four for the repeated time.
    ASSERT_EQ(wire.size(), 12u + 4u + 128u + 5u + 128u + 5u + 44u);
    // A format-3 header starting the next message on that chunk stream carries them too, and so
    // does a message without payload.
    canned next = audio(5, 0x01000000, 300, 3, 8);  // format 3 repeats the length
    canned empty = audio(7, 0x01000000, 0);
    // This ordinary message follows the empty one on the same chunk stream. If the empty message's
    // four time bytes were left unread, they would be taken for this header.
    const bytes after = chunked(audio(7, 5, 3, 1, 4));
    ASSERT_EQ(feed(engine, cat({wire, chunked(next), chunked(empty), after})), 0);
    // Four messages went in, but the one without payload is not delivered as media.
    ASSERT_EQ(engine.media.size(), 3u);
    EXPECT_EQ(engine.media[0].data, pattern(300, 1));
    EXPECT_EQ(engine.media[0].timestamp, 0xFFFFFF);  // the extended value itself is not used
    EXPECT_EQ(engine.media[1].data, pattern(300, 8));
    EXPECT_EQ(engine.media[2].data, pattern(3, 4));
    EXPECT_EQ(engine.state(), 3);
}

TEST_F(RtmpChunkReader, FormatOneOnANewChunkStreamHasMessageStreamZero) {
    ASSERT_EQ(feed(engine, chunked(audio(9, 15, 4, 1))), 0);
    ASSERT_EQ(engine.media.size(), 1u);
    // A format 1 header has no room for the message stream id, and this chunk stream has no
    // earlier header to inherit one from, so the 1 set by audio() never reaches the wire.
    EXPECT_EQ(engine.media[0].header.stream_id, 0);
    EXPECT_EQ(engine.media[0].timestamp, 0);  // no clock for message stream 0 yet
}

TEST_F(RtmpChunkReader, FormatTwoOrThreeOnANewChunkStreamBreaksTheConnection) {
    // Both formats leave out length and type, which a new chunk stream cannot supply, so the
    // reader cannot tell where the message ends.
    for (int format : {2, 3}) {
        recording_engine e;
        e.establish();
        // The valid message behind the bad header must not be delivered, even though it came in
        // the same call.
        EXPECT_EQ(feed(e, cat({chunked(audio(9, 15, 4, format)), chunked(audio(4, 0, 4))})), -1) << format;
        EXPECT_EQ(e.state(), -1);
        EXPECT_EQ(e.states, std::vector<int>{-1});
        EXPECT_TRUE(e.media.empty());
        EXPECT_EQ(e.buffered_bytes(), 0u);
        // A broken engine keeps answering -1 but does not report the state change a second time.
        EXPECT_EQ(feed(e, chunked(audio(4, 0, 4))), -1);
        EXPECT_EQ(e.states.size(), 1u);
    }
}

TEST_F(RtmpChunkReader, TimestampsSummingPastTheLimitRestartFromZero) {
    bytes wire = chunked(audio(4, 0, 1));
    for (int i = 0; i < 129; ++i) {
        // 0xFFFFFE is the largest step that needs no extended timestamp, since 0xFFFFFF in the
        // field announces one.
        wire = cat({wire, chunked(audio(4, 0xFFFFFE, 1, 1))});
    }
    ASSERT_EQ(feed(engine, wire), 0);
    ASSERT_EQ(engine.media.size(), 130u);
    int64_t expected = 0;
    for (size_t i = 1; i < engine.media.size(); ++i) {
        expected += 0xFFFFFE;
        // 127 steps give 2130706178, still below the limit of 2147418112. The 128th would give
        // 2147483392 and restarts at 0, so the 129th and last message ends at 0xFFFFFE.
        if (expected > 0x7FFF0000) {
            expected = 0;
        }
        EXPECT_EQ(engine.media[i].timestamp, expected) << i;
    }
    EXPECT_EQ(engine.media.back().timestamp, 0xFFFFFE);
}

TEST_F(RtmpChunkReader, SetChunkSizeAppliesToTheChunksAfterIt) {
    const canned big = audio(4, 0, 5000);
    const bytes wire = chunked(big, 4096);
    ASSERT_EQ(wire.size(), 12u + 4096u + 1u + 904u);
    // The new size has to take effect within the same call. A reader still using 128 would look
    // for a header in the middle of the 4096-byte chunk.
    ASSERT_EQ(feed(engine, cat({chunked(set_chunk_size(4096)), wire})), 0);
    EXPECT_EQ(engine.in_chunk_size(), 4096);
    ASSERT_EQ(engine.media.size(), 1u);
    EXPECT_EQ(engine.media[0].data, pattern(5000, 1));
}

TEST_F(RtmpChunkReader, SmallestAndLargestChunkSizes) {
    ASSERT_EQ(feed(engine, cat({chunked(set_chunk_size(1)), chunked(audio(4, 0, 3), 1)})), 0);
    EXPECT_EQ(engine.in_chunk_size(), 1);
    // With a size of 1, even the messages changing the size are cut up: their four payload bytes
    // travel in four chunks. The next message then goes out as one chunk of 3000 under the largest
    // size.
    ASSERT_EQ(feed(engine, cat({chunked(set_chunk_size(1), 1), chunked(set_chunk_size(0x7FFFFFFF), 1),
                                chunked(audio(4, 0, 3000, 1, 3), 3000)})),
              0);
    EXPECT_EQ(engine.in_chunk_size(), 0x7FFFFFFF);
    ASSERT_EQ(engine.media.size(), 2u);
    EXPECT_EQ(engine.media[0].data, pattern(3, 1));
    EXPECT_EQ(engine.media[1].data, pattern(3000, 3));
}

TEST(RtmpChunkReaderLimits, RefusedChunkSizesBreakTheConnection) {
    // Zero would never make progress, and the other two have the top bit set, beyond the accepted
    // maximum of 0x7FFFFFFF.
    for (uint32_t size : {0u, 0x80000000u, 0xFFFFFFFFu}) {
        recording_engine engine;
        engine.establish();
        EXPECT_EQ(feed(engine, cat({chunked(set_chunk_size(size)), chunked(audio(4, 0, 3))})), -1) << size;
        EXPECT_EQ(engine.state(), -1);
        EXPECT_EQ(engine.states, std::vector<int>{-1});
        // A refused size leaves the default in place.
        EXPECT_EQ(engine.in_chunk_size(), 128);
        EXPECT_TRUE(engine.media.empty());
    }
}

TEST(RtmpChunkReaderLimits, MessagesLongerThanTheCapBreakTheConnection) {
    recording_engine engine;
    engine.establish();
    canned largest = audio(4, 0, rtmp::max_message_size);
    // A message of exactly the cap is still accepted, so the limit is inclusive.
    ASSERT_EQ(feed(engine, cat({chunked(set_chunk_size(65536)), chunked(largest, 65536)})), 0);
    ASSERT_EQ(engine.media.size(), 1u);
    EXPECT_EQ(engine.media[0].data.size(), static_cast<size_t>(rtmp::max_message_size));

    // Only the header is needed to refuse it.
    canned larger;
    larger.csid = 4;
    larger.type = 8;
    // The length is declared without a payload behind it, so the refusal can rest on the header
    // alone, before any of the payload would have to be held.
    larger.length = rtmp::max_message_size + 1;
    EXPECT_EQ(feed(engine, testing::first_header(larger)), -1);
    EXPECT_EQ(engine.states, std::vector<int>{-1});
    EXPECT_EQ(engine.buffered_bytes(), 0u);
}

TEST(RtmpChunkReaderLimits, InterruptedPartsCountTowardsTheCap) {
    recording_engine engine;
    engine.establish();
    const auto a = chunk_list(audio(4, 0, 700000), 600000);  // 600000 bytes held when interrupted
    const bytes v = chunked(video(6, 0, 500000), 600000);    // 1100000 bytes held in all: refused
    EXPECT_EQ(feed(engine, cat({chunked(set_chunk_size(600000)), a[0], v})), -1);
    EXPECT_EQ(engine.states, std::vector<int>{-1});
    EXPECT_TRUE(engine.media.empty());

    recording_engine fits;
    fits.establish();
    const bytes small = chunked(video(6, 0, 400000), 600000);
    // Here 600000 held bytes plus 400000 make 1000000, which is accepted. The video completes
    // first, then a[1] brings the audio's remaining 100000 bytes.
    EXPECT_EQ(feed(fits, cat({chunked(set_chunk_size(600000)), a[0], small, a[1]})), 0);
    ASSERT_EQ(fits.media.size(), 2u);
    EXPECT_EQ(fits.media[1].data, pattern(700000, 1));
}

TEST(RtmpChunkReaderLimits, AnInterruptedPartLongerThanTheMessageResumingItBreaksTheConnection) {
    // Parts are kept per type id: a shorter message of the same type on another chunk stream would
    // take a part it cannot hold.
    recording_engine engine;
    engine.establish();
    // a[0] leaves 128 bytes of type 8 waiting. The next type 8 message is 100 bytes long in all,
    // so the part cannot belong to it.
    const auto a = chunk_list(audio(4, 0, 300));
    EXPECT_EQ(feed(engine, cat({a[0], chunked(audio(6, 0, 100, 0, 5))})), -1);
    EXPECT_EQ(engine.states, std::vector<int>{-1});
}

TEST(RtmpChunkReaderLimits, TooManyStreamsBreakTheConnection) {
    struct Case {
        const char* name;
        // True uses up the chunk stream ids under one message stream; false uses up the message
        // stream ids on one chunk stream. Each kind has its own limit to hit.
        bool distinct_chunk_streams;
    };
    for (const Case& c : {Case{"chunk streams", true}, Case{"message streams", false}}) {
        recording_engine engine;
        engine.establish();
        bytes wire;
        for (size_t i = 0; i < rtmp::max_tracked_streams; ++i) {
            canned m = audio(c.distinct_chunk_streams ? 3 + static_cast<int>(i) : 3, 0, 1);
            m.msid = c.distinct_chunk_streams ? 1 : static_cast<uint32_t>(i);
            wire = cat({wire, chunked(m)});
        }
        ASSERT_EQ(feed(engine, wire), 0) << c.name;
        // The extra id must not have been used in the loop. Chunk streams run from 3 to
        // max_tracked_streams + 2, so 3000 is new only while the maximum stays below 2998.
        canned one_more = audio(c.distinct_chunk_streams ? 3000 : 3, 0, 1);
        one_more.msid = c.distinct_chunk_streams ? 1 : 5000;
        EXPECT_EQ(feed(engine, chunked(one_more)), -1) << c.name;
        // Messages read before the limit was hit stay delivered; the refused one adds nothing.
        EXPECT_EQ(engine.media.size(), rtmp::max_tracked_streams) << c.name;
    }
}

// A server's stream as it may arrive: control messages, a changed chunk size, interleaved media,
// an extended timestamp, commands, and the three basic-header forms.
bytes mixed_stream() {
    canned window;
    window.csid = 2;
    window.type = 5;
    window.payload = be(2500000, 4);
    canned ping;
    ping.csid = 2;
    ping.type = 4;
    // A user control event of type 6, a ping request, followed by its four-byte value. It is the
    // one message here that makes the engine send something.
    ping.payload = hex("00 06 00 00 00 4D");
    canned result;
    result.csid = 3;
    result.payload = cat({testing::amf_str("_result"), testing::amf_num(1), testing::amf_null(),
                          testing::amf_object({{"level", testing::amf_str("status")},
                                               {"code", testing::amf_str("NetConnection.Connect.Success")}})});
    canned data;
    data.csid = 320;
    data.type = 18;
    data.msid = 1;
    data.payload = cat({testing::amf_str("onCustom"), testing::amf_num(3)});
    // Cut at 200 to match the size announced earlier in the stream: 450 becomes 200 + 200 + 50 and
    // 260 becomes 200 + 60.
    const auto a = chunk_list(audio(4, 1000, 450, 0, 1), 200);
    const auto v = chunk_list(video(70, 1000, 260, 0, 2), 200);
    const auto x = chunk_list(audio(8, 0x1234567, 300, 0, 3), 200);
    // The order matters: chunks of 200 may come only after the size change, and x starts after
    // a[2] because both are type 8 and would otherwise share one waiting part. The ping falls
    // between chunks of two unfinished messages.
    return cat({chunked(window), chunked(set_chunk_size(200)), a[0], v[0], chunked(ping), a[1], v[1], a[2],
                chunked(result, 200), x[0], x[1], chunked(data), chunked(audio(4, 23, 10, 1, 4), 200)});
}

TEST(RtmpChunkReaderPieces, SameResultForEveryPieceSize) {
    const bytes wire = mixed_stream();
    recording_engine whole;
    whole.establish();
    ASSERT_EQ(feed(whole, wire), 0);
    // These counts make sure the reference run saw real traffic; comparing two empty logs would
    // prove nothing.
    ASSERT_EQ(whole.media.size(), 4u);
    ASSERT_EQ(whole.invokes.size(), 2u);
    ASSERT_EQ(whole.sent.size(), 1u);  // the ping response
    const std::string expected = whole.log();
    for (size_t piece = 1; piece <= wire.size(); ++piece) {
        recording_engine e;
        e.establish();
        ASSERT_EQ(feed_in_pieces(e, wire, piece), 0) << piece;
        ASSERT_EQ(e.log(), expected) << "pieces of " << piece;
    }
}

TEST(RtmpChunkReaderPieces, SplitAtEveryPosition) {
    const bytes wire = mixed_stream();
    recording_engine whole;
    whole.establish();
    feed(whole, wire);
    const std::string expected = whole.log();
    // One cut at each inner position leaves the rest of the stream whole, so a failure names the
    // byte at which resuming goes wrong. Both halves are non-empty.
    for (size_t split = 1; split < wire.size(); ++split) {
        recording_engine e;
        e.establish();
        feed_exact(e, wire.data(), split);
        feed_exact(e, wire.data() + split, wire.size() - split);
        ASSERT_EQ(e.log(), expected) << "split at " << split;
    }
}

TEST_F(RtmpChunkReader, NoDataChangesNothing) {
    const bytes wire = chunked(audio(4, 0, 200));
    // 50 bytes are the 12-byte header and 38 of the payload, so a message is pending when the
    // empty calls arrive.
    ASSERT_EQ(feed(engine, bytes(wire.begin(), wire.begin() + 50)), 0);
    EXPECT_EQ(engine.on_rtmp_data(nullptr, 0), 0);
    // A null pointer is ignored even with a length of 10, and the connection stays up.
    EXPECT_EQ(engine.on_rtmp_data(nullptr, 10), 0);
    EXPECT_TRUE(engine.media.empty());
    EXPECT_EQ(engine.state(), 3);
}

}  // namespace
}  // namespace zorv
