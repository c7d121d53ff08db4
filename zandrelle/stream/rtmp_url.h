// Parsing of the publish client's "rtmp://" URLs and of [interface@]host[:port] addresses.
#pragma once

#include <string>

namespace zorv {

// An address of the form [interface@]host[:port] or [interface@]host[-port].
struct net_address {
    std::string interface_name;
    std::string host;
    int port = 0;  // 0 when none, or when the text after the separator is no port number
};

// Null gives empty texts and port 0. After an "@" the rest is parsed on. The port separator is the
// last "-" when no "." follows it, otherwise the first ":"; without one the whole text is the host.
net_address parse_net_address(const char* text);

// What a publish URL asks for.
struct rtmp_url {
    // A "rtmp://" or "RTMP://" URL (a text without a scheme counts as "rtmp://") with a "/" after
    // the address: only then is there an application and an address to connect to.
    bool usable = false;
    std::string url;      // scheme, address and application, without the query
    std::string address;  // the text between the scheme and the first "/"
    std::string app;      // everything after that "/" (further "/" included), possibly empty
    bool has_stream_name = false;
    std::string stream_name;  // the last "stream=" piece of the query
    bool autorec = false;     // the last "autorec=" piece of the query holds a number above 0
};

// Splits a URL: scheme, address, application, and the query's "&"-separated "stream=" and
// "autorec=" pieces (other pieces are ignored, a later piece overrides an earlier one). A text of
// another scheme, null or empty gives an unusable result with nothing set.
rtmp_url parse_rtmp_url(const char* text);

}  // namespace zorv
