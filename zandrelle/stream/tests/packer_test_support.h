// Test side of the packers: what the callback received, encoders that know their parameter sets
// and AAC configuration, packer_frame records, and a reader of the RTMP chunk stream written apart
// from the packer's own code.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "zandrelle/codec/any_encoder.h"
#include "zandrelle/codec/sdp.h"
#include "zandrelle/stream/any_packer.h"
#include "zandrelle/stream/tests/rtmp_test_support.h"
#include "zorv.h"

namespace zorv::testing {

// Every type-32 block the callback received, in order.
struct packed_log {
    std::mutex lock;
    std::vector<bytes> blocks;
    int other_types = 0;

    static int on_media(int type, void* user, int length, void* data, void*) {
        auto* log = static_cast<packed_log*>(user);
        std::lock_guard<std::mutex> hold(log->lock);
        if (type != MEDIA_CALLBACK_PACKED_OUTPUT) {
            ++log->other_types;
            return 0;
        }
        const auto* p = static_cast<const uint8_t*>(data);
        log->blocks.emplace_back(p, p + length);
        return 0;
    }
};

// A packer handle, stopped at the end of the scope.
struct packer_deleter {
    void operator()(zorv_packer* p) const { zorv_stop_packer(p); }
};
using packer_ptr = std::unique_ptr<zorv_packer, packer_deleter>;

// SPS of a 320x240 Baseline stream and its PPS (ffmpeg's x264), without start codes.
inline bytes test_sps() { return hex("67 42 C0 0D D9 01 41 FB 01 10 00 00 03 00 10 00 00 03 03 20 F1 42 A4 80"); }
inline bytes test_pps() { return hex("68 CB 83 CB 20"); }

inline void fill_buffer(byte_buffer& b, const bytes& content) {
    b.length = 0;
    if (!content.empty()) {
        b.write_at(content.data(), static_cast<unsigned>(content.size()), 0);
    }
}

// A video encoder as the H.264 encoder leaves it after its first IDR picture.
inline std::unique_ptr<any_encoder> video_source(int width, int height, const bytes& sps = test_sps(),
                                                 const bytes& pps = test_pps()) {
    auto e = std::make_unique<zorv_videoenc>();
    e->video.stream_type = STREAM_TYPE_H264;
    e->video.width = width;
    e->video.height = height;
    e->video.bitrate = 800000;
    fill_buffer(e->video.sps, sps);
    fill_buffer(e->video.pps, pps);
    build_video_sdp(e->video);
    return e;
}

// An audio encoder's part as the audio encoder fills it at open (AAC or AMR-NB).
inline std::unique_ptr<any_encoder> audio_source(int stream_type, int sample_rate, int channels, int bitrate) {
    auto e = std::make_unique<zorv_videoenc>();
    e->audio.stream_type = stream_type;
    e->audio.sample_rate = sample_rate;
    e->audio.channels = channels;
    e->audio.bitrate = bitrate;
    if (stream_type == STREAM_TYPE_AAC) {
        build_aac_config(e->audio);
    }
    build_audio_sdp(e->audio);
    return e;
}

inline zorv_encoder* handle_of(any_encoder* e) { return e != nullptr ? to_handle(e) : nullptr; }

// One packer_frame record with its own copy of the frame.
struct frame_record {
    zorv_word words[PACKER_FRAME_WORDS] = {};
    bytes data;

