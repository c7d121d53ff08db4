// Picture sizes, pixel-format codes and their layouts for the video capture: the size codes of the
// capture's constructor, the order in which pixel formats are tried, and the strides, bit counts,
// image sizes and plane positions of each format.
#pragma once
#include <cstdint>
#include <vector>

#include "zandrelle/codec/av_picture.h"
#include "zorv.h"

namespace zorv::devices {

// No pixel format (a negative value as a signed word).
inline constexpr uint32_t fourcc_none = 0xFFFFFFFFu;

struct picture_size {
    int width;
    int height;
};

// The default size of a size code: 1 128x96, 2 176x144, 3 352x288, 16 640x480, 17 800x600,
// 18 320x240, 19 480x352; 0x0 for any other code.
picture_size size_for_code(int size_code);

// One attempt of the pixel-format chain: a FOURCC, or the device's first offered subtype.
struct format_attempt {
    bool device_first_subtype;
    uint32_t fourcc;  // fourcc_none for the device's first subtype
};

// The attempts in order: the requested FOURCC, then HDYC, YUY2, UYVY, YV12 and RV24 each unless it
// is the requested one, then the device's first subtype.
std::vector<format_attempt> format_chain(uint32_t requested);

// True for the FOURCCs that have a subtype of their own in a capture template (I420, YV12, YUY2,
// UYVY, HDYC); every other value is captured as 24-bit RGB.
bool has_fourcc_subtype(uint32_t fourcc);

// The format a template for `requested` actually asks the device for: the FOURCC itself when it
// has a subtype of its own, else RV24.
uint32_t template_fourcc(uint32_t requested);

// Bytes per row of planes 0, 1, 2 (I420/YV12: w, w/2, w/2; YUY2/UYVY/HDYC: 2w; RV24: 3w; others 0).
struct plane_strides {
    int stride[3];
};
plane_strides strides_for(uint32_t fourcc, int width);

// Bits per pixel of a format (12 for 4:2:0, 16 for packed 4:2:2, 24 for RV24); 0 when unknown.
int bit_count_for(uint32_t fourcc);

// Bytes of one picture of |height| rows: 4:2:0 w*h*3/2 (chroma rows rounded up), packed 4:2:2 2w*h,
// RV24 rows of 3w rounded up to four bytes; 0 for an unknown format or a size of 0.
int64_t image_size_for(uint32_t fourcc, int width, int height);

// Points the planes of a picture at one block holding a whole frame of `fourcc` (planes 1 and 2 of
// I420 are U then V; of YV12 V then U, so plane 1 is the plane stored second) and sets the strides
// and the single-block flag. The block becomes plane 0; ownership is the caller's business.
void lay_out_planes(av_picture* picture, uint8_t* block, uint32_t fourcc, int width, int height);

// The FOURCC of a four-character text, first character in the lowest byte; YUY2 for a null text or
// one of any other length.
uint32_t fourcc_from_text(const char* text);

// The four characters of a FOURCC and a NUL.
struct fourcc_chars {
    char text[5];
};
fourcc_chars fourcc_text(uint32_t fourcc);

}  // namespace zorv::devices
