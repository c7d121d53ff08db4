// The whole audio encode path (zorv_encode_audioframe on 48 kHz stereo PCM in the main program's
// 40 ms blocks, AAC at 128 kb/s, the frames to a callback or copied into a synchronising queue)
// beside libavcodec's AAC encoder called directly on the same PCM with the same settings, each frame
// converted to the planar floats it takes. Prints the median real-time factor of each and the median
// time ratios.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <numbers>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
}

#include "bench/median_ratio.h"
#include "zandrelle/codec/aac_wrapper.h"
#include "zorv.h"

namespace {

// Encodes the same ten seconds of generated PCM by three routes and compares their speed.
// encode_path drives the zorv encoder in 40 ms blocks and serves two benchmarks, one passing no
// queue and one passing a synchronising queue; the third feeds libavcodec 1024-sample frames. One
// iteration is one pass over the PCM, which report turns into a real-time factor. The encoders
// stay open across iterations, so timestamps keep climbing instead of starting again. main runs
// the benchmarks first, then looks up their medians by name to print the factors and ratios.
constexpr int rate = 48000;
constexpr int channels = 2;
constexpr int bitrate = 128000;
// 48000 / 25 = 1920 frames, or 3840 interleaved values.
constexpr int block_frames = rate / 25;  // 40 ms
constexpr int seconds = 10;

// Ten seconds of two tones and a little noise on each channel.
const std::vector<int16_t>& pcm() {
    // The static is filled once, on the first call. The benchmarks make that call before their
    // timed loops, so generating the tones is not measured.
    static const std::vector<int16_t> samples = [] {
        std::vector<int16_t> s(static_cast<size_t>(rate) * seconds * channels);
        uint32_t noise = 12345;
        for (size_t i = 0; i < s.size() / channels; ++i) {
            const double t = static_cast<double>(i) / rate;
            for (int c = 0; c < channels; ++c) {
                noise = noise * 1664525u + 1013904223u;
                // The left channel gets 440 Hz and the right 550 Hz, so the two differ. The
                // amplitudes add up to at most 0.52, which puts the peak near 17039 and well
                // inside 16 bits.
                const double v = 0.3 * std::sin(2 * std::numbers::pi * (440 + 110 * c) * t) +
                                 0.2 * std::sin(2 * std::numbers::pi * 3150 * t) +
                                 0.02 * (static_cast<double>(noise >> 16) / 32768.0 - 1.0);
                s[i * channels + static_cast<size_t>(c)] = static_cast<int16_t>(std::lround(v * 32767));
            }
        }
        return s;
    }();
    return samples;
}

// Audio seconds encoded per second of wall time.
void report(benchmark::State& state) {
    const double audio_seconds = static_cast<double>(state.iterations()) * seconds;
    // kIsRate divides the total by the elapsed time: ten seconds of audio encoded in 0.05 s gives
    // 200.
    state.counters["realtime"] = benchmark::Counter(audio_seconds, benchmark::Counter::kIsRate);
}

// Adds up the encoded bytes. The user pointer must lead to an int64_t that outlives whatever holds
// this callback, be it the encoder or the queue.
int count_frame(int type, void* user, int length, void*, void*) {
    if (type == MEDIA_CALLBACK_ENCODED_AUDIO) {
        *static_cast<int64_t*>(user) += length;
    }
    return 0;
}

// One record serves open, encode and stop, and it carries the addresses of the local format array
// and byte counter. Both therefore have to stay in scope until zorv_stop_audioencoder has
// returned.
void encode_path(benchmark::State& state, synqueue* queue) {
    int64_t bytes = 0;
    zorv_word r[AUDIOENC_WORDS];
    zorv_word format[PCM_FORMAT_WORDS] = {channels, rate, 0, 0};
    zorv_initparam(ZORV_RECORD_AUDIOENC, r);
    r[AUDIOENC_STREAM_TYPE] = STREAM_TYPE_AAC;
    // Input and output have equal channel counts and rates, so the run asks for no resampling or
    // remixing.
    r[AUDIOENC_IN_CHANNELS] = r[AUDIOENC_CHANNELS] = channels;
    r[AUDIOENC_IN_SAMPLE_RATE] = r[AUDIOENC_SAMPLE_RATE] = rate;
    r[AUDIOENC_BITRATE] = bitrate;
    r[AUDIOENC_SYNQUEUE] = reinterpret_cast<zorv_word>(queue);
    r[AUDIOENC_CALLBACK] = reinterpret_cast<zorv_word>(&count_frame);
    r[AUDIOENC_USER] = reinterpret_cast<zorv_word>(&bytes);
    r[AUDIOENC_PCM_FORMAT] = reinterpret_cast<zorv_word>(format);
    zorv_encoder* e = zorv_open_audioencoder(r);
    if (e == nullptr) {
        state.SkipWithError("no encoder");
        return;
    }
    const std::vector<int16_t>& s = pcm();
    uint32_t stamp = 1000;
    for (auto _ : state) {
        // The PCM has 960000 values, exactly 250 blocks of 3840, so the last block is a full one
        // and needs no length check.
        for (size_t at = 0; at < s.size(); at += block_frames * channels) {
            r[AUDIOENC_PCM_DATA] = reinterpret_cast<zorv_word>(s.data() + at);
            // The length is in bytes: 1920 frames of two 16-bit values make 7680.
            r[AUDIOENC_PCM_LENGTH] = block_frames * channels * 2;
            format[PCM_FORMAT_STAMP_MS] = stamp;
            // Advances by the block's 40 ms. A pass adds 10000 ms, and the next pass carries on
            // from there, so the stamps do not jump back between iterations.
            stamp += 40;
            benchmark::DoNotOptimize(zorv_encode_audioframe(e, r));
        }
    }
    report(state);
    zorv_stop_audioencoder(e, r);
}

void BM_AacEncodePath_48000Stereo(benchmark::State& state) { encode_path(state, nullptr); }
// Real time makes the wall clock the basis of the rate counter, so time spent waiting or on other
// threads counts too.
BENCHMARK(BM_AacEncodePath_48000Stereo)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);

