/*
 * Routes encoded frames to the packer of the current mode and passes the packed output on to a
 * callback. any_packer keeps one state object and a mode number, and its calls pick the MPEG-TS,
 * RTP or RTMP code by that mode; the packers answer through the virtual on_packed_data. mmpacker
 * turns a frame record into such a call and, for RTP, adds interleave framing and repeated SDP
 * packets to what comes back. The exported functions at the end open, feed and delete an mmpacker,
 * and a packer must be created before frames are written.
 */
#include "zandrelle/stream/any_packer.h"

#include <cstring>
#include <new>

#include "platform/clock/clock.h"
#include "zandrelle/base/export_guard.h"
#include "zandrelle/base/trace.h"
#include "zandrelle/codec/any_encoder.h"
#include "zandrelle/codec/media_frame.h"
#include "zandrelle/stream/flv_format.h"
#include "zandrelle/stream/rtmp_packer.h"
#include "zandrelle/stream/rtp_format.h"
#include "zandrelle/stream/rtp_packer.h"
#include "zandrelle/stream/ts_packer.h"

namespace zorv {

any_packer::~any_packer() {
    // The block object lives until the end of the body, so whatever close() traces falls inside
    // it.
    trace::block block(trace::dump, "del any_packer {");
    close();
}

int any_packer::on_packed_data(int, int, int, int, int, uint8_t*, int, int) { return -1; }

int any_packer::create(int mode, int tag, int count, const void* config) {
    tag_ = tag;
    switch (mode) {
        case ZORV_PACKER_MPEG_TS: {
            // mode_ decides which type state_ is cast to. The old state must therefore be gone
            // before mode_ changes, or the accessors below would cast it to the wrong type.
            state_.reset();
            mode_ = mode;
            state_ = ts_packer::create(tag, count, static_cast<const ts_stream_config*>(config));
            return state_ != nullptr ? 0 : -1;  // no creation notice in this mode
        }
        case ZORV_PACKER_RTP:
            // The old state goes first: a create that throws leaves no state of another mode.
            state_.reset();
            mode_ = mode;
            state_ = rtp_packer::create(tag, static_cast<const rtp_pack_config*>(config));
            break;
        case ZORV_PACKER_RTMP:
            state_.reset();
            mode_ = mode;
            state_ = rtmp_packer::create(static_cast<const flv_meta_info*>(config));
            break;
        default:
            return -1;
    }
    // The result is ignored, so a receiver that answers -1, as the base class does, does not make
    // create fail.
    on_packed_data(mode, 1, -1, 0, 0, nullptr, 0, 0);  // creation notice
    return 0;
}

int any_packer::close() {
    int result = state_ != nullptr ? 0 : -1;
    // This must run before the state is freed and the mode cleared, because the pending packets
    // live in the state and go out through this object. Its result replaces the 0 set above.
    if (ts_pack_state* s = ts_state(); s != nullptr) {
        result = ts_packer::close(*this, *s);  // hands over the pending packets
    }
    state_.reset();
    mode_ = 0;
    tag_ = 0;
    return result;
}

// The mode check is what makes the static_cast valid. The result is also null when the mode is set
// but no state exists, as after a create that failed. The two accessors below work the same way.
rtmp_pack_state* any_packer::rtmp_state() {
    return mode_ == ZORV_PACKER_RTMP ? static_cast<rtmp_pack_state*>(state_.get()) : nullptr;
}

ts_pack_state* any_packer::ts_state() {
    return mode_ == ZORV_PACKER_MPEG_TS ? static_cast<ts_pack_state*>(state_.get()) : nullptr;
}

rtp_pack_state* any_packer::rtp_state() {
    return mode_ == ZORV_PACKER_RTP ? static_cast<rtp_pack_state*>(state_.get()) : nullptr;
}

// The accessors test for different modes, so at most one of them returns a state and the order of
// these tests does not matter. The last argument is unused.
int any_packer::set_option(int id, int value, int) {
    if (rtmp_pack_state* s = rtmp_state(); s != nullptr) {
        return rtmp_packer::set_option(*s, id, value);
    }
    if (rtp_pack_state* s = rtp_state(); s != nullptr) {
        return rtp_packer::set_option(*s, tag_, id, value);
    }
    if (ts_pack_state* s = ts_state(); s != nullptr) {
        return ts_packer::set_option(*this, *s, id, value);
    }
    return -1;
}

int any_packer::write(const uint8_t* data, int length, int offset, int media_type, int stream_type, int key,
                      int64_t pts_ms, int, zorv_word* info) {
    // This mode needs a writable buffer in spite of the const parameter. An RTMP packer has
    // neither a TS nor an RTP state and is refused further down; its frames go through write_rtmp.
    if (ts_pack_state* t = ts_state(); t != nullptr) {
        // The PES header goes into the caller's headroom in front of the payload.
        return ts_packer::write(*this, *t, const_cast<uint8_t*>(data), length, offset, media_type, info);
    }
    rtp_pack_state* s = rtp_state();
    if (s == nullptr) {
        return ZORV_PACKER_REFUSED;
    }
    return rtp_packer::write(*this, *s, data, length, offset, media_type, stream_type, key, pts_ms, info);
}

int any_packer::write_rtmp(media_frame* frame) {
    rtmp_pack_state* s = rtmp_state();
    if (s == nullptr || frame == nullptr) {
        return ZORV_PACKER_REFUSED;
    }
    return rtmp_packer::write(*this, *s, frame);
}

namespace {

// The cast keeps the low 32 bits, so the count wraps after 2^32 ms, about 49.7 days.
// on_packed_data takes an unsigned difference, which survives the wrap: from 0xFFFFFF00 to 0x100
// is 512 ms.
uint32_t platform_ticks() { return static_cast<uint32_t>(platform::monotonic_ms()); }

}  // namespace

// The id is cut to 16 bits, so 65537 becomes channel 1. The clock is platform_ticks until
// set_tick_source replaces it.
mmpacker::mmpacker(media_callback callback, void* user, int flags, int id)
    : callback_(callback), user_(user), flags_(flags), channel_id_(static_cast<uint16_t>(id)), ticks_(platform_ticks) {
    reset_media_frame(&video_frame_);
    reset_media_frame(&audio_frame_);
}

mmpacker::~mmpacker() = default;

int mmpacker::write_frame(const zorv_word* frame) {
    if (frame == nullptr) {
        audio_header_sent_ = false;
        video_header_sent_ = false;
        return 0;
    }
    // Stored before the dispatch, since send_sdp_packet is reached from inside write() and asks
    // these encoders for their SDP. The handles are borrowed and must still be valid during the
    // call.
    sources_.audio_encoder = reinterpret_cast<zorv_encoder*>(frame[PACKER_FRAME_AUDIO_ENCODER]);
    sources_.video_encoder = reinterpret_cast<zorv_encoder*>(frame[PACKER_FRAME_VIDEO_ENCODER]);
    sources_.reader = reinterpret_cast<void*>(frame[PACKER_FRAME_READER]);
    switch (mode()) {
        case ZORV_PACKER_RTP:
            return write_rtp_frame(frame);
        case ZORV_PACKER_RTMP:
            return write_rtmp_frame(frame);
        default:
            return ZORV_PACKER_REFUSED;
    }
}

int mmpacker::write_rtmp_frame(const zorv_word* frame) {
    const auto* data = reinterpret_cast<const uint8_t*>(frame[PACKER_FRAME_DATA]);
    const zorv_word length = frame[PACKER_FRAME_LENGTH];
    // The bound keeps length plus headroom plus 4 within a 32-bit int.
    if (length < 0 || length > 0x7FFFFFFF - rtmp_pack::frame_headroom - 4) {
        return ZORV_PACKER_REFUSED;
    }
    media_frame f;
    reset_media_frame(&f);
    f.media_type = static_cast<int32_t>(frame[PACKER_FRAME_MEDIA_TYPE]);
    f.stream_type = static_cast<int32_t>(frame[PACKER_FRAME_STREAM_TYPE]);
    // For audio this field carries the payload type, and the key value of the record is ignored.
    f.key = f.media_type == 1 ? rtp::audio_payload_type : static_cast<int32_t>(frame[PACKER_FRAME_KEY]);
    f.timescale = 1;
    f.pts = frame[PACKER_FRAME_PTS_MS];
    f.dts = frame[PACKER_FRAME_DTS_MS];
    f.offset = rtmp_pack::frame_headroom;
    if (data != nullptr && length > 0) {
        // One copy with headroom in front, where the packer writes the tag header.
        const size_t need = static_cast<size_t>(length) + rtmp_pack::frame_headroom + 4;
        // The block grows but never shrinks: frames of 5000, 3000 and 6000 bytes allocate for the
        // first and the third. After a failed allocation the old block is gone too, and the size
        // of 0 makes the next frame try again.
        if (frame_block_size_ < need) {
            frame_block_.reset(new (std::nothrow) uint8_t[need]);
            frame_block_size_ = frame_block_ != nullptr ? need : 0;
            if (frame_block_ == nullptr) {
                return ZORV_PACKER_REFUSED;
            }
        }
        std::memcpy(frame_block_.get() + rtmp_pack::frame_headroom, data, static_cast<size_t>(length));
        f.payload = frame_block_.get();
        f.size = static_cast<uint32_t>(length);
    }
    return rtmp_header_gate(*this, sources_, &audio_header_sent_, &video_header_sent_, &f);
}

int mmpacker::write_rtp_frame(const zorv_word* frame) {
    const int media_type = static_cast<int>(frame[PACKER_FRAME_MEDIA_TYPE]);
    const int64_t pts = frame[PACKER_FRAME_PTS_MS];
    const int64_t dts = frame[PACKER_FRAME_DTS_MS];
    const int key = static_cast<int>(frame[PACKER_FRAME_KEY]);
    // The stamps are recorded before write(), because the packets it produces come back through
    // on_packed_data and deliver_rtp_packet reads them from there. The key flag is kept for video
    // alone, as the interleave header takes it from video_frame_.
    if (media_type == 2) {
        video_frame_.pts = pts;
        video_frame_.dts = dts;
        video_frame_.key = key;
        video_frame_.timescale = 1;
    } else if (media_type == 1) {
        audio_frame_.pts = pts;
        audio_frame_.dts = dts;
        audio_frame_.timescale = 1;
    }
    const zorv_word length = frame[PACKER_FRAME_LENGTH];
    // The bound makes the cast to int below lossless. A length of 0 passes.
    if (length < 0 || length > 0x7FFFFFFF) {
        return ZORV_PACKER_REFUSED;
    }
    // The RTP packer only reads the frame: it is handed over where it lies, without headroom.
    return write(reinterpret_cast<const uint8_t*>(frame[PACKER_FRAME_DATA]), static_cast<int>(length), 0, media_type,
                 static_cast<int>(frame[PACKER_FRAME_STREAM_TYPE]), media_type == 1 ? rtp::audio_payload_type : key,
                 pts, 0, reinterpret_cast<zorv_word*>(frame[PACKER_FRAME_INFO]));
}

int mmpacker::on_packed_data(int mode, int kind, int media_type, int value, int, uint8_t* data, int length,
                             int offset) {
    if (callback_ == nullptr) {
        return -1;
    }
    if (mode == ZORV_PACKER_RTMP) {
        if (kind == rtmp_pack::kind_data && length > 0) {
            callback_(MEDIA_CALLBACK_PACKED_OUTPUT, user_, length, data + offset, nullptr);
        }
        return 0;
    }
    // Creation notices and empty pieces are accepted without output. They also return before the
    // clock is read, so they cannot trigger an SDP packet.
    if (kind == 1 || kind == 3 || length == 0) {
        return 0;
    }
    // Packed blocks must leave at least this many free bytes in front, which a receiver may
    // overwrite with its own header.
    if (offset < rtp::output_headroom) {
        return -2;
    }
    const uint32_t now = ticks_();
    // The comparison is strict, so a gap of exactly the interval sends nothing. When no SDP is
    // available yet, sdp_sent_ stays false and the next packet tries again, whatever the tick
    // says.
    if (!sdp_sent_ || now - last_sdp_tick_ > interleave::sdp_interval_ms) {
        last_sdp_tick_ = now;
        send_sdp_packet();
    }
    if (mode == ZORV_PACKER_RTP && kind == 0) {
        return deliver_rtp_packet(media_type, value, data + offset, length);
    }
    return -1;
}

int mmpacker::deliver_rtp_packet(int media_type, int value, uint8_t* packet, int length) {
    // Any media type other than 2 takes the audio stamps.
    const media_frame& last = media_type == 2 ? video_frame_ : audio_frame_;
    // Bit 2 of the flags turns on this trace for video packets and bit 1 for audio packets.
    if (((media_type == 2 && (flags_ & 2) != 0) || (media_type == 1 && (flags_ & 1) != 0)) &&
        trace::enabled(trace::detail)) {
        trace::line(trace::detail, "%s[%lld/%lld]=%d", media_type == 2 ? "V" : "A", static_cast<long long>(last.pts),
                    static_cast<long long>(last.dts), length);
    }
    // Header and extension, each with free bytes in front as every packed block has.
    uint8_t framing[rtp::output_headroom + interleave::header_size + rtp::output_headroom + interleave::extension_size];
    // One stack array holds free bytes, header, free bytes and extension in that order. It ends
    // with this call, so a callback that wants to keep header or extension must copy them.
    uint8_t* header = framing + rtp::output_headroom;
    uint8_t* extension = header + interleave::header_size + rtp::output_headroom;
    // The stamps are cut to 32 bits here, so they wrap in the header even though the frames hold
    // 64-bit values.
    write_media_interleave(header, extension, media_type, (video_frame_.key & 1) != 0, length, channel_id_,
                           static_cast<uint32_t>(value), static_cast<uint32_t>(last.pts),
                           static_cast<uint32_t>(last.dts));
    // These three calls form one unit on the output: a receiver that joins the pieces in call
    // order gets a complete interleaved packet.
    callback_(MEDIA_CALLBACK_PACKED_OUTPUT, user_, interleave::header_size, header, nullptr);
    callback_(MEDIA_CALLBACK_PACKED_OUTPUT, user_, interleave::extension_size, extension, nullptr);
    callback_(MEDIA_CALLBACK_PACKED_OUTPUT, user_, length, packet, nullptr);
    return 0;
}

void mmpacker::send_sdp_packet() {
    std::string video;
    std::string audio;
    any_encoder::get_sdp(2, to_encoder(sources_.video_encoder), &video);
    any_encoder::get_sdp(1, to_encoder(sources_.audio_encoder), &audio);
    // The sequence number goes in before it is incremented, so the first packet carries 0 and 0
    // follows 65535 again. An empty packet returns early and uses up no number.
    sdp_packet_ = sdp_packet(video, audio, sdp_sequence_, channel_id_);
    if (sdp_packet_.empty()) {
        return;
    }
    ++sdp_sequence_;
    sdp_sent_ = true;
    // The string starts with the free headroom bytes, which are not part of the output. They are
    // left out of the length here and skipped in the pointer handed to the callback.
    const int length = static_cast<int>(sdp_packet_.size()) - rtp::output_headroom;
    if (trace::enabled(trace::dump)) {
        trace::line(trace::dump, "SDP %d [\n%s]", length - interleave::header_size,
                    sdp_packet_.c_str() + rtp::output_headroom + interleave::header_size);
    }
    callback_(MEDIA_CALLBACK_PACKED_OUTPUT, user_, length, sdp_packet_.data() + rtp::output_headroom, nullptr);
}

}  // namespace zorv

