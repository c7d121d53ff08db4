/*
 * Draws layers and frames onto a canvas of 3 bytes per pixel, once with plain loops and once in
 * Ipp-named counterparts, and resizes images through IPP. The drawing functions for layers first
 * turn the placement into a clipped Region and then work inside it, so negative positions and
 * overhanging layers are allowed. They return 0 when done and -1 when refused, but a function and
 * its counterpart can differ on empty regions and extreme alpha values. The resize functions
 * return an IPP status instead.
 */
#include "brelvantopc/core/image_ops.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "platform/ipp/ipp.h"

// Atomic, so that threads can read and change it without a data race. The functions below do not
// consult it: the choice between a function and its Ipp counterpart is the caller's.
std::atomic<uint8_t> g_bUseIpp{1};

namespace {

// The drawn region: n columns and m rows from source (sx, sy) to destination (dx, dy).
struct Region {
    int dx, dy, sx, sy, n, m;
    // Clipping leaves n or m at 0 or below when a layer lies wholly off the canvas, so negative
    // counts must count as empty too.
    bool empty() const { return n <= 0 || m <= 0; }
};

// Shared clipping; false for refused input.
bool clip_region(const uint8_t* dst, int W, int H, const uint8_t* src, int w, int h, int x, int y, Region* r) {
    // Only a position beyond the far edge is refused. x == W passes and gives n = 0, as does a
    // layer wholly off to the left, with n at or below 0.
    if (x > W || y > H || dst == nullptr || src == nullptr) {
        return false;
    }
    // With W = 100 and w = 50, x = -20 gives dx 0, sx 20 and n = min(30, 100) = 30, while x = 80
    // gives dx 80, sx 0 and n = min(50, 20) = 20.
    r->dx = std::max(x, 0);
    r->sx = x < 0 ? -x : 0;
    r->dy = std::max(y, 0);
    r->sy = y < 0 ? -y : 0;
    r->n = std::min(w - r->sx, W - r->dx);
    r->m = std::min(h - r->sy, H - r->dy);
    return true;
}

// Address of a pixel in an image whose rows follow each other without padding. The product is
// computed in ptrdiff_t so that large images do not overflow an int.
uint8_t* at(uint8_t* base, int width, int x, int y, int bytes) {
    return base + (static_cast<ptrdiff_t>(y) * width + x) * bytes;
}
const uint8_t* at(const uint8_t* base, int width, int x, int y, int bytes) {
    return base + (static_cast<ptrdiff_t>(y) * width + x) * bytes;
}

int copy_rows(uint8_t* dst, int W, int H, const uint8_t* src, int w, int h, int x, int y, bool flipped) {
    Region r{};
    if (!clip_region(dst, W, H, src, w, h, x, y, &r)) {
        return -1;
    }
    for (int j = 0; j < r.m; ++j) {
        // Flipping is applied after clipping, so the part cut off is that of the picture as drawn:
        // with h = 10 and sy = 2 the first row drawn is source row 7.
        const int source_row = flipped ? h - 1 - (r.sy + j) : r.sy + j;
        // A negative n would become a huge size_t, hence the floor of 0.
        std::memcpy(at(dst, W, r.dx, r.dy + j, 3), at(src, w, r.sx, source_row, 3), static_cast<size_t>(std::max(r.n, 0)) * 3u);
    }
    return 0;
}

// The key region of BlendColorKey in destination and source coordinates; false when refused.
bool color_key_region(const uint8_t* dst, int W, int H, const uint8_t* src, int w, int h, int x, int y,
                      ImageRect clip, Region* r) {
    if (x > W || y > H || dst == nullptr || src == nullptr) {
        return false;
    }
    // The clip rectangle is in destination coordinates. Here it is intersected with the layer's
    // rectangle, and no overlap is a refusal; the canvas bounds are applied further down and may
    // still leave an empty region.
    const int left = std::max(x, clip.left);
    const int top = std::max(y, clip.top);
    const int right = std::min(x + w, clip.right);
    const int bottom = std::min(y + h, clip.bottom);
    if (right <= left || bottom <= top) {
        return false;
    }
    r->dx = std::max(left, 0);
    r->dy = std::max(top, 0);
    // Comes to dx - x, the columns skipped in the source: x = -10 and clip.left = -5 give left =
    // -5, dx = 0 and sx = 5 + 5 = 10.
    r->sx = left - x + (r->dx - left);
    r->sy = top - y + (r->dy - top);
    r->n = std::min(right, W) - r->dx;
    r->m = std::min(bottom, H) - r->dy;
    return true;
}

struct Run {
    int x, y, n, m;
};

// The four edges of DrawFrame, each as a run of n columns by m rows; n or m 0 for an edge not drawn.
void frame_runs(int W, int H, ImageRect f, Run runs[4]) {
    // right and bottom are exclusive, so the last column drawn is right - 1. An edge outside the
    // canvas is dropped, not moved to the border: with left = -5 the left edge is missing and the
    // top edge starts at column 0. A run's length can come out negative, so callers test n and m.
    const int c0 = std::max(f.left, 0), c1 = std::min(W, f.right);
    const int r0 = std::max(f.top, 0), r1 = std::min(H, f.bottom);
    runs[0] = (f.top >= 0 && f.top < H) ? Run{c0, f.top, c1 - c0, 1} : Run{0, 0, 0, 0};
    runs[1] = (f.bottom > 0 && f.bottom <= H) ? Run{c0, f.bottom - 1, c1 - c0, 1} : Run{0, 0, 0, 0};
    runs[2] = (f.left >= 0 && f.left < W) ? Run{f.left, r0, 1, r1 - r0} : Run{0, 0, 0, 0};
    runs[3] = (f.right > 0 && f.right <= W) ? Run{f.right - 1, r0, 1, r1 - r0} : Run{0, 0, 0, 0};
}

}  // namespace

