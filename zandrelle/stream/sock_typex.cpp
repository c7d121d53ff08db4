/*
 * Turns a socket description into a bound, non-blocking socket that listens, is connected or
 * belongs to a multicast group, as the description asks. sock_typex::create runs the steps in a
 * fixed order: options before bind, listen and connect, and reading the names back after them. A
 * mandatory step that fails throws through check with its own code, while refused buffer, TTL,
 * reuse and multicast options are ignored. wait_writable bounds a timed connect, and
 * leave_multicast_group undoes the join from the addresses still held in the description.
 */
#include "zandrelle/stream/sock_typex.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/clock/clock.h"
#include "zandrelle/base/threads.h"
#include "zandrelle/stream/socket_limits.h"

namespace zorv {

// create passes the type field straight to socket(), so the two constants have to equal the
// system's values.
static_assert(sock_stream == SOCK_STREAM && sock_dgram == SOCK_DGRAM, "description types are the socket types");

std::string socket_check_text(int code, const char* condition) {
    std::string text = "[";
    text += std::to_string(code);
    text += "] THROW: '";
    text += condition;
    text += "' failed. ";
    return text;
}

void throw_socket_check(int code, const char* condition) { throw tmc_exception_type(socket_check_text(code, condition)); }

namespace {

// The conditions as the check texts name them.
constexpr const char* type_condition = "(sockinfo.type == SOCK_STREAM) || (sockinfo.type == SOCK_DGRAM)";
constexpr const char* socket4_condition = "(sock = socket(AF_INET, sockinfo.type, 0)) != INVALID_SOCKET";
constexpr const char* socket6_condition = "(sock = socket(PF_INET6, sockinfo.type, 0)) != INVALID_SOCKET";
constexpr const char* bind_condition = "bind(sock, (sockaddr *)&addr, sizeof(addr)) == 0";
constexpr const char* listen_condition = "listen(sock, sockinfo.listenbacklog) == 0";
constexpr const char* connect_condition = "connect(sock, (sockaddr *) &addr, sizeof(addr)) == 0";
constexpr const char* notconn_condition = "WSAGetLastError() == NPEXXX(ENOTCONN)";
constexpr const char* nonblocking_condition = "ioctlsocket(sockinfo.sock, FIONBIO, &b) == 0";

void check(bool ok, int code, const char* condition) {
    if (!ok) {
        throw_socket_check(code, condition);
    }
}

// Closes the socket being made unless it is handed over.
class socket_holder {
public:
    explicit socket_holder(int fd) : fd_(fd) {}
    ~socket_holder() {
        if (fd_ != -1) {
            ::close(fd_);
        }
    }
    socket_holder(const socket_holder&) = delete;
    socket_holder& operator=(const socket_holder&) = delete;
    int get() const { return fd_; }
    int release() {
        // Clearing the field takes the descriptor away from the destructor; from here on the
        // caller has to close it.
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

int set_non_blocking(int fd, bool on) {
    int b = on ? 1 : 0;
    return ioctl(fd, FIONBIO, &b);
}

// The result is dropped, so an option the system refuses keeps its old value and create goes on.
void set_int_option(int fd, int level, int name, int value) { setsockopt(fd, level, name, &value, sizeof value); }

in_addr ipv4_of(const std::string& text) {
    in_addr address{};
    address.s_addr = text.empty() ? htonl(INADDR_ANY) : inet_addr(text.c_str());
    return address;
}

// The remote address of a stream client; false when the text is not a numeric address.
bool remote_sockaddr(const sock_typex& d, sockaddr_storage* out, socklen_t* length) {
    std::memset(out, 0, sizeof *out);
    if (d.ipv6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(out);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(d.remote_port);
        *length = sizeof *a;
        return inet_pton(AF_INET6, d.remote_address.c_str(), &a->sin6_addr) == 1;
    }
    auto* a = reinterpret_cast<sockaddr_in*>(out);
    a->sin_family = AF_INET;
    a->sin_port = htons(d.remote_port);
    *length = sizeof *a;
    return inet_aton(d.remote_address.c_str(), &a->sin_addr) != 0;
}

void read_name(const sockaddr_storage& name, std::string* address, uint16_t* port) {
    char text[INET6_ADDRSTRLEN] = "";
    if (name.ss_family == AF_INET6) {
        const auto& a = reinterpret_cast<const sockaddr_in6&>(name);
        inet_ntop(AF_INET6, &a.sin6_addr, text, sizeof text);
        *port = ntohs(a.sin6_port);
    } else {
        const auto& a = reinterpret_cast<const sockaddr_in&>(name);
        inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
        *port = ntohs(a.sin_port);
    }
    *address = text;
}

void bind_socket(const sock_typex& d, int fd) {
    if (d.ipv6) {
        sockaddr_in6 addr{};
        addr.sin6_family = AF_INET6;
        addr.sin6_addr = in6addr_any;
        addr.sin6_port = htons(d.local_port);
        check(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0, 10000535, bind_condition);
        return;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // In a multicast description lip is the group, not a local address, so the socket is bound to
    // any address and the group is joined separately.
    addr.sin_addr = d.multi ? in_addr{htonl(INADDR_ANY)} : ipv4_of(d.lip);
    addr.sin_port = htons(d.local_port);
    check(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0, 10000544, bind_condition);
}

// Only a listener joins the group; a sender just picks the interface its datagrams leave by.
// Refused options are ignored, and for an IPv6 description nothing is done.
void join_multicast_group(const sock_typex& d, int fd) {
    if (d.ipv6) {
        return;
    }
    if (d.listener) {
        ip_mreq request{};
        request.imr_multiaddr = ipv4_of(d.lip);
        request.imr_interface = ipv4_of(d.lif);
        setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof request);
    }
    if (!d.lif.empty()) {
        const in_addr interface_address = ipv4_of(d.lif);
        setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &interface_address, sizeof interface_address);
    }
}

void connect_socket(const sock_typex& d, int fd, int timeout_ms) {
    sockaddr_storage remote;
    socklen_t length = 0;
    const bool numeric = remote_sockaddr(d, &remote, &length);
    const auto* addr = reinterpret_cast<const sockaddr*>(&remote);
    if (timeout_ms <= 0) {
        check(numeric && connect(fd, addr, length) == 0, 10000791, connect_condition);
        return;
    }
    check(set_non_blocking(fd, true) == 0, 10000708, "0");
    if (!numeric) {
        check(false, 10000757, "0");
    }
    if (connect(fd, addr, length) != 0) {
        if (errno != EINPROGRESS && errno != EINTR) {
            check(false, 10000757, "0");
        }
        if (wait_writable(fd, timeout_ms) <= 0) {
            check(false, 10000766, "0");
        }
        int error = 0;
        socklen_t error_length = sizeof error;
        // Writable only says that the connect has ended. A refused connection counts as writable
        // too, and its outcome is in SO_ERROR.
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &error_length) != 0 || error != 0) {
            check(false, 10000757, "0");
        }
    }
    check(set_non_blocking(fd, false) == 0, 10000777, "0");
}

void read_names(sock_typex& d, int fd) {
    sockaddr_storage name{};
    socklen_t length = sizeof name;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&name), &length) == 0) {
        read_name(name, &d.lip, &d.local_port);
    }
    length = sizeof name;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&name), &length) == 0) {
        read_name(name, &d.remote_address, &d.remote_port);
        return;
    }
    // ENOTCONN is the normal answer for a listener or a datagram socket, since create connects
    // stream clients only; other errors throw. The description then comes back with the any
    // address and port 0 as its peer, whatever the caller had put there.
    if (d.ipv6) {
        check(errno == ENOTCONN, 10000223, notconn_condition);
    } else {
        check(errno == ENOTCONN, 10000251, notconn_condition);
    }
    d.remote_address = d.ipv6 ? "::" : "0.0.0.0";
    d.remote_port = 0;
}

