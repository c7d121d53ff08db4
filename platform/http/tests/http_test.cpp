// One exchange against a scripted loopback peer: the peer keeps the raw request bytes and answers with
// the bytes a case gives.
#include "platform/http/http.h"

#include "tests/support/background_process.h"
#include "tests/support/eventually.h"
#include "tests/support/peer_programs.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using platform::http::exchange;
using platform::http::outcome;

// Serves connections one after another; each gets the next scripted answer (a list of writes with a
// pause before each), then the socket closes.
class scripted_peer {
public:
    // One send of a scripted answer, pause_ms after the one before; splitting an answer makes the
    // client meet it in pieces.
    struct write_step {
        std::string bytes;
        int pause_ms = 0;
    };
    using answer = std::vector<write_step>;

    // The port is left at 0, so the kernel chooses a free one and getsockname reads it back. The
    // socket listens before the constructor returns, so a client may connect at once and is queued
    // until accept.
    explicit scripted_peer(std::vector<answer> answers) : answers_(std::move(answers)) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        socklen_t len = sizeof addr;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        listen(fd_, 8);
        thread_ = std::thread([this] { serve(); });
    }
    // The flag cuts short a scripted pause and shutdown wakes a blocked accept, so that the join
    // can return.
    ~scripted_peer() {
        stop_ = true;
        shutdown(fd_, SHUT_RDWR);
        close(fd_);
        thread_.join();
    }
    int port() const { return port_; }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // A copy taken under the lock, as the serving thread may still be adding requests.
    std::vector<std::string> requests() {
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_;
    }

private:
    // Returns once the head and as many body bytes as Content-Length gives have arrived, or with
    // what it has when the client closes or the read fails. A head end at 100 and a length of 4
    // need 100 + 4 + 4 = 108 bytes. Waiting for a close instead would block both sides, since the
    // client waits for the answer.
    static std::string read_request(int conn) {
        std::string data;
        char block[4096];
        for (;;) {
            const size_t head_end = data.find("\r\n\r\n");
            if (head_end != std::string::npos) {
                size_t length = 0;
                const size_t at = data.find("Content-Length: ");
                // A match inside the body does not count.
                if (at != std::string::npos && at < head_end) {
                    length = std::stoul(data.substr(at + 16));
                }
                if (data.size() >= head_end + 4 + length) {
                    return data;
                }
            }
            const ssize_t got = recv(conn, block, sizeof block, 0);
            if (got <= 0) {
                return data;
            }
            data.append(block, static_cast<size_t>(got));
        }
    }
    void serve() {
        for (size_t i = 0; i < answers_.size() && !stop_; ++i) {
            const int conn = accept(fd_, nullptr, nullptr);
            if (conn < 0) {
                return;
            }
            {
                // Reading may block, so it happens outside the lock. The request is stored before
                // the first answer byte goes out, so a test that has the response also finds the
                // request.
                std::string request = read_request(conn);
                std::lock_guard<std::mutex> lock(mutex_);
                requests_.push_back(std::move(request));
            }
            for (const write_step& step : answers_[i]) {
                // Sleeps in 10 ms slices so that the destructor does not wait out a long pause.
                for (int waited = 0; waited < step.pause_ms && !stop_; waited += 10) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                }
                // The client may have given up already, as at the body cap or a time limit;
                // without the flag, SIGPIPE could end the test program.
                send(conn, step.bytes.data(), step.bytes.size(), MSG_NOSIGNAL);
            }
            // Closing also marks the end of a body that has neither a length nor chunks.
            close(conn);
        }
    }

    std::vector<answer> answers_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mutex_;
    std::vector<std::string> requests_;
};

// Content-Length follows the body, so "<x/>" gives 4. Host stands fifth, which shows whether
// libcurl keeps the given order.
platform::http::request post_to(const std::string& url, const std::string& body) {
    platform::http::request req;
    req.url = url;
    req.head = {"Content-Length: " + std::to_string(body.size()), "Content-Type: text/xml; charset=utf-8",
                "SOAPAction: \"\"", "Accept: text/xml", "Host: 127.0.0.1", "User-Agent: test-agent/1.0"};
    req.body = body;
    return req;
}

