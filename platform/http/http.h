// One HTTP/1.1 exchange over libcurl. The library is set up once at load; each exchange uses a
// fresh handle (no connection reuse, cookies, stored credentials or signals), with no proxy and
// never with verbose output. https is checked as libcurl checks it (certificate and host name),
// never with the checks off.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace platform::http {

struct limits {
    long connect_ms = 10000;      // connecting
    long idle_ms = 10000;         // the longest wait for a byte while sending and receiving
    long total_ms = 30000;        // the whole exchange, redirects included
    std::size_t max_body = 1u << 20;  // response body bytes
    int max_redirects = 3;        // 301-303 followed to the same scheme, host and port only
};

struct request {
    std::string url;                // absolute http:// or https:// URL; its path and query are sent as given
    std::string method = "POST";    // "POST" or "GET"
    std::vector<std::string> head;  // every head line after the request line, in order, without CRLF
    std::string body;               // sent as it stands (POST)
};

struct response {
    int status = 0;    // the final status; interim 1xx responses are skipped
    std::string body;  // transfer coding removed
};

enum class outcome {
    ok,                // a final response arrived (any status)
    bad_request,       // the URL or method was refused before connecting
    connect_failed,
    timed_out,         // a wait or the whole exchange went over its limit
    body_too_large,
    redirect_refused,  // to another origin, without a location, or one too many
    failed,            // any other transport failure
};

// Runs one exchange. The result names the first failure; `out` holds the final response on ok.
outcome exchange(const request& req, const limits& lim, response& out);

// True when both absolute URLs have the same scheme, host and port (default ports filled in).
bool same_origin(const std::string& a, const std::string& b);

}  // namespace platform::http
