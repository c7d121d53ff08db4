/*
 * Clears a track table entry for reuse, stores and compares its codec code, and frees samples that
 * a reader handed to its caller.
 */
#include "zandrelle/files/reader_track.h"

#include <cstdlib>
#include <cstring>

namespace zorv {

void reader_track::reset() {
    type = reader_track_none;
    samples = 0;
    timescale = 1;
    bitrate = 0;
    std::memset(codec, 0, sizeof codec);
    width = 0;
    height = 0;
    samplerate = -1;
    channels = 0;
    sps.length = 0;
    pps.length = 0;
    config.length = 0;
    audio_config.length = 0;
}

void reader_track::set_codec(const char* four_chars) {
    std::memset(codec, 0, sizeof codec);
    // The last byte stays 0, so the code is terminated even if four_chars is longer.
    std::strncpy(codec, four_chars, sizeof codec - 1);
}

bool reader_track::codec_is(const char* four_chars) const { return std::strncmp(codec, four_chars, 4) == 0; }

void free_reader_sample(reader_sample* sample) {
    if (sample != nullptr) {
        std::free(sample->block);
        std::free(sample);
    }
}

}  // namespace zorv
