// nginx with its RTMP module as the server a test publishes to: started on a loopback port reserved
// for the server's life, with a configuration written into the test's folder, recording every
// stream it receives there.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/background_process.h"
#include "tests/support/peer_programs.h"

namespace zorv::testing {

class nginx_rtmp_server {
public:
    // Starts nginx (application "live", recording on into folder) and waits until it listens.
    // record_unique: every publication gets a recording of its own (the stream name, a stamp).
    explicit nginx_rtmp_server(const temp_folder& folder, bool record_unique = false);
    ~nginx_rtmp_server();
    nginx_rtmp_server(const nginx_rtmp_server&) = delete;
    nginx_rtmp_server& operator=(const nginx_rtmp_server&) = delete;

    // True when nginx runs and accepts connections; why not otherwise is in log().
    bool ok() const { return listening_; }
    int port() const { return port_.number(); }
    // rtmp://127.0.0.1:<port>/live/<stream>
    std::string url(const std::string& stream) const;
    // The file a published stream is recorded to.
    std::string recording(const std::string& stream) const;
    // Waits until nginx has closed the sessions of `count` connections that published (their
    // recordings are then complete); connections that never published do not count.
    bool wait_for_disconnect(int count, std::chrono::milliseconds limit) const;
    void stop();
    // Kills nginx at once (its clients see their connections reset), leaves the port closed for
    // `down`, and starts nginx again on it with the same configuration; true when it listens again.
    bool restart(std::chrono::milliseconds down = std::chrono::milliseconds(0));
    // The recordings in the folder, oldest name first.
    std::vector<std::string> recordings() const;
    // nginx's process, for a test that stops it (SIGSTOP); 0 when none runs.
    pid_t pid() const { return process_ != nullptr ? process_->pid() : 0; }
    std::string log() const;

private:
    bool start();

    std::string folder_;
    std::string conf_path_;
    std::string error_log_;
    reserved_loopback_port port_;  // held until nginx ended
    std::unique_ptr<background_process> process_;
    bool listening_ = false;
};

}  // namespace zorv::testing
