// The codec module "h264_decoder": H.264 over libavcodec for a decoder's video side.
#pragma once

#include "zandrelle/codec/codec_module.h"
#include "zorv.h"

namespace zorv {

extern decoder_module h264_decoder_module;

// Opens libavcodec's H.264 decoder under the codec lock; the state keeps no codec when it fails.
void h264_decoder_open(video_decode_state* state);
// Frees the codec and the converter under the codec lock.
void h264_decoder_close(video_decode_state* state);
// Decodes one frame in start-code form (3- or 4-byte codes), or with a null frame hands out one
// picture the codec still holds (after the last, the codec is ready for a new stream). Fills the
// picture (planes in decoder memory, valid until the next call; "I420", converted by libswscale when
// the codec gives another format); stamp: ms in the low 32 bits, the kind (1 I, 2 B, 0 other) in the
// high 32. 1 a picture, -1 none.
int h264_decoder_process(const media_frame* frame, av_picture* picture, video_decode_state* state, int* interlaced);

// Pictures per second of a codec frame rate (numerator / denominator) rounded to the nearest whole
// number; 0 when either term is not positive.
int rounded_frame_rate(int numerator, int denominator);

}  // namespace zorv
