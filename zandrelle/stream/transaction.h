// The socket engine: a registry of socket objects keyed by their handles and one thread that polls
// the registered sockets and hands a readable one to its object.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "zandrelle/base/if_unknow.h"
#include "zandrelle/stream/ifsock.h"
#include "zandrelle/stream/sock_typex.h"

namespace zorv {

class tmc_thread_type;

class transaction : public unknown_object {
public:
    static constexpr const char* transaction_id = "transaction";

    // Priority and stack size of the engine's thread (a negative stack size: the library default);
    // the trace level is the lowest library level at which the engine traces (negative: 3). Without
    // start, or when the thread cannot be started, the engine registers sockets but never
    // serves them. The caller holds the one reference.
    transaction(int priority, bool start, int trace_level, int stack_size);

    // Registers the description's handle with its object (one reference held by the registry) and
    // watches it; a handle already registered gets the new object and flags, and the registry's
    // reference on the object it replaces is released.
    void signin(const sock_typex& description, ifsock* object);
    // Removes the description's handle, closes it, sets description.sock to -1 and releases the
    // registry's reference; a handle that is not registered is neither closed nor released.
    void signout(sock_typex& description);

    // Stops the engine's thread and, called from any other thread, waits for it to end. The owner
    // calls it before it releases its last reference, so that no reference held by a running
    // handler can be the last one: the engine is then never deleted on its own thread.
    void stop();

    unsigned short id() const;
    bool has_thread() const;
    // Poll passes the engine's thread has finished: a pass serves at most one ready socket, and one
    // that finds none ready ends after the poll interval. An observer that sees the count rise by n
    // knows the engine went round n - 1 times after it looked (0 without a thread).
    uint64_t passes() const;
    int trace_level() const;
    // Engines alive in the process.
    static int live_count();

    struct engine_state;  // shared with the running thread

private:
    ~transaction() override;
    bool implements(const char* id) const override;
    void start_thread(int priority, int stack_size);
    static void poll_loop(void* argument, std::atomic<unsigned>* flags, int value);

    std::shared_ptr<engine_state> state_;
    std::unique_ptr<tmc_thread_type> thread_;
};

}  // namespace zorv
