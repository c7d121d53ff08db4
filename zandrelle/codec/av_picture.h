// Operations on av_picture beyond the three exports of zorv.h.
#pragma once

#include "zorv.h"

namespace zorv {

inline constexpr uint32_t fourcc_i420 = ZORV_FOURCC('I', '4', '2', '0');
inline constexpr uint32_t fourcc_yv12 = ZORV_FOURCC('Y', 'V', '1', '2');
inline constexpr uint32_t fourcc_yuy2 = ZORV_FOURCC('Y', 'U', 'Y', '2');
inline constexpr uint32_t fourcc_yuyv = ZORV_FOURCC('Y', 'U', 'Y', 'V');
inline constexpr uint32_t fourcc_uyvy = ZORV_FOURCC('U', 'Y', 'V', 'Y');
inline constexpr uint32_t fourcc_hdyc = ZORV_FOURCC('H', 'D', 'Y', 'C');
inline constexpr uint32_t fourcc_rv24 = ZORV_FOURCC('R', 'V', '2', '4');
inline constexpr uint32_t fourcc_iyu2 = ZORV_FOURCC('I', 'Y', 'U', '2');
inline constexpr uint32_t fourcc_rv32 = ZORV_FOURCC('R', 'V', '3', '2');
inline constexpr uint32_t fourcc_rv56 = ZORV_FOURCC('R', 'V', '5', '6');
inline constexpr uint32_t fourcc_r565 = ZORV_FOURCC('R', '5', '6', '5');

// Largest width or height create_av_picture accepts; every block size then fits in 32 bits.
inline constexpr int max_picture_side = 16384;

// Resets destination, then gives it its own single block holding the first `rows` rows of source
// (never more than the source's height), with the source's strides, width, FOURCC, format, stamp
// and user word, height = rows copied, and the given owned flag.
// 0 on success, and also for a null source or no rows (destination left reset); -1 for a null
// destination; -2 for an unsupported FOURCC or a size of 0 (or out of range); -3 when the block
// could not be allocated.
int clone_av_picture(av_picture* destination, const av_picture* source, int rows, int owned);

}  // namespace zorv
