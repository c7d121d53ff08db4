// Frames and checks shared by the MP4 writer and conversion tests: the fixture's H.264 and AAC as
// the encoders hand them on (Annex B access units without parameter sets, ADTS frames), in the
// order the synchronising queue delivers them; H.263 and AMR-NB frames made by ffmpeg and
// opencore-amr; what ffprobe says of a file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/av_fixture.h"

namespace zorv::files_test {

using zorv::testing::bytes;

struct test_frame {
    int media = 0;  // 1 audio, 2 video
    int key = 0;
    uint32_t pts_ms = 0;
    uint32_t dts_ms = 0;
    bytes data;
    bytes mp4_sample;  // what the MP4 sample must hold
};

// The fixture's frames from `start_ms` on, in time order. Video units carry every NAL unit but
// SPS, PPS and delimiters behind start codes, every second unit with 3-byte codes.
std::vector<test_frame> fixture_frames(uint32_t start_ms);

// 352x288 H.263 pictures from ffmpeg's test pattern at 25 frames/s (ffmpeg's h263 encoder), and
// AMR-NB 12.2 kbit/s frames of a tone at 8000 Hz (opencore-amr), 20 ms each, in time order.
std::vector<test_frame> h263_amr_frames(int video_frames, int audio_frames, uint32_t start_ms);

// What a recording's header says of its streams.
struct stream_info {
    bytes sps;
    bytes pps;
    int width = 0;
    int height = 0;
    int sample_rate = 0;
    int channels = 0;
    int audio_bitrate = 0;
};
stream_info fixture_info();

// H.264 (x264 with B-frames, a key frame every 2 s) and stereo AAC made by ffmpeg from its test
// pictures and a tone, taken out of its MP4 file as the encoders hand them on: Annex B access units
// (4-byte start codes, without parameter sets) and ADTS frames, in time order from start_ms.
std::vector<test_frame> ffmpeg_frames(const zorv::testing::temp_folder& folder, int seconds, int width, int height,
                                      uint32_t start_ms, stream_info* info);

// ffprobe's view of the streams.
struct probed_stream {
    std::string codec;
    std::string handler;
    int width = 0;
    int height = 0;
    int sample_rate = 0;
    int channels = 0;
    int64_t frames = 0;  // nb_read_packets
    double duration = 0;
    std::string rate;  // r_frame_rate
};
std::vector<probed_stream> probe_streams(const std::string& path);
const probed_stream* find_stream(const std::vector<probed_stream>& streams, const std::string& codec);

// The major brand of a file (its bytes 8-11).
std::string major_brand(const std::string& path);

// The room reserved in front of the media as the file shows it: the size of the moov box right
// behind the ftyp box when its children, the last one a skip box, fill it exactly and the mdat box
// follows it; 0 for any other layout (the moov box behind the media, say).
uint64_t filled_room(const bytes& file);

}  // namespace zorv::files_test
