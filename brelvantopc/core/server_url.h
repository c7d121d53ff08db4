// Parsing of a configured server address: scheme, host, port and tube (the number that names the
// stream on a push server).
#pragma once

#include <cstdint>
#include <string>

struct ParsedServerURL {
    std::wstring scheme = L"rtsp";
    std::wstring host;
    int32_t port = 554;
    int32_t tube = 428;
};

// Blanks (space, tab, CR, LF) cut from both ends.
std::wstring TrimBlanks(const std::wstring& text);

// Parses `address` into `out` (which starts from its defaults). http and https succeed with the
// scheme alone; rtsp and rtmp give the host and the port of the authority (the text before the
// first "/"; a port must be 1-65535, and rtmp defaults to 1935, rtsp to 554) and the tube, the
// number after the last "/" of the rest. Any other scheme, no "://", no host or a bad port fail.
bool ParseServerURL(const std::wstring& address, ParsedServerURL& out);

// The leading decimal digits of `text` as a number, saturated to INT32_MAX; 0 when there are none.
int32_t LeadingDecimal(const std::wstring& text);

bool EqualsIgnoringCase(const std::wstring& a, const wchar_t* b);
