// The videoenc_param record a test opens a video encoder with: zeroed by zorv_initparam, then words
// 0 to 9 from named settings. A setting left at 0 (or null) leaves its word as zorv_initparam left
// it, so the record holds exactly what the test names:
//
//     video_record r({.width = 320, .height = 240, .bitrate = 800000, .frame_rate = 25, .threads = 2});
//     zorv_encoder* e = zorv_open_videoencoder(r.words);
//
// Header only; the test links the library whose zorv_initparam it calls.
#pragma once

#include "zorv.h"

namespace zorv::testing {

// Words 0 to 9 of a videoenc_param record, in word order.
struct video_settings {
    int stream_type = STREAM_TYPE_H264;
    int width = 0;
    int height = 0;
    int bitrate = 0;       // bits per second
    int frame_rate = 0;    // below 1: 25
    int key_interval = 0;  // frames; below 1: 3 x frame rate
    int rate_factor = 0;   // tenths
    int threads = 0;       // used when h264_settings is null
    zorv_word* h264_settings = nullptr;  // an h264enc_param block; stays the caller's
    synqueue* queue = nullptr;
};

struct video_record {
    zorv_word words[VIDEOENC_WORDS];

    explicit video_record(const video_settings& s) {
        zorv_initparam(ZORV_RECORD_VIDEOENC, words);
        words[VIDEOENC_STREAM_TYPE] = s.stream_type;
        words[VIDEOENC_WIDTH] = s.width;
        words[VIDEOENC_HEIGHT] = s.height;
        words[VIDEOENC_BITRATE] = s.bitrate;
        words[VIDEOENC_FRAME_RATE] = s.frame_rate;
        words[VIDEOENC_KEY_INTERVAL] = s.key_interval;
        words[VIDEOENC_RATE_FACTOR] = s.rate_factor;
        words[VIDEOENC_THREADS] = s.threads;
        words[VIDEOENC_SETTINGS] = reinterpret_cast<zorv_word>(s.h264_settings);
        words[VIDEOENC_SYNQUEUE] = reinterpret_cast<zorv_word>(s.queue);
    }

    zorv_word& operator[](int word) { return words[word]; }
    zorv_word operator[](int word) const { return words[word]; }
};

}  // namespace zorv::testing
