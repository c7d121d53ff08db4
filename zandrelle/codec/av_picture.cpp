/*
 * Builds, copies, resets and frees pictures, with the planes it allocates lying in one heap block.
 * create_av_picture allocates both the struct and a zeroed block, while clone_av_picture fills a
 * struct supplied by the caller. Both record ownership and the single block in the picture, and
 * release_av_picture reads those two flags to decide what to free. Both also reset the struct
 * before filling it, so fields they leave alone hold known values.
 */
#include "zandrelle/codec/av_picture.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace zorv {
namespace {

// Bytes per pixel of the packed formats create_av_picture makes; 0 for others.
int packed_bytes_per_pixel(uint32_t fourcc) {
    // YV12 and R565 fall through to 0, so creating or cloning them is refused.
    switch (fourcc) {
        case fourcc_rv32: return 4;
        case fourcc_rv24:
        case fourcc_iyu2: return 3;
        case fourcc_yuy2:
        case fourcc_yuyv:
        case fourcc_uyvy:
        case fourcc_hdyc:
        case fourcc_rv56: return 2;
        default: return 0;
    }
}

// Packed formats clone_av_picture copies as one plane.
bool clones_as_one_plane(uint32_t fourcc) {
    return packed_bytes_per_pixel(fourcc) != 0 && fourcc != fourcc_rv56;
}

void copy_plane(uint8_t* to, const uint8_t* from, int stride, int64_t bytes) {
    // memcpy must not be given a null source. A skipped plane leaves its part of the new block as
    // malloc returned it.
    if (from != nullptr && stride > 0 && bytes > 0) {
        std::memcpy(to, from, static_cast<size_t>(bytes));
    }
}

}  // namespace

int clone_av_picture(av_picture* d, const av_picture* s, int rows, int owned) {
    if (d == nullptr) {
        return -1;
    }
    // The reset overwrites the plane pointers without freeing them, so a destination that still
    // owns memory has to be released first. It must also differ from the source, whose height
    // would read 0 from here on.
    reset_av_picture(d);
    if (s == nullptr || rows <= 0) {
        return 0;
    }
    const int64_t r = rows < s->height ? rows : (s->height > 0 ? s->height : 0);
    if (r == 0) {
        return 0;
    }
    const bool planar = s->fourcc == fourcc_i420;
    if (!planar && !clones_as_one_plane(s->fourcc)) {
        return -2;
    }
    const int64_t s0 = s->strides[0];
    // Packed pictures ignore the other two strides, so leftover values there cannot change the
    // size or cause a refusal.
    const int64_t s1 = planar ? s->strides[1] : 0;
    const int64_t s2 = planar ? s->strides[2] : 0;
    if (s0 < 0 || s1 < 0 || s2 < 0) {
        return -2;
    }
    // Chroma has half the rows. With 4 rows and strides 8, 4 and 4 the size is 32 + 16 = 48, with
    // the chroma planes at offsets 32 and 40. For odd products each plane's half is rounded down
    // separately, so the two together still fit.
    const int64_t size = planar ? r * s0 + (r * (s1 + s2)) / 2 : r * s0;
    if (size <= 0 || size > INT_MAX) {
        std::printf("clone_av_picture::malloc data fail, w=%d\n", 0);
        return -2;
    }
    auto* block = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(size)));
    if (block == nullptr) {
        std::printf("clone_av_picture::malloc data fail, w=%d\n", static_cast<int>(size));
        return -3;
    }
    d->planes[0] = block;
    d->strides[0] = s->strides[0];
    copy_plane(block, s->planes[0], s->strides[0], r * s0);
    if (planar) {
        d->planes[1] = block + r * s0;
        d->planes[2] = d->planes[1] + (r * s1) / 2;
        d->strides[1] = s->strides[1];
        d->strides[2] = s->strides[2];
        copy_plane(d->planes[1], s->planes[1], s->strides[1], (r * s1) / 2);
        copy_plane(d->planes[2], s->planes[2], s->strides[2], (r * s2) / 2);
    }
    d->width = s->width;
    d->height = static_cast<int32_t>(r);
    d->fourcc = s->fourcc;
    d->format = s->format;
    d->stamp = s->stamp;
    d->user = s->user;
    d->owned = owned;
    // Planes 1 and 2 point into the block, so release_av_picture must free plane 0 alone.
    d->single_block = 1;
    return 0;
}

}  // namespace zorv

using namespace zorv;

ZORV_API av_picture* reset_av_picture(av_picture* picture) {
    if (picture == nullptr) {
        return nullptr;
    }
    *picture = av_picture{};
    picture->fourcc = static_cast<uint32_t>(-1);
    picture->format = -1;
    return picture;
}

// Frees pixel memory but not the struct, which a caller of create_av_picture still has to free.
// The final reset clears the owned flag, so a second release frees nothing.
ZORV_API av_picture* release_av_picture(av_picture* picture) {
    if (picture == nullptr) {
        return nullptr;
    }
    if (picture->owned) {
        if (picture->single_block) {
            std::free(picture->planes[0]);
        } else {
            for (uint8_t* plane : picture->planes) {
                std::free(plane);
            }
        }
    }
    return reset_av_picture(picture);
}

constexpr size_t scaler_read_slack = 16;

ZORV_API av_picture* create_av_picture(int width, int height, uint32_t fourcc) {
    if (width <= 0 || height <= 0 || width > max_picture_side || height > max_picture_side) {
        return nullptr;
    }
    const bool planar = fourcc == fourcc_i420;
    const int bytes_per_pixel = packed_bytes_per_pixel(fourcc);
    if (!planar && bytes_per_pixel == 0) {
        return nullptr;
    }
    const int64_t w = width;
    const int64_t h = height;
    // For 640x480 I420 this is 307200 + 480 * 320 = 460800 bytes, with the chroma planes at 307200
    // and 384000. An odd width rounds the chroma stride down.
    const int64_t size = planar ? w * h + h * (w / 2) : bytes_per_pixel * w * h;
    if (size <= 0) {
        return nullptr;
    }
    auto* picture = static_cast<av_picture*>(std::malloc(sizeof(av_picture)));
    // libswscale's packed 24-bit readers load four bytes a pixel, up to 3 past the last one: the
    // block keeps zeroed room for that beyond the picture.
    auto* block = static_cast<uint8_t*>(std::calloc(static_cast<size_t>(size) + scaler_read_slack, 1));
    // Both allocations are tested together; free accepts null, so whichever one succeeded is
    // returned.
    if (picture == nullptr || block == nullptr) {
        std::printf("create_av_picture::malloc data fail, w=%d\n", static_cast<int>(size));
        std::free(picture);
        std::free(block);
        return nullptr;
    }
    reset_av_picture(picture);
    picture->planes[0] = block;
    if (planar) {
        picture->strides[0] = width;
        picture->strides[1] = width / 2;
        picture->strides[2] = width / 2;
        picture->planes[1] = block + w * h;
        picture->planes[2] = block + w * h + (h * (w / 2)) / 2;
    } else {
        picture->strides[0] = bytes_per_pixel * width;
    }
    picture->width = width;
    picture->height = height;
    picture->fourcc = fourcc;
    picture->owned = 1;
    picture->single_block = 1;
    return picture;
}
