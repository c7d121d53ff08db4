#include "zandrelle/codec/i420_conversion.h"

#include <libyuv/convert.h>

namespace zorv {
namespace {

// The luma that libyuv, converting the even part of the picture, leaves out: the last column of an odd
// width and the last row of an odd height (their chroma has no place in the block). Y0 and Y1 are the
// offsets of the two luma samples within a 4-byte group.
template <int Y0, int Y1>
void copy_odd_edge_luma(const uint8_t* source, int stride, int w, int h, uint8_t* y) {
    if (w % 2 != 0) {
        for (int r = 0; r < (h & ~1); ++r) {
            y[static_cast<size_t>(r) * w + (w - 1)] = source[static_cast<ptrdiff_t>(r) * stride + 2 * (w - 1) + Y0];
        }
    }
    if (h % 2 != 0) {
        const uint8_t* last = source + static_cast<ptrdiff_t>(h - 1) * stride;
        uint8_t* y_last = y + static_cast<size_t>(h - 1) * w;
        for (int x = 0; x < w; ++x) {
            y_last[x] = last[2 * x + (x % 2 == 0 ? Y0 : Y1 - 2)];
        }
    }
}

uint8_t clamp_byte(double value) {
    if (value <= 0.0) {
        return 0;
    }
    if (value >= 255.0) {
        return 255;
    }
    return static_cast<uint8_t>(value);
}

}  // namespace

void packed422_to_i420(const uint8_t* source, int source_stride, bool uyvy_order, int w, int h, uint8_t* block) {
    const int half_w = w / 2;
    uint8_t* y = block;
    uint8_t* u = block + static_cast<size_t>(w) * h;
    uint8_t* v = u + static_cast<size_t>(half_w) * (h / 2);
    const int even_w = w & ~1;
    const int even_h = h & ~1;
    if (even_w > 0 && even_h > 0) {
        const auto convert = uyvy_order ? libyuv::UYVYToI420 : libyuv::YUY2ToI420;
        convert(source, source_stride, y, w, u, half_w, v, half_w, even_w, even_h);
    }
    if (uyvy_order) {
        copy_odd_edge_luma<1, 3>(source, source_stride, w, h, y);
    } else {
        copy_odd_edge_luma<0, 2>(source, source_stride, w, h, y);
    }
}

void rv24_to_i420(const uint8_t* source, int source_stride, int w, int h, uint8_t* block) {
    const int half_w = w / 2;
    const int half_h = h / 2;
    uint8_t* y = block;
    uint8_t* u = block + static_cast<size_t>(w) * h;
    uint8_t* v = u + static_cast<size_t>(half_w) * half_h;
    for (int r = 0; r < h; ++r) {
        const uint8_t* row = source + static_cast<ptrdiff_t>(h - 1 - r) * source_stride;
        const bool chroma_row = r % 2 == 0 && r / 2 < half_h;
        for (int x = 0; x < w; ++x) {
            const double b = row[3 * x];
            const double g = row[3 * x + 1];
            const double rd = row[3 * x + 2];
            y[static_cast<size_t>(r) * w + x] = clamp_byte(0.299 * rd + 0.587 * g + 0.114 * b);
            if (chroma_row && x % 2 == 0 && x / 2 < half_w) {
                const size_t at = static_cast<size_t>(r / 2) * half_w + x / 2;
                u[at] = clamp_byte((111.18 - 0.14713 * rd - 0.28886 * g + 0.436 * b) * 1.146788990825688);
                v[at] = clamp_byte((0.615 * rd - 0.51499 * g - 0.10001 * b + 156.825) * 0.8130081300813008);
            }
        }
    }
}

}  // namespace zorv