int CopyLayer(uint8_t* dst, int W, int H, const uint8_t* src, int w, int h, int x, int y) {
    return copy_rows(dst, W, H, src, w, h, x, y, false);
}

int CopyLayerFlipped(uint8_t* dst, int W, int H, const uint8_t* src, int w, int h, int x, int y) {
    return copy_rows(dst, W, H, src, w, h, x, y, true);
}

int BlendConstAlpha(uint8_t* dst, int W, int H, const uint8_t* src, int w, int h, int x, int y, int alpha) {
    Region r{};
    if (!clip_region(dst, W, H, src, w, h, x, y, &r)) {
        return -1;
    }
    // At full alpha the blend would give the source bytes anyway, so they are copied.
    if (alpha >= 255) {
        return CopyLayer(dst, W, H, src, w, h, x, y);
    }
    // At 0 or below the canvas stays as it is and the call reports -1, unlike in
    // IppBlendConstAlpha.
    if (alpha <= 0) {
        return -1;
    }
    for (int j = 0; j < r.m; ++j) {
        uint8_t* d = at(dst, W, r.dx, r.dy + j, 3);
        const uint8_t* s = at(src, w, r.sx, r.sy + j, 3);
        for (int i = 0; i < r.n * 3; ++i) {
            // Integer arithmetic that rounds down: alpha 128 with source 200 and canvas 100 gives
            // (25600 + 12700) / 255 = 150.
            d[i] = static_cast<uint8_t>((alpha * s[i] + (255 - alpha) * d[i]) / 255);
        }
    }
    return 0;
}

// The source has 4 bytes per pixel, the fourth being its weight: 0 keeps the canvas and 255
// replaces it. The colour bytes are multiplied by it here, so they must not be premultiplied.
int BlendAlpha(uint8_t* dst, int W, int H, const uint8_t* src, int w, int h, int x, int y) {
    Region r{};
    if (!clip_region(dst, W, H, src, w, h, x, y, &r)) {
        return -1;
    }
    for (int j = 0; j < r.m; ++j) {
        uint8_t* d = at(dst, W, r.dx, r.dy + j, 3);
        const uint8_t* s = at(src, w, r.sx, r.sy + j, 4);
        for (int i = 0; i < r.n; ++i, d += 3, s += 4) {
            const int t = s[3];
            for (int c = 0; c < 3; ++c) {
                d[c] = static_cast<uint8_t>((s[c] * t + d[c] * (255 - t)) / 255);
            }
        }
    }
    return 0;
}

