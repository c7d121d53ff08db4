// The communication exports against loopback servers written in the tests: results, the upload head
// byte for byte, the pieces of a send, the upload server's answer, servers that stop reading or
// close mid-message, and the RTMP publication against a canned RTMP server.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/background_process.h"
#include "tests/support/eventually.h"
#include "zandrelle/base/tests/trace_capture.h"
#include "zandrelle/stream/commu_s.h"
#include "zandrelle/stream/rtmp_publish_client.h"
#include "zandrelle/stream/tests/loopback_peer.h"
#include "zandrelle/stream/tests/publish_replies.h"
#include "zorv.h"

namespace zorv {
namespace {

using testing::byte_pattern;
using testing::eventually;
using testing::loopback_server;

constexpr const char* loopback = "127.0.0.1";

// Sets a flag at the end of the scope, so that a server thread waiting for it ends even when the
// test stops early.
class set_on_exit {
public:
    // Holds a reference, so the flag must be declared earlier and outlive the guard. The tests
    // declare the guard after their server: locals go in reverse order, so the flag is set before
    // the server object is destroyed.
    explicit set_on_exit(std::atomic<bool>& flag) : flag_(flag) {}
    ~set_on_exit() { flag_ = true; }
    set_on_exit(const set_on_exit&) = delete;
    set_on_exit& operator=(const set_on_exit&) = delete;

private:
    std::atomic<bool>& flag_;
};

// A handle that is stopped at the end of the scope.
class handle {
public:
    handle() : h_(zorv_open_communication(ZORV_COMMUNICATION_TCP)) {}
    ~handle() { zorv_stop_communication(h_); }
    handle(const handle&) = delete;
    handle& operator=(const handle&) = delete;
    zorv_communication* get() const { return h_; }
    // Views the exported handle as the commu_s object behind it, for state the exports do not
    // return, such as upload_status() and rtmp_client(). The pointer stays owned by this class.
    commu_s* inner() const { return reinterpret_cast<commu_s*>(h_); }

