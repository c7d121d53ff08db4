// ffmpeg and opencore-amr as makers of real streams for the tests.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/peer_programs.h"

namespace zorv::testing {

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

// AMR-NB frames (opencore-amr) of 8000 Hz mono PCM, one for each whole 160 samples, in storage form:
// the header byte, then the frame. mode is opencore's enum Mode (MR475 0 ... MR122 7). Throws
// std::runtime_error when the encoder cannot be opened or a frame does not encode.
std::vector<std::vector<uint8_t>> amr_nb_frames(const std::vector<int16_t>& pcm, int mode);

// The stream with every three-byte start code widened to 00 00 00 01, as the encoder wrapper
// writes it (x264 itself uses three bytes for most units).
std::vector<uint8_t> with_four_byte_start_codes(const std::vector<uint8_t>& stream);

}  // namespace zorv::testing
