/*
 * Builds RTMP chunk headers and whole chunked messages in buffers the caller supplies, keeping no
 * state between calls. The chunk stream id decides the size of the basic header, and the format
 * decides which message fields follow it. The header writer validates everything first, then
 * writes; the message writer builds on it and splits the body into chunks.
 */
#include "zandrelle/stream/rtmp_chunk_header.h"

#include <algorithm>

#include "zandrelle/base/byte_sink.h"
#include "zandrelle/stream/rtmp_constants.h"

namespace zorv {

int basic_header_size(int chunk_stream_id) {
    if (chunk_stream_id < rtmp::min_chunk_stream_id || chunk_stream_id > rtmp::max_chunk_stream_id) {
        return 0;
    }
    if (chunk_stream_id <= rtmp::max_one_byte_chunk_stream_id) {
        return 1;
    }
    // One offset byte above 64 reaches 64 + 255 = 319, and two reach 64 + 65535 = 65599.
    return chunk_stream_id <= rtmp::max_two_byte_chunk_stream_id ? 2 : 3;
}

int write_basic_header(uint8_t* out, int format, int chunk_stream_id) {
    const int size = basic_header_size(chunk_stream_id);
    // The format fills the top two bits. The low six hold the id itself, or 0 or 1 to mark the
    // two- and three-byte forms, which is why ids start at 2.
    const uint32_t f = static_cast<uint32_t>(format & 3) << 6;
    const uint32_t c = static_cast<uint32_t>(chunk_stream_id);
    switch (size) {
        case 1:
            out[0] = static_cast<uint8_t>(f | c);
            break;
        case 2:
            out[0] = static_cast<uint8_t>(f);
            out[1] = static_cast<uint8_t>(c - 64);
            break;
        case 3:
            out[0] = static_cast<uint8_t>(f | 1);
            // The offset goes low byte first: id 1000 with format 0 gives 936, or 0x3A8, written
            // as 01 A8 03.
            out[1] = static_cast<uint8_t>((c - 64) & 0xFF);
            out[2] = static_cast<uint8_t>((c - 64) >> 8);
            break;
        default:
            break;
    }
    return size;
}

int write_chunk_header(uint8_t* out, int capacity, const rtmp_chunk_header* header, int type_id) {
    // The format must be in range before it indexes message_header_size below.
    if (out == nullptr || header == nullptr || header->format < 0 || header->format > 3) {
        return -1;
    }
    const int format = header->format;
    const int basic = basic_header_size(header->chunk_stream_id);
    const int size = basic + rtmp::message_header_size[format];
    // Only the fields a format writes are checked.
    const bool time_ok = format > 2 || (header->timestamp >= 0 &&
                                        static_cast<uint32_t>(header->timestamp) < rtmp::extended_time_marker);
    const bool length_ok = format > 1 || (header->length >= 0 && header->length <= 0xFFFFFF);
    const bool type_ok = format > 1 || (type_id >= 0 && type_id <= 255);
    // A basic size of 0 means the id cannot be carried. Testing everything here, ahead of the
    // first write, leaves out untouched on failure.
    if (basic == 0 || capacity < size || !time_ok || !length_ok || !type_ok) {
        return -1;
    }
    byte_sink sink(out + write_basic_header(out, format, header->chunk_stream_id), static_cast<size_t>(size - basic));
    if (format <= 2) {
        sink.wb24(static_cast<uint32_t>(header->timestamp));  // timestamp (format 0) or delta
    }
    if (format <= 1) {
        sink.wb24(static_cast<uint32_t>(header->length));
        sink.w8(static_cast<uint32_t>(type_id));
    }
    if (format == 0) {
        sink.wl32(static_cast<uint32_t>(header->stream_id));
    }
    return size;
}

int write_chunk_header(uint8_t* out, int capacity, const rtmp_chunk_header* header) {
    // The null test comes first because type_id is read from the record.
    return header == nullptr ? -1 : write_chunk_header(out, capacity, header, header->type_id);
}

int write_chunked_message(uint8_t* out, int capacity, const rtmp_chunk_header* header, int type_id,
                          const uint8_t* body, int length, int chunk_size) {
    if (chunk_size < 1 || length < 0 || (length > 0 && body == nullptr)) {
        return -1;
    }
    const int n = write_chunk_header(out, capacity, header, type_id);
    if (n < 0) {
        return -1;
    }
    uint8_t continuation[3];
    // A successful header write has already proved the record non-null and its id valid, so this
    // size is 1 to 3.
    const int continuation_size = write_basic_header(continuation, 3, header->chunk_stream_id);
    byte_sink sink(out + n, static_cast<size_t>(capacity - n));
    // With format 0, id 4, length 300 and chunk size 128, the pieces are 128, 128 and 44: 12
    // header bytes, 300 body bytes and two continuation bytes make 314. An empty body leaves just
    // the header.
    for (int done = 0; done < length;) {
        if (done > 0) {
            sink.bytes(continuation, static_cast<size_t>(continuation_size));
        }
        const int piece = std::min(chunk_size, length - done);
        sink.bytes(body + done, static_cast<size_t>(piece));
        done += piece;
    }
    // Room for the body is not tested piece by piece; the sink's state decides once, here.
    return sink.ok() ? n + static_cast<int>(sink.size()) : -1;
}

}  // namespace zorv
