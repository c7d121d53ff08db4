// The audio encoder's helpers against their backings used directly:
// - one AAC frame through the encoder layer (s16 interleaved in, ADTS frame out) against libavcodec's
//   AAC encoder fed planar floats that are already prepared;
// - one resampler step of 7680 bytes (the main program's block: 48 kHz stereo, 40 ms) against
//   libswresample converting the same samples.
#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include "platform/faac/faac.h"
#include "zandrelle/codec/sample_transfer.h"

namespace {

// Times four loops in two pairs, one pair for AAC frames and one for resampling, over tones made
// by stereo_tone. Encoders, converters, source samples and most output buffers are set up before
// the timed loop, so an iteration covers little more than one frame or block. The loops step
// through the samples by an offset or frame index that wraps, which lets them run for as long as
// the library asks. The benchmarks share no state: they open and close their own contexts.
std::vector<int16_t> stereo_tone(int rate, size_t frames) {
    std::vector<int16_t> pcm(frames * 2);
    for (size_t i = 0; i < frames; ++i) {
        const double t = static_cast<double>(i) / rate;
        pcm[2 * i] = static_cast<int16_t>(16000 * std::sin(2 * std::numbers::pi * 1000 * t));
        pcm[2 * i + 1] = static_cast<int16_t>(12000 * std::sin(2 * std::numbers::pi * 440 * t));
    }
    return pcm;
}

void BM_AacFrame_EncoderLayer(benchmark::State& state) {
    unsigned long input_samples = 0, max_output = 0;
    faacEncHandle e = faacEncOpen(44100, 2, &input_samples, &max_output);
    faacEncConfigurationPtr c = faacEncGetCurrentConfiguration(e);
    // This layer is given 64000 where the direct run sets bit_rate to 128000: the first counts per
    // channel, the second for the whole stereo stream.
    c->bitRate = 64000;
    faacEncSetConfiguration(e, c);
    const std::vector<int16_t> pcm = stereo_tone(44100, 1024 * 64);
    std::vector<unsigned char> out(max_output);
    size_t at = 0;
    for (auto _ : state) {
        const int n = faacEncEncode(e, pcm.data() + at, static_cast<unsigned>(input_samples), out.data(),
                                    static_cast<unsigned>(out.size()));
        benchmark::DoNotOptimize(n);
        // The buffer holds 131072 values, so with 2048 input samples per call the offset returns
        // to 0 after 64 calls and no read passes the end.
        at = (at + input_samples) % pcm.size();
    }
    faacEncClose(e);
}
BENCHMARK(BM_AacFrame_EncoderLayer);

void BM_AacFrame_LibavcodecDirect(benchmark::State& state) {
    const AVCodec* aac = avcodec_find_encoder(AV_CODEC_ID_AAC);
    AVCodecContext* ctx = avcodec_alloc_context3(aac);
    ctx->sample_rate = 44100;
    ctx->sample_fmt = AV_SAMPLE_FMT_FLTP;
    av_channel_layout_default(&ctx->ch_layout, 2);
    ctx->bit_rate = 128000;
    ctx->profile = FF_PROFILE_AAC_LOW;
    ctx->thread_count = 1;
    // A private codec option has to be set before avcodec_open2, which configures the encoder from
    // it.
    av_opt_set_int(ctx->priv_data, "aac_tns", 0, 0);
    avcodec_open2(ctx, aac, nullptr);
    const std::vector<int16_t> pcm = stereo_tone(44100, 1024 * 64);
    std::vector<AVFrame*> frames;
    // The 64 planar frames are built ahead, so the conversion from interleaved samples stays out
    // of the timed loop.
    for (size_t f = 0; f < 64; ++f) {
        AVFrame* frame = av_frame_alloc();
        frame->nb_samples = 1024;
        frame->format = AV_SAMPLE_FMT_FLTP;
        av_channel_layout_default(&frame->ch_layout, 2);
        av_frame_get_buffer(frame, 0);
        for (int ch = 0; ch < 2; ++ch) {
            float* plane = reinterpret_cast<float*>(frame->extended_data[ch]);
            for (int i = 0; i < 1024; ++i) {
                // Interleaved to planar: frame 1, sample 0, channel 1 reads pcm[2049]. Dividing by
                // 32768 maps the 16-bit range to -1 up to just under 1.
                plane[i] = pcm[(f * 1024 + i) * 2 + ch] / 32768.0f;
            }
        }
        frames.push_back(frame);
    }
    AVPacket* packet = av_packet_alloc();
    size_t f = 0;
    for (auto _ : state) {
        avcodec_send_frame(ctx, frames[f]);
        // The encoder may hold frames back before its first packet, so a call that yields none is
        // normal and the loop goes on.
        if (avcodec_receive_packet(ctx, packet) == 0) {
            benchmark::DoNotOptimize(packet->size);
            av_packet_unref(packet);
        }
        f = (f + 1) % frames.size();
    }
    av_packet_free(&packet);
    for (AVFrame* frame : frames) {
        av_frame_free(&frame);
    }
    avcodec_free_context(&ctx);
}
BENCHMARK(BM_AacFrame_LibavcodecDirect);

constexpr int block_values = 3840;  // 7680 bytes of 48 kHz stereo

void BM_ResampleBlock_SampleTransfer(benchmark::State& state) {
    zorv::sample_transfer st;
    st.init(48000, 44100, block_values, 2);
    const std::vector<int16_t> pcm = stereo_tone(48000, 48000);
    size_t at = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(st.transfer(pcm.data() + at, block_values, st.output_samples()));
        // The modulus is 96000 - 3840 = 92160, which is 24 blocks. The highest offset is therefore
        // 88320, and a whole block always fits behind it.
        at = (at + block_values) % (pcm.size() - block_values);
    }
    state.SetItemsProcessed(state.iterations() * block_values / 2);
}
BENCHMARK(BM_ResampleBlock_SampleTransfer);

void BM_ResampleBlock_Swresample(benchmark::State& state) {
    SwrContext* swr = nullptr;
    AVChannelLayout stereo;
    av_channel_layout_default(&stereo, 2);
    // The output's layout, format and rate come before the input's, so this converts 48000 to
    // 44100.
    swr_alloc_set_opts2(&swr, &stereo, AV_SAMPLE_FMT_S16, 44100, &stereo, AV_SAMPLE_FMT_S16, 48000, 0, nullptr);
    swr_init(swr);
    const std::vector<int16_t> pcm = stereo_tone(48000, 48000);
    std::vector<int16_t> out(block_values * 2);
    size_t at = 0;
    for (auto _ : state) {
        const uint8_t* in[] = {reinterpret_cast<const uint8_t*>(pcm.data() + at)};
        uint8_t* to[] = {reinterpret_cast<uint8_t*>(out.data())};
        // Both counts are per channel: 1920 frames go in, about 1764 come out, and the buffer has
        // room for 3840.
        benchmark::DoNotOptimize(swr_convert(swr, to, block_values, in, block_values / 2));
        at = (at + block_values) % (pcm.size() - block_values);
    }
    state.SetItemsProcessed(state.iterations() * block_values / 2);
    swr_free(&swr);
}
BENCHMARK(BM_ResampleBlock_Swresample);

}  // namespace
