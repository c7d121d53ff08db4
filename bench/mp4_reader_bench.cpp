// Reading an MP4 file (720p H.264 and AAC, made by ffmpeg at the start) sample by sample through
// mp4_reader::read, every sample copied into its own block behind 16 bytes of headroom, beside
// libavformat's mov demuxer handing out the same packets (av_read_frame) from the same file. Both
// open the file in each iteration. The median ratio closes the run.
#include <benchmark/benchmark.h>

#include <stdexcept>
#include <string>

extern "C" {
#include <libavformat/avformat.h>
}

#include "bench/median_ratio.h"
#include "tests/support/peer_programs.h"
#include "zandrelle/files/mp4_reader.h"

namespace {

struct mp4_file {
    zorv::testing::temp_folder dir;
    std::string path;
    mp4_file() {
        path = dir.file("720p.mp4");
        std::string errors;
        if (zorv::testing::run_program({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                                        "testsrc2=size=1280x720:rate=30", "-f", "lavfi", "-i",
                                        "sine=frequency=440:sample_rate=48000", "-t", "60", "-c:v", "libx264",
                                        "-preset", "ultrafast", "-b:v", "3M", "-g", "60", "-c:a", "aac", "-ac", "2",
                                        path},
                                       nullptr, &errors) != 0) {
            throw std::runtime_error("ffmpeg: " + errors);
        }
    }
};

const mp4_file& file() {
    static const mp4_file f;
    return f;
}

// The tracks in turn, one sample each, until every track is at its end.
void BM_Mp4Reader_Read(benchmark::State& state) {
    const std::string& path = file().path;
    int64_t bytes = 0;
    for (auto _ : state) {
        zorv::mp4_reader reader;
        reader.set_headroom(16);
        if (!reader.open(path.c_str())) {
            state.SkipWithError("file not opened");
            return;
        }
        bool more = true;
        while (more) {
            more = false;
            for (int i = 0; i < reader.track_count(); ++i) {
                zorv::reader_sample* sample = nullptr;
                int track = i;
                if (reader.read(&sample, &track) == zorv::mp4_read_sample) {
                    bytes += sample->length;
                    more = true;
                }
                zorv::free_reader_sample(sample);
            }
        }
    }
    state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_Mp4Reader_Read)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Libavformat_ReadFrame(benchmark::State& state) {
    const std::string& path = file().path;
    AVPacket* packet = av_packet_alloc();
    int64_t bytes = 0;
    for (auto _ : state) {
        AVFormatContext* in = nullptr;
        if (avformat_open_input(&in, path.c_str(), nullptr, nullptr) < 0) {
            state.SkipWithError("libavformat refused the file");
            break;
        }
        while (av_read_frame(in, packet) >= 0) {
            bytes += packet->size;
            av_packet_unref(packet);
        }
        avformat_close_input(&in);
    }
    state.SetBytesProcessed(bytes);
    av_packet_free(&packet);
}
BENCHMARK(BM_Libavformat_ReadFrame)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    av_log_set_level(AV_LOG_ERROR);
    zorv::bench::median_reporter reporter;
    const int code = zorv::bench::run_benchmarks(argc, argv, reporter, 5);
    zorv::bench::print_ratios(reporter, {{"a minute of 720p MP4, every sample read", "mp4_reader", "BM_Mp4Reader_Read",
                                          "libavformat", "BM_Libavformat_ReadFrame"}});
    return code;
}
