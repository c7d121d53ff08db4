/*
 * Turns bytes into Base64 text three at a time: base64_encode sizes the whole string first, then
 * has base64_encode_group overwrite four characters per group in place. Missing bytes of a short
 * last group count as zero, so the single byte 0x4D gives TQ and two fill characters.
 */
#include "zandrelle/codec/base64.h"

namespace zorv {
namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

void base64_encode_group(const uint8_t* bytes, char* out, int remaining) {
    if (remaining <= 0) {
        return;
    }
    const uint32_t b0 = bytes[0];
    const uint32_t b1 = remaining > 1 ? bytes[1] : 0;
    const uint32_t b2 = remaining > 2 ? bytes[2] : 0;
    const uint32_t group = (b0 << 16) | (b1 << 8) | b2;
    out[0] = alphabet[(group >> 18) & 63];
    out[1] = alphabet[(group >> 12) & 63];
    out[2] = remaining > 1 ? alphabet[(group >> 6) & 63] : '=';
    out[3] = remaining > 2 ? alphabet[group & 63] : '=';
}

std::string base64_encode(const uint8_t* bytes, size_t n) {
    std::string text((n + 2) / 3 * 4, '\0');
    for (size_t i = 0, o = 0; i < n; i += 3, o += 4) {
        const size_t left = n - i;
        base64_encode_group(bytes + i, &text[o], left > 3 ? 3 : static_cast<int>(left));
    }
    return text;
}

}  // namespace zorv
