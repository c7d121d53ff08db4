// zorv_decode_videoframe on ten seconds of 1280x720 H.264 (x264 with B-frames, made once by ffmpeg),
// drain included, beside libavcodec's H.264 decoder called directly on the same access units with
// the same thread count. After the Google Benchmark runs, paired passes (project, then peer) are timed
// and the median of the per-pair ratios project time / peer time closes the run.
#include <benchmark/benchmark.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "tests/support/av_fixture.h"
#include "zandrelle/codec/any_decoder.h"
#include "zandrelle/codec/av_picture.h"
#include "zandrelle/codec/ffmpeg_support.h"
#include "zandrelle/codec/media_frame.h"

namespace {

using bytes = std::vector<uint8_t>;

constexpr int paired_rounds = 9;

struct stream {
    std::vector<bytes> units;  // access units behind 00 00 00 01, in decoding order
};

const stream& clip() {
    static const stream s = [] {
        stream made;
        zorv::testing::temp_folder folder;
        const std::string path = folder.file("clip.h264");
        zorv::testing::run_program({"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                    "testsrc2=size=1280x720:rate=25:duration=10", "-c:v", "libx264", "-preset",
                                    "veryfast", "-bf", "3", "-g", "50", "-pix_fmt", "yuv420p", "-f", "h264", path},
                                   nullptr);
        for (const auto& unit :
             zorv::testing::group_access_units(zorv::testing::split_nal_units(zorv::testing::read_file(path)))) {
            bytes b;
            for (const bytes& nal : unit) {
                b.insert(b.end(), {0, 0, 0, 1});
                b.insert(b.end(), nal.begin(), nal.end());
            }
            made.units.push_back(std::move(b));
        }
        return made;
    }();
    return s;
}

// One pass of the project's decoder over the clip; the pictures handed out.
int project_pass(const stream& s) {
    zorv_decoder* d = zorv_open_videodecoder(STREAM_TYPE_H264);
    int pictures = 0;
    av_picture p;
    for (size_t i = 0; i < s.units.size(); ++i) {
        media_frame f;
        zorv::reset_media_frame(&f);
        f.payload = const_cast<uint8_t*>(s.units[i].data());
        f.size = static_cast<uint32_t>(s.units[i].size());
        f.timescale = 90;
        f.pts = static_cast<int64_t>(i) * 3600;
        reset_av_picture(&p);
        pictures += zorv_decode_videoframe(d, &f, &p) == 1;
    }
    reset_av_picture(&p);
    while (zorv_decode_videoframe(d, nullptr, &p) == 1) {
        ++pictures;
    }
    zorv_stop_videodecoder(d);
    return pictures;
}

// The thread count the project's decoder runs with.
int project_threads() {
    zorv_decoder* d = zorv_open_videodecoder(STREAM_TYPE_H264);
    const auto* codec = zorv::to_decoder(d)->video().codec;
    const int threads = codec != nullptr ? codec->context->thread_count : 1;
    zorv_stop_videodecoder(d);
    return threads;
}

// One pass of libavcodec called directly: the same packets with their stamps, then the drain.
int peer_pass(const stream& s, int threads) {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    AVCodecContext* context = avcodec_alloc_context3(codec);
    context->thread_count = threads;
    avcodec_open2(context, codec, nullptr);
    AVFrame* frame = av_frame_alloc();
    AVPacket* packet = av_packet_alloc();
    int pictures = 0;
    auto receive = [&] {
        while (avcodec_receive_frame(context, frame) == 0) {
            ++pictures;
            av_frame_unref(frame);
        }
    };
    for (size_t i = 0; i < s.units.size(); ++i) {
        packet->data = const_cast<uint8_t*>(s.units[i].data());
        packet->size = static_cast<int>(s.units[i].size());
        packet->pts = static_cast<int64_t>(i) * 3600;
        avcodec_send_packet(context, packet);
        receive();
    }
    avcodec_send_packet(context, nullptr);
    receive();
    av_packet_free(&packet);
    av_frame_free(&frame);
    avcodec_free_context(&context);
    return pictures;
}

void BM_ZorvDecodeVideoframe_720p(benchmark::State& state) {
    const stream& s = clip();
    int pictures = 0;
    for (auto _ : state) {
        pictures = project_pass(s);
    }
    state.counters["pictures"] = pictures;
    state.counters["fps"] = benchmark::Counter(static_cast<double>(pictures) * state.iterations(),
                                               benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ZorvDecodeVideoframe_720p)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LibavcodecDirect_720p(benchmark::State& state) {
    const stream& s = clip();
    const int threads = project_threads();
    int pictures = 0;
    for (auto _ : state) {
        pictures = peer_pass(s, threads);
    }
    state.counters["pictures"] = pictures;
    state.counters["fps"] = benchmark::Counter(static_cast<double>(pictures) * state.iterations(),
                                               benchmark::Counter::kIsRate);
}
BENCHMARK(BM_LibavcodecDirect_720p)->Unit(benchmark::kMillisecond)->UseRealTime();

double process_cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

struct pass_time {
    double wall = 0;
    double cpu = 0;  // of the whole process: every decoder thread counts
};

template <typename Pass>
pass_time time_of(Pass pass) {
    const auto start = std::chrono::steady_clock::now();
    const double cpu_start = process_cpu_seconds();
    pass();
    return {std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
            process_cpu_seconds() - cpu_start};
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Paired passes, project then peer, so that both meet the same machine load. The ratio of each pair
// is taken on CPU time, which a shared machine disturbs less than wall time; both are printed.
void print_median_ratio() {
    const stream& s = clip();
    const int threads = project_threads();
    std::vector<double> project_wall, peer_wall, project_cpu, peer_cpu, wall_ratios, cpu_ratios;
    for (int round = 0; round < paired_rounds; ++round) {
        const pass_time project = time_of([&] { project_pass(s); });
        const pass_time peer = time_of([&] { peer_pass(s, threads); });
        project_wall.push_back(project.wall);
        peer_wall.push_back(peer.wall);
        project_cpu.push_back(project.cpu);
        peer_cpu.push_back(peer.cpu);
        wall_ratios.push_back(project.wall / peer.wall);
        cpu_ratios.push_back(project.cpu / peer.cpu);
    }
    std::printf("\nzorv_decode_videoframe vs libavcodec direct, %zu access units at 1280x720, %d thread(s), "
                "%d paired passes:\n",
                s.units.size(), threads, paired_rounds);
    std::printf("  median pass CPU:  project %.1f ms, peer %.1f ms\n", median(project_cpu) * 1000,
                median(peer_cpu) * 1000);
    std::printf("  median pass wall: project %.1f ms, peer %.1f ms\n", median(project_wall) * 1000,
                median(peer_wall) * 1000);
    std::printf("  median of project time / peer time: CPU %.3f, wall %.3f\n", median(cpu_ratios),
                median(wall_ratios));
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    print_median_ratio();
    return 0;
}
