// The value kinds in which reply members are read. A member that its kind does not accept throws
// malformed_reply; the operation then answers as for a reply that is not JSON.
#pragma once

#include <json/value.h>

#include <cstdint>
#include <optional>
#include <string>

namespace halvecord {

struct malformed_reply {};

// The C library's _wtoi/_wtoi64: leading blanks, an optional sign, digits up to the first other
// character, 0 without digits; saturating at the type's range.
int32_t wide_to_int32(const std::wstring& text);
int64_t wide_to_int64(const std::wstring& text);

// The reply text parsed as JSON (comments allowed, any root, nesting bounded); null when it is not.
std::optional<Json::Value> parse_reply(const std::string& text);

int32_t read_integer(const Json::Value& object, const char* name);
int64_t read_int64(const Json::Value& object, const char* name);
uint8_t read_flag(const Json::Value& object, const char* name);
bool read_truth(const Json::Value& object, const char* name);
std::wstring read_text(const Json::Value& object, const char* name);
std::wstring read_optional_text(const Json::Value& object, const char* name, const std::wstring& fallback);
std::wstring read_lenient_text(const Json::Value& object, const char* name);

// ASCII case mapping, as the class library's text type maps case in the C locale.
std::wstring upper_case(std::wstring text);
bool equal_ignoring_case(const std::wstring& a, const std::wstring& b);

}  // namespace halvecord
