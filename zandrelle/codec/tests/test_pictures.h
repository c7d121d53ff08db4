// Pictures, temporary folders and outside programs for the picture tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/peer_programs.h"
#include "zandrelle/codec/av_picture.h"

namespace zorv::testing {

// A picture record from create_av_picture, released and freed at the end of the scope.
struct picture_deleter {
    void operator()(av_picture* p) const {
        release_av_picture(p);
        std::free(p);
    }
};
using picture_ptr = std::unique_ptr<av_picture, picture_deleter>;

inline picture_ptr make_picture(int w, int h, uint32_t fourcc) {
    return picture_ptr(create_av_picture(w, h, fourcc));
}

// Bytes of each plane a picture from create_av_picture uses (planes 1 and 2 for I420 only).
inline size_t plane_bytes(const av_picture& p, int plane) {
    if (plane == 0) {
        return static_cast<size_t>(p.strides[0]) * static_cast<size_t>(p.height);
    }
    if (p.fourcc != fourcc_i420 || plane > 2) {
        return 0;
    }
    return static_cast<size_t>(p.strides[plane]) * static_cast<size_t>(p.height / 2);
}

// Fills every plane with a repeatable pseudo-random pattern (a 32-bit xorshift).
inline void fill_noise(av_picture& p, uint32_t seed) {
    uint32_t x = seed == 0 ? 1 : seed;
    for (int plane = 0; plane < 3; ++plane) {
        for (size_t i = 0; i < plane_bytes(p, plane); ++i) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            p.planes[plane][i] = static_cast<uint8_t>(x >> 24);
        }
    }
}

// The bytes of every plane, one after the other.
inline std::vector<uint8_t> snapshot(const av_picture& p) {
    std::vector<uint8_t> bytes;
    for (int plane = 0; plane < 3; ++plane) {
        const size_t n = plane_bytes(p, plane);
        if (n != 0 && p.planes[plane] != nullptr) {
            bytes.insert(bytes.end(), p.planes[plane], p.planes[plane] + n);
        }
    }
    return bytes;
}

// A BMP file as ImageMagick reads it: its format, size and depth ("BMP 3 5 8") and its pixels as
// B, G, R bytes, top row first.
struct outside_image {
    std::string description;
    std::vector<uint8_t> bgr;
};

inline bool read_with_imagemagick(const std::string& path, outside_image* image) {
    std::string description;
    std::string rgb;
    if (run_program({"identify", "-format", "%m %w %h %z", path}, &description) != 0 ||
        run_program({"convert", path, "-depth", "8", "rgb:-"}, &rgb) != 0 || rgb.size() % 3 != 0) {
        return false;
    }
    image->description = description;
    image->bgr.resize(rgb.size());
    for (size_t i = 0; i < rgb.size(); i += 3) {
        image->bgr[i] = static_cast<uint8_t>(rgb[i + 2]);
        image->bgr[i + 1] = static_cast<uint8_t>(rgb[i + 1]);
        image->bgr[i + 2] = static_cast<uint8_t>(rgb[i]);
    }
    return true;
}

}  // namespace zorv::testing
