// One HTTP GET of an absolute http or https URL (https with the certificate and host name checked),
// for the portrait download and the version page.
#pragma once

#include "platform/http/http.h"

#include <string>

// "host" or "host:port" of an absolute URL's authority; empty when the URL has none.
std::string UrlAuthority(const std::string& url);

// True when the URL's scheme is http or https (any case).
bool IsWebUrl(const std::string& url);

// GETs `url` under `limits` (redirects only to the same scheme, host and port). Any URL other than
// http(s) is refused before connecting (bad_request).
platform::http::outcome HttpGet(const std::string& url, const platform::http::limits& limits,
                                platform::http::response& out);
