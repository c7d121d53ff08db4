/*
 * Image primitives working on byte rows: colour conversion, blending, keyed selection, fill,
 * channel copies and bilinear scaling, partly through libyuv and partly in plain loops. The image
 * functions test pointers first, then sizes, then modes, and return a status before touching
 * pixels. Conversions and the per-pixel alpha blend share one scratch row per thread. A resize
 * runs in order: query the sizes, initialise the spec, query the buffer size, then resize with
 * that same spec. The allocator consults two process-wide atomic counters that can force it to
 * return null.
 */
#include "platform/ipp/ipp.h"

#include <libyuv/convert_argb.h>
#include <libyuv/convert_from_argb.h>
#include <libyuv/planar_functions.h>
#include <libyuv/scale_argb.h>
#include <libyuv/scale_rgb.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// How many coming allocations must fail; each forced failure takes one off, and zero means none.
std::atomic<int> g_failing_allocations{0};
// How many more allocations succeed before a single forced failure; a negative value switches this
// countdown off.
std::atomic<int> g_good_before_failure{-1};

// Zero is refused along with negatives, so the pixel loops have at least one pixel. It also
// matters for libyuv, where a negative height means a vertically flipped image.
bool bad_roi(IppiSize roi) { return roi.width <= 0 || roi.height <= 0; }

// A scratch row of `bytes` for this thread.
uint8_t* scratch_row(size_t bytes) {
    // The row grows to the widest request on this thread and never shrinks. A later, larger
    // request may move it, so a pointer from an earlier call must not be kept. Bytes from the
    // previous use remain, so callers fill the row before reading it.
    thread_local std::vector<uint8_t> row;
    if (row.size() < bytes) {
        row.resize(bytes);
    }
    return row.data();
}

void blend_plus_row(const Ipp8u* a, Ipp8u alpha_a, const Ipp8u* b, Ipp8u alpha_b, Ipp8u* out, int bytes) {
    for (int i = 0; i < bytes; ++i) {
        // Adding 127 rounds to the nearest value. With both alphas at 255, bytes 200 and 100 give
        // (51000 + 25500 + 127) / 255 = 300, which is then held at 255. The largest possible sum,
        // 130177, fits easily in an int.
        const int sum = (a[i] * alpha_a + b[i] * alpha_b + 127) / 255;
        out[i] = static_cast<Ipp8u>(sum > 255 ? 255 : sum);
    }
}

}  // namespace

void ipp_fail_next_allocations(int count) {
    g_failing_allocations.store(count);
    // Only zero clears the countdown too; another count leaves it running beside this counter.
    if (count == 0) {
        g_good_before_failure.store(-1);
    }
}

void ipp_fail_after_allocations(int good) { g_good_before_failure.store(good); }

Ipp8u* ippsMalloc_8u(int length) {
    if (length <= 0) {
        return nullptr;
    }
    // Starting from 2, two calls pass this step and leave 1 and then 0; the third stores -1 and
    // fails, which ends the countdown.
    const int good = g_good_before_failure.load();
    if (good >= 0) {
        g_good_before_failure.store(good - 1);
        if (good == 0) {
            return nullptr;
        }
    }
    int left = g_failing_allocations.load();
    while (left > 0) {
        // A failed exchange reloads `left`, so concurrent callers each claim a different failure
        // and the counter cannot drop below zero.
        if (g_failing_allocations.compare_exchange_weak(left, left - 1)) {
            return nullptr;
        }
    }
    void* block = nullptr;
    // aligned_alloc expects a size that is a multiple of the alignment, so 100 becomes 128 while
    // 64 stays 64.
    const size_t rounded = (static_cast<size_t>(length) + 63u) / 64u * 64u;
    block = std::aligned_alloc(64, rounded);
    return static_cast<Ipp8u*>(block);
}

// The blocks come from aligned_alloc, so plain free releases them; null does nothing.
void ippsFree(void* pointer) { std::free(pointer); }

