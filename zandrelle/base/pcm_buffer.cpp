/*
 * Owns one zeroed heap block, which reset replaces whole and the destructor frees.
 */
#include "zandrelle/base/pcm_buffer.h"

#include <cstdlib>

namespace zorv {

pcm_buffer::pcm_buffer(unsigned size) { reset(size); }

pcm_buffer::~pcm_buffer() { std::free(data); }

void pcm_buffer::reset(unsigned size) {
    // The constructor arrives here with data still null, which free accepts.
    std::free(data);
    data = size > 0 ? static_cast<uint8_t*>(std::calloc(size, 1)) : nullptr;
    capacity = data != nullptr ? size : 0;
    fill = 0;
    write_position = 0;
    read_position = 0;
}

}  // namespace zorv
