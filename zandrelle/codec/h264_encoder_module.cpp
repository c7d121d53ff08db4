/*
 * Runs x264 as a codec module for one video part, which carries all state between calls: settings
 * block, encoder handle, output buffer, lookahead counter and parameter sets. Opening adjusts the
 * settings, creates the encoder and allocates the buffer; each process call then encodes one
 * picture, or drains a delayed one when the picture is null. The first IDR output is also scanned
 * for its SPS and PPS, which feed the SDP. Closing releases the encoder together with the
 * settings.
 */
#include "zandrelle/codec/h264_encoder_module.h"

#include <cstdlib>

#include "zandrelle/base/trace.h"
#include "zandrelle/codec/annexb_units.h"
#include "zandrelle/codec/any_encoder.h"
#include "zandrelle/codec/h264_bits.h"
#include "zandrelle/codec/sample_aspect.h"
#include "zandrelle/codec/sdp.h"
#include "zandrelle/codec/x264_wrapper.h"

namespace zorv {

constinit codec_module h264_encoder_module = {
    "h264_encoder", 2, STREAM_TYPE_H264, h264_module_open, h264_module_close, h264_module_process, nullptr,
};

namespace {

// Marks that output has begun: lookahead_count counts calls without output and jumps to this value
// at the first one that yields bytes.
constexpr int lookahead_done = 1000;
// An SPS must reach level_idc (start code, NAL header, profile, constraint flags, level).
constexpr int min_sps_with_start_code = 8;
constexpr int max_sps_with_start_code = 256;
constexpr int min_pps_with_start_code = 5;
constexpr int max_pps_with_start_code = 128;

x264_wrapper* wrapper_of(video_part* e) { return static_cast<x264_wrapper*>(e->codec); }

// The set buffer is replaced and loses the start code, while header_block is appended to and keeps
// it, so repeated calls make header_block grow.
void keep_parameter_set(byte_buffer& set, byte_buffer& header_block, const uint8_t* nal, int length) {
    set.length = 0;
    set.write_at(nal + start_code_length, static_cast<unsigned>(length - start_code_length), 0);
    header_block.write_at(nal, static_cast<unsigned>(length), static_cast<unsigned>(header_block.length));
}

}  // namespace

void h264_capture_parameter_sets(video_part* e, const uint8_t* data, int n) {
    int start = 0;
    // Offsets from find_next_nal index data itself, not the remaining part; a length above zero
    // guarantees that start advances.
    while (start < n) {
        int length = 0;
        const int at = find_next_nal(data, n - start, start, &length, false);
        if (at < 0 || length <= 0) {
            break;
        }
        if (length > n - at) {
            length = n - at;
        }
        // The low five bits of the NAL header byte give the type: 0x67 yields 7 (SPS), 0x68 yields
        // 8 (PPS).
        const int type = data[at + start_code_length] & 0x1F;
        if (type == 7 && length >= min_sps_with_start_code && length < max_sps_with_start_code) {
            trace::line(trace::detail, "h264enc::sps=%d", length);
            keep_parameter_set(e->sps, e->header_block, data + at, length);
        } else if (type == 8 && length >= min_pps_with_start_code && length < max_pps_with_start_code) {
            trace::line(trace::detail, "h264enc::pps=%d", length);
            keep_parameter_set(e->pps, e->header_block, data + at, length);
        }
        start = at + length;
    }
    build_video_sdp(*e);
}

int h264_key_value(int x264_type) {
    switch (x264_type) {
        case X264_TYPE_IDR: return 1;
        case X264_TYPE_I: return 2;
        case X264_TYPE_BREF:
        case X264_TYPE_B: return 2;
        default: return 0;
    }
}

void h264_module_open(video_part* e) {
    zorv_word* s = e->settings;
    if (s == nullptr) {
        trace::line(trace::lifecycle, "h264enc::no encparam defined");
        return;
    }
    // Forced on whatever the caller chose, because the SPS and PPS are later picked out of the
    // encoded IDR output.
    s[H264ENC_REPEAT_HEADERS] = 1;
    s[H264ENC_AUD] = 1;
    int sar_w = 0;
    int sar_h = 0;
    // When no ratio is found, the sample aspect already in the settings stays in force.
    if (find_sample_aspect(e->width, e->height, e->aspect_kind, e->aspect_width, e->aspect_height, -1, -1, &sar_w,
                           &sar_h) >= 1) {
        s[H264ENC_SAR_WIDTH] = sar_w;
        s[H264ENC_SAR_HEIGHT] = sar_h;
        trace::prefixed(trace::detail, "anyenc::sar=%d/%d", sar_w, sar_h);
    }
    // The rate control value is stored in hundredths, so 2350 is passed as 23.5.
    x264_wrapper* w = x264_wrapper_open(e->width, e->height, e->frame_rate, e->key_interval, e->bitrate,
                                        static_cast<float>(e->rate_control_hundredths * 0.01), s);
    if (w == nullptr) {
        trace::line(trace::lifecycle, "h264_init_encoder() fail");
        return;
    }
    trace::line(trace::detail, "h264enc::DTS_deep=%d/%d/%d",
                static_cast<int>(s[H264ENC_LOOKAHEAD] + 2 * s[H264ENC_THREADS] + 8),
                static_cast<int>(s[H264ENC_LOOKAHEAD]), static_cast<int>(s[H264ENC_THREADS]));
    // Widened before multiplying so large pictures can't overflow: 1920x1080 gives 6220800 bytes,
    // while 40000x20000 gives 2400000000, too big for the int output_size, and is refused.
    const int64_t size = static_cast<int64_t>(e->width) * e->height * 3;
    e->output_buffer = size > e->headroom && size <= INT32_MAX
                           ? static_cast<uint8_t*>(std::malloc(static_cast<size_t>(size)))
                           : nullptr;
    if (e->output_buffer == nullptr) {
        // The handle isn't stored in the part yet, so h264_module_close could not reach it.
        x264_wrapper_close(w);
        return;
    }
    e->output_size = static_cast<int>(size);
    e->codec = w;
    if (s[H264ENC_BFRAME_DELAY] >= 1) {
        e->bframe_delay = s[H264ENC_BFRAME_DELAY];
        trace::line(trace::detail, "h264enc::bframe_delay_time=%d", static_cast<int>(e->bframe_delay));
    }
}

void h264_module_close(video_part* e) {
    if (e->codec == nullptr) {
        return;
    }
    // Released with free, so the block must come from malloc or a relative.
    std::free(e->settings);
    e->settings = nullptr;
    x264_wrapper_close(wrapper_of(e));
    e->codec = nullptr;
}

int h264_module_process(const av_picture* picture, int64_t* pts, int64_t* dts, int* key, video_part* e) {
    if (e->output_buffer == nullptr) {
        return ZORV_VIDEOENC_FAILED;
    }
    int64_t out_pts = pts != nullptr ? *pts : 0;
    int64_t out_dts = 0;
    int type = 0;
    // Output starts 32 bytes into the buffer, and the capacity shrinks by the same amount.
    e->headroom = 32;
    uint8_t* destination = e->output_buffer + e->headroom;
    const int capacity = e->output_size - e->headroom;
    const int n = picture != nullptr
                      ? x264_wrapper_encode(wrapper_of(e), picture, destination, capacity, &out_pts, &out_dts, &type, 0)
                      : x264_wrapper_drain(wrapper_of(e), destination, capacity, &out_pts, &out_dts, &type, 0);
    if (n >= 1) {
        if (dts != nullptr) {
            *dts = out_dts;
        }
        if (pts != nullptr) {
            *pts = out_pts;
        }
    }
    // Until the first output, an empty or failed call returns here and leaves key unwritten; later
    // ones set it to 0.
    if (e->lookahead_count < lookahead_done) {
        if (n < 1) {
            ++e->lookahead_count;
            return n;
        }
        trace::line(trace::detail, "h264enc::lookahead=%d", e->lookahead_count);
        e->lookahead_count = lookahead_done;
    }
    const int k = n >= 1 ? h264_key_value(type) : 0;
    // Both flags drop together, so capture doesn't run again unless one is set anew.
    if (k == 1 && (e->sps_wanted || e->pps_wanted)) {
        e->sps_wanted = false;
        e->pps_wanted = false;
        h264_capture_parameter_sets(e, destination, n);
    }
    if (key != nullptr) {
        *key = k;
    }
    return n;
}

}  // namespace zorv
