// nginx with its RTMP module as the server a test publishes to: started on a loopback port reserved
// for the server's life, with a configuration written into the test's folder, recording every
// stream it receives there.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "tests/support/background_process.h"
#include "tests/support/peer_programs.h"

namespace zorv::testing {

class nginx_rtmp_server {
public:
    // Starts nginx (application "live", recording on into folder) and waits until it listens.
    explicit nginx_rtmp_server(const temp_folder& folder);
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
    std::string log() const;

private:
    std::string folder_;
    reserved_loopback_port port_;  // held until nginx ended
    std::unique_ptr<background_process> process_;
    bool listening_ = false;
};

}  // namespace zorv::testing
