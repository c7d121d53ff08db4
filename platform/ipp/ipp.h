// The image primitives the scene calls, under their vendor names and types: colour conversion,
// blends, colour key, fill, copies between 3 and 4 channels, linear resize, aligned allocation.
// Statuses: 0 done, negative refused.
#pragma once

#include <cstdint>

using Ipp8u = uint8_t;
using IppStatus = int;

struct IppiSize {
    int width;
    int height;
};

struct IppiPoint {
    int x;
    int y;
};

enum IppStatusCode : int {
    ippStsNoErr = 0,
    ippStsSizeErr = -6,
    ippStsNullPtrErr = -8,
    ippStsMemAllocErr = -9,
    ippStsBadArgErr = -5,
};

enum IppiAlphaType : int {
    ippAlphaOver = 0,
    ippAlphaPlus = 5,
};

enum IppiInterpolationType : int { ippLinear = 2 };
enum IppiBorderType : int { ippBorderRepl = 1 };

// Resize state: the two sizes and the channel count it was made for.
struct IppiResizeSpec_32f {
    IppiSize source;
    IppiSize destination;
};

Ipp8u* ippsMalloc_8u(int length);
void ippsFree(void* pointer);

// BGR24 rows to YUY2 (Y0 U Y1 V), BT.601 studio range.
IppStatus ippiBGRToYCbCr422_8u_C3C2R(const Ipp8u* src, int srcStep, Ipp8u* dst, int dstStep, IppiSize roi);

// YUY2 (Y0 U Y1 V) rows to BGR24, BT.601 studio range.
IppStatus ippiYCbCr422ToBGR_8u_C2C3R(const Ipp8u* src, int srcStep, Ipp8u* dst, int dstStep, IppiSize roi);

// dst = src1 × alpha1/255 + src2 × alpha2/255 per channel (ippAlphaPlus only).
IppStatus ippiAlphaCompC_8u_C3R(const Ipp8u* src1, int src1Step, Ipp8u alpha1, const Ipp8u* src2, int src2Step,
                                Ipp8u alpha2, Ipp8u* dst, int dstStep, IppiSize roi, IppiAlphaType type);
// Per-pixel alpha over (ippAlphaOver only): dst = src1 over src2, straight alpha.
IppStatus ippiAlphaComp_8u_AC4R(const Ipp8u* src1, int src1Step, const Ipp8u* src2, int src2Step, Ipp8u* dst,
                                int dstStep, IppiSize roi, IppiAlphaType type);
// 3-channel rows into the colour bytes of 4-channel rows (the 4th byte stays), and back.
IppStatus ippiCopy_8u_C3AC4R(const Ipp8u* src, int srcStep, Ipp8u* dst, int dstStep, IppiSize roi);
IppStatus ippiCopy_8u_AC4C3R(const Ipp8u* src, int srcStep, Ipp8u* dst, int dstStep, IppiSize roi);
// Pixels of src1 equal to the key show src2.
IppStatus ippiCompColorKey_8u_C3R(const Ipp8u* src1, int src1Step, const Ipp8u* src2, int src2Step, Ipp8u* dst,
                                  int dstStep, IppiSize roi, const Ipp8u colorKey[3]);
IppStatus ippiSet_8u_C3R(const Ipp8u value[3], Ipp8u* dst, int dstStep, IppiSize roi);

IppStatus ippiResizeGetSize_8u(IppiSize source, IppiSize destination, IppiInterpolationType interpolation,
                               uint32_t antialiasing, int* specSize, int* initBufSize);
IppStatus ippiResizeLinearInit_8u(IppiSize source, IppiSize destination, IppiResizeSpec_32f* spec);
IppStatus ippiResizeGetBufferSize_8u(const IppiResizeSpec_32f* spec, IppiSize destination, uint32_t channels,
                                     int* bufferSize);
IppStatus ippiResizeLinear_8u_C3R(const Ipp8u* src, int srcStep, Ipp8u* dst, int dstStep, IppiPoint dstOffset,
                                  IppiSize dstSize, IppiBorderType border, const Ipp8u* borderValue,
                                  const IppiResizeSpec_32f* spec, Ipp8u* buffer);
IppStatus ippiResizeLinear_8u_C4R(const Ipp8u* src, int srcStep, Ipp8u* dst, int dstStep, IppiPoint dstOffset,
                                  IppiSize dstSize, IppiBorderType border, const Ipp8u* borderValue,
                                  const IppiResizeSpec_32f* spec, Ipp8u* buffer);

// For tests: the next `count` ippsMalloc_8u calls fail (0 restores both); or, after `good` calls
// succeed, the one after them fails.
void ipp_fail_next_allocations(int count);
void ipp_fail_after_allocations(int good);
