/*
 * Splits a server address by plain string searches, without contacting the host. ParseServerURL
 * cuts the text at "://", then at the first "/" and ":", and uses the small helpers to check the
 * port and read the tube. The functions share no state, and a false result leaves the caller's
 * struct untouched.
 */
#include "brelvantopc/core/server_url.h"

#include <limits>

namespace {

bool is_blank(wchar_t c) { return c == L' ' || c == L'\t' || c == L'\r' || c == L'\n'; }
bool is_digit(wchar_t c) { return c >= L'0' && c <= L'9'; }

// A port written out in the authority: digits only, 1-65535.
bool read_port(const std::wstring& text, int32_t& port) {
    // Five digits at most keep the value within 99999, so the int32_t below cannot overflow.
    // Leading zeros count: "00080" gives 80, "000080" fails.
    if (text.empty() || text.size() > 5) {
        return false;
    }
    int32_t value = 0;
    for (wchar_t c : text) {
        if (!is_digit(c)) {
            return false;
        }
        value = value * 10 + (c - L'0');
    }
    if (value < 1 || value > 65535) {
        return false;
    }
    port = value;
    return true;
}

}  // namespace

std::wstring TrimBlanks(const std::wstring& text) {
    size_t first = 0;
    size_t last = text.size();
    while (first < last && is_blank(text[first])) {
        ++first;
    }
    // The bound is the first loop's result, so text made only of blanks ends as an empty string.
    while (last > first && is_blank(text[last - 1])) {
        --last;
    }
    return text.substr(first, last - first);
}

int32_t LeadingDecimal(const std::wstring& text) {
    int64_t value = 0;
    for (wchar_t c : text) {
        if (!is_digit(c)) {
            break;
        }
        // The value is at most INT32_MAX before this step, so the 64-bit product cannot overflow.
        // "12ab" gives 12, and "3000000000" stops at 2147483647.
        value = value * 10 + (c - L'0');
        if (value > std::numeric_limits<int32_t>::max()) {
            return std::numeric_limits<int32_t>::max();
        }
    }
    return static_cast<int32_t>(value);
}

bool EqualsIgnoringCase(const std::wstring& a, const wchar_t* b) {
    const std::wstring other(b);
    if (a.size() != other.size()) {
        return false;
    }
    // Folds A-Z only, independent of the locale; other letters must match exactly.
    auto lower = [](wchar_t c) { return (c >= L'A' && c <= L'Z') ? static_cast<wchar_t>(c - L'A' + L'a') : c; };
    for (size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(other[i])) {
            return false;
        }
    }
    return true;
}

bool ParseServerURL(const std::wstring& address, ParsedServerURL& out) {
    const std::wstring trimmed = TrimBlanks(address);
    const size_t separator = trimmed.find(L"://");
    if (trimmed.empty() || separator == std::wstring::npos) {
        return false;
    }
    const std::wstring scheme = trimmed.substr(0, separator);
    const bool rtmp = EqualsIgnoringCase(scheme, L"rtmp");
    if (!rtmp && !EqualsIgnoringCase(scheme, L"rtsp")) {
        if (EqualsIgnoringCase(scheme, L"http") || EqualsIgnoringCase(scheme, L"https")) {
            // Host, port and tube keep the caller's values for web addresses.
            out.scheme = EqualsIgnoringCase(scheme, L"http") ? L"http" : L"https";
            return true;
        }
        return false;
    }
    int32_t port = rtmp ? 1935 : 554;
    const std::wstring rest = trimmed.substr(separator + 3);
    const size_t slash = rest.find(L'/');
    const std::wstring authority = rest.substr(0, slash);
    const size_t colon = authority.find(L':');
    const std::wstring host = authority.substr(0, colon);
    if (host.empty() || (colon != std::wstring::npos && !read_port(authority.substr(colon + 1), port))) {
        return false;
    }
    // The text the tube is read from: after the ":" (one final "/" dropped) when a port is
    // written, else after the first "/".
    std::wstring tail;
    if (colon != std::wstring::npos) {
        tail = rest.substr(colon + 1);
        // back() needs a non-empty tail. read_port has accepted at least one digit after the
        // colon, so there is one.
        if (slash != std::wstring::npos && tail.back() == L'/') {
            tail.pop_back();
        }
    } else if (slash != std::wstring::npos) {
        tail = rest.substr(slash + 1);
    }
    const size_t last_slash = tail.rfind(L'/');
    if (last_slash != std::wstring::npos && last_slash > 0) {
        out.tube = LeadingDecimal(tail.substr(last_slash + 1));
    }
    out.scheme = scheme;
    out.host = host;
    out.port = port;
    return true;
}
