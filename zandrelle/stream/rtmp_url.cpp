/*
 * Splits publish URLs and network addresses by plain text search. parse_rtmp_url settles the
 * scheme, then cuts off the query and hands it to read_query, and last splits the rest at the
 * first slash after the scheme. The address text it returns is not split further; that is the work
 * of parse_net_address. Neither keeps state, and bad input shows only in the fields of the result.
 */
#include "zandrelle/stream/rtmp_url.h"

#include <cstdlib>
#include <string_view>

#include "zandrelle/base/token_list.h"

namespace zorv {

namespace {

constexpr std::string_view scheme_separator = "://";
constexpr std::string_view lower_scheme = "rtmp://";
constexpr std::string_view upper_scheme = "RTMP://";
constexpr std::string_view stream_key = "stream=";
constexpr std::string_view autorec_key = "autorec=";
constexpr int largest_port = 65535;

bool starts_with(std::string_view text, std::string_view head) { return text.substr(0, head.size()) == head; }

// The decimal number at the start of text (as atoi reads it: leading blanks, a sign, digits).
long long leading_number(const char* text) {
    return std::strtoll(text, nullptr, 10);
}

// Text after the digits is ignored and a value out of range counts as no port: "1935x" gives 1935,
// "70000" gives 0.
int port_number(const std::string& text) {
    const long long value = leading_number(text.c_str());
    return value >= 0 && value <= largest_port ? static_cast<int>(value) : 0;
}

void read_query(const std::string& query, rtmp_url& out) {
    token_list pieces;
    pieces.split(query.c_str(), "&");
    for (int i = 0; i < pieces.count(); ++i) {
        const std::string_view piece = pieces.piece(i);
        if (starts_with(piece, stream_key)) {
            // Set for a bare "stream=" too, so an empty name can be told from none.
            out.has_stream_name = true;
            out.stream_name = std::string(piece.substr(stream_key.size()));
        } else if (starts_with(piece, autorec_key)) {
            out.autorec = leading_number(pieces.piece(i) + autorec_key.size()) > 0;
        }
    }
}

}  // namespace

net_address parse_net_address(const char* text) {
    net_address out;
    if (text == nullptr) {
        return out;
    }
    std::string rest = text;
    const size_t at = rest.find('@');
    if (at != std::string::npos) {
        out.interface_name = rest.substr(0, at);
        rest.erase(0, at + 1);
    }
    size_t separator = rest.rfind('-');
    if (separator != std::string::npos && rest.find('.', separator + 1) != std::string::npos) {
        separator = std::string::npos;
    }
    if (separator == std::string::npos) {
        separator = rest.find(':');
    }
    if (separator == std::string::npos) {
        out.host = rest;
        return out;
    }
    out.host = rest.substr(0, separator);
    out.port = port_number(rest.substr(separator + 1));
    return out;
}

rtmp_url parse_rtmp_url(const char* text) {
    rtmp_url out;
    if (text == nullptr || text[0] == '\0') {
        return out;
    }
    std::string url = text;
    if (url.find(scheme_separator) == std::string::npos) {
        url.insert(0, lower_scheme);
    } else if (!starts_with(url, lower_scheme) && !starts_with(url, upper_scheme)) {
        return out;
    }
    const size_t question = url.find('?');
    if (question != std::string::npos && question > 0) {
        // Done before the slash is looked for, so the query's values are filled in even when the
        // result stays unusable.
        read_query(url.substr(question + 1), out);
        url.erase(question);
    }
    out.url = url;
    // Both accepted schemes have 7 characters, so one size serves for either.
    const size_t slash = url.find('/', lower_scheme.size());
    if (slash == std::string::npos) {
        return out;
    }
    out.address = url.substr(lower_scheme.size(), slash - lower_scheme.size());
    out.app = url.substr(slash + 1);
    out.usable = true;
    return out;
}

}  // namespace zorv