void set_keep_alive(sock_typex& d, int fd) {
    const int on = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0 ||
        setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &d.keep_alive, sizeof d.keep_alive) != 0) {
        // No exception here: -1 in the description tells the caller that keep-alive could not be
        // set up.
        d.keep_alive = -1;
    }
}

}  // namespace

void sock_typex::create(sock_typex& d, int connect_timeout_ms, int reuse, int /*debug_flags*/) {
    check(d.type == sock_stream || d.type == sock_dgram, 10000350, type_condition);
    socket_holder holder(socket(d.ipv6 ? AF_INET6 : AF_INET, d.type | SOCK_CLOEXEC, 0));
    if (d.ipv6) {
        check(holder.get() != -1, 10000360, socket6_condition);
    } else {
        check(holder.get() != -1, 10000366, socket4_condition);
    }
    const int fd = holder.get();

    // A size of 0 is passed on for a datagram socket but skipped for a stream; a negative size is
    // skipped for both. The sizes come before listen and connect because TCP settles its window
    // scaling during the handshake.
    if (d.send_buffer >= 0 && (d.type == sock_dgram || d.send_buffer > 0)) {
        set_int_option(fd, SOL_SOCKET, SO_SNDBUF, d.send_buffer);
    }
    if (d.receive_buffer > 0) {
        set_int_option(fd, SOL_SOCKET, SO_RCVBUF, d.receive_buffer);
    }
    if (!d.ipv6) {
        // Multicast has a TTL option of its own, with a system default of 1 that would keep
        // datagrams on the local network.
        set_int_option(fd, IPPROTO_IP, d.multi ? IP_MULTICAST_TTL : IP_TTL, socket_limits::default_ip_ttl);
    }
    // Has to precede bind. A multicast socket gets it whatever reuse says, so that several
    // receivers on one host can share the group's port.
    if (reuse > 0 || d.multi) {
        set_int_option(fd, SOL_SOCKET, SO_REUSEADDR, 1);
    }
    // Stream clients are bound as well; with local_port 0 the system picks a port, which
    // read_names stores in the description.
    bind_socket(d, fd);
    if (d.listener && d.type == sock_stream) {
        check(listen(fd, d.listenbacklog) == 0, 10000554, listen_condition);
    }
    if (d.multi && d.type == sock_dgram) {
        join_multicast_group(d, fd);
    }
    if (d.type == sock_stream && !d.listener) {
        connect_socket(d, fd, connect_timeout_ms);
    }
    if (!d.multi) {
        read_names(d, fd);
    }
    if (d.type == sock_stream && d.keep_alive > 0) {
        set_keep_alive(d, fd);
    }
    check(set_non_blocking(fd, true) == 0, 10000325, nonblocking_condition);
    // Handed over after the last check, so an earlier throw leaves d.sock untouched.
    d.sock = holder.release();
}

int wait_writable(int fd, int limit_ms) {
    // The deadline is fixed once so that signals cannot stretch the wait: with limit_ms 1000 and a
    // signal after 300 ms, the next poll gets 700.
    const uint64_t deadline = platform::monotonic_ms() + static_cast<uint64_t>(limit_ms);
    for (;;) {
        const uint64_t now = platform::monotonic_ms();
        const int left = now >= deadline ? 0 : static_cast<int>(deadline - now);
        pollfd p{fd, POLLOUT, 0};
        const int n = poll(&p, 1, left);
        if (n > 0) {
            return 1;
        }
        if (n == 0) {
            return 0;
        }
        if (errno != EINTR) {
            return -1;
        }
    }
}

void leave_multicast_group(const sock_typex& d) {
    if (!d.multi || d.ipv6 || d.sock == -1) {
        return;
    }
    // The same pair of addresses as in the join, so lip and lif must not change while the socket
    // is a member.
    ip_mreq request{};
    request.imr_multiaddr = ipv4_of(d.lip);
    request.imr_interface = ipv4_of(d.lif);
    setsockopt(d.sock, IPPROTO_IP, IP_DROP_MEMBERSHIP, &request, sizeof request);
}

}  // namespace zorv
