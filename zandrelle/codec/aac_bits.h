// AAC sampling frequencies (ISO/IEC 14496-3 1.6.3.4) and the ADTS header (ISO/IEC 14496-3 1.A.2).
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/faac/adts.h"

namespace zorv {

// The ADTS header without a CRC (protection_absent 1), as every AAC encoder of the library writes
// it, is platform::adts_header_bytes long (platform/faac/adts.h, included here for every layer
// above). A CRC after the header (protection_absent 0) adds this many bytes.
inline constexpr unsigned adts_crc_bytes = 2;

// Indexed by the 4-bit sampling-frequency index; the last three entries are 0.
extern const int aac_sampling_frequencies[16];

// The rate of an index, -1 outside 0..15.
int aac_samplerate(int index);

// The first index holding the rate, -1 when none (a rate of 0 gives 13).
int aac_samplerate_index(int rate);

// The 4-bit sampling-frequency index of an AAC sample rate, or -1 when the rate has none (the
// reserved indexes 13 and 14 and the escape 15 are no rate).
int aac_frequency_index(int sample_rate);

// The length of the ADTS header at data: 7, or 9 when a CRC follows (protection_absent 0); 0 when
// the bytes are no ADTS header (no sync word 0xFFF with layer 0, or fewer bytes than the header).
unsigned adts_header_length(const uint8_t* data, size_t length);

// Reads the fixed and variable header of an ADTS frame: returns aac_frame_length (which counts the
// header) and writes the rate and the channel configuration where the pointers are not null.
// -1 when fewer than 7 bytes are given. The sync word and the other fields are not examined.
int adts_parse_header(const uint8_t* data, int length, int* rate, int* channels);

// The two-byte AudioSpecificConfig (ISO/IEC 14496-3 1.6.2.1) of an object type, a 4-bit
// sampling-frequency index and a channel configuration.
void aac_audio_specific_config(int object_type, int frequency_index, int channel_config, uint8_t out[2]);

// The AudioSpecificConfig that an ADTS header describes (its profile, rate index and channel
// configuration); false when fewer than 7 bytes are given.
bool adts_audio_specific_config(const uint8_t* data, int length, uint8_t out[2]);

}  // namespace zorv
