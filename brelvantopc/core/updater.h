// The updater Tarnoway: a program beside this one that replaces it with the newest version.
#pragma once

#include <string>

inline constexpr const char* kUpdaterName = "Tarnoway";
// The program name the updater is told to restart.
inline constexpr const char* kUpdatedProgramName = "OstravelLive.exe";

// Starts `folder`/Tarnoway with the arguments {versionPage, "OstravelLive.exe"} by posix_spawn
// (no shell, the environment passed on, not waited for). False when it could not be started.
bool StartUpdater(const std::wstring& folder, const std::wstring& versionPage);
