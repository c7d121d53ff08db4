// The ".tmf" recording format: a fixed-length header of type-length-value items, then the frames,
// each behind a 32-byte header that begins with "frm " and padded with 0xFF to a multiple of 16
// bytes. Every number in the file is unsigned and big-endian.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "zandrelle/base/byte_buffer.h"
#include "zandrelle/base/byte_reader.h"

namespace zorv {

// File header: "tmff", the version byte, the header length L (24 bits, counted from offset 0),
// then the items from byte 8, then zeros up to L.
inline constexpr uint8_t tmf_magic[4] = {'t', 'm', 'f', 'f'};
inline constexpr uint8_t tmf_version = 2;          // every file written here; 1 is also read
inline constexpr unsigned tmf_header_prefix = 8;   // magic, version, length
inline constexpr unsigned tmf_header_length = 1024;  // what the writer export creates
inline constexpr unsigned tmf_min_header_length = 8;       // accepted by open
inline constexpr unsigned tmf_max_header_length = 512000;  // accepted by open
inline constexpr unsigned tmf_max_item_bytes = 255;        // one length byte

// Frame header: "frm ", frame length (32 + payload), header size, 1, stream, key, reserved, PTS,
// DTS, the frame's file offset / 16.
inline constexpr uint8_t tmf_frame_magic[4] = {'f', 'r', 'm', ' '};
inline constexpr unsigned tmf_frame_header_size = 32;
inline constexpr unsigned tmf_min_frame_header_size = 32;   // a smaller item 2 cannot hold the fields
inline constexpr unsigned tmf_max_frame_header_size = 512;
inline constexpr unsigned tmf_alignment = 16;
inline constexpr uint8_t tmf_pad_byte = 0xFF;

// The most bytes a frame adds to the file beyond its payload: its header and up to 15 padding bytes.
inline constexpr unsigned tmf_frame_overhead = tmf_frame_header_size + tmf_alignment - 1;

// The largest file the stored offsets can describe: item 1 holds a file offset in 32 bits, so no
// byte of a recording may lie at 2^32 or beyond. A write that would pass it is refused.
inline constexpr uint64_t tmf_max_file_bytes = 0xFFFFFFFFull;

// The largest payload one frame may carry, written or read. Encoded frames are far smaller; the
// bound keeps a damaged length from driving a huge allocation.
inline constexpr uint32_t tmf_max_payload = 64u << 20;

// Stream bytes of the frame header.
enum tmf_stream : uint8_t {
    tmf_stream_audio = 1,
    tmf_stream_video = 2,
};

// Header item types. 1 to 6 are the fixed items (numeric, kept in tmf_header_info); 7 and above
// form the item list.
enum tmf_item_type : uint8_t {
    tmf_item_end = 0,
    tmf_item_filesize = 1,      // offset reached by the last block write before the header rewrite
    tmf_item_frame_header = 2,  // frame header size: 32
    tmf_item_duration = 3,      // largest minus smallest PTS, ms; only when above 0
    tmf_item_audio_frames = 4,
    tmf_item_video_frames = 5,
    tmf_item_other_frames = 6,
    tmf_item_audio_timescale = 7,
    tmf_item_movie_timescale = 8,
    tmf_item_audio_codec = 16,  // stream_type code
    tmf_item_channels = 17,
    tmf_item_samplerate = 18,
    tmf_item_audio_bitrate = 19,
    tmf_item_audio_config = 20,  // bytes: AudioSpecificConfig (ISO/IEC 14496-3)
    tmf_item_video_codec = 32,   // stream_type code
    tmf_item_width = 33,
    tmf_item_height = 34,
    tmf_item_sps = 35,  // bytes: one NAL unit without start code
    tmf_item_pps = 36,  // bytes: one NAL unit without start code
    tmf_item_video_config = 37,  // bytes: MPEG-4 Visual decoder configuration
    tmf_item_h263_profile = 38,
    tmf_item_h263_level = 39,
};
inline constexpr uint8_t tmf_first_list_item = 7;
inline constexpr uint8_t tmf_numeric_item_bytes = 4;

// Item types whose value is a byte string; the others are numbers.
constexpr bool tmf_is_bytes_item(int type) {
    return type == tmf_item_audio_config || type == tmf_item_sps || type == tmf_item_pps ||
           type == tmf_item_video_config;
}

// The ordered, owned item list of a recording's header: each buffer's tag is the item type; it holds
// either bytes or (written as a 4-byte number) its value word. Items read from a file hold their
// value bytes.
using header_item_list = std::vector<std::unique_ptr<byte_buffer>>;

// The number held by an item read from a file: its 1 to 4 value bytes, big-endian. False when the
// item holds no bytes or more than four.
bool tmf_item_number(const byte_buffer& item, uint32_t* value);

// Padding after a frame of this payload length: 0 to 15 bytes.
constexpr unsigned tmf_padding(uint32_t payload) {
    return (tmf_alignment - (tmf_frame_header_size + payload) % tmf_alignment) % tmf_alignment;
}

}  // namespace zorv
