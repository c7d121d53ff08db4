/*
 * Converts between the text of configuration values and numbers without consulting the locale, and
 * recognises an unsealed digest by its form. The readers report no errors: text that holds no
 * number gives 0, and whatever follows the number is ignored.
 */
#include "brelvantopc/core/config_values.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace brelvantopc::config_values {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_hex_digit(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

std::string_view without_leading_blanks(std::string_view text) {
    std::size_t start = 0;
    while (start < text.size() && is_blank(text[start])) ++start;
    return text.substr(start);
}

}  // namespace

int32_t ReadInteger(std::string_view text) {
    text = without_leading_blanks(text);
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    // Accumulated as a negative number, whose range holds the 64-bit minimum.
    constexpr int64_t lowest = std::numeric_limits<int64_t>::min();
    int64_t value = 0;
    bool overflow = false;
    for (char c : text) {
        if (!is_digit(c)) break;
        int digit = c - '0';
        // Tests whether value * 10 - digit would fall below the minimum before computing it. With
        // value at -922337203685477580, a digit of 8 reaches the minimum exactly and passes, while
        // 9 makes the bound -922337203685477579 and counts as overflow.
        if (value < (lowest + digit) / 10) {
            overflow = true;
            break;
        }
        value = value * 10 - digit;
    }
    int64_t result = 0;
    if (overflow) {
        result = negative ? lowest : std::numeric_limits<int64_t>::max();
    } else if (negative) {
        result = value;
    } else {
        // The minimum has no positive counterpart in 64 bits, so negating it would overflow.
        result = value == lowest ? std::numeric_limits<int64_t>::max() : -value;
    }
    // Only the low 32 bits remain: "4294967297" gives 1.
    return static_cast<int32_t>(result);
}

float ReadGain(std::string_view text) {
    text = without_leading_blanks(text);
    // from_chars does not accept a leading plus sign.
    if (!text.empty() && text[0] == '+') text.remove_prefix(1);
    double value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
    (void)end;
    // from_chars also reads "inf" and "nan", which isfinite rejects; "1e39" fits a double but not
    // a float and gives 0 too.
    if (error != std::errc() || !std::isfinite(value) || std::fabs(value) > std::numeric_limits<float>::max()) {
        return 0.0f;
    }
    return static_cast<float>(value);
}

std::string FormatInteger(int32_t value) {
    char buffer[16];
    auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
    (void)error;
    return std::string(buffer, end);
}

std::string FormatGain(float value) {
    // The largest float takes 39 digits before the point, so with sign, point and six decimals 47
    // characters are enough.
    char buffer[64];
    auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, static_cast<double>(value),
                                      std::chars_format::fixed, 6);
    if (error != std::errc()) return "0.000000";
    return std::string(buffer, end);
}

bool IsClearDigest(std::string_view text) {
    if (text.size() != 32) return false;
    for (char c : text) {
        if (!is_hex_digit(c)) return false;
    }
    return true;
}

}  // namespace brelvantopc::config_values
