// H.264 sequence parameter set and slice header parsers (ITU-T H.264 7.3.2.1.1, 7.3.3).
#pragma once

#include <cstdint>

namespace zorv {

// What h264_parse_sps reads from a sequence parameter set: 25 ints in this order.
struct h264_sps_info {
    int profile_idc;
    int level_idc;
    int sps_id;
    int width_in_mbs;         // pic_width_in_mbs_minus1 + 1
    int height_in_map_units;  // pic_height_in_map_units_minus1 + 1, not doubled for field coding
    int width;                // displayed width in pixels: the macroblock grid less the frame cropping
    int height;               // displayed frame height in pixels (H.264 7.4.2.1.1): field coding
                              // doubles the map units, then the frame cropping is taken off
    int chroma_format_idc;
    int luma_bit_depth;
    int chroma_bit_depth;
    int transform_bypass;
    int log2_max_frame_num;
    int poc_type;
    int log2_max_poc_lsb;  // 0 unless poc_type is 0
    int num_ref_frames;
    int frame_mbs_only;
    int mbaff;
    int direct_8x8_inference;
    int frame_cropping;
    int vui_present;
    int timing_info_present;
    int fixed_frame_rate;
    int num_units_in_tick;  // the 32-bit field as it stands (values above INT_MAX wrap)
    int time_scale;         // likewise
    int video_signal_type_present;
};
static_assert(sizeof(h264_sps_info) == 25 * sizeof(int));

// Results of h264_parse_sps besides the sps id (0..31).
enum h264_sps_result : int {
    sps_too_short = -1,          // fewer than 6 bytes, or a null argument
    sps_no_start_code = -2,      // the unit does not begin with 00 00 00 01
    sps_not_sps = -3,            // NAL unit type other than 7
    sps_bad_id = -4,             // seq_parameter_set_id 32 or more
    sps_scaling_matrix = -5,     // seq_scaling_matrix_present_flag set (not supported)
    sps_unsupported_poc = -6,    // pic_order_cnt_type above 2
    sps_malformed = -7,          // ends inside the fields read, an Exp-Golomb code longer than 31
                                 // leading zeros, chroma_format_idc above 3, or a size no int holds
};

// Parses an SPS NAL unit given with its four-byte start code. Returns the sps id, or a negative
// h264_sps_result; out is written only on success. The VUI is read up to its timing information.
// debug_flags is 0 from every caller and changes nothing.
int h264_parse_sps(const uint8_t* data, int length, h264_sps_info* out, int debug_flags);

// The start of a slice header: the caller sets log2_max_frame_num from the SPS; the parser fills
// first_mb, picture_type, pps_id and frame_num and never touches the two reserved words.
struct h264_slice_info {
    int log2_max_frame_num;
    int reserved[2];
    int first_mb;
    int picture_type;  // 1 I, 2 P, 3 B, 5 SI, 6 SP
    int pps_id;
    int frame_num;
};
static_assert(sizeof(h264_slice_info) == 7 * sizeof(int));

enum h264_slice_result : int {
    slice_ok = 0,
    slice_bad_frame_num_bits = -1,  // log2_max_frame_num not from 1 to 32, or a null argument
    slice_bad_type = -2,            // slice_type above 9
    slice_malformed = -3,           // ends inside the fields read, or an overlong Exp-Golomb code
};

// Parses the first fields of a slice header. nal starts with the NAL header byte (no start code);
// emulation-prevention bytes are not removed. Fields are stored as they are read, so a failure
// leaves the ones read before it.
int h264_parse_slice_header(const uint8_t* nal, int length, h264_slice_info* info, int debug_flags);

}  // namespace zorv
