/*
 * Cuts encoded audio and video frames into RTP packets and hands each finished one to the packer's
 * on_packed_data; it also builds the interleave headers and the SDP packet of the upload channel.
 * create makes the state, set_option adjusts it, and write sends each frame down the audio or the
 * video path. The state carries buffers, sequence numbers and stamp bases from call to call. A
 * video frame is finished within its call, while an audio packet may stay open over several. Both
 * buffers are used again for the next packet, so on_packed_data must not rely on the bytes after
 * it returns.
 */
#include "zandrelle/stream/rtp_packer.h"

#include <algorithm>

#include "zandrelle/base/trace.h"
#include "zandrelle/codec/aac_bits.h"
#include "zandrelle/codec/annexb_units.h"
#include "zandrelle/base/byte_sink.h"
#include "zandrelle/stream/rtp_format.h"

namespace zorv {
namespace {

using namespace rtp;

// Writes the 12 fixed bytes, numbers in network order. The mask keeps the payload type out of the
// marker bit: type 96 with the marker set gives 0xE0. Running out of room is not reported here;
// callers test the sink afterwards.
void write_rtp_header(byte_sink& sink, bool marker, int payload_type, uint16_t sequence, uint32_t timestamp,
                      uint32_t ssrc) {
    sink.w8(version_byte);
    sink.w8((marker ? marker_bit : 0) | (static_cast<uint32_t>(payload_type) & payload_type_mask));
    sink.wb16(sequence);
    sink.wb32(timestamp);
    sink.wb32(ssrc);
}

// The interleave stamp of a medium's frame: its PTS with absolute stamps, otherwise the distance
// from the medium's base, restarted after a jump.
uint32_t packet_stamp(rtp_pack_state& s, int tag, bool audio, int64_t pts) {
    if (!s.relative_stamps) {
        return static_cast<uint32_t>(pts);
    }
    // Audio and video each have their own base and last stamp; the references write straight into
    // the state.
    int64_t& base = audio ? s.audio_base : s.video_base;
    int64_t& last = audio ? s.audio_last : s.video_last;
    const char* medium = audio ? "audio" : "video";
    // A base of 0 means none is set yet. The first positive PTS becomes the base and gets stamp 0:
    // 5000 then 5040 yields 0 then 40.
    if (base == 0 && pts > 0) {
        base = pts;
        trace::line(trace::detail, "packer[%d]::rtp::%s_basestamp=%lld", tag, medium, static_cast<long long>(pts));
    }
    // A jump in either direction beyond the limit starts the count again from this frame, which
    // gets stamp 0.
    if (last > 0 && (pts - last > packer_stamp_jump_ms || last - pts > packer_stamp_jump_ms)) {
        trace::line(trace::detail, "!packer[%d]::rtp::%s timer Reset, %lld --> %lld", tag, medium,
                    static_cast<long long>(last), static_cast<long long>(pts));
        base = pts;
        last = pts;
        return 0;
    }
    if (pts > base) {
        last = pts;
        return static_cast<uint32_t>(pts - base);
    }
    return 0;
}

// AAC needs at least one byte after its ADTS header, while an AMR frame may be the header byte
// alone. Other types pass, but write_audio has no copy step for them and sends nothing of theirs.
bool audio_frame_too_short(int stream_type, const uint8_t* frame, int length) {
    if (stream_type == STREAM_TYPE_AAC) {
        return frame == nullptr || length <= platform::adts_header_bytes;
    }
    if (stream_type == STREAM_TYPE_AMR) {
        return frame == nullptr || length < amr_header_byte;
    }
    return false;
}

int write_audio(any_packer& packer, rtp_pack_state& s, const uint8_t* frame, int length, int stream_type,
                int payload_type, int64_t pts, zorv_word* info) {
    if (info == nullptr) {
        return ZORV_PACKER_REFUSED;
    }
    const zorv_word clock = info[AUDIO_FRAME_INFO_SAMPLE_RATE];
    if (clock < 1) {
        return ZORV_PACKER_BAD_FRAME;
    }
    if (audio_frame_too_short(stream_type, frame, length)) {
        return ZORV_PACKER_BAD_FRAME;
    }
    const uint32_t timestamp = rtp_packer::rtp_timestamp(pts, static_cast<uint32_t>(clock));
    // The caller gets the RTP timestamp back in clock units: 20 ms at 8000 Hz gives 160.
    info[AUDIO_FRAME_INFO_STAMP_MS] = static_cast<zorv_word>(timestamp);
    // Called for every frame, although only the stamp of the packet's first frame is sent, so that
    // the last stamp stays current for the jump test.
    const uint32_t stamp = packet_stamp(s, packer.tag(), true, pts);
    uint8_t* buffer = s.audio_buffer.get();
    // Always starts at the current fill level and ends at the buffer's end, so audio_fill has to
    // be advanced after each use.
    const auto sink_at_fill = [&] {
        return byte_sink(buffer + s.audio_fill, static_cast<size_t>(audio_buffer_size - s.audio_fill));
    };
    bool fits = true;
    // A fill of 0 means that no packet is open. An open one starts at the headroom, so its fill is
    // never 0.
    if (s.audio_fill == 0) {
        s.audio_fill = output_headroom;
        byte_sink sink = sink_at_fill();
        const uint16_t sequence = s.std_mode ? s.audio_seq++ : 0;
        write_rtp_header(sink, true, payload_type, sequence, timestamp, s.ssrc_base + audio_ssrc_offset);
        s.audio_packet_pts = pts;
        // Kept until the packet goes out, which for AMR is several calls later; the packet carries
        // the stamp of its first frame.
        s.audio_packet_stamp = stamp;
        s.audio_frames = 0;
        if (stream_type == STREAM_TYPE_AAC && s.aac_generic) {
            // The size takes the upper 13 of 16 bits. 371 bytes give 0x0B (371 >> 5) and 0x98 (the
            // low five bits, 19, times 8).
            const uint32_t size = static_cast<uint32_t>(length - platform::adts_header_bytes);
            sink.wb16(au_headers_length_bits);
            sink.w8(size >> 5);           // AU size, 13 bits ...
            sink.w8((size << 3) & 0xFF);  // ... and AU index 0
        } else if (stream_type == STREAM_TYPE_AMR) {
            sink.w8(amr_cmr);
            // All five entries are written as the packet opens, from the first frame's header
            // byte; the frame data follows on this and the next four calls. A header of 0x3C gives
            // 0xBC four times, then 0x3C.
            for (int i = 0; i < amr_frames_per_packet; ++i) {
                const bool last = i == amr_frames_per_packet - 1;
                sink.w8(last ? frame[0] & ~amr_follow_bit : frame[0] | amr_follow_bit);  // table of contents
            }
        }
        fits = sink.ok();
        s.audio_fill += static_cast<int>(sink.size());
    }
    if (fits && stream_type == STREAM_TYPE_AAC && !s.aac_generic) {
        byte_sink sink = sink_at_fill();
        // The closing byte is always below 255 and is written even when it is 0, since it ends the
        // length: 600 gives FF FF 5A, 510 gives FF FF 00.
        int left = length - platform::adts_header_bytes;  // PayloadLengthInfo
        for (; left >= latm_length_step; left -= latm_length_step) {
            sink.w8(latm_length_step);
        }
        sink.w8(static_cast<uint32_t>(left));
        fits = sink.ok();
        s.audio_fill += static_cast<int>(sink.size());
    }
    // Tests the whole length, header included, so the copies below stay inside the buffer. On
    // overflow the open packet is dropped with any AMR frames gathered in it, and the next frame
    // opens a new one.
    if (!fits || s.audio_fill + length > audio_buffer_size) {
        s.audio_fill = 0;
        s.audio_flush = false;
        trace::line(trace::lifecycle, "any_packer[%d]::write_rtpsample::audio overflow", packer.tag());
        return ZORV_PACKER_AUDIO_OVERFLOW;
    }
    if (stream_type == STREAM_TYPE_AAC) {
        std::copy(frame + platform::adts_header_bytes, frame + length, buffer + s.audio_fill);
        s.audio_fill += length - platform::adts_header_bytes;
        s.audio_flush = true;  // one AAC frame per packet
    } else if (stream_type == STREAM_TYPE_AMR) {
        std::copy(frame + amr_header_byte, frame + length, buffer + s.audio_fill);
        s.audio_fill += length - amr_header_byte;
        s.audio_flush = ++s.audio_frames >= amr_frames_per_packet;
    }
    if (s.audio_flush) {
        ++s.audio_packets;
        const int packet_length = s.audio_fill - output_headroom;
        // The packet is closed before the call below, so the state is ready for the next frame by
        // the time on_packed_data runs.
        s.audio_fill = 0;
        s.audio_flush = false;
        packer.on_packed_data(2, 0, 1, static_cast<int>(s.audio_packet_stamp), 0, buffer, packet_length,
                              output_headroom);
    }
    return 0;
}

// One video packet per fragment of a unit (an H.264 NAL unit, or the whole H.263 or MPEG-4 frame).
struct video_frame_context {
    int stream_type;
    uint32_t timestamp;
    uint32_t stamp;
    uint16_t index = 0;  // packets of the frame so far
};

// Sends a unit whole when it is small enough, otherwise in fragments of nearly equal size.
// last_unit tells that no further unit of the frame follows, which decides the marker.
void write_video_unit(any_packer& packer, rtp_pack_state& s, video_frame_context& c, const uint8_t* unit, int length,
                      bool last_unit) {
    const bool h264 = c.stream_type == STREAM_TYPE_H264;
    if (!h264 && c.stream_type != STREAM_TYPE_H263 && c.stream_type != STREAM_TYPE_MPEG4_VISUAL) {
        return;  // nothing to send for other stream types
    }
    int count = 1;
    int fragment = length;
    uint8_t nal_header = 0;
    // The extra byte allows for the H.264 NAL header, which is taken off before cutting. What
    // remains is then still longer than one unit, so there are at least two fragments and no FU
    // header carries both start and end.
    const bool fragmented = length > s.unit + 1;
    if (fragmented) {
        if (h264) {
            nal_header = unit[0];
            ++unit;
            --length;
        }
        // Rounds up twice to spread the bytes evenly. With a unit of 1400, a NAL unit of 3001
        // bytes leaves 3000 without its header: 3 fragments of 1000, not 1400, 1400 and 200.
        count = (length - 1) / s.unit + 1;
        fragment = std::min((length + count - 1) / count, s.unit);
    }
    for (int i = 0, at = 0; i < count; ++i, at += fragment) {
        const int size = std::min(fragment, length - at);
        const bool first = i == 0;
        const bool last = i == count - 1;
        byte_sink sink(s.video_buffer.get() + output_headroom, static_cast<size_t>(s.video_buffer_size - output_headroom));
        // Outside std mode the numbers start at 0 again with every frame, as the context lives for
        // one frame only.
        const uint16_t sequence = s.std_mode ? s.video_seq++ : c.index;
        write_rtp_header(sink, last && last_unit, video_payload_type, sequence, c.timestamp, s.ssrc_base);
        if (h264 && fragmented) {
            // The original NAL header is split over two bytes: its top three bits go here, its
            // type into the FU header. 0x65 in three fragments gives 0x7C each time, followed by
            // 0x85, 0x05 and 0x45.
            sink.w8((nal_header & nal_nri_mask) | fu_a_type);  // FU indicator
            sink.w8((nal_header & nal_type_mask) | (first ? fu_start : 0) | (last ? fu_end : 0));  // FU header
        } else if (c.stream_type == STREAM_TYPE_H263) {
            sink.bytes(c.index == 0 ? h263_first_header : h263_next_header, 2);
        }
        sink.bytes(unit + at, static_cast<size_t>(size));
        ++c.index;
        if (!sink.ok()) {
            continue;
        }
        ++s.video_packets;
        packer.on_packed_data(2, 0, 2, static_cast<int>(c.stamp), 0, s.video_buffer.get(), static_cast<int>(sink.size()),
                              output_headroom);
    }
}

int write_video(any_packer& packer, rtp_pack_state& s, const uint8_t* frame, int length, int stream_type, int64_t pts,
                zorv_word* info) {
    video_frame_context c{stream_type, rtp_packer::rtp_timestamp(pts, s.video_clock), 0};
    if (info != nullptr) {
        // Filled in before the frame is checked, so a refused frame still reports its timestamp.
        info[0] = static_cast<zorv_word>(c.timestamp);
    }
    if (frame == nullptr || length < 5) {
        return ZORV_PACKER_BAD_FRAME;
    }
    // Comes after the check, so a refused frame leaves the stamp base alone.
    c.stamp = packet_stamp(s, packer.tag(), false, pts);
    if (stream_type == STREAM_TYPE_H264) {
        // Every NAL unit of the frame is sent on its own; the marker closes the frame's last.
        const uint32_t size = static_cast<uint32_t>(length);
        for (uint32_t at = 0; at < size;) {
            // The search begins past the current start code; otherwise it would find that same one
            // again and the loop would not move on. The frame is taken to begin with a start code,
            // whose bytes are skipped unchecked.
            const uint32_t next = next_start_code(frame, size, at + start_code_length);
            const uint32_t begin = s.keep_sync_header ? at : at + start_code_length;
            // Two start codes in a row enclose no unit and send nothing.
            if (next > begin) {
                write_video_unit(packer, s, c, frame + begin, static_cast<int>(next - begin), next >= size);
            }
            at = next;
        }
    } else if (stream_type == STREAM_TYPE_H263) {
        write_video_unit(packer, s, c, frame + h263_dropped_bytes, length - h263_dropped_bytes, true);
    } else {
        write_video_unit(packer, s, c, frame, length, true);
    }
    return 0;
}

}  // namespace

namespace rtp_packer {

// A null config means the defaults. The caller owns the state returned.
std::unique_ptr<rtp_pack_state> create(int tag, const rtp_pack_config* config) {
    const rtp_pack_config defaults;
    const rtp_pack_config& c = config != nullptr ? *config : defaults;
    auto s = std::make_unique<rtp_pack_state>();
    s->std_mode = c.std_mode != 0;
    s->ssrc_base = c.ssrc_base;
    // A configured unit out of bounds is moved to the nearest one: 1500 becomes 1400.
    s->unit = std::clamp(c.unit, min_unit, max_unit);
    s->video_clock = c.video_clock != 0 ? c.video_clock : default_video_clock;
    // The largest packet is an unfragmented H.263 one: 16 bytes of headroom, 12 of RTP header, 2
    // of payload header and unit + 1 of data, so unit + 31 in all.
    s->video_buffer_size = s->unit + video_buffer_extra;
    s->video_buffer = std::make_unique<uint8_t[]>(static_cast<size_t>(s->video_buffer_size));
    s->audio_buffer = std::make_unique<uint8_t[]>(audio_buffer_size);
    trace::line(trace::detail, "any_packer[%d]::rtp::stdmode=%d, rtpunitsize=%d, videotimescale=%u", tag,
                s->std_mode ? 1 : 0, s->unit, s->video_clock);
    return s;
}

// A value above 0 switches an option on, anything else off, with effect from the next frame
// written. Unknown ids change nothing.
int set_option(rtp_pack_state& s, int tag, int id, int value) {
    switch (id) {
        case option_keep_sync_header:
            s.keep_sync_header = value > 0;
            if (s.keep_sync_header) {
                trace::line(trace::detail, "packer[%d]::rtp::keep sync_header", tag);
            }
            break;
        case option_relative_stamps:
            s.relative_stamps = value > 0;
            if (!s.relative_stamps) {
                trace::line(trace::detail, "packer[%d]::rtp::using abs_stamp", tag);
            }
            break;
        case option_aac_generic:
            s.aac_generic = value > 0;
            if (s.aac_generic) {
                trace::line(trace::detail, "packer[%d]::rtp::using aac_mpeg4generic format", tag);
            }
            break;
        default:
            break;
    }
    return -1;
}

int write(any_packer& packer, rtp_pack_state& s, const uint8_t* data, int length, int offset, int media_type,
          int stream_type, int payload_type, int64_t pts_ms, zorv_word* info) {
    // length counts from data + offset, not from data. Null or empty input goes on as a null frame
    // of length 0, for the audio or video path to judge.
    const uint8_t* frame = data != nullptr && length > 0 ? data + offset : nullptr;
    if (frame == nullptr) {
        length = 0;
    }
    if (media_type == 1) {
        return write_audio(packer, s, frame, length, stream_type, payload_type, pts_ms, info);
    }
    if (media_type == 2) {
        return write_video(packer, s, frame, length, stream_type, pts_ms, info);
    }
    return 0;
}

uint32_t rtp_timestamp(int64_t pts_ms, uint32_t clock) {
    // Multiplied in 64 bits, then cut to 32, so the timestamp wraps as RTP expects. 40 ms at 90000
    // Hz gives 3600; at that clock it wraps after about 13 hours.
    return static_cast<uint32_t>(pts_ms * int64_t{clock} / 1000);
}

}  // namespace rtp_packer

// header needs room for 12 bytes and extension for 16; they are separate blocks, which the caller
// places in front of the RTP packet.
void write_media_interleave(uint8_t* header, uint8_t* extension, int media_type, bool key_video, int rtp_length,
                            uint16_t channel_id, uint32_t stamp, uint32_t pts_ms, uint32_t dts_ms) {
    byte_sink h(header, interleave::header_size);
    h.w8(interleave::magic);
    h.w8(media_type == 2 && key_video ? interleave::key_video_channel : interleave::media_channel);
    // An RTP packet of 1000 bytes gives 8 + 16 + 1000 = 1024.
    h.wb16(static_cast<uint32_t>(interleave::counted_header_bytes + interleave::extension_size + rtp_length));
    h.wb32(channel_id);
    h.wb32(stamp);
    byte_sink e(extension, interleave::extension_size);
    e.bytes(interleave::extension_prefix, sizeof interleave::extension_prefix);
    e.w8(static_cast<uint32_t>(media_type));
    e.wb16(0);
    e.wb32(pts_ms);
    e.wb32(dts_ms);
}

// Returns an empty string when there is no media section, or when the text is too long for the
// 16-bit length, that is, above 65527 bytes.
std::string sdp_packet(const std::string& video_section, const std::string& audio_section, uint16_t sequence,
                       uint16_t channel_id) {
    if (video_section.empty() && audio_section.empty()) {
        return {};
    }
    const size_t text_length = interleave::sdp_session.size() + video_section.size() + audio_section.size();
    if (text_length > 0xFFFF - interleave::counted_header_bytes) {
        return {};
    }
    // Leaves the same headroom as the media packets do, so the header starts at byte 16 and the
    // text at byte 28.
    std::string packet(static_cast<size_t>(output_headroom + interleave::header_size), '\0');
    byte_sink h(reinterpret_cast<uint8_t*>(packet.data()) + output_headroom, interleave::header_size);
    h.w8(interleave::magic);
    h.w8(interleave::sdp_channel);
    h.wb16(static_cast<uint32_t>(interleave::counted_header_bytes + text_length));
    h.wb16(sequence);
    h.wb16(channel_id);
    h.wb32(0);
    // May move the string's bytes, which leaves h pointing at the old ones; the header therefore
    // has to be complete by now.
    packet.reserve(packet.size() + text_length);
    // The session lines have to stand before the media sections, as SDP requires.
    packet.append(interleave::sdp_session);
    packet.append(video_section);
    packet.append(audio_section);
    return packet;
}

}  // namespace zorv
