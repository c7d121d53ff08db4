// The portrait download: an http(s) resource written to a file only when it arrived whole.
#pragma once

#include "platform/http/http.h"

#include <string>

// The limits of one download: 2 s to connect, 10 s in all, 1 MiB of body.
platform::http::limits DownloadLimits();

// Fetches `url` (http or https; redirects only to the same origin) and, on status 200 with a body
// that begins with the PNG signature, writes it to a temporary file beside `path` (its folder made
// private, 0700, with missing parents), flushes it and renames it over `path`. True when `path` now holds
// the body; on any failure the file at `path` is left as it was.
bool DownloadFile(const std::wstring& url, const std::wstring& path,
                  const platform::http::limits& limits = DownloadLimits());
