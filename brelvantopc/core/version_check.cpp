/*
 * Fetches a version text over HTTP, takes it out of a JSON reply and orders two dotted number
 * texts. A failed query gives an empty string, and IsOlderVersion answers false for an empty side,
 * so a failure never looks like a newer version. Numbers stay text throughout, so long ones cannot
 * overflow.
 */
#include "brelvantopc/core/version_check.h"

#include "brelvantopc/core/http_get.h"
#include "platform/text/wide_text.h"

#include <json/reader.h>
#include <json/value.h>

#include <cstring>
#include <memory>

#ifndef BRELVANTOPC_FILE_VERSION
#error "the build defines BRELVANTOPC_FILE_VERSION"
#endif

namespace {

constexpr size_t kVersionBodyRoom = 102400;  // the body must leave room for a terminating NUL

bool only_digits_and_points(const std::wstring& text) {
    for (wchar_t c : text) {
        if (!((c >= L'0' && c <= L'9') || c == L'.')) {
            return false;
        }
    }
    return true;
}

// The value of the leading digits, compared without converting: -1, 0 or 1.
int compare_leading_number(const std::wstring& a, const std::wstring& b) {
    auto digits = [](const std::wstring& text) {
        size_t end = 0;
        while (end < text.size() && text[end] >= L'0' && text[end] <= L'9') {
            ++end;
        }
        size_t start = 0;
        while (start < end && text[start] == L'0') {
            ++start;
        }
        return text.substr(start, end - start);
    };
    // With leading zeros gone, the longer text is the larger number: "10" beats "9" by length, and
    // "007" equals "7". A "0" and a missing number both become empty and tie.
    const std::wstring x = digits(a);
    const std::wstring y = digits(b);
    if (x.size() != y.size()) {
        return x.size() < y.size() ? -1 : 1;
    }
    const int order = x.compare(y);
    return order < 0 ? -1 : (order > 0 ? 1 : 0);
}

}  // namespace

std::wstring GetOwnFileVersion(const std::wstring& key) {
    return key == L"FileVersion" ? platform::widen(BRELVANTOPC_FILE_VERSION) : std::wstring();
}

platform::http::limits VersionQueryLimits() {
    platform::http::limits limits;
    limits.connect_ms = 2000;
    limits.idle_ms = 3000;
    limits.total_ms = 4000;
    limits.max_body = kVersionBodyRoom - 1;
    limits.max_redirects = 3;
    return limits;
}

std::wstring QueryNewestVersion(const std::wstring& url, const platform::http::limits& limits) {
    platform::http::response response;
    if (HttpGet(platform::narrow(url), limits, response) != platform::http::outcome::ok || response.status != 200) {
        return {};
    }
    const std::string text(response.body.c_str());  // up to the first NUL
    Json::CharReaderBuilder builder;
    builder["collectComments"] = false;
    builder["stackLimit"] = 64;
    try {
        const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
        Json::Value root;
        std::string errors;
        if (!reader->parse(text.data(), text.data() + text.size(), &root, &errors) || !root.isObject()) {
            return {};
        }
        // On a non-const value, operator[] adds a null member when the name is absent, so a
        // missing version fails isString just as a wrong type does.
        const Json::Value& version = root["version"];
        return version.isString() ? platform::widen(version.asString()) : std::wstring();
    } catch (const std::exception&) {  // JsonCpp throws past its nesting limit
        return {};
    }
}

bool IsOlderVersion(const std::wstring& own, const std::wstring& newest) {
    if (own.empty() || newest.empty() || !only_digits_and_points(own) || !only_digits_and_points(newest)) {
        return false;
    }
    std::wstring a = own;
    std::wstring b = newest;
    size_t c = a.find(L'.');
    size_t d = b.find(L'.');
    // Each tie cuts one component off both texts. For "1.9.3" against "1.10", 1 ties, leaving
    // "9.3" and "10"; the second has no point, so the loop ends and 9 against 10 gives true. A
    // leading point also ends the loop.
    while (c != std::wstring::npos && c > 0 && d != std::wstring::npos && d > 0) {
        const int order = compare_leading_number(a, b);
        if (order != 0) {
            return order < 0;
        }
        a.erase(0, c + 1);
        b.erase(0, d + 1);
        c = a.find(L'.');
        d = b.find(L'.');
    }
    return compare_leading_number(a, b) < 0;
}
