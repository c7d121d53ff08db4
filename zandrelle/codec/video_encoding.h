// The video encode path behind zorv_encode_videoframe.
#pragma once

#include <cstdint>

#include "zandrelle/codec/any_encoder.h"

namespace zorv {

// zorv_encode_videoframe on the encoder object.
int encode_videoframe(any_encoder* encoder, zorv_word* param, av_picture* picture);

// Milliseconds of a 90 kHz stamp, rounded down (so -1 tick is -1 ms).
int64_t ticks_to_ms(int64_t ticks);

}  // namespace zorv
