// The ADTS header in front of each AAC frame (ISO/IEC 14496-3 1.A.2.2).
#pragma once

#include <cstdint>

namespace platform {

inline constexpr int adts_header_bytes = 7;        // protection_absent = 1: no CRC
inline constexpr int adts_max_frame_bytes = 8191;  // aac_frame_length is 13 bits

// The sampling_frequency_index of a rate (ISO/IEC 14496-3 1.6.3.4), or -1 for a rate without one.
int adts_rate_index(unsigned long sample_rate);

// Writes the 7 header bytes of a frame of frame_bytes bytes, header included: `id` 0 for MPEG-4 and
// 1 for MPEG-2, AAC object type `object_type` (2 for LC), channel configuration `channels`,
// buffer fullness 0x7FF (variable rate), one raw data block.
void write_adts_header(uint8_t* out, int id, int object_type, int rate_index, int channels, int frame_bytes);

}  // namespace platform
