/*
 * Runs the transaction engine against real sockets and watches it through objects that record each
 * call. A test signs a socket in with a recorder, writes to the other end, waits until the
 * engine's thread has served it, and signs it out again. Signing out closes the engine's end and
 * gives back the reference to the object, and most tests end by checking one or both. The last two
 * tests cover the trace text of an engine's life and its interface query.
 */
#include "zandrelle/stream/transaction.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/eventually.h"
#include "zandrelle/base/tests/trace_capture.h"
#include "zandrelle/base/ref_ptr.h"
#include "zandrelle/base/threads.h"
#include "zandrelle/stream/socket_limits.h"
#include "zandrelle/stream/tests/engine_passes.h"
#include "zandrelle/stream/tests/loopback_peer.h"

namespace zorv {
namespace {

using testing::engine_passes_after;
using testing::eventually;

// A socket object that records what the engine hands it. A readable socket is drained.
class recording_sock : public unknown_object, public ifsock {
public:
    // The answer given to the engine. With false the engine closes the new connection; with true
    // the handle is left to the test, which must close it. Set it before signing in, as the
    // engine's thread reads it.
    bool keep_accepted = false;
    // Assign it before signing in, since the engine's thread reads it without the lock.
    std::function<void(int handle)> on_read;  // run after draining, on the engine thread

