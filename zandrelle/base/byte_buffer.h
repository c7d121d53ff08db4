// A growable byte block, also used as a tagged item (".tmf" header items, packer output).
#pragma once

#include <cstdint>

namespace zorv {

struct byte_buffer {
    // Every block the buffer allocates is four bytes longer than its capacity.
    static constexpr unsigned spare_bytes = 4;

    uint8_t* data = nullptr;
    bool borrowed = false;  // the block belongs to someone else and is never freed here
    int capacity = 0;       // usable bytes of the block
    int length = 0;         // bytes in use
    int spare_word = 0;     // for the buffer's user
    int tag = 0;            // item tag
    int value = 0;          // item value for tags that carry a number
    int user_word = 0;
    void* user_pointer = nullptr;

    explicit byte_buffer(int item_tag = 0, int initial_capacity = 0);
    ~byte_buffer();
    byte_buffer(const byte_buffer&) = delete;
    byte_buffer& operator=(const byte_buffer&) = delete;

    // Room for a + b bytes. The content is kept; 0 on success, -1 when no block could be
    // allocated (the buffer is then unchanged).
    int reserve(unsigned a, unsigned b);

    // Room for headroom + n bytes with n in use (their content undefined): 0, or -1 when no block
    // could be allocated (the buffer is then unchanged).
    int prepare(unsigned headroom, unsigned n);

    // Copies length bytes to data + position and returns the new length (position + length).
    // Keeps the first min(position, old length) bytes when it grows; bytes between the old length
    // and position are left as they were. 0 for a null source or length 0; -1 when the block
    // cannot grow (the buffer is then unchanged).
    int write_at(const void* source, unsigned length, unsigned position);

private:
    // Replaces the block by one of new_capacity usable bytes holding the first `keep` bytes of the
    // old one, then writes `count` bytes of `source` at `position` (source may lie in the old block).
    int grow(unsigned new_capacity, unsigned keep, const void* source = nullptr, unsigned count = 0,
             unsigned position = 0);
};

}  // namespace zorv