void BM_AacEncodePath_48000Stereo_IntoQueue(benchmark::State& state) {
    int64_t bytes = 0;
    synqueue* queue = zorv_open_synqueue(3000, &count_frame, &bytes);
    // encode_path stops the encoder before it returns, so nothing more enters the queue when it is
    // flushed and then stopped. The byte counter is declared ahead of the queue because the
    // queue's callback writes to it.
    encode_path(state, queue);
    zorv_flush_synqueue(queue);
    zorv_stop_synqueue(queue);
}
BENCHMARK(BM_AacEncodePath_48000Stereo_IntoQueue)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);

// The same codec and settings the encoder opens (per-channel bitrate, the bandwidth class of 128 kb/s
// as the cutoff, mid/side on its own choice, no TNS), fed 1024-sample frames converted from the same
// interleaved PCM.
void BM_AacLibavcodecDirect_48000Stereo(benchmark::State& state) {
    const AVCodec* aac = avcodec_find_encoder(AV_CODEC_ID_AAC);
    AVCodecContext* ctx = avcodec_alloc_context3(aac);
    ctx->sample_rate = rate;
    ctx->sample_fmt = AV_SAMPLE_FMT_FLTP;
    av_channel_layout_default(&ctx->ch_layout, channels);
    ctx->bit_rate = bitrate;
    ctx->cutoff = zorv::aac_bandwidth_class(bitrate);
    ctx->profile = FF_PROFILE_AAC_LOW;
    ctx->thread_count = 1;
    av_opt_set_int(ctx->priv_data, "aac_ms", -1, 0);
    av_opt_set_int(ctx->priv_data, "aac_tns", 0, 0);
    // The log level is global to the process, so it also silences libav messages from benchmarks
    // that run later.
    av_log_set_level(AV_LOG_QUIET);
    if (avcodec_open2(ctx, aac, nullptr) < 0) {
        state.SkipWithError("no codec");
        return;
    }
    AVFrame* frame = av_frame_alloc();
    frame->nb_samples = 1024;
    frame->format = AV_SAMPLE_FMT_FLTP;
    frame->sample_rate = rate;
    av_channel_layout_default(&frame->ch_layout, channels);
    av_frame_get_buffer(frame, 0);
    AVPacket* packet = av_packet_alloc();
    const std::vector<int16_t>& s = pcm();
    const size_t frame_values = 1024 * channels;
    int64_t pts = 0;
    int64_t bytes = 0;
    for (auto _ : state) {
        // Only full frames are sent: 468 of 2048 values fit, and the remaining 1536 values are
        // left out of the pass.
        for (size_t at = 0; at + frame_values <= s.size(); at += frame_values) {
            // The encoder may still hold a reference to the buffer from the last send. This call
            // gives the frame a buffer of its own in that case; writing without it could change
            // samples already handed over.
            av_frame_make_writable(frame);
            for (int c = 0; c < channels; ++c) {
                auto* plane = reinterpret_cast<float*>(frame->extended_data[c]);
                for (int i = 0; i < 1024; ++i) {
                    plane[i] = static_cast<float>(s[at + static_cast<size_t>(i) * channels + static_cast<size_t>(c)]) *
                               (1.0f / 32768.0f);
                }
            }
            // Counted in samples per channel and continued across iterations, so the encoder sees
            // increasing timestamps.
            frame->pts = pts;
            pts += 1024;
            avcodec_send_frame(ctx, frame);
            // Takes packets until the encoder asks for more input, so finished output does not
            // pile up and block the next send.
            while (avcodec_receive_packet(ctx, packet) == 0) {
                bytes += packet->size;
                av_packet_unref(packet);
            }
        }
    }
    report(state);
    benchmark::DoNotOptimize(bytes);
    av_packet_free(&packet);
    av_frame_free(&frame);
    avcodec_free_context(&ctx);
}
BENCHMARK(BM_AacLibavcodecDirect_48000Stereo)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);

}  // namespace

int main(int argc, char** argv) {
    zorv::bench::median_reporter reporter;
    const int code = zorv::bench::run_benchmarks(argc, argv, reporter, 5);
    const struct {
        const char* label;
        const char* run;
    } sides[] = {{"libavcodec directly", "BM_AacLibavcodecDirect_48000Stereo"},
                 {"zorv_encode_audioframe (callback)", "BM_AacEncodePath_48000Stereo"},
                 {"zorv_encode_audioframe (into a synchronising queue)", "BM_AacEncodePath_48000Stereo_IntoQueue"}};
    std::printf("\nAAC 48 kHz stereo, 128 kb/s, median real-time factors:\n");
    for (const auto& side : sides) {
        const double per_iteration = reporter.median_seconds(side.run);
        // Guards the division and leaves out a benchmark that has no measured time.
        if (per_iteration > 0) {
            std::printf("  %s %.1fx real time\n", side.label, seconds / per_iteration);
        }
    }
    zorv::bench::print_ratios(
        reporter, {{"AAC 10 s", "path (callback)", "BM_AacEncodePath_48000Stereo", "libavcodec",
                    "BM_AacLibavcodecDirect_48000Stereo"},
                   {"AAC 10 s", "path (queue)", "BM_AacEncodePath_48000Stereo_IntoQueue", "libavcodec",
                    "BM_AacLibavcodecDirect_48000Stereo"}});
    return code;
}
