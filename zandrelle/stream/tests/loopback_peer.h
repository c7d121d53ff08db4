// Loopback peers and helpers for the socket tests: listening sockets on free ports, a server thread
// of the test's own and descriptor checks. (Waits for a condition: tests/support/eventually.h; the
// reference holder: zandrelle/base/ref_ptr.h.)
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace zorv::testing {

// A listening TCP socket on 127.0.0.1 and a port the system chose.
class loopback_listener {
public:
    // receive_buffer > 0 sets SO_RCVBUF, which the accepted sockets inherit.
    explicit loopback_listener(int backlog = 8, int receive_buffer = 0);
    ~loopback_listener();
    loopback_listener(const loopback_listener&) = delete;
    loopback_listener& operator=(const loopback_listener&) = delete;

    uint16_t port() const { return port_; }
    // One accepted connection, or -1 when none came within timeout_ms.
    int accept_one(int timeout_ms = 10000);

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

// A thread of the test that accepts one connection on its own listener and runs body on it; the
// connection is closed after body, unless body closed it itself and set it to -1.
class loopback_server {
public:
    explicit loopback_server(std::function<void(int& fd)> body, int receive_buffer = 0);
    ~loopback_server();  // joins
    loopback_server(const loopback_server&) = delete;
    loopback_server& operator=(const loopback_server&) = delete;

    uint16_t port() const { return listener_.port(); }
    void join();

private:
    loopback_listener listener_;
    std::thread thread_;
};

// A listener whose accept queue is full, so that a further connect is never answered; keeps the
// connection that filled it.
class unanswered_listener {
public:
    unanswered_listener();
    ~unanswered_listener();
    uint16_t port() const { return listener_.port(); }

private:
    loopback_listener listener_;
    int filler_ = -1;
};

// Reads until want bytes arrived, the peer closed or timeout_ms passed.
std::string read_up_to(int fd, size_t want, int timeout_ms = 20000);
// Reads until the peer closes or timeout_ms passes; the bytes read.
std::string read_to_end(int fd, int timeout_ms = 20000);
bool write_all(int fd, const void* data, size_t length);
// True when the peer ended the connection (end of stream or reset) within timeout_ms; data that
// arrives before is read and dropped.
bool peer_closed(int fd, int timeout_ms = 10000);

// True when fd is an open descriptor.
bool descriptor_open(int fd);
// Open descriptors of the process.
int open_descriptor_count();

// A byte pattern that tells positions apart.
std::string byte_pattern(size_t length, unsigned seed);

// Milliseconds a call took.
template <typename F>
long long elapsed_ms(F&& call) {
    const auto start = std::chrono::steady_clock::now();
    call();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace zorv::testing
