// The client's outgoing messages: the commands of the publishing sequence and the protocol-control
// replies. Each is built whole (chunk header, body cut into chunks with format-3 continuation
// headers) in one block and handed to on_rtmp_sendbuf in one call.
#include "zandrelle/base/trace.h"
#include "zandrelle/stream/rtmp_psm.h"

namespace zorv {

namespace {

// Body and whole-message limits of each message, in bytes.
struct message_limits {
    int body;
    // Counts the chunk headers as well, so it is the tighter limit where both numbers are equal.
    int output;
};
constexpr message_limits connect_limits{512, 600};
constexpr message_limits stream_command_limits{128, 128};  // releaseStream, FCPublish, createStream
constexpr message_limits publish_limits{256, 256};
constexpr message_limits dvr_limits{512, 600};
// The largest ping body is a 2-byte event type and two 4-byte values.
constexpr message_limits ping_limits{10, 256};
constexpr message_limits ack_limits{4, 64};
// Size of the stack block in send_message, which refuses a larger output limit.
constexpr int largest_output = 600;

constexpr const char* flash_version = "WIN 9,0,124,2";
constexpr double capabilities = 15;
constexpr double audio_codecs = 3191;
constexpr double video_codecs = 252;
constexpr double video_function = 1;
constexpr double object_encoding = 0;
// Fills the date that does not apply: stopRec when recording starts, startRec when it ends.
constexpr double no_time_ms = -1000;

void put_string_member(byte_sink& body, const char* name, std::string_view value) {
    amf_put_member_name(body, name);
    amf_put_string(body, value);
}
void put_number_member(byte_sink& body, const char* name, double value) {
    amf_put_member_name(body, name);
    amf_put_number(body, value);
}
void put_boolean_member(byte_sink& body, const char* name, bool value) {
    amf_put_member_name(body, name);
    amf_put_boolean(body, value);
}
void put_date_member(byte_sink& body, const char* name, double milliseconds) {
    amf_put_member_name(body, name);
    amf_put_date(body, milliseconds);
}

// The part of a connection URL before its query, for trace lines.
std::string_view without_query(const char* url) {
    const std::string_view text(url != nullptr ? url : "");
    return text.substr(0, text.find('?'));
}

}  // namespace

// The last step of every writer here. The writers do not check each value they put; a body that
// overflowed shows up here through ok(), and nothing is sent. Returns -1 when the message cannot
// be built, otherwise what on_rtmp_sendbuf returns.
int rtmp_psm::send_message(int format, int chunk_stream_id, int message_stream_id, int type_id, const byte_sink& body,
                           int output_capacity) {
    if (!body.ok() || output_capacity > largest_output) {
        return -1;
    }
    // Lives only for this call, so on_rtmp_sendbuf must have used or copied the bytes by the time
    // it returns.
    uint8_t out[largest_output];
    const int length = static_cast<int>(body.size());
    const rtmp_chunk_header header{format, chunk_stream_id, 0, length, type_id, message_stream_id};
    // A size below 1 could not cut the body, so the default takes its place.
    const int chunk = out_chunk_size_ < 1 ? rtmp::default_chunk_size : out_chunk_size_;
    const int n = write_chunked_message(out, output_capacity, &header, type_id, body.data(), length, chunk);
    if (n < 0) {
        return -1;
    }
    return on_rtmp_sendbuf(out, n, 1, 1);
}

int rtmp_psm::send_connect(int transaction_id, const char* tc_url, const char* app) {
    // Set ahead of the checks, so it tells that connect was attempted, not that it went out.
    connect_sent_ = true;
    const int threshold = rtmp_trace_threshold();
    trace::line(threshold, "rtmp<%d>::send 'connect' msg", id_);
    // The trace shows the URL up to its "?", while the message carries it whole. The view has no
    // terminator at the cut, hence the explicit length in the format.
    const std::string_view shown_url = without_query(tc_url);
    trace::line(threshold, "apptype=%s, tcurl=%.*s", app != nullptr ? app : "", static_cast<int>(shown_url.size()),
                shown_url.data());
    if (tc_url == nullptr) {
        return -1;
    }
    // The URL goes in twice, as swfUrl and tcUrl. The other AMF0 parts take 204 bytes, so the
    // length of the app plus twice that of the URL must stay within 308; beyond that the call
    // returns -1.
    uint8_t block[connect_limits.body];
    byte_sink body(block, sizeof block);
    amf_put_string(body, "connect");
    amf_put_number(body, transaction_id);
    amf_put_object_start(body);
    put_string_member(body, "app", app != nullptr && app[0] != '\0' ? app : "live");
    put_string_member(body, "flashVer", flash_version);
    put_string_member(body, "swfUrl", tc_url);
    put_string_member(body, "tcUrl", tc_url);
    put_boolean_member(body, "fpad", false);
    put_number_member(body, "capabilities", capabilities);
    put_number_member(body, "audioCodecs", audio_codecs);
    put_number_member(body, "videoCodecs", video_codecs);
    put_number_member(body, "videoFunction", video_function);
    put_number_member(body, "objectEncoding", object_encoding);
    amf_put_object_end(body);
    amf_put_boolean(body, false);
    return send_message(0, rtmp::command_chunk_stream, 0, rtmp::type_amf0_command, body, connect_limits.output);
}

// releaseStream and FCPublish differ only in the command word. Without a stream name nothing is
// sent and the result is -1.
int rtmp_psm::send_stream_command(const char* command, int transaction_id) {
    trace::line(rtmp_trace_threshold(), "rtmp<%d>::send '%s' msg", id_, command);
    if (stream_name_.empty()) {
        return -1;
    }
    uint8_t block[stream_command_limits.body];
    byte_sink body(block, sizeof block);
    amf_put_string(body, command);
    amf_put_number(body, transaction_id);
    // Null takes the place of the command object, so that the stream name lands in the position
    // after it.
    amf_put_null(body);
    amf_put_string(body, stream_name_);
    return send_message(0, rtmp::command_chunk_stream, 0, rtmp::type_amf0_command, body,
                        stream_command_limits.output);
}

int rtmp_psm::send_release_stream(int transaction_id) {
    return send_stream_command("releaseStream", transaction_id);
}

int rtmp_psm::send_fc_publish(int transaction_id) {
    return send_stream_command("FCPublish", transaction_id);
}

// Carries no stream name, so unlike the other commands of the publishing sequence after connect it
// does not need one to be set.
int rtmp_psm::send_create_stream(int transaction_id) {
    trace::line(rtmp_trace_threshold(), "rtmp<%d>::send 'createStream' msg", id_);
    uint8_t block[stream_command_limits.body];
    byte_sink body(block, sizeof block);
    amf_put_string(body, "createStream");
    amf_put_number(body, transaction_id);
    amf_put_null(body);
    return send_message(0, rtmp::command_chunk_stream, 0, rtmp::type_amf0_command, body,
                        stream_command_limits.output);
}

// The commands before it go out on message stream 0; this one goes on the stream that the server's
// createStream reply names, so that reply has to come first.
int rtmp_psm::send_publish(int transaction_id, int message_stream_id) {
    trace::line(rtmp_trace_threshold(), "rtmp<%d>::send 'publish' msg", id_);
    if (stream_name_.empty()) {
        return -1;
    }
    uint8_t block[publish_limits.body];
    byte_sink body(block, sizeof block);
    amf_put_string(body, "publish");
    amf_put_number(body, transaction_id);
    amf_put_null(body);
    amf_put_string(body, stream_name_);
    amf_put_string(body, "live");
    return send_message(0, rtmp::publish_chunk_stream, message_stream_id, rtmp::type_amf0_command, body,
                        publish_limits.output);
}

int rtmp_psm::send_dvr_set_stream_info(bool recording) {
    trace::line(rtmp_trace_threshold(), "rtmp<%d>::send 'DVRSetStreamInfo' msg", id_);
    if (stream_name_.empty()) {
        return -1;
    }
    // One reading of the clock serves callTime and whichever of startRec and stopRec applies. At
    // 1000 s a start sends startRec 1000000 and stopRec -1000; an end swaps the two.
    const double now_ms = static_cast<double>(wall_clock_seconds()) * 1000;
    uint8_t block[dvr_limits.body];
    byte_sink body(block, sizeof block);
    amf_put_string(body, "DVRSetStreamInfo");
    amf_put_number(body, 0);
    amf_put_null(body);
    amf_put_object_start(body);
    put_string_member(body, "streamName", stream_name_);
    put_date_member(body, "callTime", now_ms);
    put_date_member(body, "startRec", recording ? now_ms : no_time_ms);
    put_date_member(body, "stopRec", recording ? no_time_ms : now_ms);
    put_number_member(body, "maxLen", 0);
    put_number_member(body, "begOffset", 0);
    put_number_member(body, "endOffset", 0);
    put_boolean_member(body, "append", dvr_append_);
    put_boolean_member(body, "offline", false);
    amf_put_object_end(body);
    // send_message tests this too, but here it has to come before dvr_append_ changes: a body that
    // did not fit leaves the flag as it was.
    if (!body.ok()) {
        return -1;
    }
    // Later messages say append = true. The flag is set before the send and a failed send does not
    // take it back.
    dvr_append_ = true;
    return send_message(0, rtmp::command_chunk_stream, 0, rtmp::type_amf0_command, body, dvr_limits.output);
}

// The body is 6 bytes, or 10 with a second value; a negative second_value means there is none.
int rtmp_psm::send_ping(int format, int event_type, int value, int second_value) {
    trace::line(trace::dump, "rtmp<%d>::send 'ping.%d' msg", id_, event_type);
    uint8_t block[ping_limits.body];
    byte_sink body(block, sizeof block);
    body.wb16(static_cast<uint32_t>(event_type));
    body.wb32(static_cast<uint32_t>(value));
    if (second_value >= 0) {
        body.wb32(static_cast<uint32_t>(second_value));
    }
    // A format 1 header has no message stream id; the receiver takes it from the previous header
    // on the same chunk stream.
    return send_message(format < 0 ? 1 : format, rtmp::control_chunk_stream, 0, rtmp::type_user_control, body,
                        ping_limits.output);
}

int rtmp_psm::send_bytes_read(int format, int byte_count) {
    trace::line(trace::dump, "rtmp<%d>::send 'bytesread' msg", id_);
    uint8_t block[ack_limits.body];
    byte_sink body(block, sizeof block);
    // Goes out as an unsigned number: a count that turned negative keeps its bits, so -1 is sent
    // as 0xFFFFFFFF.
    body.wb32(static_cast<uint32_t>(byte_count));
    return send_message(format < 0 ? 1 : format, rtmp::control_chunk_stream, 0, rtmp::type_acknowledgement, body,
                        ack_limits.output);
}

}  // namespace zorv
