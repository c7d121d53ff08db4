// What the decoders' initialisation reads of a reader object: the configuration bytes of the first
// track of a codec. The object in word 7 of a kind-1 reader handle is stored as a pointer to this
// interface.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "zandrelle/base/byte_buffer.h"
#include "zorv.h"

namespace zorv {

class track_config_source {
public:
    virtual ~track_config_source() = default;

    // The first track whose codec is `codec`: for "avc1" its config (an avcC record), for "mp4a" its
    // audio_config (an AudioSpecificConfig); empty bytes when the track has none. No value when no
    // track has the codec. The bytes stay the reader's and live as long as it does.
    virtual std::optional<std::span<const uint8_t>> first_track_config(const char* codec) const = 0;
};

// The configuration source of a kind-1 reader handle (zorv::reader, word 7), else null.
const track_config_source* reader_config_source(const zorv_word* reader);

// For a kind-1 handle: the first "avc1" track's avcC split into SPS and PPS without start codes
// (avcc_to_annexb's result). The buffers are untouched (result -1) for a null handle, another kind,
// no reader object or no such track.
int reader_get_avc1_config(const zorv_word* reader, byte_buffer* sps, byte_buffer* pps);

// For a kind-1 handle: the first "mp4a" track's AudioSpecificConfig copied into `config`; its length,
// 0 when the track has none; -1 (buffer untouched) as reader_get_avc1_config, or when it cannot grow.
int reader_get_mp4a_config(const zorv_word* reader, byte_buffer* config);

}  // namespace zorv
