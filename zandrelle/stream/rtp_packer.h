// Mode 2 of any_packer: encoded frames as RTP packets. H.264 as single NAL unit packets or FU-A
// fragments (RFC 6184), H.263 (RFC 4629), MPEG-4 visual, AAC as MP4A-LATM (RFC 3016) or
// mpeg4-generic (RFC 3640), AMR octet-aligned (RFC 4867). Every packet goes to the packer's
// on_packed_data; the interleave framing and the SDP packets are the receiver's (mmpacker).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "zandrelle/stream/any_packer.h"

namespace zorv {

struct rtp_pack_config {
    uint8_t std_mode = 1;     // sequence numbers per medium across packets (else per frame)
    uint32_t ssrc_base = 0;
    int unit = 1280;          // largest video payload, kept within 1280 to 1400
    uint32_t video_clock = 0; // Hz; 0 means 90000
};

struct rtp_pack_state : pack_state {
    bool std_mode = true;
    bool keep_sync_header = false;  // option 32: H.264 units keep their start code
    bool relative_stamps = true;    // option 33
    bool aac_generic = false;       // option 34: AAC as mpeg4-generic instead of LATM
    uint32_t ssrc_base = 0;
    int unit = 1280;
    std::unique_ptr<uint8_t[]> video_buffer;  // unit + 96 bytes; packets built 16 bytes in
    int video_buffer_size = 0;
    std::unique_ptr<uint8_t[]> audio_buffer;  // 1380 bytes; the open packet built 16 bytes in
    int audio_fill = 0;                       // end of the open packet; 0 when none is open
    int audio_frames = 0;
    bool audio_flush = false;
    int64_t audio_base = 0;
    int64_t audio_last = 0;
    int64_t audio_packet_pts = 0;   // PTS (ms) of the open packet's first frame
    uint32_t audio_packet_stamp = 0;  // its interleave stamp
    int64_t video_base = 0;
    int64_t video_last = 0;
    uint32_t video_clock = 90000;
    uint32_t audio_packets = 0;
    uint32_t video_packets = 0;
    uint16_t audio_seq = 0;
    uint16_t video_seq = 0;
};

namespace rtp_packer {

// The state of a new RTP packer from config, or the defaults when it is null. Throws std::bad_alloc.
std::unique_ptr<rtp_pack_state> create(int tag, const rtp_pack_config* config);
// Options 32, 33, 34 take effect; the result is -1 whatever happened.
int set_option(rtp_pack_state& state, int tag, int id, int value);
// Packs length bytes at data + offset. 0; -1 audio without info; -2 audio clock below 1, an AAC
// frame of 7 bytes or less, an empty AMR frame, video under 5 bytes; -5 audio packet overflow.
int write(any_packer& packer, rtp_pack_state& state, const uint8_t* data, int length, int offset, int media_type,
          int stream_type, int payload_type, int64_t pts_ms, zorv_word* info);

// The RTP timestamp of a stamp in ms at a clock rate: the 64-bit product, modulo 2^32.
uint32_t rtp_timestamp(int64_t pts_ms, uint32_t clock);

}  // namespace rtp_packer

// The interleave framing of one media packet: the 12-byte header and the 16-byte extension.
void write_media_interleave(uint8_t* header, uint8_t* extension, int media_type, bool key_video, int rtp_length,
                            uint16_t channel_id, uint32_t stamp, uint32_t pts_ms, uint32_t dts_ms);
// The SDP packet: the 12-byte header followed by the session lines and the video and audio
// sections, with output_headroom free bytes in front; empty when both sections are empty or the text
// is too long for the header's length field.
std::string sdp_packet(const std::string& video_section, const std::string& audio_section, uint16_t sequence,
                       uint16_t channel_id);

}  // namespace zorv
