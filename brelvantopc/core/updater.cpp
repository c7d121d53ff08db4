/*
 * Launches the updater as a separate process and reports only whether the launch itself worked.
 */
#include "brelvantopc/core/updater.h"

#include "platform/text/wide_text.h"

#include <spawn.h>

#include <vector>

extern char** environ;

bool StartUpdater(const std::wstring& folder, const std::wstring& versionPage) {
    const std::string program = platform::narrow(folder) + "/" + kUpdaterName;
    // argv takes non-const char pointers, so each argument is a local string that outlives the
    // call.
    std::string page = platform::narrow(versionPage);
    std::string name = kUpdatedProgramName;
    std::string first = program;
    std::vector<char*> argv = {first.data(), page.data(), name.data(), nullptr};
    pid_t child = 0;
    return posix_spawn(&child, program.c_str(), nullptr, nullptr, argv.data(), environ) == 0;
}
