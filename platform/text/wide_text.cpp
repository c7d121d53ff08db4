/*
 * Converts between UTF-8 and UTF-32 text one character at a time, putting U+FFFD where input is
 * invalid instead of failing. widen calls decode_one, which advances the loop's index itself, and
 * narrow passes each wide value to encode_one, which appends to the output. Both helpers reject
 * surrogates and values above 0x10FFFF.
 */
#include "platform/text/wide_text.h"

#include <cstdint>

namespace platform {
namespace {

constexpr char32_t replacement = 0xFFFD;

bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// Decodes one scalar value at text[i], advancing i past what was consumed (at least one byte).
char32_t decode_one(std::string_view text, size_t& i) {
    // Needs i < text.size(), which the loop in widen ensures.
    const auto lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80) {
        ++i;
        return lead;
    }
    int length;
    char32_t value;
    char32_t minimum;
    if ((lead & 0xE0) == 0xC0) {
        // minimum is the smallest value that needs this length; a lower result is an overlong form
        // and is rejected below.
        length = 2, value = lead & 0x1F, minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, value = lead & 0x0F, minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, value = lead & 0x07, minimum = 0x10000;
    } else {
        // Continuation bytes without a lead, and bytes from 0xF8 up, end here and use up one byte.
        ++i;
        return replacement;
    }
    size_t next = i + 1;
    for (int k = 1; k < length; ++k, ++next) {
        if (next >= text.size() || !is_continuation(static_cast<unsigned char>(text[next]))) {
            i = next;  // drop the broken prefix, resume at the offending byte
            return replacement;
        }
        // Each continuation byte adds six bits: E5 BE AE gives 0x5, then 0x17E, then 0x5FAE.
        value = (value << 6) | (static_cast<unsigned char>(text[next]) & 0x3F);
    }
    // Set before the range check, so a rejected sequence such as ED A0 80 is skipped whole and
    // gives one replacement.
    i = next;
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
        return replacement;
    }
    return value;
}

void encode_one(char32_t value, std::string& out) {
    if (value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
        value = replacement;
    }
    if (value < 0x80) {
        out += static_cast<char>(value);
    } else if (value < 0x800) {
        out += static_cast<char>(0xC0 | (value >> 6));
        out += static_cast<char>(0x80 | (value & 0x3F));
    } else if (value < 0x10000) {
        out += static_cast<char>(0xE0 | (value >> 12));
        out += static_cast<char>(0x80 | ((value >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (value & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (value >> 18));
        out += static_cast<char>(0x80 | ((value >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((value >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (value & 0x3F));
    }
}

}  // namespace

std::wstring widen(std::string_view utf8) {
    static_assert(sizeof(wchar_t) == 4, "wide text is UTF-32");
    std::wstring out;
    // Every decoding step consumes at least one byte, so the byte count is an upper bound for the
    // result's length.
    out.reserve(utf8.size());
    for (size_t i = 0; i < utf8.size();) {
        out += static_cast<wchar_t>(decode_one(utf8, i));
    }
    return out;
}

std::string narrow(std::wstring_view wide) {
    std::string out;
    out.reserve(wide.size());
    for (wchar_t c : wide) {
        encode_one(static_cast<char32_t>(static_cast<uint32_t>(c)), out);
    }
    return out;
}

}  // namespace platform
