/*
 * Parses AMF0 bytes into a tree of amf_item nodes. amf_read_value reads the marker byte and hands
 * the rest to the reader for that kind; the container readers come back to amf_read_value for
 * their members, with a depth passed down to bound the recursion. The readers return the bytes
 * consumed or -1, and callers add that count to their own position, so a failure deep inside gives
 * up the whole value.
 */
#include <bit>
#include <cmath>
#include <ctime>

#include "zandrelle/base/byte_reader.h"
#include "zandrelle/stream/amf0.h"
#include "zandrelle/stream/rtmp_constants.h"

namespace zorv {

namespace {

bool is_object_end(const uint8_t* p, int left) { return left >= 3 && p[0] == 0 && p[1] == 0 && p[2] == amf_marker_object_end; }

// Bytes to consume where no value follows: 3 for a complete end marker, otherwise whatever is
// left, so 2 leftover bytes give 2 and a negative count gives 0.
int clamp_end_marker(int left) { return left < 3 ? (left > 0 ? left : 0) : 3; }

// Members (u16 name length, name, value) up to the end marker, or up to the last 2 bytes.
int read_members(const uint8_t* p, int left, amf_member_list* out, int depth) {
    int used = 0;
    while (left - used > 2 && !is_object_end(p + used, left - used)) {
        const int name_length = static_cast<int>(rb16(p + used));
        if (name_length + 2 > left - used) {
            return -1;
        }
        amf_member member;
        member.name.assign(reinterpret_cast<const char*>(p + used + 2), static_cast<size_t>(name_length));
        // A one-letter member holding a number takes 2 + 1 bytes of name and 9 of value; with the
        // 3-byte end marker the object body is 15 bytes.
        used += 2 + name_length;
        const int n = amf_read_value(p + used, left - used, &member.item, depth);
        if (n < 0) {
            return -1;
        }
        used += n;
        out->push_back(std::move(member));
    }
    return used + clamp_end_marker(left - used);
}

std::string date_text(double milliseconds) {
    // 1500 ms becomes 1 s, and 999 ms becomes 0, which the next test refuses. That test is a
    // negated comparison so that NaN fails it too, and its upper bound lies below 2^63, so the
    // cast fits a 64-bit time_t.
    const double seconds = std::trunc(milliseconds * 0.001);
    // Times up to 1970 (and values that are no time at all) give an empty text.
    if (!(seconds > 0) || seconds >= 9.0e18) {
        return {};
    }
    const auto when = static_cast<std::time_t>(seconds);
    std::tm fields{};
    if (localtime_r(&when, &fields) == nullptr) {
        return {};
    }
    char text[64];
    const size_t n = std::strftime(text, sizeof text, "%Y-%m-%d %X", &fields);
    return std::string(text, n);
}

bool is_container(int kind) {
    return kind == amf_kind_strict_array || kind == amf_kind_ecma_array || kind == amf_kind_object;
}

}  // namespace

// The marker is the index into the table. Markers 5 and 6 both give null, 2 and 12 both string, 3
// and 16 both object, so a reader that must tell these apart needs the marker besides the kind.
int amf_kind_of_marker(int marker) {
    static constexpr int kinds[] = {
        amf_kind_number,       amf_kind_boolean,     amf_kind_string,      amf_kind_object,
        amf_kind_movie_clip,   amf_kind_null,        amf_kind_null,        amf_kind_reference,
        amf_kind_ecma_array,   amf_kind_none,        amf_kind_strict_array, amf_kind_date,
        amf_kind_string,       amf_kind_unsupported, amf_kind_recordset,   amf_kind_xml_document,
        amf_kind_object,
    };
    if (marker < 0 || marker >= static_cast<int>(std::size(kinds))) {
        return amf_kind_none;
    }
    return kinds[marker];
}

// The result stays owned by item. With duplicate names the first member wins, and a member whose
// item is null looks the same as a missing one.
const amf_item* amf_find_member(const amf_item* item, std::string_view name) {
    if (item == nullptr) {
        return nullptr;
    }
    for (const auto& member : item->members) {
        if (member.name == name) {
            return member.item.get();
        }
    }
    return nullptr;
}

const std::string* amf_string_of(const amf_item* item) {
    return item != nullptr && item->kind == amf_kind_string ? &item->text : nullptr;
}

bool amf_has_value(const uint8_t* p, int left) { return left >= 3 && !is_object_end(p, left); }

int amf_read_number(const uint8_t* p, int left, double* out) {
    if (left < 8) {
        return -1;
    }
    *out = std::bit_cast<double>((uint64_t{rb32(p)} << 32) | rb32(p + 4));
    return 8;
}

int amf_read_string(int marker, const uint8_t* p, int left, std::string* out) {
    int prefix = 0;
    // 64 bits wide, so that a long string's length of up to 0xFFFFFFFF plus its 4-byte prefix
    // cannot overflow before it is compared with left.
    int64_t length = 0;
    if (marker == amf_marker_string && left >= 2) {
        prefix = 2;
        length = rb16(p);
    } else if (marker == amf_marker_long_string && left >= 4) {
        prefix = 4;
        length = rb32(p);
    } else {
        return -1;
    }
    if (prefix + length > left) {
        return -1;
    }
    out->assign(reinterpret_cast<const char*>(p + prefix), static_cast<size_t>(length));
    return prefix + static_cast<int>(length);
}

int amf_read_date(const uint8_t* p, int left, std::string* out) {
    double milliseconds = 0;
    if (left < 10 || amf_read_number(p, left, &milliseconds) < 0) {
        return -1;
    }
    *out = date_text(milliseconds);
    return 10;  // the 2-byte time zone is not used
}

int amf_read_strict_array(const uint8_t* p, int left, amf_member_list* out, int depth) {
    if (left < 4) {
        return -1;
    }
    const uint32_t count = rb32(p);
    int used = 4;
    // Each round consumes at least one byte, so a huge count cannot loop longer than the data
    // lasts. Two numbers take 4 + 9 + 9 = 22 bytes.
    for (uint32_t i = 0; i < count; ++i) {
        // A count larger than the values present fails once the data is used up.
        if (used >= left) {
            return -1;
        }
        amf_member member;
        const int n = amf_read_value(p + used, left - used, &member.item, depth);
        if (n < 0) {
            return -1;
        }
        used += n;
        out->push_back(std::move(member));
    }
    return used;
}

int amf_read_ecma_array(const uint8_t* p, int left, amf_member_list* out, int depth) {
    if (left < 4) {
        return -1;
    }
    const int n = read_members(p + 4, left - 4, out, depth);  // the count is not trusted
    return n < 0 ? -1 : 4 + n;
}

int amf_read_object(int marker, const uint8_t* p, int left, amf_member_list* out, int depth) {
    int used = 0;
    if (marker == amf_marker_typed_object) {
        std::string class_name;
        // The class name has a 2-byte length and no marker of its own, like the body of a short
        // string.
        used = amf_read_string(amf_marker_string, p, left, &class_name);
        if (used < 0) {
            return -1;
        }
        if (class_name == "RecordSet" || class_name == "RecordSetPage") {
            return used;
        }
    } else if (marker != amf_marker_object) {
        return -1;
    }
    const int n = read_members(p + used, left - used, out, depth);
    return n < 0 ? -1 : used + n;
}

// Clears *out first and fills it only on success. Fewer than 3 bytes, or an end marker, count as
// no value: the result is then not negative although *out stays null, so callers must expect null
// items.
int amf_read_value(const uint8_t* p, int left, amf_item_ptr* out, int depth) {
    out->reset();
    if (left < 0) {
        left = 0;
    }
    if (!amf_has_value(p, left)) {
        return clamp_end_marker(left);
    }
    int used = 0;
    int marker = -1;
    int kind = amf_kind_none;
    // Bytes that map to no kind are skipped until a known marker turns up or the data ends.
    while (kind == amf_kind_none && used < left) {
        marker = p[used++];
        kind = amf_kind_of_marker(marker);
    }
    // Refused before the recursion goes deeper, which bounds stack use on nested input; scalars at
    // this depth are still read.
    if (is_container(kind) && depth >= rtmp::max_amf_depth) {
        return -1;
    }
    auto item = std::make_unique<amf_item>(kind);
    const uint8_t* at = p + used;
    const int rest = left - used;
    // Stays -1 unless a case below succeeds, so a boolean without its byte or a kind without a
    // reader fails the value.
    int n = -1;
    switch (kind) {
        case amf_kind_null:
            n = 0;
            break;
        case amf_kind_boolean:
            if (rest >= 1) {
                item->boolean = at[0];
                n = 1;
            }
            break;
        case amf_kind_number:
            n = amf_read_number(at, rest, &item->number);
            break;
        case amf_kind_string:
            n = amf_read_string(marker, at, rest, &item->text);
            break;
        case amf_kind_date:
            n = amf_read_date(at, rest, &item->text);
            break;
        case amf_kind_strict_array:
            n = amf_read_strict_array(at, rest, &item->members, depth + 1);
            break;
        case amf_kind_ecma_array:
            n = amf_read_ecma_array(at, rest, &item->members, depth + 1);
            break;
        case amf_kind_object:
            n = amf_read_object(marker, at, rest, &item->members, depth + 1);
            break;
        default:  // no marker, or a refused kind
            break;
    }
    if (n < 0) {
        return -1;
    }
    *out = std::move(item);
    return used + n;
}

void amf_free_item(amf_item* item) { delete item; }

}  // namespace zorv
