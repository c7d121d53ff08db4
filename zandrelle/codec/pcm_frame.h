// pcm_frame: one block of 16-bit PCM, seven record words.
#pragma once

#include "zorv.h"

namespace zorv {

enum pcm_frame_word {
    PCM_FRAME_CHANNELS = 0,
    PCM_FRAME_SAMPLE_RATE = 1,
    PCM_FRAME_SPARE = 2,
    PCM_FRAME_STAMP_MS = 3,
    PCM_FRAME_SPARE_2 = 4,
    PCM_FRAME_LENGTH = 5,  // bytes
    PCM_FRAME_DATA = 6,    // address of the samples
    PCM_FRAME_WORDS = 7,
};

// Words 0 to 4 become 0, the length `size` and the data a new malloc block of size bytes (null for
// size 0) which the caller frees. Returns the data address; null for a null frame, size 0 or a
// failed allocation (the length is then 0).
void* init_pcm_frame(zorv_word* frame, unsigned size);

}  // namespace zorv
