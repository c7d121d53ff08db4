// any_packer: turns encoded frames into one transport format at a time (mode 1 MPEG-TS, mode 2 RTP,
// mode 4 RTMP chunks or FLV tags) and hands every piece of output to its own on_packed_data, which a
// derived class sends somewhere. The packer itself never sends.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "zorv.h"

namespace zorv {

// The packing state of one mode; owned by the packer, freed by close.
struct pack_state {
    virtual ~pack_state() = default;
};

struct rtmp_pack_state;
struct rtp_pack_state;
struct ts_pack_state;

// A step of more than this between two stamps of a packer's input is taken for a restarted clock.
inline constexpr int64_t packer_stamp_jump_ms = 8000;

class any_packer {
public:
    any_packer() = default;
    // Closes the current mode inside the trace block "del any_packer {" (level 4).
    virtual ~any_packer();
    any_packer(const any_packer&) = delete;
    any_packer& operator=(const any_packer&) = delete;

    // Receives every piece of output: the length bytes that begin offset bytes after data (the
    // bytes before them are free for a receiver's own header). kind 0 is media or header data,
    // kind 1 a creation notice (media type -1, no data) or, in the FLV variant, the file header and
    // the sequence-header tags. value is the stamp in ms. The base accepts nothing: -1.
    virtual int on_packed_data(int mode, int kind, int media_type, int value, int reserved, uint8_t* data, int length,
                               int offset);

    // Mode 1 with count ts_stream_config entries (-1 without entries or when count < 1), mode 2
    // with an rtp_pack_config or null, mode 4 with an flv_meta_info or null: 0, or -1 for any other
    // mode (the mode is then left as it was). The previous state is freed and the mode set before
    // the new state is made. Throws std::bad_alloc, leaving the new mode without a state.
    int create(int mode, int tag, int count, const void* config);
    // Frees the current mode's state: its result, or -1 when no mode was set. Mode 1 first hands
    // over the packets still pending; a derived class that receives them closes in its own
    // destructor, since the base destructor reaches only the base's on_packed_data.
    int close();
    // The current mode's option: its result, or -1 when not created.
    int set_option(int id, int value, int extra);
    // Mode 1: TS packing of length bytes at data + offset, whose PES header is written into the
    // offset bytes in front; info is the TS stamp record (ts::info_word). Mode 2: RTP packing of
    // length bytes at data + offset. -1 when not created or in another mode.
    int write(const uint8_t* data, int length, int offset, int media_type, int stream_type, int key, int64_t pts_ms,
              int reserved, zorv_word* info);
    // RTMP packing of a frame or header message (mode 4); -1 when not created, in another mode or
    // for a null frame. The frame's headroom and start codes are rewritten during the call and the
    // start codes restored afterwards.
    int write_rtmp(media_frame* frame);

    int mode() const { return mode_; }
    int tag() const { return tag_; }
    bool created() const { return state_ != nullptr; }
    // The state of the current mode, or null when the packer is in another mode.
    rtmp_pack_state* rtmp_state();
    rtp_pack_state* rtp_state();
    ts_pack_state* ts_state();

private:
    int mode_ = 0;
    std::unique_ptr<pack_state> state_;
    int tag_ = 0;
    std::string name_;
};

// Where a packer's header data comes from: the handles of the last packer_frame (borrowed).
struct packer_sources {
    zorv_encoder* audio_encoder = nullptr;
    zorv_encoder* video_encoder = nullptr;
    void* reader = nullptr;  // a zorv::reader handle: its kind-1 tracks stand in where no encoder answers
};

// The packer of zorv_open_packer: its output goes to the caller's callback as type 32.
class mmpacker : public any_packer {
public:
    // The millisecond tick count that times the SDP packets.
    using tick_source = uint32_t (*)();

    mmpacker(media_callback callback, void* user, int flags, int id);
    ~mmpacker() override;

    // Mode 4: kind-0 output goes to the callback as it is. Mode 2: every media packet leaves behind
    // its interleave header in three calls (header, extension, RTP packet), preceded by an SDP packet
    // before the first and then whenever more than 3 s passed. -1 without a callback.
    int on_packed_data(int mode, int kind, int media_type, int value, int reserved, uint8_t* data, int length,
                       int offset) override;

    // One packer_frame record, or null to repeat the sequence headers (the body of
    // zorv_write_packerframe).
    int write_frame(const zorv_word* frame);

    void set_tick_source(tick_source ticks) { ticks_ = ticks; }

private:
    int write_rtmp_frame(const zorv_word* frame);
    int write_rtp_frame(const zorv_word* frame);
    int deliver_rtp_packet(int media_type, int value, uint8_t* data, int length);
    void send_sdp_packet();

    media_callback callback_;
    bool audio_header_sent_ = false;
    bool video_header_sent_ = false;
    void* user_;
    uint32_t last_sdp_tick_ = 0;
    bool sdp_sent_ = false;  // the first packet is preceded by an SDP packet whatever the clock shows
    int flags_;
    uint16_t channel_id_;
    uint16_t sdp_sequence_ = 0;
    // Mode 2: key flag and stamps (ms) of the last video and audio frame written.
    media_frame video_frame_{};
    media_frame audio_frame_{};
    packer_sources sources_;
    tick_source ticks_;
    // Mode 4: the frame copy with its headroom, reused from frame to frame.
    std::unique_ptr<uint8_t[]> frame_block_;
    size_t frame_block_size_ = 0;
    std::string sdp_packet_;
};

inline mmpacker* to_packer(zorv_packer* handle) { return reinterpret_cast<mmpacker*>(handle); }
inline zorv_packer* to_handle(mmpacker* packer) { return reinterpret_cast<zorv_packer*>(packer); }

}  // namespace zorv
