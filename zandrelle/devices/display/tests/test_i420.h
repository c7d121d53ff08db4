// I420 pictures for the display tests, and libswscale's conversion of them as the reference.
#pragma once

extern "C" {
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cstdint>
#include <vector>

#include "zandrelle/codec/av_picture.h"
#include "zorv.h"

namespace zorv::testing {

// An I420 picture in its own storage, with (w + 1) / 2 x (h + 1) / 2 chroma samples, and room for
// the luma of an even width and height around it (see swscale_bgr). The odd last chroma column
// and row repeat the ones before them (the display takes the pair before for an odd edge), and a
// picture one pixel wide or tall has neutral chroma (the display takes it as having none).
struct i420_picture {
    std::vector<uint8_t> y, u, v;
    av_picture picture{};

    i420_picture(int w, int h, uint32_t seed) {
        const int cw = (w + 1) / 2, ch = (h + 1) / 2;
        // Padded strides and a spare row: libswscale's vector code reads whole blocks past a row.
        const int luma_stride = (w + 31) / 32 * 32 + 32, chroma_stride = (cw + 31) / 32 * 32 + 32;
        y.resize(static_cast<size_t>(luma_stride) * static_cast<size_t>(h + 1));
        u.resize(static_cast<size_t>(chroma_stride) * static_cast<size_t>(ch + 1));
        v.resize(u.size());
        uint32_t x = seed | 1;
        auto next = [&x] {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            return static_cast<uint8_t>(x >> 24);
        };
        for (auto& b : y) b = next();
        for (size_t i = 0; i < u.size(); ++i) {
            u[i] = next();
            v[i] = next();
        }
        if (w < 2 || h < 2) {
            std::fill(u.begin(), u.end(), 128);
            std::fill(v.begin(), v.end(), 128);
        }
        for (std::vector<uint8_t>* plane : {&u, &v}) {
            for (int r = 0; r < ch; ++r) {
                uint8_t* row = plane->data() + static_cast<size_t>(r) * static_cast<size_t>(chroma_stride);
                if ((w & 1) && cw > 1) row[cw - 1] = row[cw - 2];
                if ((h & 1) && ch > 1 && r == ch - 1) {
                    std::copy_n(row - chroma_stride, chroma_stride, row);
                }
            }
        }
        picture.planes[0] = y.data();
        picture.planes[1] = u.data();
        picture.planes[2] = v.data();
        picture.strides[0] = luma_stride;
        picture.strides[1] = chroma_stride;
        picture.strides[2] = chroma_stride;
        picture.width = w;
        picture.height = h;
        picture.fourcc = fourcc_i420;
        picture.format = -1;
    }
    i420_picture(const i420_picture&) = delete;
    i420_picture& operator=(const i420_picture&) = delete;

    uint8_t luma(int px, int py) const { return y[static_cast<size_t>(py) * static_cast<size_t>(picture.strides[0]) + static_cast<size_t>(px)]; }
    uint8_t cb(int px, int py) const { return u[static_cast<size_t>(py / 2) * static_cast<size_t>(picture.strides[1]) + static_cast<size_t>(px / 2)]; }
    uint8_t cr(int px, int py) const { return v[static_cast<size_t>(py / 2) * static_cast<size_t>(picture.strides[2]) + static_cast<size_t>(px / 2)]; }
};

// The picture converted by libswscale (point sampling, accurate rounding) to B, G, R, top row
// first, width * 3 bytes a row. libswscale maps the chroma of an odd size by the ratio of the plane
// sizes rather than 2:1, so it converts the even picture around an odd one (the picture's planes
// hold one more column and row) and the result is cut to the picture's size; it also writes whole
// blocks past a row's end, so it writes into padded rows.
inline std::vector<uint8_t> swscale_bgr(const av_picture& p, AVPixelFormat format = AV_PIX_FMT_YUV420P) {
    const int even_w = (p.width + 1) & ~1, even_h = (p.height + 1) & ~1;
    const size_t row = static_cast<size_t>(p.width) * 3;
    const size_t padded = (static_cast<size_t>(even_w) * 3 + 63) / 64 * 64 + 64;
    std::vector<uint8_t> wide(padded * static_cast<size_t>(even_h + 1));
    SwsContext* c = sws_getContext(even_w, even_h, format, even_w, even_h, AV_PIX_FMT_BGR24,
                                   SWS_POINT | SWS_ACCURATE_RND, nullptr, nullptr, nullptr);
    uint8_t* planes[4] = {wide.data(), nullptr, nullptr, nullptr};
    int strides[4] = {static_cast<int>(padded), 0, 0, 0};
    sws_scale(c, p.planes, p.strides, 0, even_h, planes, strides);
    sws_freeContext(c);
    std::vector<uint8_t> out(row * static_cast<size_t>(p.height));
    for (int r = 0; r < p.height; ++r) {
        std::copy_n(wide.data() + padded * static_cast<size_t>(r), row, out.data() + row * static_cast<size_t>(r));
    }
    return out;
}

}  // namespace zorv::testing
