// The RTMP protocol engine of one connection: the plain handshake (as client, or the server side of
// it), the chunk reader that reassembles incoming messages, the dispatch of complete messages, and
// the writers of the client's commands and replies.
//
// It owns no socket. Received bytes are pushed in through on_rtmp_data; every byte the engine and its
// writers produce leaves through on_rtmp_sendbuf, one call per handshake block or per whole message
// (header and all its chunks, contiguous), so the owner can hold its connection's send lock around
// each call and other senders never interleave with a message.
//
// What the peer sends is bounded: chunk sizes must be 1 to 0x7FFFFFFF, messages and the payload held
// at any time stay within rtmp::max_message_size, and AMF0 values nest at most rtmp::max_amf_depth
// deep. A peer that breaks the chunk rules breaks the connection: the engine enters state -1, frees
// what it buffered, reports on_rtmp_state(-1) once, and on_rtmp_data returns -1 from then on.
//
// Not thread-safe: one thread at a time runs on_rtmp_data, the writers and the callbacks they make.
// A callback must not call on_rtmp_data, nor destroy the engine.
#pragma once

#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "zandrelle/base/byte_sink.h"
#include "zandrelle/stream/amf0.h"
#include "zandrelle/stream/rtmp_chunk_header.h"
#include "zandrelle/stream/rtmp_constants.h"

namespace zorv {

// The level from which the engines write their handshake, "send" and per-message lines; shared by
// all engines, 4 after load.
int rtmp_trace_threshold();
void set_rtmp_trace_threshold(int level);

// The decimal text of a value.
std::string int_to_text(int value);

class rtmp_psm {
public:
    rtmp_psm();
    virtual ~rtmp_psm();
    rtmp_psm(const rtmp_psm&) = delete;
    rtmp_psm& operator=(const rtmp_psm&) = delete;

    // Sends C0+C1 and waits for the server's S0+S1+S2; returns 1537.
    int start_handshake();

    // Takes received bytes (none: re-runs over what is buffered) and handles every complete handshake
    // block and message. 0, or -1 when the connection is broken (nothing is taken then).
    int on_rtmp_data(const uint8_t* data, int length);

    // Writers: each sends one message and returns what on_rtmp_sendbuf returned, or -1 (nothing sent)
    // when the message does not fit its buffer or a needed text is missing.
    int send_connect(int transaction_id, const char* tc_url, const char* app);
    int send_release_stream(int transaction_id);
    int send_fc_publish(int transaction_id);
    int send_create_stream(int transaction_id);
    int send_publish(int transaction_id, int message_stream_id);
    int send_dvr_set_stream_info(bool recording);
    // A negative format means 1; the second value is sent only when it is not negative.
    int send_ping(int format, int event_type, int value, int second_value);
    int send_bytes_read(int format, int byte_count);

    int state() const { return state_; }
    int in_chunk_size() const { return in_chunk_size_; }
    const std::string& server_version() const { return server_version_; }
    uint32_t bytes_received() const { return bytes_received_; }
    // Bytes held for the connection: the input not yet handled, the message being assembled and the
    // parts of interrupted messages.
    size_t buffered_bytes() const;

protected:
    // With 3 when a handshake completes (either role), with -1 when the peer broke the connection.
    virtual int on_rtmp_state(int state) = 0;
    // Once, at the end of the client handshake: no header, the 3073 bytes of S0+S1+S2.
    virtual int on_rtmp_message(const rtmp_chunk_header* header, const uint8_t* data, int length) = 0;
    // A command (or a data message other than "@setDataFrame" and "onMetaData"), with the argument
    // the dispatch selected or null. The argument is borrowed for the call.
    virtual int on_rtmp_invoke(const char* name, int transaction_id, const amf_item* argument) = 0;
    // "@setDataFrame" and "onMetaData" data messages, with their undecoded bytes.
    virtual int on_rtmp_notify(int reserved, const char* name, const uint8_t* data, int length, int reserved2) = 0;
    // Audio, video, and the tags of aggregate messages.
    virtual int on_rtmp_media(int reserved, int type_id, int timestamp, const uint8_t* data, int length,
                              int reserved2) = 0;
    // Sends bytes on the connection (the engine passes 1 and 1); its result is the writers' result.
    virtual int on_rtmp_sendbuf(const uint8_t* data, int length, int reserved, int reserved2) = 0;

    // Wall-clock seconds, for the acknowledgement rule and DVRSetStreamInfo dates.
    virtual std::time_t wall_clock_seconds() const;

    // Acts on the complete message in current_ and message_; 0 when handled or ignored, -1 for a
    // short ping or an AMF0 value that cannot be decoded.
    int on_packet();

    int id_ = 0;
    int in_chunk_size_ = rtmp::default_chunk_size;
    int out_chunk_size_ = rtmp::default_chunk_size;  // below 1 counts as 128
    int state_ = rtmp::state_server_handshake;
    rtmp_chunk_header current_;   // the message being read, absolute timestamp
    rtmp_chunk_header last_raw_;  // the same with the raw time field (timestamp or delta)
    bool expect_continuation_ = false;
    bool connect_sent_ = false;
    bool dvr_append_ = false;
    bool extended_time_in_continuations_ = false;
    int remaining_ = 0;  // payload bytes of the current message still to come
    int video_time_base_ = 0;
    uint32_t bytes_received_ = 0;  // media payload bytes, wrapping
    std::time_t last_ack_time_ = 0;
    std::string app_ = "live";
    std::string stream_name_ = "livestream";
    std::string server_version_;

private:
    struct chunk_stream {
        rtmp_chunk_header header;   // the last header, absolute timestamp
        bool extended_time = false;  // its time field announced an extended timestamp
    };

    void process_input();
    bool handshake_step(const uint8_t* p, size_t available, size_t* used);
    bool chunk_step(const uint8_t* p, size_t available, size_t* used);
    bool read_header(const uint8_t* p, size_t available, size_t* used);
    // False (the connection broken) for a message above the size limit, or a new chunk or message
    // stream past the tracked-stream limit.
    bool admit_header(const rtmp_chunk_header& header, bool new_chunk_stream);
    // Makes the header the current message's: its absolute timestamp, the chunk stream's last header
    // and the message stream's clock.
    void start_message(const rtmp_chunk_header& header, uint32_t time_field, bool extended);
    bool read_continuation(const uint8_t* p, size_t available, size_t* used);
    bool read_payload(const uint8_t* p, size_t available, size_t* used);
    void stash_interrupted_message();
    void deliver_message();
    void protocol_error();
    size_t stashed_bytes_except(int type_id) const;

    int send_message(int format, int chunk_stream_id, int message_stream_id, int type_id, const byte_sink& body,
                     int output_capacity);
    int send_stream_command(const char* command, int transaction_id);
    int on_ping(const uint8_t* data, int length);
    void count_media(int length);
    int on_aggregate(const uint8_t* data, int length);
    int on_command(const uint8_t* data, int length);

    std::vector<uint8_t> input_;    // received bytes not yet handled
    std::vector<uint8_t> message_;  // payload of the message being assembled
    int chunk_left_ = 0;            // payload bytes of the current chunk still to come
    std::map<int, std::unique_ptr<std::vector<uint8_t>>> pending_messages_;  // type id -> interrupted part
    std::map<int, chunk_stream> chunk_streams_;                               // chunk stream id -> last header
    std::map<int32_t, int32_t> stream_clocks_;                                // message stream id -> timestamp
};

}  // namespace zorv
