// The H.264 side of the decoder exports, checked against ffmpeg's and ffprobe's view of real streams.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/ap4/ap4.h"
#include "tests/support/av_fixture.h"
#include "tests/support/media_peers.h"
#include "zandrelle/codec/any_decoder.h"
#include "zandrelle/codec/any_encoder.h"
#include "zandrelle/codec/av_picture.h"
#include "zandrelle/codec/deinterlace.h"
#include "zandrelle/codec/h264_decoder_module.h"
#include "zandrelle/codec/media_frame.h"
#include "zandrelle/codec/tests/h264_test_support.h"
#include "zandrelle/codec/tests/decoder_test_support.h"

namespace zorv {
namespace {

using testing::annexb_unit;
using testing::bytes;

// One picture as it came out, its planes copied without row padding.
struct output_picture {
    // Size as reported by the picture itself, not by the stream's recipe, so a test can see a size
    // change from one picture to the next.
    int width = 0;
    int height = 0;
    uint32_t stamp_ms = 0;
    // Picture type from the upper half of the stamp. The tests below expect 1 for I, 2 for B and 0
    // for anything else.
    int kind = 0;
    // The picture's format word, in which the recipe test expects the frame rate. The start value
    // -1 can't be mistaken for a rate.
    int format = -1;
    bytes planes;  // Y, U, V
};

// Copies row by row into memory owned by the result, so the pictures can be compared after the
// decoder has moved on. p needs three valid planes, since null planes are not checked for.
output_picture copy_out(const av_picture& p) {
    output_picture out;
    out.width = p.width;
    out.height = p.height;
    // The 64-bit stamp packs two values: the low 32 bits are milliseconds, the high 32 bits the
    // picture type. A stamp of 0x100000028 gives stamp_ms 40 and kind 1.
    out.stamp_ms = static_cast<uint32_t>(p.stamp & 0xFFFFFFFF);
    out.kind = static_cast<int>(p.stamp >> 32);
    out.format = p.format;
    // Chroma sizes round up, so an odd width keeps its last column: 5 luma columns need (5 + 1) /
    // 2 = 3 chroma columns.
    const int widths[3] = {p.width, (p.width + 1) / 2, (p.width + 1) / 2};
    const int heights[3] = {p.height, (p.height + 1) / 2, (p.height + 1) / 2};
    for (int i = 0; i < 3; ++i) {
        for (int row = 0; row < heights[i]; ++row) {
            // Rows start strides[i] bytes apart but only widths[i] bytes are taken, which leaves
            // the padding out. Without this, equal pictures with different strides would compare
            // as different.
            const uint8_t* line = p.planes[i] + static_cast<ptrdiff_t>(row) * p.strides[i];
            out.planes.insert(out.planes.end(), line, line + widths[i]);
        }
    }
    return out;
}

// Splits the file into NAL units, groups them into access units and writes each group back with
// start codes. One returned buffer is the input for one decode call.
std::vector<bytes> access_units_of_file(const std::string& path) {
    std::vector<bytes> out;
    for (const auto& unit : testing::group_access_units(testing::split_nal_units(testing::read_file(path)))) {
        out.push_back(annexb_unit(unit));
    }
    return out;
}

// Decodes each unit (pts in ms, 90 kHz ticks in the frame) and drains; every picture is copied out.
class decoder_run {
public:
    // Opening is not checked here. The handle belongs to this object until the destructor stops
    // it.
    decoder_run() : decoder_(zorv_open_videodecoder(STREAM_TYPE_H264)) {}
    ~decoder_run() { zorv_stop_videodecoder(decoder_); }
    // A copy would hold the same handle, and both destructors would stop it.
    decoder_run(const decoder_run&) = delete;
    decoder_run& operator=(const decoder_run&) = delete;

    zorv_decoder* handle() const { return decoder_; }

