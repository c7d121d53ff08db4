// A minute of 1280x720 H.264 at 25 frames/s (2.5 Mbit/s) and 44.1 kHz stereo AAC (128 kbit/s),
// made once by ffmpeg, packed by the packer in RTMP mode (FLV tag bodies in 128-byte chunks, each
// message copied out by the callback as the live engine copies it into its send queue) beside
// libavformat's FLV muxer writing the same frames to memory. The median ratio closes the run.
#include <benchmark/benchmark.h>

extern "C" {
#include <libavformat/avformat.h>
}

#include <cstring>
#include <string>
#include <vector>

#include "bench/median_ratio.h"
#include "bench/media_minute.h"
#include "zandrelle/codec/aac_bits.h"
#include "zandrelle/codec/any_encoder.h"
#include "zandrelle/codec/sdp.h"
#include "zorv.h"

namespace {

using bench::memory_sink;

using zorv::testing::bytes;

// Measures packing a prepared minute of H.264 and AAC, once with the packer and once with
// libavformat's FLV muxer. minute() builds the frame list on its first call, before either timed
// loop, merging audio and video by time and lifting the parameter sets out of the stream. Each
// iteration opens a new packer or muxer, feeds it the whole list in order and lets a callback copy
// the output into memory. record() then reports both sides on the same input byte count, so their
// throughput figures compare directly.
constexpr int seconds = 60;
constexpr int frame_rate = 25;

struct frame {
    int media_type;  // 1 audio, 2 video
    int64_t pts_ms;
    // Left at 0 for audio; the libavformat side puts the pts in its place.
    int64_t dts_ms;
    bool key;
    bytes annexb;  // video: NAL units behind 00 00 00 01; audio: the ADTS frame
};

struct media_minute {
    std::vector<frame> frames;  // in time order
    bytes sps;
    bytes pps;
    bytes audio_config;
    // Sum of the stored frame sizes, start codes and ADTS headers included; record() bases the
    // throughput on it.
    size_t payload_bytes = 0;
};

bytes with_start_codes(const std::vector<bytes>& units) {
    bytes out;
    for (const bytes& u : units) {
        // The low five bits of the first byte are the NAL unit type: 0x67 gives 7, a sequence
        // parameter set, and 0x65 gives 5, an IDR slice.
        const int type = u.empty() ? 0 : u[0] & 0x1F;
        if (type == 7 || type == 8 || type == 9) {
            continue;  // parameter sets travel in the sequence header; no delimiters
        }
        out.insert(out.end(), {0, 0, 0, 1});
        out.insert(out.end(), u.begin(), u.end());
    }
    return out;
}

const media_minute& minute() {
    static const media_minute m = [] {
        media_minute out;
        const bench::h264_aac_streams streams = bench::make_h264_aac_streams(seconds);
        for (const auto& access_unit : streams.access_units) {
            for (const bytes& u : access_unit) {
                // Keeps the first SPS and PPS found. They are needed apart from the frames because
                // with_start_codes drops them there.
                if (!u.empty() && (u[0] & 0x1F) == 7 && out.sps.empty()) out.sps = u;
                if (!u.empty() && (u[0] & 0x1F) == 8 && out.pps.empty()) out.pps = u;
            }
        }
        const auto& access_units = streams.access_units;
        const auto& adts = streams.adts;
        size_t a = 0;
        for (size_t v = 0; v < access_units.size(); ++v) {
            // One time serves as pts and dts, since the ultrafast preset encodes without B-frames
            // and the pictures arrive in display order.
            const int64_t t = static_cast<int64_t>(v) * 1000 / frame_rate;
            // Audio due at or before the picture goes ahead of it. An AAC frame holds 1024
            // samples, so frames start at 0, 23, 46 and 69 ms, and the list begins audio 0, video
            // 0, audio 23, video 40, audio 46, audio 69, video 80. Audio later than the last
            // picture is left out.
            for (; a < adts.size() && static_cast<int64_t>(a) * 1024 * 1000 / 44100 <= t; ++a) {
                const int64_t at = static_cast<int64_t>(a) * 1024 * 1000 / 44100;
                out.frames.push_back({1, at, 0, false, adts[a]});
            }
            bool key = false;
            // A picture is a key frame when one of its units is an IDR slice, type 5.
            for (const bytes& u : access_units[v]) key = key || (!u.empty() && (u[0] & 0x1F) == 5);
            out.frames.push_back({2, t, t, key, with_start_codes(access_units[v])});
        }
        for (const frame& f : out.frames) out.payload_bytes += f.annexb.size();
        // Two bytes hold the AudioSpecificConfig for AAC-LC at a standard rate; it is derived from
        // the first ADTS header.
        out.audio_config.resize(2);
        zorv::adts_audio_specific_config(adts.at(0).data(), static_cast<int>(adts[0].size()), out.audio_config.data());
        return out;
    }();
    return m;
}

void record(benchmark::State& state, size_t output_bytes) {
    // Counts input, not output, so differing container overhead does not favour either side.
    // out_bytes is the output of one iteration, as both loops reset their sink at the start.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * minute().payload_bytes));
    state.counters["out_bytes"] = static_cast<double>(output_bytes);
    state.counters["minutes/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// Where the packed messages go: each copied once, as the live engine copies it into its send queue.
struct send_copy {
    std::vector<uint8_t> block;
    size_t bytes = 0;
    static int on_packed(int, void* user, int length, void* data, void*) {
        auto* s = static_cast<send_copy*>(user);
        // Grows to the largest message and never shrinks, so after the first messages the callback
        // costs a copy and no allocation.
        if (s->block.size() < static_cast<size_t>(length)) s->block.resize(static_cast<size_t>(length));
        std::memcpy(s->block.data(), data, static_cast<size_t>(length));
        s->bytes += static_cast<size_t>(length);
        // The copy is never read, so without this the compiler could remove it.
        benchmark::DoNotOptimize(s->block.data());
        return 0;
    }
};

void BM_Packer_Rtmp_720p_Minute(benchmark::State& state) {
    const media_minute& m = minute();
    zorv::zorv_videoenc video;
    video.video.width = 1280;
    video.video.height = 720;
    // The frames carry no parameter sets, so the packer can get them only from these encoder
    // objects, whose handles go into each frame record.
    video.video.sps.write_at(m.sps.data(), static_cast<unsigned>(m.sps.size()), 0);
    video.video.pps.write_at(m.pps.data(), static_cast<unsigned>(m.pps.size()), 0);
    zorv::zorv_videoenc audio;
    audio.audio.aac_config.write_at(m.audio_config.data(), 2, 0);
    send_copy out;
    for (auto _ : state) {
        out.bytes = 0;
        zorv_packer* packer = zorv_open_packer(ZORV_PACKER_RTMP, 0, 1, &send_copy::on_packed, &out, 0);
        // Initialised once per iteration. The loop overwrites the words that differ between
        // frames, while the two encoder handles stay in place.
        zorv_word r[PACKER_FRAME_WORDS];
        zorv_initparam(ZORV_RECORD_PACKER_FRAME, r);
        r[PACKER_FRAME_AUDIO_ENCODER] = reinterpret_cast<zorv_word>(zorv::to_handle(&audio));
        r[PACKER_FRAME_VIDEO_ENCODER] = reinterpret_cast<zorv_word>(zorv::to_handle(&video));
        for (const frame& f : m.frames) {
            r[PACKER_FRAME_MEDIA_TYPE] = f.media_type;
            r[PACKER_FRAME_STREAM_TYPE] = f.media_type == 2 ? STREAM_TYPE_H264 : STREAM_TYPE_AAC;
            r[PACKER_FRAME_KEY] = f.key ? 1 : 0;
            r[PACKER_FRAME_PTS_MS] = f.pts_ms;
            r[PACKER_FRAME_DTS_MS] = f.dts_ms;
            // Passes the address of the frame held in minute(), which lives until the program
            // ends; nothing is copied on this side.
            r[PACKER_FRAME_DATA] = reinterpret_cast<zorv_word>(f.annexb.data());
            r[PACKER_FRAME_LENGTH] = static_cast<zorv_word>(f.annexb.size());
            zorv_write_packerframe(packer, r);
        }
        zorv_stop_packer(packer);
    }
    record(state, out.bytes);
}

// libavformat's FLV muxer into memory: Annex B video (the muxer rewrites it into lengths) and AAC
// without its ADTS header, which the FLV muxer requires.
void BM_LibavformatFlv_720p_Minute(benchmark::State& state) {
    const media_minute& m = minute();
    // Annex B form, SPS and PPS each behind a start code; the muxer turns it into the decoder
    // configuration record that FLV needs.
    bytes avcc_extradata = {0, 0, 0, 1};
    avcc_extradata.insert(avcc_extradata.end(), m.sps.begin(), m.sps.end());
    avcc_extradata.insert(avcc_extradata.end(), {0, 0, 0, 1});
    avcc_extradata.insert(avcc_extradata.end(), m.pps.begin(), m.pps.end());
    memory_sink out;
    for (auto _ : state) {
        out.bytes = 0;
        AVFormatContext* oc = nullptr;
        avformat_alloc_output_context2(&oc, nullptr, "flv", nullptr);
        AVStream* vs = avformat_new_stream(oc, nullptr);
        vs->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
        vs->codecpar->codec_id = AV_CODEC_ID_H264;
        vs->codecpar->width = 1280;
        vs->codecpar->height = 720;
        // Allocated with av_mallocz because avformat_free_context releases it, and with zeroed
        // padding because libav parsers may read past the end.
        vs->codecpar->extradata = static_cast<uint8_t*>(av_mallocz(avcc_extradata.size() + AV_INPUT_BUFFER_PADDING_SIZE));
        std::memcpy(vs->codecpar->extradata, avcc_extradata.data(), avcc_extradata.size());
        vs->codecpar->extradata_size = static_cast<int>(avcc_extradata.size());
        // Milliseconds, which is also FLV's own unit, so the stored times go in unscaled.
        vs->time_base = {1, 1000};
        AVStream* as = avformat_new_stream(oc, nullptr);
        as->codecpar->codec_type = AVMEDIA_TYPE_AUDIO;
        as->codecpar->codec_id = AV_CODEC_ID_AAC;
        as->codecpar->sample_rate = 44100;
        av_channel_layout_default(&as->codecpar->ch_layout, 2);
        as->codecpar->extradata = static_cast<uint8_t*>(av_mallocz(2 + AV_INPUT_BUFFER_PADDING_SIZE));
        std::memcpy(as->codecpar->extradata, m.audio_config.data(), 2);
        as->codecpar->extradata_size = 2;
        as->time_base = {1, 1000};
        const int buffer_size = 65536;
        auto* buffer = static_cast<uint8_t*>(av_malloc(buffer_size));
        oc->pb = avio_alloc_context(buffer, buffer_size, 1, &out, nullptr, &memory_sink::on_write, nullptr);
        // Marks the output as a stream, so the muxer does not try to go back and patch its header.
        oc->pb->seekable = 0;
        AVDictionary* options = nullptr;
        av_dict_set(&options, "flvflags", "no_duration_filesize", 0);  // nothing to seek back to
        const int header = avformat_write_header(oc, &options);
        // avformat_write_header leaves the options it did not use in the dictionary, which still
        // has to be freed.
        av_dict_free(&options);
        if (header < 0) {
            state.SkipWithError("the FLV muxer refused the streams");
            break;
        }
        AVPacket* pkt = av_packet_alloc();
        for (const frame& f : m.frames) {
            const bool video = f.media_type == 2;
            // An ADTS header without a CRC is 7 bytes long, and ffmpeg's adts muxer writes none by
            // default.
            const size_t skip = video ? 0 : 7;
            pkt->data = const_cast<uint8_t*>(f.annexb.data()) + skip;
            pkt->size = static_cast<int>(f.annexb.size() - skip);
            pkt->stream_index = video ? vs->index : as->index;
            pkt->pts = f.pts_ms;
            pkt->dts = video ? f.dts_ms : f.pts_ms;
            // Every AAC frame decodes from its own start, so audio is always flagged as key.
            pkt->flags = f.key || !video ? AV_PKT_FLAG_KEY : 0;
            // Writes without interleaving, so the time order made in minute() is the order in the
            // output. The packet only borrows the frame's bytes.
            av_write_frame(oc, pkt);
        }
        av_packet_free(&pkt);
        // Flushes what the AVIOContext still buffers into the sink, so it has to come before the
        // context is freed, or out_bytes would fall short.
        av_write_trailer(oc);
        avio_context_free(&oc->pb);
        avformat_free_context(oc);
    }
    record(state, out.bytes);
}

}  // namespace

BENCHMARK(BM_Packer_Rtmp_720p_Minute)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LibavformatFlv_720p_Minute)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv) {
    zorv::bench::median_reporter reporter;
    const int code = zorv::bench::run_benchmarks(argc, argv, reporter, 5);
    zorv::bench::print_ratios(reporter, {{"one minute of 720p H.264 + AAC", "packer (RTMP)",
                                          "BM_Packer_Rtmp_720p_Minute", "libavformat FLV",
                                          "BM_LibavformatFlv_720p_Minute"}});
    return code;
}
