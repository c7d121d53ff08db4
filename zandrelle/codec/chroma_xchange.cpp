/*
 * Converts av_picture records between pixel formats and sizes. create maps both FOURCCs to
 * libswscale formats and fixes them together with the sizes; convert checks each picture against
 * these and runs the scaler. When there is no scaler context, resize_i420_nearest handles I420 to
 * I420. The zorv_ functions at the end expose the converter as a handle that the caller opens,
 * uses and stops.
 */
#include "zandrelle/codec/chroma_xchange.h"

#include <new>

extern "C" {
#include <libswscale/swscale.h>
}

#include "zandrelle/codec/av_picture.h"
#include "zandrelle/codec/library_switches.h"

namespace zorv {

// Several FOURCCs share one format, and later checks compare formats rather than FOURCCs, so a
// converter made for fourcc_yuy2 also takes a fourcc_yuyv picture.
AVPixelFormat chroma_pixel_format(uint32_t fourcc) {
    switch (fourcc) {
        case fourcc_i420: return AV_PIX_FMT_YUV420P;
        case fourcc_yuy2:
        case fourcc_yuyv: return AV_PIX_FMT_YUYV422;
        case fourcc_rv24: return AV_PIX_FMT_BGR24;
        case fourcc_uyvy:
        case fourcc_hdyc: return AV_PIX_FMT_UYVY422;
        case fourcc_rv32: return AV_PIX_FMT_BGRA;
        case fourcc_r565: return AV_PIX_FMT_RGB565LE;
        default: return AV_PIX_FMT_NONE;
    }
}

namespace {

// The picture has the converter's size, a FOURCC of the converter's pixel format and every plane
// that format uses.
bool fits(const av_picture& picture, int width, int height, AVPixelFormat format) {
    if (picture.width != width || picture.height != height || chroma_pixel_format(picture.fourcc) != format) {
        return false;
    }
    if (picture.planes[0] == nullptr) {
        return false;
    }
    // The other accepted formats are packed into plane 0, so only I420 needs its two chroma
    // planes.
    return format != AV_PIX_FMT_YUV420P || (picture.planes[1] != nullptr && picture.planes[2] != nullptr);
}

}  // namespace

}  // namespace zorv

using namespace zorv;

std::unique_ptr<chroma_xchange> chroma_xchange::create(uint32_t source_fourcc, int source_width, int source_height,
                                                       uint32_t destination_fourcc, int destination_width,
                                                       int destination_height) {
    const AVPixelFormat source_format = chroma_pixel_format(source_fourcc);
    if (source_format == AV_PIX_FMT_NONE) {
        return nullptr;
    }
    // Read as signed, 0xFFFFFFFF is -1 and selects the source format; so does any value with its
    // top bit set, without a look-up.
    const AVPixelFormat destination_format = static_cast<int32_t>(destination_fourcc) < 0
                                                 ? source_format
                                                 : chroma_pixel_format(destination_fourcc);
    if (destination_format == AV_PIX_FMT_NONE) {
        return nullptr;
    }
    // The constructor is private, so std::make_unique cannot call it. The nothrow form turns a
    // failed allocation into a null result instead of an exception.
    std::unique_ptr<chroma_xchange> converter(new (std::nothrow) chroma_xchange(
        source_width, source_height, source_format, destination_width, destination_height, destination_format));
    if (converter == nullptr) {
        return nullptr;
    }
    const int switch_flags = scaler_flags();
    const int flags = switch_flags > 0 ? switch_flags : SWS_BICUBIC;
    // A null context does not fail creation: the converter is still returned, and convert decides
    // by the formats whether it can work without one.
    converter->scaler_ = sws_getContext(source_width, source_height, source_format, destination_width,
                                        destination_height, destination_format, flags, nullptr, nullptr, nullptr);
    return converter;
}

chroma_xchange::chroma_xchange(int source_width, int source_height, AVPixelFormat source_format,
                               int destination_width, int destination_height, AVPixelFormat destination_format)
    : source_width_(source_width),
      source_height_(source_height),
      destination_width_(destination_width),
      destination_height_(destination_height),
      source_format_(source_format),
      destination_format_(destination_format) {}

