// A pcm_buffer used as a byte ring: writes that overflow drop the oldest bytes, reads take whole
// requests or nothing.
#pragma once

#include <cstdint>

#include "zandrelle/base/pcm_buffer.h"

namespace zorv {

// Appends n bytes, cut to the capacity. On overflow the oldest bytes are lost and reading resumes at
// the oldest byte still held. Returns the bytes stored.
unsigned ring_write(pcm_buffer& ring, const uint8_t* data, unsigned n);

// Takes the n oldest bytes into out: n, or 0 (nothing taken) when fewer are held.
unsigned ring_read(pcm_buffer& ring, uint8_t* out, unsigned n);

// Empties the ring and zeroes its block.
void ring_clear(pcm_buffer& ring);

}  // namespace zorv
