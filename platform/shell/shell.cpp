/*
 * Starts the desktop's opener as a child process, leaving its exit to a detached thread, and
 * separately keeps the last composition flag in a process-wide atomic.
 */
#include "platform/shell/shell.h"

#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <cerrno>
#include <thread>

extern char** environ;

namespace platform::shell {

namespace {

// Wider than unsigned, so -1 can mean "never set" without clashing with any flag value.
std::atomic<long long> recorded_flag{-1};

// Waiting on a thread keeps the caller from blocking and the finished child from staying a zombie.
void reap_in_background(pid_t pid) {
    std::thread([pid] {
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
}

}  // namespace

bool open_with_desktop(const std::string& target) {
    if (target.empty()) {
        return false;
    }
    std::string program = "xdg-open";
    std::string argument = target;
    char* argv[] = {program.data(), argument.data(), nullptr};
    pid_t pid = -1;
    if (posix_spawnp(&pid, "xdg-open", nullptr, nullptr, argv, environ) != 0) {
        return false;
    }
    reap_in_background(pid);
    return true;
}

long dwm_enable_composition(unsigned flag) {
    recorded_flag.store(flag);
    return 0;
}

std::optional<unsigned> dwm_composition_flag() {
    const long long flag = recorded_flag.load();
    if (flag < 0) {
        return std::nullopt;
    }
    return static_cast<unsigned>(flag);
}

}  // namespace platform::shell
