// One frame of a broadcast scene on a 1280 × 720 canvas, as the scene thread does it each pass: a
// new 640 × 480 YUY2 camera picture converted and scaled to cover the canvas, a 320 × 180 PNG with
// alpha, a scrolling text, the encoder's YUY2 of the canvas, and the preview (scaled to 720 × 405,
// the information overlay keyed at (10, 10), YUY2). The project runs its own camera and text layers
// (CDevLayer, CTxtLayer) and drawing operations in the plain and the Ipp form; beside it the same
// pictures are composed with libyuv (ARGB canvas) and with pixman (x8r8g8b8 canvas; libyuv converts
// the camera's YUY2 for it and writes its YUY2, pixman having no fast YUV path), in one run. The closing lines give the
// medians and their ratios.
#include <benchmark/benchmark.h>
#include <libyuv/convert_argb.h>
#include <libyuv/convert_from_argb.h>
#include <libyuv/planar_functions.h>
#include <libyuv/scale_argb.h>
#include <pixman.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench/median_ratio.h"
#include "brelvantopc/core/capture_layers.h"
#include "brelvantopc/core/image_ops.h"
#include "brelvantopc/core/text_layers.h"
#include "platform/ipp/ipp.h"
#include "zorv.h"

namespace {

constexpr uint32_t rv24 = ZORV_FOURCC('R', 'V', '2', '4');
constexpr uint32_t yuy2 = ZORV_FOURCC('Y', 'U', 'Y', '2');
constexpr int CW = 1280, CH = 720, PW = 720, PH = 405;
// Layer rectangles are in units of the 720 × 405 preview; this factor, 16/9, takes them to canvas
// pixels, so 405 becomes 720.
constexpr float kScale = static_cast<float>(CW) / PW;
constexpr int CamW = 640, CamH = 480;
constexpr int LogoW = 320, LogoH = 180, LogoX = 940, LogoY = 20;
constexpr SceneRect kTextUnits{0, 360, 720, 396};  // 1280 × 64 on the canvas
constexpr int InfoW = 200, InfoH = 60, InfoX = 10, InfoY = 10;

// Advances the caller's state in place and returns all 32 bits of it; the callers keep the top
// byte with >> 24.
uint32_t next(uint32_t& x) { return x = x * 1664525u + 1013904223u; }

struct picture_deleter {
    // The picture's contents go first, while the struct is still there to be read, then the struct
    // itself.
    void operator()(av_picture* p) const {
        release_av_picture(p);
        std::free(p);
    }
};
using picture_ptr = std::unique_ptr<av_picture, picture_deleter>;
picture_ptr make_picture(int w, int h, uint32_t fourcc) { return picture_ptr(create_av_picture(w, h, fourcc)); }

// Both the strip prepared for libyuv and pixman and the layer project_frame runs come from here,
// so a change of text or style reaches every composer. The rectangle is set before the first
// GetFrame, and project_frame reads it back for its clip.
std::unique_ptr<CTxtLayer> make_text_layer() {
    TxtStyle style;
    style.strFaceName = L"DejaVu Sans";
    style.rgbColor = 0x000000FF;
    style.bBold = 1;
    style.nMoveSpeed = 8;
    auto text = std::make_unique<CTxtLayer>(L"Brelvanto live: camera, picture and scrolling text", style, rv24);
    text->rect.set(kTextUnits);
    text->dirty.store(1);
    return text;
}

// Turns B, G, R bytes into 0xFFRRGGBB: 0x10, 0x20, 0x30 become 0xFF302010. It steps 3 bytes a
// pixel with no stride, so the rows must be packed.
std::vector<uint32_t> opaque(const uint8_t* bgr, size_t pixels) {
    std::vector<uint32_t> out;
    for (size_t i = 0; i < pixels; ++i) {
        out.push_back(0xFF000000u | bgr[i * 3 + 2] << 16 | bgr[i * 3 + 1] << 8 | bgr[i * 3]);
    }
    return out;
}

// libyuv and pixman have no colour key: the key's pixels become transparent once, before the run.
std::vector<uint32_t> keyed(const uint8_t* bgr, size_t pixels, uint32_t key) {
    std::vector<uint32_t> out = opaque(bgr, pixels);
    // The comparison leaves out the alpha byte, so the key is 0x00RRGGBB. A match becomes 0, with
    // no colour left beside the zero alpha, as premultiplied blending needs; the other pixels stay
    // opaque.
    for (uint32_t& p : out) p = (p & 0x00FFFFFFu) == key ? 0 : p;
    return out;
}

// The pictures every composer starts from.
struct scene_pictures {
    // The byte vectors are the raw pictures, and the camera's serves every composer. The 32-bit
    // vectors are the forms libyuv and pixman blend, with alpha already applied to the colour.
    std::vector<uint8_t> camera_yuy2, logo32, info24;
    std::vector<uint32_t> logo_premultiplied, info_argb, text_argb;
    int text_w = 0, text_h = 0;

