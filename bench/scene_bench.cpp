// The scene's per-frame work: the canvas's BGR24 to YUY2 conversion (the IPP form over libyuv, the
// Zandrelle converter) beside libyuv called directly, and one compose pass of picture layers (plain
// and IPP forms) beside pixman compositing the same layers, in one run. The closing lines give the
// medians and their ratios.
#include <benchmark/benchmark.h>
#include <libyuv/convert_argb.h>
#include <libyuv/convert_from_argb.h>
#include <pixman.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "bench/median_ratio.h"
#include "brelvantopc/core/image_ops.h"
#include "platform/ipp/ipp.h"
#include "zorv.h"

namespace {

constexpr uint32_t rv24 = ZORV_FOURCC('R', 'V', '2', '4');
constexpr uint32_t yuy2 = ZORV_FOURCC('Y', 'U', 'Y', '2');

// A 32-bit generator that wraps on overflow; each byte is the top 8 bits of the new state, the
// first one 5. The seed is fixed, so runs repeat, and a shorter result is a prefix of a longer
// one.
std::vector<uint8_t> noise(size_t n) {
    std::vector<uint8_t> v(n);
    uint32_t x = 12345;
    for (auto& b : v) b = static_cast<uint8_t>((x = x * 1664525u + 1013904223u) >> 24);
    return v;
}

enum class converter { ipp, zorv, libyuv };

// Pictures, pixels, converter and scratch buffer are made before the loop, so their setup is not
// timed. The strides w * 3 and w * 2 take the rows to be packed: 3840 and 2560 bytes at a width of
// 1280.
void to_yuy2(benchmark::State& state, converter who, int w, int h) {
    av_picture* src = create_av_picture(w, h, rv24);
    av_picture* dst = create_av_picture(w, h, yuy2);
    const std::vector<uint8_t> pixels = noise(static_cast<size_t>(w * h * 3));
    std::copy(pixels.begin(), pixels.end(), src->planes[0]);
    chroma_xchange* x = who == converter::zorv ? zorv_open_chromaxchange(rv24, w, h, yuy2, w, h) : nullptr;
    std::vector<uint8_t> argb(static_cast<size_t>(w * h * 4));
    for (auto _ : state) {
        switch (who) {
            case converter::ipp:
                ippiBGRToYCbCr422_8u_C3C2R(src->planes[0], w * 3, dst->planes[0], w * 2, IppiSize{w, h});
                break;
            case converter::zorv: zorv_chromaxchange(x, src, dst); break;
            case converter::libyuv:
                // libyuv gets there in two passes through argb, so its time includes writing and
                // reading back w * h * 4 bytes.
                libyuv::RGB24ToARGB(src->planes[0], w * 3, argb.data(), w * 4, w, h);
                libyuv::ARGBToYUY2(argb.data(), w * 4, dst->planes[0], w * 2, w, h);
                break;
        }
        benchmark::DoNotOptimize(dst->planes[0][0]);
    }
    zorv_stop_chromaxchange(x);
    // release_av_picture takes the struct's pointer, so it has to come before std::free gives up
    // the struct itself.
    release_av_picture(src);
    release_av_picture(dst);
    std::free(src);
    std::free(dst);
}

// A 1920 × 1080 canvas and four 640 × 360 layers: three 24-bit at alpha 128, one 32-bit.
constexpr int CW = 1920, CH = 1080, LW = 640, LH = 360;
// Each layer overlaps the one before it, so the drawing order matters. The last runs off the
// canvas: 1400 + 640 is 2040 and 800 + 360 is 1160, which leaves 520 × 280 pixels of it visible.
const int kOrigins[4][2] = {{0, 0}, {500, 200}, {1000, 500}, {1400, 800}};

enum class composer { plain, ipp, pixman };

void compose(benchmark::State& state, composer who) {
    std::vector<uint8_t> canvas(CW * CH * 3);
    const std::vector<uint8_t> layer24 = noise(LW * LH * 3), layer32 = noise(LW * LH * 4);
    std::vector<uint32_t> canvas32(CW * CH), layer24as32(LW * LH);
    for (size_t i = 0; i < layer24as32.size(); ++i) {
        // Packs the bytes B, G, R into 0xFFRRGGBB: 1, 2, 3 become 0xFF030201. This happens before
        // the loop, so the change of format is not in pixman's time.
        layer24as32[i] = 0xFF000000u | layer24[i * 3 + 2] << 16 | layer24[i * 3 + 1] << 8 | layer24[i * 3];
    }
    // pixman draws into the same 24-bit canvas as the other forms. Its row stride must be a
    // multiple of 4 bytes, which 1920 * 3 = 5760 is. It borrows the pixels, so the vectors must
    // outlive the images.
    pixman_image_t* dst = pixman_image_create_bits(PIXMAN_r8g8b8, CW, CH, reinterpret_cast<uint32_t*>(canvas.data()), CW * 3);
    pixman_image_t* src24 = pixman_image_create_bits(PIXMAN_x8r8g8b8, LW, LH, layer24as32.data(), LW * 4);
    pixman_image_t* src32 = pixman_image_create_bits(PIXMAN_a8r8g8b8, LW, LH,
                                                     reinterpret_cast<uint32_t*>(const_cast<uint8_t*>(layer32.data())), LW * 4);
    // pixman's colours have 16 bits a channel: 0x8080 is 128 of 255, the constant alpha the blend
    // functions get.
    const pixman_color_t half{0, 0, 0, 0x8080};
    pixman_image_t* mask = pixman_image_create_solid_fill(&half);
    for (auto _ : state) {
        // The clear is timed for each composer alike, and keeps a pass from blending over the
        // result of the last.
        std::fill(canvas.begin(), canvas.end(), 0);
        for (int k = 0; k < 4; ++k) {
            const int x = kOrigins[k][0], y = kOrigins[k][1];
            const bool per_pixel = k == 3;
            switch (who) {
                case composer::plain:
                    per_pixel ? BlendAlpha(canvas.data(), CW, CH, layer32.data(), LW, LH, x, y)
                              : BlendConstAlpha(canvas.data(), CW, CH, layer24.data(), LW, LH, x, y, 128);
                    break;
                case composer::ipp:
                    per_pixel ? IppBlendAlpha(canvas.data(), CW, CH, layer32.data(), LW, LH, x, y)
                              : IppBlendConstAlpha(canvas.data(), CW, CH, layer24.data(), LW, LH, x, y, 128);
                    break;
                case composer::pixman:
                    // The mask brings the constant alpha to the 24-bit layers; the 32-bit layer
                    // has its own alpha and goes without.
                    pixman_image_composite32(PIXMAN_OP_OVER, per_pixel ? src32 : src24, per_pixel ? nullptr : mask,
                                             dst, 0, 0, 0, 0, x, y, LW, LH);
                    break;
            }
        }
        benchmark::DoNotOptimize(canvas[0]);
    }
    pixman_image_unref(mask);
    pixman_image_unref(src32);
    pixman_image_unref(src24);
    pixman_image_unref(dst);
}

const char* name_of(converter c) { return c == converter::ipp ? "ipp" : c == converter::zorv ? "zorv" : "libyuv"; }
const char* name_of(composer c) { return c == composer::plain ? "plain" : c == composer::ipp ? "ipp" : "pixman"; }

// Names the run both at registration and in the ratio lines, so the two match:
// "bgr24_to_yuy2_ipp_1280x720".
std::string yuy2_run(converter c, int w, int h) {
    return std::string("bgr24_to_yuy2_") + name_of(c) + "_" + std::to_string(w) + "x" + std::to_string(h);
}
std::string compose_run(composer c) { return std::string("compose_") + name_of(c); }

}  // namespace

