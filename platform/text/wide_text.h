// Wide/narrow text conversion. Narrow text is UTF-8 in every code page the callers name.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// UTF-8 to wide text; malformed sequences become U+FFFD.
std::wstring widen(std::string_view utf8);

// Wide text to UTF-8; surrogates and values above U+10FFFF become U+FFFD.
std::string narrow(std::wstring_view wide);

// The code pages of the original platform, both UTF-8 here.
inline std::wstring ansi_to_wide(std::string_view text) { return widen(text); }
inline std::string wide_to_ansi(std::wstring_view text) { return narrow(text); }
inline std::wstring oem_to_wide(std::string_view text) { return widen(text); }
inline std::string wide_to_oem(std::wstring_view text) { return narrow(text); }

}  // namespace platform
