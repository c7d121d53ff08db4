// One socket connection as the transaction engine serves it: the engine's thread receives and hands
// the bytes to the transport's own sink; callers send through a per-transport send lock.
#pragma once

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "zandrelle/base/if_unknow.h"
#include "zandrelle/base/ref_ptr.h"
#include "zandrelle/base/threads.h"
#include "zandrelle/stream/ifsock.h"
#include "zandrelle/stream/sock_typex.h"
#include "zandrelle/stream/socket_limits.h"

namespace zorv {
class transaction;
}

namespace zorv::qel::socket {

// Receiver of what a transport gets; the context is null when a transport notifies its own sink.
class iftransport_sink : public virtual if_unknow {
public:
    // The connection ended: the peer closed it, a receive failed, or a send failed and ended it.
    virtual void on_transport_close(void* context, int handle) = 0;
    // Bytes arrived; data is valid during the call only.
    virtual void on_transport_data(void* context, int handle, const uint8_t* data, int length) = 0;
};

class transport : public unknown_object, public ifsock, public iftransport_sink {
public:
    // Connection states.
    enum : int { state_closed = -1, state_peer_closed = 0, state_connected = 1 };

    explicit transport(int receive_buffer_size);
    transport(const transport&) = delete;
    transport& operator=(const transport&) = delete;

    // The interface ids query answers for.
    static constexpr const char* transport_id = "transport";
    static constexpr const char* ifsock_id = "ifsock";
    static constexpr const char* sink_id = "iftransport_sink";

    // The creator holds one reference, the engine's registry one while the transport is signed in.
    // Release (unknown_object's) closes the transport when only the registry's reference would be
    // left, and deletes it at 0.

    bool on_accept(int new_handle, transaction* owner) override;
    void on_sendable() override;
    // Receives once into the receive buffer and hands the bytes to the sink; a peer close or a
    // receive error ends the connection and tells the sink once.
    void on_readable(int handle, transaction* owner, int, int, int) override;

    void on_transport_close(void* context, int handle) override;
    void on_transport_data(void* context, int handle, const uint8_t* data, int length) override;

    // Keeps one reference to the engine, releasing the previous one.
    void set_transaction(transaction* engine);
    transaction* engine() const { return transaction_.get(); }

    // Allocates the receive buffer when there is none, sets the state to connected and registers
    // with the engine; the receive buffer.
    uint8_t* signin(int debug_flags);
    // Ends the connection: signs out of the engine, which closes the socket (or closes it here
    // when the transport is not registered). Waits for a send or receive using the socket to
    // return first; the sink is not told.
    void close();

    int state() const { return state_.load(); }
    // A copy of the socket description.
    sock_typex description() const;
    unsigned short sequence() const { return sequence_; }

    // Holds the transport's send lock for a scope, so that every piece of one message goes out
    // before any piece of another. The transport's own send path takes it too: sends on the
    // holding thread pass, sends on other threads wait, each within its own wait limit.
    class send_lock {
    public:
        explicit send_lock(transport& owner, int wait_ms = socket_limits::longest_send_wait_ms);
        ~send_lock();
        send_lock(const send_lock&) = delete;
        send_lock& operator=(const send_lock&) = delete;
        bool owns() const { return owns_; }

    private:
        transport& owner_;
        bool owns_;
    };

protected:
    ~transport() override;
    bool implements(const char* id) const override;
    // With the caller's and the registry's references left, closes, which lets the registry's go.
    bool before_release(int count) override;

    // A socket with one more user, and which connection it belongs to; fd is -1 when there is
    // none or it is being closed. Every socket borrowed is returned with return_socket before
    // anything else is done with the transport.
    struct borrowed {
        int fd;
        uint64_t connection;
    };
    borrowed borrow_socket();
    void return_socket();
    // Ends that connection (as close does) unless a later one has replaced it; true for the call
    // that moved the state to closed, which is the one to tell the sink.
    bool end_connection(uint64_t connection);
    // Stores a socket made by sock_typex::create as a new connection (the transport holds none).
    void adopt(const sock_typex& made);
    bool holds_socket() const;

    // The recursive send lock, waiting at most limit_ms (a limit send_wait_limit gave): true when the
    // calling thread holds it on return.
    bool lock_sending(int limit_ms);
    void unlock_sending();
    // The time limit a send wait stands for: send_wait_unbounded gives longest_send_wait_ms, any
    // other negative wait default_send_wait_ms.
    static int send_wait_limit(int wait_ms);

private:
    void release_socket(uint64_t connection);

    std::atomic<int> state_{state_closed};
    std::atomic<bool> registered_{false};  // the engine's registry holds a reference
    const int receive_size_;
    std::unique_ptr<uint8_t[]> receive_buffer_;
    ref_ptr<transaction> transaction_;
    const unsigned short sequence_;

    mutable std::mutex socket_mutex_;  // guards description_, connection_, users_ and closing_
    std::condition_variable socket_released_;
    sock_typex description_;
    uint64_t connection_ = 0;  // counts the sockets adopted
    int users_ = 0;
    bool closing_ = false;

    tmc_mutex_type send_mutex_;  // guards the send lock's state
    tmc_cond_type send_free_;
    bool send_held_ = false;
    pthread_t send_owner_{};
    int send_depth_ = 0;
};

}  // namespace zorv::qel::socket
