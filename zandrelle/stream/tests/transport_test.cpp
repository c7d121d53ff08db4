/*
 * Exercises transport_tcp over real loopback sockets: connecting, receiving on the engine's
 * thread, sending within time limits, closing, and counting references while the engine runs. In
 * the usual pattern a loopback_server lambda plays the peer on another thread, a
 * recording_transport connects to it, and the test compares what the two ends saw. What the
 * transport records is guarded by a mutex or atomics, because engine and test threads both touch
 * it. What a peer lambda writes to a plain local is read after server.join(). The later tests work
 * on lifetime: who holds the last reference, on which thread the destructor runs, and whether a
 * descriptor is closed twice.
 */
#include "zandrelle/stream/transport_tcp.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/background_process.h"
#include "tests/support/eventually.h"
#include "zandrelle/base/ref_ptr.h"
#include "zandrelle/stream/tests/engine_passes.h"
#include "zandrelle/stream/tests/loopback_peer.h"
#include "zandrelle/stream/transaction.h"

namespace zorv::qel::socket {
namespace {

using zorv::testing::byte_pattern;
using zorv::testing::eventually;
using zorv::testing::loopback_server;

constexpr int receive_buffer_bytes = 1452;
constexpr int connect_timeout_ms = 6000;

// A transport that is its own recording sink, with an optional hook run on every receive.
class recording_transport : public transport_tcp {
public:
    using data_hook = std::function<void(recording_transport& self, const uint8_t* data, int length)>;

    recording_transport() : transport_tcp(receive_buffer_bytes) {}

    // Read without the lock on the receiving thread, so assigning it once data can arrive would be
    // a race.
    data_hook on_data;                          // set before connecting
    std::atomic<bool>* destroyed = nullptr;     // set when the destructor ran
    std::thread::id* destroyed_on = nullptr;    // the thread it ran on, written before destroyed

    // Records first and runs the hook after the lock is released. A hook can therefore block, as
    // blocked_handler does, or call received() without deadlocking on the non-recursive mutex, and
    // it finds its own bytes already counted.
    void on_transport_data(void*, int, const uint8_t* data, int length) override {
        {
            const std::lock_guard<std::mutex> hold(lock_);
            received_.append(reinterpret_cast<const char*>(data), static_cast<size_t>(length));
            // A set keeps one entry per thread however many receives there are, so a size of 1
            // shows that a single thread delivered everything.
            data_threads_.insert(std::this_thread::get_id());
        }
        if (on_data) {
            on_data(*this, data, length);
        }
    }
    // Atomic because the report can come on the engine's thread or, when a send cuts the stream,
    // before that send returns to its caller.
    void on_transport_close(void*, int) override { ++closes_; }

    std::string received() const {
        const std::lock_guard<std::mutex> hold(lock_);
        return received_;
    }
    // Lets a polling loop check progress without copying everything received so far.
    size_t received_size() const {
        const std::lock_guard<std::mutex> hold(lock_);
        return received_.size();
    }
    std::set<std::thread::id> data_threads() const {
        const std::lock_guard<std::mutex> hold(lock_);
        return data_threads_;
    }
    int closes() const { return closes_.load(); }
    // Results the tests rely on: the number of bytes that went out, 0 when nothing was taken but
    // the connection lives on, and -1 when there is no connection. A wait_ms of -1 selects
    // socket_limits::default_send_wait_ms.
    int send_text(const std::string& text, int wait_ms = -1) {
        return send(text.data(), static_cast<int>(text.size()), wait_ms, nullptr);
    }

protected:
    // Protected, so a test cannot put a transport on the stack or delete it directly; its life
    // ends through Release or a ref_ptr.
    ~recording_transport() override {
        if (destroyed_on != nullptr) {
            *destroyed_on = std::this_thread::get_id();
        }
        // Has to be the last write. A waiting test polls this atomic and then reads the plain
        // thread id, so the store is what makes that id visible; the flags may also go out of
        // scope as soon as it is seen.
        if (destroyed != nullptr) {
            *destroyed = true;
        }
    }

private:
    mutable std::mutex lock_;
    std::string received_;
    std::set<std::thread::id> data_threads_;
    std::atomic<int> closes_{0};
};

class TransportTcp : public ::testing::Test {
protected:
    // Runs after the test body's locals are gone, so transports held there were released while the
    // engine was still running. The null check covers tests that already gave up the engine
    // themselves.
    void TearDown() override {
        if (engine.get() != nullptr) {
            engine->stop();
            engine.reset();
        }
    }

