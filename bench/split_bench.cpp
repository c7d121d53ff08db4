// Copy-mode splitting of a ten-minute 720p recording (ffmpeg's MP4: H.264 at 25 frames/s, 2.5
// Mbit/s, a key frame every 3 s, 44.1 kHz stereo AAC) beside `ffmpeg -ss 120 -to 480 -i src -c copy`,
// which keeps the same stretch: the splitter removes 0-120000 and 480000-600000. The splitter's
// output goes through its ".tmf" recording and zorv_tmf2mp4, whose 100 progress reports pause 10 ms
// each; the run is measured as the export gives it and with those pauses apart (1 s taken off).
// The median ratios close the run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <stdexcept>
#include <string>

#include "bench/median_ratio.h"
#include "tests/support/peer_programs.h"
#include "zorv.h"

namespace {

constexpr double conversion_pauses_s = 100 * 0.010;

struct recording_set {
    zorv::testing::temp_folder dir;
    std::string source;
    recording_set() {
        source = dir.file("ten_minutes.mp4");
        std::string errors;
        if (zorv::testing::run_program(
                {"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=1280x720:rate=25", "-f",
                 "lavfi", "-i", "sine=frequency=440:sample_rate=44100", "-t", "600", "-c:v", "libx264", "-preset",
                 "ultrafast", "-b:v", "2500k", "-g", "75", "-keyint_min", "75", "-sc_threshold", "0", "-pix_fmt",
                 "yuv420p", "-c:a", "aac", "-b:a", "128k", "-ac", "2", source},
                nullptr, &errors) != 0) {
            throw std::runtime_error("ffmpeg: " + errors);
        }
    }
};

const recording_set& recording() {
    static const recording_set set;
    return set;
}

double split_once(benchmark::State& state) {
    const std::string out = recording().dir.file("split.mp4");
    const auto begin = std::chrono::steady_clock::now();
    const int result = zorv_split_anyfile(recording().source.c_str(), out.c_str(), "0-120000,480000-600000", 1, 0);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - begin;
    if (result != 0) {
        state.SkipWithError(("zorv_split_anyfile gave " + std::to_string(result)).c_str());
    }
    return took.count();
}

void BM_split_copy_mode(benchmark::State& state) {
    recording();
    for (auto _ : state) {
        split_once(state);
    }
}

void BM_split_copy_mode_without_pauses(benchmark::State& state) {
    recording();
    for (auto _ : state) {
        state.SetIterationTime(split_once(state) - conversion_pauses_s);
    }
}

void BM_ffmpeg_ss_to_copy(benchmark::State& state) {
    recording();
    const std::string out = recording().dir.file("ffmpeg.mp4");
    for (auto _ : state) {
        if (zorv::testing::run_program({"ffmpeg", "-nostdin", "-v", "error", "-y", "-ss", "120", "-to", "480", "-i",
                                        recording().source, "-c", "copy", out},
                                       nullptr) != 0) {
            state.SkipWithError("ffmpeg failed");
        }
    }
}

BENCHMARK(BM_split_copy_mode)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_split_copy_mode_without_pauses)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();
BENCHMARK(BM_ffmpeg_ss_to_copy)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
    zorv::bench::median_reporter reporter;
    const int status = zorv::bench::run_benchmarks(argc, argv, reporter, 5);
    zorv::bench::print_ratios(
        reporter,
        {{"copy-mode split of 10 min 720p, 6 min kept", "split", "BM_split_copy_mode", "ffmpeg",
          "BM_ffmpeg_ss_to_copy"},
         {"the same, conversion pauses apart", "split", "BM_split_copy_mode_without_pauses",
          "ffmpeg", "BM_ffmpeg_ss_to_copy"}});
    return status;
}
