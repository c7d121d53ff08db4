// The TCP client form of the transport: a connect with a time limit, and sends in pieces with a
// bounded wait for room.
#pragma once

#include "zandrelle/stream/transport.h"

namespace zorv::qel::socket {

class transport_tcp : public transport {
public:
    explicit transport_tcp(int receive_buffer_size);

    // Connects to a dotted address (no names are resolved) and signs in with the engine, if one is
    // set. A time-out above 0 bounds the connect; negative buffer sizes take the defaults; a
    // keep-alive above 0 is the idle time in seconds. False, with no socket held, when the
    // transport already holds one, host is null, port is 0 or the connect fails.
    bool connect(const char* host, unsigned short port, int timeout_ms, int send_buffer, int receive_buffer,
                 int keep_alive, int debug_flags);

    // Sends all of data under the send lock, in pieces of at most send_piece_bytes, waiting at most
    // send_wait_limit(wait_ms) for the lock and for the socket to take more. Returns
    //   length          everything went out;
    //   0               null data or a length of 0, or the wait passed before any byte went out
    //                   (the connection stays);
    //   1 .. length-1   the bytes that went out before the wait passed or the socket failed;
    //   -1              no socket, or the socket failed before any byte went out;
    //   -2              a socket that is not connected (send_not_connected).
    // A send cut short or failed ends the connection (the rest of the stream would be corrupt) and
    // tells the sink through on_transport_close. error_out is not written.
    int send(const void* data, int length, int wait_ms, int* error_out);
    static constexpr int send_not_connected = -2;

    // Describes the accepted socket from this transport's description and asks accept_filter.
    bool on_accept(int new_handle, transaction* owner) override;
    // Only traces: sends wait for room by polling, so no sender waits for this call.
    void on_sendable() override;

    int connect_timeout() const { return connect_timeout_ms_; }

protected:
    // What a send did: the result send returns, and whether the socket failed (otherwise a send
    // that stopped short ran out of its wait).
    struct send_report {
        int result;
        bool socket_failed;
    };
    // send, with the cause of a shortfall.
    send_report send_reported(const void* data, int length, int wait_ms);

    // True takes the accepted handle (the filter then owns it); false lets the engine close it.
    virtual bool accept_filter(sock_typex& accepted);

private:
    // Bytes sent, and whether the socket failed (otherwise a shortfall is a time-out).
    struct send_outcome {
        int sent;
        bool failed;
    };
    static send_outcome send_pieces(int fd, const uint8_t* data, int length, int limit_ms);

    int connect_timeout_ms_ = -1;
};

}  // namespace zorv::qel::socket
