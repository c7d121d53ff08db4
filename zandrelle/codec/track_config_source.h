// What the decoders' initialisation reads of a reader object: the configuration bytes of the first
// track of a codec. The object in word 7 of a kind-1 reader handle is stored as a pointer to this
// interface.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace zorv {

class track_config_source {
public:
    virtual ~track_config_source() = default;

    // The first track whose codec is `codec`: for "avc1" its config (an avcC record), for "mp4a" its
    // audio_config (an AudioSpecificConfig); empty bytes when the track has none. No value when no
    // track has the codec. The bytes stay the reader's and live as long as it does.
    virtual std::optional<std::span<const uint8_t>> first_track_config(const char* codec) const = 0;
};

}  // namespace zorv
