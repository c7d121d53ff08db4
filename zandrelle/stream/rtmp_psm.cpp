/*
 * Runs the receiving side of an RTMP connection, from the handshake to complete messages. Received
 * bytes are appended to input_ in slices, and process_input hands them to a step chosen by state_;
 * a step consumes bytes, changes state, or reports that it needs more. After the handshake,
 * remaining_, expect_continuation_ and chunk_left_ decide what comes next: a header starts a
 * message, payload fills message_, a continuation header leads to the next chunk, and a finished
 * message goes to on_packet. A protocol error only marks the connection broken; on_rtmp_data frees
 * the buffers once the steps have returned.
 */
#include "zandrelle/stream/rtmp_psm.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <random>

#include "platform/clock/clock.h"
#include "zandrelle/base/byte_reader.h"
#include "zandrelle/base/trace.h"

namespace zorv {

namespace {

// Relaxed access is enough because the level guards no other data: a thread that still sees the
// old value merely traces at the old level.
std::atomic<int> trace_threshold{trace::dump};

// The basic header: the format in the top two bits of the first byte, then the chunk stream id in
// its low six bits, or in one (low six bits 0) or two (low six bits 1) more bytes, less 64.
constexpr uint8_t chunk_stream_bits = 0x3F;
constexpr int chunk_stream_id_in_one_more_byte = 0;
constexpr int chunk_stream_id_in_two_more_bytes = 1;
constexpr int chunk_stream_id_offset = 64;

int chunk_format_of(uint8_t first) { return first >> 6; }

// The first byte alone gives the size, so read_header knows how much to wait for before
// chunk_stream_of touches the second and third byte.
int basic_header_bytes(uint8_t first) {
    switch (first & chunk_stream_bits) {
        case chunk_stream_id_in_one_more_byte:
            return 2;
        case chunk_stream_id_in_two_more_bytes:
            return 3;
        default:
            return 1;
    }
}

// The two-byte form is little-endian: 01 02 01 gives 1 * 256 + 2 + 64 = 322, while 00 0A gives 10
// + 64 = 74 and C3 gives 3. All basic_header_bytes(p[0]) bytes must be present.
int chunk_stream_of(const uint8_t* p) {
    switch (p[0] & chunk_stream_bits) {
        case chunk_stream_id_in_one_more_byte:
            return p[1] + chunk_stream_id_offset;
        case chunk_stream_id_in_two_more_bytes:
            return p[2] * 256 + p[1] + chunk_stream_id_offset;
        default:
            return p[0] & chunk_stream_bits;
    }
}

// The message header at m of a chunk of the header's format, over what the chunk stream's last
// header (null for a new chunk stream) leaves to it: formats up to 2 carry the time field, up to 1
// the length and type id, 0 the message stream id, and only there is the time field absolute.
// Returns the time field (0 for format 3).
uint32_t read_message_header(const uint8_t* m, const rtmp_chunk_header* last, rtmp_chunk_header& header) {
    // The inherited values go in first, so that the fields this format carries overwrite them
    // below.
    if (last != nullptr) {
        header.length = last->length;
        header.type_id = last->type_id;
        header.stream_id = last->stream_id;
    }
    uint32_t time_field = 0;
    if (header.format <= rtmp::format_time_only) {
        time_field = rb24(m);
    }
    if (header.format <= rtmp::format_same_stream) {
        header.length = static_cast<int32_t>(rb24(m + 3));
        header.type_id = m[6];
    }
    if (header.format == rtmp::format_full) {
        // The message stream id is the one little-endian field of the header; time and length are
        // big-endian.
        header.stream_id = static_cast<int32_t>(rl32(m + 7));
        header.timestamp = static_cast<int32_t>(time_field);
    }
    return time_field;
}

// The extended timestamp follows a 0xFFFFFF time field, and a format-3 header whose chunk stream
// last announced one. Its value is not used.
bool has_extended_timestamp(int format, uint32_t time_field, bool last_announced_one) {
    return format <= rtmp::format_time_only ? time_field == rtmp::extended_time_marker : last_announced_one;
}

}  // namespace

int rtmp_trace_threshold() { return trace_threshold.load(std::memory_order_relaxed); }
void set_rtmp_trace_threshold(int level) { trace_threshold.store(level, std::memory_order_relaxed); }

// The time is read directly because a virtual call from a constructor would not reach a derived
// class's wall_clock_seconds.
rtmp_psm::rtmp_psm() : last_ack_time_(std::time(nullptr)) {
    // During the handshake fewer than 3073 bytes can be left over when the next slice is appended,
    // so this capacity spares input_ from growing then.
    input_.reserve(rtmp::handshake_s0s1s2 + rtmp::input_slice);
}

rtmp_psm::~rtmp_psm() = default;

std::time_t rtmp_psm::wall_clock_seconds() const { return std::time(nullptr); }

// Counts capacities, not sizes, so memory kept for reuse is included even when no message is in
// progress.
size_t rtmp_psm::buffered_bytes() const {
    size_t total = input_.capacity() + message_.capacity();
    for (const auto& [type_id, part] : pending_messages_) {
        total += part->capacity();
    }
    return total;
}

// The result is 1537 even if the send failed; an implementation of on_rtmp_sendbuf has to note the
// failure itself.
int rtmp_psm::start_handshake() {
    trace::line(rtmp_trace_threshold(), "rtmp<%d>::send 'handshake_#1' msg", id_);
    uint8_t c0c1[rtmp::handshake_c0c1];
    byte_sink sink(c0c1, sizeof c0c1);
    sink.w8(rtmp::version);
    sink.wb32(static_cast<uint32_t>(platform::monotonic_ms()));
    const uint8_t version_bytes[4] = {9, 0, 124, 2};
    sink.bytes(version_bytes, sizeof version_bytes);
    std::minstd_rand generator(static_cast<std::minstd_rand::result_type>(std::time(nullptr)));
    // One version byte, four time bytes and four version bytes are written by now, which leaves
    // 1528 bytes of filler to complete the 1537.
    while (sink.left() > 0) {
        sink.w8(static_cast<uint32_t>(generator()));
    }
    state_ = rtmp::state_client_handshake;
    on_rtmp_sendbuf(c0c1, rtmp::handshake_c0c1, 1, 1);
    return rtmp::handshake_c0c1;
}

int rtmp_psm::on_rtmp_data(const uint8_t* data, int length) {
    if (state_ == rtmp::state_broken) {
        return -1;
    }
    const size_t offered = data != nullptr && length > 0 ? static_cast<size_t>(length) : 0;
    size_t taken = 0;
    // The body runs once even without new bytes, which is how an empty call re-runs over the
    // buffered input. Slicing keeps input_ small, since handled bytes are removed before the next
    // slice is added.
    do {
        const size_t n = std::min(offered - taken, static_cast<size_t>(rtmp::input_slice));
        input_.insert(input_.end(), data + taken, data + taken + n);
        taken += n;
        process_input();
    } while (taken < offered && state_ != rtmp::state_broken);

    if (state_ != rtmp::state_broken) {
        return 0;
    }
    // Swapping with an empty vector releases the memory, which clear() would keep. The check at
    // the top makes later calls return before this point, so the broken state is reported once.
    std::vector<uint8_t>().swap(input_);
    std::vector<uint8_t>().swap(message_);
    pending_messages_.clear();
    chunk_streams_.clear();
    stream_clocks_.clear();
    on_rtmp_state(rtmp::state_broken);
    return -1;
}

// Repeats steps until one lacks input or the connection breaks. A step may return true with
// nothing used, when it only changed state and the same bytes must be looked at again.
void rtmp_psm::process_input() {
    size_t position = 0;
    bool advanced = true;
    while (advanced && position < input_.size() && state_ != rtmp::state_broken) {
        size_t used = 0;
        const uint8_t* p = input_.data() + position;
        const size_t available = input_.size() - position;
        switch (state_) {
            case rtmp::state_client_handshake:
            case rtmp::state_server_handshake:
            case rtmp::state_server_wait_c2:
                advanced = handshake_step(p, available, &used);
                break;
            case rtmp::state_established:
                advanced = chunk_step(p, available, &used);
                break;
            default:
                trace::line(trace::detail, "rtmp_media::on_rtmp_data::unknow rtmp state");
                advanced = false;
                break;
        }
        position += used;
    }
    // Handled bytes are erased once after the loop, not per step, so p stays valid inside the
    // steps. A broken connection skips this because on_rtmp_data drops the whole buffer.
    if (state_ != rtmp::state_broken) {
        input_.erase(input_.begin(), input_.begin() + static_cast<std::ptrdiff_t>(position));
    }
}

// Each stage waits for its whole block and consumes nothing before that: 3073 bytes as client,
// 1537 and then 1536 as server.
bool rtmp_psm::handshake_step(const uint8_t* p, size_t available, size_t* used) {
    const int threshold = rtmp_trace_threshold();
    if (state_ == rtmp::state_client_handshake) {
        if (available < rtmp::handshake_s0s1s2) {
            return false;
        }
        trace::line(threshold, "rtmp<%d>::send 'handshake_#2' msg", id_);
        on_rtmp_sendbuf(p + 1, rtmp::handshake_block, 1, 1);  // C2 echoes S1
        on_rtmp_message(nullptr, p, rtmp::handshake_s0s1s2);
        *used = rtmp::handshake_s0s1s2;
        // The state changes before the callback, and C2 has already been sent, so a command that
        // the callback sends follows C2 on the wire.
        state_ = rtmp::state_established;
        on_rtmp_state(rtmp::state_established);
        return true;
    }
    if (state_ == rtmp::state_server_handshake) {
        if (available < rtmp::handshake_c0c1) {
            return false;
        }
        state_ = rtmp::state_server_wait_c2;
        std::vector<uint8_t> s0s1s2(rtmp::handshake_s0s1s2, 0);  // S1 all zero
        s0s1s2[0] = rtmp::version;
        std::memcpy(s0s1s2.data() + 1 + rtmp::handshake_block, p + 1, rtmp::handshake_block);  // S2 echoes C1
        *used = rtmp::handshake_c0c1;
        trace::line(threshold, "rtmp<%d>::resp 'handshake' msg", id_);
        on_rtmp_sendbuf(s0s1s2.data(), rtmp::handshake_s0s1s2, 1, 1);
        return true;
    }
    // C2 is awaited for its length only; its content is not compared with S1.
    if (available < rtmp::handshake_block) {
        return false;
    }
    *used = rtmp::handshake_block;
    state_ = rtmp::state_established;
    trace::prefixed(trace::lifecycle, "rtmp<%d>::handshake success", id_);
    on_rtmp_state(rtmp::state_established);
    return true;
}

// With remaining_ at 0 no message is open and a header must follow. Otherwise the bytes are either
// the header between two chunks of the open message or its payload.
bool rtmp_psm::chunk_step(const uint8_t* p, size_t available, size_t* used) {
    if (remaining_ == 0) {
        return read_header(p, available, used);
    }
    if (expect_continuation_) {
        return read_continuation(p, available, used);
    }
    return read_payload(p, available, used);
}

bool rtmp_psm::read_header(const uint8_t* p, size_t available, size_t* used) {
    const int basic = basic_header_bytes(p[0]);
    const int format = chunk_format_of(p[0]);
    const size_t basic_and_message = static_cast<size_t>(basic + rtmp::message_header_size[format]);
    if (available < basic_and_message) {
        return false;
    }
    const int chunk_stream_id = chunk_stream_of(p);
    const auto known = chunk_streams_.find(chunk_stream_id);
    const chunk_stream* last = known != chunk_streams_.end() ? &known->second : nullptr;
    // Formats 2 and 3 take length and type id from the chunk stream's previous header, so they
    // cannot open a chunk stream. Formats 0 and 1 bring their own.
    if (last == nullptr && format >= rtmp::format_time_only) {
        trace::prefixed(trace::detail, "media<%d>::on_rtmp_data::header format error", id_);
        protocol_error();
        return false;
    }

    rtmp_chunk_header header{format, chunk_stream_id, 0, 0, -1, 0};
    const uint32_t time_field = read_message_header(p + basic, last != nullptr ? &last->header : nullptr, header);
    const bool extended = has_extended_timestamp(format, time_field, last != nullptr && last->extended_time);
    const size_t header_size = basic_and_message + (extended ? rtmp::extended_time_size : 0);
    // The limits are checked only on a complete header, and nothing is recorded before both tests
    // pass, so a partial header can be parsed again from its start when more bytes arrive.
    if (available < header_size || !admit_header(header, last == nullptr)) {
        return false;
    }
    *used = header_size;
    start_message(header, time_field, extended);
    return true;
}

bool rtmp_psm::admit_header(const rtmp_chunk_header& header, bool new_chunk_stream) {
    // Parts stashed under the same type id are left out of the sum because this message will
    // absorb them, and its length already covers them.
    if (header.length > rtmp::max_message_size ||
        stashed_bytes_except(header.type_id) + static_cast<size_t>(header.length) > rtmp::max_message_size) {
        trace::prefixed(trace::detail, "rtmp<%d>::on_rtmp_data::message too large, len=%d", id_, header.length);
        protocol_error();
        return false;
    }
    const bool new_message_stream = stream_clocks_.find(header.stream_id) == stream_clocks_.end();
    // start_message is about to add the new entries, so a map that has already reached the limit
    // refuses another one, while known streams continue to work.
    if ((new_chunk_stream && chunk_streams_.size() >= rtmp::max_tracked_streams) ||
        (new_message_stream && stream_clocks_.size() >= rtmp::max_tracked_streams)) {
        trace::prefixed(trace::detail, "rtmp<%d>::on_rtmp_data::too many streams", id_);
        protocol_error();
        return false;
    }
    return true;
}

void rtmp_psm::start_message(const rtmp_chunk_header& header, uint32_t time_field, bool extended) {
    current_ = header;
    last_raw_ = header;
    last_raw_.timestamp = static_cast<int32_t>(time_field);
    const auto clock = stream_clocks_.find(header.stream_id);
    // The clock belongs to the message stream, so chunk streams that share one advance it
    // together: from 1000, a delta of 40 on one gives 1040, and a delta of 23 on another then
    // gives 1063.
    if (header.format != rtmp::format_full && clock != stream_clocks_.end()) {
        // A delta on the message stream's clock.
        const int64_t sum = int64_t{clock->second} + time_field;
        current_.timestamp = static_cast<int32_t>(sum);
        // The sum is formed in 64 bits so that this comparison sees the true value and not a
        // wrapped one. Past the limit the clock restarts at 0.
        if (sum > rtmp::timestamp_reset_above) {
            current_.timestamp = 0;
            trace::line(trace::detail, "rtmp<%d>::timer RESET, streamId=%d", id_, header.stream_id);
        }
    }
    // Later headers of this chunk stream inherit from this entry, and the extended flag tells a
    // following format-3 header whether four more bytes belong to it.
    chunk_streams_.insert_or_assign(header.chunk_stream_id, chunk_stream{current_, extended});
    if (clock != stream_clocks_.end()) {
        clock->second = current_.timestamp;
    } else {
        stream_clocks_.try_emplace(header.stream_id, current_.timestamp);
    }

    remaining_ = header.length;
    // Zero makes read_payload set up the first chunk, including the search for a stashed part.
    chunk_left_ = 0;
    extended_time_in_continuations_ = extended;
}

// Compares as many header bytes as have arrived, so a difference in the first byte already shows
// another chunk, while a matching prefix waits for the rest.
bool rtmp_psm::read_continuation(const uint8_t* p, size_t available, size_t* used) {
    uint8_t expected[3];
    const size_t basic = static_cast<size_t>(write_basic_header(expected, 3, current_.chunk_stream_id));
    const size_t compared = std::min(basic, available);
    if (std::memcmp(p, expected, compared) != 0) {
        stash_interrupted_message();
        return true;
    }
    // When the message's header had an extended timestamp, its continuation headers repeat those
    // four bytes; left unskipped, they would end up in the payload.
    const size_t needed = basic + (extended_time_in_continuations_ ? rtmp::extended_time_size : 0);
    if (available < needed) {
        return false;
    }
    *used = needed;
    expect_continuation_ = false;
    return true;
}

void rtmp_psm::stash_interrupted_message() {
    // Another chunk stream's chunk came in between: keep what arrived, per type id, until a header
    // of that type resumes it.
    trace::line(trace::detail, "rtmp<%d>::chunkbyte mismatch, datatype=%d", id_, current_.type_id);
    // No earlier part of this type can be lost here, because read_payload takes it over before the
    // first payload byte of a message is stored.
    pending_messages_[current_.type_id] = std::make_unique<std::vector<uint8_t>>(message_.begin(), message_.end());
    std::vector<uint8_t>().swap(message_);
    expect_continuation_ = false;
    // Marks that no message is open. Nothing was consumed, so process_input presents the same
    // bytes again and chunk_step reads them as a header.
    remaining_ = 0;
    chunk_left_ = 0;
}

// Takes whatever part of the current chunk is available, so a chunk may arrive over many calls.
// chunk_left_ is 0 only at a chunk's start, where the next chunk is sized.
bool rtmp_psm::read_payload(const uint8_t* p, size_t available, size_t* used) {
    if (chunk_left_ == 0) {
        const auto pending = pending_messages_.find(current_.type_id);
        if (pending != pending_messages_.end()) {
            const size_t part = pending->second->size();
            trace::line(trace::detail, "add last unfinsihed packet, len=%d", static_cast<int>(part));
            // A resumed message is longer than the part it had; anything else is no resumption.
            if (part >= static_cast<size_t>(remaining_)) {
                trace::prefixed(trace::detail, "rtmp<%d>::on_rtmp_data::unfinished packet too long", id_);
                protocol_error();
                return false;
            }
            message_ = std::move(*pending->second);
            pending_messages_.erase(pending);
            // The resuming header gives the full length: a 300-byte message interrupted after 128
            // bytes has 172 left, read as chunks of 128 and 44 at a chunk size of 128.
            remaining_ -= static_cast<int>(part);
        }
        // Reserves the whole message at its first chunk, so later chunks append without
        // reallocating.
        message_.reserve(message_.size() + static_cast<size_t>(remaining_));
        chunk_left_ = std::min(remaining_, in_chunk_size_);
    }
    const size_t n = std::min(static_cast<size_t>(chunk_left_), available);
    if (n == 0) {
        return false;
    }
    message_.insert(message_.end(), p, p + n);
    *used = n;
    chunk_left_ -= static_cast<int>(n);
    remaining_ -= static_cast<int>(n);
    if (chunk_left_ == 0) {
        if (remaining_ > 0) {
            expect_continuation_ = true;
        } else {
            deliver_message();
        }
    }
    return true;
}

// The result of on_packet is not looked at, so its -1 alone does not end the connection. The
// buffer is kept for the next message unless it has grown past kept_message_capacity.
void rtmp_psm::deliver_message() {
    on_packet();
    message_.clear();
    if (message_.capacity() > rtmp::kept_message_capacity) {
        std::vector<uint8_t>().swap(message_);
    }
}

// Only sets the state, because the callers are still working on pointers into the buffers that
// on_rtmp_data frees afterwards.
void rtmp_psm::protocol_error() { state_ = rtmp::state_broken; }

size_t rtmp_psm::stashed_bytes_except(int type_id) const {
    size_t total = 0;
    for (const auto& [stashed_type, part] : pending_messages_) {
        if (stashed_type != type_id) {
            total += part->size();
        }
    }
    return total;
}

std::string int_to_text(int value) {
    char text[64];
    std::snprintf(text, sizeof text, "%d", value);
    return text;
}

}  // namespace zorv
