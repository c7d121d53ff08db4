#include "zandrelle/stream/transaction.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <ctime>
#include <map>
#include <mutex>
#include <vector>

#include "platform/clock/clock.h"
#include "zandrelle/base/ref_ptr.h"
#include "zandrelle/base/threads.h"
#include "zandrelle/base/trace.h"
#include "zandrelle/stream/socket_limits.h"

namespace zorv {

namespace {

std::atomic<int> live_transactions{0};
std::atomic<uint16_t> next_transaction_id{0};

}  // namespace

// Everything the engine's thread touches. The thread holds its own reference, so that an engine
// deleted on its own thread (by the release of the last reference after a handler) leaves the
// thread a valid state to see the cleared running flag in.
struct transaction::engine_state {
    struct entry {
        ifsock* object = nullptr;  // one reference held by the registry
        bool listener = false;
        bool watched = false;
        uint64_t serial = 0;  // tells a registration from an earlier one of the same handle
    };
    // A polled handle and the serial of its registration.
    struct watched_socket {
        int handle;
        uint64_t serial;
    };

    std::atomic<bool> running{true};
    std::atomic<uint64_t> passes{0};  // finished by the thread
    uint16_t id = 0;
    int trace_level = trace::detail;
    transaction* owner = nullptr;

    tmc_mutex_type lock;  // guards registry, watched and next_serial
    std::map<int, entry> registry;
    std::vector<watched_socket> watched;  // what the thread polls, in the order it was added
    uint64_t next_serial = 1;

