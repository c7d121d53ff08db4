// The stand-in live service (stand_in.py) run by a test: a loopback port, a temporary folder with the
// scenario, the kept requests and the log; stopped at the end of the scope.
#pragma once

#include "tests/support/background_process.h"
#include "tests/support/peer_programs.h"

#include <json/value.h>

#include <memory>
#include <string>
#include <vector>

namespace zorv::testing {

class stand_in_service {
public:
    // Starts the stand-in on `port` (0: a free one) with an empty scenario.
    explicit stand_in_service(int port = 0);
    ~stand_in_service();
    stand_in_service(const stand_in_service&) = delete;
    stand_in_service& operator=(const stand_in_service&) = delete;

    bool ready() const { return ready_; }
    int port() const { return port_; }
    // "http://127.0.0.1:<port>/", the base address a client is given.
    std::string base_url() const;
    const std::string& folder() const { return folder_.path(); }

    // Replaces the scenario: `operations` maps an operation's name to how it answers (README.md).
    void set_scenario(const Json::Value& operations, const std::string& service_namespace);
    // Every request so far, byte for byte, in arrival order.
    std::vector<std::string> requests() const;
    // What the stand-in found wrong in requests (empty when all matched the wire format).
    std::string log() const;
    // The most exchanges in progress at once.
    int most_at_once() const;
    // One line per exchange: start and end (monotonic nanoseconds) and the operation.
    std::string exchanges() const;

private:
    temp_folder folder_;
    std::unique_ptr<reserved_loopback_port> reserved_;
    int port_ = 0;
    std::unique_ptr<background_process> process_;
    bool ready_ = false;
};

}  // namespace zorv::testing
