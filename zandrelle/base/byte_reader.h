// Reads of big-endian (and little-endian 32-bit) numbers from a block the caller has checked to
// hold them; the counterpart of byte_sink.h.
#pragma once

#include <cstdint>

namespace zorv {

inline uint32_t rb16(const uint8_t* p) { return (uint32_t{p[0]} << 8) | p[1]; }
inline uint32_t rb24(const uint8_t* p) { return (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2]; }
inline uint32_t rb32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
inline uint32_t rl32(const uint8_t* p) {
    return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

}  // namespace zorv
