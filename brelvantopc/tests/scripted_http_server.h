// A loopback HTTP peer for the download and version tests: every connection gets the same scripted
// answer (after a pause, or none at all), and the request lines are kept.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace brelvantopc::testing {

// One thread serves connections one after another. stop_fd_ is written once, by the destructor,
// and nobody reads it, so it stays readable and ends whichever wait the thread is in. lock_ guards
// lines_, the only member both sides use while the thread runs.
class scripted_http_server {
public:
    // `answer`: the raw bytes sent after `pause`; `silent`: read the request and never answer.
    scripted_http_server(std::string answer, std::chrono::milliseconds pause = {}, bool silent = false)
        : answer_(std::move(answer)), pause_(pause), silent_(silent) {
        listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        stop_fd_ = eventfd(0, EFD_CLOEXEC);
        // The zeroed address leaves the port at 0, so the kernel picks a free one and getsockname
        // reads it back.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        // If a step fails, port_ stays 0 and no thread starts, which is why the destructor tests
        // joinable().
        if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            listen(listen_fd_, 16) == 0 &&
            getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
            port_ = ntohs(address.sin_port);
            thread_ = std::thread([this] { serve(); });
        }
    }
    ~scripted_http_server() {
        const uint64_t one = 1;
        (void)!write(stop_fd_, &one, sizeof one);
        // The join comes before the closes, since the thread polls both descriptors until it ends.
        if (thread_.joinable()) thread_.join();
        close(listen_fd_);
        close(stop_fd_);
    }
    scripted_http_server(const scripted_http_server&) = delete;
    scripted_http_server& operator=(const scripted_http_server&) = delete;

    int port() const { return port_; }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
    std::vector<std::string> request_lines() const {
        std::lock_guard<std::mutex> hold(lock_);
        return lines_;
    }

    // A complete response with a length-framed body.
    static std::string response(int status, const std::string& body, const std::string& extra_head = "") {
        // The length counts bytes, not characters. Each line in extra_head must bring its own
        // CRLF.
        return "HTTP/1.1 " + std::to_string(status) + " Status\r\nContent-Length: " + std::to_string(body.size()) +
               "\r\n" + extra_head + "Connection: close\r\n\r\n" + body;
    }

private:
    // Waits up to timeout_ms for the stop signal without consuming it; 0 only looks and -1 waits
    // until it comes.
    bool stopped(int timeout_ms) const {
        pollfd p{stop_fd_, POLLIN, 0};
        return poll(&p, 1, timeout_ms) > 0;
    }
    void serve() {
        for (;;) {
            pollfd p[2] = {{listen_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
            if (poll(p, 2, -1) <= 0 || p[1].revents != 0) return;
            const int client = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            std::string request;
            char block[4096];
            // Reads up to the blank line that ends the head, over as many recv calls as it takes.
            // A client that closes or is quiet for five seconds ends the loop early, and whatever
            // came is still noted.
            while (request.find("\r\n\r\n") == std::string::npos) {
                pollfd c{client, POLLIN, 0};
                if (poll(&c, 1, 5000) <= 0) break;
                const ssize_t n = recv(client, block, sizeof block, 0);
                if (n <= 0) break;
                request.append(block, static_cast<size_t>(n));
            }
            {
                std::lock_guard<std::mutex> hold(lock_);
                lines_.push_back(request.substr(0, request.find("\r\n")));
            }
            // The pause is spent waiting on the stop signal, so destruction cuts it short instead
            // of sitting it out. A silent server skips the pause and goes straight to the hold.
            if (silent_ || stopped(static_cast<int>(pause_.count()))) {
                stopped(-1);  // hold the connection until the end
                close(client);
                return;
            }
            size_t sent = 0;
            while (sent < answer_.size()) {
                // send may take only part of the answer, hence the offset. MSG_NOSIGNAL turns a
                // client that has hung up into an error return instead of a SIGPIPE that would end
                // the test process.
                const ssize_t n = send(client, answer_.data() + sent, answer_.size() - sent, MSG_NOSIGNAL);
                if (n <= 0) break;
                sent += static_cast<size_t>(n);
            }
            shutdown(client, SHUT_WR);
            close(client);
        }
    }

    std::string answer_;
    std::chrono::milliseconds pause_;
    bool silent_;
    int listen_fd_ = -1;
    int stop_fd_ = -1;
    int port_ = 0;
    std::thread thread_;
    mutable std::mutex lock_;
    std::vector<std::string> lines_;
};

}  // namespace brelvantopc::testing
