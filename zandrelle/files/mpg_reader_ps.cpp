// The program-stream path of mpg_reader::read_packet: start code to start code, audio PES payloads
// as they are, video cut into units at start codes.
#include <cstring>

#include "zandrelle/base/trace.h"
#include "zandrelle/codec/h264_bits.h"
#include "zandrelle/files/mpg_reader.h"

namespace zorv {

namespace {

// Sentinel for "the PES header gave no such stamp"; zero could not serve, since zero is a possible
// stamp.
constexpr uint64_t no_stamp = UINT64_MAX;
// Highest value of the 16-bit PES length field plus the 6 bytes in front of its count: prefix,
// stream id and the field itself. It bounds the second peek in read_ps.
constexpr int pes_longest = 0xFFFF + 6;

int find_prefix(const uint8_t* data, int length) {
    // Stops while three bytes remain, so a prefix cut off by the end of the buffer is not found;
    // the scan in read_ps allows for that.
    for (int i = 0; i + 3 <= length; ++i) {
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
            return i;
        }
    }
    return -1;
}

// For these types cut_video_unit holds back a piece without the pattern 0x00000101 and joins it to
// the piece that follows. Pieces of other types go out singly.
bool has_slice_rule(int stream_type) { return stream_type == 1 || stream_type == 2 || stream_type == 16; }

}  // namespace

void mpg_reader::restart_ps() {
    accumulated_.clear();
    accumulated_base_ = 0;
    examined_ = 0;
    ps_stamps_.clear();
    held_.clear();
    held_stamped_ = false;
    held_delivered_ = false;
    ps_skip_ = 0;
    // Stands only until the first video PES, which sets its own type before its payload is cut.
    video_stream_type_ = 2;
    ps_pes_state_reset(ps_state_, true);
}

// Stores the pointer without copying the bytes, so the buffer behind it must stay unchanged until
// the next read. read_ps and cut_video_unit therefore put off their clean-up to the next call.
void mpg_reader::ps_deliver(mpg_packet& out, const uint8_t* data, int length, int stream_id, int stream_type,
                            uint64_t pts, uint64_t dts, bool stamped) {
    out.word[mpg::data] = reinterpret_cast<intptr_t>(data);
    out.word[mpg::length] = length;
    out.word[mpg::kind] = mpg::kind_data;
    out.word[mpg::offset] = 0;
    out.word[mpg::pid] = 0;
    out.word[mpg::stream_id] = stream_id;
    out.word[mpg::stream_type] = stream_type;
    out.word[mpg::changed] = 0;
    out.word[mpg::progress] = -1;
    out.word[mpg::caller_owns] = 0;
    // Without a stamp both stamp words keep what the caller had in them. With a PTS but no DTS,
    // the DTS goes out as 0.
    if (stamped) {
        set_mpg_stamp(out, mpg::pts, pts);
        set_mpg_stamp(out, mpg::dts, dts == no_stamp ? 0 : dts);
    }
}

// Delivers at most one unit, from one start code up to the next. examined_ is the offset in
// accumulated_ up to which bytes are finished with, and accumulated_base_ is the stream position
// of its first byte. False means that more input is needed or, at the end, that nothing is left.
bool mpg_reader::cut_video_unit(mpg_packet& out, bool at_end) {
    if (examined_ > 0) {
        // These bytes may have been delivered by the previous call, so they are erased only now.
        // With base 1000 and examined_ 300 the base becomes 1300, and stamps whose range ends at
        // or before 1300 are dropped.
        accumulated_.erase(accumulated_.begin(), accumulated_.begin() + examined_);
        accumulated_base_ += static_cast<uint64_t>(examined_);
        examined_ = 0;
        while (!ps_stamps_.empty() && ps_stamps_.front().end <= accumulated_base_) {
            ps_stamps_.pop_front();
        }
    }
    const int size = static_cast<int>(accumulated_.size());
    const uint8_t* data = accumulated_.data();
    const int type = video_stream_type_;
    // The stamps of the PES whose payload holds the offset, when no earlier unit took them (a PES
    // header's stamps belong to the first unit that begins in its payload).
    auto lookup = [&](int at, ps_stamp* found) {
        const uint64_t where = accumulated_base_ + static_cast<uint64_t>(at);
        for (ps_stamp& s : ps_stamps_) {
            if (s.begin <= where && where < s.end) {
                if (s.used) {
                    return false;
                }
                s.used = true;
                *found = s;
                return true;
            }
        }
        return false;
    };
    for (;;) {
        const int start = examined_;
        if (size - start <= 8 && !at_end) {
            return false;
        }
        const int d = size - start > 0 ? find_start_code(type, data, size - start, start) : -1;
        if (d < 0) {
            // Keeps the last three bytes, which may be the beginning of a start code still
            // incomplete: with size 100 and nothing found, the next search begins at 97.
            examined_ = at_end ? size : (size - 3 > start ? size - 3 : start);
            return false;
        }
        if (!at_end && size - d < 9) {
            examined_ = d;
            return false;
        }
        int c = size - (d + 4) > 0 ? find_start_code(type, data, size - (d + 4), d + 4) : -1;
        if (c < 0) {
            if (!at_end) {
                // The unit has no end yet. Its beginning is kept, and the search starts again from
                // there once more payload has arrived.
                examined_ = d;
                return false;
            }
            // At the end of the stream the end of the data closes the last unit.
            c = size;
        }
        if (has_slice_rule(type) && find_start_pattern(data + d, c - d, 4, 0x00000101u, 0xFFFFFFFFu) < 0 &&
            c < size) {
            if (held_.empty()) {
                // The joined unit takes the stamp at its first held piece, not at the piece that
                // completes it.
                held_stamped_ = lookup(d, &held_stamp_);
            }
            // Copied out because the bytes in accumulated_ are erased on the next call, perhaps
            // before the joined unit is complete.
            held_.insert(held_.end(), data + d, data + c);
            examined_ = c;
            continue;
        }
        ps_stamp stamp;
        bool stamped = false;
        if (!held_.empty() && held_stamped_) {
            stamp = held_stamp_;
            stamped = true;
        } else {
            stamped = lookup(d, &stamp);
        }
        const uint64_t dts = stamp.has_dts ? stamp.dts : no_stamp;
        if (!held_.empty()) {
            held_.insert(held_.end(), data + d, data + c);
            ps_deliver(out, held_.data(), static_cast<int>(held_.size()), 0xE0, type, stamp.pts, dts, stamped);
            // held_ now backs the delivered pointer, so read_ps empties it at the start of its
            // next call.
            held_delivered_ = true;
        } else {
            ps_deliver(out, data + d, c - d, 0xE0, type, stamp.pts, dts, stamped);
        }
        examined_ = c;
        return true;
    }
}

