// The audio encoder's AAC codec: AAC-LC frames with their 7-byte ADTS headers over the FAAC calls.
#pragma once

#include <cstdint>

#include "platform/faac/faac.h"

namespace zorv {

// The encoder handle and the two figures the library gave at open.
struct aac_wrapper {
    faacEncHandle encoder;
    unsigned long input_samples;  // 16-bit values per call, all channels together (1024 per channel)
    unsigned long max_output;     // bytes of the largest frame (768 per channel)
};

// The first call gives nothing while the codec fills its delay, and the first frame out decodes to
// the codec's 1024 samples of priming: the frame that comes out of call n carries the sound handed in
// at call n - 2, aac_codec_delay_samples sample frames earlier.
inline constexpr int aac_codec_delay_samples = 2048;

// The bandwidth class of a bitrate: 4961, 7441, 9922 or 14883 Hz up to 128000 b/s, -1 above (the
// bandwidth then comes from aac_table_bandwidth).
int aac_bandwidth_class(int bitrate);

// The bandwidth for a per-channel bitrate at a sample rate from the seven-row table, scaled to the
// rate; 0 (the codec chooses) when the bitrate lies beyond the table.
unsigned aac_table_bandwidth(unsigned long per_channel_bitrate, unsigned long sample_rate);

// Opens mono or stereo AAC-LC at a rate of 8000 Hz or more: MPEG version mpeg_version, the bitrate
// shared by the channels, bandwidth in Hz (below 1: from the table), mid/side allowed, no TNS,
// ADTS output. Null when the codec refuses the rate, the channels or the configuration.
aac_wrapper* aac_encoder_open(int channels, int sample_rate, int bitrate, int mpeg_version, int bandwidth);

// The figures of an open wrapper; 0 for null.
int aac_encoder_input_samples(const aac_wrapper* wrapper);
int aac_encoder_max_output(const aac_wrapper* wrapper);

// Encodes count 16-bit interleaved values (one codec frame) into output: the bytes written, 0 while
// the codec fills its delay, or a negative result (-1 for a null wrapper).
int aac_encoder_encode(aac_wrapper* wrapper, const int16_t* samples, int count, uint8_t* output, int output_size);

// Closes the codec and frees the wrapper; null is ignored.
void aac_encoder_close(aac_wrapper* wrapper);

}  // namespace zorv
