/*
 * Takes a publishing client from its URL to publishing, or to failure, against canned server
 * replies. The test client records sends and connects and supplies the clock, so neither a network
 * nor real waiting is involved. handshake() brings a client to the point where connect is sent;
 * play() then applies one reply or one step of time and runs the reply-wait check. Most tests are
 * tables of such events, compared with the publish state and with the commands decoded from the
 * recorded sends.
 */
#include "zandrelle/stream/rtmp_publish_client.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "zandrelle/base/tests/trace_capture.h"
#include "zandrelle/stream/tests/publish_replies.h"

namespace zorv {
namespace {

using testing::bytes;
using testing::connect_result;
using testing::on_fc_publish;
using testing::on_status;
using testing::result;
using testing::sent_command;
using testing::server_handshake;

constexpr const char* publish_url = "rtmp://10.0.0.5:1935/live";
constexpr const char* publish_start = "NetStream.Publish.Start";

// A client whose sends are recorded (and can be made to fail), whose connect is recorded, and whose
// clock the test moves.
class canned_client : public rtmp_publish_client {
public:
    std::vector<bytes> sent;
    // Handshake sends count as well: C0C1 is 0, C2 is 1 and connect is 2, so a value of 3 lets
    // connect through and fails releaseStream.
    size_t failing_sends_from = SIZE_MAX;  // sends from this index on fail
    std::vector<std::pair<std::string, int>> connects;
    bool connect_answer = true;
    // Only play() moves it, so a wait lasts exactly as long as a test says.
    uint64_t now = 50000;

