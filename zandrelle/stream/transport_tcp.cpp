/*
 * Connects a stream socket, hands it to the base transport and writes messages to it in bounded
 * pieces. A successful connect stores the socket and then signs in, after which the engine's
 * thread may read or end the connection at any moment. Sends therefore take the send lock first,
 * then borrow the socket, and give both back before the sink hears of a broken connection.
 * Accepted handles are checked for being streams and offered to an overridable filter.
 */
#include "zandrelle/stream/transport_tcp.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "zandrelle/base/trace.h"

namespace zorv::qel::socket {

transport_tcp::transport_tcp(int receive_buffer_size) : transport(receive_buffer_size) {}

bool transport_tcp::connect(const char* host, unsigned short port, int timeout_ms, int send_buffer,
                            int receive_buffer, int keep_alive, int debug_flags) {
    if (holds_socket() || host == nullptr || port == 0) {
        return false;
    }
    connect_timeout_ms_ = timeout_ms;
    sock_typex d;
    d.type = sock_stream;
    d.send_buffer = send_buffer < 0 ? socket_limits::default_socket_buffer_bytes : send_buffer;
    d.receive_buffer = receive_buffer < 0 ? socket_limits::default_socket_buffer_bytes : receive_buffer;
    d.keep_alive = keep_alive;
    d.listenbacklog = socket_limits::default_listen_backlog;
    d.remote_address = host;
    d.remote_port = port;
    d.ipv6 = d.lip.find(':') != std::string::npos;
    try {
        sock_typex::create(d, timeout_ms, -1, debug_flags);
    } catch (const tmc_exception_type&) {
        return false;
    }
    // The socket must be stored before signin, which registers with the engine only when the
    // description holds a handle.
    adopt(d);
    signin(debug_flags);
    // Read again because the engine's thread may already have ended the connection.
    return state() == state_connected;
}

transport_tcp::send_outcome transport_tcp::send_pieces(int fd, const uint8_t* data, int length, int limit_ms) {
    int sent = 0;
    while (sent < length) {
        const int piece = std::min(length - sent, socket_limits::send_piece_bytes);
        // MSG_DONTWAIT turns a full socket buffer into EAGAIN, so the wait below keeps the time
        // limit; MSG_NOSIGNAL turns a SIGPIPE into an error return.
        const ssize_t n = ::send(fd, data + sent, static_cast<size_t>(piece), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += static_cast<int>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            return {sent, true};
        }
        // The limit starts afresh at each wait, so a slow but moving peer can hold a long send
        // beyond limit_ms in total.
        const int ready = wait_writable(fd, limit_ms);
        if (ready <= 0) {
            return {sent, ready < 0};
        }
    }
    return {sent, false};
}

int transport_tcp::send(const void* data, int length, int wait_ms, int*) {
    return send_reported(data, length, wait_ms).result;
}

transport_tcp::send_report transport_tcp::send_reported(const void* data, int length, int wait_ms) {
    if (data == nullptr || length <= 0) {
        return {0, false};
    }
    if (!holds_socket()) {
        return {-1, false};
    }
    if (state() != state_connected) {
        return {send_not_connected, false};
    }
    const int limit = send_wait_limit(wait_ms);
    if (!lock_sending(limit)) {
        return {0, false};
    }
    // Borrowed only once the lock is held: a closing thread waits for all borrowers, and its
    // shutdown would not wake one queued for the lock.
    const borrowed socket = borrow_socket();
    const int fd = socket.fd;
    if (fd == -1) {
        unlock_sending();
        return {-1, false};
    }
    const send_outcome outcome = send_pieces(fd, static_cast<const uint8_t*>(data), length, limit);
    // Must precede end_connection, which waits for the user count to reach 0 and would wait for
    // this very thread.
    return_socket();
    // With length 3000, a time-out after 1316 bytes ends the connection and returns 1316; a
    // time-out at 0 bytes leaves it open and returns 0.
    const bool broken = outcome.failed || (outcome.sent > 0 && outcome.sent < length);
    const bool ended = broken && end_connection(socket.connection);
    unlock_sending();
    if (ended) {
        on_transport_close(nullptr, fd);
    }
    if (outcome.failed && outcome.sent == 0) {
        return {-1, true};
    }
    return {outcome.sent, outcome.failed};
}

bool transport_tcp::on_accept(int new_handle, transaction*) {
    // An accepted socket without a handle (check 10000804) or that is no stream (10000805) is refused.
    if (new_handle == -1) {
        return false;
    }
    int type = 0;
    socklen_t length = sizeof type;
    if (getsockopt(new_handle, SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type != SOCK_STREAM) {
        return false;
    }
    sock_typex accepted = description();
    accepted.sock = new_handle;
    accepted.type = type;
    accepted.listener = false;
    return accept_filter(accepted);
}

bool transport_tcp::accept_filter(sock_typex&) { return true; }

void transport_tcp::on_sendable() { trace::line(trace::detail, "[sable]"); }

}  // namespace zorv::qel::socket
