// A minute of 1280x720 H.264 at 25 frames/s (2.5 Mbit/s) and 44.1 kHz stereo AAC (128 kbit/s),
// made once by ffmpeg, packed into MPEG-TS by the packer in mode 1 (each frame lying behind 32 bytes
// of headroom, as the encoders deliver it; every 1316-byte block copied out, as a file writer
// would) beside libavformat's mpegts muxer writing the same frames to memory. Each is run in
// several repetitions; the run closes with the median of the repetitions' time ratios.
#include <benchmark/benchmark.h>

extern "C" {
#include <libavformat/avformat.h>
}

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "bench/media_minute.h"
#include "zandrelle/stream/any_packer.h"
#include "zandrelle/stream/ts_format.h"
#include "zandrelle/stream/ts_packer.h"
#include "zorv.h"

namespace {

using bench::memory_sink;

using zorv::testing::bytes;

constexpr int seconds = 60;
constexpr int frame_rate = 25;
constexpr int headroom = 32;
constexpr int repetitions = 9;

struct frame {
    int media_type;  // 1 audio, 2 video
    int64_t pts;     // 90 kHz
    int64_t dts;
    bool key;
    bytes block;  // headroom, then the frame: video NAL units behind 00 00 00 01 (SPS and PPS in
                  // front of key frames), audio the ADTS frame
    int length() const { return static_cast<int>(block.size()) - headroom; }
    const uint8_t* data() const { return block.data() + headroom; }
};

struct media_minute {
    std::vector<frame> frames;  // in decoding order
    size_t payload_bytes = 0;
};

bytes with_start_codes(const std::vector<bytes>& units) {
    bytes out(headroom);
    for (const bytes& u : units) {
        out.insert(out.end(), {0, 0, 0, 1});
        out.insert(out.end(), u.begin(), u.end());
    }
    return out;
}

const media_minute& minute() {
    static const media_minute m = [] {
        media_minute out;
        const bench::h264_aac_streams streams = bench::make_h264_aac_streams(seconds);
        const auto& access_units = streams.access_units;
        const auto& adts = streams.adts;
        size_t a = 0;
        for (size_t v = 0; v < access_units.size(); ++v) {
            const int64_t t = static_cast<int64_t>(v) * 90000 / frame_rate;
            for (; a < adts.size() && static_cast<int64_t>(a) * 1024 * 90000 / 44100 <= t; ++a) {
                bytes block(headroom);
                block.insert(block.end(), adts[a].begin(), adts[a].end());
                out.frames.push_back({1, static_cast<int64_t>(a) * 1024 * 90000 / 44100, 0, false, std::move(block)});
            }
            bool key = false;
            for (const bytes& u : access_units[v]) key = key || (!u.empty() && (u[0] & 0x1F) == 5);
            out.frames.push_back({2, t, t, key, with_start_codes(access_units[v])});
        }
        for (const frame& f : out.frames) out.payload_bytes += static_cast<size_t>(f.length());
        return out;
    }();
    return m;
}

void record(benchmark::State& state, size_t output_bytes) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * minute().payload_bytes));
    state.counters["out_bytes"] = static_cast<double>(output_bytes);
}

// Mode 1 with every block copied out, as a file writer takes it.
class copying_packer : public zorv::any_packer {
public:
    ~copying_packer() override { close(); }
    int on_packed_data(int, int, int, int, int, uint8_t* data, int length, int offset) override {
        std::memcpy(block_, data + offset, static_cast<size_t>(length));
        bytes_ += static_cast<size_t>(length);
        benchmark::DoNotOptimize(block_);
        return 0;
    }
    size_t bytes() const { return bytes_; }

private:
    uint8_t block_[zorv::ts::block_size];
    size_t bytes_ = 0;
};

