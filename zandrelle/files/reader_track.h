// What a file reader exposes of its content: one entry of its track table, and one sample read.
#pragma once

#include <cstdint>

#include "zandrelle/base/byte_buffer.h"

namespace zorv {

// Track types of the table (the MP4 handler types "soun" and "vide").
enum reader_track_type : int32_t {
    reader_track_none = 0,
    reader_track_audio = 1,
    reader_track_video = 2,
};

// One track of a reader's table. The buffers belong to the reader and live until it closes or
// opens another file.
struct reader_track {
    int32_t type = reader_track_none;
    uint32_t samples = 0;
    uint32_t timescale = 1;  // ticks per second of the media clock; 1 when unknown
    uint32_t bitrate = 0;    // average audio bit rate in bit/s; 0 unknown
    char codec[5] = {};      // sample description format ("avc1", "mp4a", "samr", ...); empty when unknown
    int32_t width = 0;
    int32_t height = 0;
    int32_t samplerate = -1;  // Hz; -1 unknown
    int32_t channels = 0;
    byte_buffer sps;           // H.264 SPS behind 00 00 00 01 (".tmf" recordings only)
    byte_buffer pps;           // H.264 PPS behind 00 00 00 01 (".tmf" recordings only)
    byte_buffer config;        // video decoder configuration: a whole avcC record, or the esds decoder information
    byte_buffer audio_config;  // audio decoder information of the esds (AAC: the AudioSpecificConfig)

    reader_track() = default;
    reader_track(const reader_track&) = delete;
    reader_track& operator=(const reader_track&) = delete;

    // Type 0, samples 0, timescale 1, no bit rate, size or codec, samplerate -1, channels 0, empty
    // buffers (their blocks are kept for reuse).
    void reset();
    void set_codec(const char* four_chars);
    bool codec_is(const char* four_chars) const;
};

// One sample handed out by a reader. The caller owns the record and its block (both malloc) and frees
// them with free_reader_sample.
struct reader_sample {
    uint32_t index = 0;  // the track's sample index before the read (0-based)
    uint32_t pts = 0;    // ms
    uint32_t dts = 0;    // ms
    int32_t key = 0;     // 1 for a sync (key) sample; audio 0
    uint8_t* block = nullptr;  // the payload starts `headroom` bytes into it
    uint32_t length = 0;       // payload bytes
    uint32_t headroom = 0;
    int32_t ordinal = 0;   // the track's place among the tracks of its type (MP4 only)
    int32_t progress = 0;  // DTS as a percentage of the file's duration, -1 without a duration (MP4 only)

    const uint8_t* payload() const { return block + headroom; }
};

// Frees the record and its block; null is ignored.
void free_reader_sample(reader_sample* sample);

}  // namespace zorv
