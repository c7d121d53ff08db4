// Base64 (RFC 4648, standard alphabet, "=" fill).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace zorv {

// Encodes the next group of min(remaining, 3) bytes into four characters at out; with one or two
// bytes the last two or one characters are "=". Nothing is written when remaining is 0 or less.
void base64_encode_group(const uint8_t* bytes, char* out, int remaining);

// The text of n bytes: 4 x ceil(n / 3) characters.
std::string base64_encode(const uint8_t* bytes, size_t n);

}  // namespace zorv
