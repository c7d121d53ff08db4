#include "tests/support/nginx_rtmp.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace zorv::testing {

namespace {

std::string configuration(const std::string& folder, int port) {
    std::ostringstream c;
    c << "daemon off;\n"
      << "master_process off;\n";
    if (geteuid() == 0) {
        c << "user root;\n";  // the worker must reach a folder that belongs to root
    }
    c << "load_module " << nginx_rtmp_server::module_path << ";\n"
      << "error_log " << folder << "/error.log info;\n"
      << "pid " << folder << "/nginx.pid;\n"
      << "events { worker_connections 64; }\n"
      << "rtmp {\n"
      << "    server {\n"
      << "        listen 127.0.0.1:" << port << ";\n"
      << "        application live {\n"
      << "            live on;\n"
      << "            record all;\n"
      << "            record_path " << folder << "/rec;\n"
      << "        }\n"
      << "    }\n"
      << "}\n";
    return c.str();
}

std::string file_text(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

nginx_rtmp_server::nginx_rtmp_server() {
    if (!folder_.ok() || !std::filesystem::exists(module_path)) {
        return;
    }
    std::error_code ignored;
    std::filesystem::create_directory(folder_.file("rec"), ignored);
    port_ = free_loopback_port();
    const std::string conf = folder_.file("nginx.conf");
    {
        std::ofstream out(conf);
        out << configuration(folder_.path(), port_);
    }
    process_ = std::make_unique<background_process>(std::vector<std::string>{
        "nginx", "-e", folder_.file("error.log"), "-p", folder_.path(), "-c", conf});
    started_ = process_->started() && wait_for_listener(port_, std::chrono::seconds(10));
}

nginx_rtmp_server::~nginx_rtmp_server() { stop(); }

std::string nginx_rtmp_server::recording(const std::string& stream) const {
    return folder_.file("rec/" + stream + ".flv");
}

void nginx_rtmp_server::stop() {
    if (process_) {
        process_->stop(std::chrono::seconds(10));
    }
}

std::string nginx_rtmp_server::log() const {
    std::string out = file_text(folder_.file("error.log"));
    if (process_) {
        out += process_->log();
    }
    return out;
}

}  // namespace zorv::testing
