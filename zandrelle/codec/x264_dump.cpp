// The parameter dump of the x264 wrapper.
#include <cstdio>

#include "zandrelle/codec/x264_wrapper.h"

namespace zorv {
namespace {

// Printed before the first and after the last field, so that a dump stands apart from other text
// on the standard output.
constexpr const char* separator = "==================";

// Prints one "name = value" line per call, with one method per printf format. Names are padded to
// 20 columns to line the values up; a longer one, such as the 27 characters of
// i_deblocking_filter_alphac0, pushes its value to the right. The only state is whether a group is
// open, so open and close must come in pairs and groups cannot nest.
class dump_writer {
public:
    // Flags and enumerations are plain ints in x264, so they come out as numbers too, not as
    // names.
    void d(const char* name, int value) { std::printf("%s%-20s = %d\n", indent(), name, value); }
    // For x264's 32-bit unsigned fields: %d would show a value above 2147483647 as negative.
    void u(const char* name, unsigned value) { std::printf("%s%-20s = %u\n", indent(), name, value); }
    // For bit masks, where hexadecimal lets single flags be read off.
    void x(const char* name, unsigned value) { std::printf("%s%-20s = 0x%x\n", indent(), name, value); }
    void f(const char* name, double value) { std::printf("%s%-20s = %f\n", indent(), name, value); }
    // Puts both elements of a two-entry array on one line: 21 and 11 print as 21/11.
    void pair(const char* name, int a, int b) { std::printf("%s%-20s = %d/%d\n", indent(), name, a, b); }
    void blank() { std::printf("\n"); }
    // The heading is printed without an indent; only the fields that follow it are shifted.
    void open(const char* group) {
        std::printf("%s {\n", group);
        grouped_ = true;
    }
    // Ends with an empty line of its own, so no blank() is needed after a group.
    void close() {
        std::printf("}\n\n");
        grouped_ = false;
    }

private:
    const char* indent() const { return grouped_ ? "  " : ""; }
    bool grouped_ = false;
};

}  // namespace

// Reads the structure field by field and changes nothing. A field shows up only if it has a line
// here: the log level and the two-pass statistics fields, for instance, are not printed. The
// format method has to suit the field's type, because a double passed to d() would be cut to an
// int without an error.
void x264_param_dump(const x264_param_t& p) {
    dump_writer o;
    std::printf("\n%s\n", separator);
    o.x("cpu", p.cpu);
    o.d("i_threads", p.i_threads);
    o.d("i_lookahead_threads", p.i_lookahead_threads);
    o.d("b_sliced_threads", p.b_sliced_threads);
    o.d("b_deterministic", p.b_deterministic);
    o.d("b_cpu_independent", p.b_cpu_independent);
    o.d("i_sync_lookahead", p.i_sync_lookahead);
    o.blank();
    o.d("i_width", p.i_width);
    o.d("i_height", p.i_height);
    o.d("i_csp", p.i_csp);
    o.d("i_level_idc", p.i_level_idc);
    o.d("i_frame_total", p.i_frame_total);
    o.d("i_nal_hrd", p.i_nal_hrd);
    o.blank();
    o.open("vui");
    o.d("i_sar_width", p.vui.i_sar_width);
    o.d("i_sar_height", p.vui.i_sar_height);
    o.d("i_overscan", p.vui.i_overscan);
    o.d("i_vidformat", p.vui.i_vidformat);
    o.d("b_fullrange", p.vui.b_fullrange);
    o.d("i_colorprim", p.vui.i_colorprim);
    o.d("i_transfer", p.vui.i_transfer);
    o.d("i_colmatrix", p.vui.i_colmatrix);
    o.d("i_chroma_loc", p.vui.i_chroma_loc);
    o.close();
    o.d("i_frame_reference", p.i_frame_reference);
    o.d("i_dpb_size", p.i_dpb_size);
    o.d("i_keyint_max", p.i_keyint_max);
    o.d("i_keyint_min", p.i_keyint_min);
    o.d("i_scenecut_threshold", p.i_scenecut_threshold);
    o.d("b_intra_refresh", p.b_intra_refresh);
    o.d("i_bframe", p.i_bframe);
    o.d("i_bframe_adaptive", p.i_bframe_adaptive);
    o.d("i_bframe_bias", p.i_bframe_bias);
    o.d("i_bframe_pyramid", p.i_bframe_pyramid);
    o.d("b_open_gop", p.b_open_gop);
    o.d("b_bluray_compat", p.b_bluray_compat);
    o.d("b_deblocking_filter", p.b_deblocking_filter);
    o.d("i_deblocking_filter_alphac0", p.i_deblocking_filter_alphac0);
    o.d("i_deblocking_filter_beta", p.i_deblocking_filter_beta);
    o.d("b_cabac", p.b_cabac);
    o.d("i_cabac_init_idc", p.i_cabac_init_idc);
    o.d("b_interlaced", p.b_interlaced);
    o.d("b_constrained_intra", p.b_constrained_intra);
    o.d("i_cqm_preset", p.i_cqm_preset);
    o.blank();
    o.open("analyse");
    // The partition choices are masks with one bit per block type, hence the hexadecimal form.
    o.x("intra", p.analyse.intra);
    o.x("inter", p.analyse.inter);
    o.d("b_transform_8x8", p.analyse.b_transform_8x8);
    o.d("i_weighted_pred", p.analyse.i_weighted_pred);
    o.d("b_weighted_bipred", p.analyse.b_weighted_bipred);
    o.d("i_direct_mv_pred", p.analyse.i_direct_mv_pred);
    o.d("i_chroma_qp_offset", p.analyse.i_chroma_qp_offset);
    o.d("i_me_method", p.analyse.i_me_method);
    o.d("i_me_range", p.analyse.i_me_range);
    o.d("i_mv_range", p.analyse.i_mv_range);
    o.d("i_mv_range_thread", p.analyse.i_mv_range_thread);
    o.d("i_subpel_refine", p.analyse.i_subpel_refine);
    o.d("b_chroma_me", p.analyse.b_chroma_me);
    o.d("b_mixed_references", p.analyse.b_mixed_references);
    o.d("i_trellis", p.analyse.i_trellis);
    o.d("b_fast_pskip", p.analyse.b_fast_pskip);
    o.d("b_dct_decimate", p.analyse.b_dct_decimate);
    o.d("i_noise_reduction", p.analyse.i_noise_reduction);
    o.f("f_psy_rd", p.analyse.f_psy_rd);
    o.f("f_psy_trellis", p.analyse.f_psy_trellis);
    o.d("b_psy", p.analyse.b_psy);
    o.d("b_mb_info", p.analyse.b_mb_info);
    o.d("b_mb_info_update", p.analyse.b_mb_info_update);
    // Two entries of one array: the inter dead zone first, then the intra one.
    o.pair("i_luma_deadzone", p.analyse.i_luma_deadzone[0], p.analyse.i_luma_deadzone[1]);
    o.d("b_psnr", p.analyse.b_psnr);
    o.d("b_ssim", p.analyse.b_ssim);
    o.close();
    o.open("rc");
    o.d("i_rc_method", p.rc.i_rc_method);
    o.d("i_qp_constant", p.rc.i_qp_constant);
    o.d("i_qp_min", p.rc.i_qp_min);
    o.d("i_qp_max", p.rc.i_qp_max);
    o.d("i_qp_step", p.rc.i_qp_step);
    o.d("i_bitrate", p.rc.i_bitrate);
    o.f("f_rf_constant", p.rc.f_rf_constant);
    o.f("f_rf_constant_max", p.rc.f_rf_constant_max);
    o.f("f_rate_tolerance", p.rc.f_rate_tolerance);
    o.d("i_vbv_max_bitrate", p.rc.i_vbv_max_bitrate);
    o.d("i_vbv_buffer_size", p.rc.i_vbv_buffer_size);
    o.f("f_vbv_buffer_init", p.rc.f_vbv_buffer_init);
    o.f("f_ip_factor", p.rc.f_ip_factor);
    o.f("f_pb_factor", p.rc.f_pb_factor);
    o.d("i_aq_mode", p.rc.i_aq_mode);
    o.f("f_aq_strength", p.rc.f_aq_strength);
    o.d("b_mb_tree", p.rc.b_mb_tree);
    o.d("i_lookahead", p.rc.i_lookahead);
    o.close();
    o.open("crop_rect");
    // The casts hand d() an int whatever integer type the x264 header gives these fields.
    o.d("i_left", static_cast<int>(p.crop_rect.i_left));
    o.d("i_top", static_cast<int>(p.crop_rect.i_top));
    o.d("i_right", static_cast<int>(p.crop_rect.i_right));
    o.d("i_bottom", static_cast<int>(p.crop_rect.i_bottom));
    o.close();
    o.d("i_frame_packing", p.i_frame_packing);
    o.d("b_aud", p.b_aud);
    o.d("b_repeat_headers", p.b_repeat_headers);
    o.d("b_annexb", p.b_annexb);
    o.d("i_sps_id", p.i_sps_id);
    o.d("b_vfr_input", p.b_vfr_input);
    o.d("b_pulldown", p.b_pulldown);
    // Frame rate and time base are unsigned fractions in x264, so they go through u() and not d().
    o.u("i_fps_num", p.i_fps_num);
    o.u("i_fps_den", p.i_fps_den);
    o.u("i_timebase_num", p.i_timebase_num);
    o.u("i_timebase_den", p.i_timebase_den);
    o.d("b_tff", p.b_tff);
    o.d("b_pic_struct", p.b_pic_struct);
    o.d("b_fake_interlaced", p.b_fake_interlaced);
    o.d("i_slice_max_size", p.i_slice_max_size);
    o.d("i_slice_max_mbs", p.i_slice_max_mbs);
    o.d("i_slice_count", p.i_slice_count);
    std::printf("%s\n\n", separator);
}

// Needs only the parameters, not an open encoder, which lets x264_wrapper_open call it before and
// after filling them. Null prints nothing.
void x264_wrapper_dump(const x264_wrapper* w) {
    if (w != nullptr) {
        x264_param_dump(w->param);
    }
}

}  // namespace zorv