    scene_pictures() {
        uint32_t x = 12345;
        for (int i = 0; i < CamW * CamH * 2; ++i) camera_yuy2.push_back(static_cast<uint8_t>(next(x) >> 24));
        for (int y = 0; y < LogoH; ++y) {
            for (int c = 0; c < LogoW; ++c) {
                // Dividing by LogoW - 1 makes the ramp run from exactly 0 in column 0 to exactly
                // 255 in column 319; column 160 gives 127. The blend thus meets transparent,
                // partial and opaque pixels in each row.
                const uint8_t a = static_cast<uint8_t>(c * 255 / (LogoW - 1));  // a ramp of alpha
                logo32.insert(logo32.end(), {static_cast<uint8_t>(next(x) >> 24), static_cast<uint8_t>(y), 0x80, a});
            }
        }
        for (int y = 0; y < InfoH; ++y) {
            for (int c = 0; c < InfoW; ++c) {
                // Blocks 3 pixels wide and 5 high, every third one inked along a row and down a
                // column. Ink is yellow (B 0, G and R 255); the rest is black, which is the key
                // the overlay is drawn with.
                const uint8_t ink = (c / 3 + y / 5) % 3 == 0 ? 0xFF : 0;
                info24.insert(info24.end(), {0, ink, ink});
            }
        }
        for (size_t i = 0; i < logo32.size(); i += 4) {
            const uint32_t a = logo32[i + 3];
            // Premultiplies with rounding, as ARGBBlend and pixman's OVER expect their source:
            // 0x80 at alpha 127 gives (16256 + 127) / 255 = 64. The result never exceeds the
            // alpha, so the blend's sum cannot overflow a channel.
            auto pm = [&](uint8_t v) { return (v * a + 127) / 255; };
            logo_premultiplied.push_back(a << 24 | pm(logo32[i + 2]) << 16 | pm(logo32[i + 1]) << 8 | pm(logo32[i]));
        }
        info_argb = keyed(info24.data(), info24.size() / 3, 0);
        auto text = make_text_layer();
        // The strip is taken once here, so the libyuv and pixman passes blend a ready picture,
        // while project_frame calls GetFrame in every pass. Without a strip the sizes stay 0 and
        // text_argb stays empty.
        const av_picture* strip = text->GetFrame(kScale, rv24);
        if (strip != nullptr) {
            text_w = strip->width;
            text_h = strip->height;
            text_argb = keyed(strip->planes[0], static_cast<size_t>(text_w) * text_h, text->KeyRgb());
        }
    }
};

const scene_pictures& pictures() {
    // Built on the first call and kept until the program ends. The frame functions call this ahead
    // of their loops, so the building is not timed.
    static const scene_pictures made;
    return made;
}

// The project's pass, in the form g_bUseIpp chooses, as the compositor and the preview panel draw it.
void project_frame(benchmark::State& state, bool ipp) {
    // g_bUseIpp is global to the process: the old value is kept here and put back at the end, so
    // one run's form does not carry over into the next.
    const uint8_t use_ipp = g_bUseIpp.load();
    g_bUseIpp.store(ipp ? 1 : 0);
    const scene_pictures& l = pictures();
    picture_ptr canvas = make_picture(CW, CH, rv24), encoded = make_picture(CW, CH, yuy2);
    picture_ptr preview = make_picture(PW, PH, rv24), preview_yuy2 = make_picture(PW, PH, yuy2);
    picture_ptr pushed = make_picture(CamW, CamH, yuy2);
    std::memcpy(pushed->planes[0], l.camera_yuy2.data(), l.camera_yuy2.size());
    CDevLayer camera(L"Test Pattern Camera 1", CamW, CamH, yuy2);
    // The whole preview area, which kScale takes to 1280 × 720: the camera covers the canvas and
    // is copied to (0, 0).
    camera.rect.set({0, 0, PW, PH});
    auto text = make_text_layer();
    // Three conversions for the plain form: canvas to YUY2, canvas to the smaller preview, preview
    // to YUY2. They are opened once, outside the timing, and closed after the loop.
    chroma_xchange* encoder = zorv_open_chromaxchange(rv24, CW, CH, yuy2, CW, CH);
    chroma_xchange* scaler = zorv_open_chromaxchange(rv24, CW, CH, rv24, PW, PH);
    chroma_xchange* to_yuy2 = zorv_open_chromaxchange(rv24, PW, PH, yuy2, PW, PH);
    const SceneRect tr = text->rect.get();
    // The text's rectangle in canvas pixels: (0, 360, 720, 396) becomes (0, 640, 1280, 704). It
    // holds the moving strip inside its band wherever its origin lies.
    const ImageRect text_clip{static_cast<int32_t>(tr.left * kScale), static_cast<int32_t>(tr.top * kScale),
                              static_cast<int32_t>(tr.right * kScale), static_cast<int32_t>(tr.bottom * kScale)};
    // Exactly the overlay's own area, (10, 10) to (210, 70), so this clip cuts nothing off.
    const ImageRect info_clip{InfoX, InfoY, InfoX + InfoW, InfoY + InfoH};
    uint8_t* c = canvas->planes[0];
    for (auto _ : state) {
        camera.PushFrame(pushed.get());  // the camera's thread, once a frame
        std::memset(c, 0, static_cast<size_t>(canvas->strides[0]) * CH);
        const av_picture* cam = camera.GetFrame(kScale, rv24);
        const av_picture* strip = text->GetFrame(kScale, rv24);
        const LayerPoint at = text->GetOrigin(kScale);
        if (cam == nullptr || strip == nullptr) {
            state.SkipWithError("a layer gave no picture");
            // Leaves the loop and not the function, so the converters are still closed and
            // g_bUseIpp is restored.
            break;
        }
        if (ipp) {
            // Order matters from here on: the camera overwrites the canvas, then the logo and the
            // text go over it. The encoder's YUY2 is taken from the finished canvas, and the
            // information overlay goes only onto the scaled preview, so it does not reach the
            // encoded picture.
            IppCopyLayer(c, CW, CH, cam->planes[0], cam->width, cam->height, 0, 0);
            IppBlendAlpha(c, CW, CH, l.logo32.data(), LogoW, LogoH, LogoX, LogoY);
            IppBlendColorKey(c, CW, CH, strip->planes[0], strip->width, strip->height, at.x, at.y, text_clip,
                             text->KeyRgb());
            ippiBGRToYCbCr422_8u_C3C2R(c, canvas->strides[0], encoded->planes[0], encoded->strides[0], IppiSize{CW, CH});
            IppResize24(c, CW, CH, canvas->strides[0], preview->planes[0], PW, PH, preview->strides[0]);
            IppBlendColorKey(preview->planes[0], PW, PH, l.info24.data(), InfoW, InfoH, InfoX, InfoY, info_clip, 0);
            ippiBGRToYCbCr422_8u_C3C2R(preview->planes[0], preview->strides[0], preview_yuy2->planes[0],
                                       preview_yuy2->strides[0], IppiSize{PW, PH});
        } else {
            // The same steps in the same order as the Ipp branch; a step added to one belongs in
            // the other, or the two times stop being comparable.
            CopyLayer(c, CW, CH, cam->planes[0], cam->width, cam->height, 0, 0);
            BlendAlpha(c, CW, CH, l.logo32.data(), LogoW, LogoH, LogoX, LogoY);
            BlendColorKey(c, CW, CH, strip->planes[0], strip->width, strip->height, at.x, at.y, text_clip,
                          text->KeyRgb());
            zorv_chromaxchange(encoder, canvas.get(), encoded.get());
            zorv_chromaxchange(scaler, canvas.get(), preview.get());
            BlendColorKey(preview->planes[0], PW, PH, l.info24.data(), InfoW, InfoH, InfoX, InfoY, info_clip, 0);
            zorv_chromaxchange(to_yuy2, preview.get(), preview_yuy2.get());
        }
        benchmark::DoNotOptimize(preview_yuy2->planes[0][0]);
        benchmark::DoNotOptimize(encoded->planes[0][0]);
    }
    zorv_stop_chromaxchange(encoder);
    zorv_stop_chromaxchange(scaler);
    zorv_stop_chromaxchange(to_yuy2);
    g_bUseIpp.store(use_ipp);
}

// Drops const because the image calls want plain pointers. Vectors that are const in
// scene_pictures may only be passed on as sources; the canvases and scratch buffers may be
// written. In little-endian memory the bytes are B, G, R, A, libyuv's ARGB.
uint8_t* bytes(const std::vector<uint32_t>& v) { return reinterpret_cast<uint8_t*>(const_cast<uint32_t*>(v.data())); }

constexpr int kTextX = 0, kTextY = 640;  // the strip at its rectangle's corner, unscrolled

void libyuv_frame(benchmark::State& state) {
    const scene_pictures& l = pictures();
    std::vector<uint32_t> canvas(CW * CH), preview(PW * PH), camera(CamW * CamH), scaled(CW * CH);
    std::vector<uint8_t> pushed(l.camera_yuy2.size()), encoded(CW * CH * 2), preview_yuy2(PW * PH * 2);
    uint8_t* c = bytes(canvas);
    uint8_t* pv = bytes(preview);
    for (auto _ : state) {
        // A fresh copy of the camera's bytes in each pass, as a new frame would bring;
        // pixman_frame does the same.
        std::memcpy(pushed.data(), l.camera_yuy2.data(), pushed.size());
        libyuv::ARGBRect(c, CW * 4, 0, 0, CW, CH, 0);
        libyuv::YUY2ToARGB(pushed.data(), CamW * 2, bytes(camera), CamW * 4, CamW, CamH);
        libyuv::ARGBScale(bytes(camera), CamW * 4, CamW, CamH, bytes(scaled), CW * 4, CW, CH, libyuv::kFilterBilinear);
        libyuv::ARGBCopy(bytes(scaled), CW * 4, c, CW * 4, CW, CH);
        // The address of the logo's top left pixel: (20 * 1280 + 940) * 4 is 106160 bytes into the
        // canvas.
        uint8_t* logo_at = c + (LogoY * CW + LogoX) * 4;
        libyuv::ARGBBlend(bytes(l.logo_premultiplied), LogoW * 4, logo_at, CW * 4, logo_at, CW * 4, LogoW, LogoH);
        uint8_t* text_at = c + (kTextY * CW + kTextX) * 4;
        // The width stops at the canvas, since a wider strip would run on into the next row; the
        // source stride stays the strip's full width. The height is not limited, so the strip has
        // to fit the 80 rows below kTextY.
        libyuv::ARGBBlend(bytes(l.text_argb), l.text_w * 4, text_at, CW * 4, text_at, CW * 4, std::min(l.text_w, CW),
                          l.text_h);
        libyuv::ARGBToYUY2(c, CW * 4, encoded.data(), CW * 2, CW, CH);
        libyuv::ARGBScale(c, CW * 4, CW, CH, pv, PW * 4, PW, PH, libyuv::kFilterBilinear);
        uint8_t* info_at = pv + (InfoY * PW + InfoX) * 4;
        libyuv::ARGBBlend(bytes(l.info_argb), InfoW * 4, info_at, PW * 4, info_at, PW * 4, InfoW, InfoH);
        libyuv::ARGBToYUY2(pv, PW * 4, preview_yuy2.data(), PW * 2, PW, PH);
        benchmark::DoNotOptimize(preview_yuy2[0]);
        benchmark::DoNotOptimize(encoded[0]);
    }
}

// The stride is in bytes. The image borrows the pixels, so their vector must outlive it.
pixman_image_t* image_of(pixman_format_code_t format, int w, int h, void* pixels, int stride) {
    return pixman_image_create_bits(format, w, h, static_cast<uint32_t*>(pixels), stride);
}

pixman_image_t* scaled_from(pixman_image_t* image, double sx, double sy) {
    pixman_transform_t t;
    // A pixman transform maps destination to source, so the factors are source over destination:
    // 640 / 1280 = 0.5 across for the camera, 1280 / 720 = 1.78 for the preview.
    pixman_transform_init_scale(&t, pixman_double_to_fixed(sx), pixman_double_to_fixed(sy));
    pixman_image_set_transform(image, &t);
    pixman_image_set_filter(image, PIXMAN_FILTER_BILINEAR, nullptr, 0);
    // Bilinear samples at the border reach past the image; PAD repeats the edge pixel there, where
    // the default would mix in transparent black.
    pixman_image_set_repeat(image, PIXMAN_REPEAT_PAD);
    // The same image comes back, not a new reference, so the caller unrefs it once.
    return image;
}

void pixman_frame(benchmark::State& state) {
    const scene_pictures& l = pictures();
    std::vector<uint32_t> canvas(CW * CH), preview(PW * PH), camera_argb(CamW * CamH);
    std::vector<uint8_t> pushed(l.camera_yuy2.size());
    std::vector<uint8_t> encoded(CW * CH * 2), preview_yuy2(PW * PH * 2);
    auto* mutable_text = const_cast<uint32_t*>(l.text_argb.data());
    pixman_image_t* dst = image_of(PIXMAN_x8r8g8b8, CW, CH, canvas.data(), CW * 4);
    pixman_image_t* small = image_of(PIXMAN_x8r8g8b8, PW, PH, preview.data(), PW * 4);
    // pixman reads YUY2 only through its general path (30 times slower): libyuv converts the camera.
    pixman_image_t* camera = scaled_from(image_of(PIXMAN_x8r8g8b8, CamW, CamH, camera_argb.data(), CamW * 4),
                                         double(CamW) / CW, double(CamH) / CH);
    pixman_image_t* logo = image_of(PIXMAN_a8r8g8b8, LogoW, LogoH, bytes(l.logo_premultiplied), LogoW * 4);
    pixman_image_t* text = image_of(PIXMAN_a8r8g8b8, l.text_w, l.text_h, mutable_text, l.text_w * 4);
    pixman_image_t* info = image_of(PIXMAN_a8r8g8b8, InfoW, InfoH, bytes(l.info_argb), InfoW * 4);
    // A second image over the canvas's memory: the scale belongs to the image, and dst must stay
    // unscaled to be drawn into. It sees whatever the passes through dst have written.
    pixman_image_t* canvas_source =
        scaled_from(image_of(PIXMAN_x8r8g8b8, CW, CH, canvas.data(), CW * 4), double(CW) / PW, double(CH) / PH);
    const pixman_color_t black{0, 0, 0, 0xFFFF};
    const pixman_rectangle16_t whole{0, 0, CW, CH};
    for (auto _ : state) {
        std::memcpy(pushed.data(), l.camera_yuy2.data(), l.camera_yuy2.size());
        libyuv::YUY2ToARGB(pushed.data(), CamW * 2, bytes(camera_argb), CamW * 4, CamW, CamH);
        pixman_image_fill_rectangles(PIXMAN_OP_SRC, dst, &black, 1, &whole);
        pixman_image_composite32(PIXMAN_OP_SRC, camera, nullptr, dst, 0, 0, 0, 0, 0, 0, CW, CH);
        pixman_image_composite32(PIXMAN_OP_OVER, logo, nullptr, dst, 0, 0, 0, 0, LogoX, LogoY, LogoW, LogoH);
        // No limit on the width is needed here, as pixman clips the composite to the destination.
        pixman_image_composite32(PIXMAN_OP_OVER, text, nullptr, dst, 0, 0, 0, 0, kTextX, kTextY, l.text_w, l.text_h);
        libyuv::ARGBToYUY2(reinterpret_cast<uint8_t*>(canvas.data()), CW * 4, encoded.data(), CW * 2, CW, CH);
        // Comes after the last layer on the canvas, and SRC replaces the whole preview, so nothing
        // of the last pass remains in it.
        pixman_image_composite32(PIXMAN_OP_SRC, canvas_source, nullptr, small, 0, 0, 0, 0, 0, 0, PW, PH);
        pixman_image_composite32(PIXMAN_OP_OVER, info, nullptr, small, 0, 0, 0, 0, InfoX, InfoY, InfoW, InfoH);
        libyuv::ARGBToYUY2(reinterpret_cast<uint8_t*>(preview.data()), PW * 4, preview_yuy2.data(), PW * 2, PW, PH);
        benchmark::DoNotOptimize(preview_yuy2[0]);
        benchmark::DoNotOptimize(encoded[0]);
    }
    for (pixman_image_t* i : {dst, small, camera, logo, text, info, canvas_source}) pixman_image_unref(i);
}

}  // namespace

int main(int argc, char** argv) {
    // The flag picks the branch in project_frame. The names are repeated as text in the ratio
    // lines below, so a renamed run has to be changed in both places.
    benchmark::RegisterBenchmark("scene_frame_plain", project_frame, false)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("scene_frame_ipp", project_frame, true)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("scene_frame_libyuv", libyuv_frame)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("scene_frame_pixman", pixman_frame)->Unit(benchmark::kMillisecond);
    zorv::bench::median_reporter reporter;
    const int code = zorv::bench::run_benchmarks(argc, argv, reporter, 5);
    const std::string what = "scene frame 1280x720 (camera, PNG alpha, scrolling text, YUY2, preview)";
    zorv::bench::print_ratios(reporter, {
                                            {what, "plain form", "scene_frame_plain", "libyuv", "scene_frame_libyuv"},
                                            {what, "ipp form", "scene_frame_ipp", "libyuv", "scene_frame_libyuv"},
                                            {what, "plain form", "scene_frame_plain", "pixman", "scene_frame_pixman"},
                                            {what, "ipp form", "scene_frame_ipp", "pixman", "scene_frame_pixman"},
                                        });
    return code;
}