int BlendColorKey(uint8_t* dst, int W, int H, const uint8_t* src, int w, int h, int x, int y, ImageRect clip,
                  uint32_t key) {
    Region r{};
    if (!color_key_region(dst, W, H, src, w, h, x, y, clip, &r)) {
        return -1;
    }
    for (int j = 0; j < r.m; ++j) {
        uint8_t* d = at(dst, W, r.dx, r.dy + j, 3);
        const uint8_t* s = at(src, w, r.sx, r.sy + j, 3);
        for (int i = 0; i < r.n; ++i, d += 3, s += 3) {
            // The first byte in memory is the lowest of the key: bytes 0x10, 0x20, 0x30 compare as
            // 0x302010. The top byte is 0 here, so a key with any higher bit set matches no pixel.
            const uint32_t colour = static_cast<uint32_t>(s[2]) << 16 | static_cast<uint32_t>(s[1]) << 8 | s[0];
            if (colour != key) {
                std::memcpy(d, s, 3);
            }
        }
    }
    return 0;
}

int DrawFrame(uint8_t* dst, int W, int H, ImageRect frame) {
    if (dst == nullptr) {
        return -1;
    }
    Run runs[4];
    frame_runs(W, H, frame, runs);
    for (const Run& run : runs) {
        for (int j = 0; j < run.m; ++j) {
            if (run.n > 0) {
                // 255 in all three bytes is white. Corners belong to two runs and are simply
                // written twice.
                std::memset(at(dst, W, run.x, run.y + j, 3), 255, static_cast<size_t>(run.n) * 3u);
            }
        }
    }
    return 0;
}

// Goes through the same copy_rows as CopyLayer, so bytes and return codes are the same.
int IppCopyLayer(uint8_t* dst, int W, int H, const uint8_t* src, int w, int h, int x, int y) {
    return copy_rows(dst, W, H, src, w, h, x, y, false);
}

int IppCopyLayerFlipped(uint8_t* dst, int W, int H, const uint8_t* src, int w, int h, int x, int y) {
    return copy_rows(dst, W, H, src, w, h, x, y, true);
}

int IppBlendConstAlpha(uint8_t* dst, int W, int H, const uint8_t* src, int w, int h, int x, int y, int alpha) {
    Region r{};
    if (!clip_region(dst, W, H, src, w, h, x, y, &r)) {
        return -1;
    }
    // An empty region counts as done, and it has to leave here because IPP rejects sizes of 0 or
    // less.
    if (r.empty()) {
        return 0;
    }
    // Without the clamp the cast to 8 bits would wrap, so that 256 would become 0.
    const int a = std::clamp(alpha, 0, 255);
    uint8_t* d = at(dst, W, r.dx, r.dy, 3);
    // ippAlphaPlus adds the two images, each scaled by its own constant. The constants sum to 255,
    // so the result stays in range. The canvas is both first source and destination.
    const int status = ippiAlphaCompC_8u_C3R(d, W * 3, static_cast<Ipp8u>(255 - a), at(src, w, r.sx, r.sy, 3), w * 3,
                                             static_cast<Ipp8u>(a), d, W * 3, IppiSize{r.n, r.m}, ippAlphaPlus);
    return status == 0 ? 0 : -1;
}

int IppBlendAlpha(uint8_t* dst, int W, int H, const uint8_t* src, int w, int h, int x, int y) {
    Region r{};
    // An empty region is refused with -1 here, while BlendAlpha returns 0 for it.
    if (!clip_region(dst, W, H, src, w, h, x, y, &r) || r.empty()) {
        return -1;
    }
    const IppiSize roi{r.n, r.m};
    Ipp8u* temporary = ippsMalloc_8u(r.n * r.m * 4);
    if (temporary == nullptr) {
        return -1;
    }
    // The copy from 3 to 4 channels leaves the fourth byte alone, so it is set to 255 beforehand
    // and makes the canvas opaque for the blend.
    std::memset(temporary, 255, static_cast<size_t>(r.n) * static_cast<size_t>(r.m) * 4u);
    uint8_t* d = at(dst, W, r.dx, r.dy, 3);
    ippiCopy_8u_C3AC4R(d, W * 3, temporary, r.n * 4, roi);
    // The "over" operation needs 4 channels on both sides, so the canvas region is widened,
    // blended in the temporary and copied back without the fourth byte.
    ippiAlphaComp_8u_AC4R(at(src, w, r.sx, r.sy, 4), w * 4, temporary, r.n * 4, temporary, r.n * 4, roi, ippAlphaOver);
    ippiCopy_8u_AC4C3R(temporary, r.n * 4, d, W * 3, roi);
    ippsFree(temporary);
    return 0;
}

