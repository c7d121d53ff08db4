// The NAL units of an H.264 frame whose every unit is led by a 4-byte start code 00 00 00 01
// (ITU-T H.264 Annex B). Emulation prevention keeps 00 00 00 out of every unit, so each start code
// found is a unit boundary.
#pragma once

#include <cstdint>
#include <cstring>

namespace zorv {

// The position of the first start code 00 00 00 01 that begins at or after `from`, or size.
inline uint32_t next_start_code(const uint8_t* data, uint32_t size, uint32_t from) {
    uint32_t at = from + 3;  // where the 01 of a code beginning at `from` lies
    while (at < size) {
        const void* one = std::memchr(data + at, 0x01, size - at);
        if (one == nullptr) {
            return size;
        }
        const uint32_t p = static_cast<uint32_t>(static_cast<const uint8_t*>(one) - data);
        if (data[p - 1] == 0 && data[p - 2] == 0 && data[p - 3] == 0) {
            return p - 3;
        }
        at = p + 1;
    }
    return size;
}

// Rewrites the frame in place into length-prefixed form (ISO/IEC 14496-15): the first four bytes,
// taken as a start code whatever they hold, and every later start code become the big-endian
// length of the unit behind them. size must be at least 4.
inline void start_codes_to_lengths(uint8_t* data, uint32_t size) {
    uint32_t at = 0;
    for (;;) {
        const uint32_t next = next_start_code(data, size, at + 4);
        const uint32_t length = next - at - 4;
        data[at] = static_cast<uint8_t>(length >> 24);
        data[at + 1] = static_cast<uint8_t>(length >> 16);
        data[at + 2] = static_cast<uint8_t>(length >> 8);
        data[at + 3] = static_cast<uint8_t>(length);
        if (next >= size) {
            return;
        }
        at = next;
    }
}

// Undoes start_codes_to_lengths: every length becomes 00 00 00 01 again.
inline void lengths_to_start_codes(uint8_t* data, uint32_t size) {
    uint32_t at = 0;
    while (size - at >= 4) {
        const uint32_t length = (uint32_t{data[at]} << 24) | (uint32_t{data[at + 1]} << 16) |
                                (uint32_t{data[at + 2]} << 8) | data[at + 3];
        data[at] = 0;
        data[at + 1] = 0;
        data[at + 2] = 0;
        data[at + 3] = 1;
        if (length > size - at - 4) {
            return;
        }
        at += 4 + length;
    }
}

}  // namespace zorv
