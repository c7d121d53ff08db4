// Peers of the tests: a temporary folder, outside programs run without a shell, and ffprobe's
// JSON reports.
#pragma once

#include <json/json.h>

#include <cstdint>
#include <string>
#include <vector>

namespace zorv::testing {

// A fresh folder under the system's temporary folder, removed with everything in it.
class temp_folder {
public:
    temp_folder();
    ~temp_folder();
    temp_folder(const temp_folder&) = delete;
    temp_folder& operator=(const temp_folder&) = delete;

    bool ok() const { return !path_.empty(); }
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Runs a program found on PATH with these arguments (no shell) and waits for it. Its standard
// output goes to *output and its standard error to *errors when they are not null (else to nowhere
// and to the test's). The exit status, or -1 when it could not be run.
int run_program(const std::vector<std::string>& argv, std::string* output, std::string* errors = nullptr);

std::vector<uint8_t> read_file(const std::string& path);
bool write_file(const std::string& path, const std::vector<uint8_t>& bytes);

// ffprobe -v error <arguments> -of json <file>, parsed; a null value when ffprobe fails.
Json::Value ffprobe_json(const std::vector<std::string>& arguments, const std::string& file);

// ffmpeg decodes every stream of the file to nothing: its messages (empty when the file decodes
// cleanly), or "ffmpeg exited with <status>: <messages>" when it did not finish.
std::string ffmpeg_decode_errors(const std::string& path);

}  // namespace zorv::testing
