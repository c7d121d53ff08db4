// Live media made by the library's own encoders, wired as the live engine wires them: moving YUY2
// pictures and a tone go through the H.264 and AAC (or AMR-NB) encoders into one synchronising
// queue, whose callback writes every frame to a packer (the encoders named in the packer_frame
// record): an RTMP packer whose output goes to a sink the test gives, or the test's own packer.
// Stamps are synthetic milliseconds from the start time, so a run is deterministic and needs no
// pacing.
//
// Only the library's exports are called: a test that uses this links zandrelle_objects itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "zorv.h"

namespace zorv::testing {

struct live_media_plan {
    int width = 320;
    int height = 240;
    int frame_rate = 25;
    int video_frames = 150;
    int video_bitrate = 600000;
    int key_interval_s = 3;    // the engine's key-frame distance in seconds
    int first_picture_ms = 7;  // the first picture comes a little after the start time
    // An h264enc_param block for the video encoder (stays the caller's); null: the library's own.
    zorv_word* h264_settings = nullptr;
    int audio_stream_type = STREAM_TYPE_AAC;  // or STREAM_TYPE_AMR (8000 Hz mono)
    int sample_rate = 44100;
    int channels = 2;
    int audio_bitrate = 128000;
    int tone_hz = 1000;
    int block_ms = 40;  // the audio engine hands on four 10 ms packets at a time
    // Sound capture begins a little after the first picture: the encoder stamps its first frames
    // (priming) up to 46 ms before the first block, and the queue drops audio from before the first
    // video frame.
    int first_block_ms = 60;
    // A null record to the packer before this video frame, so that the sequence headers (and
    // onMetaData) are sent again mid-stream; -1: never.
    int headers_again_before_video = -1;

    int frame_ms() const { return 1000 / frame_rate; }
};

// One frame as the packer was given it.
struct given_frame {
    int media_type = 0;  // 1 audio, 2 video
    int64_t pts = 0;     // ms
    int64_t dts = 0;     // ms; audio: 0
    int key = 0;
    std::vector<uint8_t> data;  // the frame as the encoder made it (AAC with its ADTS header)
};

struct live_media_run {
    std::vector<given_frame> given;  // in the order the queue delivered them
    int pictures = 0;                // pictures the video encoder took
    // (PTS, DTS) of every frame the video encoder put out, in its order, the drained ones included.
    std::vector<std::pair<int64_t, int64_t>> video_encoded;
    int video_drained = 0;  // of them, the frames that came out of the drain
    // What the audio encoder emits for the same sound, taken from a twin encoder fed the same blocks
    // that hands its frames to a callback instead of the queue: (stamp, frame) in order.
    std::vector<std::pair<int64_t, std::vector<uint8_t>>> audio_emitted;
    int flushed = 0;                    // frames zorv_flush_synqueue handed on
    int packer_failures = 0;            // zorv_write_packerframe results other than 0
    int sink_failures = 0;              // sink calls that returned false (run_live_media)
    std::vector<std::string> problems;  // calls that failed, in words

    std::vector<given_frame> of_medium(int media_type) const;
};

// Receives one type-32 block of the packer: on the queue's worker thread, inside the packer write.
// False when it could not take the block.
using packed_sink = std::function<bool(const uint8_t* data, size_t length)>;

// Writes one packer_frame record (null: the next frames repeat their sequence headers) to the
// test's packer, on the queue's worker thread; the result as zorv_write_packerframe gives it.
using packer_writer = std::function<int(const zorv_word* frame)>;

// Opens the queue (3000 ms) and the encoders, encodes the plan's pictures and sound in stamp order,
// every frame the queue hands on going to write_frame; drains the video encoder, flushes the queue
// and stops everything.
live_media_run run_live_media_to_packer(const live_media_plan& plan, const packer_writer& write_frame);

// The same into a mode-4 packer of the library, whose output goes to sink.
live_media_run run_live_media(const live_media_plan& plan, const packed_sink& sink);

}  // namespace zorv::testing
