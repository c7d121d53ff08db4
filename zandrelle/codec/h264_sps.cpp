#include "zandrelle/codec/h264_sps.h"

#include <climits>
#include <cstdio>

#include "zandrelle/codec/bit_reader.h"

namespace zorv {

namespace {

// The parser never reads more than about 2200 RBSP bytes (256 offset_for_ref_frame codes of at
// most 63 bits each, plus the other fields), so longer units are copied only this far.
constexpr int rbsp_limit = 4096;

constexpr int nal_type_sps = 7;

// Profiles whose SPS carries chroma_format_idc, bit depths and the scaling-matrix flag
// (H.264 7.3.2.1.1).
bool has_chroma_format(int profile_idc) {
    switch (profile_idc) {
        case 100: case 110: case 122: case 244: case 44: case 83: case 86: case 118: case 128: case 138:
        case 139: case 134: case 135:
            return true;
        default:
            return false;
    }
}

bool to_int(int64_t value, int* out) {
    if (value < INT_MIN || value > INT_MAX) {
        return false;
    }
    *out = static_cast<int>(value);
    return true;
}

// Copies the payload behind the NAL header byte, dropping each emulation-prevention byte (an 03
// whose two preceding source bytes are 00 00); returns the RBSP length.
int unescape_payload(const uint8_t* payload, int length, uint8_t* rbsp) {
    int n = 0;
    for (int i = 0; i < length && n < rbsp_limit; ++i) {
        if (i >= 2 && payload[i] == 3 && payload[i - 1] == 0 && payload[i - 2] == 0) {
            continue;
        }
        rbsp[n++] = payload[i];
    }
    return n;
}

struct cropping {
    int64_t left = 0, right = 0, top = 0, bottom = 0;
};

// The displayed size (H.264 7.4.2.1.1): crop units follow the chroma format, and field coding
// doubles both the map units and the vertical crop unit. A crop that leaves no picture is ignored:
// the coded size is reported.
bool displayed_size(const h264_sps_info& sps, bool separate_colour_plane, const cropping& crop, int* width,
                    int* height) {
    const int64_t coded_width = int64_t{16} * sps.width_in_mbs;
    const int64_t fields = 2 - sps.frame_mbs_only;
    const int64_t coded_height = 16 * fields * sps.height_in_map_units;
    const int chroma_array_type = separate_colour_plane ? 0 : sps.chroma_format_idc;
    int64_t unit_x = 1;
    int64_t unit_y = fields;
    if (chroma_array_type == 1) {
        unit_x = 2;
        unit_y = 2 * fields;
    } else if (chroma_array_type == 2) {
        unit_x = 2;
    }
    if (coded_width > INT_MAX || coded_height > INT_MAX) {
        return false;
    }
    int64_t w = coded_width - unit_x * (crop.left + crop.right);
    int64_t h = coded_height - unit_y * (crop.top + crop.bottom);
    if (w <= 0 || h <= 0) {
        w = coded_width;
        h = coded_height;
    }
    *width = static_cast<int>(w);
    *height = static_cast<int>(h);
    return true;
}

// Field values of the SPS (H.264 7.4.2.1.1).
constexpr uint32_t sps_id_count = 32;
constexpr uint32_t max_chroma_format_idc = 3;
constexpr uint32_t chroma_format_444 = 3;  // the only format with separate_colour_plane_flag
constexpr int default_chroma_format_idc = 1;  // 4:2:0 for profiles without the field
constexpr int64_t bit_depth_base = 8;         // bit_depth_*_minus8
constexpr int64_t log2_base = 4;              // log2_max_frame_num_minus4, log2_max_pic_order_cnt_lsb_minus4
constexpr uint32_t max_poc_type = 2;
constexpr uint32_t max_ref_frames_in_poc_cycle = 256;
constexpr uint32_t extended_sar = 255;  // aspect_ratio_idc Extended_SAR: the ratio follows

// Continue with the next step, or the h264_sps_result a step ends the parse with.
constexpr int step_ok = 0;

// The NAL unit must be an SPS behind a four-byte start code.
int check_sps_unit(const uint8_t* data, int length, const h264_sps_info* out) {
    if (data == nullptr || out == nullptr || length < 6) {
        return sps_too_short;
    }
    if (data[0] != 0 || data[1] != 0 || data[2] != 0 || data[3] != 1) {
        return sps_no_start_code;
    }
    if ((data[4] & 0x1F) != nal_type_sps) {
        return sps_not_sps;
    }
    return step_ok;
}

// profile_idc, the constraint flags, level_idc and seq_parameter_set_id.
int read_profile_and_id(bit_reader& r, h264_sps_info& sps) {
    sps.profile_idc = static_cast<int>(r.read(8));
    r.read(8);  // constraint_set0..3 flags and reserved bits
    sps.level_idc = static_cast<int>(r.read(8));
    const uint32_t sps_id = r.ue_short();
    if (r.failed()) {
        return sps_malformed;
    }
    if (sps_id >= sps_id_count) {
        return sps_bad_id;
    }
    sps.sps_id = static_cast<int>(sps_id);
    return step_ok;
}

// The fields of the high profiles: chroma format, bit depths, transform bypass and the
// scaling-matrix flag; other profiles take 4:2:0 at 8 bits.
int read_chroma_fields(bit_reader& r, h264_sps_info& sps, bool& separate_colour_plane) {
    separate_colour_plane = false;
    if (!has_chroma_format(sps.profile_idc)) {
        sps.chroma_format_idc = default_chroma_format_idc;
        sps.luma_bit_depth = static_cast<int>(bit_depth_base);
        sps.chroma_bit_depth = static_cast<int>(bit_depth_base);
        sps.transform_bypass = 0;
        return step_ok;
    }
    const uint32_t chroma_format_idc = r.ue_short();
    if (chroma_format_idc > max_chroma_format_idc) {
        return sps_malformed;
    }
    sps.chroma_format_idc = static_cast<int>(chroma_format_idc);
    if (chroma_format_idc == chroma_format_444) {
        separate_colour_plane = r.read1() != 0;
    }
    const bool depths_fit = to_int(int64_t{r.ue()} + bit_depth_base, &sps.luma_bit_depth) &&
                            to_int(int64_t{r.ue()} + bit_depth_base, &sps.chroma_bit_depth);
    sps.transform_bypass = static_cast<int>(r.read1());
    const bool scaling_matrix = r.read1() != 0;
    if (r.failed() || !depths_fit) {
        return sps_malformed;
    }
    if (scaling_matrix) {
        std::printf("sps::unpporting scaling_matrices\n");
        return sps_scaling_matrix;
    }
    return step_ok;
}

// log2_max_frame_num and the picture order count fields; `fits` turns false when a value fits no
// int.
int read_frame_num_and_poc(bit_reader& r, h264_sps_info& sps, bool& fits) {
    fits = to_int(int64_t{r.ue()} + log2_base, &sps.log2_max_frame_num);
    const uint32_t poc_type = r.ue_short();
    if (r.failed()) {
        return sps_malformed;
    }
    if (poc_type == 0) {
        fits = to_int(int64_t{r.ue()} + log2_base, &sps.log2_max_poc_lsb) && fits;
    } else if (poc_type == 1) {
        r.read1();  // delta_pic_order_always_zero_flag
        r.se();     // offset_for_non_ref_pic
        r.se();     // offset_for_top_to_bottom_field
        uint32_t cycle = r.ue();
        if (cycle > max_ref_frames_in_poc_cycle) {
            cycle = max_ref_frames_in_poc_cycle;
        }
        for (uint32_t i = 0; i < cycle && !r.failed(); ++i) {
            r.se();  // offset_for_ref_frame[i]
        }
    } else if (poc_type > max_poc_type) {
        std::printf("sps::unpporting poc_type[%d]\n", static_cast<int>(poc_type));
        return sps_unsupported_poc;
    }
    sps.poc_type = static_cast<int>(poc_type);
    return step_ok;
}

// Reference frames, the picture size in macroblocks and map units, the frame/field flags and the
// frame cropping; false when a value fits no int.
bool read_frame_fields(bit_reader& r, h264_sps_info& sps, cropping& crop) {
    bool fits = to_int(r.ue_short(), &sps.num_ref_frames);
    r.read1();  // gaps_in_frame_num_value_allowed_flag
    fits = to_int(int64_t{r.ue()} + 1, &sps.width_in_mbs) && fits;
    fits = to_int(int64_t{r.ue()} + 1, &sps.height_in_map_units) && fits;
    sps.frame_mbs_only = static_cast<int>(r.read1());
    sps.mbaff = sps.frame_mbs_only == 0 ? static_cast<int>(r.read1()) : 0;
    sps.direct_8x8_inference = static_cast<int>(r.read1());
    sps.frame_cropping = static_cast<int>(r.read1());
    if (sps.frame_cropping != 0) {
        crop.left = r.ue();
        crop.right = r.ue();
        crop.top = r.ue();
        crop.bottom = r.ue();
    }
    return fits;
}

// The VUI (H.264 E.1.1) up to its timing information.
void read_vui(bit_reader& r, h264_sps_info& sps) {
    sps.vui_present = static_cast<int>(r.read1());
    if (sps.vui_present == 0) {
        return;
    }
    if (r.read1() != 0) {                 // aspect_ratio_info_present_flag
        if (r.read(8) == extended_sar) {  // aspect_ratio_idc
            r.read(16);  // sar_width
            r.read(16);  // sar_height
        }
    }
    if (r.read1() != 0) {  // overscan_info_present_flag
        r.read1();         // overscan_appropriate_flag
    }
    sps.video_signal_type_present = static_cast<int>(r.read1());
    if (sps.video_signal_type_present != 0) {
        r.read(3);  // video_format
        r.read1();  // video_full_range_flag
        if (r.read1() != 0) {  // colour_description_present_flag
            r.read(24);        // colour_primaries, transfer_characteristics, matrix_coefficients
        }
    }
    if (r.read1() != 0) {  // chroma_loc_info_present_flag
        r.ue();            // chroma_sample_loc_type_top_field
        r.ue();            // chroma_sample_loc_type_bottom_field
    }
    sps.timing_info_present = static_cast<int>(r.read1());
    if (sps.timing_info_present != 0) {
        sps.num_units_in_tick = static_cast<int>(r.read(32));
        sps.time_scale = static_cast<int>(r.read(32));
        sps.fixed_frame_rate = static_cast<int>(r.read1());
    }
}

}  // namespace

int h264_parse_sps(const uint8_t* data, int length, h264_sps_info* out, int debug_flags) {
    (void)debug_flags;
    int result = check_sps_unit(data, length, out);
    if (result != step_ok) {
        return result;
    }
    uint8_t rbsp[rbsp_limit];
    bit_reader r(rbsp, unescape_payload(data + 5, length - 5, rbsp));

    h264_sps_info sps{};
    bool separate_colour_plane = false;
    bool fits = true;
    result = read_profile_and_id(r, sps);
    if (result == step_ok) {
        result = read_chroma_fields(r, sps, separate_colour_plane);
    }
    if (result == step_ok) {
        result = read_frame_num_and_poc(r, sps, fits);
    }
    if (result != step_ok) {
        return result;
    }
    cropping crop;
    fits = read_frame_fields(r, sps, crop) && fits;
    read_vui(r, sps);
    if (r.failed() || !fits || !displayed_size(sps, separate_colour_plane, crop, &sps.width, &sps.height)) {
        return sps_malformed;
    }
    *out = sps;
    return sps.sps_id;
}

int h264_parse_slice_header(const uint8_t* nal, int length, h264_slice_info* info, int debug_flags) {
    (void)debug_flags;
    if (nal == nullptr || info == nullptr) {
        return slice_bad_frame_num_bits;
    }
    bit_reader r(nal + 1, length - 1);
    const uint32_t first_mb = r.ue();
    uint32_t slice_type = r.ue_short();
    if (r.failed() || first_mb > INT_MAX) {
        return slice_malformed;
    }
    if (slice_type > 9) {
        return slice_bad_type;
    }
    if (slice_type > 4) {
        slice_type -= 5;
    }
    // P, B, I, SP, SI as libavcodec numbers picture types.
    static constexpr int picture_types[5] = {2, 3, 1, 6, 5};
    info->first_mb = static_cast<int>(first_mb);
    info->picture_type = picture_types[slice_type];
    const uint32_t pps_id = r.ue();
    if (r.failed() || pps_id > INT_MAX) {
        return slice_malformed;
    }
    info->pps_id = static_cast<int>(pps_id);
    if (info->log2_max_frame_num <= 0 || info->log2_max_frame_num > 32) {
        return slice_bad_frame_num_bits;
    }
    const uint32_t frame_num = r.read(info->log2_max_frame_num);
    if (r.failed()) {
        return slice_malformed;
    }
    info->frame_num = static_cast<int>(frame_num);
    return slice_ok;
}

}  // namespace zorv
