// The socket description that the engine and the transports carry, the routine that turns one into
// a configured socket, and the check failures of the socket layer.
#pragma once

#include <cstdint>
#include <string>

namespace zorv {

inline constexpr int sock_stream = 1;  // TCP
inline constexpr int sock_dgram = 2;   // UDP

// The text of a failed check: "[" code "] THROW: '" condition "' failed. ".
std::string socket_check_text(int code, const char* condition);
// Throws tmc_exception_type with socket_check_text(code, condition).
[[noreturn]] void throw_socket_check(int code, const char* condition);

struct sock_typex {
    int sock = -1;  // the socket, -1 when none
    int type = 0;   // sock_stream or sock_dgram
    int flags = 0;
    int send_buffer = -1;     // SO_SNDBUF bytes; negative: the default
    int receive_buffer = -1;  // SO_RCVBUF bytes; negative: the default
    int keep_alive = -1;      // TCP keep-alive idle time in seconds; -1 off
    int listenbacklog = 8;
    std::string lif;              // local interface address, empty for any
    std::string lip = "0.0.0.0";  // local address (the group address of a multicast socket)
    std::string remote_address = "0.0.0.0";
    uint16_t local_port = 0;
    uint16_t remote_port = 0;
    bool listener = false;
    bool multi = false;
    bool ipv6 = false;

    // Makes the socket of a description: creates, configures and binds it, listens or connects
    // (dotted addresses only; a connect time-out above 0 bounds the connect, 0 or below connects
    // blocking), reads back the local and peer names and leaves it non-blocking. Throws
    // tmc_exception_type with a check text when a step fails; the socket made so far is then
    // closed and description.sock stays -1.
    static void create(sock_typex& description, int connect_timeout_ms, int reuse, int debug_flags);
};

// Leaves the multicast group of an IPv4 multicast description; nothing for any other.
void leave_multicast_group(const sock_typex& description);

// Waits until the socket can take more bytes (or a connect on it has finished), polling again after
// a signal: 1 once it can (or has an error that the next call on it reports), 0 when limit_ms
// passed without, -1 on a poll error.
int wait_writable(int fd, int limit_ms);

}  // namespace zorv
