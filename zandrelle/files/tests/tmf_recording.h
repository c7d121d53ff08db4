// Recordings written through the writer exports, as the live engine writes them, with the stream
// descriptions an encoder adds to the header.
#pragma once

#include <string>
#include <vector>

#include "zandrelle/files/tests/mp4_test_support.h"

namespace zorv::files_test {

struct recording_options {
    bool describe_audio = true;  // header items 16-19
    bool describe_video = true;  // header items 32-36
    // An SPS or PPS that stream_info leaves empty is stored as four zero bytes (what a numeric item of
    // value 0 reads back as, the form empty sets were once stored in).
    bool empty_sets_as_zero_bytes = false;
};

// The frames' file offsets in the recording (the magic of each frame), and its size.
struct recording_layout {
    std::vector<uint64_t> frame_offsets;
    uint64_t size = 0;
};

// Writes the frames to a ".tmf" recording at path; false when a call failed.
bool write_recording(const std::string& path, const std::vector<test_frame>& frames, const stream_info& info,
                     const recording_options& options = {}, recording_layout* layout = nullptr);

}  // namespace zorv::files_test
