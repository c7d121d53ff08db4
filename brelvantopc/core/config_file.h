// Reading Config.xml whole, and replacing it so that it is never seen half written.
#pragma once

#include <string>

namespace brelvantopc {

// True when something of that name exists (a broken link included).
bool ConfigFileExists(const std::string& path);

// The file's bytes; false when it cannot be opened or read, is not a regular file, or is larger
// than any configuration (16 MiB).
bool ReadConfigFile(const std::string& path, std::string& bytes);

// Writes `bytes` to a new file of mode 0600 beside `path`, syncs it, renames it over `path` and
// syncs the folder. False, with `path` untouched and the new file removed, when any step fails.
bool ReplaceConfigFile(const std::string& path, const std::string& bytes);

}  // namespace brelvantopc