    // The export takes a plain char*, so the const is cast away. Callers pass string literals
    // here, which must not be written to.
    int op(int operation, int n, const char* s) { return zorv_opt_communication(h_, operation, n, const_cast<char*>(s)); }
    // The connect op carries the port in its number and the host in its string.
    int connect(uint16_t port) { return op(ZORV_COMMU_CONNECT, port, loopback); }
    int send(const std::string& bytes) { return op(ZORV_COMMU_SEND, static_cast<int>(bytes.size()), bytes.data()); }

private:
    zorv_communication* h_;
};

std::string head_text(int channel, const std::string& client_id) {
    return "POST /UPLOAD/" + std::to_string(channel) + " HTTP/1.0\r\n" + "User-Agent: qel_http_client/1.0\r\n" +
           "Pragma: xClientGUID=" + client_id + "\r\n\r\n";
}

TEST(Communication, ResultsOfTheExports) {
    EXPECT_EQ(zorv_open_communication(0), nullptr);
    EXPECT_EQ(zorv_open_communication(2), nullptr);
    // Stopping a null handle has no result to check; the test passes this line by getting past it.
    zorv_stop_communication(nullptr);
    char text[] = "127.0.0.1";
    // With a null handle the answer is -1 for each operation, connect and upload head included,
    // although these two report -2 for a missing or failed connection on a real handle.
    for (int op : {int{ZORV_COMMU_CONNECT}, int{ZORV_COMMU_UPLOAD_HEAD}, int{ZORV_COMMU_RTMP_PUBLISH},
                   int{ZORV_COMMU_CLIENT_ID}, int{ZORV_COMMU_SEND}, 99}) {
        EXPECT_EQ(zorv_opt_communication(nullptr, op, 1, text), -1) << op;
    }

    testing::loopback_listener listener;
    const testing::reserved_loopback_port nothing_listens;  // bound and not listening: connections are refused
    const uint16_t refused = static_cast<uint16_t>(nothing_listens.number());
    ASSERT_NE(refused, 0);
    handle h;
    ASSERT_NE(h.get(), nullptr);
    struct row {
        const char* name;
        int op;
        int n;
        const char* s;
        int result;
    };
    // The rows share one handle and run in order, so none of them may leave it connected. A
    // missing argument gives -1, while a connect that fails gives -2. A count of zero or less
    // gives 0 even without a connection, whereas three bytes without one give -1. The rejected
    // client identifier is one digit short in its last group.
    const row rows[] = {
        {"connect without a host", ZORV_COMMU_CONNECT, listener.port(), nullptr, -1},
        {"connect to a host name", ZORV_COMMU_CONNECT, listener.port(), "localhost", -2},
        {"connect to port 0", ZORV_COMMU_CONNECT, 0, loopback, -2},
        {"connect where nothing listens", ZORV_COMMU_CONNECT, refused, loopback, -2},
        {"upload head without a connection", ZORV_COMMU_UPLOAD_HEAD, 7, nullptr, -2},
        {"publish without a name", ZORV_COMMU_RTMP_PUBLISH, 0, nullptr, -1},
        {"publish without a connection", ZORV_COMMU_RTMP_PUBLISH, 0, "tube", -1},
        {"send without data", ZORV_COMMU_SEND, 10, nullptr, -1},
        {"send nothing", ZORV_COMMU_SEND, 0, "abc", 0},
        {"send a negative count", ZORV_COMMU_SEND, -5, "abc", 0},
        {"send without a connection", ZORV_COMMU_SEND, 3, "abc", -1},
        {"client id that is no GUID", ZORV_COMMU_CLIENT_ID, 0, "{5c0e8f2a-7d41-4b9e-a6f3-2e18c94b7d0}", -1},
        {"op 0", 0, 0, "x", -1},
        {"op 5", 5, 0, "x", -1},
        {"op 17", 17, 0, "x", -1},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(h.op(r.op, r.n, r.s), r.result);
    }
    // A handle whose connect failed connects later.
    EXPECT_EQ(h.connect(listener.port()), 0);
    // The kernel completes a loopback connect from the listener's backlog, so the connect above
    // can return before this accept is called.
    const int server_side = listener.accept_one();
    EXPECT_GE(server_side, 0);
    EXPECT_EQ(h.connect(listener.port()), -2);  // connected already
    ::close(server_side);
}

TEST(Communication, UploadHeadByteForByte) {
    const std::string other_id = "{0a1B2c3D-4e5F-6a7B-8c9D-0e1f2a3b4c5d}";
    struct row {
        int channel;
        const char* client_id;  // set with op 4 first, or null for the default
    };
    // The lowest int is written as a subtraction because 2147483648 does not fit an int. Its sign
    // and ten digits make that head 130 bytes long instead of 120. The identifier in mixed case
    // shows that the text is sent as it was given, without a change of case.
    const row rows[] = {{7, nullptr}, {65535, nullptr}, {-2147483647 - 1, other_id.c_str()}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.channel);
        const std::string expected = head_text(r.channel, r.client_id != nullptr ? r.client_id : commu_s::default_client_id);
        std::string arrived;
        // The server thread writes to arrived by reference, so the test may read it after join()
        // and not before.
        loopback_server server([&](int& fd) { arrived = testing::read_up_to(fd, expected.size()); });
        handle h;
        ASSERT_EQ(h.connect(server.port()), 0);
        if (r.client_id != nullptr) {
            ASSERT_EQ(h.op(ZORV_COMMU_CLIENT_ID, 0, r.client_id), 0);
            // A rejected identifier must not clear or replace the accepted one. The comparison of
            // the whole head further down proves it, since that head still has to carry
            // r.client_id.
            EXPECT_EQ(h.op(ZORV_COMMU_CLIENT_ID, 0, "{not-a-guid}"), -1);  // the one set stays
        }
        std::string trace;
        int result = 0;
        {
            // The capture begins after the identifier was set, so the trace searched below belongs
            // to the upload head alone. Its text is taken before the scope ends the capture.
            testing::trace_capture capture(4);
            result = h.op(ZORV_COMMU_UPLOAD_HEAD, r.channel, nullptr);
            trace = capture.text();
        }
        EXPECT_EQ(result, static_cast<int>(expected.size()));
        server.join();
        EXPECT_EQ(arrived, expected);
        // The trace shows the head, but not the client identifier.
        EXPECT_NE(trace.find("<--POST /UPLOAD/"), std::string::npos) << trace;
        EXPECT_EQ(trace.find(r.client_id != nullptr ? r.client_id : commu_s::default_client_id), std::string::npos);
    }
    // A fixed length checks head_text itself, which otherwise would be compared with nothing but
    // the library's output.
    EXPECT_EQ(head_text(7, commu_s::default_client_id).size(), 120u);
}

TEST(Communication, ClientIdentifierForms) {
    struct row {
        const char* text;
        bool accepted;
    };
    const row rows[] = {
        {commu_s::default_client_id, true},
        {"{00000000-0000-0000-0000-000000000000}", true},
        {"{ABCDEF01-2345-6789-abcd-ef0123456789}", true},
        {"5c0e8f2a-7d41-4b9e-a6f3-2e18c94b7d05", false},     // no braces
        {"{5c0e8f2a-7d41-4b9e-a6f3-2e18c94b7d05}x", false},  // too long
        {"{5c0e8f2a7d41-4b9e-a6f3-2e18c94b7d05-}", false},   // a hyphen out of place
        {"{5c0e8f2a-7d41-4b9e-a6f3-2e18c94b7d0g}", false},
        {"{5c0e8f2a-7d41-4b9e-a6f3-2e18c9\r\nX: 1}", false},
        {"", false},
        {nullptr, false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.text != nullptr ? r.text : "(null)");
        EXPECT_EQ(is_registry_guid(r.text), r.accepted);
    }
}

// A handle on one end of a socket pair that keeps message boundaries: the peer end receives every
// piece handed to the socket as one record.
class record_pair_handle : public commu_s {
public:
    // Takes a descriptor that is already connected, so no connect operation is involved. It is
    // declared as sock_stream although the pair underneath is SOCK_SEQPACKET.
    explicit record_pair_handle(int fd) {
        sock_typex d;
        d.sock = fd;
        d.type = sock_stream;
        adopt(d);
        signin(0);
    }
};

// The records waiting on fd, one size per record, and their bytes.
std::vector<int> read_records(int fd, std::string* bytes) {
    std::vector<int> sizes;
    char buffer[65536];
    for (;;) {
        // MSG_DONTWAIT makes an empty queue end the loop instead of blocking it. This gives the
        // full list because the sender has returned before the records are read. The buffer must
        // be larger than any record, since recv drops the rest of a record that does not fit.
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n <= 0) return sizes;
        sizes.push_back(static_cast<int>(n));
        bytes->append(buffer, static_cast<size_t>(n));
    }
}