int IppBlendColorKey(uint8_t* dst, int W, int H, const uint8_t* src, int w, int h, int x, int y, ImageRect clip,
                     uint32_t key) {
    Region r{};
    if (!color_key_region(dst, W, H, src, w, h, x, y, clip, &r)) {
        return -1;
    }
    if (r.empty()) {
        return 0;
    }
    // The key is split low byte first, in the order the pixels have in memory; bits above 24 are
    // ignored.
    const Ipp8u bytes[3] = {static_cast<Ipp8u>(key & 0xFF), static_cast<Ipp8u>((key >> 8) & 0xFF),
                            static_cast<Ipp8u>((key >> 16) & 0xFF)};
    uint8_t* d = at(dst, W, r.dx, r.dy, 3);
    // Where the first source equals the key the second one shows through. Passing the canvas as
    // second source and destination leaves those pixels unchanged.
    ippiCompColorKey_8u_C3R(at(src, w, r.sx, r.sy, 3), w * 3, d, W * 3, d, W * 3, IppiSize{r.n, r.m}, bytes);
    return 0;
}

int IppDrawFrame(uint8_t* dst, int W, int H, ImageRect frame) {
    if (dst == nullptr) {
        return -1;
    }
    Run runs[4];
    frame_runs(W, H, frame, runs);
    const Ipp8u white[3] = {255, 255, 255};
    for (const Run& run : runs) {
        if (run.n > 0 && run.m > 0) {
            ippiSet_8u_C3R(white, at(dst, W, run.x, run.y, 3), W * 3, IppiSize{run.n, run.m});
        }
    }
    return 0;
}

namespace {

// Runs IPP's linear resize in its required order: ask for the sizes, initialise the spec, ask for
// the work buffer, then resize. Any nonzero status, positive warnings included, ends the sequence
// early and is returned after the blocks have been freed.
int ipp_resize(const uint8_t* src, int w, int h, int srcStride, uint8_t* dst, int W, int H, int dstStride,
               int channels) {
    const IppiSize from{w, h}, to{W, H};
    int spec_size = 0, init_size = 0;
    IppStatus status = ippiResizeGetSize_8u(from, to, ippLinear, 0, &spec_size, &init_size);
    if (status != 0) {
        return status;
    }
    Ipp8u* spec_block = ippsMalloc_8u(spec_size);
    Ipp8u* init_buffer = ippsMalloc_8u(init_size);
    if (spec_block == nullptr || init_buffer == nullptr) {
        // One of the two allocations may have succeeded, so both are released. A failed allocation
        // is reported as -4, here and for the work buffer.
        ippsFree(spec_block);
        ippsFree(init_buffer);
        return -4;
    }
    auto* spec = reinterpret_cast<IppiResizeSpec_32f*>(spec_block);
    status = ippiResizeLinearInit_8u(from, to, spec);
    ippsFree(init_buffer);
    if (status != 0) {
        ippsFree(spec_block);
        return status;
    }
    int buffer_size = 0;
    status = ippiResizeGetBufferSize_8u(spec, to, static_cast<uint32_t>(channels), &buffer_size);
    Ipp8u* buffer = status == 0 ? ippsMalloc_8u(buffer_size) : nullptr;
    // A null buffer stands for a failed size query or a failed allocation; `status` tells which of
    // them to return.
    if (buffer == nullptr) {
        ippsFree(spec_block);
        return status != 0 ? status : -4;
    }
    // Any channel count other than 3 takes the 4-channel path. ippBorderRepl repeats the edge
    // pixels where the filter reaches outside the source.
    status = channels == 3 ? ippiResizeLinear_8u_C3R(src, srcStride, dst, dstStride, IppiPoint{0, 0}, to,
                                                     ippBorderRepl, nullptr, spec, buffer)
                           : ippiResizeLinear_8u_C4R(src, srcStride, dst, dstStride, IppiPoint{0, 0}, to,
                                                     ippBorderRepl, nullptr, spec, buffer);
    ippsFree(spec_block);
    ippsFree(buffer);
    return status;
}

}  // namespace

// Strides are in bytes and may include padding, unlike in the drawing functions, which take rows
// as packed.
int IppResize24(const uint8_t* src, int w, int h, int srcStride, uint8_t* dst, int W, int H, int dstStride) {
    return ipp_resize(src, w, h, srcStride, dst, W, H, dstStride, 3);
}

// The fourth channel is interpolated like the other three.
int IppResize32(const uint8_t* src, int w, int h, int srcStride, uint8_t* dst, int W, int H, int dstStride) {
    return ipp_resize(src, w, h, srcStride, dst, W, H, dstStride, 4);
}