    int feed(const bytes& data) { return on_rtmp_data(data.data(), static_cast<int>(data.size())); }
    // Decodes the full list of sends on each call, so counts run from the start of the client.
    // Handshake blocks are not among the commands, which makes connect index 0.
    std::vector<sent_command> commands() const { return testing::decode_commands(sent); }
    std::vector<std::string> command_names() const {
        std::vector<std::string> names;
        for (const auto& c : commands()) names.push_back(c.name());
        return names;
    }

protected:
    int on_rtmp_sendbuf(const uint8_t* data, int length, int, int) override {
        sent.emplace_back(data, data + length);
        // The send is recorded before it fails, so a failed command still shows up in commands().
        // At this point the size is the index plus one: with a limit of 3 the fourth send makes it
        // 4 and returns -1.
        return sent.size() > failing_sends_from ? -1 : length;
    }
    bool connect_server(const std::string& host, int port) override {
        // Recorded even when the answer is false, so that a refused connection can be told from a
        // URL that never led to an attempt.
        connects.emplace_back(host, port);
        return connect_answer;
    }
    uint64_t steady_ms() const override { return now; }
};

// The client after start and the server's handshake: connect sent, state 1.
void handshake(canned_client& client, const char* url = publish_url, const char* stream_name = "tube") {
    client.start(url, stream_name);
    ASSERT_EQ(client.feed(server_handshake()), 0);
    ASSERT_EQ(client.publish_state(), rtmp_publish_client::publish_connect_sent);
}

// What happens next: a reply from the server, or the clock moving on; then the owner's check.
struct event {
    // Empty means that nothing arrives and only time passes.
    bytes reply;
    uint64_t advance_ms = 0;
};
event reply(bytes b) { return {std::move(b), 0}; }
event wait_ms(uint64_t ms) { return {{}, ms}; }

// The reply goes in before the clock moves, and the check runs even when no time has passed, so it
// must not take a step just because it was called. The result of feed is dropped because some
// events are meant to fail; callers look at the state instead.
void play(canned_client& client, const event& e) {
    if (!e.reply.empty()) {
        client.feed(e.reply);
    }
    client.now += e.advance_ms;
    client.check_reply_wait();
}

// Decoded strings carry their quotes and numbers do not, so a transaction id compares as plain 1.
std::string quoted(const std::string& s) { return "\"" + s + "\""; }

TEST(RtmpPublishClient, StartParsesTheUrlAndShakesHands) {
    canned_client client;
    client.start("rtmp://media.example.com/live/room2?stream=other", "tube");
    ASSERT_EQ(client.connects.size(), 1u);
    // The URL names no port, so the RTMP default of 1935 is used.
    EXPECT_EQ(client.connects[0], (std::pair<std::string, int>{"media.example.com", 1935}));
    // The query is cut off before the URL is kept, so it reaches neither app nor tcUrl in the
    // connect command.
    EXPECT_EQ(client.url(), "rtmp://media.example.com/live/room2");
    EXPECT_EQ(client.app(), "live/room2");
    EXPECT_EQ(client.stream_name(), "tube");  // given apart: the query does not change it
    ASSERT_EQ(client.sent.size(), 1u);
    EXPECT_EQ(client.sent[0].size(), 1537u);  // C0+C1
    EXPECT_EQ(client.sent[0][0], 3);
    // Having sent C0C1 is not yet a publishing step; the state leaves idle when the handshake is
    // complete and connect goes out.
    EXPECT_EQ(client.publish_state(), rtmp_publish_client::publish_idle);

    ASSERT_EQ(client.feed(server_handshake()), 0);
    // The server's one block triggers two sends, C2 and then connect.
    ASSERT_EQ(client.sent.size(), 3u);
    const bytes s0s1s2 = server_handshake();
    EXPECT_EQ(client.sent[1], bytes(s0s1s2.begin() + 1, s0s1s2.begin() + 1537));  // C2 echoes S1
    const auto commands = client.commands();
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(commands[0].name(), quoted("connect"));
    EXPECT_EQ(commands[0].values[1], "1");
    EXPECT_NE(commands[0].values[2].find("app:\"live/room2\""), std::string::npos) << commands[0].values[2];
    EXPECT_NE(commands[0].values[2].find("tcUrl:\"rtmp://media.example.com/live/room2\""), std::string::npos);
    EXPECT_EQ(client.publish_state(), rtmp_publish_client::publish_connect_sent);
}

TEST(RtmpPublishClient, UrlsThatStartNothing) {
    struct row {
        const char* url;
        bool connect_answer;
        // Expected number of connection attempts: 0 when the URL is rejected first, 1 when the
        // attempt itself fails. In both cases no handshake byte goes out.
        size_t connects;
    };
    const row rows[] = {
        {"http://10.0.0.5/live", true, 0},
        {"rtmp://10.0.0.5:1935", true, 0},  // no "/" after the address
        {"", true, 0},
        {nullptr, true, 0},
        {publish_url, false, 1},  // the connection could not be made
    };
    for (const row& r : rows) {
        // The null row needs a substitute text, as the trace message must not be built from a null
        // string.
        SCOPED_TRACE(r.url != nullptr ? r.url : "(null)");
        canned_client client;
        client.connect_answer = r.connect_answer;
        client.start(r.url);
        EXPECT_EQ(client.connects.size(), r.connects);
        EXPECT_TRUE(client.sent.empty());
        EXPECT_EQ(client.publish_state(), rtmp_publish_client::publish_idle);
    }
}

// The publishing sequence as three kinds of server answer it: one _result per step, no answer to
// releaseStream and FCPublish, and onFCPublish in place of the FCPublish _result.
TEST(RtmpPublishClient, WalksEachKindOfServerToPublishing) {
    struct step {
        event what;
        // The state expected after the event, not before it.
        int state;
        const char* sends;  // the command sent in answer, or ""
    };
    struct row {
        const char* name;
        std::vector<step> steps;
    };
    // The rows stop one millisecond short of the wait and then add the last one, which pins the
    // exact edge. The second wait is as long as the first, so it counts from the sending of
    // FCPublish and not from that of releaseStream.
    const int optional_wait = rtmp_publish_client::optional_reply_wait_ms;
    // The state numbers do not follow the order of the steps: 2 waits on releaseStream, 4 on
    // FCPublish, 3 on createStream, 5 on publish, and 6 is publishing.
    const row rows[] = {
        {"a _result for every step",
         {{reply(connect_result()), 2, "releaseStream"},
          {reply(result(2)), 4, "FCPublish"},
          {reply(result(3)), 3, "createStream"},
          {reply(result(4)), 5, "publish"},
          {reply(on_status(publish_start)), 6, ""}}},
        {"no answer to releaseStream and FCPublish",
         {{reply(connect_result()), 2, "releaseStream"},
          {wait_ms(optional_wait - 1), 2, ""},
          {wait_ms(1), 4, "FCPublish"},
          {wait_ms(optional_wait - 1), 4, ""},
          {wait_ms(1), 3, "createStream"},
          {reply(result(4)), 5, "publish"},
          {reply(on_status(publish_start)), 6, ""}}},
        {"onFCPublish answers FCPublish",
         {{reply(connect_result()), 2, "releaseStream"},
          {reply(result(2)), 4, "FCPublish"},
          {reply(on_fc_publish()), 3, "createStream"},
          {reply(result(4)), 5, "publish"},
          {reply(on_status(publish_start)), 6, ""}}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        canned_client client;
        handshake(client);
        for (size_t i = 0; i < r.steps.size(); ++i) {
            SCOPED_TRACE(i);
            const size_t before = client.commands().size();
            play(client, r.steps[i].what);
            EXPECT_EQ(client.publish_state(), r.steps[i].state);
            const auto commands = client.commands();
            // A command counts as the answer to this event only if the list grew; otherwise the
            // last entry is left over from an earlier step.
            const std::string sent = commands.size() > before ? commands.back().name() : "";
            EXPECT_EQ(sent, r.steps[i].sends[0] != '\0' ? quoted(r.steps[i].sends) : "");
            // One event may send one command at most, so a client that ran ahead by two steps
            // would be caught.
            EXPECT_LE(commands.size(), before + 1);
        }
        const auto commands = client.commands();
        ASSERT_EQ(commands.size(), 5u);
        // The lists are the same for the three servers: a step passed by waiting uses up its
        // transaction number just like an answered one. publish carries 0, as onStatus and not a
        // numbered _result answers it.
        const std::vector<std::vector<std::string>> expected = {
            {quoted("releaseStream"), "2", "null", quoted("tube")},
            {quoted("FCPublish"), "3", "null", quoted("tube")},
            {quoted("createStream"), "4", "-"},  // a null as the last byte reads as no value
            {quoted("publish"), "0", "null", quoted("tube"), quoted("live")},
        };
        for (size_t i = 0; i < expected.size(); ++i) {
            // Index 0 is connect, hence the offset of one.
            EXPECT_EQ(commands[i + 1].values, expected[i]) << i;
        }
        // publish goes out on its own chunk stream and on message stream 1, while the earlier
        // commands use message stream 0, as releaseStream shows.
        EXPECT_EQ(commands[4].csid, 4);
        EXPECT_EQ(commands[4].msid, 1u);
        EXPECT_EQ(commands[1].csid, 3);
        EXPECT_EQ(commands[1].msid, 0u);
    }
}

TEST(RtmpPublishClient, RefusalsAndBrokenExchangesFail) {
    // These four replies leave the client waiting for the answer to publish, with five commands
    // sent.
    const std::vector<event> to_publish = {reply(connect_result()), reply(result(2)), reply(result(3)),
                                           reply(result(4))};
    struct row {
        const char* name;
        std::vector<event> events;
        size_t failing_sends_from;
        size_t commands;  // commands sent in all (tried, for a failing send)
    };
    // The head is taken by value, so adding an event leaves to_publish unchanged for the next row.
    auto then = [&](std::vector<event> head, event last) {
        head.push_back(std::move(last));
        return head;
    };
    // A count of 1 means that only connect went out, and 5 that the sequence got as far as
    // publish. C7 is binary 11 000111, format 3 on chunk stream 7. In the last row releaseStream
    // is tried and fails, which makes 2, and the later result(2) brings no FCPublish.
    const row rows[] = {
        {"connect rejected", {reply(connect_result("NetConnection.Connect.Rejected"))}, SIZE_MAX, 1},
        {"code before level in the connect answer", {reply(connect_result("NetConnection.Connect.Success", false))},
         SIZE_MAX, 1},
        {"publish refused", then(to_publish, reply(on_status("NetStream.Publish.BadName"))), SIZE_MAX, 5},
        {"code before level in onStatus", then(to_publish, reply(on_status(publish_start, false))), SIZE_MAX, 5},
        // a format-3 header on a chunk stream never seen breaks the connection
        {"the server breaks the chunk rules", {reply(testing::hex("C7 00 01 02"))}, SIZE_MAX, 1},
        // C0+C1, C2, connect, then releaseStream fails
        {"a command that cannot be sent", {reply(connect_result()), reply(result(2))}, 3, 2},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        canned_client client;
        client.failing_sends_from = r.failing_sends_from;
        handshake(client);
        for (const event& e : r.events) {
            play(client, e);
        }
        EXPECT_EQ(client.publish_state(), rtmp_publish_client::publish_failed);
        EXPECT_EQ(client.commands().size(), r.commands);
        // Nothing moves a failed client again.
        play(client, reply(result(4)));
        // These two replies would move a client waiting on createStream or on publish, so they are
        // the ones a failed client has to ignore.
        play(client, reply(on_status(publish_start)));
        EXPECT_EQ(client.publish_state(), rtmp_publish_client::publish_failed);
    }
}

TEST(RtmpPublishClient, RepliesOutOfPlaceChangeNothing) {
    struct row {
        const char* name;
        std::vector<event> before;  // brings the client into the state
        event out_of_place;
        // Holds before and after the misplaced reply.
        int state;
    };
    // A _result counts only if its number matches the step being waited on. In state 2 that is 2,
    // so 7 is ignored; in state 4 it is 3, so both an early 4 and a late 2 are ignored.
    const row rows[] = {
        {"onStatus while connecting", {}, reply(on_status(publish_start)), 1},
        {"a _result of another transaction", {reply(connect_result())}, reply(result(7)), 2},
        {"createStream's answer before FCPublish's", {reply(connect_result()), reply(result(2))}, reply(result(4)), 4},
        // the clock moved the client on: the late answer to releaseStream is not FCPublish's
        {"a late answer", {reply(connect_result()), wait_ms(rtmp_publish_client::optional_reply_wait_ms)},
         reply(result(2)), 4},
        {"a _result while publishing",
         {reply(connect_result()), reply(result(2)), reply(result(3)), reply(result(4)), reply(on_status(publish_start))},
         reply(result(4)), 6},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        canned_client client;
        handshake(client);
        for (const event& e : r.before) {
            play(client, e);
        }
        // Makes sure the setup reached the intended state; otherwise an unchanged state would say
        // nothing about the reply.
        ASSERT_EQ(client.publish_state(), r.state);
        const size_t sent = client.sent.size();
        play(client, r.out_of_place);
        EXPECT_EQ(client.publish_state(), r.state);
        // Compares raw sends rather than commands, so other traffic would be noticed too.
        EXPECT_EQ(client.sent.size(), sent);
    }
}

TEST(RtmpPublishClient, GivingUpAndLosingTheConnection) {
    {
        SCOPED_TRACE("giving up while waiting for createStream's answer");
        canned_client client;
        handshake(client);
        play(client, reply(connect_result()));
        play(client, reply(result(2)));
        play(client, reply(result(3)));
        // Returns the state it leaves behind, here failed because the sequence was still under
        // way.
        EXPECT_EQ(client.give_up(), rtmp_publish_client::publish_failed);
        const size_t sent = client.sent.size();
        // In the createStream state this reply would normally trigger publish.
        play(client, reply(result(4)));  // too late: no publish goes out
        EXPECT_EQ(client.sent.size(), sent);
        EXPECT_EQ(client.publish_state(), rtmp_publish_client::publish_failed);
    }
    {
        SCOPED_TRACE("a publishing client");
        canned_client client;
        handshake(client);
        for (const auto& b : {connect_result(), result(2), result(3), result(4), on_status(publish_start)}) {
            // Replies alone carry the client through; without time passing, the wait check is not
            // needed.
            client.feed(b);
        }
        EXPECT_EQ(client.give_up(), rtmp_publish_client::publishing);  // nothing to give up
        // Unlike giving up, losing the connection ends a client that is already publishing.
        client.connection_lost();
        EXPECT_EQ(client.publish_state(), rtmp_publish_client::publish_failed);
    }
}

TEST(RtmpPublishClient, RecordingIsAskedOnlyByTheUrlsOwnQuery) {
    struct row {
        const char* url;
        const char* stream_name;
        const char* name_sent;
        bool records;
    };
    // With a null stream_name the name comes from the query's stream value, and autorec=1 beside
    // it turns recording on. The same text inside a separate name is sent literally and switches
    // nothing on, nor does a stream= part replace the name.
    const row rows[] = {
        {"rtmp://10.0.0.5/live?stream=cam&autorec=1", nullptr, "cam", true},
        {"rtmp://10.0.0.5/live?stream=cam", nullptr, "cam", false},
        // a name given apart is taken as it stands, separators and all
        {"rtmp://10.0.0.5/live", "cam&autorec=1", "cam&autorec=1", false},
        {"rtmp://10.0.0.5/live", "cam&stream=other", "cam&stream=other", false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.url + std::string(" ") + (r.stream_name != nullptr ? r.stream_name : ""));
        canned_client client;
        handshake(client, r.url, r.stream_name);
        for (const auto& b : {connect_result(), result(2), result(3), result(4), on_status(publish_start)}) {
            client.feed(b);
        }
        ASSERT_EQ(client.publish_state(), rtmp_publish_client::publishing);
        const auto commands = client.commands();
        // Recording adds a sixth command after publish, so the count is a lower bound.
        ASSERT_GE(commands.size(), 5u);
        // Index 1 is releaseStream and 4 is publish; both have to carry the same name.
        EXPECT_EQ(commands[1].values[3], quoted(r.name_sent));
        EXPECT_EQ(commands[4].values[3], quoted(r.name_sent));
        // The recording request goes out last, once publishing has begun. Without it the last
        // command is publish.
        const bool dvr = commands.back().name() == quoted("DVRSetStreamInfo");
        EXPECT_EQ(dvr, r.records);
        if (dvr) {
            EXPECT_NE(commands.back().values[3].find("streamName:\"cam\""), std::string::npos);
        }
    }
}

TEST(RtmpPublishClient, TheTraceNeverShowsTheStreamName) {
    // Unusual enough not to turn up in the trace by chance, as a plain word might.
    const std::string secret = "tube-5a7c0d4b";
    std::string out;
    {
        // Created before the client so that the trace from start() onwards is caught.
        zorv::testing::trace_capture capture(4);
        canned_client client;
        handshake(client, publish_url, secret.c_str());
        for (const auto& b : {connect_result(), result(2), result(3), result(4), on_status(publish_start)}) {
            client.feed(b);
        }
        EXPECT_EQ(client.publish_state(), rtmp_publish_client::publishing);
        // Read while client and capture still exist, so the checks cover the run from start to
        // publishing.
        out = capture.text();
    }
    EXPECT_EQ(out.find(secret), std::string::npos) << out;
    // The name is masked with one star per character, 13 here, so its length stays visible.
    // Finding this line and the next also proves that the capture worked; an empty trace would
    // pass the check above.
    EXPECT_NE(out.find("rtmp_publish_client::stmname=[" + std::string(secret.size(), '*') + "]"), std::string::npos);
    EXPECT_NE(out.find("------------Publish Begin------------"), std::string::npos) << out;
}

}  // namespace
}  // namespace zorv
