// Colour conversion of the scene canvas and of the encoder's input, per video frame:
// zorv_chromaxchange beside libswscale called directly (the same filter) and libyuv, on the same
// pictures in the same run. A closing summary prints each peer's time over the converter's.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

extern "C" {
#include <libswscale/swscale.h>
}
#include <libyuv/convert.h>
#include <libyuv/convert_argb.h>
#include <libyuv/convert_from_argb.h>

#include "zorv.h"

namespace {

constexpr uint32_t rv24 = ZORV_FOURCC('R', 'V', '2', '4');
constexpr uint32_t yuy2 = ZORV_FOURCC('Y', 'U', 'Y', '2');
constexpr uint32_t i420 = ZORV_FOURCC('I', '4', '2', '0');

struct picture_deleter {
    void operator()(av_picture* p) const {
        release_av_picture(p);
        std::free(p);
    }
};
using picture_ptr = std::unique_ptr<av_picture, picture_deleter>;

AVPixelFormat pixel_format(uint32_t fourcc) {
    return fourcc == rv24 ? AV_PIX_FMT_BGR24 : fourcc == yuy2 ? AV_PIX_FMT_YUYV422 : AV_PIX_FMT_YUV420P;
}

// A source picture with content (a gradient with noise) and a destination of the same size.
struct frame_pair {
    picture_ptr source;
    picture_ptr destination;
    frame_pair(int w, int h, uint32_t from, uint32_t to)
        : source(create_av_picture(w, h, from)), destination(create_av_picture(w, h, to)) {
        const size_t n = static_cast<size_t>(source->strides[0]) * static_cast<size_t>(h);
        uint32_t x = 12345;
        for (size_t i = 0; i < n; ++i) {
            x = x * 1103515245u + 12345u;
            source->planes[0][i] = static_cast<uint8_t>((i / 7) + (x >> 28));
        }
    }
    int64_t source_bytes() const { return static_cast<int64_t>(source->strides[0]) * source->height; }
};

enum class peer { zorv, swscale, libyuv };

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
                    libyuv::RGB24ToARGB(s.planes[0], s.strides[0], argb.data(), w * 4, w, h);
                    benchmark::DoNotOptimize(
                        libyuv::ARGBToYUY2(argb.data(), w * 4, d.planes[0], d.strides[0], w, h));
                }
            } else {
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

void register_all() {
    struct conversion {
        const char* name;
        uint32_t from, to;
    };
    const conversion conversions[] = {{"RV24_to_YUY2", rv24, yuy2}, {"YUY2_to_I420", yuy2, i420}};
    const std::pair<int, int> sizes[] = {{1280, 720}, {1920, 1080}};
    for (const auto& c : conversions) {
        for (const auto& [w, h] : sizes) {
            for (peer who : {peer::zorv, peer::swscale, peer::libyuv}) {
                const std::string name =
                    std::string(c.name) + "/" + std::to_string(w) + "x" + std::to_string(h) + "/" + peer_name(who);
                benchmark::RegisterBenchmark(name.c_str(), convert, who, c.from, c.to, w, h)
                    ->Unit(benchmark::kMillisecond);
            }
        }
    }
}

// The console report, then per conversion and size each peer's time over the converter's.
class ratio_reporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        // With repetitions the median stands for the peer; otherwise the single run.
        for (const Run& run : runs) {
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (run.error_occurred || (run.run_type != Run::RT_Iteration && !median)) {
                continue;
            }
            const std::string name = run.run_name.function_name;  // conversion/size/peer
            const size_t cut = name.rfind('/');
            auto& entry = times_[name.substr(0, cut)][name.substr(cut + 1)];
            if (median || !entry.from_median) {
                entry = {run.GetAdjustedRealTime(), median};
            }
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        std::printf("\nratio = peer time / zorv_chromaxchange time (below 1: the peer is faster)\n");
        for (const auto& [group, peers] : times_) {
            const auto ours = peers.find(peer_name(peer::zorv));
            if (ours == peers.end() || ours->second.ms <= 0) {
                continue;
            }
            const double base = ours->second.ms;
            std::printf("%-24s zorv %8.3f ms", group.c_str(), base);
            for (const auto& [who, t] : peers) {
                if (who != ours->first) {
                    std::printf("   %s %8.3f ms (ratio %.2f)", who.c_str(), t.ms, t.ms / base);
                }
            }
            std::printf("\n");
        }
    }

private:
    struct time_entry {
        double ms = 0;
        bool from_median = false;
    };
    std::map<std::string, std::map<std::string, time_entry>> times_;
};

}  // namespace

int main(int argc, char** argv) {
    register_all();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    ratio_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
