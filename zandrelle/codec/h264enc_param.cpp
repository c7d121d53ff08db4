/*
 * Resets an H.264 settings block to its defaults, wiping whatever it held, so a caller's own
 * choices must be written afterwards.
 */
#include "zandrelle/codec/h264enc_param.h"

#include <cstdint>
#include <cstring>

extern "C" {
#include <x264.h>
}

namespace zorv {

int h264enc_param_default(zorv_word* s) {
    if (s == nullptr) {
        return -1;
    }
    std::memset(s, 0, sizeof(zorv_word) * H264ENC_WORDS);
    // Only the CPU flags are taken from x264's own defaults; the rest of this structure is
    // discarded.
    x264_param_t detected;
    x264_param_default(&detected);
    s[H264ENC_CPU] = static_cast<zorv_word>(detected.cpu);
    s[H264ENC_THREADS] = 1;
    s[H264ENC_SLICED_THREADS] = 0;
    s[35] = -1;
    s[36] = -1;
    s[H264ENC_LEVEL] = 51;
    s[H264ENC_CABAC] = 1;
    s[H264ENC_REFERENCES] = -1;
    s[H264ENC_BFRAMES] = 3;
    s[H264ENC_BFRAME_ADAPTIVE] = 1;
    s[H264ENC_BFRAME_PYRAMID] = 2;
    s[H264ENC_INTERLACED] = 0;
    s[H264ENC_TRANSFORM_8X8] = 1;
    s[H264ENC_SAR_WIDTH] = 1;
    s[H264ENC_SAR_HEIGHT] = 1;
    // Covers both end words and everything numbered between them, so renumbering the words changes
    // what is set here.
    for (int w = H264ENC_INTRA_PARTITIONS; w <= H264ENC_TRELLIS; ++w) {
        s[w] = -1;
    }
    s[H264ENC_MB_TREE] = 1;
    s[H264ENC_LOOKAHEAD] = -1;
    s[59] = 26;
    s[H264ENC_REPEAT_HEADERS] = 1;
    s[H264ENC_AUD] = 0;
    s[H264ENC_NAL_HRD] = 0;
    s[H264ENC_SPS_ID] = 0;
    s[H264ENC_VBV_MS] = -1;
    s[65] = -1;
    s[H264ENC_LOG_LEVEL] = -1;
    s[H264ENC_DUMP] = 0;
    s[68] = 0;
    // Below 1, so h264_module_open leaves the part's bframe_delay as it is.
    s[H264ENC_BFRAME_DELAY] = -1;
    s[H264ENC_TWO_PASS] = -1;
    s[H264ENC_STAT_FILE] = 0;
    return -1;
}

}  // namespace zorv
