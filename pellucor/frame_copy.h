// What a frame becomes on its way to the callback: the picture format a pixel-format text asks for,
// the packet's rows copied into the picture, and stamps on one monotonic millisecond clock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace pellucor {

struct pixel_choice {
    uint32_t fourcc;        // ZORV_FOURCC 'RV24' or 'YUY2'
    int bytes_per_pixel;    // 3 or 2
};

// "RV24" and "RGB24" (exact) choose RV24; anything else, null included, YUY2.
pixel_choice choose_pixels(const char* text);

// Copies a packet of `height` rows into a picture of `height` rows of `line_size` bytes. The
// packet's row length is its size / height: equal rows (and no flip) go in one copy of at most
// line_size x height bytes; otherwise min(row length, line_size) bytes a row, the rest of each
// picture row left as it was. With flip the packet's first row becomes the picture's last.
void copy_rows(const uint8_t* packet, size_t packet_size, int height, uint8_t* picture, int line_size, bool flip);

// Stamps of one stream in milliseconds of the process's monotonic clock: the first stamped packet
// is placed at the time it arrives, later ones by their distance from it in the stream's time base;
// a packet without a time is placed at its arrival. Never decreasing.
class stamp_clock {
public:
    // pts in units of num/den seconds; nullopt for a packet without a time.
    int64_t place(std::optional<int64_t> pts, int num, int den, int64_t arrival_ms);

private:
    std::optional<int64_t> offset_ms_;
    int64_t last_ms_ = INT64_MIN;
};

}  // namespace pellucor
