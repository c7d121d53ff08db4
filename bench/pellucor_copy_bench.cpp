// Pellucor's per-picture copy of a camera packet into its picture, beside libyuv's CopyPlane of the
// same rows: one block (rows of the picture's length), row by row (packet rows 64 bytes longer) and
// the RV24 flip (a top-row-first packet into a bottom-row-first picture; CopyPlane with a negative
// height), at 720p and 1080p. The closing lines give Pellucor's median time over libyuv's.
#include <benchmark/benchmark.h>
#include <libyuv/planar_functions.h>

#include <string>
#include <vector>

#include "bench/median_ratio.h"
#include "pellucor/frame_copy.h"

namespace {

enum class layout { block, rows, flip };

struct copy_case {
    const char* name;
    layout how;
    int bytes_per_pixel;
};

const copy_case cases[] = {{"YUY2 block", layout::block, 2}, {"YUY2 rows", layout::rows, 2}, {"RV24 flip", layout::flip, 3}};
const std::pair<int, int> sizes[] = {{1280, 720}, {1920, 1080}};

void copy(benchmark::State& state, const copy_case& c, int w, int h, bool pellucor) {
    const int line = w * c.bytes_per_pixel;
    const int packet_line = c.how == layout::rows ? line + 64 : line;
    std::vector<uint8_t> packet(static_cast<size_t>(packet_line) * static_cast<size_t>(h));
    for (size_t i = 0; i < packet.size(); ++i) {
        packet[i] = static_cast<uint8_t>(i * 7 + (i >> 9));
    }
    std::vector<uint8_t> picture(static_cast<size_t>(line) * static_cast<size_t>(h));
    for (auto _ : state) {
        if (pellucor) {
            pellucor::copy_rows(packet.data(), packet.size(), h, picture.data(), line, c.how == layout::flip);
        } else {
            libyuv::CopyPlane(packet.data(), packet_line, picture.data(), line, line, c.how == layout::flip ? -h : h);
        }
        benchmark::DoNotOptimize(picture.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(picture.size()));
}

std::string run_name(const copy_case& c, int w, int h, bool pellucor) {
    return std::string(c.name) + "/" + std::to_string(w) + "x" + std::to_string(h) + (pellucor ? "/pellucor" : "/libyuv");
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<zorv::bench::comparison> lines;
    for (const copy_case& c : cases) {
        for (const auto& [w, h] : sizes) {
            for (bool pellucor : {true, false}) {
                benchmark::RegisterBenchmark(run_name(c, w, h, pellucor).c_str(), copy, c, w, h, pellucor)
                    ->Unit(benchmark::kMicrosecond);
            }
            lines.push_back({std::string(c.name) + " " + std::to_string(w) + "x" + std::to_string(h), "pellucor",
                             run_name(c, w, h, true), "libyuv", run_name(c, w, h, false)});
        }
    }
    zorv::bench::median_reporter reporter;
    const int code = zorv::bench::run_benchmarks(argc, argv, reporter, 5);
    zorv::bench::print_ratios(reporter, lines);
    return code;
}
