// Ten minutes of 1280x720 H.264 at 25 frames/s (about 1 Mbit/s) and AAC in an MPEG-TS, made at the
// start by ffmpeg (one minute, looped ten times without re-encoding), read to its end with
// mpg_reader::read_packet (every PES copied out, as the reader hands it over) beside libavformat's
// mpegts demuxer (av_read_frame) on the same file. Closes with the median of project / peer time.
#include <benchmark/benchmark.h>

extern "C" {
#include <libavformat/avformat.h>
}

#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/median_ratio.h"
#include "tests/support/peer_programs.h"
#include "zandrelle/files/mpg_reader.h"

namespace {

// Times two demuxers reading one generated transport stream to its end, each opening the file anew
// in every iteration. The file is made on the first call of file(), ahead of the timed loops, and
// then shared by both benchmarks. Each loop adds up the payload bytes it was handed, which gives
// the throughput, and main passes the collected medians to print_ratios.
constexpr int repetitions = 5;

struct ten_minutes {
    zorv::testing::temp_folder folder;
    std::string path;
    ten_minutes() {
        const std::string minute = folder.file("minute.ts");
        path = folder.file("ten.ts");
        zorv::testing::run_program({"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                    "testsrc2=size=1280x720:rate=25:duration=60", "-f", "lavfi", "-i",
                                    "sine=frequency=440:sample_rate=44100:duration=60", "-c:v", "libx264", "-preset",
                                    "ultrafast", "-b:v", "1000k", "-g", "50", "-c:a", "aac", "-b:a", "96k", "-f",
                                    "mpegts", minute},
                                   nullptr);
        // -stream_loop 9 plays the minute once and repeats it nine times; -c copy only remuxes, so
        // the long file costs no second encode.
        zorv::testing::run_program({"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-stream_loop", "9", "-i",
                                    minute, "-c", "copy", "-f", "mpegts", path},
                                   nullptr);
    }
};

const ten_minutes& file() {
    static const ten_minutes f;
    return f;
}

void BM_MpgReader_Ts_720p_TenMinutes(benchmark::State& state) {
    const std::string& path = file().path;
    int64_t bytes = 0;
    for (auto _ : state) {
        zorv::mpg_reader reader;
        reader.set_headroom(16);
        if (!reader.open(path, false, -1, -1)) {
            state.SkipWithError("mpg_reader cannot open the file");
            return;
        }
        zorv::mpg_packet packet{};
        int64_t pieces = 0;
        // A negative result alone does not end the loop: a piece that comes with it is still
        // counted, and reading stops only when the data word is 0 as well.
        while (reader.read_packet(packet, nullptr, -1) >= 0 || packet.word[zorv::mpg::data] != 0) {
            if (packet.word[zorv::mpg::data] != 0) {
                bytes += packet.word[zorv::mpg::length];
                ++pieces;
                // The packet carries its address as an integer word. A block marked with 1 belongs
                // to this loop and is freed with std::free; other blocks are left alone.
                if (packet.word[zorv::mpg::caller_owns] == 1) {
                    std::free(reinterpret_cast<void*>(packet.word[zorv::mpg::data]));
                }
            }
        }
        // Keeps the count observable, so the compiler cannot drop the work that leads to it.
        benchmark::DoNotOptimize(pieces);
    }
    state.SetBytesProcessed(bytes);
}

void BM_Libavformat_Ts_720p_TenMinutes(benchmark::State& state) {
    const std::string& path = file().path;
    int64_t bytes = 0;
    AVPacket* packet = av_packet_alloc();
    for (auto _ : state) {
        AVFormatContext* context = nullptr;
        if (avformat_open_input(&context, path.c_str(), nullptr, nullptr) != 0) {
            state.SkipWithError("libavformat cannot open the file");
            // Leaves by break, not return, so that the packet allocated before the loop is still
            // freed below.
            break;
        }
        int64_t pieces = 0;
        while (av_read_frame(context, packet) >= 0) {
            bytes += packet->size;
            ++pieces;
            // The one packet is reused for the whole file, so its reference to the data must be
            // dropped before the next read.
            av_packet_unref(packet);
        }
        avformat_close_input(&context);
        benchmark::DoNotOptimize(pieces);
    }
    av_packet_free(&packet);
    state.SetBytesProcessed(bytes);
}

// Wall time, the clock that print_ratios compares by default, so time spent waiting for the file
// counts too.
BENCHMARK(BM_MpgReader_Ts_720p_TenMinutes)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Libavformat_Ts_720p_TenMinutes)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    zorv::bench::median_reporter reporter;
    const int result = zorv::bench::run_benchmarks(argc, argv, reporter, repetitions);
    zorv::bench::print_ratios(reporter, {{"ten minutes of 720p H.264 + AAC MPEG-TS read to the end", "mpg_reader",
                                          "BM_MpgReader_Ts_720p_TenMinutes", "libavformat",
                                          "BM_Libavformat_Ts_720p_TenMinutes"}});
    return result;
}