// sws_freeContext accepts null, so a converter without a scaler needs no test.
chroma_xchange::~chroma_xchange() { sws_freeContext(scaler_); }

int chroma_xchange::convert(const av_picture& source, av_picture& destination) {
    if (source.width != source_width_ || source.height != source_height_) {
        return chroma_picture_mismatch;
    }
    // Must come before the scaler and the resize, which use the planes and the fixed sizes without
    // checking them again.
    if (!fits(source, source_width_, source_height_, source_format_) ||
        !fits(destination, destination_width_, destination_height_, destination_format_)) {
        return chroma_picture_mismatch;
    }
    destination.stamp = source.stamp;
    if (scaler_ != nullptr) {
        // Passes the whole source as one slice, from row 0 through all its rows.
        return sws_scale(scaler_, source.planes, source.strides, 0, source.height, destination.planes,
                         destination.strides);
    }
    if (source_format_ != AV_PIX_FMT_YUV420P || destination_format_ != AV_PIX_FMT_YUV420P) {
        return chroma_fallback_refused;
    }
    resize_i420_nearest(source, destination);
    return 1;
}

// Destination pixel (i, j) takes source pixel (trunc(ry * i), trunc(rx * j)) with single-precision
// ratios; both chroma planes are read with the source's second stride. The destination's rows are
// written one after the other without gaps.
void chroma_xchange::resize_i420_nearest(const av_picture& source, av_picture& destination) const {
    const int dw = destination_width_;
    const int dh = destination_height_;
    if (dw <= 0 || dh <= 0) {
        return;
    }
    // The ratios are source over destination: growing 2 rows to 4 gives 0.5, and rows 0 to 3 read
    // source rows 0, 0, 1, 1. The return above keeps both divisors above 0.
    const float ry = static_cast<float>(source_height_) / static_cast<float>(dh);
    const float rx = static_cast<float>(source_width_) / static_cast<float>(dw);
    const auto scaled = [](float ratio, int index) { return static_cast<int>(ratio * static_cast<float>(index)); };

    uint8_t* luma = destination.planes[0];
    for (int i = 0; i < dh; ++i) {
        const uint8_t* row = source.planes[0] + static_cast<ptrdiff_t>(scaled(ry, i)) * source.strides[0];
        for (int j = 0; j < dw; ++j) {
            *luma++ = row[scaled(rx, j)];
        }
    }
    uint8_t* u = destination.planes[1];
    uint8_t* v = destination.planes[2];
    // Both sides are halved for chroma, so the luma ratios still apply: 1080 rows to 720 gives
    // 1.5, and chroma row 3 reads source chroma row 4. Odd sizes round down, so 5 luma rows come
    // with 2 chroma rows.
    for (int i = 0; i < dh / 2; ++i) {
        const ptrdiff_t row = static_cast<ptrdiff_t>(scaled(ry, i)) * source.strides[1];
        for (int j = 0; j < dw / 2; ++j) {
            const ptrdiff_t at = row + scaled(rx, j);
            *u++ = source.planes[1][at];
            *v++ = source.planes[2][at];
        }
    }
}


ZORV_API chroma_xchange* zorv_open_chromaxchange(uint32_t source_fourcc, int source_width, int source_height,
                                                 uint32_t destination_fourcc, int destination_width,
                                                 int destination_height) {
    // release hands ownership to the caller, who must end it with zorv_stop_chromaxchange; a
    // refused FOURCC comes back as null.
    return chroma_xchange::create(source_fourcc, source_width, source_height, destination_fourcc, destination_width,
                                  destination_height)
        .release();
}

ZORV_API int zorv_chromaxchange(chroma_xchange* converter, const av_picture* source, av_picture* destination) {
    if (converter == nullptr) {
        return chroma_no_converter;
    }
    if (source == nullptr || destination == nullptr) {
        return chroma_picture_mismatch;
    }
    return converter->convert(*source, *destination);
}

ZORV_API void zorv_stop_chromaxchange(chroma_xchange* converter) { delete converter; }
