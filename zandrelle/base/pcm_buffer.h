// A zeroed sample block with ring-buffer bookkeeping (the audio code uses it as a byte ring).
#pragma once

#include <cstdint>

namespace zorv {

struct pcm_buffer {
    uint8_t* data = nullptr;
    unsigned capacity = 0;  // bytes of the block; 0 when it could not be allocated
    int fill = 0;           // bytes held
    int write_position = 0;
    int read_position = 0;

    explicit pcm_buffer(unsigned size = 0);
    ~pcm_buffer();
    pcm_buffer(const pcm_buffer&) = delete;
    pcm_buffer& operator=(const pcm_buffer&) = delete;

    // Frees the block and allocates size zeroed bytes (none for 0), with empty bookkeeping.
    void reset(unsigned size);
};

}  // namespace zorv