void BM_Packer_Ts_720p_Minute(benchmark::State& state) {
    media_minute m = minute();  // the packer writes its PES headers into this copy's headroom
    size_t out_bytes = 0;
    const zorv::ts_stream_config entries[] = {{zorv::ts::pes_video | zorv::ts::entry_pcr_flag, STREAM_TYPE_H264},
                                              {zorv::ts::pes_audio, STREAM_TYPE_AAC}};
    for (auto _ : state) {
        copying_packer packer;
        packer.create(ZORV_PACKER_MPEG_TS, 0, 2, entries);
        zorv_word info[zorv::ts::info_words];
        for (frame& f : m.frames) {
            std::fill(info, info + zorv::ts::info_words, 0);
            info[zorv::ts::info_pts] = static_cast<zorv_word>(f.pts);
            info[zorv::ts::info_dts] = static_cast<zorv_word>(f.dts);
            info[zorv::ts::info_key] = f.key ? 1 : 0;
            packer.write(f.block.data(), f.length(), headroom, f.media_type, 0, 0, 0, 0, info);
        }
        packer.close();
        out_bytes = packer.bytes();
    }
    record(state, out_bytes);
}

// libavformat's mpegts muxer into memory: Annex B video and ADTS audio, as they are.
void BM_LibavformatMpegts_720p_Minute(benchmark::State& state) {
    const media_minute& m = minute();
    memory_sink out;
    for (auto _ : state) {
        out.bytes = 0;
        AVFormatContext* oc = nullptr;
        avformat_alloc_output_context2(&oc, nullptr, "mpegts", nullptr);
        AVStream* vs = avformat_new_stream(oc, nullptr);
        vs->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
        vs->codecpar->codec_id = AV_CODEC_ID_H264;
        vs->codecpar->width = 1280;
        vs->codecpar->height = 720;
        vs->time_base = {1, 90000};
        AVStream* as = avformat_new_stream(oc, nullptr);
        as->codecpar->codec_type = AVMEDIA_TYPE_AUDIO;
        as->codecpar->codec_id = AV_CODEC_ID_AAC;
        as->codecpar->sample_rate = 44100;
        av_channel_layout_default(&as->codecpar->ch_layout, 2);
        as->time_base = {1, 90000};
        const int buffer_size = 65536;
        auto* buffer = static_cast<uint8_t*>(av_malloc(buffer_size));
        oc->pb = avio_alloc_context(buffer, buffer_size, 1, &out, nullptr, &memory_sink::on_write, nullptr);
        oc->pb->seekable = 0;
        if (avformat_write_header(oc, nullptr) < 0) {
            state.SkipWithError("the mpegts muxer refused the streams");
            break;
        }
        AVPacket* pkt = av_packet_alloc();
        for (const frame& f : m.frames) {
            const bool video = f.media_type == 2;
            pkt->data = const_cast<uint8_t*>(f.data());
            pkt->size = f.length();
            pkt->stream_index = video ? vs->index : as->index;
            pkt->pts = f.pts;
            pkt->dts = video ? f.dts : f.pts;
            pkt->flags = f.key || !video ? AV_PKT_FLAG_KEY : 0;
            av_write_frame(oc, pkt);
        }
        av_packet_free(&pkt);
        av_write_trailer(oc);
        avio_context_free(&oc->pb);
        avformat_free_context(oc);
    }
    record(state, out.bytes);
}

}  // namespace

BENCHMARK(BM_Packer_Ts_720p_Minute)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(repetitions);
BENCHMARK(BM_LibavformatMpegts_720p_Minute)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(repetitions);

// Keeps each repetition's time per iteration (ms) for the ratio printed after the run.
class repetition_reporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.run_type == Run::RT_Iteration && run.iterations > 0) {
                const std::string name = run.run_name.function_name;
                ms[name].push_back(run.GetAdjustedRealTime());
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, std::vector<double>> ms;
};

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    repetition_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    const std::vector<double>& packer = reporter.ms["BM_Packer_Ts_720p_Minute"];
    const std::vector<double>& muxer = reporter.ms["BM_LibavformatMpegts_720p_Minute"];
    const size_t pairs = std::min(packer.size(), muxer.size());
    if (pairs > 0) {
        // Repetition i of the packer against repetition i of the muxer.
        std::vector<double> ratios;
        for (size_t i = 0; i < pairs; ++i) ratios.push_back(packer[i] / muxer[i]);
        std::printf("\none minute of 720p H.264 + AAC to MPEG-TS: packer (mode 1) median %.2f ms, libavformat mpegts "
                    "median %.2f ms; median of packer / libavformat over %zu repetitions = %.3f\n",
                    median(packer), median(muxer), pairs, median(ratios));
    }
    return 0;
}
