// Frames for the recording tests: real H.264 and AAC frames that ffmpeg makes, synthetic frames,
// and a reader that takes a whole ".tmf" file back.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/peer_programs.h"
#include "zandrelle/files/tmf_streamio.h"

namespace zorv::testing {

// One frame as written: stream byte, key word, stamps and payload.
struct sample_frame {
    int stream = 0;
    uint32_t key = 0;
    uint32_t pts = 0;
    uint32_t dts = 0;
    std::vector<uint8_t> bytes;

    bool operator==(const sample_frame&) const = default;
};

// How failures show a frame: its fields and payload size, not every byte.
void PrintTo(const sample_frame& f, std::ostream* out);

// `count` H.264 access units (Annex B, 4-byte start codes where x264 wrote them, the access unit
// delimiter in front) of a 160x120 test pattern at 25 frames/s with a key frame every 10; stamps
// 40 ms apart from `first_ms`, key 1 on IDR pictures. Empty when ffmpeg failed.
std::vector<sample_frame> make_h264_frames(const temp_folder& folder, int count, uint32_t first_ms);

// `count` AAC frames (ADTS, 44100 Hz mono, 64 kbit/s) of a sine tone, stamps from `first_ms` at
// 1024 samples per frame. Empty when ffmpeg failed.
std::vector<sample_frame> make_aac_frames(const temp_folder& folder, int count, uint32_t first_ms);

// Frames of both lists in PTS order (audio first on equal stamps).
std::vector<sample_frame> interleave(const std::vector<sample_frame>& a, const std::vector<sample_frame>& b);

// A payload of n bytes that changes with `seed` and never holds "frm ".
std::vector<uint8_t> synthetic_payload(size_t n, uint32_t seed);

// A frame of `size` synthetic bytes with DTS = PTS.
sample_frame synthetic_frame(int stream, uint32_t key, uint32_t pts, size_t size, uint32_t seed);

// Writes the frames through a tmf_streamio; false when a call failed.
bool write_frames(tmf_streamio& io, const std::vector<sample_frame>& frames);

// What reading a whole file gives.
struct read_back {
    int open_result = 0;
    int last_result = 0;  // the first read result that was not a frame
    bool unfinished = false;
    std::vector<sample_frame> frames;
    std::vector<uint32_t> positions;  // the frame headers' position fields
};
read_back read_all(const std::string& path, unsigned block = 262144, unsigned headroom = 0,
                   bool give_away = false);

// The item of this type in a list, or null; its value bytes (none when it is missing).
const byte_buffer* find_item(const header_item_list& items, int type);
std::vector<uint8_t> item_bytes(const header_item_list& items, int type);

}  // namespace zorv::testing
