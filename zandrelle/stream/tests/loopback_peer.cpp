/*
 * Gives socket tests the far end of a TCP connection on the loopback interface, with reads and
 * writes bounded for test use. The listener binds a port the system picks, and both the
 * one-connection server thread and the listener with a full queue are built on it. Waiting goes
 * through poll, and the reading helpers work out one deadline at entry, so a peer that trickles
 * data cannot stretch the call. Failures to set up a listener throw, while the transfer helpers
 * report through their return values.
 */
#include "zandrelle/stream/tests/loopback_peer.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <stdexcept>

namespace zorv::testing {

namespace {

sockaddr_in loopback_address(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
}

uint64_t now_ms() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

// True when fd became readable within timeout_ms.
bool wait_readable(int fd, int timeout_ms) {
    // poll also returns a positive count for a hangup or error, so the caller's next recv or
    // accept4 gets to see it.
    pollfd p{fd, POLLIN, 0};
    int n;
    do {
        n = poll(&p, 1, timeout_ms);
    } while (n < 0 && errno == EINTR);
    return n > 0;
}

}  // namespace

loopback_listener::loopback_listener(int backlog, int receive_buffer) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Set before listen, because the window scale is settled in the handshake, before accept4
    // returns the connection.
    if (receive_buffer > 0) {
        setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    }
    sockaddr_in a = loopback_address(0);
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, backlog) != 0) {
        throw std::runtime_error("no loopback listener");
    }
    // Port 0 was bound, so the number actually assigned has to be read back.
    socklen_t length = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &length);
    port_ = ntohs(a.sin_port);
}

loopback_listener::~loopback_listener() { ::close(fd_); }

int loopback_listener::accept_one(int timeout_ms) {
    if (!wait_readable(fd_, timeout_ms)) {
        return -1;
    }
    return accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
}

loopback_server::loopback_server(std::function<void(int& fd)> body, int receive_buffer)
    : listener_(8, receive_buffer) {
    // listener_ is already listening here, so a client that connects before the thread reaches
    // accept waits in the backlog.
    thread_ = std::thread([this, body = std::move(body)] {
        int fd = listener_.accept_one();
        if (fd == -1) {
            return;
        }
        body(fd);
        // The check prevents a second close, which could hit a descriptor number another thread
        // has since been given.
        if (fd != -1) {
            ::close(fd);
        }
    });
}

// The thread uses listener_, so it must end before the members are destroyed.
loopback_server::~loopback_server() { join(); }

void loopback_server::join() {
    if (thread_.joinable()) {
        thread_.join();
    }
}

unanswered_listener::unanswered_listener() : listener_(0) {
    // With a backlog of 0 the queue holds one connection; later handshakes are never answered.
    filler_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in a = loopback_address(listener_.port());
    // The kernel completes this handshake without an accept, so the blocking connect returns and
    // its connection stays queued.
    if (::connect(filler_, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
        throw std::runtime_error("no filler connection");
    }
}

unanswered_listener::~unanswered_listener() { ::close(filler_); }

std::string read_up_to(int fd, size_t want, int timeout_ms) {
    std::string out;
    const uint64_t deadline = now_ms() + static_cast<uint64_t>(timeout_ms);
    char buffer[65536];
    while (out.size() < want) {
        const uint64_t now = now_ms();
        if (now >= deadline || !wait_readable(fd, static_cast<int>(deadline - now))) {
            break;
        }
        // Capped so that bytes beyond want stay in the socket: for 70000, the first call asks for
        // 65536 at most.
        const ssize_t n = recv(fd, buffer, std::min(sizeof buffer, want - out.size()), 0);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) {
                continue;
            }
            break;
        }
        out.append(buffer, static_cast<size_t>(n));
    }
    return out;
}

std::string read_to_end(int fd, int timeout_ms) { return read_up_to(fd, SIZE_MAX, timeout_ms); }

bool write_all(int fd, const void* data, size_t length) {
    const auto* p = static_cast<const char*>(data);
    while (length > 0) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE
        // that would end the test process.
        const ssize_t n = ::send(fd, p, length, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        p += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

bool peer_closed(int fd, int timeout_ms) {
    const uint64_t deadline = now_ms() + static_cast<uint64_t>(timeout_ms);
    char buffer[4096];
    for (;;) {
        const uint64_t now = now_ms();
        if (now >= deadline || !wait_readable(fd, static_cast<int>(deadline - now))) {
            return false;
        }
        // MSG_DONTWAIT keeps recv from blocking past the deadline if the reported data is gone.
        const ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno == ECONNRESET)) {
            return true;
        }
    }
}

bool descriptor_open(int fd) { return fcntl(fd, F_GETFD) != -1; }

int open_descriptor_count() {
    DIR* dir = opendir("/proc/self/fd");
    int count = 0;
    while (readdir(dir) != nullptr) {
        // The entries "." and ".." and the descriptor of dir itself are counted as well, equally
        // in each call, so compare two counts.
        ++count;
    }
    closedir(dir);
    return count;
}

std::string byte_pattern(size_t length, unsigned seed) {
    std::string out(length, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < length; ++i) {
        x = x * 1664525u + 1013904223u;
        // The top byte is taken because the low bits of such a generator repeat quickly. Seed 0
        // starts x at 1, the first step gives 1015568748, and the first byte is 60.
        out[i] = static_cast<char>(x >> 24);
    }
    return out;
}

}  // namespace zorv::testing
