// The display's software conversions and copies of a picture into a locked surface.
//
// Every function writes the overlap of picture and surface: min(width) columns and min(height)
// rows, each surface row `pitch` bytes after the one before, never more than a row holds; rows are
// taken top row first (row r of the picture at planes[0] + r * strides[0]) whatever the formats.
//
// I420 pictures: chroma planes of width / 2 by height / 2 samples at least; the odd last column
// and row of a picture take the chroma of the pair before them (neutral chroma when the picture
// has none). YUV to RGB is BT.601 limited range (Y 16..235 to 0..255), in 8-bit fixed point, the
// same matrix for 16, 24 and 32 bits.
#pragma once

#include <cstdint>

#include "zorv.h"

namespace zorv::display {

// A locked surface: the first row, the bytes between rows, the size in pixels.
struct surface_view {
    uint8_t* pixels;
    int pitch;
    int width;
    int height;
};

// Y rows at the pitch, then V and U planes of (height + 1) / 2 rows of (width + 1) / 2 bytes at
// half the pitch.
void i420_to_yv12(const av_picture& picture, const surface_view& surface);
// Y0 U Y1 V per pixel pair.
void i420_to_yuy2(const av_picture& picture, const surface_view& surface);
// 5-6-5 pixels, little endian.
void i420_to_rgb565(const av_picture& picture, const surface_view& surface);
// B, G, R pixels; with bytes_per_pixel 4 a 0 byte follows each.
void i420_to_bgr(const av_picture& picture, const surface_view& surface, int bytes_per_pixel);

// Plane 0 row by row, bytes_per_pixel bytes a pixel (2 for the packed 4:2:2 formats, whose odd
// width rounds up to whole pairs).
void copy_rows(const av_picture& picture, const surface_view& surface, int bytes_per_pixel);
// B, G, R into B, G, R, X; the fourth byte of each surface pixel keeps its value.
void rv24_to_rv32(const av_picture& picture, const surface_view& surface);
// B, G, R into 5-6-5.
void rv24_to_rv16(const av_picture& picture, const surface_view& surface);

}  // namespace zorv::display
