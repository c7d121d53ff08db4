// A peer program that runs beside a test (an RTMP server, ffmpeg listening or publishing), with
// its output in a log file; killed and reaped at the end of the scope. The port it listens on, and
// the wait until it listens.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace zorv::testing {

class background_process {
public:
    // Starts argv[0] (found on PATH) with its standard input on /dev/null and its standard output
    // and error in a log file.
    explicit background_process(const std::vector<std::string>& argv);
    ~background_process();
    background_process(const background_process&) = delete;
    background_process& operator=(const background_process&) = delete;

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    // The exit status once the program ended, waiting at most `limit` (0: a look without waiting);
    // -1 when it is still running, 128 + signal when a signal ended it. Later calls give the same.
    int wait(std::chrono::milliseconds limit);
    // Sends SIGTERM and waits at most `limit` for the end; SIGKILL after that.
    void stop(std::chrono::milliseconds limit);
    std::string log() const;

private:
    pid_t pid_ = -1;
    bool exited_ = false;
    int exit_status_ = -1;
    std::string log_path_;
};

// A loopback TCP port held for the life of the object by a socket that is bound to it and does not
// listen. Meanwhile no other socket takes the port (an automatic bind or an outgoing connection
// skips a bound port, a bind to it fails), and a connection to it is refused. A peer program that
// sets SO_REUSEADDR on its listening socket, as nginx and ffmpeg do, can still listen on it: give
// the peer the port and keep the object until the peer is done.
class reserved_loopback_port {
public:
    reserved_loopback_port();
    ~reserved_loopback_port();
    reserved_loopback_port(const reserved_loopback_port&) = delete;
    reserved_loopback_port& operator=(const reserved_loopback_port&) = delete;

    // The port; 0 when none could be reserved.
    int number() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

// True when a socket listens on the loopback TCP port, as the kernel's socket table shows it. No
// connection is made, so a peer that serves one connection only keeps it for the test.
bool listening_on(int port);

// Waits at most `limit` until a socket listens on the loopback TCP port.
bool wait_for_listener(int port, std::chrono::milliseconds limit);

}  // namespace zorv::testing
