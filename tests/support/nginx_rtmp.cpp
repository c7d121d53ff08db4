#include "tests/support/nginx_rtmp.h"

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

namespace zorv::testing {

nginx_rtmp_server::nginx_rtmp_server(const temp_folder& folder) : folder_(folder.path()) {
    port_ = free_loopback_port();
    std::ostringstream conf;
    conf << "load_module " << module_path << ";\n"
         << "daemon off;\n"
         << "master_process off;\n"
         << (geteuid() == 0 ? "user root;\n" : "")
         << "error_log " << folder.file("error.log") << " info;\n"
         << "pid " << folder.file("nginx.pid") << ";\n"
         << "events { worker_connections 64; }\n"
         << "rtmp {\n"
         << "  server {\n"
         << "    listen 127.0.0.1:" << port_ << ";\n"
         << "    application live {\n"
         << "      live on;\n"
         << "      record all;\n"
         << "      record_path " << folder_ << ";\n"
         << "    }\n"
         << "  }\n"
         << "}\n";
    const std::string conf_path = folder.file("nginx.conf");
    std::ofstream(conf_path) << conf.str();
    process_ = std::make_unique<background_process>(
        std::vector<std::string>{"nginx", "-p", folder_, "-e", folder.file("error.log"), "-c", conf_path});
    listening_ = process_->started() && wait_for_listener(port_, std::chrono::seconds(10));
}

nginx_rtmp_server::~nginx_rtmp_server() { stop(); }

std::string nginx_rtmp_server::url(const std::string& stream) const {
    return "rtmp://127.0.0.1:" + std::to_string(port_) + "/live/" + stream;
}

std::string nginx_rtmp_server::recording(const std::string& stream) const { return folder_ + "/" + stream + ".flv"; }

bool nginx_rtmp_server::wait_for_disconnect(int count, std::chrono::milliseconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    do {
        const std::string text = log();
        int found = 0;
        for (size_t at = text.find("disconnect"); at != std::string::npos; at = text.find("disconnect", at + 1)) {
            ++found;
        }
        if (found >= count) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
}

void nginx_rtmp_server::stop() {
    if (process_ != nullptr) {
        process_->stop(std::chrono::seconds(5));
    }
}

std::string nginx_rtmp_server::log() const {
    std::ifstream in(folder_ + "/error.log");
    std::stringstream text;
    text << in.rdbuf();
    return text.str() + (process_ != nullptr ? process_->log() : std::string());
}

}  // namespace zorv::testing