int main(int argc, char** argv) {
    const std::pair<int, int> sizes[] = {{1280, 720}, {1920, 1080}};
    for (auto [w, h] : sizes) {
        for (converter c : {converter::ipp, converter::zorv, converter::libyuv}) {
            benchmark::RegisterBenchmark(yuy2_run(c, w, h).c_str(), to_yuy2, c, w, h)->Unit(benchmark::kMillisecond);
        }
    }
    for (composer c : {composer::plain, composer::ipp, composer::pixman}) {
        benchmark::RegisterBenchmark(compose_run(c).c_str(), compose, c)->Unit(benchmark::kMillisecond);
    }
    zorv::bench::median_reporter reporter;
    // The loops above only register; the runs happen here, and the reporter needs them before
    // print_ratios reads it.
    const int code = zorv::bench::run_benchmarks(argc, argv, reporter, 5);
    std::vector<zorv::bench::comparison> lines;
    for (auto [w, h] : sizes) {
        const std::string what = "BGR24 to YUY2 " + std::to_string(w) + "x" + std::to_string(h);
        lines.push_back({what, "ipp form", yuy2_run(converter::ipp, w, h), "libyuv", yuy2_run(converter::libyuv, w, h)});
        lines.push_back({what, "Zandrelle converter", yuy2_run(converter::zorv, w, h), "libyuv",
                         yuy2_run(converter::libyuv, w, h)});
    }
    lines.push_back({"compose pass, 4 layers on 1920x1080", "plain form", compose_run(composer::plain), "pixman",
                     compose_run(composer::pixman)});
    lines.push_back({"compose pass, 4 layers on 1920x1080", "ipp form", compose_run(composer::ipp), "pixman",
                     compose_run(composer::pixman)});
    zorv::bench::print_ratios(reporter, lines);
    return code;
}
