/*
 * Feeds canned messages, cut into chunks, to a recording engine and checks what each one causes:
 * an invoke, a notify, a media record, a sent reply, a trace line or nothing. Tests that need
 * history use the fixture's engine through deliver(), where earlier messages affect later ones, as
 * with the chunk size, the video time base and the acknowledgement clock. Table tests build a
 * fresh engine for each row so that records cannot carry over. A message that is ignored or cannot
 * be decoded must still return 0 and leave the engine able to take the next one.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "zandrelle/base/tests/trace_capture.h"
#include "zandrelle/stream/rtmp_psm.h"
#include "zandrelle/stream/tests/publish_replies.h"
#include "zandrelle/stream/tests/rtmp_test_support.h"

namespace zorv {
namespace {

using testing::amf_key;
using testing::amf_null;
using testing::amf_num;
using testing::amf_object;
using testing::amf_str;
using testing::be;
using testing::bytes;
using testing::canned;
using testing::cat;
using testing::chunked;
using testing::hex;
using testing::hex_of;
using testing::recording_engine;

// An AMF0 ECMA array: marker 08 and a four-byte member count, then the same key and value pairs
// and the same 00 00 09 end as an object.
bytes ecma(const std::vector<std::pair<std::string, bytes>>& members) {
    bytes out = cat({hex("08"), be(members.size(), 4)});
    for (const auto& [name, value] : members) out = cat({out, amf_key(name), value});
    return cat({out, hex("00 00 09")});
}

// Sets only stream, type and payload. Format, time and message stream keep the defaults of canned,
// and tests that care about them change the returned value before sending it.
canned message(int type, const bytes& payload, int csid = 3) {
    canned m;
    m.csid = csid;
    m.type = type;
    m.payload = payload;
    return m;
}

// GoogleTest builds a new fixture for each test, so the engine starts without records every time.
class RtmpDispatch : public ::testing::Test {
protected:
    void SetUp() override { engine.establish(); }
    int deliver(const canned& m) {
        // Cuts the message at the size the engine currently expects. After a set-chunk-size
        // message a fixed size would put continuation bytes where the engine reads payload.
        const bytes wire = chunked(m, engine.in_chunk_size());
        return engine.on_rtmp_data(wire.data(), static_cast<int>(wire.size()));
    }
    recording_engine engine;
};

TEST_F(RtmpDispatch, SetChunkSize) {
    std::string out;
    {
        zorv::testing::trace_capture capture(3);
        // 00 00 10 00 is 0x1000 = 4096, the value expected both in the engine and in the trace
        // line.
        ASSERT_EQ(deliver(message(1, hex("00 00 10 00"), 2)), 0);
        out = capture.text();
    }
    EXPECT_EQ(engine.in_chunk_size(), 4096);
    EXPECT_EQ(out, "rtmp<0>::on_packet::is 'TYPE_CHUNK_SIZE' msg, rcvchunksize=4096\n");
    ASSERT_EQ(deliver(message(1, hex("00 00 20"), 2)), 0);  // shorter than 4 bytes: ignored
    EXPECT_EQ(engine.in_chunk_size(), 4096);
    EXPECT_EQ(engine.state(), 3);
}

TEST_F(RtmpDispatch, IgnoredControlMessages) {
    // None of these types may leave an entry in the log or change the state, and each must still
    // be consumed with a return of 0.
    for (int type : {2, 3, 5, 6, 7, 10, 16, 19, 21, 23, 255}) {
        ASSERT_EQ(deliver(message(type, hex("00 26 25 A0 02"), 2)), 0) << type;
    }
    EXPECT_EQ(engine.log(), "");
    EXPECT_EQ(engine.state(), 3);
}

TEST_F(RtmpDispatch, PingRequestsAreAnswered) {
    struct Case {
        const char* name;
        const char* payload;
        const char* sent;  // empty: nothing sent
    };
    // The first two payload bytes are the event type. Event 6 is answered with event 7 carrying
    // the same four bytes, here 00 00 30 39. When fewer than four value bytes arrive, the answer
    // carries FF FF FF FF instead of a partial value. The reply header 42 is format 1 on chunk
    // stream 2, with length 6 and type 4.
    const Case cases[] = {
        {"ping request", "00 06 00 00 30 39", "42 00 00 00 00 00 06 04 00 07 00 00 30 39"},
        {"ping request without its value", "00 06", "42 00 00 00 00 00 06 04 00 07 FF FF FF FF"},
        {"ping request with half a value", "00 06 00 00", "42 00 00 00 00 00 06 04 00 07 FF FF FF FF"},
        {"stream begin", "00 00 00 00 00 01", ""},
        {"set buffer length", "00 03 00 00 00 01 00 00 0B B8", ""},
        {"too short to be a user control message", "06", ""},
    };
    for (const auto& c : cases) {
        recording_engine e;
        e.establish();
        const bytes wire = chunked(message(4, hex(c.payload), 2));
        ASSERT_EQ(e.on_rtmp_data(wire.data(), static_cast<int>(wire.size())), 0) << c.name;
        // An empty list is turned into empty text first, because at(0) would throw for the rows
        // that expect no reply.
        EXPECT_EQ(e.sent.empty() ? std::string() : hex_of(e.sent.at(0)), c.sent) << c.name;
        EXPECT_LE(e.sent.size(), 1u);
        EXPECT_EQ(e.state(), 3) << c.name;
    }
}

// Which value becomes the argument depends on the command name and the value types: publish keeps
// its first string but play its last, and a connect result with two objects keeps the second.
// Expected text is name, transaction id and argument, with - for no argument. The id is -1 when it
// is absent, not a number or outside int, so 1e20 gives -1 while -2.9 is cut to -2. In the
// onCustom data message the number after the name is not taken as an id.
TEST_F(RtmpDispatch, CommandsReachInvokeWithTheSelectedArgument) {
    const bytes status = amf_object({{"level", amf_str("status")}, {"code", amf_str("NetStream.Publish.Start")}});
    struct Case {
        const char* name;
        int type;
        bytes payload;
        std::string expected;  // invoke name, transaction id, argument
    };
    const Case cases[] = {
        {"createStream result: null and a number", 20, cat({amf_str("_result"), amf_num(4), amf_null(), amf_num(1)}),
         "_result 4 -"},
        {"connect result: the last object",
         20, cat({amf_str("_result"), amf_num(1), amf_object({{"fmsVer", amf_str("FMS/3,5,7,7009")}}),
                  amf_object({{"level", amf_str("status")}, {"code", amf_str("NetConnection.Connect.Success")}})}),
         "_result 1 {level:\"status\",code:\"NetConnection.Connect.Success\"}"},
        {"onStatus", 20, cat({amf_str("onStatus"), amf_num(0), amf_null(), status}),
         "onStatus 0 {level:\"status\",code:\"NetStream.Publish.Start\"}"},
        {"command without a kept argument", 20, cat({amf_str("onBWDone"), amf_num(0), amf_null(), amf_num(8192)}),
         "onBWDone 0 -"},
        {"publish keeps its first string", 20,
         cat({amf_str("publish"), amf_num(5), amf_null(), amf_str("name"), amf_str("live")}), "publish 5 \"name\""},
        {"FCPublish keeps a string", 20, cat({amf_str("FCPublish"), amf_num(3), amf_null(), amf_str("abc")}),
         "FCPublish 3 \"abc\""},
        {"play keeps its last string", 20, cat({amf_str("play"), amf_num(0), amf_null(), amf_str("a"), amf_str("b")}),
         "play 0 \"b\""},
        {"seek keeps a number", 20, cat({amf_str("seek"), amf_num(0), amf_null(), amf_num(1500)}), "seek 0 1500"},
        {"pause keeps a boolean", 20, cat({amf_str("pause"), amf_num(0), amf_null(), hex("01 01"), amf_num(3)}),
         "pause 0 true"},
        {"pauseRaw keeps a boolean", 20, cat({amf_str("pauseRaw"), amf_num(0), amf_null(), hex("01 00"), amf_num(3)}),
         "pauseRaw 0 false"},
        {"connect keeps an object", 20, cat({amf_str("connect"), amf_num(1), amf_object({{"app", amf_str("live")}})}),
         "connect 1 {app:\"live\"}"},
        {"transaction id truncated toward zero", 20, cat({amf_str("x"), amf_num(-2.9), amf_null()}), "x -2 -"},
        {"transaction id no int holds", 20, cat({amf_str("x"), amf_num(1e20), amf_null()}), "x -1 -"},
        {"transaction id not a number", 20, cat({amf_str("x"), amf_str("7"), amf_null()}), "x -1 -"},
        {"name not a string", 20, cat({amf_num(5), amf_num(2), amf_null()}), " 2 -"},
        {"only a name", 20, amf_str("close"), "close -1 -"},
        {"AMF3 command: first byte skipped", 17,
         cat({hex("00"), amf_str("onStatus"), amf_num(0), amf_null(), status}),
         "onStatus 0 {level:\"status\",code:\"NetStream.Publish.Start\"}"},
        {"data message other than the two notified ones", 18, cat({amf_str("onCustom"), amf_num(1), amf_num(2)}),
         "onCustom -1 -"},
    };
    for (const auto& c : cases) {
        recording_engine e;
        e.establish();
        const bytes wire = chunked(message(c.type, c.payload));
        ASSERT_EQ(e.on_rtmp_data(wire.data(), static_cast<int>(wire.size())), 0) << c.name;
        // Must stop the test on failure, since the next check reads the first record.
        ASSERT_EQ(e.invokes.size(), 1u) << c.name;
        EXPECT_EQ(e.invokes[0].name + " " + std::to_string(e.invokes[0].transaction_id) + " " + e.invokes[0].argument,
                  c.expected)
            << c.name;
        EXPECT_TRUE(e.notifies.empty()) << c.name;
    }
}

// The same kind of result arrives three times. The first comes before connect was marked as sent
// and leaves the version empty, the second sets it and traces it, and the third changes nothing.
// All three still reach invoke, so only the version handling depends on the order.
TEST_F(RtmpDispatch, ServerVersionFromTheFirstConnectResultAfterConnect) {
    auto result = [](const char* version) {
        return message(20, cat({amf_str("_result"), amf_num(1), amf_object({{"fmsVer", amf_str(version)}}),
                                amf_object({{"code", amf_str("NetConnection.Connect.Success")}})}));
    };
    ASSERT_EQ(deliver(result("FMS/1")), 0);
    EXPECT_EQ(engine.server_version(), "") << "no connect sent yet";
    engine.set_connect_sent();
    std::string out;
    {
        zorv::testing::trace_capture capture(3);
        ASSERT_EQ(deliver(result("FMS/3,5,7,7009")), 0);
        ASSERT_EQ(deliver(result("FMS/9")), 0);
        out = capture.text();
    }
    EXPECT_EQ(engine.server_version(), "FMS/3,5,7,7009");
    EXPECT_NE(out.find("fmsVer=FMS/3,5,7,7009\n"), std::string::npos);
    EXPECT_EQ(out.find("FMS/9"), std::string::npos);
    EXPECT_EQ(engine.invokes.size(), 3u);
}

TEST_F(RtmpDispatch, MetadataIsNotifiedWithItsUndecodedBytes) {
    const bytes properties = ecma({{"width", amf_num(1280)}, {"height", amf_num(720)}});
    const bytes on_meta_data = amf_str("onMetaData");
    // The notification is named after the first string, and its data is everything behind that
    // string, still encoded. Both remaining values therefore arrive in one notification, starting
    // with the marker of the onMetaData string.
    ASSERT_EQ(deliver(message(18, cat({amf_str("@setDataFrame"), on_meta_data, properties}), 5)), 0);
    ASSERT_EQ(engine.notifies.size(), 1u);
    EXPECT_EQ(engine.notifies[0].name, "@setDataFrame");
    EXPECT_EQ(hex_of(engine.notifies[0].data), hex_of(cat({on_meta_data, properties})));
    EXPECT_TRUE(engine.invokes.empty());

    // onMetaData: one notification per argument, each from that argument to the end.
    const bytes second = amf_num(3);
    ASSERT_EQ(deliver(message(18, cat({on_meta_data, properties, second}), 5)), 0);
    // One record from the first message plus two from this one, since it has two arguments.
    ASSERT_EQ(engine.notifies.size(), 3u);
    EXPECT_EQ(engine.notifies[1].name, "onMetaData");
    EXPECT_EQ(hex_of(engine.notifies[1].data), hex_of(cat({properties, second})));
    EXPECT_EQ(hex_of(engine.notifies[2].data), hex_of(second));
    EXPECT_TRUE(engine.invokes.empty());
}

TEST_F(RtmpDispatch, DecodeErrorsDropTheMessageOnly) {
    struct Case {
        const char* name;
        bytes payload;
        const char* trace_line;
    };
    // Each row fails at a different stage, which the trace line tells apart. The first string
    // claims 0x10 = 16 bytes but has 2, the transaction id has 2 of its 8 bytes, and the object
    // key claims 9 bytes but has 1. In the last row each 0A opens a strict array and the next four
    // bytes are its count, so 200 bytes nest 40 levels.
    const Case cases[] = {
        {"first value", hex("02 00 10 61 62"), "rtmp<0>::on_packet::deserializer err for action\n"},
        {"transaction id", cat({amf_str("_result"), hex("00 3F F0")}), "rtmp<0>::on_packet::deserializer err for invokeId\n"},
        {"later value", cat({amf_str("onStatus"), amf_num(0), amf_null(), hex("03 00 09 6C")}),
         "rtmp<0>::on_packet::deserializer err\n"},
        {"nested too deep", cat({amf_str("onStatus"), amf_num(0), bytes(200, 0x0A)}), "rtmp<0>::on_packet::deserializer err\n"},
    };
    for (const auto& c : cases) {
        recording_engine e;
        e.establish();
        std::string out;
        {
            zorv::testing::trace_capture capture(3);
            const bytes wire = chunked(message(20, c.payload));
            ASSERT_EQ(e.on_rtmp_data(wire.data(), static_cast<int>(wire.size())), 0) << c.name;
            out = capture.text();
        }
        EXPECT_TRUE(e.invokes.empty()) << c.name;
        EXPECT_NE(out.find(c.trace_line), std::string::npos) << c.name << ": " << out;
        // A valid command on the same engine shows that the bad payload was consumed whole and the
        // chunk reader is still in step.
        const bytes next = chunked(message(20, cat({amf_str("onBWDone"), amf_num(0), amf_null()})));
        ASSERT_EQ(e.on_rtmp_data(next.data(), static_cast<int>(next.size())), 0);
        EXPECT_EQ(e.invokes.size(), 1u) << c.name;
        EXPECT_EQ(e.state(), 3);
    }
}

TEST_F(RtmpDispatch, MediaAndAggregates) {
    // Each tag is type, three-byte size, three-byte stamp, four zero bytes, body and a four-byte
    // trailer. The trailer holds the 11 header bytes plus the body, so 3 body bytes give 14.
    const bytes audio_tag = cat({hex("08"), be(3, 3), be(100, 3), hex("00 00 00 00"), hex("AA BB CC"), be(14, 4)});
    const bytes video_tag = cat({hex("09"), be(2, 3), be(200, 3), hex("00 00 00 00"), hex("17 01"), be(13, 4)});
    const bytes script_tag = cat({hex("12"), be(1, 3), be(300, 3), hex("00 00 00 00"), hex("05"), be(12, 4)});
    canned aggregate = message(22, cat({audio_tag, video_tag, script_tag}), 6);
    aggregate.time = 5000;  // the aggregate's own stamp is not added
    aggregate.msid = 1;
    ASSERT_EQ(deliver(aggregate), 0);
    // A format 1 message carries a delta, not a full stamp. It counts from the last video time,
    // which the aggregate's video tag set to 200, so 40 gives 240.
    canned delta_video = message(9, hex("27 01 00"), 6);
    delta_video.format = 1;
    delta_video.time = 40;
    ASSERT_EQ(deliver(delta_video), 0);
    canned audio = message(8, hex("AF 01 21"), 4);
    audio.time = 77;
    audio.msid = 1;
    ASSERT_EQ(deliver(audio), 0);

    ASSERT_EQ(engine.media.size(), 5u);
    // The script tag inside the aggregate is recorded among the media with type -1, in its place
    // between the video records.
    const int types[] = {8, 9, -1, 9, 8};
    const int times[] = {100, 200, 300, 240, 77};  // tag stamps; video_time_base + delta; plain
    const char* data[] = {"AA BB CC", "17 01", "05", "27 01 00", "AF 01 21"};
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(engine.media[i].type_id, types[i]) << i;
        EXPECT_EQ(engine.media[i].timestamp, times[i]) << i;
        EXPECT_EQ(hex_of(engine.media[i].data), data[i]) << i;
    }
}

TEST_F(RtmpDispatch, AggregateTagLongerThanTheRestEndsIt) {
    const bytes good = cat({hex("08"), be(2, 3), be(1, 3), hex("00 00 00 00"), hex("01 02"), be(13, 4)});
    // Announces 50 body bytes while only 10 follow. The tag in front of it must still be
    // delivered, and the message as a whole still returns 0.
    const bytes too_long = cat({hex("09"), be(50, 3), be(2, 3), hex("00 00 00 00"), bytes(10, 0)});
    std::string out;
    {
        zorv::testing::trace_capture capture(3);
        ASSERT_EQ(deliver(message(22, cat({good, too_long}), 6)), 0);
        out = capture.text();
    }
    ASSERT_EQ(engine.media.size(), 1u);
    EXPECT_EQ(hex_of(engine.media[0].data), "01 02");
    EXPECT_EQ(out, "rtmp<0>::on_packet::deserializer err for 'TYPE_AUDIOVIDEO_DATA' packet\n");
}

TEST_F(RtmpDispatch, OneAcknowledgementPerThirtySecondsOfMedia) {
    const std::time_t start = 1700000000;
    // The clock and the last acknowledgement start at the same moment, so the 30 seconds are
    // counted from start and the test never waits in real time.
    engine.now = start;
    engine.set_last_ack_time(start);
    for (int second = 1; second <= 31; ++second) {
        engine.now = start + second;
        canned m = message(8, bytes(100, 1), 4);
        m.msid = 1;
        ASSERT_EQ(deliver(m), 0);
        EXPECT_EQ(engine.sent.size(), second >= 30 ? 1u : 0u) << second;
    }
    // The sum of media payload lengths up to the 30th second.
    ASSERT_EQ(engine.sent.size(), 1u);
    // Thirty payloads of 100 bytes make 3000 = 0x0BB8. The 31st message raises the count to 3100
    // but sends nothing, as only one second has passed since the acknowledgement.
    EXPECT_EQ(hex_of(engine.sent[0]), "42 00 00 00 00 00 04 03 00 00 0B B8");
    EXPECT_EQ(engine.bytes_received(), 3100u);

    // Aggregates count as media; commands do not.
    engine.now = start + 59;
    ASSERT_EQ(deliver(message(20, cat({amf_str("onBWDone"), amf_num(0), amf_null()}))), 0);
    EXPECT_EQ(engine.sent.size(), 1u);
    // Thirty seconds after the acknowledgement sent at start + 30. The aggregate payload is 1 + 3
    // + 3 + 5 + 4 = 16 bytes, and the total of 3116 = 0x0C2C shows that the command's bytes were
    // left out.
    engine.now = start + 60;
    ASSERT_EQ(deliver(message(22, cat({hex("08"), be(1, 3), be(0, 3), hex("00 00 00 00 01"), be(12, 4)}), 6)), 0);
    ASSERT_EQ(engine.sent.size(), 2u);
    EXPECT_EQ(hex_of(engine.sent[1]), "42 00 00 00 00 00 04 03 00 00 0C 2C");  // 3100 + 16
}

TEST_F(RtmpDispatch, EntryTraceLine) {
    // The threshold outlives this test, so it is saved here and put back before the checks. Left
    // at its usual value, it keeps the entry line out of a level 3 capture, as the exact trace in
    // SetChunkSize shows.
    const int saved = rtmp_trace_threshold();
    set_rtmp_trace_threshold(3);
    std::string at_three;
    std::string at_five;
    {
        zorv::testing::trace_capture capture(3);
        deliver(message(5, hex("00 26 25 A0"), 2));
        deliver(message(8, hex("01"), 4));  // media only from level 5
        at_three = capture.text();
    }
    {
        zorv::testing::trace_capture capture(5);
        canned m = message(8, hex("01 02"), 4);
        m.time = 9;
        deliver(m);
        at_five = capture.text();
    }
    set_rtmp_trace_threshold(saved);
    // The number in brackets is the chunk stream, and the value after @ is the message time. The
    // exact match also proves that the audio message left no line at level 3.
    EXPECT_EQ(at_three, "rtmp<0>::on_packet[2]::streamId=0, type=5, size=4 @ 0\n");
    EXPECT_EQ(at_five, "rtmp<0>::on_packet[4]::streamId=0, type=8, size=2 @ 9\n");
}

}  // namespace
}  // namespace zorv
