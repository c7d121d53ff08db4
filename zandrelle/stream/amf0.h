// AMF0 (Action Message Format 0): the writers of the values the RTMP client sends, the reader that
// turns a received value into an amf_item tree, and dumps. Numbers on the wire are big-endian.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "zandrelle/base/byte_sink.h"

namespace zorv {

// AMF0 type markers.
enum amf_marker : int {
    amf_marker_number = 0,
    amf_marker_boolean = 1,
    amf_marker_string = 2,
    amf_marker_object = 3,
    amf_marker_movie_clip = 4,
    amf_marker_null = 5,
    amf_marker_undefined = 6,
    amf_marker_reference = 7,
    amf_marker_ecma_array = 8,
    amf_marker_object_end = 9,
    amf_marker_strict_array = 10,
    amf_marker_date = 11,
    amf_marker_long_string = 12,
    amf_marker_unsupported = 13,
    amf_marker_recordset = 14,
    amf_marker_xml_document = 15,
    amf_marker_typed_object = 16,
};

// Kinds of decoded values. Kinds 8, 16, 52, 61 and 62 are recognised and refused; 0 is no value.
enum amf_kind : int {
    amf_kind_none = 0,
    amf_kind_null = 1,  // null and undefined
    amf_kind_boolean = 2,
    amf_kind_number = 3,
    amf_kind_string = 4,  // string and long string
    amf_kind_date = 5,
    amf_kind_strict_array = 6,
    amf_kind_ecma_array = 7,
    amf_kind_xml_document = 8,
    amf_kind_object = 9,  // object and typed object
    amf_kind_reference = 16,
    amf_kind_movie_clip = 52,
    amf_kind_unsupported = 61,
    amf_kind_recordset = 62,
};

// The kind a marker reads as; 0 for the object end (9) and for markers 17 and above.
int amf_kind_of_marker(int marker);

struct amf_item;
using amf_item_ptr = std::unique_ptr<amf_item>;

// One (name, value) pair of an object or array, in wire order. The name may hold any bytes (strict
// array members have none); item is null for a position that held no value.
struct amf_member {
    std::string name;
    amf_item_ptr item;
};
using amf_member_list = std::vector<amf_member>;

// A decoded value; owns everything below it.
struct amf_item {
    explicit amf_item(int item_kind) : kind(item_kind) {}

    int kind;
    uint8_t boolean = 0;      // boolean: the byte as sent (0 false)
    double number = 0;        // number
    std::string text;         // string: its bytes; date: local time "%Y-%m-%d %X", empty for times up to 1970
    amf_member_list members;  // strict array, ECMA array, object
};

// The first member of an object or array with that name, or null.
const amf_item* amf_find_member(const amf_item* item, std::string_view name);
// The text of a string item, or null when item is not a string.
const std::string* amf_string_of(const amf_item* item);

// Writers into a caller's block: the bytes written, or -1 with nothing written when text is null,
// longer than 65535 bytes, or the value does not fit capacity.
int amf_write_string(uint8_t* out, int capacity, const char* text);
int amf_write_number(uint8_t* out, int capacity, double value);

// The same encodings on a sink; a value that does not fit writes nothing and fails the sink.
void amf_put_string(byte_sink& sink, std::string_view text);  // texts over 65535 bytes fail the sink
void amf_put_number(byte_sink& sink, double value);
void amf_put_boolean(byte_sink& sink, bool value);
void amf_put_null(byte_sink& sink);
void amf_put_date(byte_sink& sink, double milliseconds);  // time zone 0
void amf_put_object_start(byte_sink& sink);
void amf_put_member_name(byte_sink& sink, std::string_view name);  // u16 length and the name
void amf_put_object_end(byte_sink& sink);                          // 00 00 09

// Reader steps. Each gets the position after the marker and the bytes left there and returns the
// bytes it consumed after the marker, or -1; no step reads past `left`. Containers pass depth + 1 to
// the values they hold; a container deeper than max_amf_depth fails.
bool amf_has_value(const uint8_t* p, int left);  // false for fewer than 3 bytes or 00 00 09
int amf_read_number(const uint8_t* p, int left, double* out);
int amf_read_string(int marker, const uint8_t* p, int left, std::string* out);  // markers 2 and 12
int amf_read_date(const uint8_t* p, int left, std::string* out);               // 10 bytes
int amf_read_strict_array(const uint8_t* p, int left, amf_member_list* out, int depth = 0);
int amf_read_ecma_array(const uint8_t* p, int left, amf_member_list* out, int depth = 0);
int amf_read_object(int marker, const uint8_t* p, int left, amf_member_list* out, int depth = 0);

// The value step, starting at a marker: out receives the item, or null where amf_has_value is false
// (then min(3, left) bytes are consumed). Marker bytes outside the table (the AMF3 switch 0x11) are
// skipped and counted. Returns the bytes consumed, or -1 (out null) when the value cannot be decoded.
int amf_read_value(const uint8_t* p, int left, amf_item_ptr* out, int depth = 0);

// Releases an item and everything it owns; null is accepted.
void amf_free_item(amf_item* item);

// Prints one named item ("  name=value" lines; arrays as "ARRAY[name] {" ... "} count").
void amf_dump_item(const char* name, const amf_item* item, std::FILE* out = stdout);
// Hex dump of a byte range: a header row of column numbers 0-15, then 16 bytes per numbered row.
void print_buffer_map(const uint8_t* data, int length, std::FILE* out = stdout);

}  // namespace zorv
