// The value forms of Config.xml: decimal integers and six-decimal gains, read and written alike in
// every locale.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace brelvantopc::config_values {

// Leading white space and a sign, then decimal digits up to the first other character, read as a
// 64-bit number (held at its limits when it overflows) and kept in 32 bits; 0 when nothing is read.
int32_t ReadInteger(std::string_view text);

// Leading white space, then the longest decimal floating-point number; 0 when nothing is read or the
// number is not finite as a float.
float ReadGain(std::string_view text);

// "%d".
std::string FormatInteger(int32_t value);

// "%f": six decimals, a point, whatever the locale.
std::string FormatGain(float value);

// Exactly 32 hexadecimal digits: a logon digest as an older file wrote it, in the clear.
bool IsClearDigest(std::string_view text);

}  // namespace brelvantopc::config_values
