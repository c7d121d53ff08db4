// The NAL units of H.264 frames in start-code form (ITU-T H.264 Annex B). Emulation prevention
// keeps 00 00 00 and 00 00 01 out of every unit, so each start code found is a unit boundary.
// The frames the library's own encoder writes lead every unit with 00 00 00 01; frames from
// elsewhere may use the three-byte form, which for_each_nal_unit accepts too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "zandrelle/base/byte_reader.h"
#include "zandrelle/base/byte_sink.h"

namespace zorv {

// The bytes of the start code 00 00 00 01 that the library writes in front of every unit.
inline constexpr int start_code_length = 4;

// True when the bytes begin with a start code, 00 00 00 01 or 00 00 01.
inline bool starts_with_start_code(const uint8_t* data, size_t size) {
    return (size >= 4 && data[0] == 0 && data[1] == 0 && data[2] == 0 && data[3] == 1) ||
           (size >= 3 && data[0] == 0 && data[1] == 0 && data[2] == 1);
}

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
        byte_sink(data + at, 4).wb32(next - at - 4);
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
        const uint32_t length = rb32(data + at);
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

// The position of the first 00 00 01 that begins at or after `from` (the last three bytes of a
// four-byte code), or size.
inline size_t next_short_start_code(const uint8_t* data, size_t size, size_t from) {
    size_t begin = from;  // the first place a code may begin that is not yet ruled out
#if defined(__SSE2__)
    // Sixteen places at a time: a code begins with two zero bytes, which emulation prevention keeps
    // rare inside units, so most blocks are passed with one test.
    const __m128i zero = _mm_setzero_si128();
    while (begin + 17 <= size) {
        const __m128i first = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + begin));
        const __m128i second = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + begin + 1));
        const int pairs = _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(first, zero), _mm_cmpeq_epi8(second, zero)));
        for (unsigned bits = static_cast<unsigned>(pairs); bits != 0; bits &= bits - 1) {
            const size_t at = begin + static_cast<size_t>(__builtin_ctz(bits));
            if (at + 2 < size && data[at + 2] == 1) {
                return at;
            }
        }
        begin += 16;
    }
#endif
    size_t at = begin + 2;  // where the 01 of a code beginning at `begin` lies
    while (at < size) {
        const void* one = std::memchr(data + at, 0x01, size - at);
        if (one == nullptr) {
            return size;
        }
        const size_t p = static_cast<size_t>(static_cast<const uint8_t*>(one) - data);
        if (data[p - 1] == 0 && data[p - 2] == 0) {
            return p - 2;
        }
        at = p + 1;
    }
    return size;
}

// Calls visit(unit, length) for every non-empty NAL unit behind a three- or four-byte start code,
// in order, while visit returns true. Bytes before the first start code are no unit; zero bytes in
// front of a start code belong to it.
template <class Visit>
void for_each_nal_unit(const uint8_t* data, size_t size, Visit&& visit) {
    if (size < 3) {
        return;
    }
    size_t code = next_short_start_code(data, size, 0);
    while (code < size) {
        const size_t begin = code + 3;
        const size_t next = next_short_start_code(data, size, begin);
        size_t end = next;
        if (next < size) {
            while (end > begin && data[end - 1] == 0) {
                --end;
            }
        }
        if (end > begin && !visit(data + begin, end - begin)) {
            return;
        }
        code = next;
    }
}

}  // namespace zorv
