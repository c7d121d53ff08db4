// The status codes of the SOAP layer (32-bit, negative on failure).
#pragma once

#include <cstdint>

namespace halvecord {

inline constexpr int32_t s_ok = 0;
inline constexpr int32_t e_fail = static_cast<int32_t>(0x80004005u);
inline constexpr int32_t e_pointer = static_cast<int32_t>(0x80004003u);
inline constexpr int32_t e_outofmemory = static_cast<int32_t>(0x8007000Eu);

}  // namespace halvecord
