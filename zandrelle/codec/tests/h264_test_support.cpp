/*
 * Makes predictable moving pictures, packs them into the layouts an encoder takes, decodes H.264
 * back to planar images and measures how far those are from the originals. The decoder wrapper
 * keeps one codec context, frame and packet for its whole life, and both decoding and flushing end
 * in the same receive loop, which appends to the picture list. Access units go in first, in stream
 * order, then one flush, after which the list is complete.
 */
#include "zandrelle/codec/tests/h264_test_support.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include "zandrelle/codec/av_picture.h"

namespace zorv::testing {

i420_image synthetic_image(int w, int h, int t) {
    i420_image im;
    im.width = w;
    im.height = h;
    im.y.resize(static_cast<size_t>(w) * h);
    im.u.resize(static_cast<size_t>(w / 2) * (h / 2));
    im.v.resize(im.u.size());
    // The block moves 6 pixels per picture and wraps so that it stays inside the row. For width
    // 352 the modulus is 312, so the largest start is 311 and the block ends at 342. Widths up to
    // 48 use modulus 1, which pins it to the left edge.
    const int square_x = (t * 6) % (w > 48 ? w - 40 : 1);
    const int square_y = h / 3;
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            // The terms reach at most 40 + 127 + 47 + 6 = 220, so the value fits a byte and stays
            // below the block's 225.
            int value = 40 + (x + 3 * t) % 128 + (y * 3) % 48 + ((x * y) % 7);
            if (x >= square_x && x < square_x + 32 && y >= square_y && y < square_y + 32) {
                value = 225;
            }
            im.y[static_cast<size_t>(y) * w + x] = static_cast<uint8_t>(value);
        }
    }
    for (int y = 0; y < h / 2; ++y) {
        for (int x = 0; x < w / 2; ++x) {
            im.u[static_cast<size_t>(y) * (w / 2) + x] = static_cast<uint8_t>(64 + (x + t) % 128);
            im.v[static_cast<size_t>(y) * (w / 2) + x] = static_cast<uint8_t>(64 + (2 * y + 2 * t) % 128);
        }
    }
    return im;
}

namespace {

// Goes row by row because the two strides may differ; padding beyond the width is neither read nor
// written.
void copy_rows(uint8_t* to, int to_stride, const uint8_t* from, int from_stride, int width, int rows) {
    for (int r = 0; r < rows; ++r) {
        std::memcpy(to + static_cast<size_t>(r) * to_stride, from + static_cast<size_t>(r) * from_stride,
                    static_cast<size_t>(width));
    }
}

}  // namespace

av_picture* picture_from(const i420_image& im, uint32_t fourcc) {
    const int w = im.width;
    const int h = im.height;
    if (fourcc == fourcc_i420 || fourcc == fourcc_yv12) {
        av_picture* p = create_av_picture(w, h, fourcc_i420);
        copy_rows(p->planes[0], p->strides[0], im.y.data(), w, w, h);
        copy_rows(p->planes[1], p->strides[1], im.u.data(), w / 2, w / 2, h / 2);
        copy_rows(p->planes[2], p->strides[2], im.v.data(), w / 2, w / 2, h / 2);
        if (fourcc == fourcc_yv12) {
            // The planes were filled in I420 order, so swapping pointers and strides together
            // makes plane 1 the V plane without moving any samples.
            std::swap(p->planes[1], p->planes[2]);
            std::swap(p->strides[1], p->strides[2]);
            p->fourcc = fourcc_yv12;
        }
        return p;
    }
    // Any other FOURCC is packed as 4:2:2, with luma first unless it is UYVY or HDYC. Width and
    // height are expected to be even, as two pixels share a group and two rows share a chroma row.
    av_picture* p = create_av_picture(w, h, fourcc);
    const bool uyvy = fourcc == fourcc_uyvy || fourcc == fourcc_hdyc;
    for (int y = 0; y < h; ++y) {
        uint8_t* row = p->planes[0] + static_cast<size_t>(y) * p->strides[0];
        for (int i = 0; i < w / 2; ++i) {
            const uint8_t y0 = im.y[static_cast<size_t>(y) * w + 2 * i];
            const uint8_t y1 = im.y[static_cast<size_t>(y) * w + 2 * i + 1];
            // Rows 2 and 3 both read chroma row 1, so averaging a row pair gives back the original
            // sample.
            const uint8_t u = im.u[static_cast<size_t>(y / 2) * (w / 2) + i];
            const uint8_t v = im.v[static_cast<size_t>(y / 2) * (w / 2) + i];
            const uint8_t group[4] = {uyvy ? u : y0, uyvy ? y0 : u, uyvy ? v : y1, uyvy ? y1 : v};
            std::memcpy(row + 4 * i, group, 4);
        }
    }
    return p;
}

