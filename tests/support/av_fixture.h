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

// One packet with its stamps in ms and an MD5 hash of its data (ffprobe -show_data_hash), for
// comparing packets across containers of one time base or another.
struct hashed_packet {
    int64_t pts_ms = 0;
    int64_t dts_ms = 0;
    int64_t size = 0;
    bool key = false;
    std::string hash;
};
std::vector<hashed_packet> probe_packets_hashed(const std::string& path, const char* stream_selector);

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
// Where the NAL units of an Annex B buffer lie, with the length of each start code.
struct nal_unit {
    size_t position = 0;     // of the start code
    size_t code_length = 0;  // 3 or 4
    size_t length = 0;       // start code included
    int type = 0;            // -1 when the buffer ends behind the start code
};
std::vector<nal_unit> nal_unit_positions(const uint8_t* data, size_t size);
// Groups NAL units into access units (ITU-T H.264 7.4.1.2.3: a unit starts at an access unit
// delimiter, SPS, PPS or SEI after a slice, or at a slice whose first_mb_in_slice is 0).
std::vector<std::vector<bytes>> group_access_units(const std::vector<bytes>& nal_units);
// Splits an ADTS stream into whole frames.
std::vector<bytes> split_adts_frames(const bytes& stream);
// The ADTS header length of a frame: 7, or 9 with a CRC.
size_t adts_header_size(const bytes& frame);
// A 7-byte ADTS header (no CRC, ISO/IEC 14496-3 1.A.2) for a raw AAC frame of `payload` bytes whose
// stream the two-byte AudioSpecificConfig describes.
bytes adts_header(const bytes& audio_specific_config, size_t payload);
// An access unit as an MP4 sample: every NAL unit but SPS, PPS and delimiters, each behind its
// 4-byte length.
bytes to_mp4_sample(const std::vector<bytes>& unit);

}  // namespace zorv::testing
