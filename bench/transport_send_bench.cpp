// Sending over loopback: the TCP transport (send lock, pieces of 1380 bytes, a bounded wait for room)
// and the communication export's send (the same, one packet under one lock) against a plain blocking
// send loop on the same kind of connection, each with a reader draining the other end.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "zandrelle/stream/transaction.h"
#include "zandrelle/stream/transport_tcp.h"
#include "zorv.h"

namespace {

// A listener on a free loopback port and a thread that drains the connection it accepts.
class draining_peer {
public:
    // The socket is already listening when the constructor returns, so a client can connect before
    // the thread reaches accept. Port 0 in the bind lets the kernel pick a free port, and
    // getsockname reads back which one it was.
    draining_peer() {
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof a;
        bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(listener_, 1);
        getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &length);
        port_ = ntohs(a.sin_port);
        // Started last, since the thread uses listener_. Received data is discarded, and the loop
        // ends when recv returns 0 at the sender's close or a negative value on error.
        thread_ = std::thread([this] {
            const int fd = accept(listener_, nullptr, nullptr);
            char buffer[65536];
            while (recv(fd, buffer, sizeof buffer, 0) > 0) {
            }
            ::close(fd);
        });
    }
    // The join waits until the sender has closed its connection, so a benchmark must close its
    // side before its peer goes out of scope. The listener is closed only after the thread that
    // accepts on it has ended.
    ~draining_peer() {
        thread_.join();
        ::close(listener_);
    }
    uint16_t port() const { return port_; }

private:
    int listener_ = -1;
    uint16_t port_ = 0;
    std::thread thread_;
};

// Returns a connected blocking socket that the caller must close. The send buffer is set before
// connecting; Linux doubles the requested 65536 to allow for its own bookkeeping.
int plain_connection(uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    const int size = 65536;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    return fd;
}

void BM_TransportSend(benchmark::State& state) {
    const std::string data(static_cast<size_t>(state.range(0)), 'x');
    draining_peer peer;
    auto* engine = new zorv::transaction(0, true, -1, -1);
    auto* t = new zorv::qel::socket::transport_tcp(1452);
    t->set_transaction(engine);
    if (!t->connect("127.0.0.1", peer.port(), 6000, -1, -1, -1, 0)) {
        state.SkipWithError("no connection");
    }
    for (auto _ : state) {
        // Only a full count passes; a short send is treated as a failure. SkipWithError does not
        // leave the loop by itself, so the break is needed.
        if (t->send(data.data(), static_cast<int>(data.size()), -1, nullptr) != static_cast<int>(data.size())) {
            state.SkipWithError("send failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
    // The connection is closed while its engine still runs, and both objects are given up through
    // Release, not delete. The peer, declared first, is destroyed last and can then join its
    // thread.
    t->close();
    engine->stop();
    t->Release();
    engine->Release();
}

void BM_CommunicationSend(benchmark::State& state) {
    // Not const, unlike in the other two benchmarks, because the call is handed a mutable pointer;
    // host is a char array for the same reason.
    std::string data(static_cast<size_t>(state.range(0)), 'x');
    draining_peer peer;
    zorv_communication* h = zorv_open_communication(ZORV_COMMUNICATION_TCP);
    char host[] = "127.0.0.1";
    if (zorv_opt_communication(h, ZORV_COMMU_CONNECT, peer.port(), host) != 0) {
        state.SkipWithError("no connection");
    }
    for (auto _ : state) {
        if (zorv_opt_communication(h, ZORV_COMMU_SEND, static_cast<int>(data.size()), data.data()) !=
            static_cast<int>(data.size())) {
            state.SkipWithError("send failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
    // Has to come before the peer's destructor, whose join depends on this connection ending.
    zorv_stop_communication(h);
}

void BM_PlainBlockingSend(benchmark::State& state) {
    const std::string data(static_cast<size_t>(state.range(0)), 'x');
    draining_peer peer;
    const int fd = plain_connection(peer.port());
    for (auto _ : state) {
        size_t sent = 0;
        while (sent < data.size()) {
            // One call may accept only part of the data: if 40000 of 65536 bytes go out, the next
            // call sends the remaining 25536 from offset 40000. MSG_NOSIGNAL turns a broken
            // connection into an error return where SIGPIPE would end the process.
            const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) {
                state.SkipWithError("send failed");
                break;
            }
            sent += static_cast<size_t>(n);
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
    ::close(fd);
}

// 1380: one piece per call, as the upload channel sends; 65536: a large buffer cut into pieces.
BENCHMARK(BM_TransportSend)->Arg(1380)->Arg(65536)->UseRealTime();
BENCHMARK(BM_CommunicationSend)->Arg(1380)->Arg(65536)->UseRealTime();
// The same sizes as for the other two, so the rows compare pairwise. Wall time is used because
// waiting for the reader to make room costs no CPU time.
BENCHMARK(BM_PlainBlockingSend)->Arg(1380)->Arg(65536)->UseRealTime();

}  // namespace
