/*
 * Turns AAC and H.264 frames, and the headers a player needs before them, into FLV tags or chunked
 * RTMP messages. rtmp_header_gate puts metadata and decoder configuration ahead of a medium's
 * first frame, and write sends headers and media down separate paths. Both paths build a body,
 * make room in the shared output buffer, write behind its headroom and call on_packed_data. Audio
 * and video share one timer and one chunk stream in the state, so frames of a stream must be
 * written one at a time, in sending order.
 */
#include "zandrelle/stream/rtmp_packer.h"

#include <algorithm>
#include <new>
#include <string_view>

#include "zandrelle/base/byte_sink.h"
#include "zandrelle/base/trace.h"
#include "zandrelle/codec/aac_bits.h"
#include "zandrelle/codec/annexb_units.h"
#include "zandrelle/codec/any_encoder.h"
#include "zandrelle/codec/h264_bits.h"
#include "zandrelle/codec/track_config_source.h"
#include "zandrelle/codec/media_frame.h"
#include "zandrelle/stream/amf0.h"
#include "zandrelle/stream/flv_format.h"
#include "zandrelle/stream/rtmp_chunk_header.h"
#include "zandrelle/stream/rtmp_constants.h"

namespace zorv {
namespace {

using namespace rtmp_pack;

constexpr int max_body = 0xFFFFFF;  // the u24 length of a chunk header and of a tag header
// Every message goes on one chunk stream in chunks of the size a peer assumes until told otherwise.
constexpr int chunk_stream = rtmp::publish_chunk_stream;
constexpr int chunk_size = rtmp::default_chunk_size;

// onMetaData properties in the order they are written.
struct meta_property {
    std::string_view name;
    int flv_meta_info::*value;
};
constexpr meta_property meta_properties[] = {
    {"duration", &flv_meta_info::duration},
    {"videocodecid", &flv_meta_info::videocodecid},
    {"avclevel", &flv_meta_info::avclevel},
    {"avcprofile", &flv_meta_info::avcprofile},
    {"width", &flv_meta_info::width},
    {"height", &flv_meta_info::height},
    {"framerate", &flv_meta_info::framerate},
    {"videokeyframe_frequency", &flv_meta_info::videokeyframe_frequency},
    {"videodatarate", &flv_meta_info::videodatarate},
    {"audiocodecid", &flv_meta_info::audiocodecid},
    {"audiosamplerate", &flv_meta_info::audiosamplerate},
    {"stereo", &flv_meta_info::stereo},
    {"audiodatarate", &flv_meta_info::audiodatarate},
};

constexpr std::string_view set_data_frame = "@setDataFrame";
constexpr std::string_view on_metadata = "onMetaData";

// The remainder keeps the sign of the stamp, so a negative one is lifted by a wrap: -5 becomes
// stamp_wrap - 5.
uint32_t wrapped(int64_t stamp) {
    const int64_t w = stamp % int64_t{stamp_wrap};
    return static_cast<uint32_t>(w < 0 ? w + stamp_wrap : w);
}

// Room for the output of a body of the given length, built output_headroom bytes in.
bool reserve_output(rtmp_pack_state& s, int body) {
    // The capacity includes the headroom, which output_room takes off again. In chunked form a
    // long body also needs continuation headers, allowed for at 3 bytes per full chunk.
    const int need = s.flv_format ? body + flv_output_extra : body + rtmp_output_extra + 3 * (body / chunk_size);
    if (s.out_capacity >= need) {
        return true;
    }
    // The old buffer is freed before the new one is requested and its contents are lost, so output
    // may only be written after this call. A failed allocation leaves capacity 0, and the next
    // call tries again.
    s.out_buffer.reset();
    s.out_capacity = 0;
    s.out_buffer.reset(new (std::nothrow) uint8_t[static_cast<size_t>(need)]);
    if (s.out_buffer == nullptr) {
        return false;
    }
    s.out_capacity = need;
    return true;
}

// Packets start behind the headroom, while on_packed_data gets the start of the buffer and the
// headroom as an offset.
uint8_t* output(rtmp_pack_state& s) { return s.out_buffer.get() + output_headroom; }
int output_room(const rtmp_pack_state& s) { return s.out_capacity - output_headroom; }

// The FLV tag header, the body and the previous-tag size. The bytes written, or -1.
int write_tag(uint8_t* out, int capacity, int tag_type, uint32_t stamp, const uint8_t* body, int length) {
    byte_sink sink(out, static_cast<size_t>(capacity));
    sink.w8(static_cast<uint32_t>(tag_type));
    sink.wb24(static_cast<uint32_t>(length));      // data size
    sink.wb24(stamp & 0xFFFFFF);                   // stamp, low 24 bits
    sink.w8(0);                                    // extended stamp
    sink.wb24(0);                                  // stream id
    sink.bytes(body, static_cast<size_t>(length));
    // The size of the tag without this field: a 100-byte body gives 111, and 115 bytes are written
    // in all.
    sink.wb32(static_cast<uint32_t>(length + flv::tag_header_size));  // previous-tag size
    return sink.ok() ? static_cast<int>(sink.size()) : -1;
}

// Header bodies, built into state.header_body sized to what they hold. False when nothing is built.
byte_sink header_sink(rtmp_pack_state& s, size_t size) {
    // The sink writes straight into header_body, so the vector must not be resized while the sink
    // is in use. Its size later becomes the message length, so the builders need the exact byte
    // count beforehand.
    s.header_body.resize(size);
    return byte_sink(s.header_body.data(), size);
}

bool build_aac_header(rtmp_pack_state& s, const byte_buffer& config) {
    // The upper limit leaves room for the audio tag header, so the whole body still fits a 24-bit
    // length.
    if (config.data == nullptr || config.length <= 0 || config.length > max_body - flv::audio_tag_header) {
        return false;
    }
    byte_sink sink = header_sink(s, static_cast<size_t>(config.length + flv::audio_tag_header));
    sink.w8(flv::aac_sound_byte);
    sink.w8(flv::aac_sequence_header);
    sink.bytes(config.data, static_cast<size_t>(config.length));  // AudioSpecificConfig
    return sink.ok();
}

bool parameter_set_fits(const byte_buffer& b, int least) {
    return b.data != nullptr && b.length >= least && b.length <= flv::max_parameter_set_bytes;
}

bool build_avc_header(rtmp_pack_state& s, const byte_buffer& sps, const byte_buffer& pps) {
    // SPS bytes 1 and 3 are read below without a further check, so the least length passed here
    // has to cover them.
    if (!parameter_set_fits(sps, flv::min_sps_bytes) || !parameter_set_fits(pps, 1)) {
        return false;
    }
    byte_sink sink = header_sink(s, static_cast<size_t>(sps.length + pps.length + flv::avcc_fixed_bytes));
    sink.w8(flv::avc_key_frame);
    sink.w8(flv::avc_sequence_header);
    sink.wb24(0);                           // composition offset
    sink.w8(flv::avcc_version);
    sink.w8(sps.data[1]);                   // profile_idc
    sink.w8(flv::avcc_compatibility);
    sink.w8(sps.data[3]);                   // level_idc
    sink.w8(flv::avcc_length_size_byte);
    sink.w8(flv::avcc_sps_count_byte);
    sink.wb16(static_cast<uint32_t>(sps.length));
    sink.bytes(sps.data, static_cast<size_t>(sps.length));
    sink.w8(flv::avcc_pps_count);
    sink.wb16(static_cast<uint32_t>(pps.length));
    sink.bytes(pps.data, static_cast<size_t>(pps.length));
    return sink.ok();
}

bool build_metadata(rtmp_pack_state& s, const flv_meta_info& meta) {
    // Without a video codec no metadata is built, and write_header_message then returns 0 with
    // nothing sent.
    if (meta.videocodecid <= 0) {
        return false;
    }
    // An AMF0 string has a marker and a 2-byte length in front, hence 3 bytes beside the name. The
    // fixed part is 3 + 10 + 1 + 4 + 3 = 21 bytes.
    size_t size = 3 + on_metadata.size() + 1 + 4 + 3;  // name, ECMA array marker, count, end
    if (!s.flv_format) {
        size += 3 + set_data_frame.size();
    }
    uint32_t count = 0;
    for (const meta_property& p : meta_properties) {
        if (meta.*p.value > 0) {
            ++count;
            // A member is a 2-byte name length, the name, and a number of one marker and 8 bytes.
            // videocodecid takes 2 + 12 + 9 = 23, so an FLV body holding only that comes to 44.
            size += 2 + p.name.size() + 9;
        }
    }
    byte_sink sink = header_sink(s, size);
    if (!s.flv_format) {
        amf_put_string(sink, set_data_frame);
    }
    amf_put_string(sink, on_metadata);
    sink.w8(amf_marker_ecma_array);
    sink.wb32(count);
    // This pass must use the same test as the counting one, or the count and the body size would
    // no longer match what is written.
    for (const meta_property& p : meta_properties) {
        if (meta.*p.value > 0) {
            amf_put_member_name(sink, p.name);
            amf_put_number(sink, static_cast<double>(meta.*p.value));
        }
    }
    amf_put_object_end(sink);
    return sink.ok();
}

// A header message (media type 0): 0, also when nothing could be built; -1 for an unknown header.
int write_header_message(any_packer& packer, rtmp_pack_state& s, const media_frame& f) {
    int type = 0;
    const char* what = nullptr;
    bool built = false;
    if (f.stream_type == header_aac) {
        type = flv::tag_audio;
        what = "AAC_hd";
        built = f.extra != nullptr && build_aac_header(s, *static_cast<const byte_buffer*>(f.extra));
    } else if (f.stream_type == header_avc) {
        type = flv::tag_video;
        what = "AVCC";
        // The parameter sets come as a linked pair: extra points to the SPS, whose user_pointer
        // leads to the PPS. Without both, nothing is built.
        const auto* sps = static_cast<const byte_buffer*>(f.extra);
        const auto* pps = sps != nullptr ? static_cast<const byte_buffer*>(sps->user_pointer) : nullptr;
        built = pps != nullptr && build_avc_header(s, *sps, *pps);
    } else if (f.stream_type == header_meta) {
        type = flv::tag_script;
        what = "onMetaData";
        // A frame without its own metadata falls back on the configuration given to create.
        built = build_metadata(s, f.extra != nullptr ? *static_cast<const flv_meta_info*>(f.extra) : s.meta);
    } else {
        return -1;
    }
    if (!built) {
        return 0;
    }
    const int body_length = static_cast<int>(s.header_body.size());
    if (!reserve_output(s, body_length)) {
        return 0;
    }
    int kind = kind_data;
    int n = -1;
    if (s.flv_format) {
        kind = kind_notice;
        // The file header goes out once, ahead of the first header message that could be built.
        // Media frames do not write it, so FLV output has to begin with such a message. The tag
        // below reuses the buffer, so on_packed_data must be done with these bytes when it
        // returns.
        if (s.flv_header_pending) {
            s.flv_header_pending = false;
            std::copy(std::begin(flv::file_header), std::end(flv::file_header), output(s));
            packer.on_packed_data(ZORV_PACKER_RTMP, kind_notice, 0, 0, 0, s.out_buffer.get(), sizeof flv::file_header,
                                  output_headroom);
        }
        n = write_tag(output(s), output_room(s), type, 0, s.header_body.data(), body_length);
    } else {
        // Stamped with the current accumulated stamp, so the chunk stream never goes back in time;
        // the next frame carries its whole stamp again.
        const rtmp_chunk_header header{0, chunk_stream, static_cast<int32_t>(wrapped(s.acc_timer)), body_length, type,
                                       message_stream};
        n = write_chunked_message(output(s), output_room(s), &header, type, s.header_body.data(), body_length,
                                  chunk_size);
        s.full_header_next = true;
    }
    if (n < 0) {
        return 0;
    }
    trace::line(trace::detail, "rtmp::send %s, len=%d", what, n);
    packer.on_packed_data(ZORV_PACKER_RTMP, kind, 0, 0, 0, s.out_buffer.get(), n, output_headroom);
    return 0;
}

// The first stamp seen becomes the origin until a timing reset. With 1000 first, 1040 gives 40,
// and a late 990 gives 0 instead of wrapping to a huge unsigned value.
uint32_t relative_stamp(int64_t* first, int64_t stamp) {
    if (*first == rtmp_pack_state::no_stamp) {
        *first = stamp;
    }
    return stamp > *first ? static_cast<uint32_t>(stamp - *first) : 0;
}

// What the packing of one frame changed in it, undone after the output was handed over.
struct frame_edit {
    uint8_t* payload = nullptr;
    uint32_t size = 0;
    bool nal_lengths = false;
    uint8_t adts_bytes[2] = {};
    bool adts = false;