TEST(Communication, DataGoesOutInPiecesAndArrivesWhole) {
    struct row {
        int length;
        std::vector<int> pieces;
    };
    // A piece holds at most 1380 bytes: 3000 splits into 1380, 1380 and 240. Exactly 1380 stays
    // one piece with no empty one after it, and 1381 leaves a last piece of a single byte.
    const row rows[] = {{3000, {1380, 1380, 240}}, {1380, {1380}}, {1381, {1380, 1}}, {1, {1}}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.length);
        const std::string data = byte_pattern(static_cast<size_t>(r.length), static_cast<unsigned>(r.length));
        // The pieces, as the other end of the socket receives them.
        int ends[2];
        // SOCK_SEQPACKET keeps each send as a separate record. A TCP stream could merge or split
        // the pieces, and their sizes could not be seen.
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends), 0);
        // Made with new because it is given up through Release() below and not by delete or the
        // end of a scope.
        auto* pair_handle = new record_pair_handle(ends[0]);  // owns ends[0]
        // Nobody reads the other end during this call, so all pieces have to fit in the socket's
        // buffer; here that is at most three records.
        EXPECT_EQ(pair_handle->send_data(data.data(), r.length), r.length);
        std::string records;
        EXPECT_EQ(read_records(ends[1], &records), r.pieces);
        EXPECT_TRUE(records == data);
        pair_handle->shut_down();
        pair_handle->Release();
        ::close(ends[1]);
        // The same packet over a TCP connection arrives whole.
        std::string arrived;
        loopback_server server([&](int& fd) { arrived = testing::read_up_to(fd, data.size()); });
        handle h;
        ASSERT_EQ(h.connect(server.port()), 0);
        EXPECT_EQ(h.send(data), r.length);
        server.join();
        EXPECT_TRUE(arrived == data);
    }
}

