// The kind-2 writer (MPEG-TS files): `tspacker`, a mode-1 packer whose output goes to its file, and
// `ts_writer`, which takes the stream list from a TS reader's selected program and hands the
// writer's frames to the packer.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#include "zandrelle/stream/any_packer.h"
#include "zorv.h"

namespace zorv {

class any_encoder;

// Writes every packet the TS packer hands over to its file.
class tspacker : public any_packer {
public:
    // A packer writing to `path` ("wb", an existing file is replaced); "" writes nowhere. Null when
    // the file cannot be created.
    static std::unique_ptr<tspacker> open(const char* path);
    // Closes the packer first, which hands over its last packets, then the file.
    ~tspacker() override;

    // Writes the length bytes at data + offset; a failed write marks the file failed for good.
    int on_packed_data(int mode, int kind, int media_type, int value, int reserved, uint8_t* data, int length,
                       int offset) override;

    bool failed() const { return failed_; }

private:
    tspacker() = default;

    std::FILE* file_ = nullptr;  // owned; null for ""
    std::unique_ptr<char[]> file_buffer_;
    bool failed_ = false;
};

// One frame of the writer record (words 0 to 5).
struct ts_writer_frame {
    zorv_word media = 0;  // 1 audio, 2 video
    zorv_word key = 0;
    zorv_word pts_ms = 0;
    zorv_word dts_ms = 0;
    const uint8_t* data = nullptr;
    zorv_word length = 0;
};

class ts_writer {
public:
    explicit ts_writer(std::unique_ptr<tspacker> packer) : packer_(std::move(packer)) {}

    // The stream list from the selected program of a kind-2 reader handle (null or another kind:
    // none): H.264 (27) as PES 0xE0 carrying the PCR, AAC (15) as 0xC0. A private-data stream
    // (type 6) first takes its derived type in the reader's table. Without entries no packer is made
    // and every frame is refused.
    void take_streams(zorv_word* reader);

    // Packs one frame with 32 bytes of headroom, its stamps (ms x 90) and key flag. An H.264 key
    // frame that holds no SPS gets the SPS and PPS in front (behind a leading access unit
    // delimiter): the video encoder's when given and known, else the last ones seen in the stream.
    // The payload bytes taken so far, or a zorv_writer_result.
    zorv_word write(const ts_writer_frame& frame, const any_encoder* video_encoder);

private:
    struct parameter_sets {
        const uint8_t* sps = nullptr;
        size_t sps_length = 0;
        const uint8_t* pps = nullptr;
        size_t pps_length = 0;
    };
    bool has_stream_for(zorv_word media) const;
    // Copies the frame behind the headroom, the parameter sets in front where a key frame needs them.
    void fill_block(const ts_writer_frame& frame, const any_encoder* video_encoder);
    // Remembers the frame's SPS and PPS; where a key frame that lacks an SPS gets the sets (0: it
    // needs none).
    size_t scan_video_frame(const ts_writer_frame& frame, bool* needs_sets);
    parameter_sets sets_for_key_frame(const any_encoder* video_encoder) const;

    std::unique_ptr<tspacker> packer_;
    bool video_stream_ = false;
    bool audio_stream_ = false;
    int64_t payload_total_ = 0;
    std::vector<uint8_t> block_;  // the frame being packed, reused
    // The last SPS and PPS met in the stream, without start codes.
    std::vector<uint8_t> seen_sps_;
    std::vector<uint8_t> seen_pps_;
};

}  // namespace zorv
