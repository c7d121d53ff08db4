/*
 * Turns a wide address into plain ASCII and then splits it into scheme, host, port, path and the
 * remainder. The two steps are separate: escaping looks at single bytes and knows nothing of
 * structure, while cracking expects text that is already escaped. The output parts are assigned
 * only after the last check, so a refused address leaves the caller's structure as it was.
 */
#include "halvecord/url.h"

#include "halvecord/settings.h"
#include "platform/text/wide_text.h"

namespace halvecord {
namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_host_char(char c) { return is_alpha(c) || is_digit(c) || c == '-' || c == '.' || c == '_'; }

bool read_port(const std::string& text, int default_port, int& port) {
    if (text.empty()) {
        port = default_port;
        return true;
    }
    // Five digits are enough for 65535 and keep the sum at 99999 or less, so the int cannot
    // overflow. Leading zeros count too: "000080" is refused.
    if (text.size() > 5) {
        return false;
    }
    int value = 0;
    for (char c : text) {
        if (!is_digit(c)) {
            return false;
        }
        value = value * 10 + (c - '0');
    }
    if (value < 1 || value > 65535) {
        return false;
    }
    port = value;
    return true;
}

}  // namespace

bool escape_url(const std::wstring& address, std::string& escaped) {
    static const char hex[] = "0123456789ABCDEF";
    const std::string bytes = platform::narrow(address);
    escaped.clear();
    // The bytes are read as unsigned so that b >> 4 stays within 0 to 15 as an index into hex.
    for (unsigned char b : bytes) {
        // A '%' is in this range and passes through, so text that is already escaped is not
        // escaped twice.
        if (b > 0x20 && b < 0x7F) {
            escaped.push_back(static_cast<char>(b));
        } else {
            escaped.push_back('%');
            escaped.push_back(hex[b >> 4]);
            escaped.push_back(hex[b & 0xF]);
        }
        // Checked after each byte, so a refused address leaves its partial text in escaped.
        if (escaped.size() > max_url_length) {
            return false;
        }
    }
    return true;
}

bool crack_url(const std::string& url, cracked_url& parts) {
    const size_t scheme_end = url.find("://");
    if (scheme_end == std::string::npos || scheme_end == 0) {
        return false;
    }
    std::string scheme;
    for (char c : url.substr(0, scheme_end)) {
        scheme.push_back(lower(c));
    }
    int default_port = 0;
    if (scheme == "http") {
        default_port = 80;
    } else if (scheme == "https") {
        default_port = 443;
    } else {
        return false;
    }
    const size_t authority_start = scheme_end + 3;
    // Without a delimiter this is npos, and the oversized count in the next line makes substr take
    // everything up to the end.
    const size_t authority_end = url.find_first_of("/?#", authority_start);
    const std::string authority = url.substr(authority_start, authority_end - authority_start);
    const size_t colon = authority.find(':');
    const std::string host = authority.substr(0, colon);
    if (host.empty()) {
        return false;
    }
    for (char c : host) {
        if (!is_host_char(c)) {
            return false;  // user information, IPv6 literals and escapes are not addresses here
        }
    }
    int port = 0;
    if (!read_port(colon == std::string::npos ? std::string() : authority.substr(colon + 1), default_port, port)) {
        return false;
    }
    std::string rest = authority_end == std::string::npos ? std::string() : url.substr(authority_end);
    // A fragment goes into extra along with the query: "/a?b#c" gives path "/a" and extra "?b#c".
    const size_t query = rest.find_first_of("?#");
    parts.scheme = scheme;
    parts.host = host;
    parts.port = port;
    parts.path = rest.substr(0, query);
    parts.extra = query == std::string::npos ? std::string() : rest.substr(query);
    if (parts.path.empty()) {
        parts.path = "/";
    }
    return true;
}

std::string cracked_url::request_url() const {
    return scheme + "://" + host + ":" + std::to_string(port) + path + extra;
}

}  // namespace halvecord
