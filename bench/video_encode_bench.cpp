// The whole video encode path (zorv_encode_videoframe on 1280x720 YUY2 pictures with the main
// program's settings, into a synchronising queue) beside x264 called directly on the same pictures prepared as I420, with the
// very parameters the path runs with; and the path's own per-frame work (YUY2 to I420, NAL
// rewriting and the front cut) beside its peers (libyuv, libswscale, a plain copy). The median
// ratios close the run.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" {
#include <libswscale/swscale.h>
}
#include <libyuv/convert.h>

#include "bench/median_ratio.h"
#include "zandrelle/codec/any_encoder.h"
#include "zandrelle/codec/av_picture.h"
#include "zandrelle/codec/i420_conversion.h"
#include "zandrelle/codec/video_encoding.h"
#include "zandrelle/codec/x264_wrapper.h"

namespace {

// Times the stages of 720p encoding against peers fed with the same data, so that a ratio compares
// code and not input. The input lies in two sets built on first use and then only read:
// picture_set holds the pictures as YUY2 and as I420, and captured_frames holds the NAL units x264
// makes from the I420 ones. Each benchmark fetches its set before the timed loop and walks round
// it by index. Where x264 is called directly, its parameters are read out of an encoder opened
// through the library with fill_record's settings, so a change there reaches both sides.
constexpr int width = 1280;
constexpr int height = 720;
constexpr int distinct_pictures = 50;

// A moving pattern, luma and chroma varying per pixel pair.
std::vector<uint8_t> yuy2_picture(int t) {
    std::vector<uint8_t> p(static_cast<size_t>(width) * height * 2);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; x += 2) {
            // Two pixels share four bytes in the order Y, U, Y, V, hence the step of 2 in x. For x
            // = 2, y = 1 the group starts at byte (1280 + 2) * 2 = 2564.
            uint8_t* g = &p[(static_cast<size_t>(y) * width + x) * 2];
            // A checkerboard of 64-pixel squares that swaps its light and dark fields every 8
            // pictures: at x = 64, y = 0 the sum is 1 for t = 0 (adds 60) and 2 for t = 8 (adds
            // 0).
            const int square = (x / 64 + y / 64 + t / 8) % 2 ? 60 : 0;
            // The ramp moves 4 pixels to the left per picture. The sums stay within a byte: at
            // most 40 + 127 + 60 = 227 here, 231 for the second pixel with its small ripple, and
            // 191 for chroma, so no cast wraps.
            g[0] = static_cast<uint8_t>(40 + (x + 4 * t) % 128 + square);
            g[1] = static_cast<uint8_t>(64 + (x / 2 + t) % 128);
            g[2] = static_cast<uint8_t>(40 + (x + 1 + 4 * t) % 128 + square + (x * y) % 5);
            g[3] = static_cast<uint8_t>(64 + (y + 2 * t) % 128);
        }
    }
    return p;
}

// Owns the pictures in yuy2 through raw pointers and releases them in its destructor, so it has to
// be passed by reference; a copy would release them a second time.
struct picture_set {
    std::vector<av_picture*> yuy2;
    std::vector<std::vector<uint8_t>> i420;
    picture_set() {
        for (int t = 0; t < distinct_pictures; ++t) {
            const std::vector<uint8_t> packed = yuy2_picture(t);
            av_picture* q = create_av_picture(width, height, zorv::fourcc_yuy2);
            // One copy for the whole picture relies on the YUY2 rows lying exactly width * 2 bytes
            // apart in the av_picture, without padding.
            std::memcpy(q->planes[0], packed.data(), packed.size());
            yuy2.push_back(q);
            std::vector<uint8_t> planar(zorv::i420_block_size(width, height));
            // The I420 twin comes from the same packed bytes, so index t means the same picture in
            // both vectors.
            zorv::packed422_to_i420(packed.data(), width * 2, false, width, height, planar.data());
            i420.push_back(std::move(planar));
        }
    }
    ~picture_set() {
        for (av_picture* q : yuy2) {
            // The release needs the struct, so it comes before the free that gives back the struct
            // itself.
            release_av_picture(q);
            std::free(q);
        }
    }
};

