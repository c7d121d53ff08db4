// The program's own version, the newest one the service publishes, and their comparison.
#pragma once

#include "platform/http/http.h"

#include <string>

// The value of a version string of the build: "FileVersion" (four numbers, from the build); empty
// for any other key.
std::wstring GetOwnFileVersion(const std::wstring& key);

// The version page's limits: 2 s to connect, 4 s in all, bodies up to 102399 bytes.
platform::http::limits VersionQueryLimits();

// The string member "version" of the version page's JSON reply (the body up to its first NUL);
// empty on any failure: no answer in time, a status other than 200, a body over 102399 bytes, a
// reply that is not JSON, no "version" or one that is not a string.
std::wstring QueryNewestVersion(const std::wstring& url, const platform::http::limits& limits = VersionQueryLimits());

// True when `own` is older than `newest`. Both must be non-empty and hold only digits and points;
// numbers compare by value however many digits they have. Components compare in turn while both
// texts have a point left; then the next component of each decides.
bool IsOlderVersion(const std::wstring& own, const std::wstring& newest);
