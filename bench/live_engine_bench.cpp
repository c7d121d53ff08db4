// The live engine publishing 30 s of 720p25 YUY2 and 48 kHz stereo to nginx's RTMP module, fed
// through its entry points in real time, against ffmpeg encoding and publishing the same raw input
// with the same x264 settings and AAC at 128 kb/s (-re). Both are measured in CPU seconds (the
// engine's from this process's rusage, ffmpeg's from its own), and for the engine the median time
// from a picture's hand-over to the moment its last byte went onto the socket.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <mutex>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "brelvantopc/core/live_engine.h"
#include "platform/clock/clock.h"
#include "platform/text/wide_text.h"
#include "tests/support/nginx_rtmp.h"
#include "tests/support/peer_programs.h"

namespace {

// Publishes the same half minute of generated picture and tone to a local nginx twice, once
// through CLiveEngine in this process and once through an ffmpeg child. Both draw on the one
// raw_input behind input(), built before any CPU reading so that neither side pays for it. For the
// engine, a video and an audio thread pace themselves from one start time, while the videoSent
// callback matches sent pictures to their hand-over times. The results go into globals, from which
// main prints the ratio once both sides have one.
constexpr int kWidth = 1280;
constexpr int kHeight = 720;
constexpr int kRate = 25;
constexpr int kSeconds = 30;
// At 25 pictures/s the cycle lasts 2 s, so the run shows it 15 times. The tone has the same
// length, and picture and sound wrap together.
constexpr int kCycle = 50;  // distinct pictures, shown in turn
constexpr int kSampleRate = 48000;
constexpr uint32_t kVideoBitRate = 2944000;
constexpr uint32_t kAudioBitRate = 128000;

// User plus system time. RUSAGE_SELF sums all threads of this process; RUSAGE_CHILDREN counts a
// child only after it has ended and been waited for.
double cpu_seconds(int who) {
    rusage u{};
    getrusage(who, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The raw input, in memory for the engine and in files for ffmpeg.
struct raw_input {
    zorv::testing::temp_folder dir;
    std::vector<av_picture*> pictures;
    std::vector<int16_t> tone;  // kCycle x 40 ms
    std::string video_file;
    std::string audio_file;

    raw_input() {
        std::vector<uint8_t> all;
        for (int i = 0; i < kCycle; ++i) {
            av_picture* p = create_av_picture(kWidth, kHeight, ZORV_FOURCC('Y', 'U', 'Y', '2'));
            // The bar moves 24 pixels per picture and reaches column 1176 at i = 49, so its 64
            // columns still fit in 1280. The 4-row stripes, 96 rows apart, climb 4 rows per
            // picture.
            const int bar = (i * 24) % kWidth;
            for (int y = 0; y < kHeight; ++y) {
                uint8_t* row = p->planes[0] + static_cast<ptrdiff_t>(y) * p->strides[0];
                for (int x = 0; x < kWidth; ++x) {
                    const bool lit = (x >= bar && x < bar + 64) || ((y + i * 4) % 96 < 4);
                    // YUY2 keeps luma in the even bytes, U and V by turns in the odd ones. Unlit
                    // luma runs from 40 to 87 and chroma from 120 to 135; x / 2 gives both pixels
                    // of a pair the same chroma value.
                    row[2 * x] = lit ? 235 : static_cast<uint8_t>(40 + ((x ^ y) + i) % 48);
                    row[2 * x + 1] = static_cast<uint8_t>(128 + ((x / 2 + i) % 16) - 8);
                }
                // Copies the 2560 visible bytes without any stride padding, since ffmpeg's
                // rawvideo input expects tightly packed rows.
                all.insert(all.end(), row, row + kWidth * 2);
            }
            pictures.push_back(p);
        }
        // 48000 * 50 * 40 / 1000 = 96000 sample pairs, or 2 s. 440 Hz completes 880 whole periods
        // in that time, so the loop joins without a click.
        const int frames = kSampleRate * kCycle * 40 / 1000;
        tone.resize(static_cast<size_t>(frames) * 2);
        for (int n = 0; n < frames; ++n) {
            const double v = 0.2 * std::sin(2 * std::numbers::pi * 440.0 * n / kSampleRate);
            tone[static_cast<size_t>(2 * n)] = tone[static_cast<size_t>(2 * n + 1)] = static_cast<int16_t>(v * 32767);
        }
        video_file = dir.file("frames.yuv");
        audio_file = dir.file("tone.pcm");
        zorv::testing::write_file(video_file, all);
        const auto* bytes = reinterpret_cast<const uint8_t*>(tone.data());
        zorv::testing::write_file(audio_file, std::vector<uint8_t>(bytes, bytes + tone.size() * 2));
    }
    ~raw_input() {
        for (av_picture* p : pictures) {
            release_av_picture(p);
            std::free(p);
        }
    }
};

raw_input& input() {
    static raw_input in;
    return in;
}

// Waits for an absolute time, so a late wake-up does not shift the later frames; a stamp already
// past returns at once.
void sleep_until_ms(int64_t stamp) {
    const int64_t wait = stamp - static_cast<int64_t>(platform::monotonic_ms());
    if (wait > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(wait));
    }
}

double g_engine_cpu = 0;
double g_ffmpeg_cpu = 0;
double g_latency_ms = 0;

void BM_LiveEngineToNginx(benchmark::State& state) {
    raw_input& in = input();
    for (auto _ : state) {
        zorv::testing::temp_folder server_dir;
        zorv::testing::nginx_rtmp_server server(server_dir);
        if (!server.ok()) {
            state.SkipWithError("nginx did not start");
            return;
        }
        std::mutex lock;
        std::map<int64_t, int64_t> handed;  // capture stamp -> hand-over, steady ms
        std::vector<double> latency;
        // Captured by reference because it is read from the engine only after GoLive, before the
        // video thread starts. With a delay of 80, say, a pts of 1080 finds the picture stamped
        // 1000.
        int delay = 0;
        LiveEngineSeams seams;
        seams.videoSent = [&](int64_t pts) {
            // Read before taking the lock, so that waiting for the video thread does not count as
            // latency.
            const auto now = static_cast<int64_t>(platform::monotonic_ms());
            std::lock_guard<std::mutex> hold(lock);
            const auto at = handed.find(pts - delay);
            if (at != handed.end()) {
                latency.push_back(static_cast<double>(now - at->second));
            }
        };
        CLiveEngine engine(platform::window::no_window, seams);
        g_pLiveEngine.store(&engine);
        engine.m_nWidth = kWidth;
        engine.m_nHeight = kHeight;
        engine.m_nFrameRate = kRate;
        engine.m_nVideoBitRate = kVideoBitRate;
        engine.m_nAudioBitRate = kAudioBitRate;
        engine.m_nAudioChannels = 2;
        engine.m_nAudioSampleRate = kSampleRate;
        engine.m_nTarget = LiveTargetRtmp;
        engine.m_strHost = L"127.0.0.1";
        engine.m_strRtmpAddress = platform::widen(server.url("bench"));
        const double cpu0 = cpu_seconds(RUSAGE_SELF);
        if (engine.Open() != 1 || engine.GoLive() != 1) {
            state.SkipWithError("the engine did not open");
            return;
        }
        delay = engine.BframeDelayMs();
        const auto t0 = static_cast<int64_t>(platform::monotonic_ms());
        std::thread video([&] {
            for (int i = 0; i < kSeconds * kRate; ++i) {
                const int64_t stamp = t0 + i * 40;
                sleep_until_ms(stamp);
                {
                    // Noted before the call, since videoSent may look for the entry while
                    // EncodeVideoFrame is still running. The lock is released first as well,
                    // because the callback takes the same mutex.
                    std::lock_guard<std::mutex> hold(lock);
                    handed[stamp] = static_cast<int64_t>(platform::monotonic_ms());
                }
                engine.EncodeVideoFrame(in.pictures[static_cast<size_t>(i % kCycle)], stamp);
            }
        });
        std::thread audio([&] {
            // 1920 sample pairs per block: 3840 values to step over in tone, 7680 bytes to hand
            // over.
            const int block = kSampleRate * 40 / 1000;
            for (int k = 0; k < kSeconds * kRate; ++k) {
                const int64_t stamp = t0 + 50 + k * 40;
                sleep_until_ms(stamp);
                const int16_t* pcm = in.tone.data() + static_cast<size_t>(k % kCycle) * block * 2;
                engine.EncodeAudioBlock(pcm, block * 4, static_cast<uint32_t>(stamp));
            }
        });
        // Both feeders finish before Stop, so neither hands over a frame during shutdown; the CPU
        // is read after Stop to include its work.
        video.join();
        audio.join();
        engine.Stop();
        g_engine_cpu = cpu_seconds(RUSAGE_SELF) - cpu0;
        g_pLiveEngine.store(nullptr);
        std::sort(latency.begin(), latency.end());
        // With an even count this is the upper of the two middle values, index 375 of 750.
        g_latency_ms = latency.empty() ? 0 : latency[latency.size() / 2];
        // Reports CPU seconds as the iteration time; wall time would be about 30 s whatever the
        // encoding costs.
        state.SetIterationTime(g_engine_cpu);
        state.counters["cpu_s"] = g_engine_cpu;
        state.counters["latency_ms"] = g_latency_ms;
        state.counters["frames_timed"] = static_cast<double>(latency.size());
    }
}

void BM_FfmpegToNginx(benchmark::State& state) {
    raw_input& in = input();
    for (auto _ : state) {
        zorv::testing::temp_folder server_dir;
        zorv::testing::nginx_rtmp_server server(server_dir);
        if (!server.ok()) {
            state.SkipWithError("nginx did not start");
            return;
        }
        // -stream_loop counts the extra passes: 750 / 50 - 1 = 14 makes 15 passes of 2 s.
        const std::string loops = std::to_string(kSeconds * kRate / kCycle - 1);
        // x264 takes kbit/s, so 2944 here; the VBV size below becomes 2944 * 399 / 1000 = 1174 in
        // integer division.
        const std::string kbps = std::to_string(kVideoBitRate / 1000);
        // 4:2:0 as the encoder makes it from YUY2; the encoder's own settings: x264's defaults, 3 B-frames (adaptive, pyramid), ABR with the
        // VBV capped at the bit rate over 399 ms, a key frame every 3 s and no scene cuts, 8 threads.
        const std::string x264 = "bitrate=" + kbps + ":vbv-maxrate=" + kbps + ":vbv-bufsize=" +
                                 std::to_string(kVideoBitRate / 1000 * 399 / 1000) +
                                 ":bframes=3:b-adapt=1:b-pyramid=normal:keyint=75:scenecut=0:threads=8";
        // ffmpeg's time enters this counter when run_program has waited for it, so the second
        // reading has to follow that call.
        const double cpu0 = cpu_seconds(RUSAGE_CHILDREN);
        std::string errors;
        const int status = zorv::testing::run_program(
            {"ffmpeg", "-hide_banner", "-nostdin", "-v", "error", "-re", "-stream_loop", loops, "-f", "rawvideo",
             "-pix_fmt", "yuyv422", "-s", std::to_string(kWidth) + "x" + std::to_string(kHeight), "-r",
             std::to_string(kRate), "-i", in.video_file, "-re", "-stream_loop", loops, "-f", "s16le", "-ar",
             std::to_string(kSampleRate), "-ac", "2", "-i", in.audio_file, "-c:v", "libx264", "-pix_fmt", "yuv420p", "-x264-params", x264,
             "-c:a", "aac", "-b:a", "128k", "-f", "flv", server.url("peer")},
            nullptr, &errors);
        g_ffmpeg_cpu = cpu_seconds(RUSAGE_CHILDREN) - cpu0;
        if (status != 0) {
            state.SkipWithError(("ffmpeg failed: " + errors).c_str());
            return;
        }
        state.SetIterationTime(g_ffmpeg_cpu);
        state.counters["cpu_s"] = g_ffmpeg_cpu;
    }
}

BENCHMARK(BM_LiveEngineToNginx)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_FfmpegToNginx)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (g_engine_cpu > 0 && g_ffmpeg_cpu > 0) {
        std::printf("\n30 s of 720p25 to nginx: engine %.2f CPU s, ffmpeg %.2f CPU s, ratio %.2f; "
                    "median hand-over to socket %.0f ms\n",
                    g_engine_cpu, g_ffmpeg_cpu, g_engine_cpu / g_ffmpeg_cpu, g_latency_ms);
    }
    return 0;
}