namespace {

using row_to_argb = int (*)(const uint8_t*, int, uint8_t*, int, int, int);
using row_from_argb = int (*)(const uint8_t*, int, uint8_t*, int, int, int);

// A conversion libyuv has only through ARGB: row by row through one scratch row.
IppStatus convert_through_argb(const Ipp8u* src, int srcStep, Ipp8u* dst, int dstStep, IppiSize roi,
                               row_to_argb to_argb, row_from_argb from_argb) {
    if (src == nullptr || dst == nullptr) {
        return ippStsNullPtrErr;
    }
    if (bad_roi(roi)) {
        return ippStsSizeErr;
    }
    uint8_t* argb = scratch_row(static_cast<size_t>(roi.width) * 4u);
    for (int y = 0; y < roi.height; ++y) {
        // Each call handles one row, so its strides are zero and the row address is worked out
        // here. Widening `y` first keeps the offset from overflowing int on large images. YUY2
        // shares chroma only between horizontal neighbours, so rows can be converted
        // independently.
        to_argb(src + static_cast<ptrdiff_t>(y) * srcStep, 0, argb, 0, roi.width, 1);
        from_argb(argb, 0, dst + static_cast<ptrdiff_t>(y) * dstStep, 0, roi.width, 1);
    }
    return ippStsNoErr;
}

}  // namespace

IppStatus ippiBGRToYCbCr422_8u_C3C2R(const Ipp8u* src, int srcStep, Ipp8u* dst, int dstStep, IppiSize roi) {
    return convert_through_argb(src, srcStep, dst, dstStep, roi, libyuv::RGB24ToARGB, libyuv::ARGBToYUY2);
}

IppStatus ippiYCbCr422ToBGR_8u_C2C3R(const Ipp8u* src, int srcStep, Ipp8u* dst, int dstStep, IppiSize roi) {
    return convert_through_argb(src, srcStep, dst, dstStep, roi, libyuv::YUY2ToARGB, libyuv::ARGBToRGB24);
}

IppStatus ippiAlphaCompC_8u_C3R(const Ipp8u* src1, int src1Step, Ipp8u alpha1, const Ipp8u* src2, int src2Step,
                                Ipp8u alpha2, Ipp8u* dst, int dstStep, IppiSize roi, IppiAlphaType type) {
    if (src1 == nullptr || src2 == nullptr || dst == nullptr) {
        return ippStsNullPtrErr;
    }
    if (bad_roi(roi)) {
        return ippStsSizeErr;
    }
    if (type != ippAlphaPlus) {
        return ippStsBadArgErr;
    }
    const int bytes = roi.width * 3;
    // Weights adding up to 255 cannot push a channel past 255, so interpolation needs no
    // saturation. Other pairs take the clamping loop below. The plane width is in bytes, which
    // lets three-channel pixels pass as plain samples.
    if (alpha1 + alpha2 == 255) {
        // src1 × (256 − f)/256 + src2 × f/256 with f the 8-bit fraction of src2's share.
        int fraction = (alpha2 * 256 + 127) / 255;
        // An alpha2 of 128 gives 32895 / 255 = 129. An alpha2 of 255 gives 256, one more than 8
        // bits hold, hence the limit.
        fraction = fraction > 255 ? 255 : fraction;
        libyuv::InterpolatePlane(src1, src1Step, src2, src2Step, dst, dstStep, bytes, roi.height, fraction);
        return ippStsNoErr;
    }
    for (int y = 0; y < roi.height; ++y) {
        blend_plus_row(src1 + static_cast<ptrdiff_t>(y) * src1Step, alpha1, src2 + static_cast<ptrdiff_t>(y) * src2Step,
                       alpha2, dst + static_cast<ptrdiff_t>(y) * dstStep, bytes);
    }
    return ippStsNoErr;
}

IppStatus ippiAlphaComp_8u_AC4R(const Ipp8u* src1, int src1Step, const Ipp8u* src2, int src2Step, Ipp8u* dst,
                                int dstStep, IppiSize roi, IppiAlphaType type) {
    if (src1 == nullptr || src2 == nullptr || dst == nullptr) {
        return ippStsNullPtrErr;
    }
    if (bad_roi(roi)) {
        return ippStsSizeErr;
    }
    if (type != ippAlphaOver) {
        return ippStsBadArgErr;
    }
    // libyuv blends a premultiplied source over the destination.
    uint8_t* premultiplied = scratch_row(static_cast<size_t>(roi.width) * 4u);
    for (int y = 0; y < roi.height; ++y) {
        // Attenuation goes into the scratch row so that src1 keeps its straight alpha. Colour 200
        // at alpha 128 becomes about 100; over a 50 the blend then gives about 125.
        libyuv::ARGBAttenuate(src1 + static_cast<ptrdiff_t>(y) * src1Step, 0, premultiplied, 0, roi.width, 1);
        libyuv::ARGBBlend(premultiplied, 0, src2 + static_cast<ptrdiff_t>(y) * src2Step, 0,
                          dst + static_cast<ptrdiff_t>(y) * dstStep, 0, roi.width, 1);
    }
    return ippStsNoErr;
}

