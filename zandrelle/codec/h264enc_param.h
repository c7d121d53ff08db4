// The H.264 settings block (word numbers in zorv.h) and its defaults.
#pragma once

#include "zorv.h"

namespace zorv {

// Fills H264ENC_WORDS words with the defaults (the CPU word from the codec's CPU detection);
// a null block is left alone. Returns -1.
int h264enc_param_default(zorv_word* block);

}  // namespace zorv