TEST(Communication, TheUploadServersAnswerDecidesLaterSends) {
    struct row {
        const char* name;
        std::vector<std::string> answer;  // written block by block
        int status;                       // as read by the handle
        bool sends_go_on;
    };
    // The status comes from the first line alone: the 204 row has no blank line after it. The 404
    // row cuts the number after "40", so a handle that judged a partial line would read the wrong
    // status. Both a line in another protocol and reply_line_limit bytes without a line end count
    // as -1.
    const row rows[] = {
        {"accepted", {"HTTP/1.0 200 OK\r\n\r\n"}, 200, true},
        {"accepted, status line without a reason", {"HTTP/1.1 204\r\n"}, 204, true},
        {"forbidden", {"HTTP/1.0 403 Forbidden\r\nContent-Length: 0\r\n\r\n"}, 403, false},
        {"not found, in pieces", {"HTTP/1.1 40", "4 Not Fo", "und\r\n\r\n"}, 404, false},
        {"no HTTP status line", {"220 ready\r\n"}, -1, false},
        {"a line that never ends", {std::string(commu_s::reply_line_limit, 'H')}, -1, false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        const std::string head = head_text(9, commu_s::default_client_id);
        const std::string packet = byte_pattern(2000, 9u);
        std::atomic<bool> done{false};
        std::string arrived;
        loopback_server server([&](int& fd) {
            arrived = testing::read_up_to(fd, head.size());
            for (const auto& block : r.answer) {
                testing::write_all(fd, block.data(), block.size());
                // The pause lets one block reach the handle before the next is written; without it
                // TCP may deliver them joined and the answer in pieces would not be exercised.
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            // Keeps reading: a refusal must fail the sends even while the connection stays up.
            while (!done.load()) {
                arrived += testing::read_up_to(fd, SIZE_MAX, 20);
            }
            // Collects bytes that were still on their way when done was set.
            arrived += testing::read_up_to(fd, SIZE_MAX, 200);
        });
        // Declared after the server and before the handle: if an assertion leaves the test early,
        // the handle is stopped first, then the flag ends the reading loop, then the server goes.
        set_on_exit finished(done);
        handle h;
        ASSERT_EQ(h.connect(server.port()), 0);
        ASSERT_EQ(h.op(ZORV_COMMU_UPLOAD_HEAD, 9, nullptr), static_cast<int>(head.size()));
        // A status of 0 means that no answer has been judged yet. Sending before it changes would
        // race with the answer, and a send to a refusing server could still succeed.
        ASSERT_TRUE(eventually([&] { return h.inner()->upload_status() != 0; }));
        EXPECT_EQ(h.inner()->upload_status(), r.status);
        const int expected = r.sends_go_on ? static_cast<int>(packet.size()) : -1;
        EXPECT_EQ(h.send(packet), expected);
        EXPECT_EQ(h.send(packet), expected);
        // A connect refused on the connected handle leaves the answer as it was.
        EXPECT_EQ(h.connect(server.port()), -2);
        EXPECT_EQ(h.inner()->upload_status(), r.status);
        done = true;
        server.join();
        // After a refusal the server must have received the head and nothing else, so the failed
        // sends put no byte on the wire. After an acceptance both packets follow the head in
        // order.
        EXPECT_TRUE(arrived == (r.sends_go_on ? head + packet + packet : head));
    }
}

TEST(Communication, ASendToAServerThatStopsReadingFailsWithinItsLimit) {
    std::atomic<bool> read_now{false};
    loopback_server server(
        [&](int& fd) {
            // The server reads nothing until the test lets it, so the buffers on both sides fill
            // up and the send has to wait. Reading to the end afterwards lets the thread see the
            // connection close.
            eventually([&] { return read_now.load(); }, 120000);
            testing::read_to_end(fd);
        },
        4096);
    set_on_exit reading(read_now);
    handle h;
    ASSERT_EQ(h.connect(server.port()), 0);
    const std::string packet = byte_pattern(8 * 1024 * 1024, 10u);
    int result = 0;
    std::string trace;
    {
        testing::trace_capture capture(3);
        const long long ms = testing::elapsed_ms([&] { result = h.send(packet); });
        // The limit holds for the whole call, not for each piece: 8 MiB makes over 6000 pieces.
        // The extra 5000 ms allow for a slow machine.
        EXPECT_LT(ms, socket_limits::longest_send_wait_ms + 5000);
        trace = capture.text();
    }
    EXPECT_EQ(result, -1);
    // The trace gives the length of the piece that failed, 1380, and not the length of the packet.
    EXPECT_NE(trace.find("zorv_opt_communication::snd feil, len=1380, err="), std::string::npos) << trace;
    // Part of the packet went out: the connection is ended, so nothing more is sent on it.
    EXPECT_EQ(h.send("more"), -1);
}

TEST(CommunicationSignals, AServerThatClosesMidMessageFailsTheSendsWithoutKillingTheProcess) {
    // The default action of SIGPIPE ends the process. It is set explicitly because an inherited
    // handler or an ignored signal would let this test pass even if a send raised the signal.
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    struct sigaction previous {};
    ASSERT_EQ(sigaction(SIGPIPE, &default_action, &previous), 0);

    loopback_server server([](int& fd) {
        testing::read_up_to(fd, 20000);
        // Lingering for zero seconds makes close() reset the connection instead of ending it in
        // order, so the client is cut off in the middle of its packet.
        const linger reset{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        ::close(fd);
        // fd is a reference to the caller's variable. This handler closes the descriptor itself,
        // so -1 keeps the old number, which the system may hand out again, from being used.
        fd = -1;
    });
    handle h;
    ASSERT_EQ(h.connect(server.port()), 0);
    const std::string packet = byte_pattern(8 * 1024 * 1024, 11u);
    int result = 0;
    const long long ms = testing::elapsed_ms([&] { result = h.send(packet); });
    EXPECT_LT(ms, socket_limits::longest_send_wait_ms + 5000);
    EXPECT_EQ(result, -1);
    server.join();
    std::string trace;
    {
        testing::trace_capture capture(3);
        EXPECT_EQ(h.send("after the close"), -1);
        trace = capture.text();
    }
    // The text sent is 15 bytes long, and on a connection that is already lost the error is
    // reported as -1.
    EXPECT_NE(trace.find("zorv_opt_communication::snd feil, len=15, err=-1"), std::string::npos) << trace;
    sigaction(SIGPIPE, &previous, nullptr);
}

// An RTMP server of the test's own: the engine in its server role reads what the client sends, and
// each command gets the answer one kind of server gives.
class canned_rtmp_server {
public:
    enum class kind {
        answers_every_step,    // a _result for releaseStream and FCPublish too
        answers_no_fc_steps,   // nothing for releaseStream and FCPublish
        never_answers,         // takes the bytes, answers nothing
        closes_after_c0c1,
    };

    explicit canned_rtmp_server(kind k)
        : kind_(k), server_([this](int& fd) { serve(fd); }) {}
    // Waits for the serving thread, also after a test that called finish() itself. The client's
    // handle must be gone by then, or the wait lasts until the poll in serve() gives up.
    ~canned_rtmp_server() { finish(); }

    uint16_t port() const { return server_.port(); }
    // Waits until the client closed the connection (at most a few seconds).
    void finish() { server_.join(); }
    // name + " " + argument of every command received.
    std::vector<std::string> commands() {
        // Returns a copy made under the lock, since the serving thread may still be appending.
        const std::lock_guard<std::mutex> hold(lock_);
        return commands_;
    }
    // Bytes received from the client; final once finish() returned.
    size_t bytes_received() const { return bytes_received_.load(); }

private:
    class engine : public testing::recording_engine {
    public:
        int fd = -1;
        canned_rtmp_server* owner = nullptr;

    protected:
        // Carries what the engine itself produces, such as its handshake replies, to the client.
        // Command replies do not pass here; answer() writes them to the socket directly.
        int on_rtmp_sendbuf(const uint8_t* data, int length, int, int) override {
            return testing::write_all(fd, data, static_cast<size_t>(length)) ? length : -1;
        }
        int on_rtmp_invoke(const char* name, int transaction_id, const amf_item* argument) override {
            owner->answer(fd, name, transaction_id, testing::describe(argument));
            return 0;
        }
    };

    void answer(int fd, const std::string& name, int transaction_id, const std::string& argument) {
        {
            const std::lock_guard<std::mutex> hold(lock_);
            // Recorded before any reply is written, so a client that has its answer has also left
            // its command in the list.
            commands_.push_back(name + " " + argument);
        }
        if (kind_ == kind::never_answers) {
            return;
        }
        testing::bytes reply;
        if (name == "connect") reply = testing::connect_result();
        // The number is the transaction id: the client numbers its commands from 1, and
        // createStream follows connect, releaseStream and FCPublish. A client that sent another
        // command earlier would not recognise this reply.
        if (name == "createStream") reply = testing::result(4);
        if (name == "publish") reply = testing::on_status("NetStream.Publish.Start");
        if ((name == "releaseStream" || name == "FCPublish") && kind_ == kind::answers_every_step) {
            reply = testing::result(transaction_id);
        }
        // A command without a matching reply leaves this empty and nothing is written; that is how
        // answers_no_fc_steps stays silent on the two optional steps.
        testing::write_all(fd, reply.data(), reply.size());
    }

    void serve(int fd) {
        engine e;
        e.fd = fd;
        e.owner = this;
        uint8_t buffer[4096];
        size_t total = 0;
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            // Twenty seconds without data end the thread, so a client that hangs cannot block the
            // test for good.
            if (::poll(&p, 1, 20000) <= 0) return;
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) return;
            total += static_cast<size_t>(n);
            bytes_received_ = total;
            // C0 is 1 byte and C1 is 1536, so 1537 bytes complete the client's opening. Returning
            // here ends the serving before the engine has seen the last of them.
            if (kind_ == kind::closes_after_c0c1 && total >= 1537) return;
            // A silent server must not complete the handshake either. If the opening arrives as
            // 1000 and 537 bytes, the engine gets the first block and not the second, so it has
            // nothing to reply to; later blocks are just counted.
            if (kind_ != kind::never_answers || total < 1537) {
                e.on_rtmp_data(buffer, static_cast<int>(n));
            }
        }
    }

    kind kind_;
    std::mutex lock_;
    std::vector<std::string> commands_;
    std::atomic<size_t> bytes_received_{0};
    // Declared last on purpose of order: its thread runs serve(), which uses the members above, so
    // they must be constructed before it starts and destroyed after it.
    loopback_server server_;
};

TEST(Communication, PublishesThroughTheLibrarysClient) {
    struct row {
        const char* name;
        canned_rtmp_server::kind kind;
        const char* stream_name;
    };
    const row rows[] = {
        {"a server that answers every step", canned_rtmp_server::kind::answers_every_step, "tube"},
        {"a server that does not answer releaseStream and FCPublish", canned_rtmp_server::kind::answers_no_fc_steps,
         "tube"},
        // separators in the name are part of it: they ask nothing of the server
        {"a name with query separators", canned_rtmp_server::kind::answers_every_step, "cam&autorec=1&stream=other"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        canned_rtmp_server server(r.kind);
        std::string trace;
        {
            // The handle lives in an inner scope so that its connection is closed before finish(),
            // which waits for exactly that.
            handle h;
            ASSERT_EQ(h.connect(server.port()), 0);
            {
                testing::trace_capture capture(3);
                EXPECT_EQ(h.op(ZORV_COMMU_RTMP_PUBLISH, 0, r.stream_name), 0);
                trace = capture.text();
            }
            EXPECT_EQ(h.op(ZORV_COMMU_RTMP_PUBLISH, 0, "another"), 0);  // still publishing the first
        }
        server.finish();
        // Appended rather than prefixed: `"\"" + std::string(...)` gives a false -Wrestrict in GCC 12 at -O3.
        const std::string quoted = std::string("\"").append(r.stream_name).append("\"");
        // The comparison covers order and number as well as content. A command for "another" or a
        // repeated step would make the list longer and fail it.
        const std::vector<std::string> expected = {
            "connect {app:\"live\",flashVer:\"WIN 9,0,124,2\",swfUrl:\"rtmp://127.0.0.1:" +
                std::to_string(server.port()) + "/live\",tcUrl:\"rtmp://127.0.0.1:" + std::to_string(server.port()) +
                "/live\",fpad:false,capabilities:15,audioCodecs:3191,videoCodecs:252,videoFunction:1,objectEncoding:0}",
            "releaseStream -",
            "FCPublish " + quoted,
            "createStream -",
            "publish " + quoted,
        };
        EXPECT_EQ(server.commands(), expected);
        EXPECT_NE(trace.find("url=[rtmp://127.0.0.1:" + std::to_string(server.port()) + "/live]"), std::string::npos)
            << trace;
        // The trace may show the address but not the stream name.
        EXPECT_EQ(trace.find(r.stream_name), std::string::npos) << trace;
        EXPECT_NE(trace.find("Connected with FMS"), std::string::npos);
    }
}

TEST(Communication, APublicationThatFailsStaysFailed) {
    struct row {
        const char* name;
        canned_rtmp_server::kind kind;
        const char* failure;  // the client's trace line of how the attempt failed
    };
    // The longest time the publish operation may poll for its outcome; the check below adds 3000
    // ms for scheduling.
    const int bound = commu_s::publish_polls * commu_s::publish_poll_ms;
    const row rows[] = {
        {"a server that never answers", canned_rtmp_server::kind::never_answers,
         "rtmp_publish_client::no answer in time"},
        {"a server that closes during the handshake", canned_rtmp_server::kind::closes_after_c0c1,
         "rtmp_publish_client::connection lost"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        canned_rtmp_server server(r.kind);
        std::string first_trace;
        std::string second_trace;
        {
            handle h;
            ASSERT_EQ(h.connect(server.port()), 0);
            int result = 0;
            {
                testing::trace_capture capture(4);
                const long long ms = testing::elapsed_ms([&] { result = h.op(ZORV_COMMU_RTMP_PUBLISH, 0, "tube"); });
                EXPECT_LT(ms, bound + 3000);
                first_trace = capture.text();
            }
            EXPECT_EQ(result, -1);
            const _rtmp_client* client = h.inner()->rtmp_client();
            ASSERT_NE(client, nullptr);
            EXPECT_EQ(client->publish_state(), rtmp_publish_client::publish_failed);
            // The second try starts nothing and tells how the first ended.
            {
                testing::trace_capture capture(4);
                result = h.op(ZORV_COMMU_RTMP_PUBLISH, 0, "tube");
                second_trace = capture.text();
            }
            EXPECT_EQ(result, -1);
            // The failed client is kept, not replaced. That is why the second call can report the
            // earlier failure without opening a new attempt.
            EXPECT_EQ(h.inner()->rtmp_client(), client);
        }
        server.finish();
        EXPECT_NE(first_trace.find(r.failure), std::string::npos) << first_trace;
        // The rtmpurl line would mark the start of an attempt, so its absence shows that the
        // second call did not begin one.
        EXPECT_EQ(second_trace.find("rtmp_publish_client::rtmpurl="), std::string::npos) << second_trace;
        EXPECT_NE(second_trace.find("Fail to connect with FMS"), std::string::npos) << second_trace;
        // What reached the server: one C0+C1, no command, and nothing from the second try.
        EXPECT_EQ(server.bytes_received(), static_cast<size_t>(rtmp::handshake_c0c1));
        // Neither server completes the handshake, so the client must not have come as far as its
        // connect command.
        EXPECT_TRUE(server.commands().empty());
    }
}

}  // namespace
}  // namespace zorv
