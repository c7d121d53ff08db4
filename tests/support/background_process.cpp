/*
 * Runs a peer program as a child process with its output in a temporary file, and tells through
 * the kernel's socket table when a loopback port is being listened on. The constructor spawns the
 * child; wait() reaps it and notes this in exited_ and exit_status_, which stop() and the
 * destructor check so that a reaped pid is not signalled again. These fields have no lock, so one
 * object belongs to one thread at a time.
 */
#include "tests/support/background_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace zorv::testing {

background_process::background_process(const std::vector<std::string>& argv) {
    // mkstemp() replaces the six X in place, so name holds the real path afterwards.
    std::string name = (std::filesystem::temp_directory_path() / "zorv-peer-XXXXXX").string();
    const int log_fd = mkstemp(name.data());
    if (log_fd < 0 || argv.empty()) {
        return;
    }
    log_path_ = name;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, log_fd, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, log_fd, STDERR_FILENO);
    std::vector<char*> args;
    for (const auto& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    // posix_spawnp() leaves the pid unspecified on failure, hence the reset to -1 that started()
    // relies on.
    if (posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) {
        pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    close(log_fd);
}

background_process::~background_process() {
    // SIGKILL cannot be caught, so the blocking wait that follows comes to an end, and no zombie
    // stays behind.
    if (pid_ > 0 && !exited_) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (!log_path_.empty()) {
        unlink(log_path_.c_str());
    }
}

int background_process::wait(std::chrono::milliseconds limit) {
    if (pid_ <= 0 || exited_) {
        return exit_status_;
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    do {
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            exited_ = true;
            // An exit code is 0 to 255 and a signal adds 128, so SIGTERM gives 143. Neither can be
            // mistaken for the -1 of a running program.
            exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return exit_status_;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } while (std::chrono::steady_clock::now() < deadline);
    return -1;
}

void background_process::stop(std::chrono::milliseconds limit) {
    if (pid_ <= 0 || exited_) {
        return;
    }
    kill(pid_, SIGTERM);
    if (wait(limit) == -1) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        exited_ = true;
        // Recorded as 128 + 9 = 137, without a look at the status from waitpid().
        exit_status_ = 128 + SIGKILL;
    }
}

// Opens the file by its path on each call, so it can be read while the program still writes.
std::string background_process::log() const {
    std::ifstream in(log_path_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

reserved_loopback_port::reserved_loopback_port() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int reuse = 1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    // The port in address is 0, which lets the kernel choose a free one; getsockname() then reads
    // the choice back. SO_REUSEADDR must be set before bind(), since Linux shares the port with a
    // peer only if both sockets have it. On failure port_ stays 0.
    if (fd_ < 0 || setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse) != 0 ||
        bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        return;
    }
    port_ = ntohs(address.sin_port);
}

reserved_loopback_port::~reserved_loopback_port() {
    if (fd_ >= 0) {
        close(fd_);
    }
}

namespace {

constexpr const char* tcp_socket_table = "/proc/net/tcp";
constexpr const char* tcp_state_listen = "0A";

}  // namespace

bool listening_on(int port) {
    // Lines of "sl local_address rem_address st ...", the local address as 0100007F:PORT in hex.
    char wanted[16];
    std::snprintf(wanted, sizeof wanted, "0100007F:%04X", static_cast<unsigned>(port));
    std::ifstream table(tcp_socket_table);
    std::string line;
    std::getline(table, line);  // column names
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        // The state must match too, as an established connection can have the same local address
        // and port.
        if (local == wanted && state == tcp_state_listen) {
            return true;
        }
    }
    return false;
}

bool wait_for_listener(int port, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    do {
        if (listening_on(port)) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
}

}  // namespace zorv::testing
