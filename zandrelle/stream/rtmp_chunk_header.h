// RTMP chunk headers: the header record, the header writers and the writer of a whole chunked
// message (the RTMP chunk format: a basic header of 1 to 3 bytes, then a message header of format 0
// to 3).
#pragma once

#include <cstdint>

namespace zorv {

struct rtmp_chunk_header {
    int32_t format = 0;           // 0-3
    int32_t chunk_stream_id = 0;  // 2 to 65599
    int32_t timestamp = 0;        // absolute ms; the reader's raw copy holds the 24-bit time field here
    int32_t length = 0;           // message length in bytes
    int32_t type_id = 0;          // message type id
    int32_t stream_id = 0;        // message stream id
};

// The basic header of (format, chunk stream id) at out (at least 3 bytes): 1 byte for ids 2-63,
// 2 bytes for 64-319, 3 bytes for 320-65599. Returns the bytes written; 0 (nothing written) for an
// id the basic header cannot carry.
int write_basic_header(uint8_t* out, int format, int chunk_stream_id);

// The chunk header of a message's first chunk, taking format, chunk stream id, timestamp (the delta
// for formats 1 and 2), length and message stream id from the record and the type id from the
// argument. Formats 0, 1, 2 and 3 add 11, 7, 3 and 0 bytes to the basic header: 12, 8, 4 and 1 bytes
// for chunk stream ids below 64. Numbers are big-endian, the message stream id little-endian.
// Returns the bytes written, or -1 (nothing written) when the header does not fit capacity or a
// field cannot be carried: times are 0 to 0xFFFFFE (there is no extended timestamp), lengths up to
// 0xFFFFFF, type ids up to 255.
int write_chunk_header(uint8_t* out, int capacity, const rtmp_chunk_header* header, int type_id);
// The same with the record's own type id.
int write_chunk_header(uint8_t* out, int capacity, const rtmp_chunk_header* header);

// Bytes of the basic header for a chunk stream id (0 when it cannot be carried).
int basic_header_size(int chunk_stream_id);

// A whole message at out: the chunk header as write_chunk_header writes it, then the length bytes of
// body in chunks of chunk_size bytes, with a format-3 basic header in front of every chunk after the
// first. Returns the bytes written, or -1 when the header cannot be written, the message does not
// fit capacity or chunk_size is below 1 (what the block then holds is of no use).
int write_chunked_message(uint8_t* out, int capacity, const rtmp_chunk_header* header, int type_id,
                          const uint8_t* body, int length, int chunk_size);

}  // namespace zorv
