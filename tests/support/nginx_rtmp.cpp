/*
 * Runs a real nginx as a child process and learns what it did from its files: the error log tells
 * when publishers are gone, the folder holds the recordings. The constructor writes the
 * configuration once, and start launches nginx with it, both the first time and after restart. The
 * port stays reserved by the object throughout, so a restarted server has the same url.
 */
#include "tests/support/nginx_rtmp.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

namespace zorv::testing {
namespace {

// The module found when the build was configured (the cache variable ZORV_NGINX_RTMP_MODULE).
constexpr const char* rtmp_module_path = ZORV_NGINX_RTMP_MODULE;

}  // namespace

nginx_rtmp_server::nginx_rtmp_server(const temp_folder& folder, bool record_unique) : folder_(folder.path()) {
    std::ostringstream conf;
    // With no daemon and no master process, the child that was started is the nginx that serves,
    // so signals sent to its pid reach the server itself. The info level is there for the publish
    // and disconnect lines that closed_publishers counts.
    conf << "load_module " << rtmp_module_path << ";\n"
         << "daemon off;\n"
         << "master_process off;\n"
         << (geteuid() == 0 ? "user root;\n" : "")
         << "error_log " << folder.file("error.log") << " info;\n"
         << "pid " << folder.file("nginx.pid") << ";\n"
         << "events { worker_connections 64; }\n"
         << "rtmp {\n"
         << "  server {\n"
         << "    listen 127.0.0.1:" << port() << ";\n"
         << "    application live {\n"
         << "      live on;\n"
         << "      record all;\n"
         << (record_unique ? "      record_unique on;\n" : "")
         << "      record_path " << folder_ << ";\n"
         << "    }\n"
         << "  }\n"
         << "}\n";
    conf_path_ = folder.file("nginx.conf");
    error_log_ = folder.file("error.log");
    std::ofstream(conf_path_) << conf.str();
    listening_ = start();
}

bool nginx_rtmp_server::start() {
    // The new process is launched before the assignment destroys the old object, so the previous
    // nginx must have ended by then or it would still hold the port; restart sees to that.
    process_ = std::make_unique<background_process>(
        std::vector<std::string>{"nginx", "-p", folder_, "-e", error_log_, "-c", conf_path_});
    return port() != 0 && process_->started() && wait_for_listener(port(), std::chrono::seconds(10));
}

bool nginx_rtmp_server::restart(std::chrono::milliseconds down) {
    // The pid must be positive, because kill with 0 would signal the test's own process group.
    if (process_ != nullptr && process_->pid() > 0) {
        ::kill(process_->pid(), SIGKILL);
        // Waits for the killed process to be gone before the down time starts and the port is used
        // again.
        process_->wait(std::chrono::seconds(5));
    }
    std::this_thread::sleep_for(down);
    listening_ = start();
    return listening_;
}

std::vector<std::string> nginx_rtmp_server::recordings() const {
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator(folder_)) {
        if (entry.path().extension() == ".flv") {
            found.push_back(entry.path().string());
        }
    }
    // A directory is listed in no particular order, so sorting makes the result repeatable.
    std::sort(found.begin(), found.end());
    return found;
}

nginx_rtmp_server::~nginx_rtmp_server() { stop(); }

std::string nginx_rtmp_server::url(const std::string& stream) const {
    return "rtmp://127.0.0.1:" + std::to_string(port()) + "/live/" + stream;
}

// Holds for a server without record_unique; with it the file names carry a stamp as well, and
// recordings() finds them.
std::string nginx_rtmp_server::recording(const std::string& stream) const { return folder_ + "/" + stream + ".flv"; }

namespace {

// The connection number of a log line ("... *3 publish: ..."), or -1.
long connection_of(const std::string& line) {
    // The number follows the " *" marker and strtol stops at the first character that is no digit,
    // so "*3 publish:" gives 3.
    const size_t star = line.find(" *");
    return star == std::string::npos ? -1 : std::strtol(line.c_str() + star + 2, nullptr, 10);
}

// Publishing connections whose session nginx has closed: their disconnect was logged and, after it,
// the stream's deletion, which closes the recording. Connections that never published are not
// counted.
int closed_publishers(const std::string& log) {
    // Sets, so a connection counts once however many lines it logs. A deleteStream counts only
    // after the same connection's disconnect: publish, deleteStream, disconnect, deleteStream is
    // one closed publisher, and it is the last line that makes it so.
    std::set<long> publishing;
    std::set<long> disconnected;
    std::set<long> closed;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        const long id = connection_of(line);
        if (line.find(" publish: ") != std::string::npos) {
            publishing.insert(id);
        } else if (line.find(" disconnect") != std::string::npos) {
            disconnected.insert(id);
        } else if (line.find(" deleteStream") != std::string::npos && disconnected.count(id) != 0) {
            closed.insert(id);
        }
    }
    return static_cast<int>(
        std::count_if(closed.begin(), closed.end(), [&](long id) { return publishing.count(id) != 0; }));
}

}  // namespace

// The count covers the whole log, not just what came since the last call: after waiting for one
// publisher, the next wait needs 2. The log is read at least once, even with a limit of 0.
bool nginx_rtmp_server::wait_for_disconnect(int count, std::chrono::milliseconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    do {
        if (closed_publishers(log()) >= count) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
}

// The process object is kept, so log() can still add its output after the stop.
void nginx_rtmp_server::stop() {
    if (process_ != nullptr) {
        process_->stop(std::chrono::seconds(5));
    }
}

std::string nginx_rtmp_server::log() const {
    // A log file that does not exist yet reads as empty text, so polling may begin before nginx
    // has written anything.
    std::ifstream in(folder_ + "/error.log");
    std::stringstream text;
    text << in.rdbuf();
    return text.str() + (process_ != nullptr ? process_->log() : std::string());
}

}  // namespace zorv::testing
