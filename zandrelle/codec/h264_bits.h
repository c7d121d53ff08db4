// Start-code scans over H.264, MPEG-4 Visual, MPEG-2 video and H.263 data, and the conversion of an
// H.264 decoder configuration record (ISO/IEC 14496-15 avcC) into start-code form.
//
// Positions are offsets from the start of the caller's buffer. A scan from `start` over `length`
// bytes looks at data[start] .. data[start + length - 1] and never outside. For H.264 a start code
// is the four bytes 00 00 00 01: a three-byte 00 00 01 not preceded by 00 is not seen.
#pragma once

#include <cstdint>

#include "zandrelle/base/byte_buffer.h"

namespace zorv {

// Results of avcc_to_annexb.
enum avcc_result : int {
    avcc_ok = 1,
    avcc_too_short = -1,   // the record does not hold its SPS, PPS count, PPS length and PPS
    avcc_not_version_1 = -2,
    avcc_no_memory = -3,   // an output buffer could not grow
};

// Splits a record holding one SPS and one PPS (the SPS count is not read, and the byte after the
// SPS is taken as the PPS count) into the two buffers. With start codes, each buffer is first set
// to 00 00 00 01; without, the units are appended to what the buffers hold. The buffers are left
// untouched when the record is refused.
int avcc_to_annexb(const uint8_t* record, int size, byte_buffer& sps, byte_buffer& pps, bool with_start_codes);

// out = 00 00 00 01, SPS, 00 00 00 01, PPS. 0, or -1 when out could not grow.
int annexb_sps_pps(byte_buffer& out, const byte_buffer& sps, const byte_buffer& pps);

// 1 when the buffer holds a key picture, writing the offset of its start code where offset is not
// null; 0 otherwise. The last 4 bytes are never taken into the window, so a code there is not seen.
//   27 H.264: 00 00 00 01 followed by an IDR slice (5) or an SPS (7);
//   192 H.263: a picture start code with an intra picture-coding-type bit;
//   16 MPEG-4 Visual: 00 00 01, any code byte, then a byte whose top two bits are 0 (a VOP of
//      coding type I);
//   2 MPEG-2 video: a picture start code 00 00 01 00 with picture_coding_type I.
// Any other stream type gives 0.
int find_keyframe(int stream_type, const uint8_t* data, int length, unsigned* offset);

// The position of the first 4-byte window in the range with (window & mask) == pattern, or -1.
// The last 4 bytes of the range are never taken into the window.
int find_start_pattern(const uint8_t* data, int length, int start, uint32_t pattern, uint32_t mask);

// The position of the first start code of the stream type in the range, or -1:
// 27: 00 00 00 01; 192: the 22-bit H.263 picture start code; 16: 00 00 01; 2: 00 00 01 B3 or
// 00 00 01 00. Other stream types give -1.
int find_start_code(int stream_type, const uint8_t* data, int length, int start);

// The position of the first H.264 start code in the range, or -1. nal_length (when not null)
// receives the unit's length with its start code: up to the next start code, or when there is
// none, to the end of the range (need_end clear) or the result is -1 (need_end set).
int find_next_nal(const uint8_t* data, int length, int start, int* nal_length, bool need_end);

// Walks the H.264 units of the range: 1 at the first IDR slice, 0 at the first SPS or PPS, -1
// when it meets neither.
int h264_find_idr(const uint8_t* data, int length, int start);

}  // namespace zorv
