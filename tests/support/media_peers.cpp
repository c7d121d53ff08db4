/*
 * Makes real encoded streams for tests: H.264 by running ffmpeg as a separate program, AMR-NB by
 * calling opencore-amr in the process. A helper widens Annex B start codes so that such a stream
 * can be compared with the wrapper's output.
 */
#include "tests/support/media_peers.h"

#include <opencore-amrnb/interf_enc.h>

#include <stdexcept>

namespace zorv::testing {

// The file is named after the recipe and -y overwrites, so a second call with the same recipe and
// folder replaces the first file.
std::string make_h264_file(const temp_folder& folder, const x264_recipe& recipe, int frames) {
    const std::string path = folder.file(std::string(recipe.name) + ".h264");
    std::vector<std::string> argv = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                     "testsrc=size=" + std::to_string(recipe.width) + "x" +
                                         std::to_string(recipe.height) + ":rate=" + std::to_string(recipe.rate),
                                     "-frames:v", std::to_string(frames), "-pix_fmt", recipe.pix_fmt, "-c:v",
                                     "libx264", "-profile:v", recipe.profile};
    if (recipe.interlaced) {
        argv.insert(argv.end(), {"-flags", "+ildct", "-x264-params", "interlaced=1"});
    }
    // The path has to come last, because ffmpeg applies output options to the file that follows
    // them.
    argv.insert(argv.end(), {"-f", "h264", path});
    return run_program(argv, nullptr) == 0 ? path : std::string();
}

std::vector<std::vector<uint8_t>> amr_nb_frames(const std::vector<int16_t>& pcm, int mode) {
    constexpr size_t samples_per_frame = 160;
    // The 0 turns discontinuous transmission off, so silence is coded as ordinary speech frames.
    void* encoder = Encoder_Interface_init(0);
    if (encoder == nullptr) {
        throw std::runtime_error("AMR-NB encoder not opened");
    }
    std::vector<std::vector<uint8_t>> frames;
    // Samples after the last whole frame are dropped: 400 samples give two frames and leave 80
    // unused.
    for (size_t at = 0; at + samples_per_frame <= pcm.size(); at += samples_per_frame) {
        unsigned char out[64];
        const int n = Encoder_Interface_Encode(encoder, static_cast<Mode>(mode), pcm.data() + at, out, 0);
        if (n <= 0) {
            // The handle is a plain pointer, so it must be released by hand before the throw.
            Encoder_Interface_exit(encoder);
            throw std::runtime_error("AMR-NB frame not encoded");
        }
        frames.emplace_back(out, out + n);
    }
    Encoder_Interface_exit(encoder);
    return frames;
}

std::vector<uint8_t> with_four_byte_start_codes(const std::vector<uint8_t>& stream) {
    std::vector<uint8_t> out;
    out.reserve(stream.size() + stream.size() / 64);
    for (size_t i = 0; i < stream.size(); ++i) {
        // The check of the byte before keeps codes that already have four bytes unchanged: in 00
        // 00 00 01 the match at the second zero is preceded by a zero and gets nothing added,
        // while 65 00 00 01 becomes 65 00 00 00 01.
        const bool three_byte_code = i + 2 < stream.size() && stream[i] == 0 && stream[i + 1] == 0 &&
                                     stream[i + 2] == 1 && (i == 0 || stream[i - 1] != 0);
        if (three_byte_code) {
            out.push_back(0);
        }
        out.push_back(stream[i]);
    }
    return out;
}

}  // namespace zorv::testing
