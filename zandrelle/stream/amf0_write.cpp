/*
 * Encodes AMF0 values into a byte_sink. The functions that put several bytes first ask the sink
 * for room for the whole item, so a lack of space leaves no partial item behind. amf_write_string
 * and amf_write_number wrap a caller's buffer in a sink and return the byte count or -1. An object
 * is written as its start, then name and value by turns, then its end.
 */
#include <bit>
#include <cstring>

#include "zandrelle/stream/amf0.h"

namespace zorv {

namespace {

constexpr size_t max_short_string = 0xFFFF;

}  // namespace

void amf_put_string(byte_sink& sink, std::string_view text) {
    // The 2-byte length cannot express more than 65535. Within that limit a text of 3 bytes takes
    // 1 + 2 + 3 = 6 bytes.
    if (text.size() > max_short_string) {
        sink.fail();
        return;
    }
    if (sink.room(3 + text.size())) {
        sink.w8(amf_marker_string);
        sink.wb16(static_cast<uint32_t>(text.size()));
        sink.bytes(text.data(), text.size());
    }
}

void amf_put_number(byte_sink& sink, double value) {
    if (sink.room(9)) {
        sink.w8(amf_marker_number);
        sink.wb64(std::bit_cast<uint64_t>(value));
    }
}

void amf_put_boolean(byte_sink& sink, bool value) {
    if (sink.room(2)) {
        sink.w8(amf_marker_boolean);
        sink.w8(value ? 1 : 0);
    }
}

void amf_put_null(byte_sink& sink) { sink.w8(amf_marker_null); }

void amf_put_date(byte_sink& sink, double milliseconds) {
    if (sink.room(11)) {
        sink.w8(amf_marker_date);
        sink.wb64(std::bit_cast<uint64_t>(milliseconds));
        sink.wb16(0);  // time zone
    }
}

void amf_put_object_start(byte_sink& sink) { sink.w8(amf_marker_object); }

void amf_put_member_name(byte_sink& sink, std::string_view name) {
    if (name.size() > max_short_string) {
        sink.fail();
        return;
    }
    if (sink.room(2 + name.size())) {
        sink.wb16(static_cast<uint32_t>(name.size()));
        sink.bytes(name.data(), name.size());
    }
}

// An empty name followed by the end marker, the 3 bytes that is_object_end looks for when reading.
void amf_put_object_end(byte_sink& sink) {
    if (sink.room(3)) {
        sink.wb16(0);
        sink.w8(amf_marker_object_end);
    }
}

int amf_write_string(uint8_t* out, int capacity, const char* text) {
    // A negative capacity would turn into a huge size_t in the cast below.
    if (text == nullptr || capacity < 0) {
        return -1;
    }
    byte_sink sink(out, static_cast<size_t>(capacity));
    amf_put_string(sink, text);
    return sink.ok() ? static_cast<int>(sink.size()) : -1;
}

int amf_write_number(uint8_t* out, int capacity, double value) {
    if (capacity < 0) {
        return -1;
    }
    byte_sink sink(out, static_cast<size_t>(capacity));
    amf_put_number(sink, value);
    return sink.ok() ? static_cast<int>(sink.size()) : -1;
}

}  // namespace zorv
