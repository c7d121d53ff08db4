/*
 * Holds the pixel choice, row copying and time stamping that capture handles use for each packet.
 * Only stamp_clock keeps state between calls, so each stream needs a clock of its own.
 */
#include "pellucor/frame_copy.h"

#include <algorithm>
#include <cstring>

#include "zorv.h"

namespace pellucor {

namespace {

int64_t to_ms(int64_t value, int num, int den) {
    if (den <= 0 || num <= 0) {
        return 0;
    }
    // value x num x 1000 / den, rounded down, in 128 bits so microsecond clocks never overflow.
    const __int128 scaled = static_cast<__int128>(value) * num * 1000;
    __int128 ms = scaled / den;
    // Division truncates toward zero, so inexact negative values go one lower: -1 in units of
    // 1/90000 s gives 0, then -1.
    if (scaled % den != 0 && scaled < 0) {
        --ms;
    }
    return static_cast<int64_t>(ms);
}

}  // namespace

pixel_choice choose_pixels(const char* text) {
    if (text != nullptr && (std::strcmp(text, "RV24") == 0 || std::strcmp(text, "RGB24") == 0)) {
        return {ZORV_FOURCC('R', 'V', '2', '4'), 3};
    }
    return {ZORV_FOURCC('Y', 'U', 'Y', '2'), 2};
}

void copy_rows(const uint8_t* packet, size_t packet_size, int height, uint8_t* picture, int line_size, bool flip) {
    if (height <= 0 || line_size <= 0) {
        return;
    }
    const size_t source_line = packet_size / static_cast<size_t>(height);
    const size_t target_line = static_cast<size_t>(line_size);
    if (source_line == target_line && !flip) {
        std::memcpy(picture, packet, std::min(packet_size, target_line * static_cast<size_t>(height)));
        return;
    }
    const size_t row_bytes = std::min(source_line, target_line);
    for (int r = 0; r < height; ++r) {
        // With 480 rows, packet row 0 lands in picture row 479.
        const int to = flip ? height - 1 - r : r;
        std::memcpy(picture + static_cast<size_t>(to) * target_line, packet + static_cast<size_t>(r) * source_line,
                    row_bytes);
    }
}

int64_t stamp_clock::place(std::optional<int64_t> pts, int num, int den, int64_t arrival_ms) {
    int64_t ms = arrival_ms;
    if (pts.has_value()) {
        const int64_t stream_ms = to_ms(*pts, num, den);
        if (!offset_ms_.has_value()) {
            offset_ms_ = arrival_ms - stream_ms;
        }
        // If the first packet is at stream time 2000 and arrives at 50000, the offset is 48000,
        // and a packet at 2040 gets 50040 however late it arrives.
        ms = stream_ms + *offset_ms_;
    }
    // A time earlier than the last stamp repeats that stamp.
    last_ms_ = std::max(last_ms_, ms);
    return last_ms_;
}

}  // namespace pellucor