IppStatus ippiCopy_8u_C3AC4R(const Ipp8u* src, int srcStep, Ipp8u* dst, int dstStep, IppiSize roi) {
    if (src == nullptr || dst == nullptr) {
        return ippStsNullPtrErr;
    }
    if (bad_roi(roi)) {
        return ippStsSizeErr;
    }
    for (int y = 0; y < roi.height; ++y) {
        const Ipp8u* in = src + static_cast<ptrdiff_t>(y) * srcStep;
        Ipp8u* out = dst + static_cast<ptrdiff_t>(y) * dstStep;
        // The fourth output byte is skipped, not written; libyuv's RGB24ToARGB would set it to
        // 255.
        for (int x = 0; x < roi.width; ++x, in += 3, out += 4) {
            out[0] = in[0];
            out[1] = in[1];
            out[2] = in[2];
        }
    }
    return ippStsNoErr;
}

IppStatus ippiCopy_8u_AC4C3R(const Ipp8u* src, int srcStep, Ipp8u* dst, int dstStep, IppiSize roi) {
    if (src == nullptr || dst == nullptr) {
        return ippStsNullPtrErr;
    }
    if (bad_roi(roi)) {
        return ippStsSizeErr;
    }
    // In libyuv's naming both formats store blue first, so the colour bytes keep their order and
    // the fourth is dropped.
    libyuv::ARGBToRGB24(src, srcStep, dst, dstStep, roi.width, roi.height);
    return ippStsNoErr;
}

IppStatus ippiCompColorKey_8u_C3R(const Ipp8u* src1, int src1Step, const Ipp8u* src2, int src2Step, Ipp8u* dst,
                                  int dstStep, IppiSize roi, const Ipp8u colorKey[3]) {
    if (src1 == nullptr || src2 == nullptr || dst == nullptr || colorKey == nullptr) {
        return ippStsNullPtrErr;
    }
    if (bad_roi(roi)) {
        return ippStsSizeErr;
    }
    for (int y = 0; y < roi.height; ++y) {
        const Ipp8u* a = src1 + static_cast<ptrdiff_t>(y) * src1Step;
        const Ipp8u* b = src2 + static_cast<ptrdiff_t>(y) * src2Step;
        Ipp8u* out = dst + static_cast<ptrdiff_t>(y) * dstStep;
        for (int x = 0; x < roi.width; ++x, a += 3, b += 3, out += 3) {
            // All three bytes must match exactly, in the pixel's own byte order; a difference of
            // one in a single channel keeps src1.
            const bool keyed = a[0] == colorKey[0] && a[1] == colorKey[1] && a[2] == colorKey[2];
            const Ipp8u* shown = keyed ? b : a;
            out[0] = shown[0];
            out[1] = shown[1];
            out[2] = shown[2];
        }
    }
    return ippStsNoErr;
}

IppStatus ippiSet_8u_C3R(const Ipp8u value[3], Ipp8u* dst, int dstStep, IppiSize roi) {
    if (value == nullptr || dst == nullptr) {
        return ippStsNullPtrErr;
    }
    if (bad_roi(roi)) {
        return ippStsSizeErr;
    }
    for (int y = 0; y < roi.height; ++y) {
        Ipp8u* out = dst + static_cast<ptrdiff_t>(y) * dstStep;
        for (int x = 0; x < roi.width; ++x, out += 3) {
            // Only the pixels are filled; bytes between the row's end and the next step stay as
            // they were.
            std::memcpy(out, value, 3);
        }
    }
    return ippStsNoErr;
}

