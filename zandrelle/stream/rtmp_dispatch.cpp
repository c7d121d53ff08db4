// Dispatch of complete incoming messages: protocol control, acknowledgement of received media,
// aggregate messages, and AMF0 commands and data handed to the derived class.
#include <cmath>
#include <climits>
#include <string>
#include <vector>

#include "zandrelle/base/byte_reader.h"
#include "zandrelle/base/trace.h"
#include "zandrelle/stream/rtmp_psm.h"

namespace zorv {

namespace {

// Trace level of the per-message line: frequent messages only in the deepest dumps.
int entry_trace_level(int type_id) {
    switch (type_id) {
        case rtmp::type_acknowledgement:
        case rtmp::type_user_control:
        case rtmp::type_audio:
        case rtmp::type_video:
        case rtmp::type_aggregate:
            return 5;
        default:
            return rtmp_trace_threshold();
    }
}

// A number as a transaction id, truncated toward zero; -1 for what no int can hold.
int transaction_id_of(double value) {
    // The value arrives as a double, so it is range-checked before the cast, which is undefined
    // for a value no int can hold.
    const double truncated = std::trunc(value);
    // The range test is negated so that NaN, which fails both comparisons, also gives -1.
    // 3000000000.0 gives -1, while 2147483647.5 has already been cut to INT_MAX and passes.
    if (!(truncated >= INT_MIN && truncated <= INT_MAX)) {
        return -1;
    }
    return static_cast<int>(truncated);
}

// The kind of argument a command keeps (amf_kind_none: none).
int kept_kind(const std::string& name) {
    // Names are matched exactly, case included. on_command drops arguments of a kind other than
    // the one returned here.
    if (name == "_result" || name == "connect" || name == "onStatus") {
        return amf_kind_object;
    }
    if (name == "play" || name == "FCPublish" || name == "publish") {
        return amf_kind_string;
    }
    if (name == "seek") {
        return amf_kind_number;
    }
    if (name == "pause" || name == "pauseRaw") {
        return amf_kind_boolean;
    }
    return amf_kind_none;
}

}  // namespace

// Handles the complete message in message_, as described by current_. -1 reports a bad chunk size,
// ping or command; ignored types and truncated aggregates give 0.
int rtmp_psm::on_packet() {
    const uint8_t* data = message_.data();
    const int length = static_cast<int>(message_.size());
    trace::line(entry_trace_level(current_.type_id), "rtmp<%d>::on_packet[%d]::streamId=%d, type=%d, size=%d @ %d", id_,
                current_.chunk_stream_id, current_.stream_id, current_.type_id, length, current_.timestamp);
    switch (current_.type_id) {
        case rtmp::type_set_chunk_size: {
            // A message too short to hold the size is ignored and the old chunk size stays,
            // whereas a bad value ends in protocol_error.
            if (length < 4) {
                return 0;
            }
            const auto size = static_cast<int32_t>(rb32(data));
            if (size < rtmp::min_chunk_size) {  // 0, or the top bit set
                trace::prefixed(trace::detail, "rtmp<%d>::on_packet::invalid chunk size=%d", id_, size);
                protocol_error();
                return -1;
            }
            in_chunk_size_ = size;
            trace::prefixed(trace::detail, "rtmp<%d>::on_packet::is 'TYPE_CHUNK_SIZE' msg, rcvchunksize=%d", id_,
                            in_chunk_size_);
            return 0;
        }
        case rtmp::type_user_control:
            return on_ping(data, length);
        case rtmp::type_audio:
        case rtmp::type_video:
            count_media(length);
            // After an aggregate, a video message whose raw header is not format 0 is timed from
            // the last aggregated video tag. A base of 5000 and a raw stamp of 40 give 5040.
            if (current_.type_id == rtmp::type_video && video_time_base_ > 0 && last_raw_.format != 0) {
                current_.timestamp = video_time_base_ + last_raw_.timestamp;
            }
            on_rtmp_media(0, current_.type_id, current_.timestamp, data, length, 0);
            return 0;
        case rtmp::type_amf3_command:
            // One leading byte stands before values that are read as AMF0, so it is skipped. The
            // type is rewritten first because on_command tells commands from data by
            // current_.type_id.
            current_.type_id = rtmp::type_amf0_command;
            return on_command(data + 1, length - 1);
        case rtmp::type_amf0_data:
        case rtmp::type_amf0_command:
            return on_command(data, length);
        case rtmp::type_aggregate:
            // The aggregate is counted once as a whole; on_aggregate hands its tags straight to
            // on_rtmp_media, so they are not counted again.
            count_media(length);
            return on_aggregate(data, length);
        default:  // acknowledgement, abort, window size, peer bandwidth and the rest
            return 0;
    }
}

int rtmp_psm::on_ping(const uint8_t* data, int length) {
    if (length < 2) {
        trace::prefixed(trace::detail, "rtmp<%d>::on_packet::deserializer err for PING", id_);
        return -1;
    }
    const int event_type = static_cast<int>(rb16(data));
    // The value is optional: a message of 2 to 5 bytes gives -1, which a ping response then
    // echoes.
    const int value = length >= 6 ? static_cast<int>(rb32(data + 2)) : -1;
    trace::line(trace::chatter, "rtmp<%d>::ping[%d]=%d", id_, event_type, value);
    if (event_type == rtmp::event_ping_request) {
        send_ping(1, rtmp::event_ping_response, value, -1);
    }
    return 0;
}

void rtmp_psm::count_media(int length) {
    bytes_received_ += static_cast<uint32_t>(length);
    const std::time_t now = wall_clock_seconds();
    // In whole seconds this means at least ack_interval_seconds since the last report. The check
    // runs only when media arrives.
    if (now > last_ack_time_ + (rtmp::ack_interval_seconds - 1)) {
        last_ack_time_ = now;
        send_bytes_read(1, static_cast<int>(bytes_received_));
    }
}

int rtmp_psm::on_aggregate(const uint8_t* data, int length) {
    // A sequence of FLV tags: 11-byte tag header, data, 4-byte previous-tag size.
    int position = 0;
    // More than 15 bytes must be left: the 11-byte header, the 4-byte trailer and at least one
    // byte of data. With 26 bytes and 10 bytes of tag data, position moves to 25 and the loop
    // ends.
    while (length - position > 15) {
        const uint8_t* tag = data + position;
        const int tag_type = tag[0] == rtmp::type_audio || tag[0] == rtmp::type_video ? tag[0] : -1;
        const int size = static_cast<int>(rb24(tag + 1));
        const int timestamp = static_cast<int>(rb24(tag + 4));
        position += 11;
        // The size is the sender's claim, so it is held against the bytes left before the data is
        // handed on. Tags already delivered stand.
        if (size > length - position) {
            trace::prefixed(trace::detail, "rtmp<%d>::on_packet::deserializer err for 'TYPE_AUDIOVIDEO_DATA' packet", id_);
            break;
        }
        if (tag_type == rtmp::type_video) {
            video_time_base_ = timestamp;
        }
        on_rtmp_media(0, tag_type, timestamp, data + position, size, 0);
        // Data without its full trailer has been delivered by now; stepping over the missing bytes
        // would put position past the end.
        if (size + 4 > length - position) {
            break;
        }
        position += size + 4;
    }
    return 0;
}

// Reads the name, then a command's transaction id, then the other values, with position at the
// next unread byte. A value that cannot be decoded ends the call before on_rtmp_invoke, though
// notifications may already have gone out.
int rtmp_psm::on_command(const uint8_t* data, int length) {
    const bool command = current_.type_id == rtmp::type_amf0_command;
    std::string name;
    int transaction_id = -1;
    bool invoke = true;

    amf_item_ptr item;
    int n = amf_read_value(data, length, &item);
    if (n < 0) {
        trace::prefixed(trace::detail, "rtmp<%d>::on_packet::deserializer err for action", id_);
        return -1;
    }
    if (const std::string* text = amf_string_of(item.get())) {
        name = *text;
    }
    int position = n;
    if (command && position < length) {
        n = amf_read_value(data + position, length - position, &item);
        if (n < 0) {
            trace::prefixed(trace::detail, "rtmp<%d>::on_packet::deserializer err for invokeId", id_);
            return -1;
        }
        // A second value of another kind is consumed all the same and leaves the id at -1.
        if (item != nullptr && item->kind == amf_kind_number) {
            transaction_id = transaction_id_of(item->number);
        }
        position += n;
    }
    if (command) {
        trace::prefixed(trace::detail, "rtmp<%d>::action=%s, invokeId=%d", id_, name.c_str(), transaction_id);
    } else {
        trace::prefixed(trace::detail, "rtmp<%d>::action=%s, dataType=%d", id_, name.c_str(), current_.type_id);
    }

    const int keep = command ? kept_kind(name) : amf_kind_none;
    std::vector<amf_item_ptr> kept;
    for (int index = 1; position < length; ++index) {
        // The start is kept because a notification gets the undecoded bytes from this value to the
        // end of the message.
        const int start = position;
        n = amf_read_value(data + position, length - position, &item);
        if (n < 0) {
            trace::prefixed(trace::detail, "rtmp<%d>::on_packet::deserializer err", id_);
            return -1;
        }
        position += n;
        if (item == nullptr) {
            continue;
        }
        if (!command) {
            if (name == "@setDataFrame") {
                invoke = false;
                // Index 1 is the first value after the name, since no transaction id is read for
                // data. Later values are already inside the bytes handed over here.
                if (index == 1) {
                    on_rtmp_notify(0, "@setDataFrame", data + start, length - start, 0);
                }
            } else if (name == "onMetaData") {
                invoke = false;
                on_rtmp_notify(0, "onMetaData", data + start, length - start, 0);
            }
            continue;
        }
        if (item->kind != keep) {
            continue;
        }
        if (name == "_result" && connect_sent_ && server_version_.empty()) {
            if (const std::string* version = amf_string_of(amf_find_member(item.get(), "fmsVer"))) {
                server_version_ = *version;
                trace::line(trace::detail, "fmsVer=%s", server_version_.c_str());
            }
        }
        kept.push_back(std::move(item));
    }

    if (invoke) {
        const amf_item* argument = nullptr;
        // A publish command has the stream name first and the publish type after it, so "cam1",
        // "live" must give "cam1". The other commands take the last value of their kind.
        if (!kept.empty()) {
            argument = name == "publish" ? kept.front().get() : kept.back().get();
        }
        // The argument may be null, and otherwise belongs to kept, so the derived class must not
        // hold on to the pointer after this call.
        on_rtmp_invoke(name.c_str(), transaction_id, argument);
    }
    return 0;
}

}  // namespace zorv
