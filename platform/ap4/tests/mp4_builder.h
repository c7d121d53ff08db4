// Writes MP4 files through the box library the way a front-to-back recorder does: the ftyp box,
// room reserved for the moov box, the mdat box with the samples in chunks as they fill, and at the
// end the moov box (chunk offsets patched into its stco, or a co64 put in its place) written into
// the room and padded with a "skip" box.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/ap4/ap4.h"
#include "tests/support/av_fixture.h"

namespace ap4test {

using zorv::testing::bytes;

struct sample_input {
    bytes data;
    uint64_t dts = 0;        // media timescale units
    uint32_t cts_delta = 0;  // media timescale units
    bool sync = true;
};

struct track_input {
    AP4_Track::Type type = AP4_Track::TYPE_VIDEO;
    AP4_SampleDescription* description = nullptr;  // handed to the sample table
    uint32_t timescale = 1000;
    uint32_t width = 0;  // pixels, for the track header
    uint32_t height = 0;
    std::vector<sample_input> samples;
};

struct brand_set {
    uint32_t major;
    uint32_t minor;
    std::vector<uint32_t> compatible;
};

struct layout_options {
    brand_set brands;
    uint32_t reserved_room = 65536;  // bytes after ftyp for the moov box
    uint64_t gap = 0;                // bytes of hole in the mdat before the first chunk
    bool large_mdat = false;         // a 16-byte mdat header with a 64-bit size
    uint32_t chunk_size = 96;
};

struct built_file {
    uint32_t ftyp_size = 0;
    uint64_t mdat_position = 0;
    uint64_t mdat_size = 0;
    uint64_t moov_size = 0;                            // before the skip box
    std::vector<std::vector<uint64_t>> sample_offsets;  // per track, in file
};

// Writes the tracks (video first, track ids 1, 2, ...) to path; throws on failure.
built_file write_mp4(const std::string& path, std::vector<track_input>& tracks, const layout_options& options);

// The fixture's frames as track inputs: video at timescale 1000 with composition offsets, audio
// at the sample rate.
track_input fixture_video_track();
track_input fixture_audio_track();

}  // namespace ap4test