    // A transport on the engine, connected to 127.0.0.1:port.
    recording_transport* connected(uint16_t port, recording_transport::data_hook hook = nullptr) {
        // The pointer returned carries the creator's reference: the caller either wraps it in
        // adopt_ref or calls Release itself.
        auto* t = new recording_transport;
        t->on_data = std::move(hook);
        // Hook and engine are set before connect, since the peer may send at once and the first
        // receive needs both in place.
        t->set_transaction(engine.get());
        // EXPECT and not ASSERT, because a fatal gtest assertion returns void and this function
        // returns a pointer. After a failed connect the caller still gets a transport it must
        // release.
        EXPECT_TRUE(t->connect("127.0.0.1", port, connect_timeout_ms, -1, -1, -1, 0));
        return t;
    }

    // gtest builds a new fixture for each test, so no engine is shared between tests. adopt_ref
    // takes over the reference that comes with new.
    ref_ptr<transaction> engine = adopt_ref(new transaction(0, true, -1, -1));
};

TEST_F(TransportTcp, ConnectFailsAtOnceWhereItCannotConnect) {
    zorv::testing::loopback_listener listener;
    const zorv::testing::reserved_loopback_port nothing_listens;  // bound and not listening: connections are refused
    const uint16_t refused = static_cast<uint16_t>(nothing_listens.number());
    ASSERT_NE(refused, 0);
    struct row {
        const char* name;
        const char* host;
        uint16_t port;
    };
    // Each row has one thing wrong. The null host and the host name go with a port that does
    // accept, so the address alone can cause the failure: even "localhost" is refused, as connect
    // takes numeric addresses.
    const row rows[] = {
        {"null host", nullptr, listener.port()},
        {"port 0", "127.0.0.1", 0},
        {"host name", "localhost", listener.port()},
        {"nothing listens", "127.0.0.1", refused},
    };
    // Taken once the two listeners hold their descriptors and before any transport exists, so the
    // equal count at the end shows that no failed connect left a socket behind.
    const int descriptors = zorv::testing::open_descriptor_count();
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        auto t = adopt_ref(new recording_transport);
        t->set_transaction(engine.get());
        bool connected = true;
        const long long ms = zorv::testing::elapsed_ms(
            [&] { connected = t->connect(r.host, r.port, 30000, -1, -1, -1, 0); });
        EXPECT_FALSE(connected);
        EXPECT_LT(ms, 10000);  // refused, not left to the 30 s limit
        EXPECT_EQ(t->description().sock, -1);
        EXPECT_EQ(t->state(), transport::state_closed);
        EXPECT_EQ(t->send_text("x"), -1);
    }
    EXPECT_EQ(zorv::testing::open_descriptor_count(), descriptors);
}

TEST_F(TransportTcp, ConnectToAPeerThatNeverAnswersFailsWithinItsLimit) {
    zorv::testing::unanswered_listener unanswered;
    const int descriptors = zorv::testing::open_descriptor_count();
    auto t = adopt_ref(new recording_transport);
    t->set_transaction(engine.get());
    constexpr int limit_ms = 300;
    bool connected = true;
    const long long ms = zorv::testing::elapsed_ms(
        [&] { connected = t->connect("127.0.0.1", unanswered.port(), limit_ms, -1, -1, -1, 0); });
    EXPECT_FALSE(connected);
    // A loose bound, 5 * 300 + 2000 = 3500 ms, so that a loaded machine passes while a connect
    // that ignores its limit does not.
    EXPECT_LT(ms, 5 * limit_ms + 2000);
    EXPECT_EQ(t->description().sock, -1);
    EXPECT_EQ(zorv::testing::open_descriptor_count(), descriptors);  // the socket was closed
}

TEST_F(TransportTcp, ConnectLeavesADescribedNonBlockingSocketAndRefusesASecondConnect) {
    std::string arrived;
    loopback_server server([&](int& fd) { arrived = zorv::testing::read_to_end(fd); });
    auto t = adopt_ref(connected(server.port()));
    // A copy, kept to compare with the description after the refused second connect.
    const sock_typex d = t->description();
    ASSERT_NE(d.sock, -1);
    EXPECT_EQ(d.type, sock_stream);
    EXPECT_EQ(d.remote_address, "127.0.0.1");
    EXPECT_EQ(d.remote_port, server.port());
    EXPECT_EQ(d.lip, "127.0.0.1");
    EXPECT_NE(d.local_port, 0);
    EXPECT_NE(fcntl(d.sock, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_NE(fcntl(d.sock, F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_EQ(t->state(), transport::state_connected);
    EXPECT_EQ(t->connect_timeout(), connect_timeout_ms);

    // A connect on a connected transport must fail and leave the first socket alone. The
    // descriptor check and the text that later reaches the first server both confirm it.
    EXPECT_FALSE(t->connect("127.0.0.1", server.port(), connect_timeout_ms, -1, -1, -1, 0));
    EXPECT_EQ(t->description().sock, d.sock);
    // Null data or a zero length is answered with 0, not -1: nothing was sent, and the connection
    // is still usable for the next line.
    EXPECT_EQ(t->send(nullptr, 5, -1, nullptr), 0);
    EXPECT_EQ(t->send("x", 0, -1, nullptr), 0);
    EXPECT_EQ(t->send_text("still here"), 10);
    // The server reads to the end of the stream, so without this close the join below would have
    // nothing to end its wait.
    t->close();
    server.join();
    EXPECT_EQ(arrived, "still here");
}

TEST_F(TransportTcp, ReceivesManySmallPiecesInOrderOnTheEngineThread) {
    const std::string sent = byte_pattern(200000, 1);
    loopback_server server([&](int& fd) {
        // A fixed seed, so the piece sizes and pauses repeat from run to run.
        std::mt19937 random(7);
        for (size_t at = 0; at < sent.size();) {
            // Pieces of 1 to 300 bytes, cut to what remains: with 40 bytes left, a draw of 250
            // becomes 40.
            const size_t n = std::min<size_t>(1 + random() % 300, sent.size() - at);
            ASSERT_TRUE(zorv::testing::write_all(fd, sent.data() + at, n));
            at += n;
            // A pause after roughly one piece in 32 lets the engine sometimes drain the socket and
            // sometimes find several pieces waiting.
            if (random() % 32 == 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
    });
    auto t = adopt_ref(connected(server.port()));
    // The server's end closes when its lambda returns. Waiting for that report, and not for a byte
    // count, also checks that the data was delivered before the close.
    ASSERT_TRUE(eventually([&] { return t->closes() == 1; }, 60000));
    EXPECT_TRUE(t->received() == sent);
    const std::set<std::thread::id> threads = t->data_threads();
    ASSERT_EQ(threads.size(), 1u);
    EXPECT_NE(*threads.begin(), std::this_thread::get_id());
    EXPECT_EQ(t->state(), transport::state_closed);
    EXPECT_EQ(t->description().sock, -1);
    EXPECT_EQ(t->closes(), 1);
}

TEST_F(TransportTcp, SendsALargeBufferInPiecesThatTheServerReassemblesExactly) {
    // 3,146,505 bytes, which is not a multiple of any likely buffer size, so the last piece is a
    // partial one.
    const std::string message = byte_pattern(3 * 1024 * 1024 + 777, 2);
    std::string arrived;
    // Reads a known size, because the client stays connected during the join and the stream would
    // not end.
    loopback_server server([&](int& fd) { arrived = zorv::testing::read_up_to(fd, message.size()); });
    auto t = adopt_ref(connected(server.port()));
    EXPECT_EQ(t->send_text(message), static_cast<int>(message.size()));
    server.join();
    EXPECT_EQ(arrived.size(), message.size());
    EXPECT_TRUE(arrived == message);
}

TEST_F(TransportTcp, ASendToAServerThatStopsReadingFailsWithinItsLimitAndReportsWhatWentOut) {
    struct row {
        int wait_ms;
        int limit_ms;
    };
    // The second row checks that -1 means the default wait, the third that even an unbounded wait
    // is capped at longest_send_wait_ms. The test allows 4 * limit + 3000, so 3800 ms for the
    // first row.
    const row rows[] = {
        {200, 200},
        {-1, socket_limits::default_send_wait_ms},
        {socket_limits::send_wait_unbounded, socket_limits::longest_send_wait_ms},
    };
    const std::string message = byte_pattern(8 * 1024 * 1024, 3);
    for (const row& r : rows) {
        SCOPED_TRACE(r.wait_ms);
        std::atomic<bool> read_now{false};
        std::string arrived;
        loopback_server server(
            [&](int& fd) {
                // Holds the connection open without reading, so the buffers fill and the send has
                // to wait.
                eventually([&] { return read_now.load(); }, 120000);
                arrived = zorv::testing::read_to_end(fd);
            },
            4096);
        auto t = adopt_ref(connected(server.port()));
        int result = 0;
        const long long ms = zorv::testing::elapsed_ms([&] { result = t->send_text(message, r.wait_ms); });
        EXPECT_LT(ms, 4 * r.limit_ms + 3000);
        EXPECT_GT(result, 0);
        EXPECT_LT(result, static_cast<int>(message.size()));
        // The stream was cut: the connection is ended and the owner hears of it.
        EXPECT_EQ(t->state(), transport::state_closed);
        // Checked without eventually: the close must have been reported by the time send returns.
        EXPECT_EQ(t->closes(), 1);
        EXPECT_EQ(t->send_text("more"), -1);

        // Reading starts after the checks on the failed send. Bytes the kernel had accepted still
        // reach the server after the close, and their number must be exactly what send returned,
        // so the caller can trust a partial count.
        read_now = true;
        server.join();
        ASSERT_EQ(arrived.size(), static_cast<size_t>(result));
        EXPECT_TRUE(arrived == message.substr(0, arrived.size()));
    }
}

// The counterpart of the cut stream above: if no byte of a message went out, the stream is still
// whole, so send returns 0 and the caller may try again on the same connection.
TEST_F(TransportTcp, AWaitThatPassesBeforeAnyByteWentOutKeepsTheConnection) {
    std::atomic<bool> read_now{false};
    std::atomic<size_t> expected{0};
    std::string arrived;
    loopback_server server(
        [&](int& fd) {
            eventually([&] { return read_now.load(); }, 60000);
            arrived = zorv::testing::read_up_to(fd, expected.load());
        },
        4096);
    auto t = adopt_ref(connected(server.port()));

    // Fill the socket behind the transport's back until it takes nothing more.
    const int fd = t->description().sock;
    const std::string block = byte_pattern(4096, 4);
    std::string filled;
    // MSG_DONTWAIT makes send fail once the kernel has no room. A send may take part of a block,
    // so the record grows by n and not by the block's size.
    for (;;) {
        const ssize_t n = ::send(fd, block.data(), block.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n <= 0) {
            break;
        }
        filled.append(block, 0, static_cast<size_t>(n));
    }
    const std::string message = byte_pattern(100, 5);
    EXPECT_EQ(t->send_text(message, 200), 0);
    EXPECT_EQ(t->state(), transport::state_connected);
    EXPECT_EQ(t->closes(), 0);

    // Set before read_now, because the server loads it as soon as it sees that flag. The message
    // counts once: the attempt that returned 0 must have left no bytes in the stream.
    expected = filled.size() + message.size();
    read_now = true;
    // The wait gives the server time to drain the socket until there is room for the message.
    EXPECT_EQ(t->send_text(message, socket_limits::send_wait_unbounded), static_cast<int>(message.size()));
    server.join();
    EXPECT_TRUE(arrived == filled + message);
}

TEST_F(TransportTcp, AServerThatClosesMidMessageFailsTheSendAndTheOwnerHearsOfIt) {
    loopback_server server([](int& fd) {
        zorv::testing::read_up_to(fd, 10000);
        // Lingering for zero seconds turns the close into a reset instead of an orderly end, so
        // the client's send fails while most of the message is still unsent.
        const linger reset{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        ::close(fd);
        // The descriptor is passed by reference; clearing it leaves no stale number for the code
        // that called this lambda.
        fd = -1;
    });
    auto t = adopt_ref(connected(server.port()));
    const std::string message = byte_pattern(8 * 1024 * 1024, 6);
    int result = 0;
    const long long ms = zorv::testing::elapsed_ms([&] { result = t->send_text(message); });
    EXPECT_LT(ms, 4 * socket_limits::default_send_wait_ms + 3000);
    // Either a partial count or -1 is acceptable here, depending on when the reset arrives, so
    // just the upper bound is checked.
    EXPECT_LT(result, static_cast<int>(message.size()));
    // The sending thread and the engine can both notice the reset. The test waits for the report,
    // and the check at the end makes sure the second to notice did not report it again.
    EXPECT_TRUE(eventually([&] { return t->closes() == 1; }));
    EXPECT_EQ(t->state(), transport::state_closed);
    EXPECT_EQ(t->send_text("more"), -1);
    EXPECT_EQ(t->closes(), 1);
}

TEST(TransportTcpSignals, SendingAfterThePeerClosedFailsWithoutKillingTheProcess) {
    // The default action of SIGPIPE ends the process; the test must not inherit it ignored.
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    struct sigaction previous {};
    ASSERT_EQ(sigaction(SIGPIPE, &default_action, &previous), 0);

    loopback_server server([](int& fd) {
        ::close(fd);
        fd = -1;
    });
    // Without an engine nothing sees the close first: the sends meet it.
    auto t = adopt_ref(new recording_transport);
    ASSERT_TRUE(t->connect("127.0.0.1", server.port(), connect_timeout_ms, -1, -1, -1, 0));
    // The peer has closed before the first send.
    server.join();
    int result = 0;
    // The kernel may still accept the first 4 bytes after the peer closed, as the failure shows up
    // once the peer's reset has come back. Hence the sends repeat until one returns something
    // other than 4.
    EXPECT_TRUE(eventually([&] {
        result = t->send_text("ping");
        return result != 4;
    }));
    EXPECT_EQ(result, -1);
    EXPECT_EQ(t->closes(), 1);
    EXPECT_EQ(t->send_text("ping"), -1);
    // Signal actions belong to the whole process, so the earlier one is put back for the tests
    // that follow.
    sigaction(SIGPIPE, &previous, nullptr);
}

// Messages framed as sender, sequence number and payload length, then the payload.
struct frame_header {
    // 1 and 2 for the test's sending threads, 3 for the engine's thread. Three 32-bit fields leave
    // no padding, so the struct can go over the wire as it is between two threads of one process.
    uint32_t sender;
    // Counts from 0 separately for each sender, which lets the server detect a lost or reordered
    // message.
    uint32_t sequence;
    uint32_t length;
};

// The payload follows from the header alone, so the server can rebuild and compare it. The seeds
// differ between messages: sender 2 with sequence 5 gives 200005.
std::string payload_of(uint32_t sender, uint32_t sequence, uint32_t length) {
    return byte_pattern(length, sender * 100000 + sequence);
}

// Sends one message as three sends under the send lock.
void send_message(transport_tcp& t, uint32_t sender, uint32_t sequence, uint32_t length) {
    // Held until the function returns, so no other thread's bytes can fall between the three
    // sends. The sends below run on the thread that holds the lock and must not block on it.
    transport::send_lock lock(t);
    EXPECT_TRUE(lock.owns());
    const frame_header header{sender, sequence, length};
    const std::string payload = payload_of(sender, sequence, length);
    // An odd length puts the extra byte in the second part: 1001 is sent as 500 and 501.
    const int half = static_cast<int>(length / 2);
    EXPECT_EQ(t.send(&header, sizeof header, -1, nullptr), static_cast<int>(sizeof header));
    EXPECT_EQ(t.send(payload.data(), half, -1, nullptr), half);
    EXPECT_EQ(t.send(payload.data() + half, static_cast<int>(length) - half, -1, nullptr), static_cast<int>(length) - half);
}

TEST_F(TransportTcp, MessagesSentUnderTheSendLockNeverInterleave) {
    constexpr int per_thread = 120;
    constexpr int pings = 40;
    constexpr uint32_t engine_sender = 3;
    // 2 * 120 + 40 = 280, as each ping byte is answered by one message from the engine's thread.
    constexpr int total = 2 * per_thread + pings;
    std::vector<std::string> faults;
    int whole = 0;
    loopback_server server([&](int& fd) {
        // Pings arrive while both senders are busy, so the engine's handler competes with them for
        // the send lock.
        std::thread pinger([fd] {
            for (int i = 0; i < pings; ++i) {
                zorv::testing::write_all(fd, "p", 1);
                std::this_thread::sleep_for(std::chrono::milliseconds(3));
            }
        });
        // Indexed by sender, so entry 0 stays unused.
        uint32_t next[4] = {0, 0, 0, 0};
        while (whole < total && faults.empty()) {
            const std::string head = zorv::testing::read_up_to(fd, sizeof(frame_header));
            if (head.size() != sizeof(frame_header)) {
                faults.push_back("stream ended after " + std::to_string(whole) + " messages");
                break;
            }
            frame_header h;
            std::memcpy(&h, head.data(), sizeof h);
            // The range check on sender comes first and short-circuits, so a broken header cannot
            // index outside next.
            if (h.sender < 1 || h.sender > 3 || h.sequence != next[h.sender] || h.length > 100000) {
                faults.push_back("message " + std::to_string(whole) + " has a broken header");
                break;
            }
            if (zorv::testing::read_up_to(fd, h.length) != payload_of(h.sender, h.sequence, h.length)) {
                faults.push_back("message " + std::to_string(whole) + " has a broken payload");
                break;
            }
            ++next[h.sender];
            ++whole;
        }
        // The error paths above leave the loop with break and not return, so they get here too;
        // destroying a thread that was not joined would end the process.
        pinger.join();
    });

    uint32_t pongs = 0;  // touched by the engine thread only
    auto t = adopt_ref(connected(server.port(), [&](recording_transport& self, const uint8_t*, int length) {
        // Several pings can arrive in one receive. Answering per byte, not per call, keeps the
        // total at 280.
        for (int i = 0; i < length; ++i) {
            send_message(self, engine_sender, pongs++, 3000);
        }
    }));
    std::vector<std::thread> senders;
    for (uint32_t sender = 1; sender <= 2; ++sender) {
        // sender is captured by value because the loop variable changes while the thread runs.
        // Lengths range from 1000 to 19999, below the 100000 the server accepts.
        senders.emplace_back([&, sender] {
            std::mt19937 random(sender);
            for (uint32_t i = 0; i < per_thread; ++i) {
                send_message(*t.get(), sender, i, 1000 + random() % 19000);
            }
        });
    }
    for (auto& s : senders) {
        s.join();
    }
    server.join();
    // The streamed part is evaluated when the expectation fails, so front() is not called on an
    // empty vector.
    EXPECT_TRUE(faults.empty()) << faults.front();
    EXPECT_EQ(whole, total);
}

TEST(TransportQuery, AnswersOnlyForTheInterfacesItImplements) {
    const auto t = adopt_ref(new recording_transport);
    // The three ids lead to the same object, and each successful query adds a reference for the
    // caller to release.
    for (const char* id : {transport::transport_id, transport::ifsock_id, transport::sink_id}) {
        SCOPED_TRACE(id);
        if_unknow* out = nullptr;
        ASSERT_EQ(t->query(id, &out), 1);
        EXPECT_EQ(out, static_cast<if_unknow*>(t.get()));
        EXPECT_NE(dynamic_cast<ifsock*>(out), nullptr);
        EXPECT_NE(dynamic_cast<iftransport_sink*>(out), nullptr);
        EXPECT_EQ(out->Release(), 1);  // the query's reference
    }
    // A recognisable value that is not dereferenced. It tells the two failures apart: a null id
    // leaves out alone, an unknown id sets it to null.
    if_unknow* out = reinterpret_cast<if_unknow*>(0x1);
    EXPECT_EQ(t->query(nullptr, &out), -1);
    EXPECT_EQ(out, reinterpret_cast<if_unknow*>(0x1));  // untouched
    EXPECT_EQ(t->query("ifrender", &out), -1);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(t->query("", &out), -1);
}

TEST_F(TransportTcp, ReleasingTheCreatorsReferenceClosesAndDeletesARegisteredTransport) {
    std::string arrived;
    loopback_server server([&](int& fd) { arrived = zorv::testing::read_to_end(fd); });
    std::atomic<bool> destroyed{false};
    // Kept as a raw pointer because the test drops the last reference itself and checks the count;
    // t is dangling after that Release.
    auto* t = connected(server.port());
    t->destroyed = &destroyed;
    EXPECT_EQ(t->send_text("bye"), 3);
    EXPECT_EQ(t->Release(), 0);  // the registry's reference went with the close
    EXPECT_TRUE(destroyed);
    server.join();
    EXPECT_EQ(arrived, "bye");
}

TEST_F(TransportTcp, ReferencesDroppedAtOnceOnSeveralThreadsCloseAndDeleteOnce) {
    for (unsigned round = 0; round < 100; ++round) {
        std::atomic<bool> ended{false};
        loopback_server server([&, round](int& fd) {
            // Data keeps the engine dispatching, and holding references, meanwhile.
            const std::string block = byte_pattern(500, round);
            // Writes until the client's close makes a write fail, so the server finishes only if
            // the connection really ended.
            while (zorv::testing::write_all(fd, block.data(), block.size())) {
            }
            ended = true;
        });
        std::atomic<bool> destroyed{false};
        auto* t = connected(server.port());
        t->destroyed = &destroyed;
        // A second counted reference to the same object, so that each of the two threads has one
        // of its own to drop.
        if_unknow* second = nullptr;
        ASSERT_EQ(t->query("transport", &second), 1);
        eventually([&] { return t->received_size() > 0; });
        std::atomic<int> waiting{2};
        auto release = [&waiting](if_unknow* reference) {
            // A starting gate: each thread counts itself in and spins until both are there, which
            // brings the two Release calls as close together as possible.
            --waiting;
            while (waiting.load() > 0) {
            }
            reference->Release();
        };
        std::thread a(release, t);
        std::thread b(release, second);
        a.join();
        b.join();
        // Waited for, since the engine may hold the last reference for a moment and delete on its
        // own thread. It must happen within the round because the flag is a local of the loop
        // body.
        ASSERT_TRUE(eventually([&] { return destroyed.load(); })) << "round " << round;
        server.join();
        EXPECT_TRUE(ended);
    }
}

// A transport whose first receive blocks in its handler until the test lets it go.
struct blocked_handler {
    std::atomic<bool> entered{false};
    std::atomic<bool> go{false};
    // The hook keeps a pointer to this object, so the blocked_handler has to outlive the call that
    // runs it.
    recording_transport::data_hook hook() {
        return [this](recording_transport&, const uint8_t*, int) {
            entered = true;
            // The limit keeps a failed test from holding up the engine's thread forever.
            eventually([this] { return go.load(); }, 30000);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));  // still running a while
        };
    }
};

TEST_F(TransportTcp, StoppingTheEngineBeforeTheLastReleaseDeletesOnTheOwnersThread) {
    loopback_server server([](int& fd) {
        zorv::testing::write_all(fd, "x", 1);
        zorv::testing::read_to_end(fd);
    });
    blocked_handler handler;
    std::atomic<bool> destroyed{false};
    std::thread::id destroyed_on;
    auto* t = connected(server.port(), handler.hook());
    t->destroyed = &destroyed;
    t->destroyed_on = &destroyed_on;
    ASSERT_TRUE(eventually([&] { return handler.entered.load(); }));
    const int engines = transaction::live_count();

    // close has to return while the handler is still inside, as go is set only on the next line.
    // That line must in turn come before stop, which waits for the handler.
    t->close();
    handler.go = true;
    engine->stop();  // waits for the running handler, which then drops its reference
    // The engine has dropped its references by now, so this one is the last and the destructor
    // runs inside this call, on the owner's thread.
    EXPECT_EQ(t->Release(), 0);
    EXPECT_TRUE(destroyed);
    EXPECT_EQ(destroyed_on, std::this_thread::get_id());
    engine.reset();
    EXPECT_EQ(transaction::live_count(), engines - 1);
}

TEST_F(TransportTcp, ALastReleaseLeftToARunningHandlerIsSafe) {
    loopback_server server([](int& fd) {
        zorv::testing::write_all(fd, "x", 1);
        zorv::testing::read_to_end(fd);
    });
    blocked_handler handler;
    std::atomic<bool> destroyed{false};
    std::thread::id destroyed_on;
    auto* t = connected(server.port(), handler.hook());
    t->destroyed = &destroyed;
    t->destroyed_on = &destroyed_on;
    ASSERT_TRUE(eventually([&] { return handler.entered.load(); }));
    const int engines = transaction::live_count();

    // The owner lets everything go without stopping the engine: the handler's reference is the
    // last one, and through the transport the engine's own goes on its thread.
    t->close();
    // The 1 left over is the running handler's reference. From here on the object can go at any
    // time once the handler is let loose, so t is not used again.
    EXPECT_EQ(t->Release(), 1);
    engine.reset();
    // Set last, so that both owners have let go while the handler is still running.
    handler.go = true;
    ASSERT_TRUE(eventually([&] { return destroyed.load(); }));
    EXPECT_NE(destroyed_on, std::this_thread::get_id());
    // A separate wait: destroyed is set in the derived destructor's body, which runs before the
    // base class is torn down and the engine released.
    EXPECT_TRUE(eventually([&] { return transaction::live_count() == engines - 1; }));
}

TEST_F(TransportTcp, AHandlerThatClosesItsOwnConnectionAndAReconnect) {
    std::atomic<bool> first_ended{false};
    loopback_server first([&](int& fd) {
        zorv::testing::write_all(fd, "a", 1);
        first_ended = zorv::testing::peer_closed(fd, 20000);
    });
    auto t = adopt_ref(connected(first.port(), [](recording_transport& self, const uint8_t*, int) {
        self.close();  // signs out on the engine's thread, inside its handler
    }));
    ASSERT_TRUE(eventually([&] { return first_ended.load(); }));
    first.join();
    EXPECT_EQ(t->state(), transport::state_closed);
    EXPECT_EQ(t->description().sock, -1);
    EXPECT_EQ(t->closes(), 0);  // a close of its own is not reported

    std::string arrived;
    loopback_server second([&](int& fd) { arrived = zorv::testing::read_up_to(fd, 5); });
    // The same object connects again: connect refuses a transport that is connected, not one that
    // has been closed.
    ASSERT_TRUE(t->connect("127.0.0.1", second.port(), connect_timeout_ms, -1, -1, -1, 0));
    EXPECT_EQ(t->send_text("hello"), 5);
    second.join();
    EXPECT_EQ(arrived, "hello");
}

TEST_F(TransportTcp, ClosingNeverTouchesADescriptorItDoesNotOwn) {
    // Many connections, each flooded by its server and ended by the caller and the server at about
    // the same moment; every number freed is taken at once by a pipe of the test, as other code
    // of the process could. A second close anywhere would hit one of the pipes.
    std::vector<int> sentinels;
    const int descriptors = zorv::testing::open_descriptor_count();
    for (unsigned round = 0; round < 100; ++round) {
        std::atomic<bool> stop{false};
        loopback_server server([&, round](int& fd) {
            const std::string block = byte_pattern(997, round);
            // The amount grows with the round, from 200000 bytes to 299000, and stop usually ends
            // it sooner.
            for (size_t sent = 0; !stop && sent < 200000 + round * 1000; sent += block.size()) {
                if (!zorv::testing::write_all(fd, block.data(), block.size())) {
                    break;
                }
            }
        });
        auto* t = connected(server.port());
        eventually([&] { return t->received_size() > 0; });
        t->close();
        // The system hands out the lowest free numbers, so the pipe is likely to get the one close
        // has just freed, while the server may still be writing.
        int p[2];
        ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
        sentinels.insert(sentinels.end(), {p[0], p[1]});
        stop = true;
        server.join();
        if (round % 2 == 0) {
            // and a connection that is reopened on the same transport
            loopback_server again([](int& fd) { zorv::testing::read_to_end(fd); });
            EXPECT_TRUE(t->connect("127.0.0.1", again.port(), connect_timeout_ms, -1, -1, -1, 0));
            // Releasing while connected also closes the connection, which ends the server's read.
            t->Release();
            again.join();
        } else {
            t->Release();
        }
    }
    // The engine goes round a few times more, as it would to serve anything still left to it.
    ASSERT_TRUE(zorv::testing::engine_passes_after(engine.get(), 4));
    for (const int fd : sentinels) {
        EXPECT_TRUE(zorv::testing::descriptor_open(fd)) << fd;
    }
    // An open number alone does not prove it is still the same pipe, as it could have been closed
    // and taken again. A byte that passes from one end to the other shows the pair is intact.
    for (size_t i = 0; i < sentinels.size(); i += 2) {
        EXPECT_EQ(::write(sentinels[i + 1], "s", 1), 1);
        char c = 0;
        EXPECT_EQ(::read(sentinels[i], &c, 1), 1);
        ::close(sentinels[i]);
        ::close(sentinels[i + 1]);
    }
    EXPECT_EQ(zorv::testing::open_descriptor_count(), descriptors);
}

// A listening transport whose filter keeps or refuses what its listener accepted.
class filtering_transport : public transport_tcp {
public:
    explicit filtering_transport(bool keep) : transport_tcp(receive_buffer_bytes), keep_(keep) {}
    // Stays -1 unless the filter was given an accepted stream socket, not the listener itself; the
    // test checks for that.
    std::atomic<int> kept{-1};
    std::atomic<int> asked{0};

protected:
    // Returning true leaves the accepted socket to this side, and the test closes it; returning
    // false makes the peer see its connection closed.
    bool accept_filter(sock_typex& accepted) override {
        if (keep_ && accepted.type == sock_stream && !accepted.listener) {
            kept = accepted.sock;
        }
        ++asked;  // last: a test that sees the question asked also sees what was kept
        return keep_;
    }

private:
    bool keep_;
};

TEST_F(TransportTcp, AListeningTransportAsksItsFilterAboutEveryConnection) {
    for (const bool keep : {false, true}) {
        SCOPED_TRACE(keep ? "kept" : "refused");
        sock_typex listener;
        listener.type = sock_stream;
        listener.listener = true;
        listener.lip = "127.0.0.1";
        // Fills in the descriptor and the port, which was not chosen above; the client reads it
        // from listener.local_port.
        sock_typex::create(listener, 0, 1, 0);
        auto t = adopt_ref(new filtering_transport(keep));
        engine->signin(listener, t.get());

        // The client gets no engine, so nothing else reads its socket and peer_closed can look for
        // the end of the stream on it directly.
        auto* client = new recording_transport;
        auto hold_client = adopt_ref(client);
        ASSERT_TRUE(client->connect("127.0.0.1", listener.local_port, connect_timeout_ms, -1, -1, -1, 0));
        ASSERT_TRUE(eventually([&] { return t->asked.load() == 1; }));
        if (keep) {
            ASSERT_NE(t->kept.load(), -1);
            EXPECT_EQ(client->send_text("hi"), 2);
            EXPECT_EQ(zorv::testing::read_up_to(t->kept, 2), "hi");
            ::close(t->kept);
        } else {
            EXPECT_TRUE(zorv::testing::peer_closed(client->description().sock));
        }
        // Takes the listener off the engine before t is released at the end of the pass.
        engine->signout(listener);
    }
}

}  // namespace
}  // namespace zorv::qel::socket
