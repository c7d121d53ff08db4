// One frame of a broadcast scene on a 1280 × 720 canvas, as the scene thread does it each pass: the
// canvas cleared, a camera picture covering it, a 320 × 180 PNG with alpha, a keyed text strip, the
// encoder's YUY2 of the canvas, and the preview (scaled to 720 × 405, the information overlay keyed
// at (10, 10), YUY2). The project's plain and Ipp forms beside the same layers composed with libyuv
// (ARGB canvas) and with pixman (x8r8g8b8 canvas; libyuv writes its YUY2, pixman has no YUV output),
// in one run; the closing lines give the medians and their ratios.
#include <benchmark/benchmark.h>
#include <libyuv/convert_from_argb.h>
#include <libyuv/planar_functions.h>
#include <libyuv/scale_argb.h>
#include <pixman.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/median_ratio.h"
#include "brelvantopc/core/image_ops.h"
#include "platform/ipp/ipp.h"
#include "zorv.h"

namespace {

constexpr uint32_t rv24 = ZORV_FOURCC('R', 'V', '2', '4');
constexpr uint32_t yuy2 = ZORV_FOURCC('Y', 'U', 'Y', '2');
constexpr int CW = 1280, CH = 720, PW = 720, PH = 405;
constexpr int LogoW = 320, LogoH = 180, LogoX = 940, LogoY = 20;
constexpr int TextW = 1280, TextH = 64, TextX = 0, TextY = 640;
constexpr int InfoW = 200, InfoH = 60, InfoX = 10, InfoY = 10;
constexpr uint32_t kTextKey = 0x00FFFFFF;  // white background, as a text layer is keyed

uint32_t next(uint32_t& x) { return x = x * 1664525u + 1013904223u; }

// The layers' pictures in every form the composers take.
struct scene_layers {
    std::vector<uint8_t> camera24, logo32, text24, info24;
    std::vector<uint32_t> camera_argb, logo_premultiplied, text_argb, info_argb;

