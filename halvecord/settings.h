// The service's fixed settings and the limits of one call, in one place.
#pragma once

#include "platform/http/http.h"

namespace halvecord {

// The service's XML namespace, written in every request.
inline constexpr const char* service_namespace = "http://service.brelvantix.example/";
// The endpoint a proxy is constructed with; every call replaces it, and a call whose configured
// endpoint cannot be used fails rather than falling back to it.
inline constexpr const wchar_t* default_endpoint = L"http://live.brelvantix.example/services/BrelvantixService";
// The brand's home page: a portrait address equal to it (ignoring case) means "no portrait".
inline constexpr const wchar_t* home_page = L"http://www.brelvantix.example/";
inline constexpr const char* user_agent = "Microsoft-ATL-Native/11.00";
// The longest escaped endpoint.
inline constexpr std::size_t max_url_length = 2083;
// Reply XML and JSON nesting bounds.
inline constexpr int max_xml_depth = 32;
inline constexpr int max_json_depth = 64;

// The HTTP limits of every call (10 s per wait and to connect, 30 s in all, 1 MiB of body, three
// same-origin redirects). Tests lower them; nothing else writes them.
platform::http::limits& call_limits();

}  // namespace halvecord
