// The reader handle (zorv::reader, words in zorv.h) behind zorv_open_reader, the file-kind probe and
// its kinds; the accessors of a handle's H.264 and AAC configuration live in codec.
#pragma once

#include <cstdint>

#include "zandrelle/codec/track_config_source.h"  // reader_get_avc1_config, reader_get_mp4a_config
#include "zorv.h"

namespace zorv {

// Four-character codes, first character in the lowest byte.
constexpr int32_t fourcc_le(const char (&c)[5]) {
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint8_t>(c[0])) |
                                static_cast<uint32_t>(static_cast<uint8_t>(c[1])) << 8 |
                                static_cast<uint32_t>(static_cast<uint8_t>(c[2])) << 16 |
                                static_cast<uint32_t>(static_cast<uint8_t>(c[3])) << 24);
}

// Results of probe_media_kind.
enum media_kind : int32_t {
    media_kind_m3u8 = fourcc_le("m3u8"),
    media_kind_xml = fourcc_le("xml "),
    media_kind_tidx = fourcc_le("tidx"),
    media_kind_mp4 = fourcc_le("mp4 "),
    media_kind_mpg = fourcc_le("mpg "),
    media_kind_unread = -1,  // nothing could be read
    media_kind_unknown = -3,
};

// Reader kinds (handle word 10).
enum reader_kind : int {
    reader_kind_mp4 = 1,  // also ".tmf"
    reader_kind_mpg = 2,
};

// The type a private-data stream (type 6) of a TS program takes: what its descriptors say (0x81
// AC-3, 0x8A DTS), else AC-3.
inline int private_stream_type(uint32_t descriptor_value) {
    return descriptor_value < 1 ? STREAM_TYPE_AC3 : static_cast<int>(descriptor_value);
}

// Bytes of a file's head that the probe reads.
inline constexpr int probe_head_bytes = 1520;

// The kind of a file from its first `length` bytes; no byte past them is read. `out` goes to
// mpg_sniff and may be null.
int32_t probe_media_kind(const char* head, int length, int* out);

// The probe over a file's first probe_head_bytes bytes (-1 when it cannot be read or is empty).
int32_t probe_media_file(const char* path);

}  // namespace zorv
