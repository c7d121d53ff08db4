// Colour conversion of the scene canvas and of the encoder's input, per video frame:
// zorv_chromaxchange beside libswscale called directly (the same filter) and libyuv, on the same
// pictures in the same run. The closing lines give the converter's median time over each peer's:
// the converter calls libswscale, so that ratio is 1 by construction and shows only the converter's
// own overhead; libyuv is the peer that tells.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

extern "C" {
#include <libswscale/swscale.h>
}
#include <libyuv/convert.h>
#include <libyuv/convert_argb.h>
#include <libyuv/convert_from_argb.h>

#include "bench/median_ratio.h"
#include "zorv.h"

namespace {

// Runs two colour conversions at two picture sizes through three converters and sets their times
// side by side. The tables of conversions and sizes feed both register_all and comparisons, and
// run_name gives the two the same key for a run. A run builds its own frame_pair, opens its
// converter outside the timed loop and converts the same source over and over. main registers the
// runs, executes them and then prints the ratios from the reporter.
constexpr uint32_t rv24 = ZORV_FOURCC('R', 'V', '2', '4');
constexpr uint32_t yuy2 = ZORV_FOURCC('Y', 'U', 'Y', '2');
constexpr uint32_t i420 = ZORV_FOURCC('I', '4', '2', '0');

// Works in two steps: release_av_picture gives up what the picture holds, and std::free then
// returns the struct itself. The order matters because the first step still reads the struct.
struct picture_deleter {
    void operator()(av_picture* p) const {
        release_av_picture(p);
        std::free(p);
    }
};
using picture_ptr = std::unique_ptr<av_picture, picture_deleter>;

// RV24 maps to BGR24, blue first in memory. Any code other than RV24 or YUY2 falls through to
// planar 4:2:0, so a new format needs its own case.
AVPixelFormat pixel_format(uint32_t fourcc) {
    return fourcc == rv24 ? AV_PIX_FMT_BGR24 : fourcc == yuy2 ? AV_PIX_FMT_YUYV422 : AV_PIX_FMT_YUV420P;
}

// A source picture with content (a gradient with noise) and a destination of the same size.
struct frame_pair {
    picture_ptr source;
    picture_ptr destination;
    frame_pair(int w, int h, uint32_t from, uint32_t to)
        : source(create_av_picture(w, h, from)), destination(create_av_picture(w, h, to)) {
        // Covers the first plane only, padding included. That is the whole picture for the packed
        // source formats used here, RV24 and YUY2; a planar source would keep its other planes
        // unfilled.
        const size_t n = static_cast<size_t>(source->strides[0]) * static_cast<size_t>(h);
        uint32_t x = 12345;
        for (size_t i = 0; i < n; ++i) {
            x = x * 1103515245u + 12345u;
            // A slow ramp plus noise of 0 to 15 from the generator's top four bits, cut to a byte:
            // at i = 700 the value lies between 100 and 115.
            source->planes[0][i] = static_cast<uint8_t>((i / 7) + (x >> 28));
        }
    }
    int64_t source_bytes() const { return static_cast<int64_t>(source->strides[0]) * source->height; }
};

enum class peer { zorv, swscale, libyuv };

// The switch stands outside the timed loops, so choosing the converter costs nothing per
// iteration.
void convert(benchmark::State& state, peer who, uint32_t from, uint32_t to, int w, int h) {
    frame_pair frame(w, h, from, to);
    av_picture& s = *frame.source;
    av_picture& d = *frame.destination;
    switch (who) {
        case peer::zorv: {
            chroma_xchange* c = zorv_open_chromaxchange(from, w, h, to, w, h);
            for (auto _ : state) {
                benchmark::DoNotOptimize(zorv_chromaxchange(c, &s, &d));
            }
            zorv_stop_chromaxchange(c);
            break;
        }
        case peer::swscale: {
            // Equal sizes on both sides mean no scaling; the bicubic filter still governs how
            // chroma is resampled.
            SwsContext* c = sws_getContext(w, h, pixel_format(from), w, h, pixel_format(to), SWS_BICUBIC, nullptr,
                                           nullptr, nullptr);
            for (auto _ : state) {
                benchmark::DoNotOptimize(sws_scale(c, s.planes, s.strides, 0, h, d.planes, d.strides));
            }
            sws_freeContext(c);
            break;
        }
        case peer::libyuv:
            if (from == rv24 && to == yuy2) {  // no direct conversion: through ARGB
                std::vector<uint8_t> argb(static_cast<size_t>(w) * 4 * static_cast<size_t>(h));
                for (auto _ : state) {
                    // libyuv's RGB24 is also stored blue first, so the source needs no swap. Both
                    // passes are timed, as the detour is part of this peer's cost.
                    libyuv::RGB24ToARGB(s.planes[0], s.strides[0], argb.data(), w * 4, w, h);
                    benchmark::DoNotOptimize(
                        libyuv::ARGBToYUY2(argb.data(), w * 4, d.planes[0], d.strides[0], w, h));
                }
            } else {
                // Takes any other pair as YUY2 to I420. A further entry in the conversions table
                // needs a branch of its own here.
                for (auto _ : state) {
                    benchmark::DoNotOptimize(libyuv::YUY2ToI420(s.planes[0], s.strides[0], d.planes[0], d.strides[0],
                                                                d.planes[1], d.strides[1], d.planes[2],
                                                                d.strides[2], w, h));
                }
            }
            break;
    }
    benchmark::ClobberMemory();
    state.SetBytesProcessed(state.iterations() * frame.source_bytes());
}

const char* peer_name(peer who) {
    switch (who) {
        case peer::zorv: return "zorv_chromaxchange";
        case peer::swscale: return "libswscale";
        default: return "libyuv";
    }
}

struct conversion {
    const char* name;
    uint32_t from, to;
};
const conversion conversions[] = {{"RV24_to_YUY2", rv24, yuy2}, {"YUY2_to_I420", yuy2, i420}};
const std::pair<int, int> sizes[] = {{1280, 720}, {1920, 1080}};

// Gives for example RV24_to_YUY2/1280x720/libyuv. The string is the key by which comparisons finds
// a run again.
std::string run_name(const conversion& c, int w, int h, peer who) {
    return std::string(c.name) + "/" + std::to_string(w) + "x" + std::to_string(h) + "/" + peer_name(who);
}

void register_all() {
    for (const auto& c : conversions) {
        for (const auto& [w, h] : sizes) {
            // Two conversions, two sizes and three converters make twelve runs.
            for (peer who : {peer::zorv, peer::swscale, peer::libyuv}) {
                benchmark::RegisterBenchmark(run_name(c, w, h, who).c_str(), convert, who, c.from, c.to, w, h)
                    ->Unit(benchmark::kMillisecond);
            }
        }
    }
}

// Per conversion and size: against libyuv, then against the libswscale it calls (1 by construction).
std::vector<zorv::bench::comparison> comparisons() {
    std::vector<zorv::bench::comparison> lines;
    for (const auto& c : conversions) {
        for (const auto& [w, h] : sizes) {
            const std::string what = std::string(c.name) + " " + std::to_string(w) + "x" + std::to_string(h);
            // The zorv run is compared with the two others in turn, which gives eight lines in
            // all.
            for (peer who : {peer::libyuv, peer::swscale}) {
                const char* note = who == peer::swscale ? " (the converter calls libswscale: 1 by construction)" : "";
                lines.push_back({what + note, peer_name(peer::zorv), run_name(c, w, h, peer::zorv), peer_name(who),
                                 run_name(c, w, h, who)});
            }
        }
    }
    return lines;
}

}  // namespace

int main(int argc, char** argv) {
    register_all();
    zorv::bench::median_reporter reporter;
    const int code = zorv::bench::run_benchmarks(argc, argv, reporter, 5);
    zorv::bench::print_ratios(reporter, comparisons());
    return code;
}
