// A peer program that runs beside a test (an RTMP server, ffmpeg listening or publishing), with
// its output in a log file; killed and reaped at the end of the scope.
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
    // The exit status once the program ended, waiting at most `limit`; -1 when it is still running,
    // 128 + signal when a signal ended it.
    int wait(std::chrono::milliseconds limit);
    // Sends SIGTERM and waits at most `limit` for the end; SIGKILL after that.
    void stop(std::chrono::milliseconds limit);
    std::string log() const;

private:
    pid_t pid_ = -1;
    bool exited_ = false;
    std::string log_path_;
};

// A loopback TCP port nobody listens on at the moment of the call.
int free_loopback_port();

// Waits at most `limit` until something accepts TCP connections on the loopback port.
bool wait_for_listener(int port, std::chrono::milliseconds limit);

}  // namespace zorv::testing
