// nginx with its RTMP module as the server that publishing tests talk to: started on a free loopback
// port with its configuration, logs and recordings in a temporary folder, stopped at the end of the
// scope. Every stream published to the application "live" is recorded as <name>.flv.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "tests/support/background_process.h"
#include "tests/support/peer_programs.h"

namespace zorv::testing {

class nginx_rtmp_server {
public:
    // Where Debian's libnginx-mod-rtmp puts the module.
    static constexpr const char* module_path = "/usr/lib/nginx/modules/ngx_rtmp_module.so";

    nginx_rtmp_server();
    ~nginx_rtmp_server();
    nginx_rtmp_server(const nginx_rtmp_server&) = delete;
    nginx_rtmp_server& operator=(const nginx_rtmp_server&) = delete;

    // True once the server accepts connections.
    bool started() const { return started_; }
    int port() const { return port_; }
    // The recording of a stream published to "live".
    std::string recording(const std::string& stream) const;
    // Ends the server (its recordings are then complete).
    void stop();
    // nginx's error log and its standard output and error.
    std::string log() const;

private:
    temp_folder folder_;
    int port_ = 0;
    bool started_ = false;
    std::unique_ptr<background_process> process_;
};

}  // namespace zorv::testing
