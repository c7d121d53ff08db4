// ffmpeg and ffprobe as peers of the codec tests: they make real streams in a temporary folder and
// report what they read in them.
#pragma once

#include <json/json.h>

#include <cstdint>
#include <ostream>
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

    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Runs a program found on PATH with these arguments (no shell) and waits for it. Its standard
// output goes to *output when that is not null, its standard error to the test's. The exit status,
// or -1 when it could not be run.
int run_program(const std::vector<std::string>& argv, std::string* output);

std::vector<uint8_t> read_file(const std::string& path);

// ffprobe -v error <arguments> -of json <file>, parsed; a null value when ffprobe fails.
Json::Value ffprobe_json(const std::vector<std::string>& arguments, const std::string& file);

// An H.264 stream that x264 makes from ffmpeg's test pattern.
struct x264_recipe {
    const char* name;
    int width;
    int height;
    int rate;
    const char* profile;  // -profile:v
    const char* pix_fmt;
    bool interlaced;
};

// How test names show a recipe.
inline void PrintTo(const x264_recipe& recipe, std::ostream* out) { *out << recipe.name; }

// Encodes `frames` pictures of the recipe to an Annex B file in the folder; returns its path, or
// an empty text when ffmpeg failed.
std::string make_h264_file(const temp_folder& folder, const x264_recipe& recipe, int frames);

// The stream with every three-byte start code widened to 00 00 00 01, as the encoder wrapper
// writes it (x264 itself uses three bytes for most units).
std::vector<uint8_t> with_four_byte_start_codes(const std::vector<uint8_t>& stream);

}  // namespace zorv::testing
