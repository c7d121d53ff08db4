// Test support for the H.264 encoder: synthetic pictures, a libavcodec decoder and PSNR. Temporary
// folders, outside programs and NAL scans come from tests/support.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "zorv.h"

namespace zorv::testing {

// One I420 picture with planes of w x h and (w/2) x (h/2).
struct i420_image {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> y, u, v;
};

// A moving pattern (gradients, a travelling block, a little texture) for picture t; chroma is
// constant over each 2 x 2 square so that every 4:2:0 sampling of it is exact.
i420_image synthetic_image(int w, int h, int t);

// The image in a new picture of the FOURCC (I420, YV12, YUY2, UYVY); stamp 0. Freed by
// free_picture.
av_picture* picture_from(const i420_image& image, uint32_t fourcc);
void free_picture(av_picture* picture);

// Mean PSNR over the three planes in dB (99 for identical planes).
double psnr(const i420_image& expected, const i420_image& actual);

// One decoded picture.
struct decoded_picture {
    i420_image image;
    bool key = false;
    char picture_type = '?';  // 'I', 'P', 'B'
    int64_t pts = 0;
};

// libavcodec's H.264 decoder over the send/receive API; every picture it returns is kept.
class h264_decoder {
public:
    h264_decoder();
    ~h264_decoder();
    h264_decoder(const h264_decoder&) = delete;
    h264_decoder& operator=(const h264_decoder&) = delete;

    // Decodes one access unit given with its presentation stamp; false on a decoder error.
    bool decode(const uint8_t* data, size_t size, int64_t pts);
    // Drains the pictures the decoder still holds; false on an error.
    bool flush();
    const std::vector<decoded_picture>& pictures() const { return pictures_; }

private:
    bool receive();
    struct state;
    state* state_;
    std::vector<decoded_picture> pictures_;
};

}  // namespace zorv::testing
