// Byte strings spelled out in tests: hex digits, joined parts, big-endian numbers written and read,
// and a hex listing for failure messages.
#pragma once

#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <string>
#include <vector>

namespace zorv::testing {

using bytes = std::vector<uint8_t>;

// "03 12 ab" -> {0x03, 0x12, 0xab}; anything but hex digits is skipped, a lone last digit dropped.
inline bytes hex(const char* text) {
    bytes out;
    unsigned value = 0;
    int digits = 0;
    for (const char* c = text; *c != '\0'; ++c) {
        int d = -1;
        if (*c >= '0' && *c <= '9') d = *c - '0';
        if (*c >= 'a' && *c <= 'f') d = *c - 'a' + 10;
        if (*c >= 'A' && *c <= 'F') d = *c - 'A' + 10;
        if (d < 0) continue;
        value = value * 16 + static_cast<unsigned>(d);
        if (++digits == 2) {
            out.push_back(static_cast<uint8_t>(value));
            value = 0;
            digits = 0;
        }
    }
    return out;
}

// The characters of s as bytes.
inline bytes text(const std::string& s) { return bytes(s.begin(), s.end()); }

// The parts one after the other.
inline bytes cat(std::initializer_list<bytes> parts) {
    bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The low n bytes of value, most significant first.
inline bytes be(uint64_t value, int n) {
    bytes out;
    for (int i = n - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
    return out;
}

// The big-endian number of n bytes at b[at] (checked access: a read past the end throws).
inline uint64_t read_be(const bytes& b, size_t at, int n) {
    uint64_t value = 0;
    for (int i = 0; i < n; ++i) {
        value = (value << 8) | b.at(at + static_cast<size_t>(i));
    }
    return value;
}

// {0x03, 0x12} -> "03 12"
inline std::string hex_of(const bytes& b) {
    std::string out;
    char two[4];
    for (uint8_t v : b) {
        std::snprintf(two, sizeof two, "%02X ", v);
        out += two;
    }
    if (!out.empty()) out.pop_back();
    return out;
}

}  // namespace zorv::testing
