/*
 * Supplies the video capture's format tables and does the arithmetic on them. format_chain turns
 * the requested FOURCC into the list of attempts, and template_fourcc reduces any request to a
 * format that a capture template can name. The two static predicates sort codes into planar 4:2:0
 * and packed 4:2:2, and the stride, bit count and size functions branch on them, so a new format
 * has to be added there first. The functions keep no state between calls.
 */
#include "zandrelle/devices/video_formats.h"

#include <cstdlib>
#include <cstring>

namespace zorv::devices {

picture_size size_for_code(int size_code) {
    switch (size_code) {
    case 1: return {128, 96};
    case 2: return {176, 144};
    case 3: return {352, 288};
    case 16: return {640, 480};
    case 17: return {800, 600};
    case 18: return {320, 240};
    case 19: return {480, 352};
    default: return {0, 0};
    }
}

std::vector<format_attempt> format_chain(uint32_t requested) {
    static constexpr uint32_t fallbacks[] = {fourcc_hdyc, fourcc_yuy2, fourcc_uyvy, fourcc_yv12, fourcc_rv24};
    std::vector<format_attempt> chain{{false, requested}};
    for (uint32_t fallback : fallbacks) {
        // A request that is itself a fallback isn't tried twice: YUY2 gives YUY2, HDYC, UYVY,
        // YV12, RV24 and the device's own, six attempts, while I420 gives seven.
        if (fallback != requested) chain.push_back({false, fallback});
    }
    chain.push_back({true, fourcc_none});
    return chain;
}

bool has_fourcc_subtype(uint32_t fourcc) {
    return fourcc == fourcc_i420 || fourcc == fourcc_yv12 || fourcc == fourcc_yuy2 || fourcc == fourcc_uyvy ||
           fourcc == fourcc_hdyc;
}

uint32_t template_fourcc(uint32_t requested) { return has_fourcc_subtype(requested) ? requested : fourcc_rv24; }

static bool is_planar_420(uint32_t fourcc) { return fourcc == fourcc_i420 || fourcc == fourcc_yv12; }

static bool is_packed_422(uint32_t fourcc) {
    return fourcc == fourcc_yuy2 || fourcc == fourcc_uyvy || fourcc == fourcc_hdyc;
}

plane_strides strides_for(uint32_t fourcc, int width) {
    if (is_planar_420(fourcc)) return {{width, width / 2, width / 2}};
    if (is_packed_422(fourcc)) return {{2 * width, 0, 0}};
    if (fourcc == fourcc_rv24) return {{3 * width, 0, 0}};
    return {{0, 0, 0}};
}

int bit_count_for(uint32_t fourcc) {
    if (is_planar_420(fourcc)) return 12;
    if (is_packed_422(fourcc)) return 16;
    if (fourcc == fourcc_rv24) return 24;
    return 0;
}

int64_t image_size_for(uint32_t fourcc, int width, int height) {
    const int64_t w = std::abs(width);
    // Height counts by magnitude, and it is widened first because the most negative int has no
    // positive int counterpart.
    const int64_t h = std::abs(static_cast<int64_t>(height));
    if (w == 0 || h == 0) return 0;
    // For 176x145 this is 25520 luma bytes plus two chroma planes of 88 * 73, 38368 in all.
    if (is_planar_420(fourcc)) return w * h + 2 * ((w / 2) * ((h + 1) / 2));
    if (is_packed_422(fourcc)) return 2 * w * h;
    // A row of 175 pixels has 525 bytes and is rounded up to 528.
    if (fourcc == fourcc_rv24) return ((3 * w + 3) & ~int64_t{3}) * h;
    return 0;
}

void lay_out_planes(av_picture* picture, uint8_t* block, uint32_t fourcc, int width, int height) {
    const plane_strides strides = strides_for(fourcc, width);
    for (int i = 0; i < 3; ++i) picture->strides[i] = strides.stride[i];
    picture->strides[3] = 0;
    picture->planes[0] = block;
    picture->planes[1] = nullptr;
    picture->planes[2] = nullptr;
    picture->planes[3] = nullptr;
    if (is_planar_420(fourcc) && block != nullptr) {
        // At 176x144 luma takes 25344 bytes and each chroma plane 6336, so plane 1 starts at 25344
        // and plane 2 at 31680. With a null block both stay null.
        const size_t luma = static_cast<size_t>(strides.stride[0]) * static_cast<size_t>(height);
        const size_t chroma = static_cast<size_t>(strides.stride[1]) * static_cast<size_t>((height + 1) / 2);
        picture->planes[1] = block + luma;
        picture->planes[2] = block + luma + chroma;
    }
    picture->single_block = 1;
}

uint32_t fourcc_from_text(const char* text) {
    if (text == nullptr || std::strlen(text) != 4) return fourcc_yuy2;
    return ZORV_FOURCC(text[0], text[1], text[2], text[3]);
}

fourcc_chars fourcc_text(uint32_t fourcc) {
    fourcc_chars chars{};
    for (int i = 0; i < 4; ++i) chars.text[i] = static_cast<char>((fourcc >> (8 * i)) & 0xFF);
    chars.text[4] = '\0';
    return chars;
}

}  // namespace zorv::devices
