// Mode 4 of any_packer: H.264 and AAC frames as FLV tag bodies cut into 128-byte RTMP chunks on
// chunk stream 4 (the default variant), or as FLV tags (the FLV variant, option 8), with onMetaData
// and the AVC and AAC sequence headers in front of the first frames.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "zandrelle/base/byte_buffer.h"
#include "zandrelle/stream/any_packer.h"

namespace zorv {

// onMetaData properties in this order, each written only when above 0.
struct flv_meta_info {
    int duration = 0;
    int videocodecid = 0;
    int avclevel = 0;
    int avcprofile = 0;
    int width = 0;
    int height = 0;
    int framerate = 0;
    int videokeyframe_frequency = 0;
    int videodatarate = 0;
    int audiocodecid = 0;
    int audiosamplerate = 0;
    int stereo = 0;
    int audiodatarate = 0;
};

struct rtmp_pack_state : pack_state {
    static constexpr int64_t no_stamp = INT64_MIN;

    std::unique_ptr<uint8_t[]> out_buffer;  // output, built output_headroom bytes in; grows, kept
    int out_capacity = 0;
    uint32_t frame_count = 0;  // frames packed since creation or option 16
    int start_stamp = 0;       // added to FLV-variant tag stamps
    uint32_t acc_timer = 0;    // sum of the positive stamp steps (ms)
    // The previous frame's stamp (ms). Stamps are signed: the first video frames of an encoder
    // whose capture stamps start near 0 have DTS below 0, and 0 is a stamp like any other.
    int64_t prev_stamp = 0;
    bool have_prev_stamp = false;
    int cts_delta = 0;         // added to the PTS before the composition offset is computed
    int64_t first_audio_stamp = no_stamp;
    int64_t first_video_stamp = no_stamp;
    bool abstimer = false;
    bool reltimer = false;
    bool flv_format = false;
    bool flv_header_pending = true;
    // A header message went out on the chunk stream since the last frame: the next frame carries
    // its whole stamp (format 0), not a delta from the header's.
    bool full_header_next = false;
    flv_meta_info meta;
    std::vector<uint8_t> header_body;  // body of the header message being built; grows, kept
};

namespace rtmp_packer {

// The state of a new RTMP packer, meta copied from config when given. Throws std::bad_alloc.
std::unique_ptr<rtmp_pack_state> create(const flv_meta_info* config);
// Option table: 0, or -1 for an unknown id or a refused value.
int set_option(rtmp_pack_state& state, int id, int value);
// Media type 0: a header message (stream type 15, 27 or "Meta", data in frame->extra); 1, 2 and
// other types: frame packing. 0, or -1 for a frame that cannot be packed.
int write(any_packer& packer, rtmp_pack_state& state, media_frame* frame);

// The accumulated timer's step for one frame's stamp (ms): updates acc_timer and prev_stamp and
// returns the amount added, the delta of a format-1 header. A step of more than 8000 ms either way
// adds nothing and restarts from the stamp; a smaller step back adds nothing and keeps the previous
// stamp.
uint32_t advance_timer(rtmp_pack_state& state, int64_t stamp);

}  // namespace rtmp_packer

// The header gate in front of a mode-4 packer: before the first video frame onMetaData and the AVC
// sequence header, before the first audio frame the AAC sequence header, built from the sources.
// A frame whose header cannot be built yet is dropped: 0. Otherwise the frame's packing result.
int rtmp_header_gate(any_packer& packer, const packer_sources& sources, bool* audio_header_sent,
                     bool* video_header_sent, media_frame* frame);

}  // namespace zorv
