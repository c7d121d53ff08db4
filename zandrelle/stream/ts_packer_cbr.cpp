// The constant-bit-rate variant of the TS packer (option 16). Frames are queued; at every video key
// frame the frames of the finished key interval are planned into the interval's packet budget:
// the interval is cut into PCR units of about 33 ms, each of the same number of packets, led by a
// packet that carries the unit's PCR; frame packets fill the units in write order, a frame that
// does not fit continues in the next interval (no new PES header), and slots left over carry PAT,
// PMT, null, null, null in a repeating cycle. So every interval has the same number of packets per
// ms at the same rate, and the PCR advances by the same step from unit to unit.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "zandrelle/base/trace.h"
#include "zandrelle/stream/ts_packer.h"

namespace zorv::ts_packer {

namespace {

int64_t wire_stamp(int64_t value) { return value & ts::stamp_mask; }

int64_t distance(int64_t a, int64_t b) { return a > b ? a - b : b - a; }

uint8_t* ready_packet(ts_cbr_state& c) {
    c.ready.resize(c.ready.size() + ts::packet_size);
    return c.ready.data() + c.ready.size() - ts::packet_size;
}

// An adaptation-only packet on the PCR PID: no payload, so its continuity counter repeats the last
// one of that PID (ISO/IEC 13818-1 2.4.3.3).
void write_pcr_packet(ts_pack_state& s, int64_t pcr, uint8_t* packet) {
    const int pid = s.psi.pcr_pid[0];
    int last_counter = 0;
    for (int i = 0; i < s.stream_count; ++i) {
        const int at = ts_psi_table::at(0, i);
        if (s.psi.stream_pid[at] == pid) last_counter = (s.psi.stream_continuity[at] + 15) & 0x0F;
    }
    const auto base = static_cast<uint64_t>(wire_stamp(pcr));
    std::memset(packet, ts::stuffing, ts::packet_size);
    packet[0] = ts::sync_byte;
    packet[1] = static_cast<uint8_t>((pid >> 8) & 0x1F);
    packet[2] = static_cast<uint8_t>(pid);
    packet[3] = static_cast<uint8_t>(0x20 | last_counter);  // adaptation field only
    packet[4] = ts::packet_size - ts::header_size - 1;
    packet[5] = ts::pcr_flag;
    packet[6] = static_cast<uint8_t>(base >> 25);
    packet[7] = static_cast<uint8_t>(base >> 17);
    packet[8] = static_cast<uint8_t>(base >> 9);
    packet[9] = static_cast<uint8_t>(base >> 1);
    packet[10] = static_cast<uint8_t>((base & 1) << 7);
    packet[11] = 0;
}

void write_filler(ts_pack_state& s, uint8_t* packet) {
    ts_cbr_state& c = s.cbr_state;
    switch (c.psi_cycle) {
        case 0:
            write_pat(s.psi, packet);
            break;
        case 1:
            write_pmt(s.psi, 0, packet);
            break;
        default:
            write_null_packet(packet);
            break;
    }
    c.psi_cycle = (c.psi_cycle + 1) % 5;
}

// Packets one key interval of this many 90 kHz ticks may carry: the rate's share, taken to the
// nearest multiple of the units, at least four per unit (the PCR packet, the tables of the first
// unit and a frame packet).
int64_t packet_budget(const ts_pack_state& s, int64_t interval_ms, int64_t units) {
    const auto term = [&](int rate) { return static_cast<double>(rate) * static_cast<double>(interval_ms) / 8 / 184000; };
    const double exact = s.rate_a != 0 || s.rate_b != 0 ? term(s.rate_a) + term(s.rate_b) : term(s.cbr_rate);
    const auto per_unit = static_cast<int64_t>(std::llround(exact / static_cast<double>(units)));
    return std::max<int64_t>(4, per_unit) * units;
}

// Plans the queued frames into one interval of interval_ticks from the running clock on.
void plan_interval(ts_pack_state& s, int64_t interval_ticks) {
    ts_cbr_state& c = s.cbr_state;
    const int64_t interval_ms = std::max(ts::cbr_min_interval_ms, interval_ticks / ts::ticks_per_ms);
    interval_ticks = interval_ms * ts::ticks_per_ms;
    const int64_t units = std::max<int64_t>(1, interval_ms / ts::cbr_min_interval_ms);
    const int64_t per_unit = packet_budget(s, interval_ms, units) / units;
    for (int64_t u = 0; u < units; ++u) {
        write_pcr_packet(s, c.clock - s.pcrdelay, ready_packet(c));
        for (int64_t slot = 1; slot < per_unit; ++slot) {
            if (u == 0 && slot <= 2) {
                // Every interval opens with the tables, however full it is.
                if (slot == 1) write_pat(s.psi, ready_packet(c));
                if (slot == 2) write_pmt(s.psi, 0, ready_packet(c));
                continue;
            }
            if (c.queue.empty()) {
                write_filler(s, ready_packet(c));
                continue;
            }
            ts_cbr_frame& f = c.queue.front();
            write_ts_packet(s.psi, 0, f.stream, ts::no_stamp, f.pes.data(), static_cast<int>(f.pes.size()),
                            &f.consumed, ready_packet(c), false);
            if (f.consumed == static_cast<int>(f.pes.size())) c.queue.pop_front();
        }
        // The units share the interval; the last one takes the remainder.
        c.clock += u + 1 < units ? interval_ticks / units : interval_ticks - (units - 1) * (interval_ticks / units);
    }
    if (!c.queue.empty() && c.queue.front().consumed > 0) ++c.overflows;
    ++c.batches;
}

// Plans everything queued, interval after interval from the open key frame (or the first frame).
void plan_all(ts_pack_state& s) {
    ts_cbr_state& c = s.cbr_state;
    if (c.queue.empty()) return;
    if (!c.clock_set) {
        c.clock = c.queue.front().dts;
        c.clock_set = true;
    }
    const int64_t from = c.key_dts >= 0 ? c.key_dts : c.clock;
    const int64_t to = std::max(c.queue.back().dts, s.last_video_dts);
    plan_interval(s, std::max<int64_t>(0, to - from) + ts::cbr_pcr_unit);
    while (!c.queue.empty()) plan_interval(s, ts::cbr_tail_interval);
}

void drain(any_packer& packer, ts_pack_state& s) {
    ts_cbr_state& c = s.cbr_state;
    const int value = static_cast<int>(c.clock / ts::ticks_per_ms);
    for (size_t at = 0; at < c.ready.size(); at += ts::packet_size) {
        std::memcpy(next_packet(packer, s, value), c.ready.data() + at, ts::packet_size);
        ++c.packets;
    }
    c.ready.clear();
    if (s.out_fill >= ts::block_size) hand_over(packer, s, value);
}

// An audio frame far from the video clock is not queued: false, with its line.
bool audio_in_step(ts_pack_state& s, int64_t dts) {
    ts_cbr_state& c = s.cbr_state;
    if (s.last_video_dts < 0) return true;
    if (distance(dts, s.last_video_dts - s.pcrdelay) > ts::cbr_audio_pcr_window) {
        trace::line(trace::detail, "!packer::ts::abort audio_frame for DTS/PCR mismatch");
    } else if (distance(dts, s.last_video_dts) > ts::cbr_audio_drift) {
        trace::line(trace::detail, "!packer::ts::clear audio_frame for PTS drift, dts=%lld", static_cast<long long>(dts));
    } else {
        return true;
    }
    ++c.mismatches;
    return false;
}

// A video frame: a DTS jump breaks the plan; a key frame closes the open interval.
void on_video(ts_pack_state& s, int64_t dts, bool key) {
    ts_cbr_state& c = s.cbr_state;
    if (s.last_video_dts >= 0 && distance(dts, s.last_video_dts) > ts::cbr_timer_break) {
        trace::line(trace::detail, "] packer::ts::detect Timer break, dts=%lld", static_cast<long long>(dts));
        plan_all(s);
        c.key_dts = ts::no_stamp;
        c.clock_set = false;
        c.wait_frames = s.prepframes;
    }
    s.last_video_dts = dts;
    if (!key || c.wait_frames > 0) return;
    if (c.key_dts >= 0) {
        plan_interval(s, dts - c.key_dts);
    } else if (!c.clock_set) {
        c.clock = dts;
        c.clock_set = true;
    }
    c.key_dts = dts;
}

void queue_frame(ts_pack_state& s, ts_cbr_frame&& f) {
    ts_cbr_state& c = s.cbr_state;
    if (static_cast<int>(c.queue.size()) >= ts::cbr_queue_limit) {
        trace::line(trace::detail, "packer::ts::q_cacu overflow");
        ++c.overflows;
        c.queue.pop_front();
    }
    c.queue.push_back(std::move(f));
}

// Queues a written frame (a continuation part joins the frame before it), or drops it.
void queue_written(ts_pack_state& s, const uint8_t* payload, int length, int media_type, const zorv_word* info) {
    ts_cbr_state& c = s.cbr_state;
    const int stream = stream_of(s, media_type, info);
    const bool video = media_type == 2;
    const bool video_dts = video && s.no_video_dts == 0;
    const int64_t pts = wire_stamp(static_cast<int64_t>(info[ts::info_pts]));
    const int64_t dts = video ? wire_stamp(static_cast<int64_t>(info[ts::info_dts])) : pts;
    const int header_data = (video_dts ? 2 : 1) * ts::pes_stamp_size;
    if (stream < 0) return;
    if (!video && length > ts::pes_max_length - ts::pes_length_after_field - header_data) {
        trace::line(trace::detail, "packer::ts::pesize too large");
        return;
    }
    if ((info[ts::info_part] & 1) != 0 && !c.queue.empty() && c.queue.back().stream == stream) {
        c.queue.back().pes.insert(c.queue.back().pes.end(), payload, payload + length);
        return;
    }
    if (video) on_video(s, dts, (info[ts::info_key] & 1) != 0);
    if (!video && !audio_in_step(s, dts)) return;
    ts_cbr_frame f;
    f.stream = stream;
    f.dts = dts;
    f.pes.resize(static_cast<size_t>(ts::pes_fixed_header + header_data + length));
    const int header_length = write_pes_header(f.pes.data(), s.psi.pes_stream_id[ts_psi_table::at(0, stream)],
                                               video ? 0 : length, pts, video_dts ? dts : ts::no_stamp);
    if (length > 0) std::memcpy(f.pes.data() + header_length, payload, static_cast<size_t>(length));
    queue_frame(s, std::move(f));
}

}  // namespace

int write_cbr(any_packer& packer, ts_pack_state& s, const uint8_t* payload, int length, int media_type,
              const zorv_word* info) {
    ts_cbr_state& c = s.cbr_state;
    if (!c.started) {
        s.input_pcr = 0;
        s.video_pesize = 0;
        c.started = true;
    }
    if (c.wait_frames > 0) --c.wait_frames;
    queue_written(s, payload, length, media_type, info);
    if (++c.writes % ts::cbr_drain_every == 0) drain(packer, s);
    return 0;
}

void close_cbr(any_packer& packer, ts_pack_state& s) {
    ts_cbr_state& c = s.cbr_state;
    plan_all(s);
    drain(packer, s);
    hand_over(packer, s, static_cast<int>(c.clock / ts::ticks_per_ms));
    trace::line(trace::detail, "packer::ts::package=%lld, batch=%lld, overf=%lld, mismatch=%lld",
                static_cast<long long>(c.packets), static_cast<long long>(c.batches),
                static_cast<long long>(c.overflows), static_cast<long long>(c.mismatches));
}

}  // namespace zorv::ts_packer
