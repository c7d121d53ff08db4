/*
 * Turns frames into MPEG-TS packets and passes them on in blocks. write shifts the stamps in the
 * caller's record, then takes the constant-bit-rate path or write_default, where decide_psi may
 * put out PAT and PMT before the frame gets its PES header and is cut into packets. Both paths and
 * the tables draw their room from next_packet, which fills the one out buffer of the state. A full
 * block leaves only when another packet needs room, so the last one waits for close or the flush
 * option.
 */
#include "zandrelle/stream/ts_packer.h"

#include <algorithm>
#include <cstring>

#include "zandrelle/base/trace.h"

namespace zorv {

namespace ts_packer {

namespace {

int64_t stamp(const zorv_word* info, int word) { return static_cast<int64_t>(info[word]); }

// A stamp as its 33 bits carry it: every stamp the packer writes is present, whatever its value.
int64_t wire_stamp(int64_t value) { return value & ts::stamp_mask; }

// Every stamp is raised by 2 s (0 is a stamp too); shift_once raises PTS and DTS of one frame alone.
void shift_stamps(ts_pack_state& s, zorv_word* info) {
    // The one-off shift is used up here and leaves the PCR word alone. It also replaces the
    // regular shift for this frame, so the two never add up.
    if (s.shift_once) {
        s.shift_once = false;
        info[ts::info_pts] += ts::stamp_shift;
        info[ts::info_dts] += ts::stamp_shift;
        return;
    }
    if (s.pcrdelay != 0) {
        for (const int word : {ts::info_pcr, ts::info_pts, ts::info_dts}) {
            info[word] += ts::stamp_shift;
        }
    }
}

// The stamp that orders video: its DTS, or its PTS when the packer writes no video DTS.
int64_t video_clock_stamp(const ts_pack_state& s, const zorv_word* info) {
    return s.no_video_dts != 0 ? stamp(info, ts::info_pts) : stamp(info, ts::info_dts);
}

// Runs before the frame's own packets are written, so the tables precede the frame that caused
// them. Audio and video share last_psi_ms: tables sent for one also restart the interval of the
// other.
void decide_psi(any_packer& packer, ts_pack_state& s, int media_type, const zorv_word* info, int value) {
    if (s.force_psi != 0) {
        s.force_psi = 0;
        s.last_psi_ms = (media_type == 2 ? video_clock_stamp(s, info) : stamp(info, ts::info_pts)) / ts::ticks_per_ms;
        // The PAT and PMT go in front of the packets already pending.
        uint8_t pending[ts::out_area_size];
        // write_psi fills out from its start again, so the pending packets must be copied away
        // first. With 7 pending, the two tables and 5 old packets make a block that is handed
        // over, and 2 old packets stay pending.
        const int fill = s.out_fill;
        std::memcpy(pending, s.out, static_cast<size_t>(fill));
        s.out_fill = 0;
        write_psi(packer, s, value);
        for (int at = 0; at < fill; at += ts::packet_size) {
            std::memcpy(next_packet(packer, s, value), pending + at, ts::packet_size);
        }
        return;
    }
    const bool video = media_type == 2;
    const int64_t now = (video ? video_clock_stamp(s, info) : stamp(info, ts::info_pts)) / ts::ticks_per_ms;
    const int64_t interval = video ? ts::video_psi_interval_ms : ts::audio_psi_interval_ms;
    const bool key = video && (info[ts::info_key] & 1) != 0;
    // Tables are due at the start, at each video key frame, after the interval, and when time
    // jumps back. The step-back margin keeps the small differences between interleaved audio and
    // video stamps from counting as a jump.
    if (s.last_psi_ms < 0 || key || now + ts::psi_step_back_ms < s.last_psi_ms || now > s.last_psi_ms + interval) {
        s.last_psi_ms = now;
        write_psi(packer, s, value);
    }
}


// The PCR runs behind the stamp by pcrdelay: a DTS of 270000 with a delay of 18000 ticks (200 ms)
// gives 252000. A stamp not above the delay is used as it is, since a negative difference would be
// masked into a value near the top of the 33-bit range.
int64_t video_pcr(const ts_pack_state& s, const zorv_word* info) {
    if (s.input_pcr != 0) return wire_stamp(stamp(info, ts::info_pcr));
    const int64_t base = video_clock_stamp(s, info);
    return wire_stamp(base > s.pcrdelay ? base - s.pcrdelay : base);
}

// Audio supplies the PCR from its PTS only when it is the sole stream; otherwise no_stamp makes
// write_ts_packet leave the PCR field out.
int64_t audio_pcr(const ts_pack_state& s, const zorv_word* info) {
    if (s.input_pcr != 0) return wire_stamp(stamp(info, ts::info_pcr));
    return s.stream_count == 1 ? wire_stamp(stamp(info, ts::info_pts)) : ts::no_stamp;
}

int write_default(any_packer& packer, ts_pack_state& s, uint8_t* data, int length, int offset, int media_type,
                  zorv_word* info) {
    const bool video = media_type == 2;
    const int value = static_cast<int>(stamp(info, ts::info_pts) / ts::ticks_per_ms);
    s.last_value = value;
    // This comes before the stream lookup and the size check, so a frame that is then dropped can
    // still have sent the tables.
    decide_psi(packer, s, media_type, info, value);
    if (s.input_pcr == 0) info[ts::info_pcr] = 0;
    const int stream = stream_of(s, media_type, info);
    if (stream < 0) return 0;
    const int64_t pts = wire_stamp(stamp(info, ts::info_pts));
    const int64_t dts = video && s.no_video_dts == 0 ? wire_stamp(stamp(info, ts::info_dts)) : ts::no_stamp;
    const int header_data = (dts >= 0 ? 2 : 1) * ts::pes_stamp_size;
    // An unbounded PES packet carries 0 in its length field, which the standard allows only for
    // video in a transport stream. A bounded one must fit the 16-bit field together with the
    // header bytes that follow it.
    const bool bounded = !video || s.video_pesize > 0;
    if (bounded && length > ts::pes_max_length - ts::pes_length_after_field - header_data) {
        trace::line(trace::detail, "packer::ts::pesize too large");
        return 0;
    }
    if (video && dts >= 0) s.last_video_dts = dts;
    // The PES header goes into the headroom, right in front of the payload.
    const int header_length = ts::pes_fixed_header + header_data;
    // The header takes 14 bytes with a PTS and 19 with PTS and DTS, so the 20 bytes that write
    // insists on are enough. Whatever the caller had there is overwritten.
    uint8_t* pes = data + offset - header_length;
    write_pes_header(pes, s.psi.pes_stream_id[ts_psi_table::at(0, stream)], bounded ? length : 0, pts, dts);
    const int pes_length = header_length + length;
    int consumed = 0;
    bool first = true;
    // A 400-byte video PES packet becomes three TS packets: 176 bytes beside the PCR, 184 bytes,
    // then 40 bytes behind stuffing. Video gives its PCR to the first packet only, while audio_pcr
    // is asked for each one.
    while (consumed < pes_length) {
        int64_t pcr = ts::no_stamp;
        if (video && first) pcr = video_pcr(s, info);
        if (!video) pcr = audio_pcr(s, info);
        write_ts_packet(s.psi, 0, stream, pcr, pes, pes_length, &consumed, next_packet(packer, s, value), false);
        first = false;
    }
    return 0;
}

}  // namespace

// Video is expected first or last in the configured order. With video first and 3 streams, audio
// track 0 maps to index 2 and track 1 to index 1; with video last, the track number is the index.
// Negative tracks count as 0.
int stream_of(const ts_pack_state& s, int media_type, const zorv_word* info) {
    const int track = std::max<int>(0, static_cast<int>(info[ts::info_track]));
    const bool video_first = s.psi.pes_stream_id[ts_psi_table::at(0, 0)] == ts::pes_video;
    int index = 0;
    if (video_first) {
        index = media_type == 2 ? 0 : s.stream_count - 1 - track;
    } else {
        index = media_type == 2 ? s.stream_count - 1 : track;
    }
    return index >= 0 && index < s.stream_count ? index : -1;
}

void hand_over(any_packer& packer, ts_pack_state& s, int value) {
    if (s.out_fill == 0) return;
    // The callback gets the out buffer itself, and the next packet overwrites it from the start.
    packer.on_packed_data(ZORV_PACKER_MPEG_TS, 0, 0, value, 0, s.out, s.out_fill, 0);
    s.out_fill = 0;
}

// Room for one packet in out; a full block of 7 is handed over first.
uint8_t* next_packet(any_packer& packer, ts_pack_state& s, int value) {
    // A block handed over here goes out with the value of the frame that needs the room, not of
    // the frame that filled it. The returned 188 bytes already count as filled, so the caller must
    // write them all.
    if (s.out_fill >= ts::block_size) hand_over(packer, s, value);
    uint8_t* packet = s.out + s.out_fill;
    s.out_fill += ts::packet_size;
    return packet;
}

void write_psi(any_packer& packer, ts_pack_state& s, int value) {
    write_pat(s.psi, next_packet(packer, s, value));
    write_pmt(s.psi, 0, next_packet(packer, s, value));
}

std::unique_ptr<ts_pack_state> create(int, int count, const ts_stream_config* entries) {
    if (entries == nullptr || count < 1) return nullptr;
    auto s = std::make_unique<ts_pack_state>();
    s->stream_count = std::min(count, ts::max_packer_streams);
    trace::line(trace::detail, "any_packer::create_tspacker::streams=%d", s->stream_count);
    int types[ts::max_packer_streams] = {};
    int ids[ts::max_packer_streams] = {};
    int tags[ts::max_packer_streams] = {};
    uint32_t values[ts::max_packer_streams] = {};
    int pcr_stream = -1;
    for (int i = 0; i < s->stream_count; ++i) {
        ids[i] = static_cast<int>(entries[i].id_flags & ts::entry_stream_id_mask);
        types[i] = entries[i].stream_type;
        const bool pcr = (entries[i].id_flags & ts::entry_pcr_flag) != 0;
        if (pcr) pcr_stream = i;
        trace::line(trace::detail, "streamid[%d]=%d, streamtype[%d]=%d%s", i, ids[i], i, types[i],
                    pcr ? " as PCR" : "");
        // These two travel as private PES streams, so the registration descriptor is what tells a
        // receiver the codec. The trace above still shows the configured id and type.
        if (types[i] == ts::stream_type_ac3 || types[i] == ts::stream_type_dts) {
            tags[i] = ts::registration_descriptor;
            values[i] = types[i] == ts::stream_type_ac3 ? ts::ac3_registration : ts::dts_registration;
            ids[i] = ts::pes_private_1;
            types[i] = ts::stream_type_private_pes;
        }
    }
    if (!ts_psi_table_setup(s->psi, 0, s->stream_count, ts::default_pmt_pid, pcr_stream, types, ids, tags, values)) {
        trace::line(trace::lifecycle, "any_packer::create_tspacker::PMT does not fit one packet");
        return nullptr;
    }
    return s;
}

// A result of -1 does not mean that nothing happened: prepframes, shift_once, the two rates, the
// program number and flush take effect and still return it.
int set_option(any_packer& packer, ts_pack_state& s, int id, int value) {
    ts_psi_table& psi = s.psi;
    switch (id) {
        case ts::option_video_pesize:
            trace::line(trace::detail, "packer::ts::video_pesize=%d", value);
            if (value < 0) return -1;
            s.video_pesize = value;
            return 0;
        case ts::option_pcrdelay:
            trace::line(trace::detail, "packer::ts::pcrdelay=%d", value);
            if (value == -1) return -1;
            // Kept in 90 kHz ticks, so 200 ms becomes 18000. A delay of 0 also turns off the
            // regular shift in shift_stamps.
            s.pcrdelay = value * static_cast<int>(ts::ticks_per_ms);
            return 0;
        case ts::option_no_video_dts:
            if (value > 0) trace::line(trace::detail, "packer::ts::no DTS for video");
            s.no_video_dts = value;
            return 0;
        case ts::option_input_pcr:
            if (value > 0) trace::line(trace::detail, "packer::ts::input has PCR");
            s.input_pcr = value;
            return 0;
        case ts::option_prepframes:
            trace::line(trace::detail, "packer::ts::prepframes=%d", value);
            if (value > 0) s.prepframes = value;
            return -1;
        case ts::option_shift_once:
            s.shift_once = value > 0;
            return -1;
        case ts::option_rate_a:
            if (value != 0) s.rate_a = value;
            return -1;
        case ts::option_rate_b:
            if (value != 0) s.rate_b = value;
            return -1;
        case ts::option_cbr:
            if (value <= 0) return -1;
            s.cbr = true;
            // Rounds to the nearest multiple of 32, halves upwards: 1000 becomes 992 and 1008
            // becomes 1024.
            s.cbr_rate = (value + 16) & ~31;
            trace::line(trace::detail, "packer::ts::open CBR_mode, cbr_rate=%d:%d/%d", s.cbr_rate, s.rate_a, s.rate_b);
            return 0;
        case ts::option_force_psi:
            s.force_psi = value;
            return 0;
        case ts::option_pmt_pid:
            if (value <= 0) return -1;
            psi.pmt_pid = value;
            psi.program_pmt_pid[0] = value;
            return 0;
        case ts::option_video_pid:
        case ts::option_audio_pid:
            if (value <= 0) return -1;
            // Only the first two streams are searched. Whatever lacks the video PES id counts as
            // audio, including AC-3 and DTS that create moved to the private id.
            for (int i = 0; i < std::min(2, s.stream_count); ++i) {
                const int at = ts_psi_table::at(0, i);
                const bool video = psi.pes_stream_id[at] == ts::pes_video;
                if (video != (id == ts::option_video_pid)) continue;
                psi.stream_pid[at] = value;
                // The PCR travels in the video packets, so the PID announced for it in the PMT has
                // to move along.
                if (video) psi.pcr_pid[0] = value;
                return 0;
            }
            return -1;
        case ts::option_program_number:
            trace::line(trace::detail, "packer::ts::program_number=%d", value);
            if (value > 0) psi.program_number[0] = value;
            return -1;
        case ts::option_flush:
            // Pushes out the packets in out only; frames queued by the constant-bit-rate variant
            // stay queued.
            hand_over(packer, s, s.cbr ? static_cast<int>(s.cbr_state.clock / ts::ticks_per_ms) : s.last_value);
            return -1;
        default:
            return -1;
    }
}

int write(any_packer& packer, ts_pack_state& s, uint8_t* data, int length, int offset, int media_type,
          zorv_word* info) {
    if (data == nullptr) return s.cbr ? 0 : -2;
    if (info == nullptr) return -3;
    if (offset < ts::min_headroom) return -4;
    if (length < 0) return -2;
    // Comes after the checks so that a refused frame keeps its stamps. A record passed in twice is
    // shifted twice.
    shift_stamps(s, info);
    if (s.cbr) return write_cbr(packer, s, data + offset, length, media_type, info);
    return write_default(packer, s, data, length, offset, media_type, info);
}

int close(any_packer& packer, ts_pack_state& s) {
    if (s.cbr) {
        close_cbr(packer, s);
        return 0;
    }
    hand_over(packer, s, s.last_value);
    return 0;
}

}  // namespace ts_packer

}  // namespace zorv