const picture_set& pictures() {
    // Built by the first caller, outside any timed loop, and kept until the program ends.
    static const picture_set set;
    return set;
}

// The main program's record: 25 fps, ABR with the rate factor 0.3, 8 threads, the library's
// settings (3 B-frames with pyramid, 3 references, subme 4, lookahead = frame rate).
void fill_record(zorv_word* r) {
    // Comes first so that the assignments below have the last word over whatever it sets.
    zorv_initparam(ZORV_RECORD_VIDEOENC, r);
    r[VIDEOENC_STREAM_TYPE] = STREAM_TYPE_H264;
    r[VIDEOENC_WIDTH] = width;
    r[VIDEOENC_HEIGHT] = height;
    r[VIDEOENC_BITRATE] = 2000000;
    r[VIDEOENC_FRAME_RATE] = 25;
    // Counted in tenths: 3 is the 0.3 named above.
    r[VIDEOENC_RATE_FACTOR] = 3;
    r[VIDEOENC_THREADS] = 8;
}

void record_rate(benchmark::State& state) {
    // Call it after the loop. One iteration hands in one frame, so 250 iterations in 2 s give 125
    // fps; with UseRealTime the divisor is wall time.
    state.counters["fps"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_EncodePath_Yuy2_720p(benchmark::State& state) {
    const picture_set& set = pictures();
    zorv_word r[VIDEOENC_WORDS];
    fill_record(r);
    // As in the main program, every frame is copied into a synchronising queue (3 s pre-roll); its
    // worker frees what it releases.
    synqueue* queue = zorv_open_synqueue(3000, nullptr, nullptr);
    // The record holds plain words, so the handle travels as an integer. It must be in place
    // before the open call, which is given the record.
    r[VIDEOENC_SYNQUEUE] = reinterpret_cast<zorv_word>(queue);
    zorv_encoder* e = zorv_open_videoencoder(r);
    if (e == nullptr || queue == nullptr) {
        state.SkipWithError("the encoder or the queue did not open");
        zorv_stop_videoencoder(e, r);
        zorv_stop_synqueue(queue);
        return;
    }
    int64_t i = 0;
    for (auto _ : state) {
        // At 25 fps a frame lasts 40 ms, so frame 25 is stamped 1000. The index i itself never
        // wraps, only the picture choice does: frame 50 shows picture 0 again but is stamped 2000,
        // which keeps time rising.
        r[VIDEOENC_PTS_MS] = static_cast<zorv_word>(40 * i);
        benchmark::DoNotOptimize(zorv_encode_videoframe(e, r, set.yuy2[static_cast<size_t>(i % distinct_pictures)]));
        ++i;
    }
    record_rate(state);
    // The encoder goes first, because its record still names the queue as the place for its
    // frames.
    zorv_stop_videoencoder(e, r);
    zorv_stop_synqueue(queue);
}
// x264 works on several threads, so the CPU time is taken for the whole process and the rate from
// wall time. The 4 s minimum spreads the first calls, which only fill the lookahead, over many
// frames.
BENCHMARK(BM_EncodePath_Yuy2_720p)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime()->MinTime(4.0);

void BM_X264Direct_I420_720p(benchmark::State& state) {
    const picture_set& set = pictures();
    // The parameters x264 runs with inside the encode path.
    zorv_word r[VIDEOENC_WORDS];
    fill_record(r);
    // This encoder codes nothing; it is opened just to let the library settle the x264 parameters,
    // which are then copied out of it.
    zorv_encoder* reference = zorv_open_videoencoder(r);
    if (reference == nullptr) {
        state.SkipWithError("the encoder did not open");
        return;
    }
    x264_param_t param;
    x264_encoder_parameters(static_cast<zorv::x264_wrapper*>(zorv::to_encoder(reference)->video.codec)->encoder,
                            &param);
    // Opened before the reference is stopped: the copied parameters may hold pointers, and these
    // have to be valid while x264 takes its own copy.
    x264_t* encoder = x264_encoder_open(&param);
    zorv_stop_videoencoder(reference, r);
    if (encoder == nullptr) {
        state.SkipWithError("x264 did not open");
        return;
    }
    x264_picture_t in;
    x264_picture_t out;
    // x264_picture_init allocates no planes. They are pointed at the shared set below, so
    // x264_picture_clean must not be called on this picture, as it would free memory it does not
    // own.
    x264_picture_init(&in);
    in.img.i_csp = X264_CSP_I420;
    in.img.i_plane = 3;
    in.img.i_stride[0] = width;
    in.img.i_stride[1] = width / 2;
    in.img.i_stride[2] = width / 2;
    x264_nal_t* nals = nullptr;
    int count = 0;
    int64_t i = 0;
    for (auto _ : state) {
        // The cast only satisfies x264's non-const plane type; x264 copies the input into frames
        // of its own and leaves the set unchanged.
        uint8_t* block = const_cast<uint8_t*>(set.i420[static_cast<size_t>(i % distinct_pictures)].data());
        in.img.plane[0] = block;
        // The planes follow each other without gaps: U starts at 1280 * 720 = 921600 and V 640 *
        // 360 = 230400 bytes later, at 1152000.
        in.img.plane[1] = block + width * height;
        in.img.plane[2] = in.img.plane[1] + (width / 2) * (height / 2);
        // x264 expects strictly rising times, so they follow i and not the picture index: picture
        // 2 gets 7200.
        in.i_pts = 3600 * i;
        // Early calls give no NAL units while x264 gathers frames for its lookahead and B-frames.
        // Frames still held when the loop ends are dropped by the close and not timed.
        benchmark::DoNotOptimize(x264_encoder_encode(encoder, &nals, &count, &in, &out));
        ++i;
    }
    record_rate(state);
    x264_encoder_close(encoder);
}
BENCHMARK(BM_X264Direct_I420_720p)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime()->MinTime(4.0);

// The 4:2:2 to I420 step and its peers read a different one of the 50 pictures (90 MB, beyond the
// caches) at each iteration, as each frame of a broadcast arrives fresh from capture.
const uint8_t* next_yuy2(const picture_set& set, size_t* i) {
    *i = (*i + 1) % set.yuy2.size();
    // The index has moved before this read, so a caller starting at 0 gets picture 1 first, and
    // picture 0 follows picture 49. The pointer stays the property of the set.
    return set.yuy2[*i]->planes[0];
}

void BM_Yuy2ToI420_720p(benchmark::State& state) {
    const picture_set& set = pictures();
    // One destination serves all iterations here and in the two peers, so only the source changes
    // from picture to picture.
    std::vector<uint8_t> block(zorv::i420_block_size(width, height));
    size_t i = 0;
    for (auto _ : state) {
        zorv::packed422_to_i420(next_yuy2(set, &i), width * 2, false, width, height, block.data());
        benchmark::DoNotOptimize(block.data());
    }
}
BENCHMARK(BM_Yuy2ToI420_720p)->Unit(benchmark::kMillisecond);

void BM_Yuy2ToI420_720p_Libyuv(benchmark::State& state) {
    const picture_set& set = pictures();
    std::vector<uint8_t> block(zorv::i420_block_size(width, height));
    // The planes sit back to back in one block, the layout the direct x264 benchmark also reads,
    // so libyuv writes to the same places as the encoder's own step.
    uint8_t* u = block.data() + width * height;
    uint8_t* v = u + (width / 2) * (height / 2);
    size_t i = 0;
    for (auto _ : state) {
        libyuv::YUY2ToI420(next_yuy2(set, &i), width * 2, block.data(), width, u, width / 2, v, width / 2, width,
                           height);
        benchmark::DoNotOptimize(block.data());
    }
}
BENCHMARK(BM_Yuy2ToI420_720p_Libyuv)->Unit(benchmark::kMillisecond);

void BM_Yuy2ToI420_720p_Swscale(benchmark::State& state) {
    const picture_set& set = pictures();
    std::vector<uint8_t> block(zorv::i420_block_size(width, height));
    // Equal sizes on both sides leave only the change of format to do. The context is made once,
    // outside the timed loop.
    SwsContext* sws = sws_getContext(width, height, AV_PIX_FMT_YUYV422, width, height, AV_PIX_FMT_YUV420P,
                                     SWS_POINT, nullptr, nullptr, nullptr);
    const int source_stride[1] = {width * 2};
    uint8_t* planes[3] = {block.data(), block.data() + width * height,
                          block.data() + width * height + (width / 2) * (height / 2)};
    const int strides[3] = {width, width / 2, width / 2};
    size_t i = 0;
    for (auto _ : state) {
        const uint8_t* source[1] = {next_yuy2(set, &i)};
        sws_scale(sws, source, source_stride, 0, height, planes, strides);
        benchmark::DoNotOptimize(block.data());
    }
    sws_freeContext(sws);
}
BENCHMARK(BM_Yuy2ToI420_720p_Swscale)->Unit(benchmark::kMillisecond);

// The NAL units of real 720p frames, as x264 handed them over.
struct captured_frames {
    std::vector<std::vector<std::vector<uint8_t>>> payloads;  // frame, unit, bytes
    // Each p_payload points into the bytes kept under the same frame and unit in payloads. Growing
    // the outer vectors moves the inner ones without moving their bytes, but changing a unit's
    // bytes would leave its pointer dangling.
    std::vector<std::vector<x264_nal_t>> nals;
    // Runs parallel to nals: 1 where the frame is an IDR frame, otherwise 0.
    std::vector<int> keys;
    captured_frames() {
        zorv_word r[VIDEOENC_WORDS];
        fill_record(r);
        zorv_encoder* reference = zorv_open_videoencoder(r);
        x264_param_t param;
        x264_encoder_parameters(
            static_cast<zorv::x264_wrapper*>(zorv::to_encoder(reference)->video.codec)->encoder, &param);
        param.i_threads = 1;
        // Forces a key frame at least every 10 frames, so the 60 frames hold several, and the cut
        // is timed on key frames as well as on others.
        param.i_keyint_max = 10;
        x264_t* encoder = x264_encoder_open(&param);
        zorv_stop_videoencoder(reference, r);
        x264_picture_t in;
        x264_picture_t out;
        x264_picture_init(&in);
        in.img.i_csp = X264_CSP_I420;
        in.img.i_plane = 3;
        in.img.i_stride[0] = width;
        in.img.i_stride[1] = width / 2;
        in.img.i_stride[2] = width / 2;
        // Codes 60 pictures, the last ten repeating pictures 0 to 9, then keeps calling until x264
        // holds no delayed frame.
        for (int i = 0; i < 60 || x264_encoder_delayed_frames(encoder) > 0; ++i) {
            x264_nal_t* units = nullptr;
            int count = 0;
            if (i < 60) {
                uint8_t* block = const_cast<uint8_t*>(pictures().i420[static_cast<size_t>(i % distinct_pictures)].data());
                in.img.plane[0] = block;
                in.img.plane[1] = block + width * height;
                in.img.plane[2] = in.img.plane[1] + (width / 2) * (height / 2);
                in.i_pts = i;
                x264_encoder_encode(encoder, &units, &count, &in, &out);
            } else {
                // A null picture asks x264 for a frame it still holds.
                x264_encoder_encode(encoder, &units, &count, nullptr, &out);
            }
            // No units means the picture was only taken in. Skipping it keeps one entry per coded
            // frame in all three vectors and none of them empty.
            if (count == 0) {
                continue;
            }
            payloads.emplace_back();
            nals.emplace_back();
            for (int k = 0; k < count; ++k) {
                // x264 reuses its output memory at the next call, so the bytes are copied now and
                // the units redirected to the copies below.
                payloads.back().emplace_back(units[k].p_payload, units[k].p_payload + units[k].i_payload);
            }
            for (int k = 0; k < count; ++k) {
                x264_nal_t unit = units[k];
                unit.p_payload = payloads.back()[static_cast<size_t>(k)].data();
                nals.back().push_back(unit);
            }
            // The type is read from out, which describes the frame that came out; with B-frames
            // and lookahead this is not the picture just handed in.
            keys.push_back(out.i_type == X264_TYPE_IDR ? 1 : 0);
        }
        x264_encoder_close(encoder);
    }
};

const captured_frames& captured() {
    static const captured_frames frames;
    return frames;
}

// The wrapper's copy-out with start-code rewriting, then the encode path's front cut.
void BM_NalRewriteAndCut_720p(benchmark::State& state) {
    const captured_frames& f = captured();
    // Three bytes per pixel, 2764800 in all, reused for each frame. The units start at byte 32, so
    // the cut finds free room in front of them, and the capacity passed is smaller by the same 32.
    std::vector<uint8_t> output(static_cast<size_t>(width) * height * 3);
    size_t i = 0;
    int64_t bytes = 0;
    for (auto _ : state) {
        const auto& units = f.nals[i];
        const int n = zorv::write_nal_units(units.data(), static_cast<int>(units.size()), output.data() + 32,
                                            static_cast<int>(output.size()) - 32, false);
        // Set anew for each frame, since the cut receives its address and may move it.
        int offset = 32;
        benchmark::DoNotOptimize(zorv::cut_frame_front(output.data(), &offset, n, f.keys[i]));
        bytes += n;
        // Key frames are much larger than others, so the time per iteration is a mean over the
        // cycle of frames, in both NAL benchmarks.
        i = (i + 1) % f.nals.size();
    }
    state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_NalRewriteAndCut_720p);

// The least any copy-out costs: one memcpy per unit.
void BM_NalRewriteAndCut_720p_PlainCopy(benchmark::State& state) {
    const captured_frames& f = captured();
    std::vector<uint8_t> output(static_cast<size_t>(width) * height * 3);
    size_t i = 0;
    int64_t bytes = 0;
    for (auto _ : state) {
        // Starts at the same byte 32 as the rewriting benchmark, so both write to equally aligned
        // memory.
        uint8_t* to = output.data() + 32;
        for (const x264_nal_t& unit : f.nals[i]) {
            std::memcpy(to, unit.p_payload, static_cast<size_t>(unit.i_payload));
            to += unit.i_payload;
        }
        benchmark::DoNotOptimize(output.data());
        bytes += to - (output.data() + 32);
        i = (i + 1) % f.nals.size();
    }
    state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_NalRewriteAndCut_720p_PlainCopy);

}  // namespace

int main(int argc, char** argv) {
    zorv::bench::median_reporter reporter;
    const int code = zorv::bench::run_benchmarks(argc, argv, reporter, 3);
    // Rows find their results by benchmark name, so renaming a function above means renaming it
    // here. The encode pair stands twice: the second row compares CPU time, which shows work that
    // the threads hide from wall time.
    zorv::bench::print_ratios(
        reporter,
        {{"720p frame", "encode path", "BM_EncodePath_Yuy2_720p", "x264 directly", "BM_X264Direct_I420_720p"},
         {"720p frame", "encode path", "BM_EncodePath_Yuy2_720p", "x264 directly", "BM_X264Direct_I420_720p",
          zorv::bench::clock::cpu},
         {"720p YUY2 to I420", "encoder step", "BM_Yuy2ToI420_720p", "libyuv", "BM_Yuy2ToI420_720p_Libyuv"},
         {"720p YUY2 to I420", "encoder step", "BM_Yuy2ToI420_720p", "libswscale", "BM_Yuy2ToI420_720p_Swscale"},
         {"720p frame's NAL units", "rewrite and cut", "BM_NalRewriteAndCut_720p", "plain copy",
          "BM_NalRewriteAndCut_720p_PlainCopy"}});
    return code;
}