    // Runs on each way out of write_media_frame, refusals included. The flags keep it from undoing
    // an edit that was not made, and the payload must stay valid until then.
    ~frame_edit() {
        if (nal_lengths) {
            lengths_to_start_codes(payload, size);
        }
        if (adts) {
            payload[5] = adts_bytes[0];
            payload[6] = adts_bytes[1];
        }
    }
};

// What a media frame becomes: the body of one FLV tag or RTMP message, and its stamps.
struct media_message {
    const uint8_t* body = nullptr;
    int64_t body_length = 0;
    int message_type = flv::tag_video;
    int tag_type = 0;
    int64_t stamp = 0;      // ms: the audio PTS, else the DTS
    uint32_t relative = 0;  // the stamp from the medium's first one
    int value = 0;          // handed to the output with the packet
};

// The audio tag header takes the place of the ADTS header's last two bytes.
constexpr int aac_tag_header_at = platform::adts_header_bytes - flv::audio_tag_header;

// An AAC frame behind its ADTS header: the header goes, its last two bytes (kept in the edit)
// becoming the audio tag header. False for a frame that is no AAC frame of more than its header.
bool prepare_aac_body(const media_frame& f, uint8_t* payload, frame_edit& edit, media_message& m) {
    if (f.stream_type != STREAM_TYPE_AAC || f.offset < flv::audio_tag_header ||
        f.size <= platform::adts_header_bytes || payload == nullptr) {
        return false;
    }
    // With a 7-byte ADTS header and a 2-byte tag header the index is 5, so bytes 5 and 6 are saved
    // before being overwritten; frame_edit puts back the same two.
    edit.adts_bytes[0] = payload[aac_tag_header_at];
    edit.adts_bytes[1] = payload[aac_tag_header_at + 1];
    edit.adts = true;
    byte_sink tag_header(payload + aac_tag_header_at, flv::audio_tag_header);
    tag_header.w8(flv::aac_sound_byte);
    tag_header.w8(flv::aac_raw);
    m.body = payload + aac_tag_header_at;
    // A 207-byte frame with 200 bytes of raw AAC gives a 202-byte body, tag header included.
    m.body_length = int64_t{f.size} - aac_tag_header_at;
    m.message_type = flv::tag_audio;
    m.tag_type = flv::tag_audio;
    return true;
}

// An H.264 frame in start-code form: the start codes become lengths (undone by the edit) and the
// video tag header, with the composition offset, goes into the headroom in front. False for a
// frame that is no H.264 frame or has no room for the tag header.
bool prepare_avc_body(const rtmp_pack_state& s, const media_frame& f, uint8_t* payload, int64_t pts_ms, int64_t dts_ms,
                      frame_edit& edit, media_message& m) {
    if (f.stream_type != STREAM_TYPE_H264 || f.offset < flv::video_tag_header ||
        f.size < static_cast<uint32_t>(flv::video_tag_header) || payload == nullptr) {
        return false;
    }
    int64_t cts = 0;
    // A zero on either side leaves the offset at 0. Otherwise PTS 120 and DTS 80 give 40, or 60
    // with a cts_delta of 20; a PTS behind the DTS is held at 0.
    if (pts_ms + s.cts_delta != 0 && dts_ms != 0) {
        cts = std::max<int64_t>(0, pts_ms + s.cts_delta - dts_ms);
    }
    // The frame is changed in place and its size is used unchanged below, so a length must take as
    // many bytes as the start code it replaces.
    start_codes_to_lengths(payload, f.size);
    edit.nal_lengths = true;
    // The offset check above keeps these bytes inside the frame's buffer. The edit does not
    // restore them, so the space right before the payload must be free for use.
    byte_sink tag_header(payload - flv::video_tag_header, flv::video_tag_header);
    tag_header.w8((f.key & 1) != 0 ? flv::avc_key_frame : flv::avc_inter_frame);
    tag_header.w8(flv::avc_nal_units);
    tag_header.wb24(static_cast<uint32_t>(std::min<int64_t>(cts, 0xFFFFFF)));  // composition offset
    m.body = payload - flv::video_tag_header;
    m.body_length = int64_t{f.size} + flv::video_tag_header;
    m.tag_type = flv::tag_video;
    return true;
}

// Writes the message into the output, as an FLV tag or as RTMP chunks (full headers for the first
// frames and after a header message, deltas of the accumulated timer after), and hands it on.
int send_media_message(any_packer& packer, rtmp_pack_state& s, const media_message& m, int media_type) {
    if (m.body_length <= 0 || m.body_length > max_body || m.body == nullptr) {
        return ZORV_PACKER_REFUSED;
    }
    const int length = static_cast<int>(m.body_length);
    if (!reserve_output(s, length)) {
        return ZORV_PACKER_REFUSED;
    }
    // The size check and the allocation come first, so a frame refused there leaves the timer
    // untouched. The delta is the time since the previous frame of either medium.
    const uint32_t delta = rtmp_packer::advance_timer(s, m.stamp);
    int n = -1;
    if (s.flv_format) {
        // abstimer writes the frame's own stamp, reltimer counts from the medium's first stamp,
        // and otherwise the shared timer is used. start_stamp shifts the last two: 5000 with the
        // timer at 40 gives 5040.
        uint32_t tag_stamp = wrapped(m.stamp);
        if (!s.abstimer) {
            tag_stamp = static_cast<uint32_t>(s.start_stamp) + (s.reltimer ? m.relative : wrapped(s.acc_timer));
        }
        n = write_tag(output(s), output_room(s), m.tag_type, tag_stamp, m.body, length);
        ++s.frame_count;
    } else {
        // A full header carries the accumulated timer and the shorter form only the delta, so both
        // bring the receiver to the same clock.
        const bool full = s.frame_count < full_header_frames || s.abstimer || s.full_header_next;
        ++s.frame_count;
        s.full_header_next = false;
        const rtmp_chunk_header header{full ? rtmp::format_full : rtmp::format_same_stream, chunk_stream,
                                       static_cast<int32_t>(full ? wrapped(s.acc_timer) : delta), length,
                                       m.message_type, message_stream};
        n = write_chunked_message(output(s), output_room(s), &header, m.message_type, m.body, length, chunk_size);
    }
    if (n < 0) {
        return ZORV_PACKER_REFUSED;
    }
    packer.on_packed_data(ZORV_PACKER_RTMP, kind_data, media_type, m.value, 0, s.out_buffer.get(), n,
                          output_headroom);
    return 0;
}

int write_media_frame(any_packer& packer, rtmp_pack_state& s, media_frame& f) {
    // The timescale is in ticks per millisecond: a PTS of 90000 at 90 becomes 1000. Zero is
    // refused because it divides the stamps below.
    if (f.timescale == 0) {
        return ZORV_PACKER_REFUSED;
    }
    const int64_t pts_ms = f.pts / f.timescale;
    const int64_t dts_ms = f.dts / f.timescale;
    uint8_t* payload = f.payload != nullptr ? f.payload + f.offset : nullptr;
    frame_edit edit;  // the frame's bytes are given back as they came when the message is out
    edit.payload = payload;
    edit.size = f.size;
    media_message m;
    m.body = payload;
    m.body_length = f.size;
    m.tag_type = f.media_type;
    m.stamp = dts_ms;
    m.relative = static_cast<uint32_t>(dts_ms);
    m.value = static_cast<int>(pts_ms);
    if (f.media_type == 1) {
        // Audio is timed by its PTS and video by its DTS, with the composition offset in the video
        // tag making up the difference.
        m.stamp = pts_ms;
        m.relative = relative_stamp(&s.first_audio_stamp, m.stamp);
        if (!prepare_aac_body(f, payload, edit, m)) {
            return ZORV_PACKER_REFUSED;
        }
    } else if (f.media_type == 2) {
        m.relative = relative_stamp(&s.first_video_stamp, m.stamp);
        m.value = static_cast<int>(dts_ms);
        if (!prepare_avc_body(s, f, payload, pts_ms, dts_ms, edit, m)) {
            return ZORV_PACKER_REFUSED;
        }
    }
    return send_media_message(packer, s, m, f.media_type);
}

}  // namespace

namespace rtmp_packer {

std::unique_ptr<rtmp_pack_state> create(const flv_meta_info* config) {
    auto state = std::make_unique<rtmp_pack_state>();
    if (config != nullptr) {
        state->meta = *config;
    }
    trace::line(trace::detail, "any_packer::rtmp::abstimer=%d", state->abstimer ? 1 : 0);
    return state;
}

// Flags count as on for values above 0. A refused value, like an unknown id, gives -1 and leaves
// the old setting.
int set_option(rtmp_pack_state& s, int id, int value) {
    switch (id) {
        case option_abstimer:
            trace::line(trace::detail, "any_packer::rtmp::abstimer=%d", value);
            s.abstimer = value > 0;
            return 0;
        case option_cts_delta:
            trace::line(trace::detail, "any_packer::rtmp::CTSdelta=%d", value);
            if (value < 0) {
                return -1;
            }
            s.cts_delta = value;
            return 0;
        case option_reltimer:
            trace::line(trace::detail, "any_packer::rtmp::reltimer=%d", value);
            s.reltimer = value > 0;
            return 0;
        case option_flv_format:
            s.flv_format = value > 0;
            if (s.flv_format) {
                trace::line(trace::detail, "any_packer::rtmp::open 'FLV' format");
            }
            return 0;
        case option_start_stamp:
            trace::line(trace::detail, "any_packer::rtmp::start_stamp=%d", value);
            if (value <= 0) {
                return -1;
            }
            s.start_stamp = value;
            return 0;
        case option_reset_timing:
            s.out_buffer.reset();
            s.out_capacity = 0;
            // With the count back at 0 the next frames get full headers, which the restarted timer
            // needs because a delta cannot take the receiver back to 0. The mode flags and the
            // pending FLV file header stay as they are.
            s.frame_count = 0;
            s.start_stamp = 0;
            s.acc_timer = 0;
            s.prev_stamp = 0;
            s.have_prev_stamp = false;
            s.cts_delta = 0;
            s.first_audio_stamp = rtmp_pack_state::no_stamp;
            s.first_video_stamp = rtmp_pack_state::no_stamp;
            return 0;
        default:
            return -1;
    }
}

uint32_t advance_timer(rtmp_pack_state& s, int64_t stamp) {
    uint32_t delta = 0;
    if (s.have_prev_stamp) {
        const int64_t step = stamp - s.prev_stamp;
        // A large jump either way is not counted as elapsed time: the new stamp becomes the
        // reference, the delta stays 0 and the output clock goes on without a gap.
        if (step > packer_stamp_jump_ms || step < -packer_stamp_jump_ms) {
            trace::line(trace::detail, "any_packer::rtmp::timer reset, %lld --> %lld",
                        static_cast<long long>(s.prev_stamp), static_cast<long long>(stamp));
            s.prev_stamp = stamp;
        }
        if (stamp > s.prev_stamp) {
            delta = static_cast<uint32_t>(stamp - s.prev_stamp);
            s.acc_timer += delta;
        }
    }
    // A slightly late stamp does not pull the reference back, so no time is counted twice. Stamps
    // 1000, 1023, 1020 and 1040 give deltas 0, 23, 0 and 17, and a timer of 40.
    if (!s.have_prev_stamp || stamp >= s.prev_stamp) {
        s.prev_stamp = stamp;
        s.have_prev_stamp = true;
    }
    return delta;
}

int write(any_packer& packer, rtmp_pack_state& state, media_frame* frame) {
    if (frame->media_type == 0) {
        return write_header_message(packer, state, *frame);
    }
    return write_media_frame(packer, state, *frame);
}

}  // namespace rtmp_packer

// Lets a frame through only once its medium's headers have been written. While no configuration is
// found the frame is dropped with 0, and the next one tries again. The sent flags belong to the
// caller and must be false at the start of a stream.
int rtmp_header_gate(any_packer& packer, const packer_sources& sources, bool* audio_header_sent,
                     bool* video_header_sent, media_frame* frame) {
    const any_encoder* video = to_encoder(sources.video_encoder);
    const any_encoder* audio = to_encoder(sources.audio_encoder);
    if (frame->media_type == 2 && !*video_header_sent) {
        byte_buffer sps;
        byte_buffer pps;
        any_encoder::get_sps_pps(video, &sps, &pps);
        const auto* reader = static_cast<const zorv_word*>(sources.reader);
        // The reader is asked only when the encoder gave no SPS. from_reader also decides below
        // where the picture size comes from.
        const bool from_reader = sps.length == 0 && reader_get_avc1_config(reader, &sps, &pps) == avcc_ok;
        if (sps.length > 0) {
            *video_header_sent = true;
            // sps, pps and meta are locals handed over by address, so write_rtmp has to be done
            // with them before it returns. This link is how write_header_message finds the PPS.
            sps.user_pointer = &pps;
            flv_meta_info meta;
            meta.videocodecid = flv::video_codec_avc;
            if (from_reader) {
                meta.width = static_cast<int>(reader[ZORV_READER_WIDTH]);
                meta.height = static_cast<int>(reader[ZORV_READER_HEIGHT]);
            } else {
                any_encoder::get_video_size(video, &meta.width, &meta.height);
            }
            media_frame header;
            reset_media_frame(&header);
            header.timescale = 1;
            header.stream_type = rtmp_pack::header_meta;
            header.extra = &meta;
            // Metadata goes ahead of the AVC configuration, and both go ahead of the frame that
            // triggered them.
            packer.write_rtmp(&header);
            header.stream_type = rtmp_pack::header_avc;
            header.extra = &sps;
            packer.write_rtmp(&header);
        }
        if (!*video_header_sent) {
            return 0;
        }
    } else if (frame->media_type == 1 && !*audio_header_sent) {
        byte_buffer config;
        // Audio follows the same order, encoder before reader, but sends no metadata message.
        any_encoder::get_aac_config(audio, &config);
        if (config.length == 0) {
            reader_get_mp4a_config(static_cast<const zorv_word*>(sources.reader), &config);
        }
        if (config.length > 0) {
            *audio_header_sent = true;
            media_frame header;
            reset_media_frame(&header);
            header.timescale = 1;
            header.stream_type = rtmp_pack::header_aac;
            header.extra = &config;
            packer.write_rtmp(&header);
        }
        if (!*audio_header_sent) {
            return 0;
        }
    }
    return packer.write_rtmp(frame);
}

}  // namespace zorv
