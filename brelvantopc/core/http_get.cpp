/*
 * Checks that a URL is http or https and names a host, then sends a GET with a Host header taken
 * from that URL. A refused URL never reaches the exchange.
 */
#include "brelvantopc/core/http_get.h"

#include <strings.h>

namespace {

size_t scheme_end(const std::string& url) { return url.find("://"); }

}  // namespace

std::string UrlAuthority(const std::string& url) {
    const size_t end = scheme_end(url);
    if (end == std::string::npos) {
        return {};
    }
    const size_t start = end + 3;
    // Without a path, query or fragment the search gives npos, and substr then takes all the rest.
    std::string authority = url.substr(start, url.find_first_of("/?#", start) - start);
    const size_t at = authority.rfind('@');
    return at == std::string::npos ? authority : authority.substr(at + 1);
}

bool IsWebUrl(const std::string& url) {
    const size_t end = scheme_end(url);
    if (end == std::string::npos) {
        return false;
    }
    const std::string scheme = url.substr(0, end);
    return strcasecmp(scheme.c_str(), "http") == 0 || strcasecmp(scheme.c_str(), "https") == 0;
}

platform::http::outcome HttpGet(const std::string& url, const platform::http::limits& limits,
                                platform::http::response& out) {
    const std::string authority = UrlAuthority(url);
    if (!IsWebUrl(url) || authority.empty()) {
        return platform::http::outcome::bad_request;
    }
    platform::http::request request;
    request.url = url;
    request.method = "GET";
    request.head = {"Host: " + authority, "Accept: */*", "User-Agent: brelvantopc"};
    return platform::http::exchange(request, limits, out);
}
