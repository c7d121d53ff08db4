/*
 * Keeps a malloc'd byte block whose capacity leaves out the four spare bytes. Reserving, preparing
 * and writing share one growth routine, which fills a new block before releasing the old one. The
 * length changes only after growth has succeeded, so a failed allocation leaves the buffer as it
 * was.
 */
#include "zandrelle/base/byte_buffer.h"

#include <climits>
#include <cstdlib>
#include <cstring>

namespace zorv {

byte_buffer::byte_buffer(int item_tag, int initial_capacity) : tag(item_tag) {
    if (initial_capacity > 0) {
        data = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(initial_capacity) + spare_bytes));
        if (data != nullptr) {
            capacity = initial_capacity;
        }
    }
}

byte_buffer::~byte_buffer() {
    if (!borrowed) {
        std::free(data);
    }
}

int byte_buffer::grow(unsigned new_capacity, unsigned keep, const void* source, unsigned count,
                      unsigned position) {
    if (new_capacity > static_cast<unsigned>(INT_MAX) - spare_bytes) {
        return -1;
    }
    auto* block = static_cast<uint8_t*>(std::malloc(size_t{new_capacity} + spare_bytes));
    if (block == nullptr) {
        return -1;
    }
    if (keep > 0 && data != nullptr) {
        std::memcpy(block, data, keep);
    }
    if (count > 0) {
        std::memcpy(block + position, source, count);
    }
    // Released only after both copies, because source may point into this block; a borrowed block
    // stays with its owner.
    if (!borrowed) {
        std::free(data);
    }
    data = block;
    borrowed = false;
    capacity = static_cast<int>(new_capacity);
    return 0;
}

int byte_buffer::reserve(unsigned a, unsigned b) {
    // Summed in 64 bits: 0xFFFFFFFF + 1 would wrap to 0 in unsigned and be reported as success.
    const unsigned long long n = static_cast<unsigned long long>(a) + b;
    if (n == 0 || n <= static_cast<unsigned>(capacity)) {
        return 0;
    }
    if (n > UINT_MAX) {
        return -1;
    }
    return grow(static_cast<unsigned>(n), static_cast<unsigned>(length));
}

int byte_buffer::prepare(unsigned headroom, unsigned n) {
    const unsigned long long total = static_cast<unsigned long long>(headroom) + n;
    if (total > static_cast<unsigned>(capacity)) {
        if (total > UINT_MAX || grow(static_cast<unsigned>(total), 0) != 0) {
            return -1;
        }
    }
    length = static_cast<int>(n);
    return 0;
}

int byte_buffer::write_at(const void* source, unsigned count, unsigned position) {
    if (source == nullptr || count == 0) {
        return 0;
    }
    const unsigned long long end = static_cast<unsigned long long>(position) + count;
    if (end > static_cast<unsigned>(INT_MAX) - spare_bytes) {
        return -1;
    }
    // An exact fit also reallocates: at capacity 10, writing 4 bytes at 6 ends at 10 and makes a
    // new block of 10.
    if (data == nullptr || static_cast<unsigned long long>(capacity) <= end) {
        const unsigned keep = position < static_cast<unsigned>(length) ? position : static_cast<unsigned>(length);
        if (grow(static_cast<unsigned>(end), keep, source, count, position) != 0) {
            return -1;
        }
    } else {
        std::memmove(data + position, source, count);
    }
    // The end of the write becomes the length even if that shortens the content: 2 bytes at 0 turn
    // length 10 into 2.
    length = static_cast<int>(end);
    return length;
}

}  // namespace zorv
