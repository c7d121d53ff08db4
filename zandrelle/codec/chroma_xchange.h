// Colour-format and size conversion of av_picture records over libswscale, with a nearest-neighbour
// I420 resize of its own for when libswscale gives no context. The converter is the opaque
// `chroma_xchange` handle of zorv.h.
#pragma once

#include <cstdint>
#include <memory>

extern "C" {
#include <libavutil/pixfmt.h>
}

#include "zorv.h"

struct SwsContext;

namespace zorv {

// libswscale's pixel format for a FOURCC the converter accepts; AV_PIX_FMT_NONE for any other.
// "RV32" is B, G, R, A in memory, as everywhere else in the system.
AVPixelFormat chroma_pixel_format(uint32_t fourcc);

enum chroma_result_code : int {
    chroma_fallback_refused = ZORV_CHROMA_FALLBACK_REFUSED,  // no scaler, and not I420 to I420
    chroma_no_converter = ZORV_CHROMA_NO_CONVERTER,
    chroma_picture_mismatch = ZORV_CHROMA_MISMATCH,  // size, format or a plane does not fit
};

}  // namespace zorv

// One converter: formats and sizes fixed at creation.
struct chroma_xchange {
public:
    // Null when a FOURCC is refused (or memory is short). A destination FOURCC below 0 as a signed
    // word ((uint32_t)-1) means the source's format. Scaler flags: the library switch when above
    // 0, else bicubic; when libswscale refuses, the converter keeps no scaler.
    static std::unique_ptr<chroma_xchange> create(uint32_t source_fourcc, int source_width, int source_height,
                                                  uint32_t destination_fourcc, int destination_width,
                                                  int destination_height);
    ~chroma_xchange();
    chroma_xchange(const chroma_xchange&) = delete;
    chroma_xchange& operator=(const chroma_xchange&) = delete;

    // Converts source into destination and copies the source's stamp to it. The result of
    // sws_scale (the rows written, or its negative error); 1 from the nearest-neighbour resize;
    // chroma_picture_mismatch when either picture's size or format differs from the converter's or
    // a plane its format uses is null; chroma_fallback_refused without a scaler unless both formats
    // are I420. A refused destination is left untouched.
    int convert(const av_picture& source, av_picture& destination);

    bool has_scaler() const { return scaler_ != nullptr; }

private:
    chroma_xchange(int source_width, int source_height, AVPixelFormat source_format, int destination_width,
                   int destination_height, AVPixelFormat destination_format);
    void resize_i420_nearest(const av_picture& source, av_picture& destination) const;

    SwsContext* scaler_ = nullptr;
    int source_width_;
    int source_height_;
    int destination_width_;
    int destination_height_;
    AVPixelFormat source_format_;
    AVPixelFormat destination_format_;
};

