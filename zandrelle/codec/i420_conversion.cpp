#include "zandrelle/codec/i420_conversion.h"

namespace zorv {
namespace {

// One row pair of packed 4:2:2; offsets of Y0, U, Y1, V within a 4-byte group.
template <int Y0, int U, int Y1, int V>
void convert_row_pair(const uint8_t* __restrict top, const uint8_t* __restrict bottom, int pairs,
                      uint8_t* __restrict y_top, uint8_t* __restrict y_bottom, uint8_t* __restrict u,
                      uint8_t* __restrict v) {
    for (int i = 0; i < pairs; ++i) {
        const uint8_t* a = top + 4 * i;
        const uint8_t* b = bottom + 4 * i;
        y_top[2 * i] = a[Y0];
        y_top[2 * i + 1] = a[Y1];
        y_bottom[2 * i] = b[Y0];
        y_bottom[2 * i + 1] = b[Y1];
        u[i] = static_cast<uint8_t>((a[U] + b[U]) >> 1);
        v[i] = static_cast<uint8_t>((a[V] + b[V]) >> 1);
    }
}

template <int Y0, int U, int Y1, int V>
void convert_picture(const uint8_t* source, int stride, int w, int h, uint8_t* block) {
    const int pairs = w / 2;
    const int half_w = w / 2;
    uint8_t* y = block;
    uint8_t* u = block + static_cast<size_t>(w) * h;
    uint8_t* v = u + static_cast<size_t>(half_w) * (h / 2);
    for (int r = 0; r + 1 < h; r += 2) {
        const uint8_t* top = source + static_cast<ptrdiff_t>(r) * stride;
        const uint8_t* bottom = top + stride;
        uint8_t* y_top = y + static_cast<size_t>(r) * w;
        convert_row_pair<Y0, U, Y1, V>(top, bottom, pairs, y_top, y_top + w, u + static_cast<size_t>(r / 2) * half_w,
                                       v + static_cast<size_t>(r / 2) * half_w);
        if (w % 2 != 0) {
            y_top[w - 1] = top[2 * (w - 1) + Y0];
            y_top[w + w - 1] = bottom[2 * (w - 1) + Y0];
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
    if (uyvy_order) {
        convert_picture<1, 0, 3, 2>(source, source_stride, w, h, block);
    } else {
        convert_picture<0, 1, 2, 3>(source, source_stride, w, h, block);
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
