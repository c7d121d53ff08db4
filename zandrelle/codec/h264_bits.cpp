/*
 * Finds start codes, units and key pictures in raw video data, and turns an avcC record into
 * separate SPS and PPS units. The scans for the other formats shift each byte into the bottom of a
 * 32-bit window and test it once four bytes of the data are in it. The H.264 scans go through
 * find_four_byte_code and read the unit type from the byte after the code. Range ends are computed
 * in 64 bits, and nothing is kept between calls.
 */
#include "zandrelle/codec/h264_bits.h"

#include <climits>
#include <cstring>

#include "zandrelle/codec/annexb_units.h"
#include "zorv.h"

namespace zorv {

namespace {

constexpr uint8_t start_code[4] = {0, 0, 0, 1};

constexpr int nal_idr = 5;
constexpr int nal_sps = 7;
constexpr int nal_pps = 8;

// The mask drops the low 10 bits, which belong to the fields after the code, so windows 0x00008000
// to 0x000083FF match.
constexpr uint32_t h263_psc_mask = 0xFFFFFC00;  // 22 bits
constexpr uint32_t h263_psc = 0x00008000;
constexpr uint32_t mpeg4_prefix_mask = 0xFFFFFF00;
constexpr uint32_t mpeg4_prefix = 0x00000100;
constexpr uint32_t mpeg2_picture = 0x00000100;
constexpr uint32_t mpeg2_sequence = 0x000001B3;

// The end of the range [start, start + length), or -1 when the range is empty or invalid.
int64_t range_end(const uint8_t* data, int length, int start) {
    if (data == nullptr || start < 0 || length <= 0) {
        return -1;
    }
    // The 64-bit sum cannot wrap for a start near INT_MAX. Ends above INT_MAX are refused because
    // positions are returned as int.
    const int64_t end = int64_t{start} + length;
    return end > INT_MAX ? -1 : end;
}

// The first 00 00 00 01 that begins at `from` or later and whose last byte lies before `limit`
// (both within INT_MAX), or -1.
int64_t find_four_byte_code(const uint8_t* data, int64_t from, int64_t limit) {
    const uint32_t code = next_start_code(data, static_cast<uint32_t>(limit), static_cast<uint32_t>(from));
    return code < limit ? static_cast<int64_t>(code) : -1;
}

bool start_code_matches(int stream_type, uint32_t window) {
    switch (stream_type) {
        case STREAM_TYPE_H263: return (window & h263_psc_mask) == h263_psc;
        case STREAM_TYPE_MPEG4_VISUAL: return (window & mpeg4_prefix_mask) == mpeg4_prefix;
        case STREAM_TYPE_MPEG2_VIDEO: return window == mpeg2_sequence || window == mpeg2_picture;
        default: return false;
    }
}

// Key-picture tests on the window that ends at p (p + 2 is always inside the buffer).
bool h263_intra(const uint8_t* data, int64_t p, uint32_t window) {
    // The window ends inside the picture type field; bit 0x02 of the next byte is its coding type
    // bit, 0 for intra.
    return (window & h263_psc_mask) == h263_psc && (data[p + 1] & 0x02) == 0;
}
bool mpeg4_vop_i(const uint8_t* data, int64_t p, uint32_t window) {
    // After 00 00 01 B6 a byte 0x10 passes, and 0x56, whose top bits are 01, does not. The code
    // byte itself is not compared.
    return (window & mpeg4_prefix_mask) == mpeg4_prefix && (data[p + 1] & 0xC0) == 0;
}
bool mpeg2_picture_i(const uint8_t* data, int64_t p, uint32_t window) {
    // The 10-bit temporal reference fills byte p + 1 and the top two bits of p + 2; the next three
    // bits are the coding type, so 0x08 gives 1 (I) and 0x10 gives 2.
    return window == mpeg2_picture && ((data[p + 2] >> 3) & 7) == 1;
}

// Takes bytes 0 .. length - 5 into the window; the offset of the first window that is_key accepts.
template <typename Test>
int64_t scan_for_key(const uint8_t* data, int length, Test is_key) {
    uint32_t window = 0;
    // Ending at length - 5 keeps p + 2 inside the buffer for the tests. The window starts as
    // zeros, so without p >= 3 data beginning 01 B6 would pass for 00 00 01 B6.
    for (int64_t p = 0; length - p > 4; ++p) {
        window = (window << 8) | data[p];
        if (p >= 3 && is_key(data, p, window)) {
            return p - 3;
        }
    }
    return -1;
}

int64_t find_h264_key(const uint8_t* data, int length) {
    const int64_t limit = int64_t{length} - 4;  // the last byte taken lies before this
    for (int64_t from = 0;;) {
        const int64_t code = find_four_byte_code(data, from, limit);
        if (code < 0) {
            return -1;
        }
        // The limit guarantees that this header byte exists. Its low five bits are the unit type:
        // 0x65 gives 5 and 0x67 gives 7.
        const int type = data[code + 4] & 0x1F;
        if (type == nal_idr || type == nal_sps) {
            return code;
        }
        from = code + 1;
    }
}

}  // namespace

int avcc_to_annexb(const uint8_t* record, int size, byte_buffer& sps, byte_buffer& pps, bool with_start_codes) {
    if (record == nullptr || size < 1) {
        return avcc_too_short;
    }
    if (record[0] != 1) {
        return avcc_not_version_1;
    }
    // The version is tested first, so a short record of another version reports
    // avcc_not_version_1. Eight bytes are needed before the SPS length in bytes 6 and 7 can be
    // read.
    if (size < 8) {
        return avcc_too_short;
    }
    const int sps_length = (record[6] << 8) | record[7];
    // A 10-byte SPS puts the PPS count at 18, the PPS length at 19 and 20 and the PPS at 21; a
    // 4-byte PPS then needs a size of at least 25.
    const int pps_count_at = 8 + sps_length;
    if (pps_count_at + 3 > size) {
        return avcc_too_short;
    }
    const int pps_length = (record[pps_count_at + 1] << 8) | record[pps_count_at + 2];
    const int pps_at = pps_count_at + 3;
    if (pps_at + pps_length > size) {
        return avcc_too_short;
    }
    if (with_start_codes) {
        sps.length = 0;
        pps.length = 0;
        if (sps.write_at(start_code, 4, 0) < 0 || pps.write_at(start_code, 4, 0) < 0) {
            return avcc_no_memory;
        }
    }
    // Each unit goes at its buffer's current length, so this relies on write_at having moved
    // length past the start code. After avcc_no_memory a buffer may already have changed.
    if (sps.write_at(record + 8, static_cast<unsigned>(sps_length), static_cast<unsigned>(sps.length)) < 0 ||
        pps.write_at(record + pps_at, static_cast<unsigned>(pps_length), static_cast<unsigned>(pps.length)) < 0) {
        return avcc_no_memory;
    }
    return avcc_ok;
}

int annexb_sps_pps(byte_buffer& out, const byte_buffer& sps, const byte_buffer& pps) {
    // out is emptied first, so it must not be the buffer passed as sps or pps. A 10-byte SPS and a
    // 4-byte PPS give 22 bytes.
    out.length = 0;
    const bool written = out.write_at(start_code, 4, 0) >= 0 &&
                         out.write_at(sps.data, static_cast<unsigned>(sps.length), static_cast<unsigned>(out.length)) >= 0 &&
                         out.write_at(start_code, 4, static_cast<unsigned>(out.length)) >= 0 &&
                         out.write_at(pps.data, static_cast<unsigned>(pps.length), static_cast<unsigned>(out.length)) >= 0;
    return written ? 0 : -1;
}

int find_keyframe(int stream_type, const uint8_t* data, int length, unsigned* offset) {
    if (data == nullptr || length <= 4) {
        return 0;
    }
    int64_t found;
    switch (stream_type) {
        case STREAM_TYPE_H264: found = find_h264_key(data, length); break;
        case STREAM_TYPE_H263: found = scan_for_key(data, length, h263_intra); break;
        case STREAM_TYPE_MPEG4_VISUAL: found = scan_for_key(data, length, mpeg4_vop_i); break;
        case STREAM_TYPE_MPEG2_VIDEO: found = scan_for_key(data, length, mpeg2_picture_i); break;
        default: return 0;
    }
    if (found < 0) {
        return 0;
    }
    if (offset != nullptr) {
        *offset = static_cast<unsigned>(found);
    }
    return 1;
}

int find_start_pattern(const uint8_t* data, int length, int start, uint32_t pattern, uint32_t mask) {
    const int64_t end = range_end(data, length, start);
    if (end < 0) {
        return -1;
    }
    uint32_t window = 0;
    for (int64_t i = start; end - i > 4; ++i) {
        window = (window << 8) | data[i];
        // The last window that can match starts at end - 8. A pattern with bits outside the mask
        // matches nothing.
        if (i - start >= 3 && (window & mask) == pattern) {
            return static_cast<int>(i - 3);
        }
    }
    return -1;
}

int find_start_code(int stream_type, const uint8_t* data, int length, int start) {
    const int64_t end = range_end(data, length, start);
    if (end < 0) {
        return -1;
    }
    if (stream_type == STREAM_TYPE_H264) {
        return static_cast<int>(find_four_byte_code(data, start, end));
    }
    if (stream_type != STREAM_TYPE_H263 && stream_type != STREAM_TYPE_MPEG4_VISUAL &&
        stream_type != STREAM_TYPE_MPEG2_VIDEO) {
        return -1;
    }
    uint32_t window = 0;
    // This loop runs to the last byte of the range, because the match reads nothing beyond the
    // window.
    for (int64_t i = start; i < end; ++i) {
        window = (window << 8) | data[i];
        if (i - start >= 3 && start_code_matches(stream_type, window)) {
            return static_cast<int>(i - 3);
        }
    }
    return -1;
}

int find_next_nal(const uint8_t* data, int length, int start, int* nal_length, bool need_end) {
    const int64_t end = range_end(data, length, start);
    if (end < 0) {
        return -1;
    }
    const int64_t first = find_four_byte_code(data, start, end);
    if (first < 0) {
        return -1;
    }
    // With codes at 0 and 20 in 50 bytes, a scan from 0 gives position 0 and length 20. A scan of
    // the last 30 bytes gives 20 and length 30, or -1 with need_end.
    const int64_t next = find_four_byte_code(data, first + 4, end);
    if (next < 0 && need_end) {
        return -1;
    }
    if (nal_length != nullptr) {
        *nal_length = static_cast<int>((next < 0 ? end : next) - first);
    }
    return static_cast<int>(first);
}

int h264_find_idr(const uint8_t* data, int length, int start) {
    const int64_t end = range_end(data, length, start);
    if (end < 0) {
        return -1;
    }
    // A found unit is at least 4 bytes long, so the walk moves on each time. Units of other types,
    // such as 1 or 9, are stepped over.
    for (int64_t at = start; at < end;) {
        int nal_length = 0;
        const int position = find_next_nal(data, static_cast<int>(end - at), static_cast<int>(at), &nal_length, false);
        if (position < 0 || position + 4 >= end) {
            return -1;  // no unit, or a start code without its header byte
        }
        const int type = data[position + 4] & 0x1F;
        if (type == nal_idr) {
            return 1;
        }
        if (type == nal_sps || type == nal_pps) {
            return 0;
        }
        at = int64_t{position} + nal_length;
    }
    return -1;
}

}  // namespace zorv
