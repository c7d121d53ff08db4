// The H.264 encoder over x264: parameters from the settings block, picture layout, NAL copy-out.
#pragma once

#include <cstdint>

extern "C" {
#include <x264.h>
}

#include "zorv.h"

namespace zorv {

struct x264_wrapper {
    x264_param_t param;  // as filled for open; i_frame_total counts the calls that produced output
    x264_t* encoder = nullptr;
    int64_t bframe_delay = 0;      // 90 kHz ticks added to every input stamp
    uint8_t* i420_block = nullptr;  // conversion of packed 4:2:2 input (malloc, kept)
    uint8_t* rgb_block = nullptr;   // conversion of RV24 input (malloc, kept)
};

// Opens x264 for w x h at fps with a key picture at most every keyint pictures (0 or less: 8 x fps),
// ABR at bitrate / 1000 kbps when that is above 0, VBV from the rate factor x when x > 0.01.
// settings (H264ENC_WORDS words, or null for the defaults) also receives the lookahead in use and
// the B-frame delay. Null when x264 refuses the parameters.
x264_wrapper* x264_wrapper_open(int w, int h, int fps, int keyint, int bitrate, float x, zorv_word* settings);

// Encodes a picture of the encoder's size (I420, YV12, YUY2, YUYV, UYVY, HDYC or RV24) and writes
// every NAL unit but SEI to destination, each behind a four-byte start code 00 00 00 01.
// pts: in the picture's stamp (the B-frame delay is added), out the frame's; dts and type out
// (x264's picture type). Bytes written (0 while x264 holds the picture back), -1 for a null
// argument or an encoder error, -2 for an unsupported FOURCC, -3 when the output does not fit (the
// zorv_videoenc_result that the export passes on).
// Flags bit 0 prints the picture type and the NAL units.
int x264_wrapper_encode(x264_wrapper* wrapper, const av_picture* picture, uint8_t* destination, int capacity,
                        int64_t* pts, int64_t* dts, int* type, int flags);

// The same for a frame that x264 still holds: bytes, 0 when it holds none (it is asked again while
// it holds frames but gives none back yet), -1, -3.
int x264_wrapper_drain(x264_wrapper* wrapper, uint8_t* destination, int capacity, int64_t* pts, int64_t* dts,
                       int* type, int flags);

// Every NAL unit but SEI into destination, each behind 00 00 00 01 whatever start code x264 gave
// it (x264 gives 00 00 01 to SEI and to the slices after a delimiter). Bytes written, or -3 when
// they do not fit. print: one line per unit on the standard output.
int write_nal_units(const x264_nal_t* nals, int count, uint8_t* destination, int capacity, bool print);

// Closes x264 and frees the conversion blocks and the wrapper. Null is ignored.
void x264_wrapper_close(x264_wrapper* wrapper);

// Prints the parameters on the standard output.
void x264_wrapper_dump(const x264_wrapper* wrapper);
void x264_param_dump(const x264_param_t& p);

}  // namespace zorv
