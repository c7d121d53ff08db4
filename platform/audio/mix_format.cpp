/*
 * Fills an extensible wave format from a sample type, rate, channel count and bit width, deriving
 * the frame size and byte rate.
 */
#include "platform/audio/mix_format.h"

namespace platform::audio {

wave_format_extensible make_extensible_format(sample_subformat subformat, uint32_t rate, uint16_t channels,
                                              uint16_t bits, uint32_t channel_mask) {
    wave_format_extensible format;
    format.format_tag = wave_tag_extensible;
    format.channels = channels;
    format.samples_per_sec = rate;
    // The byte rate below needs this first: 2 channels of 16 bits give 4, so 192000 at 48000 Hz.
    format.block_align = static_cast<uint16_t>(channels * bits / 8);
    format.avg_bytes_per_sec = rate * format.block_align;
    format.bits_per_sample = bits;
    format.extra_size = wave_extensible_extra_bytes;
    format.valid_bits_per_sample = bits;
    format.channel_mask = channel_mask;
    format.subformat = subformat;
    return format;
}

}  // namespace platform::audio