// Handles at most one PES packet per call. A return of 0 promises no packet: when only payload was
// gathered or a packet was skipped, out stays as the caller passed it, so callers clear it first
// and test its data word.
int mpg_reader::read_ps(mpg_packet& out) {
    if (held_delivered_) {
        held_.clear();
        held_stamped_ = false;
        held_delivered_ = false;
    }
    if (ps_skip_ > 0) {
        // The audio payload delivered last time lay in the peeked window, so the stream moves past
        // it only now.
        advance_by(ps_skip_);
        ps_skip_ = 0;
    }
    if (ended_) {
        return -1;
    }
    if (cut_video_unit(out, false)) {
        return 0;
    }
    const uint8_t* w = nullptr;
    int n = stream_peek(&w, mpg::ps_window);
    for (;;) {
        if (n < 0) {
            trace::prefixed(trace::detail, "mpg_reader::PS::stream_peek fail_#1");
            return -1;
        }
        if (n < 4) {
            // Fewer than four bytes left counts as the end. Each call then flushes one more unit,
            // and ended_ is set only when none remains.
            if (cut_video_unit(out, true)) {
                return 0;
            }
            ended_ = true;
            trace::prefixed(trace::detail, "mpg_reader::PS::read over");
            return -1;
        }
        const int i = find_prefix(w, n);
        if (i >= 0) {
            advance_by(i);
            break;
        }
        trace::prefixed(trace::detail, "mpg_reader::PS::scan SYNC fail");
        // The last two bytes stay because they may be the 00 00 of a prefix that continues in the
        // next window.
        advance_by(n - 2);
        n = stream_peek(&w, mpg::ps_window);
    }
    // The window is peeked again so that w begins at the prefix and the parser gets as many bytes
    // as possible.
    n = stream_peek(&w, mpg::ps_window);
    uint64_t pts = no_stamp;
    uint64_t dts = no_stamp;
    ps_pes_state_reset(ps_state_, false);
    int r = ps_parse_pes(ps_state_, w, n, &pts, &dts);
    if (r == -3 && ps_state_.packet_length > n && ps_state_.packet_length <= pes_longest) {
        n = stream_peek(&w, ps_state_.packet_length);  // a packet longer than the window, peeked whole
        // The first attempt may have left partial values in the state, so the second parse starts
        // from a reset one too.
        ps_pes_state_reset(ps_state_, false);
        r = n < 0 ? -1 : ps_parse_pes(ps_state_, w, n, &pts, &dts);
    }
    if (r < 0) {
        trace::prefixed(trace::detail, "mpg_reader::PS::ps_read fail, r=%d", r);
        // Steps over the prefix itself; otherwise the next call would find the same one and fail
        // again.
        advance_by(3);  // skip what cannot be parsed
        return 0;
    }
    // r is the offset of the payload: packet_length 2048 and r 14 leave 2034 bytes. Without a
    // packet length only the header is passed.
    int length = ps_state_.packet_length > 0 ? ps_state_.packet_length : r;
    if (length > n) {
        length = n;
    }
    if (ps_state_.kind == 1 && length > r) {
        ps_deliver(out, w + r, length - r, 0xC0, ps_state_.stream_type, pts, dts, pts != no_stamp);
        ps_skip_ = length;
        return 0;
    }
    if (ps_state_.kind == 2 && length > r) {
        if (accumulated_.size() > static_cast<size_t>(mpg::ps_max_accumulated)) {
            trace::prefixed(trace::detail, "mpg_reader::PS::psbuff overflow");
            // The base still moves on by the discarded bytes, so stream positions keep rising.
            accumulated_base_ += accumulated_.size();
            accumulated_.clear();
            examined_ = 0;
            ps_stamps_.clear();
            held_.clear();
        }
        video_stream_type_ = ps_state_.stream_type;
        if (pts != no_stamp) {
            ps_stamp stamp;
            // The range is in stream positions, which stay valid when accumulated_ is erased from
            // the front: base 1000, 300 bytes gathered and 2000 of payload give 1300 up to but
            // excluding 3300.
            stamp.begin = accumulated_base_ + accumulated_.size();
            stamp.end = stamp.begin + static_cast<uint64_t>(length - r);
            stamp.pts = pts;
            stamp.dts = dts;
            stamp.has_dts = dts != no_stamp;
            ps_stamps_.push_back(stamp);
        }
        // Copied before advance_by, after which w can no longer be relied on.
        accumulated_.insert(accumulated_.end(), w + r, w + length);
        advance_by(length);
        // The result is not needed: out is filled if this payload completed a unit, and 0 is
        // returned either way.
        cut_video_unit(out, false);
        return 0;
    }
    advance_by(length);
    return 0;
}

}  // namespace zorv
