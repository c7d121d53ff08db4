// 24-bit BMP files (BITMAPFILEHEADER + BITMAPINFOHEADER, bottom-up rows padded to 4 bytes).
#pragma once

#include <cstdint>

#include "zorv.h"

namespace zorv {

// Three bytes per pixel (blue, green, red), rows bottom-up and unpadded. Borrowed.
struct bmp_image {
    const uint8_t* data;
    int width;
    int height;
};

// Writes image to path (created or overwritten): 0; -1 the file cannot be opened; -2 the file
// header, -3 the information header, -4 the rows could not all be written (zorv_miscopera_result).
// A partly written file stays on disk.
int write_bmp(const char* path, const bmp_image& image);

// Saves any picture the converter reads as a BMP file at path, through an "RV24" copy of the same
// size: write_bmp's result, or -1 for a null picture or path, a format the converter refuses or a
// failed conversion. The first word is not used.
int save_picture_bmp(int ignored, const av_picture* picture, const char* path);

}  // namespace zorv