    bool on_accept(int new_handle, transaction*) override {
        const std::lock_guard<std::mutex> hold(lock_);
        accepted_.push_back(new_handle);
        return keep_accepted;
    }
    void on_sendable() override {}
    void on_readable(int handle, transaction*, int, int, int) override {
        char buffer[256];
        // Emptying the socket keeps it from being ready again in the next pass, so one poke gives
        // one entry in served_. MSG_DONTWAIT makes the last recv fail instead of blocking the
        // engine's thread.
        while (recv(handle, buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
        }
        {
            // The lock is held only for this block and is free again before on_read runs, so a
            // handler that waits does not block a test calling served().
            const std::lock_guard<std::mutex> hold(lock_);
            served_.push_back(handle);
        }
        if (on_read) {
            on_read(handle);
        }
    }

    std::vector<int> served() const {
        // Returns a copy made under the lock, because the engine's thread may append while the
        // test looks at the result.
        const std::lock_guard<std::mutex> hold(lock_);
        return served_;
    }
    std::vector<int> accepted() const {
        const std::lock_guard<std::mutex> hold(lock_);
        return accepted_;
    }
    // The reference count.
    int references() {
        // AddRef returns the count including the reference just taken, hence the - 1. A recorder
        // nobody else holds reports 1, and each registration adds one.
        const int count = AddRef() - 1;
        Release();
        return count;
    }

protected:
    bool implements(const char*) const override { return true; }

private:
    mutable std::mutex lock_;
    std::vector<int> served_;
    std::vector<int> accepted_;
};

// A connected pair of stream sockets: one end for the engine, one for the test.
struct socket_pair {
    // Not closed by the destructor: signout closes it. A test that never registers this end has to
    // close it itself.
    int engine_end = -1;
    int test_end = -1;
    socket_pair() {
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0) {
            engine_end = fds[0];
            test_end = fds[1];
        }
    }
    ~socket_pair() {
        if (test_end != -1) {
            ::close(test_end);
        }
    }
    socket_pair(const socket_pair&) = delete;
    socket_pair& operator=(const socket_pair&) = delete;
    sock_typex description() const {
        // Each call gives a fresh description, so the -1 that signout writes into it does not
        // reach the pair, and engine_end can still be used to check that the descriptor is closed.
        sock_typex d;
        d.sock = engine_end;
        d.type = sock_stream;
        return d;
    }
    void poke() const { ASSERT_EQ(::write(test_end, "x", 1), 1); }
};

class Transaction : public ::testing::Test {
protected:
    // The recorders and pairs of a test body are already destroyed when this runs, so the body has
    // to sign out what it registered before it ends.
    void TearDown() override {
        engine->stop();
        engine.reset();
    }
    // Each test gets an engine of its own, with its thread running. adopt_ref takes over the
    // reference the object was created with instead of adding one.
    ref_ptr<transaction> engine = adopt_ref(new transaction(0, true, -1, -1));
};

TEST_F(Transaction, ServesReadySocketsInAscendingHandleOrder) {
    // A first socket holds the engine in its handler while the two others become ready.
    socket_pair holder, lower, higher;
    // The order check below rests on this: the pairs are created in turn and new descriptors
    // normally take the lowest free number.
    ASSERT_LT(lower.engine_end, higher.engine_end);
    std::atomic<bool> holding{false};
    std::atomic<bool> go{false};
    recording_sock first;
    first.on_read = [&](int) {
        holding = true;
        eventually([&] { return go.load(); });
    };
    recording_sock objects;
    engine->signin(holder.description(), &first);
    holder.poke();
    // The other sockets are signed in only once the engine sits in the handler. Otherwise it could
    // serve one of them before the other was ready, and the order would say nothing.
    ASSERT_TRUE(eventually([&] { return holding.load(); }));

    // The higher handle is both registered and poked first, so serving by registration or by
    // arrival would give the reverse of the expected order.
    engine->signin(higher.description(), &objects);
    engine->signin(lower.description(), &objects);
    higher.poke();
    lower.poke();
    go = true;
    ASSERT_TRUE(eventually([&] { return objects.served().size() == 2; }));
    EXPECT_EQ(objects.served(), (std::vector<int>{lower.engine_end, higher.engine_end}));

    for (socket_pair* p : {&holder, &lower, &higher}) {
        sock_typex d = p->description();
        engine->signout(d);
        EXPECT_EQ(d.sock, -1);
        EXPECT_FALSE(testing::descriptor_open(p->engine_end));
    }
    // Two sockets shared this object, so the count is back to 1 only if both registrations let go
    // of it.
    EXPECT_EQ(objects.references(), 1);
    EXPECT_EQ(first.references(), 1);
}

TEST_F(Transaction, SigningInAHandleAgainReplacesItsObject) {
    socket_pair pair;
    recording_sock replaced, current;
    engine->signin(pair.description(), &replaced);
    engine->signin(pair.description(), &current);
    EXPECT_EQ(replaced.references(), 1);  // the registry let it go
    // One reference is the test's own and one is the registry's.
    EXPECT_EQ(current.references(), 2);
    pair.poke();
    ASSERT_TRUE(eventually([&] { return current.served().size() == 1; }));
    EXPECT_TRUE(replaced.served().empty());

    sock_typex d = pair.description();
    engine->signout(d);
    EXPECT_EQ(current.references(), 1);
    EXPECT_FALSE(testing::descriptor_open(pair.engine_end));
}

TEST_F(Transaction, SigningOutAHandleThatIsNotRegisteredClosesAndReleasesNothing) {
    socket_pair registered, unknown;
    recording_sock object;
    engine->signin(registered.description(), &object);
    sock_typex d = unknown.description();
    engine->signout(d);
    // The handle stays in the description, whereas a successful signout sets it to -1.
    EXPECT_EQ(d.sock, unknown.engine_end);
    EXPECT_TRUE(testing::descriptor_open(unknown.engine_end));
    // The object of the other registration is untouched: still the test's reference and the
    // registry's.
    EXPECT_EQ(object.references(), 2);
    ::close(unknown.engine_end);

    sock_typex r = registered.description();
    engine->signout(r);
}

TEST_F(Transaction, WatchesTheFirst1024SocketsWhateverTheirNumbers) {
    // One socket more than the engine can watch, so exactly the last one is left out.
    constexpr int sockets = socket_limits::watch_capacity + 1;
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    // Two descriptors for each pair, with 64 to spare for what the process has open besides.
    const rlim_t needed = 2 * sockets + 64;
    if (limit.rlim_max < needed) {
        GTEST_SKIP() << "the descriptor limit is below " << needed;
    }
    const rlimit saved = limit;
    // Raises only the soft limit and never lowers it; saved puts it back after the block, when the
    // sockets are closed.
    limit.rlim_cur = std::max(limit.rlim_cur, needed);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
    {
        // Held through pointers because a socket_pair can be neither copied nor moved when the
        // vector grows.
        std::vector<std::unique_ptr<socket_pair>> pairs;
        recording_sock object;
        for (int i = 0; i < sockets; ++i) {
            pairs.push_back(std::make_unique<socket_pair>());
            ASSERT_NE(pairs.back()->engine_end, -1);
            engine->signin(pairs.back()->description(), &object);
            pairs.back()->poke();
        }
        ASSERT_TRUE(eventually([&] { return object.served().size() == socket_limits::watch_capacity; }, 60000));
        // Some passes more, each of which would serve the last one if it were watched: it stays
        // registered but unwatched.
        ASSERT_TRUE(engine_passes_after(engine.get(), 5));
        std::vector<int> served = object.served();
        std::sort(served.begin(), served.end());
        EXPECT_EQ(served.size(), static_cast<size_t>(socket_limits::watch_capacity));
        EXPECT_EQ(std::count(served.begin(), served.end(), pairs.back()->engine_end), 0);
        EXPECT_GT(served.back(), 1023);  // beyond what a select set could hold
        for (auto& p : pairs) {
            sock_typex d = p->description();
            engine->signout(d);
        }
        // The unwatched socket held a reference as well, and its signout must give that back too.
        EXPECT_EQ(object.references(), 1);
    }
    setrlimit(RLIMIT_NOFILE, &saved);
}

// Without its thread the engine still registers, closes and releases, but it makes no pass, so a
// ready socket is never served.
TEST(TransactionWithoutThread, RegistersButNeverServes) {
    auto engine = adopt_ref(new transaction(0, false, -1, -1));
    EXPECT_FALSE(engine->has_thread());
    socket_pair pair;
    recording_sock object;
    engine->signin(pair.description(), &object);
    pair.poke();
    // The yardstick: an engine with a thread, given a ready socket at the same time, serves it and
    // goes round some passes more; meanwhile this one made no pass at all.
    {
        const auto running = adopt_ref(new transaction(0, true, -1, -1));
        socket_pair ready;
        recording_sock served;
        running->signin(ready.description(), &served);
        ready.poke();
        ASSERT_TRUE(eventually([&] { return served.served().size() == 1; }));
        ASSERT_TRUE(engine_passes_after(running.get(), 4));
        sock_typex d = ready.description();
        running->signout(d);
        running->stop();
    }
    EXPECT_EQ(engine->passes(), 0u);
    EXPECT_TRUE(object.served().empty());
    sock_typex d = pair.description();
    // Signing out does its work in the caller's thread here, as the engine has none.
    engine->signout(d);
    EXPECT_FALSE(testing::descriptor_open(pair.engine_end));
    EXPECT_EQ(object.references(), 1);
}

TEST_F(Transaction, AListenerHandsAcceptedConnectionsToItsObject) {
    for (const bool keep : {false, true}) {
        SCOPED_TRACE(keep ? "kept" : "refused");
        sock_typex listener;
        listener.type = sock_stream;
        listener.listener = true;
        listener.lip = "127.0.0.1";
        // No local port is set beforehand; the one in use is read from the description afterwards,
        // for the client to connect to.
        sock_typex::create(listener, 0, 1, 0);
        ASSERT_NE(listener.sock, -1);
        recording_sock object;
        object.keep_accepted = keep;
        engine->signin(listener, &object);

        const int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(listener.local_port);
        ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        // The connection can complete in the kernel before the engine has accepted it, so the test
        // has to wait for on_accept.
        ASSERT_TRUE(eventually([&] { return object.accepted().size() == 1; }));
        const int accepted = object.accepted().front();
        if (keep) {
            ASSERT_TRUE(testing::write_all(client, "hi", 2));
            // Data passing from the client to the accepted handle shows that the engine left the
            // connection open.
            EXPECT_EQ(testing::read_up_to(accepted, 2), "hi");
            ::close(accepted);
        } else {
            EXPECT_TRUE(testing::peer_closed(client));  // the engine closed what was refused
        }
        ::close(client);
        engine->signout(listener);
        EXPECT_EQ(listener.sock, -1);
        EXPECT_EQ(object.references(), 1);
    }
}

// An engine is traced when the library's level reaches its own, and a level of -1 stands for 3.
// T() shows the number of live engines after the step: with none alive before, creation ends in
// T(1) and deletion in T(0).
TEST(TransactionTrace, LifeIsTracedAtTheEnginesLevel) {
    struct row {
        const char* name;
        int library_level;
        int engine_level;  // as given to the constructor
        int priority;
        bool start;
        bool traced;
    };
    const row rows[] = {
        {"default level 3, reached", 3, -1, 0, true, true},
        {"default level 3, not reached", 2, -1, 0, true, false},
        {"own level 2", 2, 2, 0, true, true},
        {"lowered priority", 3, -1, -1, true, true},
        {"no thread", 3, -1, 0, false, true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        // Stays empty for the row that is not traced, so any output there fails the comparison.
        std::string expected;
        std::string text;
        {
            testing::trace_capture capture(r.library_level);
            const int before = transaction::live_count();
            auto* engine = new transaction(r.priority, r.start, r.engine_level, -1);
            // Read before Release, which drops the only reference and destroys the engine.
            const std::string id = std::to_string(engine->id());
            engine->Release();
            if (r.traced) {
                expected = "new transaction<" + id + "> {\n";
                // The priority appears only when it is not 0, and the thread block further down
                // only when a thread was started.
                if (r.priority != 0) {
                    expected += "    thprio=" + std::to_string(r.priority) + "\n";
                }
                expected += "} T(" + std::to_string(before + 1) + ")\n";
                expected += "del transaction<" + id + "> {\n";
                if (r.start) {
                    expected += "    del th {\n    }\n";
                }
                expected += "} T(" + std::to_string(before) + ")\n";
            }
            text = capture.text();
        }
        EXPECT_EQ(text, expected);
    }
}

TEST(TransactionQuery, AnswersOnlyForItsOwnInterface) {
    const auto engine = adopt_ref(new transaction(0, false, -1, -1));
    if_unknow* out = nullptr;
    ASSERT_EQ(engine->query(transaction::transaction_id, &out), 1);
    EXPECT_EQ(out, static_cast<if_unknow*>(engine.get()));
    // Release returns what is left, the engine's own reference, so the query added exactly one.
    EXPECT_EQ(out->Release(), 1);  // the query's reference
    for (const char* other : {"transport", "ifsock", "iftransport_sink", ""}) {
        SCOPED_TRACE(other);
        // Starts from a non-null value, so the check below proves that a refused query clears the
        // pointer.
        out = reinterpret_cast<if_unknow*>(0x1);
        EXPECT_EQ(engine->query(other, &out), -1);
        EXPECT_EQ(out, nullptr);
    }
}

}  // namespace
}  // namespace zorv
