// Converting a minute of 720p H.264 and AAC from a ".tmf" recording to MP4 beside libavformat
// remuxing the same frames from an FLV file into its mp4 muxer (what `ffmpeg -i same.flv -c copy
// out.mp4` does, without the program around it). The conversion is measured twice: the export with
// its 10 ms pause at each reported percentage (about one second per file), and the same reading and
// writing without the reports. The median ratios close the run.
#include <benchmark/benchmark.h>

#include <stdexcept>
#include <string>

extern "C" {
#include <libavformat/avformat.h>
}

#include "bench/median_ratio.h"
#include "tests/support/peer_programs.h"
#include "zandrelle/files/mp4_writer.h"
#include "zandrelle/files/tests/mp4_test_support.h"
#include "zandrelle/files/tests/tmf_recording.h"
#include "zandrelle/files/tmf_streamio.h"
#include "zorv.h"

namespace {

using namespace zorv::files_test;

// Prepares the input for all three benchmarks: one set of encoded frames stored as a recording and
// as FLV, so both sides move the same samples. The member bytes sums the encoded samples alone,
// without container overhead, and serves as the amount of work per conversion.
struct recording_set {
    zorv::testing::temp_folder dir;
    std::string tmf;
    std::string flv;
    uint64_t bytes = 0;
    recording_set() {
        stream_info info;
        const std::vector<test_frame> frames = ffmpeg_frames(dir, 60, 1280, 720, 1000, &info);
        for (const test_frame& f : frames) {
            bytes += f.mp4_sample.size();
        }
        tmf = dir.file("minute.tmf");
        flv = dir.file("minute.flv");
        // A throw here or below abandons the construction, so no benchmark is timed on a missing
        // or partial input.
        if (!write_recording(tmf, frames, info)) {
            throw std::runtime_error("recording not written");
        }
        // The same frames for the peer: ffmpeg's own MP4 of them, copied into FLV.
        std::string errors;
        // With "-c copy" the encoded frames are rewrapped, not encoded again; a second encode
        // would give the peer different data. The call has to follow ffmpeg_frames, which is given
        // the same folder, because it reads source.mp4 from there.
        if (zorv::testing::run_program({"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", dir.file("source.mp4"), "-c",
                                        "copy", "-f", "flv", flv},
                                       nullptr, &errors) != 0) {
            throw std::runtime_error("ffmpeg: " + errors);
        }
    }
};

// The set is built on the first call and shared afterwards. Each benchmark calls this before its
// timed loop, which keeps the encoding and file preparation out of the measurement.
const recording_set& recording() {
    static const recording_set set;
    return set;
}

// Must run after the loop, when iterations() holds the final count. Each iteration converts the
// whole set, so 20 MB of samples over 3 iterations count as 60 MB. All three benchmarks use this
// figure, so their rates compare directly.
void record(benchmark::State& state) {
    state.SetBytesProcessed(static_cast<int64_t>(recording().bytes) * state.iterations());
}

void BM_Tmf2Mp4_Export(benchmark::State& state) {
    const recording_set& r = recording();
    const std::string target = r.dir.file("export.mp4");
    for (auto _ : state) {
        if (zorv_tmf2mp4(r.tmf.c_str(), target.c_str(), -1, 0, nullptr) != ZORV_TMF2MP4_DONE) {
            state.SkipWithError("conversion failed");
            return;
        }
    }
    record(state);
}
// Wall time is needed because the pauses at the reported percentages use no CPU time. The count is
// fixed at 3 because those pauses alone add about a second to each iteration.
BENCHMARK(BM_Tmf2Mp4_Export)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The conversion's reading and writing: tmf_streamio and mp4_writer as zorv_tmf2mp4 drives them.
void BM_Tmf2Mp4_WithoutReports(benchmark::State& state) {
    const recording_set& r = recording();
    const std::string target = r.dir.file("core.mp4");
    for (auto _ : state) {
        // Reader and writer are created anew in each iteration, so opening the recording and
        // parsing its header are part of the measured time, as they are in the export.
        zorv::tmf_streamio io(0);
        if (io.open(r.tmf.c_str(), 262144) != zorv::tmf_open_done) {
            state.SkipWithError("recording not opened");
            return;
        }
        zorv::mp4_writer w;
        w.setup(target.c_str());
        // The writer gets its frame counts and stream parameters from the recording's header
        // before the first write_frame.
        w.expected_audio_frames = io.header().audio_frames;
        w.expected_video_frames = io.header().video_frames;
        // Numeric items are taken from v, while the SPS and PPS are copied as raw bytes from the
        // item's data. Tags without a case are ignored, and v starts at 0 for each item.
        for (const auto& item : io.header().items) {
            uint32_t v = 0;
            zorv::tmf_item_number(*item, &v);
            switch (item->tag) {
                case zorv::tmf_item_audio_codec: w.audio_codec = static_cast<int>(v); break;
                case zorv::tmf_item_channels: w.channels = static_cast<int>(v); break;
                case zorv::tmf_item_samplerate: w.samplerate = static_cast<int>(v); break;
                case zorv::tmf_item_video_codec: w.video_codec = static_cast<int>(v); break;
                case zorv::tmf_item_width: w.width = static_cast<int>(v); break;
                case zorv::tmf_item_height: w.height = static_cast<int>(v); break;
                case zorv::tmf_item_sps: w.sps.assign(item->data, item->data + item->length); break;
                case zorv::tmf_item_pps: w.pps.assign(item->data, item->data + item->length); break;
                default: break;
            }
        }
        zorv::tmf_frame_header h;
        void* block = nullptr;
        while (io.read(&h, &block, 0, false) == zorv::tmf_read_frame) {
            // The factor 90 turns milliseconds into 90 kHz ticks, so 40 becomes 3600. Widening to
            // 64 bits comes before the multiplication; a 32-bit product would wrap after
            // 47,721,858 ms, about 13 hours.
            w.write_frame(h.stream, static_cast<int>(h.key), uint64_t{h.pts} * 90, uint64_t{h.dts} * 90,
                          static_cast<const uint8_t*>(block), h.payload_length());
        }
        // Closing stays inside the timed iteration, so completing the file is measured too, and
        // its result decides whether the conversion counts.
        if (!w.close()) {
            state.SkipWithError("target not completed");
            return;
        }
    }
    record(state);
}
BENCHMARK(BM_Tmf2Mp4_WithoutReports)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// libavformat: FLV demuxer into the mp4 muxer, stream copy.
void BM_LibavformatRemux_FlvToMp4(benchmark::State& state) {
    const recording_set& r = recording();
    const std::string target = r.dir.file("peer.mp4");
    AVPacket* packet = av_packet_alloc();
    for (auto _ : state) {
        AVFormatContext* in = nullptr;
        AVFormatContext* out = nullptr;
        if (avformat_open_input(&in, r.flv.c_str(), nullptr, nullptr) < 0 || avformat_find_stream_info(in, nullptr) < 0 ||
            avformat_alloc_output_context2(&out, nullptr, "mp4", target.c_str()) < 0) {
            state.SkipWithError("libavformat refused the files");
            return;
        }
        // Output streams are created in input order, so a packet's stream_index is valid on both
        // sides without a mapping.
        for (unsigned i = 0; i < in->nb_streams; ++i) {
            AVStream* s = avformat_new_stream(out, nullptr);
            avcodec_parameters_copy(s->codecpar, in->streams[i]->codecpar);
            // A tag carried over from FLV may not suit MP4; zero lets the muxer choose its own.
            s->codecpar->codec_tag = 0;
            // This is only a request: avformat_write_header may replace the time base, which is
            // why the packets are rescaled from the values found after it.
            s->time_base = in->streams[i]->time_base;
        }
        avio_open(&out->pb, target.c_str(), AVIO_FLAG_WRITE);
        if (avformat_write_header(out, nullptr) < 0) {
            state.SkipWithError("mp4 header refused");
            return;
        }
        while (av_read_frame(in, packet) >= 0) {
            // The stamps move from the demuxer's time base to the one the muxer settled on.
            // Between 1/1000 and 1/16000, for example, 40 becomes 640.
            av_packet_rescale_ts(packet, in->streams[packet->stream_index]->time_base,
                                 out->streams[packet->stream_index]->time_base);
            // The position refers to the FLV file and means nothing in the target; -1 marks it
            // unknown.
            packet->pos = -1;
            // This call takes over the packet's reference and leaves the packet blank, so one
            // allocation serves the whole run.
            av_interleaved_write_frame(out, packet);
        }
        // The trailer flushes packets still queued for interleaving and completes the MP4 index,
        // so it must precede closing the output. Freeing the context does not close pb, hence the
        // separate close before it.
        av_write_trailer(out);
        avio_closep(&out->pb);
        avformat_free_context(out);
        avformat_close_input(&in);
    }
    record(state);
    av_packet_free(&packet);
}
BENCHMARK(BM_LibavformatRemux_FlvToMp4)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
    av_log_set_level(AV_LOG_ERROR);
    zorv::bench::median_reporter reporter;
    const int code = zorv::bench::run_benchmarks(argc, argv, reporter, 5);
    // Runs after the benchmarks because it reads the timings the reporter has collected. The names
    // must match the registered functions, and both ratios share the same libavformat row.
    zorv::bench::print_ratios(reporter, {{"minute of 720p to MP4", "core", "BM_Tmf2Mp4_WithoutReports", "libavformat",
                                          "BM_LibavformatRemux_FlvToMp4"},
                                         {"minute of 720p to MP4", "export", "BM_Tmf2Mp4_Export", "libavformat",
                                          "BM_LibavformatRemux_FlvToMp4"}});
    return code;
}