    frame_record(int media_type, int stream_type, int key, int64_t pts, int64_t dts, const bytes& frame,
                 any_encoder* audio = nullptr, any_encoder* video = nullptr, zorv_word* info = nullptr)
        : data(frame) {
        zorv_initparam(ZORV_RECORD_PACKER_FRAME, words);
        words[PACKER_FRAME_MEDIA_TYPE] = media_type;
        words[PACKER_FRAME_STREAM_TYPE] = stream_type;
        words[PACKER_FRAME_KEY] = key;
        words[PACKER_FRAME_PTS_MS] = static_cast<zorv_word>(pts);
        words[PACKER_FRAME_DTS_MS] = static_cast<zorv_word>(dts);
        words[PACKER_FRAME_DATA] = reinterpret_cast<zorv_word>(data.data());
        words[PACKER_FRAME_LENGTH] = static_cast<zorv_word>(data.size());
        words[PACKER_FRAME_INFO] = reinterpret_cast<zorv_word>(info);
        words[PACKER_FRAME_AUDIO_ENCODER] = reinterpret_cast<zorv_word>(handle_of(audio));
        words[PACKER_FRAME_VIDEO_ENCODER] = reinterpret_cast<zorv_word>(handle_of(video));
    }
    frame_record(const frame_record&) = delete;
    frame_record& operator=(const frame_record&) = delete;
};

// An H.264 frame of NAL units, each behind 00 00 00 01.
inline bytes annexb(const std::vector<bytes>& units) {
    bytes out;
    for (const bytes& u : units) {
        out = cat({out, hex("00 00 00 01"), u});
    }
    return out;
}

// An ADTS frame (no CRC) around a raw AAC payload; 44.1 kHz stereo AAC-LC.
inline bytes adts_frame(const bytes& raw) {
    const size_t length = raw.size() + 7;
    bytes header = {0xFF, 0xF1, 0x50, static_cast<uint8_t>(0x80 | ((length >> 11) & 3)),
                    static_cast<uint8_t>(length >> 3), static_cast<uint8_t>(((length & 7) << 5) | 0x1F), 0xFC};
    return cat({header, raw});
}

// The RTMP chunk stream as a receiver reads it: chunk stream 4 in 128-byte chunks, each message's
// time kept the way the peer keeps it (format 0 sets it, format 1 adds its delta).
struct received_message {
    int format = -1;
    uint32_t time_field = 0;  // timestamp (format 0) or delta (format 1)
    uint64_t clock = 0;       // the message's time at the receiver
    int type = 0;
    uint32_t stream = 0;
    bytes body;
};

class chunk_stream_reader {
public:
    // One message, which must fill the block exactly; fails the test otherwise.
    received_message read(const bytes& block) {
        received_message m;
        size_t at = 0;
        EXPECT_GE(block.size(), 1u);
        if (block.empty()) return m;
        m.format = block[0] >> 6;
        EXPECT_EQ(block[0] & 0x3F, 4) << "chunk stream";
        at = 1;
        const auto u24 = [&](size_t p) {
            return (uint32_t{block[p]} << 16) | (uint32_t{block[p + 1]} << 8) | block[p + 2];
        };
        if (m.format == 0) {
            EXPECT_GE(block.size(), 12u);
            if (block.size() < 12) return m;
            m.time_field = u24(1);
            length_ = u24(4);
            type_ = block[7];
            stream_ = uint32_t{block[8]} | (uint32_t{block[9]} << 8) | (uint32_t{block[10]} << 16) |
                      (uint32_t{block[11]} << 24);
            clock_ = m.time_field;
            at = 12;
        } else if (m.format == 1) {
            EXPECT_GE(block.size(), 8u);
            if (block.size() < 8) return m;
            m.time_field = u24(1);
            length_ = u24(4);
            type_ = block[7];
            clock_ += m.time_field;
            at = 8;
        } else {
            ADD_FAILURE() << "message starts with format " << m.format;
            return m;
        }
        m.clock = clock_;
        m.type = type_;
        m.stream = stream_;
        for (uint32_t left = length_; left > 0;) {
            if (m.body.size() > 0) {
                EXPECT_LT(at, block.size());
                if (at >= block.size()) return m;
                EXPECT_EQ(block[at], 0xC4) << "continuation at " << at;
                ++at;
            }
            const size_t n = std::min<size_t>({left, 128, block.size() - at});
            EXPECT_GT(n, 0u) << "message cut short";
            if (n == 0) return m;
            m.body.insert(m.body.end(), block.begin() + static_cast<long>(at), block.begin() + static_cast<long>(at + n));
            at += n;
            left -= static_cast<uint32_t>(n);
        }
        EXPECT_EQ(at, block.size()) << "bytes after the message";
        return m;
    }

private:
    uint64_t clock_ = 0;
    uint32_t length_ = 0;
    int type_ = 0;
    uint32_t stream_ = 0;
};

// The onMetaData body of the RTMP variant with the given (name, value) properties.
inline bytes metadata_body(const std::vector<std::pair<std::string, double>>& properties, bool set_data_frame = true) {
    bytes body = set_data_frame ? amf_str("@setDataFrame") : bytes{};
    body = cat({body, amf_str("onMetaData"), hex("08"), be(properties.size(), 4)});
    for (const auto& [name, value] : properties) {
        body = cat({body, amf_key(name), amf_num(value)});
    }
    return cat({body, hex("00 00 09")});
}

// The AVC sequence-header body for an SPS and PPS.
inline bytes avc_header_body(const bytes& sps, const bytes& pps) {
    return cat({hex("17 00 00 00 00"), hex("01"), {sps[1]}, hex("00"), {sps[3]}, hex("03 01"), be(sps.size(), 2), sps,
                hex("01"), be(pps.size(), 2), pps});
}

}  // namespace zorv::testing
