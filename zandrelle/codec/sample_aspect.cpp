/*
 * Works out how wide a pixel must be, relative to its height, for a picture to fill a display
 * aspect. The wanted aspect divided by the picture's own gives a target, which is then
 * approximated by a fraction with a small denominator. A sample aspect given by the caller skips
 * the search and is returned unreduced.
 */
#include "zandrelle/codec/sample_aspect.h"

#include <cmath>

namespace zorv {

int find_sample_aspect(int w, int h, int kind, int sar_w, int sar_h, int display_w, int display_h, int* out_w,
                       int* out_h) {
    const float ratio = h != 0 ? static_cast<float>(w) / static_cast<float>(h) : 0.0f;
    float target;
    if (kind == aspect_4_3) {
        target = (4.0f / 3.0f) / ratio;
    } else if (kind == aspect_16_9) {
        target = (16.0f / 9.0f) / ratio;
    } else if (sar_w > 0 && sar_h > 0) {
        if (out_w == nullptr || out_h == nullptr) {
            return -1;
        }
        *out_w = sar_w;
        *out_h = sar_h;
        return sar_w != sar_h ? 1 : 0;
    } else if (display_w > 0 && display_h > 0) {
        target = (static_cast<float>(display_w) / static_cast<float>(display_h)) / ratio;
    } else {
        target = 0.0f;
    }
    // Also refuses the infinities and NaNs of a zero width or height, and ratios no int can hold.
    constexpr float largest_target = 1.0e6f;
    // Negated comparisons also catch a NaN, which compares false with everything. The upper bound
    // keeps target x 16 within an int.
    if (!(target > 0.1f) || !(target < largest_target) || out_w == nullptr || out_h == nullptr) {
        return -1;
    }
    int best_denominator = 0;
    int best_error = 0;
    // For 720 x 576 at 4:3 the target is 1.0667; d = 15 gives n = 16 with error 0, so the result
    // is 16:15. Errors are cut to whole thousandths, and the strict comparison keeps the smaller d
    // on ties.
    for (int d = 11; d <= 16; ++d) {
        const int n = static_cast<int>(target * static_cast<float>(d) + 0.5f);
        const int error = static_cast<int>(std::fabs(static_cast<float>(n) / static_cast<float>(d) - target) * 1000.0f);
        if (best_denominator == 0 || error < best_error) {
            best_denominator = d;
            best_error = error;
        }
    }
    *out_h = best_denominator;
    *out_w = static_cast<int>(target * static_cast<float>(best_denominator) + 0.5f);
    return *out_w != *out_h ? 1 : 0;
}

}  // namespace zorv
