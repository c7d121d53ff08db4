// The codec module "h264_encoder": H.264 over x264 for an encoder's video part.
#pragma once

#include <cstdint>

#include "zandrelle/codec/codec_module.h"
#include "zorv.h"

namespace zorv {

extern codec_module h264_encoder_module;

// Opens x264 from the part's settings block (which must be set; the codec stays null otherwise or
// when x264 refuses) and allocates the output buffer of width x height x 3 bytes.
void h264_module_open(video_part* e);
// Closes x264 and frees the settings block.
void h264_module_close(video_part* e);
// Encodes (or drains) into the output buffer behind the headroom; key out: 1 IDR, 2 I or B, 0
// other. On the first IDR picture the SPS and PPS are captured and the video SDP is built.
int h264_module_process(const av_picture* picture, int64_t* pts, int64_t* dts, int* key, video_part* e);

// Keeps the SPS (4 to 251 bytes after its start code: it must reach level_idc) and the PPS (1 to
// 123 bytes) of an IDR picture's output (every unit behind 00 00 00 01) in the part's SPS and PPS
// buffers and header block, then builds the video SDP.
void h264_capture_parameter_sets(video_part* e, const uint8_t* data, int n);

// The key value of an x264 picture type.
int h264_key_value(int x264_type);

}  // namespace zorv
