// Real H.264 and AAC frames for the tests: made once per process by ffmpeg in a temporary folder,
// split into access units and ADTS frames, with what ffprobe reads of them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/peer_programs.h"

namespace zorv::testing {

using bytes = std::vector<uint8_t>;

// The bytes of an ffprobe hex dump ("00000000: 0164 000d ...  text").
bytes hex_dump_bytes(const std::string& dump);

// One packet as ffprobe reports it (raw times: edit lists ignored).
struct probe_packet {
    int64_t pts = 0;
    int64_t dts = 0;
    int64_t size = 0;
    int64_t pos = 0;
    bool key = false;
};
std::vector<probe_packet> probe_packets(const std::string& path, const char* stream_selector);

// Two seconds of 320x240 H.264 at 25 frames/s with B-frames (GOP 25) and 44.1 kHz stereo AAC,
// written by ffmpeg as src.mp4, then taken out of it as an Annex B stream and ADTS frames. Made
// once per process.
struct av_fixture {
    temp_folder dir;
    std::string mp4;  // ffmpeg's own MP4 with both streams
    // Access units in decoding order, as NAL units without start codes.
    std::vector<std::vector<bytes>> video_units;
    std::vector<bytes> adts_frames;  // whole ADTS frames
    bytes sps;
    bytes pps;
    bytes audio_config;  // AudioSpecificConfig built from the first ADTS header
    // Times from src.mp4 (edit list ignored): video in 1/12800 s, audio in 1/44100 s.
    std::vector<probe_packet> video_packets;
    std::vector<probe_packet> audio_packets;
    int width = 320;
    int height = 240;
    int sample_rate = 44100;
    int channels = 2;
};
const av_fixture& fixture();

// Splits an Annex B stream into NAL units (3- and 4-byte start codes), without the start codes.
std::vector<bytes> split_nal_units(const bytes& stream);
// Groups NAL units into access units (ITU-T H.264 7.4.1.2.3: a unit starts at an access unit
// delimiter, SPS, PPS or SEI after a slice, or at a slice whose first_mb_in_slice is 0).
std::vector<std::vector<bytes>> group_access_units(const std::vector<bytes>& nal_units);
// Splits an ADTS stream into whole frames.
std::vector<bytes> split_adts_frames(const bytes& stream);
// The ADTS header length of a frame: 7, or 9 with a CRC.
size_t adts_header_size(const bytes& frame);
// An access unit as an MP4 sample: every NAL unit but SPS, PPS and delimiters, each behind its
// 4-byte length.
bytes to_mp4_sample(const std::vector<bytes>& unit);

}  // namespace zorv::testing