void free_picture(av_picture* p) {
    release_av_picture(p);
    std::free(p);
}

namespace {

// The second plane must be at least as long as the first, whose size drives the loop. Empty planes
// give 0 instead of a division by zero.
double plane_mse(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    double sum = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        const double d = static_cast<double>(a[i]) - b[i];
        sum += d * d;
    }
    return a.empty() ? 0 : sum / static_cast<double>(a.size());
}

}  // namespace

double psnr(const i420_image& expected, const i420_image& actual) {
    if (expected.y.size() != actual.y.size() || expected.u.size() != actual.u.size()) {
        return 0;
    }
    // Errors are averaged before the logarithm is taken, with luma weighted 4 to 1 to 1 because it
    // has four times the samples of each chroma plane. A mean squared error of 6.5 gives about 40
    // dB.
    const double mse = (4 * plane_mse(expected.y, actual.y) + plane_mse(expected.u, actual.u) +
                        plane_mse(expected.v, actual.v)) /
                       6;
    return mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

struct h264_decoder::state {
    AVCodecContext* context = nullptr;
    AVFrame* frame = nullptr;
    AVPacket* packet = nullptr;
};

h264_decoder::h264_decoder() : state_(new state) {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    state_->context = avcodec_alloc_context3(codec);
    // Must be set before the codec is opened. One thread avoids the extra picture delay of frame
    // threading.
    state_->context->thread_count = 1;
    avcodec_open2(state_->context, codec, nullptr);
    state_->frame = av_frame_alloc();
    state_->packet = av_packet_alloc();
}

h264_decoder::~h264_decoder() {
    av_packet_free(&state_->packet);
    av_frame_free(&state_->frame);
    avcodec_free_context(&state_->context);
    delete state_;
}

bool h264_decoder::decode(const uint8_t* data, size_t size, int64_t pts) {
    // libavcodec may read past the end of the data, so the copy carries zeroed padding that is not
    // counted in the packet size.
    std::vector<uint8_t> padded(size + AV_INPUT_BUFFER_PADDING_SIZE, 0);
    std::memcpy(padded.data(), data, size);
    AVPacket* packet = state_->packet;
    packet->data = padded.data();
    packet->size = static_cast<int>(size);
    packet->pts = pts;
    const int sent = avcodec_send_packet(state_->context, packet);
    // The buffer dies when this function returns while the packet is reused, so the pointer must
    // not stay behind.
    packet->data = nullptr;
    packet->size = 0;
    return sent >= 0 && receive();
}

// A null packet starts draining. The decoder accepts no further packets after that, so this comes
// last.
bool h264_decoder::flush() { return avcodec_send_packet(state_->context, nullptr) >= 0 && receive(); }

bool h264_decoder::receive() {
    for (;;) {
        const int r = avcodec_receive_frame(state_->context, state_->frame);
        // Both codes are normal ends: the first means more input is needed, the second that
        // draining is finished. Pictures arrive in presentation order, so one call may add none or
        // several.
        if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) {
            return true;
        }
        if (r < 0) {
            return false;
        }
        const AVFrame* f = state_->frame;
        decoded_picture picture;
        i420_image& im = picture.image;
        im.width = f->width;
        im.height = f->height;
        im.y.resize(static_cast<size_t>(f->width) * f->height);
        im.u.resize(static_cast<size_t>(f->width / 2) * (f->height / 2));
        im.v.resize(im.u.size());
        // Copying by line size drops the decoder's row padding, so the stored planes are tightly
        // packed and compare directly with the synthetic ones.
        copy_rows(im.y.data(), f->width, f->data[0], f->linesize[0], f->width, f->height);
        copy_rows(im.u.data(), f->width / 2, f->data[1], f->linesize[1], f->width / 2, f->height / 2);
        copy_rows(im.v.data(), f->width / 2, f->data[2], f->linesize[2], f->width / 2, f->height / 2);
        picture.key = f->key_frame != 0;
        picture.picture_type = av_get_picture_type_char(f->pict_type);
        picture.pts = f->pts;
        pictures_.push_back(std::move(picture));
        av_frame_unref(state_->frame);
    }
}

}  // namespace zorv::testing
