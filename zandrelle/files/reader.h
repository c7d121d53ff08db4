// The reader handle (zorv::reader, words in zorv.h) behind zorv_open_reader, the file-kind probe and
// the accessors that read a handle's H.264 and AAC configuration.
#pragma once

#include <cstdint>

#include "zandrelle/base/byte_buffer.h"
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

// Bytes of a file's head that the probe reads.
inline constexpr int probe_head_bytes = 1520;

// The kind of a file from its first `length` bytes; no byte past them is read. `out` goes to
// mpg_sniff and may be null.
int32_t probe_media_kind(const char* head, int length, int* out);

// The probe over a file's first probe_head_bytes bytes (-1 when it cannot be read or is empty).
int32_t probe_media_file(const char* path);

// For a kind-1 handle: the first "avc1" track's avcC split into SPS and PPS without start codes
// (avcc_to_annexb's result). The buffers are untouched (result -1) when there is no such track.
int reader_get_avc1_config(const zorv_word* reader, byte_buffer* sps, byte_buffer* pps);

// For a kind-1 handle: the first "mp4a" track's AudioSpecificConfig copied into `config`; its length,
// 0 when the track has none; -1 (buffer untouched) when there is no such track or no memory.
int reader_get_mp4a_config(const zorv_word* reader, byte_buffer* config);

}  // namespace zorv
