/*
 * Keeps one running instance per folder and name with a file lock, and passes a later start's
 * request to the running one over a Unix socket. take_lock decides in the constructor: the winner
 * binds the socket and runs serve on its own thread, while a loser sends one request through
 * send_raise and keeps no lock. The lock guards the socket path too, which is unlinked and bound
 * only while the lock is held. The destructor ends the thread before it closes the descriptors the
 * thread waits on.
 */
#include "platform/instance/instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

namespace platform::instance {
namespace {

constexpr char raise_request[] = "raise\n";
// A first instance may hold the lock a moment before its socket listens.
constexpr auto connect_patience = std::chrono::milliseconds(2000);

// A real folder (no link), owned by this user, closed to group and others.
bool private_folder(const std::string& path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) {
        return false;
    }
    // 077 covers the group and other bits: 0700 passes, while 0750 leaves 050 and fails. As lstat
    // does not follow links, a link fails S_ISDIR even when it leads to a good folder.
    return S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 077) == 0;
}

bool socket_address(const std::string& path, sockaddr_un& address) {
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    // The path needs room for its ending zero byte, so a length equal to the array's size is
    // refused too.
    if (path.size() >= sizeof address.sun_path) {
        return false;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return true;
}

void close_fd(int& fd) {
    if (fd >= 0) {
        close(fd);
        fd = -1;
    }
}

bool write_all(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// Reads one short request from an accepted connection; true when it was a raise request.
bool read_raise(int fd) {
    char buffer[sizeof raise_request] = {};
    size_t got = 0;
    while (got < sizeof raise_request - 1) {
        pollfd p{fd, POLLIN, 0};
        // Limits each wait to a second, because requests are read on the listening thread and a
        // silent client would hold up later ones.
        if (poll(&p, 1, 1000) <= 0) {
            return false;
        }
        const ssize_t n = recv(fd, buffer + got, sizeof raise_request - 1 - got, 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        got += static_cast<size_t>(n);
    }
    return std::memcmp(buffer, raise_request, sizeof raise_request - 1) == 0;
}

}  // namespace

std::string runtime_folder(const std::string& app) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && runtime[0] != '\0') {
        // A folder that is set but fails the check gives an empty result, with no fall back to
        // TMPDIR.
        return private_folder(runtime) ? std::string(runtime) : std::string();
    }
    const char* tmp = std::getenv("TMPDIR");
    std::string folder = (tmp != nullptr && tmp[0] == '/') ? tmp : "/tmp";
    folder += "/" + app + "-" + std::to_string(geteuid());
    // An existing entry is let through to the check below, which looks at its type, owner and
    // mode. For app "app" and user 1000 the path is "/tmp/app-1000" by default.
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        return {};
    }
    return private_folder(folder) ? folder : std::string();
}

single_instance::single_instance(const std::string& folder, const std::string& name, raise_handler on_raise)
    : folder_(folder), name_(name), on_raise_(std::move(on_raise)) {
    // Otherwise nothing is opened and the result stays unavailable. A slash in the name could lead
    // the files out of the folder.
    if (!folder_.empty() && !name_.empty() && name_.find('/') == std::string::npos) {
        take_lock();
    }
}

single_instance::~single_instance() {
    if (listener_.joinable()) {
        // An eventfd takes writes of eight bytes; this one wakes the poll in serve.
        const uint64_t one = 1;
        (void)!write(stop_fd_, &one, sizeof one);
        listener_.join();
    }
    // Set only in a first instance, so a second does not remove the first's socket. Removal comes
    // before the lock is dropped, or it could delete the socket a new first instance has just
    // bound.
    if (listen_fd_ >= 0) {
        unlink(socket_path().c_str());
    }
    close_fd(listen_fd_);
    close_fd(stop_fd_);
    close_fd(lock_fd_);
}

std::string single_instance::lock_path() const { return folder_ + "/" + name_ + ".lock"; }
std::string single_instance::socket_path() const { return folder_ + "/" + name_ + ".sock"; }

void single_instance::take_lock() {
    // Close-on-exec matters here: a child program that inherited the descriptor would keep the
    // lock after this process ended.
    lock_fd_ = open(lock_path().c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lock_fd_ < 0) {
        return;
    }
    while (flock(lock_fd_, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) {
            continue;
        }
        close_fd(lock_fd_);
        if (errno == EWOULDBLOCK) {
            result_ = outcome::second;
            send_raise();
        }
        return;
    }
    result_ = listen_for_raises() ? outcome::first : outcome::unavailable;
    if (result_ != outcome::first) {
        close_fd(lock_fd_);
    }
}

bool single_instance::listen_for_raises() {
    sockaddr_un address;
    if (!socket_address(socket_path(), address)) {
        return false;
    }
    unlink(address.sun_path);  // left by an instance that was killed; the lock says none runs
    listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    stop_fd_ = eventfd(0, EFD_CLOEXEC);
    // The mode is set before listen, so no client can connect before access is narrowed to the
    // user.
    if (listen_fd_ < 0 || stop_fd_ < 0 ||
        bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        chmod(address.sun_path, 0600) != 0 || listen(listen_fd_, 8) != 0) {
        close_fd(listen_fd_);
        close_fd(stop_fd_);
        return false;
    }
    listener_ = std::thread([this] { serve(); });
    return true;
}

void single_instance::serve() {
    for (;;) {
        pollfd p[2] = {{listen_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
        if (poll(p, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        // Checked before accept, so stopping wins over waiting requests.
        if (p[1].revents != 0) {
            return;
        }
        const int client = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            continue;
        }
        const bool raise = read_raise(client);
        close(client);
        if (raise && on_raise_) {
            on_raise_();
        }
    }
}

void single_instance::send_raise() const {
    sockaddr_un address;
    if (!socket_address(socket_path(), address)) {
        return;
    }
    const auto deadline = std::chrono::steady_clock::now() + connect_patience;
    // Each try uses a new socket and they are 20 ms apart, so about a hundred fit in before it
    // gives up without reporting an error.
    do {
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            return;
        }
        if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
            write_all(fd, raise_request, sizeof raise_request - 1);
            close(fd);
            return;
        }
        close(fd);
        usleep(20000);
    } while (std::chrono::steady_clock::now() < deadline);
}

}  // namespace platform::instance
