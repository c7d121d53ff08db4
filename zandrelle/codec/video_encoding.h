// The video encode path behind zorv_encode_videoframe.
#pragma once

#include <cstdint>

#include "zandrelle/codec/any_encoder.h"

namespace zorv {

// zorv_encode_videoframe on the encoder object.
int encode_videoframe(any_encoder* encoder, zorv_word* param, av_picture* picture);

// Cuts the front of the n bytes of a frame at buffer + *offset (every unit behind 00 00 00 01): a
// leading access unit delimiter of a frame longer than 6 bytes, and for an IDR picture (odd key)
// the SEI, SPS and PPS units in front of its slice (the encoder keeps the sets for the packers); a
// frame's last unit always stays. Moves *offset and returns the bytes left.
int cut_frame_front(const uint8_t* buffer, int* offset, int n, int key);

// Milliseconds of a 90 kHz stamp, rounded down (so -1 tick is -1 ms).
int64_t ticks_to_ms(int64_t ticks);

}  // namespace zorv
