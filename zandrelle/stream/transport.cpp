#include "zandrelle/stream/transport.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "zandrelle/stream/transaction.h"

namespace zorv::qel::socket {

namespace {

std::atomic<uint16_t> next_transport_sequence{0};

}  // namespace

transport::transport(int receive_buffer_size)
    : receive_size_(receive_buffer_size), sequence_(next_transport_sequence.fetch_add(1)) {}

// Nothing holds the object any more, so it is not registered: the socket, if any, is closed here.
transport::~transport() {
    state_ = state_closed;
    release_socket(connection_);
}

bool transport::implements(const char* id) const {
    return std::strcmp(id, transport_id) == 0 || std::strcmp(id, ifsock_id) == 0 || std::strcmp(id, sink_id) == 0;
}

bool transport::before_release(int count) {
    if (count != 2 || !registered_.load()) {
        return false;
    }
    // Only the registry's reference would be left: close, which lets it go, while the caller's
    // reference still keeps the object alive. Dropping first and checking after could free the
    // object under another thread's release.
    close();
    return true;
}

bool transport::on_accept(int, transaction*) { return false; }
void transport::on_sendable() {}
void transport::on_transport_close(void*, int) {}
void transport::on_transport_data(void*, int, const uint8_t*, int) {}

void transport::on_readable(int handle, transaction*, int, int, int) {
    const borrowed socket = borrow_socket();
    const int fd = socket.fd;
    if (fd != handle) {
        // Readiness seen for a socket this transport no longer holds.
        if (fd != -1) {
            return_socket();
        }
        return;
    }
    ssize_t n = -1;
    int error = 0;
    if (receive_buffer_) {
        n = ::recv(fd, receive_buffer_.get(), static_cast<size_t>(receive_size_), 0);
        error = errno;
    }
    return_socket();
    if (n > 0) {
        on_transport_data(nullptr, handle, receive_buffer_.get(), static_cast<int>(n));
        return;
    }
    if (n < 0 && receive_buffer_ && (error == EAGAIN || error == EWOULDBLOCK || error == EINTR)) {
        return;  // a wake-up without data
    }
    if (description().type == sock_stream) {
        if (end_connection(socket.connection)) {
            on_transport_close(nullptr, handle);
        }
        return;
    }
    int connected = state_connected;
    state_.compare_exchange_strong(connected, state_peer_closed);
    on_transport_close(nullptr, handle);
}

void transport::set_transaction(transaction* engine) { transaction_ = retain_ref(engine); }

uint8_t* transport::signin(int) {
    if (!receive_buffer_) {
        receive_buffer_ = std::make_unique<uint8_t[]>(static_cast<size_t>(receive_size_) + socket_limits::receive_spare_bytes);
    }
    state_ = state_connected;
    const sock_typex registered = description();
    if (transaction_ && registered.sock != -1) {
        registered_ = true;
        transaction_->signin(registered, this);
    }
    return receive_buffer_.get();
}

void transport::close() {
    uint64_t current = 0;
    {
        const std::lock_guard<std::mutex> hold(socket_mutex_);
        current = connection_;
    }
    end_connection(current);
}

bool transport::end_connection(uint64_t connection) {
    bool ended = false;
    {
        const std::lock_guard<std::mutex> hold(socket_mutex_);
        if (connection != connection_) {
            return false;  // that connection is gone and another one was made since
        }
        ended = state_.exchange(state_closed) != state_closed;
    }
    release_socket(connection);
    return ended;
}

void transport::release_socket(uint64_t connection) {
    std::unique_lock<std::mutex> hold(socket_mutex_);
    if (connection != connection_ || description_.sock == -1) {
        return;
    }
    if (closing_) {
        // Another thread is closing it; return once it is gone.
        socket_released_.wait(hold, [this] { return !closing_; });
        return;
    }
    closing_ = true;
    if (users_ > 0) {
        // Wakes a sender waiting for room and ends a receive, so that they return the socket now.
        ::shutdown(description_.sock, SHUT_RDWR);
        socket_released_.wait(hold, [this] { return users_ == 0; });
    }
    registered_ = false;
    if (transaction_) {
        transaction_->signout(description_);  // closes the socket when it was registered
    }
    if (description_.sock != -1) {
        leave_multicast_group(description_);
        ::close(description_.sock);
        description_.sock = -1;
    }
    closing_ = false;
    socket_released_.notify_all();
}

transport::borrowed transport::borrow_socket() {
    const std::lock_guard<std::mutex> hold(socket_mutex_);
    if (description_.sock == -1 || closing_) {
        return {-1, connection_};
    }
    ++users_;
    return {description_.sock, connection_};
}

void transport::return_socket() {
    const std::lock_guard<std::mutex> hold(socket_mutex_);
    if (--users_ == 0 && closing_) {
        socket_released_.notify_all();
    }
}

sock_typex transport::description() const {
    const std::lock_guard<std::mutex> hold(socket_mutex_);
    return description_;
}

void transport::adopt(const sock_typex& made) {
    const std::lock_guard<std::mutex> hold(socket_mutex_);
    description_ = made;
    ++connection_;
}

bool transport::holds_socket() const {
    const std::lock_guard<std::mutex> hold(socket_mutex_);
    return description_.sock != -1;
}

int transport::send_wait_limit(int wait_ms) {
    if (wait_ms == socket_limits::send_wait_unbounded) {
        return socket_limits::longest_send_wait_ms;
    }
    return wait_ms < 0 ? socket_limits::default_send_wait_ms : wait_ms;
}

bool transport::lock_sending(int limit_ms) {
    const pthread_t self = pthread_self();
    const std::lock_guard<tmc_mutex_type> hold(send_mutex_);
    if (send_held_ && pthread_equal(send_owner_, self)) {
        ++send_depth_;
        return true;
    }
    if (send_held_) {
        timespec deadline{};
        make_abs_timeout(&deadline, static_cast<unsigned>(limit_ms));
        while (send_held_) {
            // A waiter that timed out still takes the lock when it became free meanwhile.
            if (send_free_.timed_wait(send_mutex_, deadline) == ETIMEDOUT && send_held_) {
                return false;
            }
        }
    }
    send_held_ = true;
    send_owner_ = self;
    send_depth_ = 1;
    return true;
}

void transport::unlock_sending() {
    const std::lock_guard<tmc_mutex_type> hold(send_mutex_);
    if (--send_depth_ == 0) {
        send_held_ = false;
        send_free_.signal();
    }
}

transport::send_lock::send_lock(transport& owner, int wait_ms)
    : owner_(owner), owns_(owner.lock_sending(send_wait_limit(wait_ms))) {}

transport::send_lock::~send_lock() {
    if (owns_) {
        owner_.unlock_sending();
    }
}

}  // namespace zorv::qel::socket
