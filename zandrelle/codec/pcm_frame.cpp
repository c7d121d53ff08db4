/*
 * Prepares a pcm_frame record with a malloc block for its samples; the length word follows the
 * allocation's outcome, so it is above 0 only when there is data.
 */
#include "zandrelle/codec/pcm_frame.h"

#include <cstdlib>

namespace zorv {

void* init_pcm_frame(zorv_word* frame, unsigned size) {
    if (frame == nullptr) {
        return nullptr;
    }
    for (int word = PCM_FRAME_CHANNELS; word <= PCM_FRAME_SPARE_2; ++word) {
        frame[word] = 0;
    }
    void* data = size > 0 ? std::malloc(size) : nullptr;
    frame[PCM_FRAME_LENGTH] = data != nullptr ? static_cast<zorv_word>(size) : 0;
    frame[PCM_FRAME_DATA] = reinterpret_cast<zorv_word>(data);
    return data;
}

}  // namespace zorv
