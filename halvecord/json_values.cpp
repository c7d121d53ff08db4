/*
 * Parses reply text into a JSON tree and reads typed members out of it. parse_reply builds the
 * tree; the read functions then fetch a member by name and convert it, taking integers either as
 * JSON numbers or as strings. Text that does not parse gives an empty optional, while an
 * unsuitable member throws malformed_reply, so a caller has two kinds of failure to handle.
 */
#include "halvecord/json_values.h"

#include "halvecord/settings.h"
#include "platform/text/wide_text.h"

#include <json/reader.h>

#include <limits>
#include <memory>

namespace halvecord {
namespace {

template <typename T>
T wide_to_integer(const std::wstring& text) {
    size_t i = 0;
    while (i < text.size() && (text[i] == L' ' || (text[i] >= L'\t' && text[i] <= L'\r'))) {
        ++i;
    }
    bool negative = false;
    if (i < text.size() && (text[i] == L'+' || text[i] == L'-')) {
        negative = text[i] == L'-';
        ++i;
    }
    // Accumulate toward the sign so that the minimum is reached without overflow.
    T value = 0;
    for (; i < text.size() && text[i] >= L'0' && text[i] <= L'9'; ++i) {
        const T digit = static_cast<T>(text[i] - L'0');
        if (negative) {
            // Tested before multiplying, because signed overflow is undefined. For int32_t and
            // digit 9 the bound is (-2147483648 + 9) / 10 = -214748363, so -214748364 followed by
            // 9 returns the minimum; followed by 8 it passes and lands exactly on it.
            if (value < (std::numeric_limits<T>::min() + digit) / 10) {
                return std::numeric_limits<T>::min();
            }
            value = static_cast<T>(value * 10 - digit);
        } else {
            if (value > (std::numeric_limits<T>::max() - digit) / 10) {
                return std::numeric_limits<T>::max();
            }
            value = static_cast<T>(value * 10 + digit);
        }
    }
    return value;
}

// An absent member comes back as JsonCpp's null value, the same as an explicit null. The check
// comes first because indexing a string or array by name raises JsonCpp's own exception, not
// malformed_reply.
const Json::Value& member(const Json::Value& object, const char* name) {
    if (!object.isObject()) {
        throw malformed_reply{};
    }
    return object[name];
}

std::wstring text_of(const Json::Value& value) {
    if (!value.isString()) {
        throw malformed_reply{};
    }
    return platform::ansi_to_wide(value.asString());
}

wchar_t ascii_lower(wchar_t c) { return (c >= L'A' && c <= L'Z') ? static_cast<wchar_t>(c - L'A' + L'a') : c; }

}  // namespace

int32_t wide_to_int32(const std::wstring& text) { return wide_to_integer<int32_t>(text); }
int64_t wide_to_int64(const std::wstring& text) { return wide_to_integer<int64_t>(text); }

std::optional<Json::Value> parse_reply(const std::string& text) {
    Json::CharReaderBuilder builder;
    builder["allowComments"] = true;
    builder["strictRoot"] = false;
    builder["failIfExtra"] = false;
    // Deeper nesting makes the reader throw instead of returning false, hence the try below.
    builder["stackLimit"] = max_json_depth;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value root;
    std::string errors;
    try {
        if (!reader->parse(text.data(), text.data() + text.size(), &root, &errors)) {
            return std::nullopt;
        }
    } catch (const Json::Exception&) {
        return std::nullopt;  // the nesting bound
    }
    return root;
}

int32_t read_integer(const Json::Value& object, const char* name) {
    const Json::Value& m = member(object, name);
    // A JSON number must be whole and fit the type: 3000000000 or 1.5 falls through to text_of and
    // throws. As a string, "3000000000" saturates to 2147483647.
    if (m.isInt()) {
        return m.asInt();
    }
    return wide_to_int32(text_of(m));
}

int64_t read_int64(const Json::Value& object, const char* name) {
    const Json::Value& m = member(object, name);
    if (m.isInt64()) {
        return m.asInt64();
    }
    return wide_to_int64(text_of(m));
}

// 2 and "2" give 1, "abc" gives 0, and a JSON true or false throws, since read_integer takes only
// numbers and strings.
uint8_t read_flag(const Json::Value& object, const char* name) { return read_integer(object, name) != 0 ? 1 : 0; }

bool read_truth(const Json::Value& object, const char* name) {
    const Json::Value& m = member(object, name);
    if (m.isBool()) {
        return m.asBool();
    }
    return equal_ignoring_case(text_of(m), L"true");
}

std::wstring read_text(const Json::Value& object, const char* name) { return text_of(member(object, name)); }

std::wstring read_optional_text(const Json::Value& object, const char* name, const std::wstring& fallback) {
    const Json::Value& m = member(object, name);
    if (m.isNull()) {
        return fallback;
    }
    return text_of(m);
}

std::wstring read_lenient_text(const Json::Value& object, const char* name) {
    const Json::Value& m = member(object, name);
    // asString renders null as empty text and numbers or booleans as their printed form, but
    // raises a JsonCpp exception for these two kinds.
    if (m.isArray() || m.isObject()) {
        throw malformed_reply{};
    }
    return platform::ansi_to_wide(m.asString());
}

std::wstring upper_case(std::wstring text) {
    for (wchar_t& c : text) {
        if (c >= L'a' && c <= L'z') {
            c = static_cast<wchar_t>(c - L'a' + L'A');
        }
    }
    return text;
}

bool equal_ignoring_case(const std::wstring& a, const std::wstring& b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower(a[i]) != ascii_lower(b[i])) {
            return false;
        }
    }
    return true;
}

}  // namespace halvecord
