// Numbers of the RTMP chunk stream and of the library's RTMP client, in one place.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zorv::rtmp {

// Handshake: version byte, then 1536-byte random blocks (C1/S1, C2/S2).
inline constexpr uint8_t version = 3;
inline constexpr int handshake_block = 1536;
inline constexpr int handshake_c0c1 = 1 + handshake_block;        // 1537
inline constexpr int handshake_s0s1s2 = 1 + 2 * handshake_block;  // 3073

// Chunk size in both directions until a Set Chunk Size message changes it.
inline constexpr int default_chunk_size = 128;
// The least Set Chunk Size value a peer may announce (the top bit must be 0, so 0x7FFFFFFF is the most).
inline constexpr int32_t min_chunk_size = 1;

// Chunk stream ids: the basic header encodes 2 to 65599.
inline constexpr int min_chunk_stream_id = 2;
inline constexpr int max_chunk_stream_id = 65599;
inline constexpr int max_one_byte_chunk_stream_id = 63;
inline constexpr int max_two_byte_chunk_stream_id = 319;

// Chunk header formats: what the message header of a chunk carries. Formats 1 to 3 take what they
// leave out from the chunk stream's previous header.
inline constexpr int format_full = 0;          // timestamp, length, type id, message stream id
inline constexpr int format_same_stream = 1;   // timestamp delta, length, type id
inline constexpr int format_time_only = 2;     // timestamp delta
inline constexpr int format_continuation = 3;  // nothing

// Message header sizes of formats 0 to 3, and the time field that announces an extended timestamp.
inline constexpr int message_header_size[4] = {11, 7, 3, 0};
inline constexpr uint32_t extended_time_marker = 0xFFFFFF;
inline constexpr int extended_time_size = 4;

// Incoming timestamps summing past this restart from 0.
inline constexpr int64_t timestamp_reset_above = 0x7FFF0000;

// What a publishing client accepts from its server: no message is longer than this, and the payload
// held at any time (the message being read plus the parts of interrupted ones) stays within it.
// A peer that goes beyond it breaks the connection.
inline constexpr int max_message_size = 1 << 20;
// Chunk streams and message streams whose last header is remembered; a peer that opens more breaks
// the connection.
inline constexpr size_t max_tracked_streams = 256;
// The assembly block kept between messages; larger ones are released after their message.
inline constexpr int kept_message_capacity = 4096;
// Received bytes are taken in slices of at most this size.
inline constexpr int input_slice = 4096;

// AMF0 values nest at most this deep (objects and arrays inside each other).
inline constexpr int max_amf_depth = 32;

// Acknowledgements of received media: at most one per this many seconds.
inline constexpr int ack_interval_seconds = 30;

// Message type ids.
enum message_type : int {
    type_set_chunk_size = 1,
    type_abort = 2,
    type_acknowledgement = 3,
    type_user_control = 4,
    type_window_ack_size = 5,
    type_set_peer_bandwidth = 6,
    type_audio = 8,
    type_video = 9,
    type_amf3_command = 17,
    type_amf0_data = 18,
    type_amf0_command = 20,
    type_aggregate = 22,
};

// User control events.
enum user_control_event : int {
    event_ping_request = 6,
    event_ping_response = 7,
};

// Chunk streams and message stream of the client's own messages.
inline constexpr int control_chunk_stream = 2;
inline constexpr int command_chunk_stream = 3;
inline constexpr int publish_chunk_stream = 4;

// Engine states.
enum engine_state : int {
    state_broken = -1,
    state_client_handshake = 0,
    state_server_handshake = 1,
    state_server_wait_c2 = 2,
    state_established = 3,
};

}  // namespace zorv::rtmp
