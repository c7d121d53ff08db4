/*
 * Runs an x264 encoder behind a small set of calls. Opening builds the x264 parameters in layers
 * (x264's defaults, the settings block, fixed values, rate control) and reads back what x264 made
 * of them. Encoding brings a picture into I420, hands it over and copies the finished NAL units to
 * the caller's buffer; draining does the same without a new picture, and both end in
 * finish_encode. The wrapper carries the parameters in force, the output count, the stamp delay
 * and the conversion blocks from call to call. The order is open, encode, drain until it returns
 * 0, close.
 */
#include "zandrelle/codec/x264_wrapper.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "zandrelle/codec/av_picture.h"
#include "zandrelle/codec/h264enc_param.h"
#include "zandrelle/codec/i420_conversion.h"

namespace zorv {
namespace {

// A relative name, so it is looked up in the process's current directory.
constexpr const char* default_stat_file = "h264_2pass.log";
// Bounds the drain loop, which would otherwise spin forever if x264 kept reporting delayed frames
// without giving one out.
constexpr int max_drain_tries = 1024;

// Words 47 to 56 and the other "-1 keeps the default" words.
bool given(zorv_word value) { return value >= 0; }

// Must run after x264_param_default, because a skipped word leaves the default standing. Words
// follow one of three rules: copied as they are, used only above 0 (aspect ratio, references,
// lookahead), or used from 0 up with a negative value keeping the default.
void fill_from_settings(x264_param_t& p, const zorv_word* s) {
    p.i_threads = static_cast<int>(s[H264ENC_THREADS]);
    p.b_sliced_threads = static_cast<int>(s[H264ENC_SLICED_THREADS]);
    p.i_level_idc = static_cast<int>(s[H264ENC_LEVEL]);
    p.i_nal_hrd = static_cast<int>(s[H264ENC_NAL_HRD]);
    // A ratio needs both halves; if either is 0 or less, neither is taken over.
    if (s[H264ENC_SAR_WIDTH] > 0 && s[H264ENC_SAR_HEIGHT] > 0) {
        p.vui.i_sar_width = static_cast<int>(s[H264ENC_SAR_WIDTH]);
        p.vui.i_sar_height = static_cast<int>(s[H264ENC_SAR_HEIGHT]);
    }
    if (s[H264ENC_REFERENCES] > 0) {
        p.i_frame_reference = static_cast<int>(s[H264ENC_REFERENCES]);
    }
    p.i_bframe = static_cast<int>(s[H264ENC_BFRAMES]);
    p.i_bframe_adaptive = static_cast<int>(s[H264ENC_BFRAME_ADAPTIVE]);
    p.i_bframe_pyramid = static_cast<int>(s[H264ENC_BFRAME_PYRAMID]);
    p.b_cabac = static_cast<int>(s[H264ENC_CABAC]);
    p.b_interlaced = static_cast<int>(s[H264ENC_INTERLACED]);
    p.analyse.b_transform_8x8 = static_cast<int>(s[H264ENC_TRANSFORM_8X8]);
    // 0 is a real choice here, meaning no partitions at all, so the test is for a negative word
    // and not for 0.
    if (given(s[H264ENC_INTRA_PARTITIONS])) {
        p.analyse.intra = static_cast<unsigned>(s[H264ENC_INTRA_PARTITIONS]);
    }
    if (given(s[H264ENC_INTER_PARTITIONS])) {
        p.analyse.inter = static_cast<unsigned>(s[H264ENC_INTER_PARTITIONS]);
    }
    if (given(s[H264ENC_ME_METHOD])) {
        p.analyse.i_me_method = static_cast<int>(s[H264ENC_ME_METHOD]);
    }
    if (given(s[H264ENC_ME_RANGE])) {
        p.analyse.i_me_range = static_cast<int>(s[H264ENC_ME_RANGE]);
    }
    if (given(s[H264ENC_WEIGHTED_PRED])) {
        p.analyse.i_weighted_pred = static_cast<int>(s[H264ENC_WEIGHTED_PRED]);
    }
    if (given(s[H264ENC_WEIGHTED_BIPRED])) {
        // A number above 1 is folded to 1, because x264 treats this field as a flag.
        p.analyse.b_weighted_bipred = s[H264ENC_WEIGHTED_BIPRED] > 0 ? 1 : 0;
    }
    if (given(s[H264ENC_DIRECT_MV_PRED])) {
        p.analyse.i_direct_mv_pred = static_cast<int>(s[H264ENC_DIRECT_MV_PRED]);
    }
    if (given(s[H264ENC_SUBPEL_REFINE])) {
        p.analyse.i_subpel_refine = static_cast<int>(s[H264ENC_SUBPEL_REFINE]);
    }
    if (given(s[H264ENC_MIXED_REFERENCES])) {
        p.analyse.b_mixed_references = static_cast<int>(s[H264ENC_MIXED_REFERENCES]);
    }
    if (given(s[H264ENC_TRELLIS])) {
        p.analyse.i_trellis = static_cast<int>(s[H264ENC_TRELLIS]);
    }
    p.b_aud = static_cast<int>(s[H264ENC_AUD]);
    p.b_repeat_headers = static_cast<int>(s[H264ENC_REPEAT_HEADERS]);
    p.i_sps_id = static_cast<int>(s[H264ENC_SPS_ID]);
    p.i_log_level = static_cast<int>(s[H264ENC_LOG_LEVEL]);
    p.rc.b_mb_tree = static_cast<int>(s[H264ENC_MB_TREE]);
    // 0 keeps x264's default length. For a caller's own block, x264_wrapper_open has already
    // raised this word to at least the number of B-frames.
    if (s[H264ENC_LOOKAHEAD] > 0) {
        p.rc.i_lookahead = static_cast<int>(s[H264ENC_LOOKAHEAD]);
    }
}

// Sets what the settings block cannot change, together with the values that come from the
// arguments of x264_wrapper_open.
void fill_fixed(x264_param_t& p, int w, int h, int fps, int keyint) {
    p.b_deterministic = 1;
    // -1 leaves the size of the threaded lookahead buffer to x264.
    p.i_sync_lookahead = -1;
    p.i_width = w;
    p.i_height = h;
    p.i_csp = X264_CSP_I420;
    // Not a length announced to x264: finish_encode uses this field as its output counter.
    p.i_frame_total = 0;
    p.vui.b_fullrange = 0;
    p.i_keyint_max = keyint;
    // 0 lets x264 derive the minimum distance from the maximum.
    p.i_keyint_min = 0;
    // Turns scene cut detection off, so a cut in the content does not bring an extra key picture
    // and the spacing follows keyint.
    p.i_scenecut_threshold = 0;
    p.b_deblocking_filter = 1;
    // Start codes instead of length prefixes; write_nal_units looks for them at the front of each
    // payload.
    p.b_annexb = 1;
    // Rate control goes by the frame rate and not by the stamps. That matters because the stamps
    // may be 90 kHz ticks while the time base below is one tick per picture.
    p.b_vfr_input = 0;
    p.i_fps_num = static_cast<uint32_t>(fps);
    p.i_fps_den = 1;
    p.i_timebase_num = 1;
    p.i_timebase_den = static_cast<uint32_t>(fps);
}

// Below 1000 bits a second the function returns early: x264's default rate control stays, and the
// rate factor and the two-pass word have no effect.
void fill_rate_control(x264_param_t& p, int bitrate, float x, const zorv_word* s, bool dump) {
    // Statistics files are named only for a two-pass mode: x264 copies the names at open and does
    // not free the copies when it refuses the parameters.
    p.rc.psz_stat_out = nullptr;
    p.rc.psz_stat_in = nullptr;
    // x264 counts in kilobits; the division rounds down, so 999 gives 0 and 1999999 gives 1999.
    const int kbps = bitrate / 1000;
    if (kbps <= 0) {
        return;
    }
    p.rc.i_rc_method = X264_RC_ABR;
    p.rc.i_bitrate = kbps;
    // At or below 0.01 the stream is plain ABR, with no cap on its peak rate.
    if (x > 0.01f) {
        p.rc.f_rate_tolerance = x;
        p.rc.i_vbv_max_bitrate = kbps;
        // The factor is the buffer length in seconds: x plus the VBV word in milliseconds, or plus
        // 0.399 when that word is below 1. With x = 1.0, a word of 500 and 2000 kbps it is 1.5,
        // which makes a buffer of 3000 kbit.
        const double factor = x + (s[H264ENC_VBV_MS] >= 1 ? static_cast<double>(s[H264ENC_VBV_MS]) / 1000.0 : 0.399);
        if (dump) {
            std::printf("h264::ratectrl=%.3f\n", factor);
        }
        p.rc.i_vbv_buffer_size = static_cast<int>(kbps * factor);
    }
    // The settings word carries a pointer as an integer. The string has to stay valid until
    // x264_encoder_open has returned.
    const auto* stat_file = reinterpret_cast<const char*>(s[H264ENC_STAT_FILE]);
    char* name = const_cast<char*>(stat_file != nullptr ? stat_file : default_stat_file);
    // 1 writes the statistics of a first pass, 2 reads them for the second; other values mean a
    // single pass.
    if (s[H264ENC_TWO_PASS] == 1) {
        p.rc.b_stat_write = 1;
        p.rc.psz_stat_out = name;
    } else if (s[H264ENC_TWO_PASS] == 2) {
        p.rc.b_stat_read = 1;
        p.rc.psz_stat_in = name;
    }
}

// The common end of encode and drain. An encoder error or a full output buffer returns before the
// counter, stamps and type are touched. They also stay as they were when x264 gave no units, so
// after a held-back picture *pts still has the value the caller put in.
int finish_encode(x264_wrapper* w, int result, const x264_nal_t* nals, int count, const x264_picture_t& out,
                  uint8_t* destination, int capacity, int64_t* pts, int64_t* dts, int* type, int flags) {
    if (result < 0) {
        return ZORV_VIDEOENC_FAILED;
    }
    const bool print = (flags & 1) != 0;
    if (print) {
        std::printf("type=%d, nal=%d\n", out.i_type, count);
    }
    const int written = write_nal_units(nals, count, destination, capacity, print);
    if (written < 0) {
        return written;
    }
    if (count > 0) {
        // Counts outputs, not inputs; x264_wrapper_encode derives a stamp from it when the caller
        // passes none.
        ++w->param.i_frame_total;
        if (pts != nullptr) {
            *pts = out.i_pts;
        }
        if (dts != nullptr) {
            *dts = out.i_dts;
        }
        if (type != nullptr) {
            *type = out.i_type;
        }
    }
    return written;
}

// Allocates on first use and then returns the same block whatever size is asked for. This works
// because the size depends only on the encoder's width and height, which stay fixed while the
// wrapper lives. A failed allocation leaves null behind, so the next picture tries again.
uint8_t* block_of(uint8_t** block, size_t size) {
    if (*block == nullptr) {
        *block = static_cast<uint8_t*>(std::malloc(size));
    }
    return *block;
}

// The picture's planes as I420, converted into one of the wrapper's blocks when needed.
// 0, -1 when a block cannot be allocated, -2 for an unsupported FOURCC.
int prepare_planes(x264_wrapper* w, const av_picture* p, x264_image_t* img) {
    // The size is the encoder's, not the picture's: the planes must hold at least that many
    // pixels.
    const int width = w->param.i_width;
    const int height = w->param.i_height;
    img->i_csp = X264_CSP_I420;
    img->i_plane = 3;
    switch (p->fourcc) {
        case fourcc_i420:
        case fourcc_yv12: {
            // YV12 stores V before U. Exchanging the two pointers and strides is enough, so no
            // pixels are copied.
            const bool swap = p->fourcc == fourcc_yv12;
            // Borrowed from the caller; x264 copies the pixels during the encode call, so they
            // need not outlive it.
            img->plane[0] = p->planes[0];
            img->i_stride[0] = p->strides[0];
            img->plane[1] = p->planes[swap ? 2 : 1];
            img->i_stride[1] = p->strides[swap ? 2 : 1];
            img->plane[2] = p->planes[swap ? 1 : 2];
            img->i_stride[2] = p->strides[swap ? 1 : 2];
            return 0;
        }
        case fourcc_yuy2:
        case fourcc_yuyv:
        case fourcc_uyvy:
        case fourcc_hdyc: {
            uint8_t* block = block_of(&w->i420_block, i420_block_size(width, height));
            if (block == nullptr) {
                return ZORV_VIDEOENC_FAILED;
            }
            // These two FOURCCs put chroma first (U Y V Y), the other two luma first (Y U Y V).
            const bool uyvy = p->fourcc == fourcc_uyvy || p->fourcc == fourcc_hdyc;
            packed422_to_i420(p->planes[0], p->strides[0], uyvy, width, height, block);
            break;
        }
        case fourcc_rv24: {
            uint8_t* block = block_of(&w->rgb_block, 3 * static_cast<size_t>(width) * height);
            if (block == nullptr) {
                return ZORV_VIDEOENC_FAILED;
            }
            rv24_to_i420(p->planes[0], p->strides[0], width, height, block);
            break;
        }
        default:
            return ZORV_VIDEOENC_BAD_FORMAT;
    }
    uint8_t* block = p->fourcc == fourcc_rv24 ? w->rgb_block : w->i420_block;
    // The planes lie back to back without padding. For 640 x 480, Y starts at 0, U at 307200 and V
    // at 384000, with strides of 640, 320 and 320.
    img->plane[0] = block;
    img->plane[1] = block + static_cast<size_t>(width) * height;
    img->plane[2] = img->plane[1] + static_cast<size_t>(width / 2) * (height / 2);
    img->i_stride[0] = width;
    img->i_stride[1] = width / 2;
    img->i_stride[2] = width / 2;
    return 0;
}

}  // namespace

// Units are checked and copied one by one, so on a refusal the earlier ones are already in
// destination and the result is the only sign that they are incomplete.
int write_nal_units(const x264_nal_t* nals, int count, uint8_t* destination, int capacity, bool print) {
    int written = 0;
    for (int i = 0; i < count; ++i) {
        const x264_nal_t& nal = nals[i];
        if (print) {
            std::printf("h264_encode::nal[%d]=%d, size=%d\n", i, nal.i_type, nal.i_payload);
        }
        // Skipped before the size check, so an SEI unit needs no room in the buffer.
        if (nal.i_type == NAL_SEI) {
            continue;
        }
        const uint8_t* payload = nal.p_payload;
        const int size = nal.i_payload;
        // The size test comes first so that a tiny payload is not read past its end. 00 00 01 65
        // matches and gets a zero put in front; 00 00 00 01 has 0 as its third byte and is copied
        // as it is.
        const bool short_code = size >= 3 && payload[0] == 0 && payload[1] == 0 && payload[2] == 1;
        const int extra = short_code ? 1 : 0;
        // written stays within capacity, so the subtraction cannot overflow, whereas adding size
        // to written could.
        if (capacity - written < size + extra) {
            return ZORV_VIDEOENC_REFUSED;  // the frame does not fit the output buffer
        }
        if (short_code) {
            destination[written++] = 0;
        }
        std::memcpy(destination + written, payload, static_cast<size_t>(size));
        written += size;
    }
    return written;
}

// Each filling step relies on the one before it, so their order matters. On failure nothing stays
// allocated, but a lookahead word already raised in the caller's block keeps its new value.
x264_wrapper* x264_wrapper_open(int w, int h, int fps, int keyint, int bitrate, float x, zorv_word* settings) {
    auto* wrapper = new (std::nothrow) x264_wrapper;
    if (wrapper == nullptr) {
        return nullptr;
    }
    // Stands in for the caller's block, so the words written back at the end have somewhere to go
    // even without one.
    zorv_word defaults[H264ENC_WORDS];
    zorv_word* s = settings;
    if (s == nullptr) {
        h264enc_param_default(defaults);
        // The lookahead must cover at least a full run of B-frames. With 3 B-frames and a
        // lookahead of 0 the caller's word becomes 3, which also makes fill_from_settings use it.
        s = defaults;
    } else if (s[H264ENC_LOOKAHEAD] < s[H264ENC_BFRAMES]) {
        s[H264ENC_LOOKAHEAD] = s[H264ENC_BFRAMES];
    }
    if (keyint <= 0) {
        // A key picture at least every eight seconds: 200 pictures at 25 frames a second.
        keyint = 8 * fps;
    }
    // Bit 0 prints the parameters before and after filling, bit 1 those that x264 accepted.
    const bool dump_filling = (s[H264ENC_DUMP] & 1) != 0;
    const bool dump_open = (s[H264ENC_DUMP] & 2) != 0;
    x264_param_t& p = wrapper->param;
    x264_param_default(&p);
    if (dump_filling) {
        x264_wrapper_dump(wrapper);
    }
    fill_from_settings(p, s);
    fill_fixed(p, w, h, fps, keyint);
    fill_rate_control(p, bitrate, x, s, dump_filling);
    if (dump_filling) {
        x264_wrapper_dump(wrapper);
    }
    wrapper->encoder = x264_encoder_open(&p);
    if (wrapper->encoder == nullptr) {
        // Neither an encoder nor a conversion block exists yet, so deleting the wrapper is enough.
        delete wrapper;
        return nullptr;
    }
    // x264 validates its own copy; keep what is in force.
    x264_encoder_parameters(wrapper->encoder, &p);
    // The read-back overwrote the whole structure, so the output counter is set to 0 again.
    p.i_frame_total = 0;
    if (dump_open) {
        x264_wrapper_dump(wrapper);
    }
    s[H264ENC_LOOKAHEAD] = p.rc.i_lookahead;
    // -1 tells the caller that stamps are not shifted.
    s[H264ENC_BFRAME_DELAY] = -1;
    if (fps > 0 && p.i_bframe > 0) {
        // One picture interval in 90 kHz ticks, or two when B-frames may serve as references: 3600
        // or 7200 at 25 frames a second.
        wrapper->bframe_delay = (p.i_bframe_pyramid > 0 ? 2 : 1) * 90000 / fps;
        s[H264ENC_BFRAME_DELAY] = static_cast<zorv_word>(wrapper->bframe_delay);
        if (dump_open) {
            std::printf("h264::bframe_delay_time=%u\n\n", static_cast<unsigned>(wrapper->bframe_delay));
        }
    }
    return wrapper;
}

// The arguments are checked before x264 sees anything, and a picture that cannot be prepared
// leaves the encoder's state unchanged.
int x264_wrapper_encode(x264_wrapper* w, const av_picture* picture, uint8_t* destination, int capacity,
                        int64_t* pts, int64_t* dts, int* type, int flags) {
    if (w == nullptr || destination == nullptr || picture == nullptr) {
        return ZORV_VIDEOENC_FAILED;
    }
    x264_picture_t in;
    // Clears the fields that are not set below. The planes are not allocated by x264, so
    // x264_picture_clean must not be called on this picture.
    x264_picture_init(&in);
    const int prepared = prepare_planes(w, picture, &in.img);
    if (prepared < 0) {
        return prepared;
    }
    in.i_type = X264_TYPE_AUTO;
    in.i_pts = pts != nullptr ? *pts : w->param.i_frame_total * static_cast<int64_t>(w->param.i_fps_den);
    // With B-frames x264 sets decode stamps back by the reorder delay. The shift makes up for it:
    // at 25 frames a second without a pyramid, a first stamp of 0 goes in as 3600 and its decode
    // stamp comes out as 0.
    if (w->bframe_delay > 0) {
        in.i_pts += w->bframe_delay;
    }
    x264_nal_t* nals = nullptr;
    int count = 0;
    x264_picture_t out;
    x264_picture_init(&out);
    const int result = x264_encoder_encode(w->encoder, &nals, &count, &in, &out);
    return finish_encode(w, result, nals, count, out, destination, capacity, pts, dts, type, flags);
}

// Gives out at most one frame per call, so callers repeat it until it returns 0.
int x264_wrapper_drain(x264_wrapper* w, uint8_t* destination, int capacity, int64_t* pts, int64_t* dts, int* type,
                       int flags) {
    if (w == nullptr || destination == nullptr) {
        return ZORV_VIDEOENC_FAILED;
    }
    // With frame threads x264 may need several calls before a delayed frame comes out: keep
    // asking while it holds any, so that 0 means nothing is left.
    for (int tries = 0; tries < max_drain_tries && x264_encoder_delayed_frames(w->encoder) > 0; ++tries) {
        x264_nal_t* nals = nullptr;
        int count = 0;
        x264_picture_t out;
        x264_picture_init(&out);
        // A null picture tells x264 that no new input comes and that it should finish what it
        // holds.
        const int result = x264_encoder_encode(w->encoder, &nals, &count, nullptr, &out);
        if (result < 0 || count > 0) {
            return finish_encode(w, result, nals, count, out, destination, capacity, pts, dts, type, flags);
        }
    }
    // Reached when x264 holds nothing more, or when the tries are used up.
    return 0;
}

// Frames still held by x264 are lost here, so drain first if they are wanted. Blocks that were
// never needed are null, which free accepts.
void x264_wrapper_close(x264_wrapper* w) {
    if (w == nullptr) {
        return;
    }
    if (w->encoder != nullptr) {
        x264_encoder_close(w->encoder);
    }
    std::free(w->i420_block);
    std::free(w->rgb_block);
    delete w;
}

}  // namespace zorv
