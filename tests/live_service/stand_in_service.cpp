#include "stand_in_service.h"

#include <json/writer.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace zorv::testing {
namespace {

// A file that cannot be opened gives an empty string, which callers take as nothing recorded yet.
std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

stand_in_service::stand_in_service(int port) {
    if (!folder_.ok()) {
        return;
    }
    if (port == 0) {
        // The reservation is a member, so it is held as long as this object.
        reserved_ = std::make_unique<reserved_loopback_port>();
        port = reserved_->number();
    }
    port_ = port;
    set_scenario(Json::Value(Json::objectValue), "");
    process_ = std::make_unique<background_process>(std::vector<std::string>{
        "python3", HALVECORD_STAND_IN, "--port", std::to_string(port_), "--folder", folder_.path()});
    ready_ = process_->started() && wait_for_listener(port_, std::chrono::seconds(10));
}

stand_in_service::~stand_in_service() {
    // There is no process if the temporary folder could not be made.
    if (process_) {
        process_->stop(std::chrono::seconds(2));
    }
}

std::string stand_in_service::base_url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

void stand_in_service::set_scenario(const Json::Value& operations, const std::string& service_namespace) {
    Json::Value scenario(Json::objectValue);
    scenario["namespace"] = service_namespace;
    scenario["operations"] = operations;
    // Written beside and renamed, so the stand-in never reads half a file.
    const std::string path = folder_.file("scenario.json");
    {
        // The inner block closes the stream, and so flushes it, before the rename.
        std::ofstream out(path + ".new", std::ios::binary);
        out << Json::writeString(Json::StreamWriterBuilder(), scenario);
    }
    std::rename((path + ".new").c_str(), path.c_str());
}

std::vector<std::string> stand_in_service::requests() const {
    std::vector<std::string> kept;
    // Files are numbered from 0001 without gaps; the first missing number ends the list.
    for (int i = 1;; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "requests/%04d.bin", i);
        if (!std::filesystem::exists(folder_.file(name))) {
            return kept;
        }
        kept.push_back(read_text(folder_.file(name)));
    }
}

std::string stand_in_service::log() const { return read_text(folder_.file("log.txt")); }

int stand_in_service::most_at_once() const {
    const std::string text = read_text(folder_.file("overlap.txt"));
    return text.empty() ? 0 : std::stoi(text);
}

std::string stand_in_service::exchanges() const { return read_text(folder_.file("exchanges.txt")); }

}  // namespace zorv::testing