TEST(HttpExchange, SendsTheHeadExactlyAsGiven) {
    scripted_peer peer({{{"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"}}});
    platform::http::response res;
    ASSERT_EQ(exchange(post_to(peer.base() + "/a/b?wsdl", "<x/>"), {}, res), outcome::ok);
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, "ok");
    ASSERT_EQ(peer.requests().size(), 1u);
    // Comparing the whole text also catches a header that libcurl adds, a moved Host line or an
    // Expect line.
    EXPECT_EQ(peer.requests()[0],
              "POST /a/b?wsdl HTTP/1.1\r\n"
              "Content-Length: 4\r\n"
              "Content-Type: text/xml; charset=utf-8\r\n"
              "SOAPAction: \"\"\r\n"
              "Accept: text/xml\r\n"
              "Host: 127.0.0.1\r\n"
              "User-Agent: test-agent/1.0\r\n"
              "\r\n"
              "<x/>");
}

struct framing_case {
    const char* name;
    std::vector<scripted_peer::write_step> answer;
    int status;
    const char* body;
};

// The chunked row sends pieces of 3 and 2 bytes in two writes, and a size of 0 ends it. The close
// row has no length, so its body ends when the peer closes. The 500 and 404 rows still expect ok,
// because outcome tells about the transport and status about the answer.
TEST(HttpExchange, ReadsEveryBodyFramingAndSkipsInterimResponses) {
    const std::vector<framing_case> cases = {
        {"length", {{"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"}}, 200, "hello"},
        {"chunked", {{"HTTP/1.1 200 OK\r\ntransfer-encoding: Chunked\r\n\r\n3\r\nhel\r\n"}, {"2\r\nlo\r\n0\r\n\r\n", 50}},
         200, "hello"},
        {"close", {{"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nhel"}, {"lo", 50}}, 200, "hello"},
        {"continue", {{"HTTP/1.1 100 Continue\r\n\r\n"}, {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", 20}}, 200, "ok"},
        {"fault status", {{"HTTP/1.1 500 Internal\r\nContent-Length: 1\r\n\r\nf"}}, 500, "f"},
        {"not found", {{"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"}}, 404, ""},
    };
    for (const framing_case& c : cases) {
        SCOPED_TRACE(c.name);
        scripted_peer peer({c.answer});
        platform::http::response res;
        ASSERT_EQ(exchange(post_to(peer.base() + "/", "b"), {}, res), outcome::ok);
        EXPECT_EQ(res.status, c.status);
        EXPECT_EQ(res.body, c.body);
    }
}

TEST(HttpExchange, FollowsRedirectsOnlyToTheSameOriginAndAtMostThreeTimes) {
    // The target is relative, so following it depends on libcurl resolving it against the URL just
    // requested.
    const std::string to_self = "HTTP/1.1 302 Found\r\nLocation: /moved?wsdl\r\nContent-Length: 0\r\n\r\n";
    const std::string done = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    {
        scripted_peer peer({{{to_self}}, {{done}}});
        platform::http::response res;
        ASSERT_EQ(exchange(post_to(peer.base() + "/first", "body"), {}, res), outcome::ok);
        EXPECT_EQ(res.body, "ok");
        ASSERT_EQ(peer.requests().size(), 2u);
        // rfind from position 0 tests for a prefix. The method stays POST after the 302 and the
        // body is sent again, where many clients would switch to GET.
        EXPECT_EQ(peer.requests()[1].rfind("POST /moved?wsdl HTTP/1.1\r\n", 0), 0u);
        EXPECT_NE(peer.requests()[1].find("\r\n\r\nbody"), std::string::npos);
    }
    {
        scripted_peer peer({{{to_self}}, {{to_self}}, {{to_self}}, {{to_self}}, {{done}}});
        platform::http::response res;
        EXPECT_EQ(exchange(post_to(peer.base() + "/first", "body"), {}, res), outcome::redirect_refused);
        // The first request and three followed redirects make four; the fourth redirect is refused
        // and the fifth answer stays unused.
        EXPECT_EQ(peer.requests().size(), 4u);
    }
    {
        scripted_peer other({{{done}}});
        scripted_peer peer({{{"HTTP/1.1 301 Moved\r\nLocation: " + other.base() + "/\r\nContent-Length: 0\r\n\r\n"}}});
        platform::http::response res;
        EXPECT_EQ(exchange(post_to(peer.base() + "/", "secret"), {}, res), outcome::redirect_refused);
        // Another port is another origin, and the refusal comes before anything is sent, so the
        // body does not reach this peer.
        EXPECT_TRUE(other.requests().empty());
    }
}

TEST(HttpExchange, CapsTheBodyAndTheWaits) {
    {
        scripted_peer peer({{{"HTTP/1.1 200 OK\r\nContent-Length: 2000\r\n\r\n" + std::string(2000, 'x')}}});
        platform::http::limits lim;
        // The answer's 2000 bytes are over this cap, so the block that would pass 1000 is refused.
        lim.max_body = 1000;
        platform::http::response res;
        EXPECT_EQ(exchange(post_to(peer.base() + "/", "b"), lim, res), outcome::body_too_large);
    }
    {
        // A byte every 300 ms never stalls a wait of one second, but the whole exchange runs out.
        std::vector<scripted_peer::write_step> trickle = {{"HTTP/1.1 200 OK\r\nContent-Length: 40\r\n\r\n"}};
        for (int i = 0; i < 40; ++i) {
            trickle.push_back({"x", 300});
        }
        scripted_peer peer({trickle});
        platform::http::limits lim;
        lim.idle_ms = 1000;
        lim.total_ms = 1500;
        platform::http::response res;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(exchange(post_to(peer.base() + "/", "b"), lim, res), outcome::timed_out);
        // The full trickle takes 40 times 300 ms, or 12 seconds, so ending within 5 shows that the
        // 1500 ms limit cut it off, with slack for a slow machine.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    }
}

TEST(HttpExchange, RefusesOtherSchemesAndReportsRefusedConnections) {
    platform::http::response res;
    // libcurl's protocol list refuses both schemes when the transfer starts, before any
    // connection, and map_failure turns that into bad_request.
    EXPECT_EQ(exchange(post_to("ftp://127.0.0.1/", "b"), {}, res), outcome::bad_request);
    EXPECT_EQ(exchange(post_to("file:///etc/passwd", "b"), {}, res), outcome::bad_request);
    int port = 0;
    {
        // With no answers the serving thread ends at once. The peer lives just long enough to
        // yield a port number that has no listener after the block.
        scripted_peer closed({});
        port = closed.port();
    }
    EXPECT_EQ(exchange(post_to("http://127.0.0.1:" + std::to_string(port) + "/", "b"), {}, res),
              outcome::connect_failed);
}

TEST(HttpExchange, SameOriginComparesSchemeHostAndPort) {
    using platform::http::same_origin;
    // Letter case in scheme and host is ignored, and a missing port counts as 80 for http.
    EXPECT_TRUE(same_origin("http://Host.example/a", "HTTP://host.example:80/b?c"));
    EXPECT_FALSE(same_origin("http://host.example/a", "https://host.example/a"));
    EXPECT_FALSE(same_origin("http://host.example/a", "http://host.example:8080/a"));
    EXPECT_FALSE(same_origin("http://host.example/a", "http://other.example/a"));
    // A URL that does not parse matches nothing.
    EXPECT_FALSE(same_origin("http://host.example/a", "not a url"));
}

// https keeps libcurl's checks: a server whose certificate no authority signed is refused during the
// handshake (openssl's s_server as the peer, with a fresh self-signed certificate).
TEST(HttpExchange, HttpsRefusesAnUntrustedCertificate) {
    zorv::testing::temp_folder folder;
    const std::string key = folder.file("key.pem"), cert = folder.file("cert.pem");
    std::string output;
    // -nodes leaves the key without a passphrase, so the server can start without asking for one.
    ASSERT_EQ(zorv::testing::run_program({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key,
                                          "-out", cert, "-days", "1", "-subj", "/CN=127.0.0.1"},
                                         &output, &output),
              0)
        << output;
    zorv::testing::reserved_loopback_port port;
    zorv::testing::background_process server({"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port.number()),
                                              "-cert", cert, "-key", key, "-www"});
    // Without this wait the exchange could run before the server listens and give connect_failed
    // instead.
    ASSERT_TRUE(zorv::testing::wait_for_listener(port.number(), std::chrono::seconds(10))) << server.log();
    platform::http::response res;
    const std::string url = "https://127.0.0.1:" + std::to_string(port.number()) + "/";
    // A certificate error has no case of its own in map_failure and comes out as failed, which
    // alone would not tell the reason. The "unknown ca" alert in the server's log does.
    EXPECT_EQ(exchange(post_to(url, "secret"), {}, res), outcome::failed);
    // The server reports the client's alert once it has read it.
    EXPECT_TRUE(zorv::testing::eventually([&] { return server.log().find("unknown ca") != std::string::npos; }))
        << server.log();
    server.stop(std::chrono::seconds(2));
}

}  // namespace
