/*
 * Publishes a stream over RTMP as a client, sending connect, releaseStream, FCPublish,
 * createStream and publish one after the other. The rtmp_psm engine calls back with state changes
 * and commands; a fitting reply moves the atomic publish_state_ one step on, and whoever makes
 * that move sends the next command. The replies to releaseStream and FCPublish are optional, so
 * check_reply_wait, which has to be called regularly, goes on without them after a time.
 * _rtmp_client binds this to a commu_s transport and runs the start, the input and the timer under
 * one lock.
 */
#include "zandrelle/stream/rtmp_publish_client.h"

#include <string_view>

#include "platform/clock/clock.h"
#include "zandrelle/base/trace.h"
#include "zandrelle/stream/commu_s.h"
#include "zandrelle/stream/rtmp_url.h"

namespace zorv {

namespace {

// Transaction ids of the publishing sequence.
enum sequence_id : int {
    connect_id = 1,
    release_stream_id = 2,
    fc_publish_id = 3,
    create_stream_id = 4,
    // The answer to publish is awaited as onStatus, which is handled without looking at an id, so
    // 0 cannot be confused with the ids matched in on_result.
    publish_id = 0,
};
constexpr int publish_message_stream = 1;
constexpr int client_trace_threshold = trace::detail;

constexpr const char* connect_success = "NetConnection.Connect.Success";
constexpr const char* publish_start = "NetStream.Publish.Start";

// The status test: in an object's members, in wire order, "level" = "status" must come before a
// "code" equal to the expected one. A value that is no string compares as empty.
bool status_is(const amf_item* argument, std::string_view code) {
    if (argument == nullptr || argument->kind != amf_kind_object) {
        return false;
    }
    // The order matters: a "code" that precedes "level" is passed over, and the result is false
    // unless a matching one follows.
    bool level_seen = false;
    for (const amf_member& member : argument->members) {
        const std::string* value = amf_string_of(member.item.get());
        const std::string_view text = value != nullptr ? std::string_view(*value) : std::string_view();
        if (member.name == "level" && text == "status") {
            level_seen = true;
        } else if (level_seen && member.name == "code" && text == code) {
            return true;
        }
    }
    return false;
}

// A failed send or a timeout leaves these two states alone; only connection_lost can still turn
// publishing into publish_failed.
bool final_state(int state) {
    return state == rtmp_publish_client::publish_failed || state == rtmp_publish_client::publishing;
}

}  // namespace

rtmp_publish_client::rtmp_publish_client() {
    trace::block scope(trace::detail, "new rtmp_publish_client {");
    // The engine starts out in the server role, so the client role has to be set here.
    state_ = rtmp::state_client_handshake;
}

rtmp_publish_client::~rtmp_publish_client() { trace::block scope(trace::detail, "del rtmp_publish_client {"); }

// A stream name passed in wins over the one in the URL, even when it is empty; with neither, the
// engine's default name stays. url_ and autorec_ are stored even for a URL that is not usable, but
// then no connection is attempted.
void rtmp_publish_client::start(const char* url, const char* stream_name) {
    const rtmp_url parsed = parse_rtmp_url(url);
    if (parsed.url.empty()) {
        return;
    }
    if (parsed.has_stream_name) {
        stream_name_ = parsed.stream_name;
    }
    if (stream_name != nullptr) {
        stream_name_ = stream_name;
    }
    autorec_ = parsed.autorec;
    url_ = parsed.url;
    if (!parsed.usable) {
        return;
    }
    app_ = parsed.app;
    // The stream name may authorise the publication: the trace shows only its length.
    trace::line(trace::detail, "rtmp_publish_client::rtmpurl=[%s]", url_.c_str());
    trace::line(trace::detail, "rtmp_publish_client::apptype=[%s]", app_.c_str());
    trace::line(trace::detail, "rtmp_publish_client::stmname=[%s]", std::string(stream_name_.size(), '*').c_str());
    const net_address address = parse_net_address(parsed.address.c_str());
    // Port 0 stands for no port given and selects default_port. The handshake is sent only when
    // connect_server returns true, which the base version does not.
    if (connect_server(address.host, address.port == 0 ? default_port : address.port)) {
        start_handshake();
    }
}

bool rtmp_publish_client::connect_server(const std::string&, int) { return false; }

uint64_t rtmp_publish_client::steady_ms() const { return platform::monotonic_ms(); }

// Succeeds for one caller per transition, so when a reply and the timeout compete for a step, its
// command goes out once. If give_up or connection_lost set publish_failed first, it returns false
// and nothing is sent.
bool rtmp_publish_client::advance(int from, int to) { return publish_state_.compare_exchange_strong(from, to); }

void rtmp_publish_client::fail_unless_final(const char* why) {
    int state = publish_state_.load();
    while (!final_state(state)) {
        // A failed exchange loads the current value into state, so the loop checks again whether
        // it has become final in the meantime. The weak form may also fail for no reason, which
        // the loop absorbs.
        if (publish_state_.compare_exchange_weak(state, publish_failed)) {
            trace::line(trace::lifecycle, "rtmp_publish_client::%s, substate=%d", why, state);
            return;
        }
    }
}

void rtmp_publish_client::send_failed() { fail_unless_final("send failed"); }

// The state is read after the attempt, so a publication that started just in time is returned as
// publishing and not as a failure.
int rtmp_publish_client::give_up() {
    fail_unless_final("no answer in time");
    return publish_state_.load();
}

// Unlike fail_unless_final this also ends a running publication. The exchange returns the previous
// state, so repeated calls trace the loss once.
void rtmp_publish_client::connection_lost() {
    const int before = publish_state_.exchange(publish_failed);
    if (before != publish_failed) {
        trace::line(trace::lifecycle, "rtmp_publish_client::connection lost, substate=%d", before);
    }
}

// Catches the -1 of a message that was never handed to on_rtmp_sendbuf. If the transport already
// reported the failure, the second send_failed changes nothing.
void rtmp_publish_client::sent(int result, const char* what) {
    if (result < 0) {
        trace::line(trace::detail, "rtmp_publish_client::send '%s' failed, ret=%d", what, result);
        send_failed();
    }
}

void rtmp_publish_client::send_fc_publish_step() {
    // The clock restarts here for both ways into this step, so FCPublish gets its full wait even
    // when the one for releaseStream ran out.
    waiting_since_ms_ = steady_ms();
    sent(send_fc_publish(fc_publish_id), "FCPublish");
}

// No wait is started: the reply to createStream is required, and check_reply_wait does not look at
// that state.
void rtmp_publish_client::send_create_stream_step() { sent(send_create_stream(create_stream_id), "createStream"); }

// Makes at most one step per call, because the state is read once. With a wait begun at 5000, the
// step is due from 5000 + optional_reply_wait_ms on.
void rtmp_publish_client::check_reply_wait() {
    const int state = publish_state_.load();
    if (state != publish_release_sent && state != publish_fc_publish_sent) {
        return;
    }
    if (steady_ms() - waiting_since_ms_ < static_cast<uint64_t>(optional_reply_wait_ms)) {
        return;
    }
    if (state == publish_release_sent && advance(publish_release_sent, publish_fc_publish_sent)) {
        trace::line(trace::detail, "rtmp_publish_client::no reply to 'releaseStream', going on");
        send_fc_publish_step();
    } else if (state == publish_fc_publish_sent && advance(publish_fc_publish_sent, publish_create_sent)) {
        trace::line(trace::detail, "rtmp_publish_client::no reply to 'FCPublish', going on");
        send_create_stream_step();
    }
}

int rtmp_publish_client::on_rtmp_state(int state) {
    trace::line(trace::detail, "rtmp_publish_client::on_rtmp_state::state=%d", state);
    if (state == rtmp::state_established) {
        // Connect is sent only from publish_idle, so a client that gave up during the handshake
        // sends nothing more.
        if (advance(publish_idle, publish_connect_sent)) {
            sent(send_connect(connect_id, url_.c_str(), app_.c_str()), "connect");
        }
    } else if (state == rtmp::state_broken) {
        connection_lost();
    }
    return 0;
}

// The handshake bytes need no handling here, and handshake_step ignores the result.
int rtmp_publish_client::on_rtmp_message(const rtmp_chunk_header*, const uint8_t*, int) { return -1; }
int rtmp_publish_client::on_rtmp_notify(int, const char*, const uint8_t*, int, int) { return 0; }
int rtmp_publish_client::on_rtmp_media(int, int, int, const uint8_t*, int, int) { return 0; }

// Replies after connect must carry the id of the command being waited for. A late reply to
// releaseStream, id 2, that arrives after the timeout moved on to FCPublish does not match 3 and
// is ignored.
void rtmp_publish_client::on_result(int transaction_id, const amf_item* argument) {
    switch (publish_state_.load()) {
        case publish_connect_sent:
            // The transaction id is not compared here; a _result without the success status, or
            // without an object at all, fails the publication.
            if (status_is(argument, connect_success)) {
                if (advance(publish_connect_sent, publish_release_sent)) {
                    trace::line(trace::detail, "\n------------Connected with FMS------------\n");
                    // The wait starts before the send, and check_reply_wait measures it from here.
                    waiting_since_ms_ = steady_ms();
                    sent(send_release_stream(release_stream_id), "releaseStream");
                }
            } else if (advance(publish_connect_sent, publish_failed)) {
                trace::line(trace::detail, "\n------------Connect with FMS Fail------------\n");
            }
            break;
        case publish_release_sent:
            if (transaction_id == release_stream_id && advance(publish_release_sent, publish_fc_publish_sent)) {
                send_fc_publish_step();
            }
            break;
        case publish_fc_publish_sent:
            if (transaction_id == fc_publish_id && advance(publish_fc_publish_sent, publish_create_sent)) {
                send_create_stream_step();
            }
            break;
        case publish_create_sent:
            // The stream id of the answer is not read: the publication goes on message stream 1.
            if (transaction_id == create_stream_id && advance(publish_create_sent, publish_publish_sent)) {
                sent(send_publish(publish_id, publish_message_stream), "publish");
            }
            break;
        default:
            break;
    }
}

// While publish is unanswered, a status other than the start code counts as refusal. Before that
// state a status is ignored, and during publishing the recording notices are only traced.
void rtmp_publish_client::on_status(const amf_item* argument) {
    const int state = publish_state_.load();
    if (state == publish_publish_sent) {
        if (status_is(argument, publish_start)) {
            if (advance(publish_publish_sent, publishing)) {
                trace::line(trace::detail, "\n------------Publish Begin------------\n");
                // The result is not passed to sent: the state is already publishing, which a
                // failed send would not change.
                if (autorec_) {
                    send_dvr_set_stream_info(true);
                }
            }
        } else if (advance(publish_publish_sent, publish_failed)) {
            trace::line(trace::detail, "\n------------Publish Fail------------\n");
        }
        return;
    }
    if (state != publishing) {
        return;
    }
    if (status_is(argument, "NetStream.Record.Start")) {
        trace::line(trace::detail, "\n------------Record Start------------\n");
    } else if (status_is(argument, "NetStream.Record.Stop")) {
        trace::line(trace::detail, "\n------------Record Stop------------\n");
    } else if (status_is(argument, "NetStream.Record.NoAccess")) {
        trace::line(trace::detail, "\n------------Record Fail------------\n");
    }
}

int rtmp_publish_client::on_rtmp_invoke(const char* name, int transaction_id, const amf_item* argument) {
    if (name == nullptr) {
        return -1;
    }
    trace::line(trace::detail, "\nrtmp_publish_client::on_rtmp_invoke::action=%s, invokeId=%d, substate=%d", name,
                transaction_id, publish_state_.load());
    const std::string_view action = name;
    if (action == "_result") {
        on_result(transaction_id, argument);
    } else if (action == "onFCPublish") {
        // The reply some servers give to FCPublish in place of _result.
        if (advance(publish_fc_publish_sent, publish_create_sent)) {
            send_create_stream_step();
        }
    } else if (action == "onStatus") {
        on_status(argument);
    }
    return 0;
}

// The threshold is shared, so creating a client changes the trace level of the other engines in
// the process too.
_rtmp_client::_rtmp_client(commu_s* handle) : handle_(handle) { set_rtmp_trace_threshold(client_trace_threshold); }

_rtmp_client::~_rtmp_client() = default;

// The callbacks run while lock_ is held, and a std::mutex cannot be locked twice by one thread, so
// they must not call begin, receive or tick.
void _rtmp_client::begin(const char* url, const char* stream_name) {
    const std::lock_guard<std::mutex> hold(lock_);
    start(url, stream_name);
}

int _rtmp_client::receive(const uint8_t* data, int length) {
    const std::lock_guard<std::mutex> hold(lock_);
    return on_rtmp_data(data, length);
}

void _rtmp_client::tick() {
    const std::lock_guard<std::mutex> hold(lock_);
    check_reply_wait();
}

// Opens nothing itself; true lets start send the handshake at once, so handle_ has to be able to
// send when begin is called.
bool _rtmp_client::connect_server(const std::string&, int) { return true; }

int _rtmp_client::on_rtmp_sendbuf(const uint8_t* data, int length, int, int) {
    // One message per call; the transport holds its send lock for the whole of it.
    const int result = handle_ != nullptr ? handle_->send(data, length, -1, nullptr) : -1;
    // A short send counts as failure as well. It has to be caught here, because sent looks only
    // for negative results and would accept a positive short count.
    if (result != length) {
        trace::line(trace::detail, "rtmp_client::on_rtmp_sendbuf::ret=%d", result);
        send_failed();
    }
    return result;
}

}  // namespace zorv
