// AAC sampling frequencies (ISO/IEC 14496-3 1.6.3.4) and the ADTS header (ISO/IEC 14496-3 1.A.2).
#pragma once

#include <cstdint>

namespace zorv {

// Indexed by the 4-bit sampling-frequency index; the last three entries are 0.
extern const int aac_sampling_frequencies[16];

// The rate of an index, -1 outside 0..15.
int aac_samplerate(int index);

// The first index holding the rate, -1 when none (a rate of 0 gives 13).
int aac_samplerate_index(int rate);

// Reads the fixed and variable header of an ADTS frame: returns aac_frame_length (which counts the
// header) and writes the rate and the channel configuration where the pointers are not null.
// -1 when fewer than 7 bytes are given. The sync word and the other fields are not examined.
int adts_parse_header(const uint8_t* data, int length, int* rate, int* channels);

}  // namespace zorv