IppStatus ippiResizeGetSize_8u(IppiSize source, IppiSize destination, IppiInterpolationType interpolation,
                               uint32_t antialiasing, int* specSize, int* initBufSize) {
    if (specSize == nullptr || initBufSize == nullptr) {
        return ippStsNullPtrErr;
    }
    if (bad_roi(source) || bad_roi(destination)) {
        return ippStsSizeErr;
    }
    // Only linear interpolation without antialiasing is accepted, and the outputs are written only
    // after every check has passed.
    if (interpolation != ippLinear || antialiasing != 0) {
        return ippStsBadArgErr;
    }
    *specSize = static_cast<int>(sizeof(IppiResizeSpec_32f));
    *initBufSize = 1;
    return ippStsNoErr;
}

IppStatus ippiResizeLinearInit_8u(IppiSize source, IppiSize destination, IppiResizeSpec_32f* spec) {
    if (spec == nullptr) {
        return ippStsNullPtrErr;
    }
    if (bad_roi(source) || bad_roi(destination)) {
        return ippStsSizeErr;
    }
    // Initialisation just records the sizes; no coefficients are computed, and the scaling call
    // reads them back from here.
    spec->source = source;
    spec->destination = destination;
    return ippStsNoErr;
}

IppStatus ippiResizeGetBufferSize_8u(const IppiResizeSpec_32f* spec, IppiSize destination, uint32_t channels,
                                     int* bufferSize) {
    if (spec == nullptr || bufferSize == nullptr) {
        return ippStsNullPtrErr;
    }
    // An unsupported channel count is reported as a size error. The one byte asked for below makes
    // ippsMalloc_8u try a real allocation, since it returns null for a length of zero.
    if (bad_roi(destination) || (channels != 3 && channels != 4)) {
        return ippStsSizeErr;
    }
    *bufferSize = 1;
    return ippStsNoErr;
}

namespace {

IppStatus resize_linear(const Ipp8u* src, int srcStep, Ipp8u* dst, int dstStep, IppiPoint dstOffset,
                        IppiSize dstSize, const IppiResizeSpec_32f* spec, const Ipp8u* buffer, int channels) {
    // The work buffer's contents are never read, but a null one is still refused, so callers must
    // pass a real pointer.
    if (src == nullptr || dst == nullptr || spec == nullptr || buffer == nullptr) {
        return ippStsNullPtrErr;
    }
    // The whole destination must be produced in one call: tiles, offsets or a size other than the
    // spec's are refused.
    if (dstOffset.x != 0 || dstOffset.y != 0 || dstSize.width != spec->destination.width ||
        dstSize.height != spec->destination.height) {
        return ippStsSizeErr;
    }
    const IppiSize from = spec->source;
    const int status = channels == 3
                           ? libyuv::RGBScale(src, srcStep, from.width, from.height, dst, dstStep, dstSize.width,
                                              dstSize.height, libyuv::kFilterBilinear)
                           : libyuv::ARGBScale(src, srcStep, from.width, from.height, dst, dstStep, dstSize.width,
                                               dstSize.height, libyuv::kFilterBilinear);
    // libyuv reports success as zero; any other result becomes a bad-argument status.
    return status == 0 ? ippStsNoErr : ippStsBadArgErr;
}

}  // namespace

// The border type and border value are ignored here and in the four-channel variant; only the
// channel count differs between them.
IppStatus ippiResizeLinear_8u_C3R(const Ipp8u* src, int srcStep, Ipp8u* dst, int dstStep, IppiPoint dstOffset,
                                  IppiSize dstSize, IppiBorderType, const Ipp8u*, const IppiResizeSpec_32f* spec,
                                  Ipp8u* buffer) {
    return resize_linear(src, srcStep, dst, dstStep, dstOffset, dstSize, spec, buffer, 3);
}

IppStatus ippiResizeLinear_8u_C4R(const Ipp8u* src, int srcStep, Ipp8u* dst, int dstStep, IppiPoint dstOffset,
                                  IppiSize dstSize, IppiBorderType, const Ipp8u*, const IppiResizeSpec_32f* spec,
                                  Ipp8u* buffer) {
    return resize_linear(src, srcStep, dst, dstStep, dstOffset, dstSize, spec, buffer, 4);
}