    // Set by the engine's thread when it starts; only that thread reads it.
    std::atomic<unsigned>* thread_flags = nullptr;
};

namespace {

thread_local const transaction::engine_state* current_engine = nullptr;

using entry = transaction::engine_state::entry;
using watched_socket = transaction::engine_state::watched_socket;

// The watched place of handle, or the end.
std::vector<watched_socket>::iterator watched_place(std::vector<watched_socket>& watched, int handle) {
    return std::find_if(watched.begin(), watched.end(),
                        [handle](const watched_socket& w) { return w.handle == handle; });
}

// The registered entry of handle when it is still the registration that was polled.
entry* registered(transaction::engine_state& s, int handle, uint64_t serial) {
    const auto it = s.registry.find(handle);
    return it != s.registry.end() && it->second.serial == serial ? &it->second : nullptr;
}

struct ready_socket {
    int handle;
    uint64_t serial;
    bool operator<(const ready_socket& other) const { return handle < other.handle; }
};

// Buffers one pass reuses.
struct pass_buffers {
    std::vector<pollfd> polled;
    std::vector<uint64_t> serials;
    std::vector<ready_socket> ready;
};

// Polls the watched sockets once; false when there is nothing to serve.
bool poll_watched(transaction::engine_state& s, pass_buffers& b) {
    b.polled.clear();
    b.serials.clear();
    b.ready.clear();
    {
        const std::lock_guard<tmc_mutex_type> hold(s.lock);
        for (const watched_socket& w : s.watched) {
            b.polled.push_back(pollfd{w.handle, POLLIN, 0});
            b.serials.push_back(w.serial);
        }
    }
    const int n = poll(b.polled.data(), b.polled.size(), socket_limits::poll_interval_ms);
    if (n < 0) {
        if (errno != EINTR) {
            platform::sleep_ms(socket_limits::error_pause_ms);
        }
        return false;
    }
    for (size_t i = 0; i < b.polled.size(); ++i) {
        // A handle closed since the copy reports POLLNVAL; it is nobody's to serve.
        const short events = b.polled[i].revents;
        if ((events & (POLLIN | POLLHUP | POLLERR)) != 0 && (events & POLLNVAL) == 0) {
            b.ready.push_back(ready_socket{b.polled[i].fd, b.serials[i]});
        }
    }
    std::sort(b.ready.begin(), b.ready.end());
    return !b.ready.empty();
}

struct chosen_socket {
    int handle = -1;
    uint64_t serial = 0;
    bool listener = false;
    ref_ptr<ifsock> object;  // a reference taken for the dispatch; empty for a listener
};

// The first ready socket in handle order that is still registered as polled.
bool choose(transaction::engine_state& s, const std::vector<ready_socket>& ready, chosen_socket* out) {
    const std::lock_guard<tmc_mutex_type> hold(s.lock);
    for (const ready_socket& r : ready) {
        entry* e = registered(s, r.handle, r.serial);
        if (e == nullptr) {
            continue;
        }
        out->handle = r.handle;
        out->serial = r.serial;
        out->listener = e->listener;
        if (!e->listener) {
            out->object = retain_ref(e->object);
        }
        return true;
    }
    return false;
}

// Accepts on a ready listener and takes its object; the accepted handle, or -1 when there is
// nothing to dispatch.
int accept_on(transaction::engine_state& s, chosen_socket* c) {
    const int accepted = accept4(c->handle, nullptr, nullptr, SOCK_CLOEXEC);
    if (accepted == -1) {
        trace::line(trace::failure, "transaction<%u>::accept fail, lsock=%d, err=%d", s.id, c->handle, errno);
        platform::sleep_ms(socket_limits::error_pause_ms);
        return -1;
    }
    {
        const std::lock_guard<tmc_mutex_type> hold(s.lock);
        if (entry* e = registered(s, c->handle, c->serial); e != nullptr) {
            c->object = retain_ref(e->object);
            return accepted;
        }
    }
    // The listener was signed out meanwhile (which closed it); the new connection has no owner.
    trace::line(trace::always, "transaction<%u>::no such ifsock found, sock=%d", s.id, c->handle);
    ::close(accepted);
    return -1;
}

void serve_one_pass(transaction::engine_state& s, pass_buffers& b) {
    chosen_socket c;
    if (!poll_watched(s, b) || !choose(s, b.ready, &c)) {
        return;
    }
    if (c.listener) {
        const int accepted = accept_on(s, &c);
        if (accepted == -1) {
            return;
        }
        if (!c.object->on_accept(accepted, s.owner)) {
            ::close(accepted);
        }
    } else {
        c.object->on_readable(c.handle, s.owner, 0, 0, 0);
    }
    // May delete the object, and through it the engine; only s is used afterwards. A handler that
    // throws releases it on the way out too.
    c.object.reset();
}

}  // namespace

void transaction::poll_loop(void* argument, std::atomic<unsigned>* flags, int) {
    const std::unique_ptr<std::shared_ptr<engine_state>> held(static_cast<std::shared_ptr<engine_state>*>(argument));
    engine_state& s = **held;
    s.thread_flags = flags;
    current_engine = &s;
    std::srand(static_cast<unsigned>(std::time(nullptr) >> 1));
    pass_buffers buffers;
    while (s.running.load()) {
        serve_one_pass(s, buffers);
        s.passes.fetch_add(1);
    }
    current_engine = nullptr;
}

transaction::transaction(int priority, bool start, int trace_level, int stack_size)
    : state_(std::make_shared<engine_state>()) {
    state_->trace_level = trace_level < 0 ? trace::detail : trace_level;
    state_->id = next_transaction_id.fetch_add(1);
    state_->owner = this;
    const int live = live_transactions.fetch_add(1) + 1;
    const int level = state_->trace_level;
    const bool traced = trace::enabled(level);
    if (traced) {
        trace::open_block(level, "new transaction<%u> {", state_->id);
    }
    if (start) {
        start_thread(priority, stack_size);
    }
    if (traced) {
        trace::close_block(level, "} T(%d)", live);
    }
}

void transaction::start_thread(int priority, int stack_size) {
    if (priority != 0) {
        trace::prefixed(state_->trace_level, "thprio=%d", priority);
    }
    // The thread's own reference to the state, which the thread deletes; here until it runs.
    auto handed_over = std::make_unique<std::shared_ptr<engine_state>>(state_);
    try {
        thread_ = std::make_unique<tmc_thread_type>(&transaction::poll_loop, handed_over.get(), 0, priority, 0,
                                                    stack_size);
        (void)handed_over.release();  // the running thread's now
    } catch (const tmc_exception_type&) {
        trace::line(trace::failure, "transaction<%u>::create thread fail", state_->id);
    }
}

transaction::~transaction() {
    const int live = live_transactions.fetch_sub(1) - 1;
    const int level = state_->trace_level;
    const bool traced = trace::enabled(level);
    if (traced) {
        trace::open_block(level, "del transaction<%u> {", state_->id);
    }
    if (thread_ && current_engine == state_.get()) {
        // Deleted by the release after one of its own handlers: the thread cannot join itself. It
        // is let go and ends at its next look at the running flag, holding its own state.
        state_->running = false;
        state_->thread_flags->fetch_or(tmc_thread_type::flag_never_join);
        thread_.reset();
    }
    stop();
    {
        const std::lock_guard<tmc_mutex_type> hold(state_->lock);
        // Registered objects are neither released nor closed here.
        state_->watched.clear();
        state_->registry.clear();
        state_->owner = nullptr;
    }
    if (traced) {
        trace::close_block(level, "} T(%d)", live);
    }
}

void transaction::stop() {
    state_->running = false;
    if (!thread_ || current_engine == state_.get()) {
        return;  // on its own thread the engine ends after the running handler
    }
    const int level = state_->trace_level;
    const bool traced = trace::enabled(level);
    if (traced) {
        trace::open_block(level, "del th {");
    }
    thread_.reset();  // joins
    if (traced) {
        trace::close_block(level, "}");
    }
}

void transaction::signin(const sock_typex& description, ifsock* object) {
    ref_ptr<ifsock> held = retain_ref(object);  // the registry's, once the entry is made
    if (description.ipv6) {
        trace::line(trace::dump, "transaction::bIPv6=%d", 1);
    }
    ref_ptr<ifsock> replaced;  // the registry's reference on an object replaced, released after the lock
    {
        const std::lock_guard<tmc_mutex_type> hold(state_->lock);
        const auto [it, inserted] = state_->registry.try_emplace(description.sock);
        entry& e = it->second;
        if (!inserted) {
            replaced = adopt_ref(e.object);
        }
        e.object = held.detach();
        e.listener = description.listener && description.type == sock_stream;
        e.serial = state_->next_serial++;
        auto& w = state_->watched;
        if (e.watched) {
            watched_place(w, description.sock)->serial = e.serial;
        } else if (w.size() < static_cast<size_t>(socket_limits::watch_capacity)) {
            w.push_back(watched_socket{description.sock, e.serial});
            e.watched = true;
        }
    }
}

void transaction::signout(sock_typex& description) {
    ref_ptr<ifsock> object;  // the registry's reference, released last
    {
        const std::lock_guard<tmc_mutex_type> hold(state_->lock);
        const auto it = state_->registry.find(description.sock);
        if (it == state_->registry.end()) {
            return;
        }
        if (it->second.watched) {
            auto& w = state_->watched;
            w.erase(watched_place(w, description.sock));
        }
        object = adopt_ref(it->second.object);
        state_->registry.erase(it);
    }
    if (description.sock != -1) {
        leave_multicast_group(description);
        ::close(description.sock);
        description.sock = -1;
    }
}

unsigned short transaction::id() const { return state_->id; }
bool transaction::has_thread() const { return thread_ != nullptr; }
uint64_t transaction::passes() const { return state_->passes.load(); }
int transaction::trace_level() const { return state_->trace_level; }
int transaction::live_count() { return live_transactions.load(); }
bool transaction::implements(const char* id) const { return std::strcmp(id, transaction_id) == 0; }

}  // namespace zorv