using zorv::mmpacker;

ZORV_API zorv_packer* zorv_open_packer(int mode, int packet_unit, int id, media_callback callback, void* user,
                                       int flags) {
    return zorv::guard_export<zorv_packer*>(__func__, nullptr, [&]() -> zorv_packer* {
        // The unique_ptr owns the packer until create has succeeded, so a failure or an exception
        // frees it. The creation notice has length 0, so the callback is not called before the
        // caller has the handle.
        auto packer = std::make_unique<mmpacker>(callback, user, flags, id);
        int result = -1;
        if (mode == ZORV_PACKER_RTP) {
            zorv::rtp_pack_config config;
            config.std_mode = 1;
            config.ssrc_base = 0;
            config.unit = packet_unit;
            config.video_clock = 0;
            result = packer->create(mode, 0, 0, &config);
            // This has to follow create, because set_option needs an existing state and would
            // return -1 before it.
            packer->set_option(zorv::rtp::option_relative_stamps, 0, 0);  // absolute stamps
        } else if (mode == ZORV_PACKER_RTMP) {
            const zorv::flv_meta_info meta;
            result = packer->create(mode, 0, 0, &meta);
        } else {
            result = packer->create(mode, 0, packet_unit, nullptr);
        }
        return result == 0 ? zorv::to_handle(packer.release()) : nullptr;
    });
}

ZORV_API int zorv_write_packerframe(zorv_packer* packer, const zorv_word* frame) {
    // A null packer is refused here because to_packer merely casts the handle. A null frame is
    // valid and reaches write_frame, which clears the header flags.
    if (packer == nullptr) {
        return ZORV_PACKER_REFUSED;
    }
    return zorv::guard_export(__func__, int{ZORV_PACKER_REFUSED},
                              [&] { return zorv::to_packer(packer)->write_frame(frame); });
}

// The handle must come from zorv_open_packer and is dead afterwards; a null handle does nothing.
ZORV_API void zorv_stop_packer(zorv_packer* packer) { delete zorv::to_packer(packer); }
