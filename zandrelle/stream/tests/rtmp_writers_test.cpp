/*
 * Checks the engine's outgoing commands and control messages against bytes spelled out here. The
 * tests call the send methods of a recording_engine, take the recorded buffer from sent, and
 * compare it directly or after decode_sent and decode_values have taken it apart. Expected bodies
 * come from small field encoders instead of the engine's own writer, so an encoding mistake there
 * cannot hide in the expected value. Later tests cover messages refused for their size, transport
 * results and trace output; the trace threshold outlives a single test and has to be put back.
 */
#include <gtest/gtest.h>

#include <string>

#include "zandrelle/base/tests/trace_capture.h"
#include "zandrelle/stream/rtmp_psm.h"
#include "zandrelle/stream/tests/rtmp_test_support.h"

namespace zorv {
namespace {

using testing::amf_key;
using testing::bytes;
using testing::cat;
using testing::decode_sent;
using testing::decode_values;
using testing::hex;
using testing::hex_of;
using testing::recording_engine;
using testing::text;

// AMF0 fields spelled out byte by byte.
bytes str(const std::string& s) { return cat({hex("02"), testing::be(s.size(), 2), text(s)}); }
bytes key(const std::string& s) { return amf_key(s); }

const std::string url = "rtmp://127.0.0.1:1935/live";

// The URL goes out twice, as swfUrl and tcUrl, so the length is 204 + application + 2 x URL. With
// "live" and the 26-byte url above that is 204 + 4 + 52 = 260.
bytes connect_body(const std::string& app, const std::string& tc_url) {
    return cat({
        str("connect"),
        hex("00 3F F0 00 00 00 00 00 00"),  // transaction id 1
        hex("03"),                          // object
        key("app"), str(app),
        key("flashVer"), str("WIN 9,0,124,2"),
        key("swfUrl"), str(tc_url),
        key("tcUrl"), str(tc_url),
        key("fpad"), hex("01 00"),                                      // false
        key("capabilities"), hex("00 40 2E 00 00 00 00 00 00"),         // 15
        key("audioCodecs"), hex("00 40 A8 EE 00 00 00 00 00"),          // 3191
        key("videoCodecs"), hex("00 40 6F 80 00 00 00 00 00"),          // 252
        key("videoFunction"), hex("00 3F F0 00 00 00 00 00 00"),        // 1
        key("objectEncoding"), hex("00 00 00 00 00 00 00 00 00"),       // 0
        hex("00 00 09"),                                                // object end
        hex("01 00"),                                                   // false
    });
}

// Format-0 header on chunk stream 3 (or 4), timestamp 0, type 20.
bytes command_header(size_t length, int csid = 3, uint32_t msid = 0) {
    // Twelve bytes in all. csid stands for the whole basic header, which works for format 0 with
    // ids 2 to 63. The message stream id is low byte first, unlike the length.
    return cat({{static_cast<uint8_t>(csid)}, hex("00 00 00"), testing::be(length, 3), hex("14"),
                {static_cast<uint8_t>(msid), static_cast<uint8_t>(msid >> 8), static_cast<uint8_t>(msid >> 16),
                 static_cast<uint8_t>(msid >> 24)}});
}

// On the wire this is 12 header bytes + 260 body bytes + 2 continuation bytes = 274, and the
// recording transport reports that full length. C3 is format 3 in the top two bits and chunk
// stream 3 below them.
TEST(RtmpWriters, ConnectBytes) {
    recording_engine engine;
    const bytes body = connect_body("live", url);
    ASSERT_EQ(body.size(), 260u);  // three chunks: 128 + C3 + 128 + C3 + 4
    const bytes expected = cat({command_header(body.size()), bytes(body.begin(), body.begin() + 128), hex("C3"),
                                bytes(body.begin() + 128, body.begin() + 256), hex("C3"),
                                bytes(body.begin() + 256, body.end())});
    EXPECT_EQ(engine.send_connect(1, url.c_str(), "live"), static_cast<int>(expected.size()));
    ASSERT_EQ(engine.sent.size(), 1u);
    EXPECT_EQ(hex_of(engine.sent[0]), hex_of(expected));

    // Decoded value by value, as the server reads it.
    const auto message = decode_sent(engine.sent[0]);
    ASSERT_TRUE(message.whole);
    EXPECT_EQ(message.csid, 3);
    EXPECT_EQ(message.msid, 0u);
    EXPECT_EQ(message.type, 20);
    const std::vector<std::string> values = decode_values(message.body);
    const std::vector<std::string> expected_values = {
        "\"connect\"", "1",
        "{app:\"live\",flashVer:\"WIN 9,0,124,2\",swfUrl:\"" + url + "\",tcUrl:\"" + url +
            "\",fpad:false,capabilities:15,audioCodecs:3191,videoCodecs:252,videoFunction:1,objectEncoding:0}",
        "-"};  // the reader takes no value from the last 2 bytes, the trailing false
    EXPECT_EQ(values, expected_values);
    // The decoded list shows just "-" for the trailing false, so its two bytes are compared raw.
    EXPECT_EQ(hex_of(bytes(message.body.end() - 2, message.body.end())), "01 00");
}

// A null or empty application falls back to "live". A null URL has no fallback: the result is -1
// and nothing reaches the transport.
TEST(RtmpWriters, ConnectApplicationAndMissingUrl) {
    struct Case {
        const char* app;
        std::string sent_app;
    };
    for (const Case& c : {Case{nullptr, "live"}, Case{"", "live"}, Case{"app/instance", "app/instance"}}) {
        recording_engine engine;
        ASSERT_GT(engine.send_connect(1, url.c_str(), c.app), 0);
        const auto message = decode_sent(engine.sent.at(0));
        EXPECT_EQ(hex_of(message.body), hex_of(connect_body(c.sent_app, url))) << c.sent_app;
    }
    recording_engine engine;
    EXPECT_EQ(engine.send_connect(1, nullptr, "live"), -1);
    EXPECT_TRUE(engine.sent.empty());
}

// The bodies hold the command name, a number, a null and, except for createStream, the stream
// name; publish adds "live". releaseStream counts 16 + 9 + 1 + 13 = 39 bytes, the 13 being the
// engine's default name "livestream" with marker and length. All four bodies fit in one 128-byte
// chunk, so no continuation byte appears.
TEST(RtmpWriters, StreamCommandBytes) {
    struct Case {
        const char* name;
        // Lambdas without captures convert to a plain function pointer, so rows that make
        // different calls share one type.
        int (*send)(recording_engine&);
        bytes expected;
    };
    const Case cases[] = {
        {"releaseStream", [](recording_engine& e) { return e.send_release_stream(2); },
         cat({command_header(39), str("releaseStream"), hex("00 40 00 00 00 00 00 00 00"), hex("05"), str("livestream")})},
        {"FCPublish", [](recording_engine& e) { return e.send_fc_publish(3); },
         cat({command_header(35), str("FCPublish"), hex("00 40 08 00 00 00 00 00 00"), hex("05"), str("livestream")})},
        {"createStream", [](recording_engine& e) { return e.send_create_stream(4); },
         cat({command_header(25), str("createStream"), hex("00 40 10 00 00 00 00 00 00"), hex("05")})},
        // chunk stream 4, message stream 1: 04 00 00 00 | length | 14 | 01 00 00 00
        {"publish", [](recording_engine& e) { return e.send_publish(0, 1); },
         cat({hex("04 00 00 00 00 00 28 14 01 00 00 00"), str("publish"), hex("00 00 00 00 00 00 00 00 00"), hex("05"),
              str("livestream"), str("live")})},
    };
    for (const auto& c : cases) {
        recording_engine engine;
        EXPECT_EQ(c.send(engine), static_cast<int>(c.expected.size())) << c.name;
        ASSERT_EQ(engine.sent.size(), 1u) << c.name;
        EXPECT_EQ(hex_of(engine.sent[0]), hex_of(c.expected)) << c.name;
    }
}

// Both sends go through one engine on purpose: append depends on what that engine has built
// before, false in the first message and true in the second.
TEST(RtmpWriters, DvrSetStreamInfoDatesAndAppend) {
    recording_engine engine;
    engine.now = 1700000000;
    const bytes now_ms = hex("42 78 BC FE 56 80 00 00");  // 1700000000000
    // The date that does not apply is sent as -1 second, which is -1000 in milliseconds. In the
    // decoded text further down it appears as date() with nothing inside.
    const bytes minus_1000 = hex("C0 8F 40 00 00 00 00 00");
    // Marker 0B, the milliseconds as a big-endian double, then a 2-byte time zone of zero.
    auto date = [](const bytes& ms) { return cat({hex("0B"), ms, hex("00 00")}); };
    const bytes body = cat({
        str("DVRSetStreamInfo"), hex("00 00 00 00 00 00 00 00 00"), hex("05"), hex("03"),
        key("streamName"), str("livestream"),
        key("callTime"), date(now_ms),
        key("startRec"), date(now_ms),
        key("stopRec"), date(minus_1000),
        key("maxLen"), hex("00 00 00 00 00 00 00 00 00"),
        key("begOffset"), hex("00 00 00 00 00 00 00 00 00"),
        key("endOffset"), hex("00 00 00 00 00 00 00 00 00"),
        key("append"), hex("01 00"),
        key("offline"), hex("01 00"),
        hex("00 00 09"),
    });
    ASSERT_GT(engine.send_dvr_set_stream_info(true), 0);
    const auto first = decode_sent(engine.sent.at(0));
    ASSERT_TRUE(first.whole);
    EXPECT_EQ(first.csid, 3);
    EXPECT_EQ(hex_of(first.body), hex_of(body));

    // Every later one appends; not recording swaps the two recording dates.
    const testing::utc_time_zone utc;
    // One second after the first send, so callTime shows that the clock is read again for the new
    // message. The zone is pinned first because the expected texts are UTC.
    engine.now = 1700000001;
    ASSERT_GT(engine.send_dvr_set_stream_info(false), 0);
    const std::vector<std::string> values = decode_values(decode_sent(engine.sent.at(1)).body);
    const std::vector<std::string> expected = {
        "\"DVRSetStreamInfo\"", "0", "null",
        "{streamName:\"livestream\",callTime:date(2023-11-14 22:13:21),startRec:date(),"
        "stopRec:date(2023-11-14 22:13:21),maxLen:0,begOffset:0,endOffset:0,append:true,offline:false}"};
    EXPECT_EQ(values, expected);
}

// For a ping, -1 as the last argument leaves the second value out: 2 + 4 = 6 bytes, against 10
// (0A) with 100 there. In the value's own place -1 is an ordinary number and gives FF FF FF FF. 42
// is format 1 in the top two bits and chunk stream 2 below; the format-0 header adds four message
// stream bytes after the type.
TEST(RtmpWriters, ControlMessageBytes) {
    struct Case {
        const char* name;
        int (*send)(recording_engine&);
        const char* expected;
    };
    const Case cases[] = {
        // 42: format 1 on chunk stream 2 | delta 0 | length 6 | type 4 | event 7 | value
        {"ping response", [](recording_engine& e) { return e.send_ping(1, 7, 0x01020304, -1); },
         "42 00 00 00 00 00 06 04 00 07 01 02 03 04"},
        {"ping with a second value, format -1 as 1", [](recording_engine& e) { return e.send_ping(-1, 3, 1, 100); },
         "42 00 00 00 00 00 0A 04 00 03 00 00 00 01 00 00 00 64"},
        {"ping value -1", [](recording_engine& e) { return e.send_ping(1, 7, -1, -1); },
         "42 00 00 00 00 00 06 04 00 07 FF FF FF FF"},
        {"ping with a format-0 header", [](recording_engine& e) { return e.send_ping(0, 7, 5, -1); },
         "02 00 00 00 00 00 06 04 00 00 00 00 00 07 00 00 00 05"},
        // type 3 | byte count
        {"acknowledgement", [](recording_engine& e) { return e.send_bytes_read(1, 0x01020304); },
         "42 00 00 00 00 00 04 03 01 02 03 04"},
        {"acknowledgement, format -1 as 1", [](recording_engine& e) { return e.send_bytes_read(-1, 5); },
         "42 00 00 00 00 00 04 03 00 00 00 05"},
    };
    for (const auto& c : cases) {
        recording_engine engine;
        EXPECT_GT(c.send(engine), 0) << c.name;
        ASSERT_EQ(engine.sent.size(), 1u) << c.name;
        EXPECT_EQ(hex_of(engine.sent[0]), c.expected) << c.name;
    }
}

// Bodies one byte below, at and above the chunk size. 128 bytes end exactly with the chunk and get
// no continuation byte; 129 get one at 12 + 128 = 140. With 300 the second one stands at 140 + 1 +
// 128 = 269, and the message takes 314 bytes.
TEST(RtmpWriters, ChunkLayouts) {
    struct Case {
        size_t body;
        int csid;
        std::vector<size_t> continuation_at;  // offsets of the format-3 bytes in the message
        size_t total;
    };
    const Case cases[] = {
        {127, 4, {}, 12 + 127},
        {128, 4, {}, 12 + 128},
        {129, 4, {140}, 12 + 128 + 1 + 1},
        {300, 3, {140, 269}, 12 + 128 + 1 + 128 + 1 + 44},
    };
    for (const auto& c : cases) {
        recording_engine engine;
        // In publish the name sets the length: a 127-byte body needs a 97-byte name. The connect
        // row reaches 300 as 204 + 4 for "live" + 2 x 46 for its URL.
        if (c.csid == 4) {
            engine.set_stream_name(std::string(c.body - 30, 'n'));  // publish body: 30 + name
            ASSERT_GT(engine.send_publish(0, 1), 0) << c.body;
        } else {
            // connect body: 208 + application + 2 x URL
            ASSERT_GT(engine.send_connect(1, "rtmp://streaming.example.com:1935/live/abcdefg", "live"), 0);
        }
        ASSERT_EQ(engine.sent.size(), 1u);
        const bytes& wire = engine.sent[0];
        EXPECT_EQ(wire.size(), c.total) << c.body;
        for (size_t at : c.continuation_at) {
            EXPECT_EQ(wire.at(at), 0xC0 + c.csid) << c.body << " at " << at;
        }
        const auto message = decode_sent(wire);
        EXPECT_TRUE(message.whole) << c.body;
        EXPECT_EQ(message.body.size(), c.body);
    }
}

// Zero and negative sizes fall back to 128. At 50 the 260-byte body takes six chunks, at 4096 a
// single one. The decoder is given the size expected to take effect, which for the first two rows
// differs from the field.
TEST(RtmpWriters, OutgoingChunkSizeField) {
    struct Case {
        int out_chunk_size;
        int decoded_with;
    };
    for (const Case& c : {Case{0, 128}, Case{-5, 128}, Case{50, 50}, Case{4096, 4096}}) {
        recording_engine engine;
        engine.set_out_chunk_size(c.out_chunk_size);
        ASSERT_GT(engine.send_connect(1, url.c_str(), "live"), 0);
        const auto message = decode_sent(engine.sent.at(0), c.decoded_with);
        EXPECT_TRUE(message.whole) << c.out_chunk_size;
        EXPECT_EQ(hex_of(message.body), hex_of(connect_body("live", url))) << c.out_chunk_size;
    }
}

// The limits count the whole message as sent, headers included. releaseStream takes 12 + 29 + 87 =
// 128 bytes and fits. publish takes 12 + 30 + 213 + 1 = 256, the last 1 being the continuation
// byte before its second chunk. One more byte of name is refused in both.
TEST(RtmpWriters, MessagesThatDoNotFitAreNotSent) {
    struct Case {
        const char* name;
        size_t name_length;
        int (*send)(recording_engine&);
        bool sent;
    };
    const Case cases[] = {
        {"releaseStream filling its 128 bytes", 87, [](recording_engine& e) { return e.send_release_stream(2); }, true},
        {"releaseStream one byte over", 88, [](recording_engine& e) { return e.send_release_stream(2); }, false},
        {"FCPublish one byte over", 92, [](recording_engine& e) { return e.send_fc_publish(3); }, false},
        {"publish filling its 256 bytes", 213, [](recording_engine& e) { return e.send_publish(0, 1); }, true},
        {"publish one byte over", 214, [](recording_engine& e) { return e.send_publish(0, 1); }, false},
        {"DVRSetStreamInfo with a name its body cannot hold", 400,
         [](recording_engine& e) { return e.send_dvr_set_stream_info(true); }, false},
        {"empty stream name: releaseStream", 0, [](recording_engine& e) { return e.send_release_stream(2); }, false},
        {"empty stream name: FCPublish", 0, [](recording_engine& e) { return e.send_fc_publish(3); }, false},
        {"empty stream name: publish", 0, [](recording_engine& e) { return e.send_publish(0, 1); }, false},
        {"empty stream name: DVRSetStreamInfo", 0, [](recording_engine& e) { return e.send_dvr_set_stream_info(true); },
         false},
    };
    for (const auto& c : cases) {
        recording_engine engine;
        engine.set_stream_name(std::string(c.name_length, 's'));
        const int result = c.send(engine);
        EXPECT_EQ(result > 0, c.sent) << c.name;
        EXPECT_EQ(engine.sent.size(), c.sent ? 1u : 0u) << c.name;
        // A refusal must be -1 with nothing recorded, so no part of a message goes out before its
        // size is known to fit.
        if (!c.sent) {
            EXPECT_EQ(result, -1) << c.name;
        } else {
            EXPECT_TRUE(decode_sent(engine.sent[0]).whole) << c.name;
        }
    }
    recording_engine engine;
    // The body would take 204 + 4 + 2 x 160 = 528 bytes.
    EXPECT_EQ(engine.send_connect(1, std::string(160, 'u').c_str(), "live"), -1);  // body over 512
    EXPECT_TRUE(engine.sent.empty());
}

// append tells that an earlier message was built, so the attempt that fails on the 400-byte name
// must leave it false for the next one.
TEST(RtmpWriters, DvrAppendStaysFalseUntilABodyWasBuilt) {
    recording_engine engine;
    engine.set_stream_name(std::string(400, 's'));
    EXPECT_EQ(engine.send_dvr_set_stream_info(true), -1);
    engine.set_stream_name("livestream");
    ASSERT_GT(engine.send_dvr_set_stream_info(true), 0);
    // Element 3 is the object, after the command name, the number 0 and the null.
    EXPECT_NE(decode_values(decode_sent(engine.sent.at(0)).body).at(3).find("append:false"), std::string::npos);
}

// The three values act as a failure, nothing taken and a short count, 7 of the 37 bytes of
// createStream. The caller gets them unchanged, and a failed send does not keep the ping after it
// from reaching the transport.
TEST(RtmpWriters, TransportResultIsPassedThrough) {
    for (int transport : {-1, 0, 7}) {
        recording_engine engine;
        engine.send_result = transport;
        EXPECT_EQ(engine.send_create_stream(4), transport);
        EXPECT_EQ(engine.send_ping(1, 7, 1, -1), transport);
        EXPECT_EQ(engine.sent.size(), 2u);
    }
}

TEST(RtmpWriters, TraceShowsTheStepsButNeverTheStreamName) {
    // The threshold outlives this test, so it is saved here and put back below. No ASSERT stands
    // in between, since its early return would skip the restore.
    const int saved_threshold = rtmp_trace_threshold();
    set_rtmp_trace_threshold(3);
    std::string out;
    {
        // The capture lives in an inner block, so it is gone before the threshold changes back;
        // its text is therefore copied to out while it still exists.
        zorv::testing::trace_capture capture(9);
        recording_engine engine;
        engine.set_stream_name("secret-publish-key");
        // The URL carries the name in its query as well. The expected tcurl line stops at /live,
        // so the query has to be cut from the trace.
        engine.send_connect(1, "rtmp://127.0.0.1/live?stream=secret-publish-key", "live");
        engine.send_release_stream(2);
        engine.send_fc_publish(3);
        engine.send_create_stream(4);
        engine.send_publish(0, 1);
        engine.send_dvr_set_stream_info(true);
        engine.send_ping(1, 7, 1, -1);
        engine.send_bytes_read(1, 10);
        out = capture.text();
    }
    set_rtmp_trace_threshold(saved_threshold);
    // Comparing the complete text makes an extra line fail too, not just a missing one, and so
    // would the name turning up anywhere in it.
    EXPECT_EQ(out,
              "rtmp<0>::send 'connect' msg\n"
              "apptype=live, tcurl=rtmp://127.0.0.1/live\n"
              "rtmp<0>::send 'releaseStream' msg\n"
              "rtmp<0>::send 'FCPublish' msg\n"
              "rtmp<0>::send 'createStream' msg\n"
              "rtmp<0>::send 'publish' msg\n"
              "rtmp<0>::send 'DVRSetStreamInfo' msg\n"
              "rtmp<0>::send 'ping.7' msg\n"
              "rtmp<0>::send 'bytesread' msg\n");
}

// This test sets no threshold itself. It depends on the value from load still being in place,
// which is why the test above undoes its change.
TEST(RtmpWriters, SendLinesOnlyFromTheThreshold) {
    std::string out;
    {
        zorv::testing::trace_capture capture(3);  // threshold 4 after load
        recording_engine engine;
        engine.send_create_stream(4);
        engine.send_ping(1, 7, 1, -1);
        out = capture.text();
    }
    EXPECT_EQ(out, "");
}

TEST(RtmpWriters, IntToText) {
    EXPECT_EQ(int_to_text(-5), "-5");
    EXPECT_EQ(int_to_text(0), "0");
    // The smallest int is written as a subtraction because 2147483648 does not fit an int. Its
    // positive counterpart does not fit either, so a conversion that first negates the number
    // would overflow here.
    EXPECT_EQ(int_to_text(-2147483647 - 1), "-2147483648");
}

}  // namespace
}  // namespace zorv
