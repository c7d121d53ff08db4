// Endpoint addresses: escaped as a browser escapes them, then cracked into their parts.
#pragma once

#include <string>

namespace halvecord {

// Characters outside printable ASCII become their UTF-8 bytes as %XX, a blank %20. False when the
// result is longer than max_url_length (settings.h).
bool escape_url(const std::wstring& address, std::string& escaped);

struct cracked_url {
    std::string scheme;  // "http" or "https", lower case
    std::string host;    // as written
    int port = 0;        // 80 (http) or 443 (https) unless named
    std::string path;    // "/" at least
    std::string extra;   // the query with its "?", or empty
    // What the request is sent to: scheme, host, port, path and extra.
    std::string request_url() const;
};

// Refuses other schemes, user information, an empty or unusual host, a port outside 1-65535.
bool crack_url(const std::string& url, cracked_url& parts);

}  // namespace halvecord