    // Returns the decoder's own result: 1 means a picture was appended to pictures. That picture
    // may belong to an earlier unit, because streams with B-frames come out later than they go in.
    int decode(const bytes& unit, int64_t pts_ms = 0, int64_t dts_ms = 0) {
        media_frame f;
        reset_media_frame(&f);
        // The frame only borrows the unit's bytes. The cast is needed because payload is a pointer
        // to non-const data.
        f.payload = const_cast<uint8_t*>(unit.data());
        f.size = static_cast<uint32_t>(unit.size());
        f.media_type = 2;
        f.stream_type = STREAM_TYPE_H264;
        f.timescale = 90;
        // With 90 ticks per millisecond, 40 ms becomes 3600 ticks. The tests expect the stamps to
        // come back in milliseconds, so they cover this conversion too.
        f.pts = pts_ms * 90;
        f.dts = dts_ms * 90;
        return take(&f);
    }
    // Null frames until -1; the number of pictures handed out.
    int drain() {
        // Each null frame asks for one held picture, and take appends it to pictures. The call
        // that ends the loop is not counted, so a decoder with nothing left gives 0.
        int n = 0;
        while (take(nullptr) == 1) {
            ++n;
        }
        return n;
    }
    // Pictures from decode and drain share this list in output order, which lets a test compare it
    // index by index with a reference.
    std::vector<output_picture> pictures;

private:
    // The one path to the decoder for both data and drain, where a null f means drain. The picture
    // is reset before the call so that a result other than 1 can be checked to have left its first
    // plane null.
    int take(const media_frame* f) {
        av_picture p;
        reset_av_picture(&p);
        const int r = zorv_decode_videoframe(decoder_, f, &p);
        if (r == 1) {
            pictures.push_back(copy_out(p));
        } else {
            EXPECT_EQ(p.planes[0], nullptr) << "a picture without a result";
        }
        return r;
    }
    zorv_decoder* decoder_;
};

// The pictures ffmpeg (libavcodec's decode, libswscale for formats other than 8-bit 4:2:0) writes
// as raw I420 frames, one block per picture.
std::vector<bytes> ffmpeg_i420_frames(const testing::temp_folder& dir, const std::string& path, int w, int h) {
    // Passthrough keeps ffmpeg from repeating or dropping frames to even out the timing, which
    // would break the match between picture index and frame index.
    const std::string out = dir.file("reference.yuv");
    EXPECT_EQ(testing::run_program({"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-i", path, "-fps_mode",
                                    "passthrough", "-pix_fmt", "yuv420p", "-sws_flags", "bicubic", "-f", "rawvideo",
                                    out},
                                   nullptr),
              0);
    const bytes all = testing::read_file(out);
    // Bytes of one I420 frame with chroma rounded up. For 320x240 this is 76800 + 2 * 160 * 120 =
    // 115200.
    const size_t frame = static_cast<size_t>(w) * h + 2 * static_cast<size_t>((w + 1) / 2) * ((h + 1) / 2);
    std::vector<bytes> frames;
    // Stops before an incomplete last frame, so a cut-off file shows up as a smaller frame count
    // and not as a short block.
    for (size_t at = 0; at + frame <= all.size(); at += frame) {
        frames.emplace_back(all.begin() + static_cast<ptrdiff_t>(at), all.begin() + static_cast<ptrdiff_t>(at + frame));
    }
    return frames;
}

// The reference frame as the decoder hands out an interlaced picture: blended by deinterlace_call.
bytes deinterlaced(const bytes& frame, int w, int h) {
    // Each plane is filled with a single memcpy, which relies on strides equal to the row widths
    // and on even w and h. For 720x576, U starts at byte 414720 and V at 414720 + 103680 = 518400.
    av_picture* p = create_av_picture(w, h, ZORV_FOURCC('I', '4', '2', '0'));
    std::memcpy(p->planes[0], frame.data(), static_cast<size_t>(w) * h);
    std::memcpy(p->planes[1], frame.data() + static_cast<size_t>(w) * h, static_cast<size_t>(w / 2) * (h / 2));
    std::memcpy(p->planes[2], frame.data() + static_cast<size_t>(w) * h + static_cast<size_t>(w / 2) * (h / 2),
                static_cast<size_t>(w / 2) * (h / 2));
    // Starts null and is passed by address, so the call can leave a work picture here. The blended
    // result is read from p, and both records are released and freed at the end.
    av_picture* work = nullptr;
    EXPECT_EQ(deinterlace_call(p, &work, -1, 0), 0);
    bytes out = copy_out(*p).planes;
    release_av_picture(p);
    std::free(p);
    release_av_picture(work);
    std::free(work);
    return out;
}

// Returns 256 for different sizes, one more than two bytes can differ by, so a size mismatch can't
// pass as a small error.
int largest_difference(const bytes& a, const bytes& b) {
    if (a.size() != b.size()) {
        return 256;
    }
    int worst = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        // Both bytes are promoted to int before the subtraction, so 3 - 5 is -2 and not a wrapped
        // value.
        worst = std::max(worst, std::abs(a[i] - b[i]));
    }
    return worst;
}

// 4:2:2 and 10-bit pictures come out converted to I420 by libswscale, as ffmpeg converts them.
const testing::x264_recipe recipes[] = {
    {"baseline_320x240", 320, 240, 25, "baseline", "yuv420p", false},
    {"main_352x288", 352, 288, 25, "main", "yuv420p", false},
    {"high_640x360", 640, 360, 30, "high", "yuv420p", false},
    {"interlaced_main_720x576", 720, 576, 25, "main", "yuv420p", true},
    {"high422_320x240", 320, 240, 25, "high422", "yuv422p", false},
    {"high10_320x240", 320, 240, 25, "high10", "yuv420p10le", false},
};

// Adds nothing to the gtest base class. TEST_P needs a fixture type, and GetParam hands the test
// its recipe through it.
class DecodeRecipe : public ::testing::TestWithParam<testing::x264_recipe> {};

// Every picture, with the drain, in ffmpeg's order; interlaced pictures come out de-interlaced.
TEST_P(DecodeRecipe, EveryPictureEqualsFfmpegsDecode) {
    const testing::x264_recipe& recipe = GetParam();
    testing::temp_folder dir;
    const std::string path = testing::make_h264_file(dir, recipe, 30);
    // A stream that could not be made ends the test here, before ffmpeg is run on an empty path.
    ASSERT_FALSE(path.empty());
    const std::vector<bytes> reference = ffmpeg_i420_frames(dir, path, recipe.width, recipe.height);
    ASSERT_EQ(reference.size(), 30u);

    decoder_run run;
    for (const bytes& unit : access_units_of_file(path)) {
        // The result is ignored because a held picture is no failure here. The total after the
        // drain is what counts.
        run.decode(unit);
    }
    run.drain();
    // Must be fatal, since the loop below indexes run.pictures by the reference's size.
    ASSERT_EQ(run.pictures.size(), reference.size());
    for (size_t i = 0; i < reference.size(); ++i) {
        const output_picture& p = run.pictures[i];
        ASSERT_EQ(p.width, recipe.width);
        ASSERT_EQ(p.height, recipe.height);
        EXPECT_EQ(p.format, recipe.rate) << "frame rate in the format word";
        const bytes expected =
            recipe.interlaced ? deinterlaced(reference[i], p.width, p.height) : reference[i];
        // No tolerance: H.264 decoding is exactly defined, and the conversion and de-interlacing
        // steps are expected to match byte for byte as well.
        EXPECT_EQ(largest_difference(p.planes, expected), 0) << "picture " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Recipes, DecodeRecipe, ::testing::ValuesIn(recipes),
                         [](const ::testing::TestParamInfo<testing::x264_recipe>& info) {
                             // The recipe name becomes the end of the test's name, so a new recipe
                             // needs a unique name of letters, digits and underscores.
                             return std::string(info.param.name);
                         });

// The library's own encoder (its settings: B-frames with pyramid) through zorv_encode_videoframe;
// libavcodec called directly on the same frames is the reference for planes, stamps and order.
TEST(VideoDecoder, DecodesTheLibrarysOwnEncoderLikeLibavcodec) {
    constexpr int w = 320;
    constexpr int h = 240;
    constexpr int count = 40;
    zorv_word r[VIDEOENC_WORDS];
    // Runs before the settings below, so that these replace whatever it put into the record.
    zorv_initparam(ZORV_RECORD_VIDEOENC, r);
    r[VIDEOENC_STREAM_TYPE] = STREAM_TYPE_H264;
    r[VIDEOENC_WIDTH] = w;
    r[VIDEOENC_HEIGHT] = h;
    r[VIDEOENC_BITRATE] = 800000;
    r[VIDEOENC_FRAME_RATE] = 25;
    r[VIDEOENC_THREADS] = 1;
    zorv_encoder* e = zorv_open_videoencoder(r);
    ASSERT_NE(e, nullptr);
    struct encoded {
        bytes data;
        int64_t pts_ms, dts_ms;
    };
    std::vector<encoded> frames;
    // The encoder answers through the same record it takes its input from, so data, pts and dts
    // are copied out before the next call. Passing n through lets the flush loop below use it as
    // its condition.
    auto keep = [&](int n) {
        if (n > 0) {
            const auto* d = reinterpret_cast<const uint8_t*>(r[VIDEOENC_OUT_DATA]);
            frames.push_back({bytes(d, d + n), r[VIDEOENC_PTS_MS], r[VIDEOENC_DTS_MS]});
        }
        return n;
    };
    for (int i = 0; i < count; ++i) {
        av_picture* q = testing::picture_from(testing::synthetic_image(w, h, i), ZORV_FOURCC('I', '4', '2', '0'));
        // Set again for each picture because the encoder also returns a time in this word. Input
        // times run from 1000 to 1000 + 40 * 39 = 2560 ms.
        r[VIDEOENC_PTS_MS] = 1000 + 40 * i;
        keep(zorv_encode_videoframe(e, r, q));
        testing::free_picture(q);
    }
    // A null picture asks for frames the encoder still holds. The loop ends at the first result
    // that is not a positive byte count.
    while (keep(zorv_encode_videoframe(e, r, nullptr)) > 0) {
    }
    // The encode path cuts the parameter sets out of its IDR frames; a stream starts with them.
    const byte_buffer& header = to_encoder(e)->video.header_block;
    ASSERT_GT(header.length, 0);
    ASSERT_EQ(frames.size(), static_cast<size_t>(count));
    // The header is a reference into the encoder, so this copy has to happen before the encoder is
    // stopped. The count check above makes sure that frames[0] exists.
    frames[0].data.insert(frames[0].data.begin(), header.data, header.data + header.length);
    zorv_stop_videoencoder(e, r);

    testing::h264_decoder reference;
    decoder_run run;
    for (const encoded& f : frames) {
        // Both decoders get the same bytes in the same order, parameter sets included, so a
        // difference in the output comes from the decoding path and not from the input.
        ASSERT_TRUE(reference.decode(f.data.data(), f.data.size(), f.pts_ms));
        run.decode(f.data, f.pts_ms, f.dts_ms);
    }
    ASSERT_TRUE(reference.flush());
    run.drain();
    ASSERT_EQ(run.pictures.size(), reference.pictures().size());
    ASSERT_EQ(run.pictures.size(), static_cast<size_t>(count));
    for (size_t i = 0; i < run.pictures.size(); ++i) {
        const testing::decoded_picture& expected = reference.pictures()[i];
        // Joined as Y, U, V to match the layout copy_out produces.
        bytes planes = expected.image.y;
        planes.insert(planes.end(), expected.image.u.begin(), expected.image.u.end());
        planes.insert(planes.end(), expected.image.v.begin(), expected.image.v.end());
        EXPECT_EQ(largest_difference(run.pictures[i].planes, planes), 0) << "picture " << i;
        EXPECT_EQ(run.pictures[i].stamp_ms, static_cast<uint32_t>(expected.pts)) << "picture " << i;
        if (i > 0) {
            // Units go in by decoding order, where B-frames follow the later picture they refer
            // to. Steady steps of 40 ms show that the output was put back into display order.
            EXPECT_EQ(run.pictures[i].stamp_ms, run.pictures[i - 1].stamp_ms + 40) << "presentation order";
        }
        const int kind = expected.picture_type == 'I' ? 1 : expected.picture_type == 'B' ? 2 : 0;
        EXPECT_EQ(run.pictures[i].kind, kind) << "picture " << i;
    }
}

// ffprobe's frames of the fixture's MP4 (edit list ignored, as the fixture's packet times are).
struct probe_frame {
    // In the MP4 track's ticks, not milliseconds; the test converts it.
    int64_t pts = 0;
    int kind = 0;
};

// One entry per decoded frame, in ffprobe's output order, with the picture type turned into the
// same codes as output_picture::kind.
std::vector<probe_frame> probe_frames(const std::string& mp4) {
    const Json::Value probe = testing::ffprobe_json(
        {"-ignore_editlist", "1", "-select_streams", "v", "-show_entries", "frame=pts,pict_type,width,height"}, mp4);
    std::vector<probe_frame> frames;
    for (const Json::Value& f : probe["frames"]) {
        const std::string type = f["pict_type"].asString();
        frames.push_back({f["pts"].asInt64(), type == "I" ? 1 : type == "B" ? 2 : 0});
    }
    return frames;
}

TEST(VideoDecoder, StampsKindsAndCountEqualFfprobesFrames) {
    const testing::av_fixture& fx = testing::fixture();
    const std::vector<probe_frame> frames = probe_frames(fx.mp4);
    ASSERT_FALSE(frames.empty());
    // Packet times and units are paired by index below, so the two lists must be equally long.
    ASSERT_EQ(fx.video_packets.size(), fx.video_units.size());
    decoder_run run;
    // Counts the calls that gave no picture. A call hands out at most one, so the drain has to
    // return exactly this many for no picture to be lost.
    int held = 0;
    for (size_t i = 0; i < fx.video_units.size(); ++i) {
        const testing::probe_packet& packet = fx.video_packets[i];
        // The track counts 12800 ticks per second, so one picture at 25 frames/s lasts 512 ticks:
        // 512 * 1000 / 12800 = 40 ms. The expected stamps below use the same integer division, so
        // rounding agrees.
        if (run.decode(annexb_unit(fx.video_units[i]), packet.pts * 1000 / 12800, packet.dts * 1000 / 12800) != 1) {
            ++held;
        }
    }
    EXPECT_GT(held, 0) << "B-frames make the codec hold pictures back";
    EXPECT_EQ(run.drain(), held);
    ASSERT_EQ(run.pictures.size(), frames.size());
    for (size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(run.pictures[i].stamp_ms, static_cast<uint32_t>(frames[i].pts * 1000 / 12800)) << "picture " << i;
        EXPECT_EQ(run.pictures[i].kind, frames[i].kind) << "picture " << i;
    }
    EXPECT_EQ(run.drain(), 0) << "nothing is left after the drain";
}

TEST(VideoDecoder, TakesANewStreamAfterTheDrain) {
    const testing::av_fixture& fx = testing::fixture();
    decoder_run run;
    // The second pass uses the same handle. It would come up short if the drain left the codec in
    // its end-of-stream state.
    for (int pass = 0; pass < 2; ++pass) {
        for (const auto& unit : fx.video_units) {
            run.decode(annexb_unit(unit));
        }
        run.drain();
    }
    EXPECT_EQ(run.pictures.size(), 2 * fx.video_units.size());
}

TEST(VideoDecoder, TakesEachPicturesSizeWhenTheStreamChangesSize) {
    testing::temp_folder dir;
    const std::string a = testing::make_h264_file(dir, {"first_320x240", 320, 240, 25, "high", "yuv420p", false}, 12);
    const std::string b = testing::make_h264_file(dir, {"second_176x144", 176, 144, 25, "high", "yuv420p", false}, 12);
    ASSERT_FALSE(a.empty());
    ASSERT_FALSE(b.empty());
    // Annex B streams can be joined byte by byte, because start codes mark where each NAL unit
    // begins.
    bytes joined = testing::read_file(a);
    const bytes second = testing::read_file(b);
    joined.insert(joined.end(), second.begin(), second.end());
    const std::string path = dir.file("joined.h264");
    ASSERT_TRUE(testing::write_file(path, joined));
    const Json::Value probe = testing::ffprobe_json({"-show_entries", "frame=width,height"}, path);
    // 12 pictures from each file. This confirms that ffprobe reads the joined file whole before it
    // serves as the reference.
    ASSERT_EQ(probe["frames"].size(), 24u);

    decoder_run run;
    for (const bytes& unit : access_units_of_file(path)) {
        run.decode(unit);
    }
    run.drain();
    ASSERT_EQ(run.pictures.size(), 24u);
    for (unsigned i = 0; i < 24; ++i) {
        EXPECT_EQ(run.pictures[i].width, probe["frames"][i]["width"].asInt()) << "picture " << i;
        EXPECT_EQ(run.pictures[i].height, probe["frames"][i]["height"].asInt()) << "picture " << i;
        // Checks that the planes were copied at the new size: 320 * 240 * 3 / 2 = 115200 bytes,
        // then 176 * 144 * 3 / 2 = 38016.
        EXPECT_EQ(run.pictures[i].planes.size(), static_cast<size_t>(run.pictures[i].width * run.pictures[i].height * 3 / 2));
    }
}

// The avcC record of the fixture's MP4 as platform/ap4 reads it.
bytes avcc_from_mp4(const std::string& path) {
    // Reference counted by the library, so it is given back with Release and not with delete.
    AP4_ByteStream* stream = new AP4_FileByteStream(path.c_str(), AP4_FileByteStream::STREAM_MODE_READ);
    bytes record;
    {
        // The inner block ends the file object's life before the stream is released. Movie, track
        // and description belong to the file, so the record is copied out inside it.
        AP4_File file(*stream);
        // A file without a movie, a video track or an AVC description leads to an empty record,
        // which the caller's size check catches.
        AP4_Movie* movie = file.GetMovie();
        AP4_Track* video = movie != nullptr ? movie->GetTrack(AP4_Track::TYPE_VIDEO) : nullptr;
        const auto* avc =
            video != nullptr ? dynamic_cast<AP4_AvcSampleDescription*>(video->GetSampleDescription(0)) : nullptr;
        if (avc != nullptr) {
            record.assign(avc->GetRawBytes().GetData(), avc->GetRawBytes().GetData() + avc->GetRawBytes().GetDataSize());
        }
    }
    stream->Release();
    return record;
}

// Slices without the in-band parameter sets decode only after the configuration.
TEST(VideoDecoder, AnAvccRecordFromAnMp4ConfiguresTheDecoder) {
    const testing::av_fixture& fx = testing::fixture();
    testing::recording_track_source source;
    source.tracks["avc1"] = avcc_from_mp4(fx.mp4);
    ASSERT_GE(source.tracks["avc1"].size(), 8u);
    testing::reader_handle reader(&source, 1);

    std::vector<bytes> slices;
    for (const auto& unit : fx.video_units) {
        std::vector<bytes> kept;
        for (const bytes& nal : unit) {
            // The low five bits of the first byte are the NAL unit type: 0x67 gives 7, an SPS, and
            // 0x68 gives 8, a PPS.
            const int type = nal[0] & 0x1F;
            if (type != 7 && type != 8) {
                kept.push_back(nal);
            }
        }
        slices.push_back(annexb_unit(kept));
    }

    // The control run: if slices alone gave pictures, the second half would not show that the
    // record has any effect.
    decoder_run unconfigured;
    for (const bytes& s : slices) {
        unconfigured.decode(s);
    }
    unconfigured.drain();
    EXPECT_TRUE(unconfigured.pictures.empty());

    decoder_run configured;
    // Success is reported as the number of configuration bytes, not as 0 or 1.
    EXPECT_EQ(zorv_init_videodecoder(configured.handle(), 1, reader.words),
              static_cast<int>(source.tracks["avc1"].size()));
    EXPECT_EQ(source.asked, std::vector<std::string>{"avc1"});
    for (const bytes& s : slices) {
        configured.decode(s);
    }
    configured.drain();
    EXPECT_EQ(configured.pictures.size(), fx.video_units.size());
}

// avcC: 01, profile, compatibility, level, FF, E1 (one SPS), SPS length, SPS, 01 (one PPS), PPS length, PPS.
bytes avcc_record(const bytes& sps, const bytes& pps) {
    // Profile, compatibility and level are the three SPS bytes after the NAL header, so sps needs
    // at least four bytes. Lengths are 16 bits, high byte first: 25 is written as 00 19.
    bytes r = {1, sps[1], sps[2], sps[3], 0xFF, 0xE1, static_cast<uint8_t>(sps.size() >> 8),
               static_cast<uint8_t>(sps.size())};
    r.insert(r.end(), sps.begin(), sps.end());
    r.insert(r.end(), {1, static_cast<uint8_t>(pps.size() >> 8), static_cast<uint8_t>(pps.size())});
    r.insert(r.end(), pps.begin(), pps.end());
    return r;
}

TEST(VideoDecoder, InitialisationResults) {
    const testing::av_fixture& fx = testing::fixture();
    const bytes good = avcc_record(fx.sps, fx.pps);
    bytes annexb = annexb_unit({fx.sps, fx.pps});
    // kind is the reader kind and mode the second argument of the init call. Without has_track the
    // source stays empty and config is not used.
    struct init_case {
        const char* name;
        int kind;
        int mode;
        bool has_track;
        bytes config;
        int expected;
    };
    // The cuts follow the layout of avcc_record: 7 bytes is one short of the fixed start, 12
    // leaves four bytes of SPS, and 9 plus the SPS size stops right after the PPS count.
    const init_case cases[] = {
        {"whole record", 1, 1, true, good, static_cast<int>(good.size())},
        {"start-code units as they stand", 1, 1, true, annexb, static_cast<int>(annexb.size())},
        {"empty configuration", 1, 1, true, {}, 0},
        {"seven bytes", 1, 1, true, bytes(good.begin(), good.begin() + 7), decoder_init_malformed},
        {"ends inside the SPS", 1, 1, true, bytes(good.begin(), good.begin() + 12), decoder_init_malformed},
        {"ends before the PPS length", 1, 1, true, bytes(good.begin(), good.begin() + 9 + static_cast<ptrdiff_t>(fx.sps.size())),
         decoder_init_malformed},
        {"ends inside the PPS", 1, 1, true, bytes(good.begin(), good.end() - 1), decoder_init_malformed},
        {"no avc1 track", 1, 1, false, good, decoder_init_refused},
        {"MPEG reader", 2, 1, true, good, 0},
        {"other reader kind", 3, 1, true, good, decoder_init_refused},
        {"mode 2", 1, 2, true, good, decoder_init_refused},
    };
    for (const init_case& c : cases) {
        // A new source and decoder for each case, so no configuration carries over into the next
        // one.
        testing::recording_track_source source;
        if (c.has_track) {
            source.tracks["avc1"] = c.config;
        }
        testing::reader_handle reader(&source, c.kind);
        zorv_decoder* d = zorv_open_videodecoder(STREAM_TYPE_H264);
        EXPECT_EQ(zorv_init_videodecoder(d, c.mode, reader.words), c.expected) << c.name;
        zorv_stop_videodecoder(d);
    }
    testing::recording_track_source source;
    testing::reader_handle no_object(nullptr, 1);
    zorv_decoder* d = zorv_open_videodecoder(STREAM_TYPE_H264);
    EXPECT_EQ(zorv_init_videodecoder(d, 1, no_object.words), decoder_init_refused);
    EXPECT_EQ(zorv_init_videodecoder(d, 1, nullptr), decoder_init_refused);
    EXPECT_EQ(zorv_init_videodecoder(nullptr, 1, testing::reader_handle(&source, 1).words), decoder_init_refused);
    // Only the call with a null decoder had this source, so an empty list shows that it was
    // refused before the track was read.
    EXPECT_TRUE(source.asked.empty());
    zorv_stop_videodecoder(d);
}

TEST(VideoDecoder, FrameFormChecks) {
    const testing::av_fixture& fx = testing::fixture();
    bytes sps4 = {0, 0, 0, 1};
    sps4.insert(sps4.end(), fx.sps.begin(), fx.sps.end());
    bytes sps3 = {0, 0, 1};
    sps3.insert(sps3.end(), fx.sps.begin(), fx.sps.end());
    // The third byte is 2, so this is neither a three-byte nor a four-byte start code, although an
    // SPS header byte follows.
    const bytes bad = {0, 0, 2, 0x67, 0x42, 0, 0x1E};
    struct form_case {
        const char* name;
        bytes frame;
        bool format_error;
    };
    const form_case cases[] = {
        {"four-byte code and an SPS", sps4, false},
        {"three-byte code and an SPS", sps3, false},
        {"00 00 02", bad, true},
        {"three bytes", {0, 0, 1}, false},
    };
    for (const form_case& c : cases) {
        decoder_run run;
        testing::trace_capture trace;
        // All four inputs give -1 because none holds a picture. Only the trace tells a refused
        // form from valid data without output.
        EXPECT_EQ(run.decode(c.frame), -1) << c.name;
        // Compares two truth values, so a message that appears when it should not fails as well as
        // a missing one.
        EXPECT_EQ(trace.text().find("anydec::frm[H264] format error, len=") != std::string::npos, c.format_error)
            << c.name;
    }
    decoder_run run;
    av_picture p;
    reset_av_picture(&p);
    media_frame empty;
    reset_media_frame(&empty);
    // A frame without payload is an error, unlike a null frame, which asks for a drain.
    EXPECT_EQ(zorv_decode_videoframe(run.handle(), &empty, &p), -1) << "no payload";
    EXPECT_EQ(zorv_decode_videoframe(nullptr, &empty, &p), -1);
    EXPECT_EQ(run.drain(), 0) << "a drain before any data";
}

TEST(VideoDecoder, AStreamTypeWithoutDecoderGivesAHandleThatDecodesNothing) {
    // Must exist before the open call, since the message is written while opening.
    testing::trace_capture trace;
    zorv_decoder* d = zorv_open_videodecoder(STREAM_TYPE_MPEG4_VISUAL);
    ASSERT_NE(d, nullptr);
    EXPECT_NE(trace.text().find("any_decoder::no decoder found, streamtype=16"), std::string::npos);
    const bytes frame = annexb_unit(testing::fixture().video_units[0]);
    media_frame f;
    reset_media_frame(&f);
    f.payload = const_cast<uint8_t*>(frame.data());
    f.size = static_cast<uint32_t>(frame.size());
    av_picture p;
    reset_av_picture(&p);
    // The data is a real H.264 unit, so the refusal comes from the missing decoder and not from
    // the input.
    EXPECT_EQ(zorv_decode_videoframe(d, &f, &p), -1);
    EXPECT_EQ(zorv_decode_videoframe(d, nullptr, &p), -1);
    zorv_stop_videodecoder(d);
    // Stopping a null handle has to be harmless; the check is that the test gets past this line.
    zorv_stop_videodecoder(nullptr);
}

TEST(VideoDecoder, RegisteredAtLoadInTheDecoderList) {
    // Nothing here registers the module, so finding it shows that this happened before the test
    // ran.
    decoder_module* m = find_decoder_module(STREAM_TYPE_H264);
    ASSERT_NE(m, nullptr);
    EXPECT_STREQ(m->name, "h264_decoder");
    EXPECT_EQ(m->media_type, 2);
    // The H.264 module is expected to be the last entry in the linked list, so a module placed
    // after it breaks this check.
    EXPECT_EQ(m->next, nullptr);
    EXPECT_EQ(find_decoder_module(STREAM_TYPE_MPEG4_VISUAL), nullptr);
}

TEST(VideoDecoder, FrameRateRounding) {
    struct rate_case {
        int numerator, denominator, expected;
    };
    // Rounds to the nearest whole rate: 30000 / 1001 is about 29.97 and gives 30, 24000 / 1001 is
    // about 23.98 and gives 24. A zero numerator, zero denominator or negative rate gives 0.
    const rate_case cases[] = {{25, 1, 25}, {50, 2, 25}, {30000, 1001, 30}, {24000, 1001, 24},
                               {0, 1, 0},   {25, 0, 0},  {-25, 1, 0}};
    for (const rate_case& c : cases) {
        EXPECT_EQ(rounded_frame_rate(c.numerator, c.denominator), c.expected) << c.numerator << "/" << c.denominator;
    }
    // A 25 frames/s stream: 40 ms between pictures.
    decoder_run run;
    for (const auto& unit : testing::fixture().video_units) {
        run.decode(annexb_unit(unit));
    }
    // Looks behind the handle, because these two values are read from the decoder's own state
    // after the whole stream has gone through.
    const any_decoder* d = to_decoder(run.handle());
    EXPECT_EQ(d->video().frame_rate, 25);
    EXPECT_EQ(d->video().frame_interval, 40);
}

}  // namespace
}  // namespace zorv
