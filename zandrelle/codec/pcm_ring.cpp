/*
 * Runs a byte ring over a pcm_buffer with two positions and a fill count. Equal positions mean
 * either empty or full, and the fill tells which. A position may rest at the capacity itself
 * instead of 0; the next access then starts at the front of the block. Nothing here locks, so
 * threads sharing a ring must take turns.
 */
#include "zandrelle/codec/pcm_ring.h"

#include <algorithm>
#include <cstring>

namespace zorv {

unsigned ring_write(pcm_buffer& r, const uint8_t* data, unsigned n) {
    const unsigned capacity = r.capacity;
    n = std::min(n, capacity);
    if (n == 0 || r.data == nullptr) {
        return 0;
    }
    const auto write = static_cast<unsigned>(r.write_position);
    // Bytes up to the end of the block go first, the others to its front: capacity 8, position 6
    // and n 4 give first 2, wrap 2 and a new position of 2. At position 8 first is 0.
    const unsigned first = std::min(n, capacity - std::min(write, capacity));
    std::memcpy(r.data + write, data, first);
    const unsigned wrap = n - first;
    if (wrap > 0) {
        std::memcpy(r.data, data + first, wrap);
        r.write_position = static_cast<int>(wrap);
    } else {
        r.write_position = static_cast<int>(write + first);
    }
    r.fill = static_cast<int>(std::min<unsigned>(static_cast<unsigned>(r.fill) + n, capacity));
    const bool full = static_cast<unsigned>(r.fill) == capacity;
    // Once the ring is full the oldest byte lies right at the write position, so reading moves
    // there. With capacity 8 and both positions at 2 on a full ring, writing 3 bytes moves both to
    // 5.
    if (wrap == 0) {
        if (full && r.read_position < r.write_position) {
            r.read_position = r.write_position;
        }
    } else if (r.read_position < static_cast<int>(wrap) || full) {
        r.read_position = static_cast<int>(wrap);
    }
    return n;
}

unsigned ring_read(pcm_buffer& r, uint8_t* out, unsigned n) {
    if (n == 0 || r.data == nullptr || static_cast<unsigned>(r.fill) < n) {
        return 0;
    }
    const auto read = static_cast<unsigned>(r.read_position);
    // Held bytes lie in one piece here, and the fill check above keeps n within them; otherwise
    // they may run past the end of the block and are taken in two parts.
    if (r.read_position < r.write_position) {
        std::memcpy(out, r.data + read, n);
        r.read_position = static_cast<int>(read + n);
    } else {
        const unsigned first = std::min(n, r.capacity - std::min(read, r.capacity));
        std::memcpy(out, r.data + read, first);
        r.read_position = static_cast<int>(read + first);
        if (first < n) {
            std::memcpy(out + first, r.data, n - first);
            r.read_position = static_cast<int>(n - first);
        }
    }
    r.fill -= static_cast<int>(n);
    return n;
}

void ring_clear(pcm_buffer& r) {
    if (r.data != nullptr) {
        std::memset(r.data, 0, r.capacity);
    }
    r.fill = 0;
    r.write_position = 0;
    r.read_position = 0;
}

}  // namespace zorv