    scene_layers() {
        uint32_t x = 12345;
        for (int i = 0; i < CW * CH * 3; ++i) camera24.push_back(static_cast<uint8_t>(next(x) >> 24));
        for (int y = 0; y < LogoH; ++y) {
            for (int c = 0; c < LogoW; ++c) {
                const uint8_t a = static_cast<uint8_t>(c * 255 / (LogoW - 1));  // a ramp of alpha
                logo32.insert(logo32.end(), {static_cast<uint8_t>(next(x) >> 24), static_cast<uint8_t>(y), 0x80, a});
            }
        }
        // Glyph-like ink: black runs on the white key, about a third of the strip.
        for (int y = 0; y < TextH; ++y) {
            for (int c = 0; c < TextW; ++c) {
                const bool ink = y > 8 && y < 56 && (c * 7 + y / 4) % 11 < 4;
                for (int k = 0; k < 3; ++k) text24.push_back(ink ? 0 : 0xFF);
            }
        }
        for (int y = 0; y < InfoH; ++y) {
            for (int c = 0; c < InfoW; ++c) {
                const bool ink = (c / 3 + y / 5) % 3 == 0;
                info24.insert(info24.end(), {0, static_cast<uint8_t>(ink ? 0xFF : 0), static_cast<uint8_t>(ink ? 0xFF : 0)});
            }
        }
        camera_argb = opaque(camera24);
        for (size_t i = 0; i < logo32.size(); i += 4) {
            const uint32_t a = logo32[i + 3];
            auto pm = [&](uint8_t v) { return (v * a + 127) / 255; };
            logo_premultiplied.push_back(a << 24 | pm(logo32[i + 2]) << 16 | pm(logo32[i + 1]) << 8 | pm(logo32[i]));
        }
        text_argb = keyed(text24, kTextKey);
        info_argb = keyed(info24, 0);
    }
    static std::vector<uint32_t> opaque(const std::vector<uint8_t>& bgr) {
        std::vector<uint32_t> out;
        for (size_t i = 0; i < bgr.size(); i += 3) out.push_back(0xFF000000u | bgr[i + 2] << 16 | bgr[i + 1] << 8 | bgr[i]);
        return out;
    }
    // libyuv and pixman have no colour key: the key's pixels become transparent once, before the run.
    static std::vector<uint32_t> keyed(const std::vector<uint8_t>& bgr, uint32_t key) {
        std::vector<uint32_t> out = opaque(bgr);
        for (uint32_t& p : out) p = (p & 0x00FFFFFFu) == key ? 0 : p;
        return out;
    }
};

const scene_layers& layers() {
    static const scene_layers made;
    return made;
}

struct picture_pair {
    av_picture* canvas = create_av_picture(CW, CH, rv24);
    av_picture* encoded = create_av_picture(CW, CH, yuy2);
    av_picture* preview = create_av_picture(PW, PH, rv24);
    av_picture* preview_yuy2 = create_av_picture(PW, PH, yuy2);
    ~picture_pair() {
        for (av_picture* p : {canvas, encoded, preview, preview_yuy2}) {
            release_av_picture(p);
            std::free(p);
        }
    }
};

// The project's pass, in the form g_bUseIpp chooses, as the compositor and the preview panel draw it.
void project_frame(benchmark::State& state, bool ipp) {
    const scene_layers& l = layers();
    picture_pair p;
    chroma_xchange* encode = zorv_open_chromaxchange(rv24, CW, CH, yuy2, CW, CH);
    chroma_xchange* scaler = zorv_open_chromaxchange(rv24, CW, CH, rv24, PW, PH);
    chroma_xchange* preview = zorv_open_chromaxchange(rv24, PW, PH, yuy2, PW, PH);
    const ImageRect text_clip{TextX, TextY, TextX + TextW, TextY + TextH};
    const ImageRect info_clip{InfoX, InfoY, InfoX + InfoW, InfoY + InfoH};
    uint8_t* c = p.canvas->planes[0];
    for (auto _ : state) {
        std::memset(c, 0, static_cast<size_t>(p.canvas->strides[0]) * CH);
        if (ipp) {
            IppCopyLayer(c, CW, CH, l.camera24.data(), CW, CH, 0, 0);
            IppBlendAlpha(c, CW, CH, l.logo32.data(), LogoW, LogoH, LogoX, LogoY);
            IppBlendColorKey(c, CW, CH, l.text24.data(), TextW, TextH, TextX, TextY, text_clip, kTextKey);
            ippiBGRToYCbCr422_8u_C3C2R(c, p.canvas->strides[0], p.encoded->planes[0], p.encoded->strides[0], IppiSize{CW, CH});
            IppResize24(c, CW, CH, p.canvas->strides[0], p.preview->planes[0], PW, PH, p.preview->strides[0]);
            IppBlendColorKey(p.preview->planes[0], PW, PH, l.info24.data(), InfoW, InfoH, InfoX, InfoY, info_clip, 0);
            ippiBGRToYCbCr422_8u_C3C2R(p.preview->planes[0], p.preview->strides[0], p.preview_yuy2->planes[0],
                                       p.preview_yuy2->strides[0], IppiSize{PW, PH});
        } else {
            CopyLayer(c, CW, CH, l.camera24.data(), CW, CH, 0, 0);
            BlendAlpha(c, CW, CH, l.logo32.data(), LogoW, LogoH, LogoX, LogoY);
            BlendColorKey(c, CW, CH, l.text24.data(), TextW, TextH, TextX, TextY, text_clip, kTextKey);
            zorv_chromaxchange(encode, p.canvas, p.encoded);
            zorv_chromaxchange(scaler, p.canvas, p.preview);
            BlendColorKey(p.preview->planes[0], PW, PH, l.info24.data(), InfoW, InfoH, InfoX, InfoY, info_clip, 0);
            zorv_chromaxchange(preview, p.preview, p.preview_yuy2);
        }
        benchmark::DoNotOptimize(p.preview_yuy2->planes[0][0]);
        benchmark::DoNotOptimize(p.encoded->planes[0][0]);
    }
    zorv_stop_chromaxchange(encode);
    zorv_stop_chromaxchange(scaler);
    zorv_stop_chromaxchange(preview);
}

uint8_t* bytes(const std::vector<uint32_t>& v) { return reinterpret_cast<uint8_t*>(const_cast<uint32_t*>(v.data())); }

void libyuv_frame(benchmark::State& state) {
    const scene_layers& l = layers();
    std::vector<uint32_t> canvas(CW * CH), preview(PW * PH);
    std::vector<uint8_t> encoded(CW * CH * 2), preview_yuy2(PW * PH * 2);
    uint8_t* c = bytes(canvas);
    uint8_t* pv = bytes(preview);
    for (auto _ : state) {
        libyuv::ARGBRect(c, CW * 4, 0, 0, CW, CH, 0);
        libyuv::ARGBCopy(bytes(l.camera_argb), CW * 4, c, CW * 4, CW, CH);
        uint8_t* logo_at = c + (LogoY * CW + LogoX) * 4;
        libyuv::ARGBBlend(bytes(l.logo_premultiplied), LogoW * 4, logo_at, CW * 4, logo_at, CW * 4, LogoW, LogoH);
        uint8_t* text_at = c + (TextY * CW + TextX) * 4;
        libyuv::ARGBBlend(bytes(l.text_argb), TextW * 4, text_at, CW * 4, text_at, CW * 4, TextW, TextH);
        libyuv::ARGBToYUY2(c, CW * 4, encoded.data(), CW * 2, CW, CH);
        libyuv::ARGBScale(c, CW * 4, CW, CH, pv, PW * 4, PW, PH, libyuv::kFilterBilinear);
        uint8_t* info_at = pv + (InfoY * PW + InfoX) * 4;
        libyuv::ARGBBlend(bytes(l.info_argb), InfoW * 4, info_at, PW * 4, info_at, PW * 4, InfoW, InfoH);
        libyuv::ARGBToYUY2(pv, PW * 4, preview_yuy2.data(), PW * 2, PW, PH);
        benchmark::DoNotOptimize(preview_yuy2[0]);
        benchmark::DoNotOptimize(encoded[0]);
    }
}

pixman_image_t* image_of(pixman_format_code_t format, int w, int h, const std::vector<uint32_t>& pixels) {
    return pixman_image_create_bits(format, w, h, const_cast<uint32_t*>(pixels.data()), w * 4);
}

void pixman_frame(benchmark::State& state) {
    const scene_layers& l = layers();
    std::vector<uint32_t> canvas(CW * CH), preview(PW * PH);
    std::vector<uint8_t> encoded(CW * CH * 2), preview_yuy2(PW * PH * 2);
    pixman_image_t* dst = image_of(PIXMAN_x8r8g8b8, CW, CH, canvas);
    pixman_image_t* small = image_of(PIXMAN_x8r8g8b8, PW, PH, preview);
    pixman_image_t* camera = image_of(PIXMAN_x8r8g8b8, CW, CH, l.camera_argb);
    pixman_image_t* logo = image_of(PIXMAN_a8r8g8b8, LogoW, LogoH, l.logo_premultiplied);
    pixman_image_t* text = image_of(PIXMAN_a8r8g8b8, TextW, TextH, l.text_argb);
    pixman_image_t* info = image_of(PIXMAN_a8r8g8b8, InfoW, InfoH, l.info_argb);
    pixman_image_t* scaled_source = image_of(PIXMAN_x8r8g8b8, CW, CH, canvas);
    pixman_transform_t down;
    pixman_transform_init_scale(&down, pixman_double_to_fixed(double(CW) / PW), pixman_double_to_fixed(double(CH) / PH));
    pixman_image_set_transform(scaled_source, &down);
    pixman_image_set_filter(scaled_source, PIXMAN_FILTER_BILINEAR, nullptr, 0);
    pixman_image_set_repeat(scaled_source, PIXMAN_REPEAT_PAD);
    const pixman_color_t black{0, 0, 0, 0xFFFF};
    const pixman_rectangle16_t whole{0, 0, CW, CH};
    for (auto _ : state) {
        pixman_image_fill_rectangles(PIXMAN_OP_SRC, dst, &black, 1, &whole);
        pixman_image_composite32(PIXMAN_OP_SRC, camera, nullptr, dst, 0, 0, 0, 0, 0, 0, CW, CH);
        pixman_image_composite32(PIXMAN_OP_OVER, logo, nullptr, dst, 0, 0, 0, 0, LogoX, LogoY, LogoW, LogoH);
        pixman_image_composite32(PIXMAN_OP_OVER, text, nullptr, dst, 0, 0, 0, 0, TextX, TextY, TextW, TextH);
        libyuv::ARGBToYUY2(bytes(canvas), CW * 4, encoded.data(), CW * 2, CW, CH);
        pixman_image_composite32(PIXMAN_OP_SRC, scaled_source, nullptr, small, 0, 0, 0, 0, 0, 0, PW, PH);
        pixman_image_composite32(PIXMAN_OP_OVER, info, nullptr, small, 0, 0, 0, 0, InfoX, InfoY, InfoW, InfoH);
        libyuv::ARGBToYUY2(bytes(preview), PW * 4, preview_yuy2.data(), PW * 2, PW, PH);
        benchmark::DoNotOptimize(preview_yuy2[0]);
        benchmark::DoNotOptimize(encoded[0]);
    }
    for (pixman_image_t* i : {dst, small, camera, logo, text, info, scaled_source}) pixman_image_unref(i);
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::RegisterBenchmark("scene_frame_plain", project_frame, false)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("scene_frame_ipp", project_frame, true)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("scene_frame_libyuv", libyuv_frame)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("scene_frame_pixman", pixman_frame)->Unit(benchmark::kMillisecond);
    zorv::bench::median_reporter reporter;
    const int code = zorv::bench::run_benchmarks(argc, argv, reporter, 5);
    const std::string what = "scene frame 1280x720 (camera, PNG alpha, keyed text, YUY2, preview)";
    zorv::bench::print_ratios(reporter, {
                                            {what, "plain form", "scene_frame_plain", "libyuv", "scene_frame_libyuv"},
                                            {what, "ipp form", "scene_frame_ipp", "libyuv", "scene_frame_libyuv"},
                                            {what, "plain form", "scene_frame_plain", "pixman", "scene_frame_pixman"},
                                            {what, "ipp form", "scene_frame_ipp", "pixman", "scene_frame_pixman"},
                                        });
    return code;
}
