// The extensible wave format of a shared-mode endpoint's mix, and the PCM formats built from it.
#pragma once

#include <cstdint>

namespace platform::audio {

constexpr uint16_t wave_tag_pcm = 1;
constexpr uint16_t wave_tag_ieee_float = 3;
constexpr uint16_t wave_tag_extensible = 0xFFFE;
constexpr uint16_t wave_extensible_extra_bytes = 22;
constexpr uint32_t speaker_front_left = 0x1;
constexpr uint32_t speaker_front_right = 0x2;
constexpr uint32_t speaker_front_center = 0x4;

enum class sample_subformat : uint8_t { none, pcm, ieee_float };

// The fields of an extensible wave format; `subformat` stands for its subformat GUID.
struct wave_format_extensible {
    uint16_t format_tag = 0;
    uint16_t channels = 0;
    uint32_t samples_per_sec = 0;
    uint32_t avg_bytes_per_sec = 0;
    uint16_t block_align = 0;
    uint16_t bits_per_sample = 0;
    uint16_t extra_size = 0;
    uint16_t valid_bits_per_sample = 0;
    uint32_t channel_mask = 0;
    sample_subformat subformat = sample_subformat::none;
};

// An extensible format of `channels` interleaved samples of `bits` (16-bit PCM or 32-bit float).
wave_format_extensible make_extensible_format(sample_subformat subformat, uint32_t rate, uint16_t channels,
                                              uint16_t bits, uint32_t channel_mask);

}  // namespace platform::audio
