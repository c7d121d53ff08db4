// Sizes and time limits of the socket engine and the TCP transport, in one place.
#pragma once

namespace zorv::socket_limits {

// The engine's poll time-out: bounds how late a stop is seen and a new socket is watched.
inline constexpr int poll_interval_ms = 50;
// Pause after a failed poll or accept, so that a lasting error does not spin the engine.
inline constexpr int error_pause_ms = 50;
// Sockets one engine watches; later registrations are kept but never served.
inline constexpr int watch_capacity = 1024;

// The largest piece handed to one send call.
inline constexpr int send_piece_bytes = 1380;
// The wait a caller passes for "as long as it takes". It is bounded all the same: a peer that takes
// no byte for longest_send_wait_ms fails the send, so that the caller can reconnect.
inline constexpr int send_wait_unbounded = -1000;
inline constexpr int longest_send_wait_ms = 10000;
// The wait that any other negative value stands for.
inline constexpr int default_send_wait_ms = 1000;

// SO_SNDBUF and SO_RCVBUF when a description asks for a negative size.
inline constexpr int default_socket_buffer_bytes = 65536;
inline constexpr int default_listen_backlog = 8;
inline constexpr int default_ip_ttl = 64;
// Spare bytes allocated behind a transport's receive buffer.
inline constexpr int receive_spare_bytes = 8;

}  // namespace zorv::socket_limits
