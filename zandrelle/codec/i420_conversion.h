// Conversions of the encoder's input pictures into planar I420 (strides w, w/2, w/2).
#pragma once

#include <cstddef>
#include <cstdint>

namespace zorv {

// Bytes of an I420 block of w x h with chroma planes of (w/2) x (h/2).
inline size_t i420_block_size(int w, int h) {
    return static_cast<size_t>(w) * h + 2 * static_cast<size_t>(w / 2) * (h / 2);
}

// Packed 4:2:2 (YUYV order Y0 U Y1 V, or UYVY order U Y0 V Y1) to I420 through libyuv: luma copied,
// each chroma sample the rounded average ((sum + 1) >> 1) of the two rows of a row pair; the last
// column of an odd width and the last row of an odd height give luma only. The block holds
// i420_block_size.
void packed422_to_i420(const uint8_t* source, int source_stride, bool uyvy_order, int w, int h, uint8_t* block);

// Bottom-up BGR rows of 3 bytes per pixel to I420: full-range coefficients, luma per pixel, chroma
// from the top-left pixel of every 2 x 2 square.
void rv24_to_i420(const uint8_t* source, int source_stride, int w, int h, uint8_t* block);

}  // namespace zorv
