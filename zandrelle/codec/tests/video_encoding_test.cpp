/*
 * Runs synthetic pictures through the video encode call and checks the decoded pixels, the byte
 * layout of the output, the time stamps and the error codes. encode_images does the round trips:
 * it opens an encoder on a record, feeds stamped pictures, drains what the codec still holds,
 * copies the parameter sets and stops the encoder. The record works in both directions, so a stamp
 * goes in before a call and the output words are read straight after it. decode turns the
 * collected run back into pictures. Hook subclasses and a scripted codec module give exact control
 * at the codec boundary.
 */
#include "zandrelle/codec/video_encoding.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/log.h>
#include <libswscale/swscale.h>
}

#include "tests/support/av_fixture.h"
#include "tests/support/byte_helpers.h"
#include "tests/support/video_record.h"
#include "zandrelle/base/tests/trace_capture.h"
#include "zandrelle/codec/av_picture.h"
#include "zandrelle/codec/codec_module.h"
#include "zandrelle/codec/h264enc_param.h"
#include "zandrelle/codec/tests/h264_test_support.h"

namespace zorv {
namespace {

using testing::cat;
using testing::free_picture;
using testing::h264_decoder;
using testing::i420_image;
using testing::picture_from;
using testing::nal_unit_positions;
using testing::synthetic_image;
using testing::video_record;

// Both sizes are even, so a 4:2:0 picture has chroma planes of exactly 160 by 120, with no odd row
// or column to round.
constexpr int width = 320;
constexpr int height = 240;

// The record every case opens: 320x240 at 1.5 Mbit/s, 25 frames per second.
video_record video_params(int key_interval = 10, int threads = 2) {
    // key_interval counts pictures: with 10, pictures 0, 10 and 20 of a run become key frames.
    return video_record({.width = width, .height = height, .bitrate = 1500000, .frame_rate = 25,
                         .key_interval = key_interval, .rate_factor = 3, .threads = threads});
}

// One frame as zorv_encode_videoframe left it in the record.
struct output_frame {
    std::vector<uint8_t> bytes;
    int key = 0;
    int64_t pts_ms = 0;
    int64_t dts_ms = 0;
    size_t skipped = 0;            // bytes cut off the front of the codec's output
    std::vector<uint8_t> cut_off;  // those bytes
};

// The frames are in the order the encoder returned them, which is decode order, while input_stamps
// follows the order the pictures went in. With B-frames the two differ, so entry i of one need not
// belong to entry i of the other.
struct encode_run {
    std::vector<output_frame> frames;
    std::vector<uint8_t> header_block;  // the SPS and PPS the encoder captured
    std::vector<int64_t> input_stamps;

    // The stream as a decoder takes it: the captured parameter sets, then the frames.
    std::vector<uint8_t> stream() const {
        // The encoder cuts the SPS and PPS off its IDR frames, so the joined frames alone would
        // lack what a decoder needs to start.
        std::vector<uint8_t> s = header_block;
        for (const auto& f : frames) {
            s.insert(s.end(), f.bytes.begin(), f.bytes.end());
        }
        return s;
    }
};

// The data word holds an address inside the encoder's own output buffer, so the bytes are copied.
// Call this directly after an encode call that returned a positive length, before another call
// changes the record.
output_frame take_output(const any_encoder* encoder, const zorv_word* r) {
    output_frame f;
    const auto* data = reinterpret_cast<const uint8_t*>(r[VIDEOENC_OUT_DATA]);
    f.bytes.assign(data, data + r[VIDEOENC_OUT_LENGTH]);
    f.key = static_cast<int>(r[VIDEOENC_OUT_KEY]);
    f.pts_ms = r[VIDEOENC_PTS_MS];
    f.dts_ms = r[VIDEOENC_DTS_MS];
    // The codec writes behind the headroom, and cutting leading units moves the data address
    // forward. The distance between the two is the number of bytes cut, for example 6 when just a
    // delimiter went.
    const uint8_t* start = encoder->video.output_buffer + encoder->video.headroom;
    f.skipped = static_cast<size_t>(data - start);
    f.cut_off.assign(start, data);
    return f;
}

// Encodes the images (picture i stamped stamp(i) in word 13) in the FOURCC and drains.
encode_run encode_images(video_record& r, int count, uint32_t fourcc, const std::function<int64_t(int)>& stamp,
                         const std::function<av_picture*(int)>& make = nullptr) {
    encode_run run;
    zorv_encoder* e = zorv_open_videoencoder(r.words);
    EXPECT_NE(e, nullptr);
    // EXPECT_NE records the failure but does not leave the function, and ASSERT_NE cannot be used
    // in a function that returns a value. The explicit return keeps a null encoder out of the
    // calls below.
    if (e == nullptr) {
        return run;
    }
    for (int i = 0; i < count; ++i) {
        av_picture* q = make ? make(i) : picture_from(synthetic_image(width, height, i), fourcc);
        // This word is both input and output: a call that returns a frame leaves that frame's
        // stamp here, so it has to be set anew for each picture.
        r.words[VIDEOENC_PTS_MS] = static_cast<zorv_word>(stamp(i));
        run.input_stamps.push_back(stamp(i));
        const int n = zorv_encode_videoframe(e, r.words, q);
        // The loop owns the picture, whether make or picture_from built it. It is freed right
        // after the call, even when the call returned 0 and the matching frame comes out later.
        free_picture(q);
        EXPECT_GE(n, 0) << i;
        EXPECT_EQ(n, r.words[VIDEOENC_OUT_LENGTH]) << i;
        // Zero is not an error: the codec has taken the picture but has no finished frame yet,
        // because lookahead and B-frames hold it back.
        if (n > 0) {
            run.frames.push_back(take_output(to_encoder(e), r.words));
        }
    }
    // A null picture asks for one held frame per call. Starting n at 1 forces the first call; the
    // loop ends on 0, when nothing is left, and also on a negative error code.
    for (int n = 1; n > 0;) {
        n = zorv_encode_videoframe(e, r.words, nullptr);
        EXPECT_GE(n, 0);
        if (n > 0) {
            run.frames.push_back(take_output(to_encoder(e), r.words));
        }
    }
    // The block belongs to the encoder, so it is copied before the encoder is stopped.
    const byte_buffer& block = to_encoder(e)->video.header_block;
    run.header_block.assign(block.data, block.data + block.length);
    zorv_stop_videoencoder(e, r.words);
    return run;
}

int64_t every_40_ms(int i) { return 40 * i; }

// Decodes the run; the pictures in display order.
std::vector<testing::decoded_picture> decode(const encode_run& run) {
    h264_decoder decoder;
    for (size_t i = 0; i < run.frames.size(); ++i) {
        // The parameter sets go in front of the first frame only. A decoder keeps them, so the
        // later IDR frames, which lost theirs as well, still decode.
        std::vector<uint8_t> unit = i == 0 ? run.header_block : std::vector<uint8_t>{};
        unit.insert(unit.end(), run.frames[i].bytes.begin(), run.frames[i].bytes.end());
        EXPECT_TRUE(decoder.decode(unit.data(), unit.size(), run.frames[i].pts_ms)) << i;
    }
    // Reordering makes the decoder hold back its last pictures; without the flush they would be
    // missing from the result.
    EXPECT_TRUE(decoder.flush());
    return decoder.pictures();
}

TEST(VideoEncodeRoundTrip, EveryFormatDecodesCloseToItsInputWithKeyFramesWhereAsked) {
    for (uint32_t fourcc : {fourcc_i420, fourcc_yv12, fourcc_yuy2, fourcc_yuyv, fourcc_uyvy, fourcc_hdyc}) {
        SCOPED_TRACE(std::string(reinterpret_cast<const char*>(&fourcc), 4));
        video_record r = video_params(10);
        const int count = 40;
        const encode_run run = encode_images(r, count, fourcc, every_40_ms);
        ASSERT_EQ(run.frames.size(), static_cast<size_t>(count));
        const auto pictures = decode(run);
        ASSERT_EQ(pictures.size(), static_cast<size_t>(count));
        for (size_t d = 0; d < pictures.size(); ++d) {
            // Presentation order: picture i comes back stamped 40 i + the 80 ms B-frame delay.
            const int64_t i = (pictures[d].pts - 80) / 40;
            // The division above rounds, so this check proves that the stamp was an exact one: 130
            // would give i = 1, and 40 * 1 + 80 = 120 does not match.
            ASSERT_EQ(pictures[d].pts, 40 * i + 80) << d;
            EXPECT_EQ(i, static_cast<int64_t>(d));
            // The input is built again from its index instead of being kept. The codec is lossy,
            // so the test asks for closeness in decibels, not for equal bytes.
            EXPECT_GT(testing::psnr(synthetic_image(width, height, static_cast<int>(i)), pictures[d].image), 34.0)
                << "picture " << i;
            EXPECT_EQ(pictures[d].key, i % 10 == 0) << "picture " << i;
        }
        for (const auto& f : run.frames) {
            // Ten pictures of 40 ms make 400 ms between key frames. Picture 10 leaves with stamp
            // 480, and (480 - 80) % 400 is 0, so it must be a key frame.
            EXPECT_EQ(f.key == 1, (f.pts_ms - 80) % 400 == 0) << f.pts_ms;
        }
    }
}

// Colour bars and a gradient, each colour constant over 2 x 2 squares; BGR rows top down.
std::vector<uint8_t> bgr_bars(int t) {
    std::vector<uint8_t> bgr(static_cast<size_t>(width) * height * 3);
    // The bytes are in B, G, R order, so {0, 255, 255} is yellow and {255, 0, 0} is blue.
    static const uint8_t bars[8][3] = {{255, 255, 255}, {0, 255, 255}, {255, 255, 0}, {0, 255, 0},
                                       {255, 0, 255},   {0, 0, 255},   {255, 0, 0},   {16, 16, 16}};
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            uint8_t* p = &bgr[(static_cast<size_t>(y) * width + x) * 3];
            if (y < height / 2) {
                // Eight bars of 40 pixels fill the 320 columns. The pattern moves left by 2 pixels
                // per step, an even amount, so a bar edge never falls inside a 2 x 2 square. At t
                // = 0, x = 39 is in bar 0 and x = 40 in bar 1.
                const int bar = ((x + 2 * t) / 40) % 8;
                std::memcpy(p, bars[bar], 3);
            } else {
                // Dividing by 2 and multiplying again rounds down to even, which gives a 2 x 2
                // square one level. For x = 5, y = 121, t = 0 the level is 4 + 120 = 124, and the
                // pixel becomes 124, 131, 62.
                const auto level = static_cast<uint8_t>((x / 2 * 2 + y / 2 * 2 + t) % 256);
                p[0] = level;
                p[1] = static_cast<uint8_t>(255 - level);
                p[2] = static_cast<uint8_t>(level / 2);
            }
        }
    }
    return bgr;
}

// libswscale's full-range BT.601 conversion of the same rows.
i420_image swscale_reference(const std::vector<uint8_t>& bgr) {
    i420_image im;
    im.width = width;
    im.height = height;
    im.y.resize(static_cast<size_t>(width) * height);
    im.u.resize(static_cast<size_t>(width / 2) * (height / 2));
    im.v.resize(im.u.size());
    // The log level is global to the process and is not limited to this conversion.
    av_log_set_level(AV_LOG_QUIET);
    // Source and target have the same size, so only the colour format changes; the J in YUVJ420P
    // selects full range. Point sampling takes one pixel for each chroma sample, which equals an
    // average here because the colour is constant within a 2 x 2 square.
    SwsContext* sws = sws_getContext(width, height, AV_PIX_FMT_BGR24, width, height, AV_PIX_FMT_YUVJ420P, SWS_POINT,
                                     nullptr, nullptr, nullptr);
    const uint8_t* source[1] = {bgr.data()};
    const int source_stride[1] = {width * 3};
    uint8_t* planes[3] = {im.y.data(), im.u.data(), im.v.data()};
    const int strides[3] = {width, width / 2, width / 2};
    sws_scale(sws, source, source_stride, 0, height, planes, strides);
    sws_freeContext(sws);
    return im;
}

TEST(VideoEncodeRoundTrip, Rv24IsStoredBottomUpAndConvertedAsFullRangeYcbcr) {
    video_record r = video_params(10);
    const int count = 20;
    const auto make = [](int t) {
        const std::vector<uint8_t> bgr = bgr_bars(t);
        av_picture* q = create_av_picture(width, height, fourcc_rv24);
        for (int y = 0; y < height; ++y) {
            // Row 0 of the top-down image goes to row 239 of the picture. Rows are copied one at a
            // time because the picture's stride may be larger than the 960 bytes of pixels.
            std::memcpy(q->planes[0] + static_cast<size_t>(height - 1 - y) * q->strides[0],
                        &bgr[static_cast<size_t>(y) * width * 3], static_cast<size_t>(width) * 3);
        }
        return q;
    };
    const encode_run run = encode_images(r, count, fourcc_rv24, every_40_ms, make);
    const auto pictures = decode(run);
    ASSERT_EQ(pictures.size(), static_cast<size_t>(count));
    for (size_t d = 0; d < pictures.size(); ++d) {
        // decode returns display order and the count was checked above, so position d is also the
        // index the input was drawn with.
        EXPECT_GT(testing::psnr(swscale_reference(bgr_bars(static_cast<int>(d))), pictures[d].image), 32.0) << d;
    }
}

TEST(VideoEncodeOutput, IdrLeavesWithOnlyItsSliceAndOtherFramesLoseOnlyTheDelimiter) {
    video_record r = video_params(10);
    const encode_run run = encode_images(r, 30, fourcc_yuy2, every_40_ms);
    ASSERT_EQ(run.frames.size(), 30u);
    const auto header = nal_unit_positions(run.header_block.data(), run.header_block.size());
    ASSERT_EQ(header.size(), 2u);
    EXPECT_EQ(header[0].type, 7);
    EXPECT_EQ(header[1].type, 8);
    int idr = 0;
    for (const auto& f : run.frames) {
        // The iterators below reach 6 bytes into cut_off, so the length must be asserted first.
        // Those 6 bytes are the delimiter: a 4-byte start code, the unit header and one payload
        // byte.
        ASSERT_GE(f.cut_off.size(), 6u);
        // The codec's output began with its delimiter 00 00 00 01 09.
        EXPECT_EQ(std::vector<uint8_t>(f.cut_off.begin(), f.cut_off.begin() + 5),
                  (std::vector<uint8_t>{0, 0, 0, 1, 9}));
        const auto units = nal_unit_positions(f.bytes.data(), f.bytes.size());
        ASSERT_FALSE(units.empty());
        // The first unit must start at byte 0, which shows that the cut ended exactly on a start
        // code.
        EXPECT_EQ(units[0].position, 0u);
        for (const auto& u : units) {
            EXPECT_EQ(u.code_length, 4u);
            // Type 1 is a non-IDR slice and type 5 an IDR slice, so parameter sets, SEI or a
            // second delimiter in the output would fail here.
            EXPECT_TRUE(u.type == 1 || u.type == 5) << u.type;
        }
        if (f.key == 1) {
            ++idr;
            // Delimiter, then the very SPS and PPS the encoder keeps, then the IDR slice.
            EXPECT_EQ(std::vector<uint8_t>(f.cut_off.begin() + 6, f.cut_off.end()), run.header_block);
            EXPECT_EQ(units[0].type, 5);
        } else {
            EXPECT_EQ(f.skipped, 6u);
            EXPECT_EQ(units[0].type, 1);
        }
    }
    // Thirty pictures with an interval of 10 give IDR frames at 0, 10 and 20.
    EXPECT_EQ(idr, 3);
}

// Keeps a copy of every picture handed to the codec.
class capturing_encoder : public zorv_videoenc {
public:
    void on_picture(av_picture** picture, void*) override {
        const av_picture& p = **picture;
        i420_image im;
        im.width = p.width;
        im.height = p.height;
        // Copies w bytes of each row and leaves out the stride padding, so the vectors can be
        // compared directly with those of synthetic_image.
        const auto plane = [&](int i, int w, int h, std::vector<uint8_t>& to) {
            for (int r = 0; r < h; ++r) {
                to.insert(to.end(), p.planes[i] + static_cast<size_t>(r) * p.strides[i],
                          p.planes[i] + static_cast<size_t>(r) * p.strides[i] + w);
            }
        };
        plane(0, p.width, p.height, im.y);
        plane(1, p.width / 2, p.height / 2, im.u);
        plane(2, p.width / 2, p.height / 2, im.v);
        fourccs.push_back(p.fourcc);
        seen.push_back(std::move(im));
    }
    std::vector<uint32_t> fourccs;
    std::vector<i420_image> seen;
};

TEST(VideoEncodeOutput, EveryLayoutReachesTheCodecAsTheSameI420Picture) {
    // The pattern's chroma is equal on both rows of each pair, so the packed layouts' averaging
    // gives it back exactly.
    const i420_image image = synthetic_image(width, height, 5);
    for (uint32_t fourcc : {fourcc_i420, fourcc_yv12, fourcc_yuy2, fourcc_yuyv, fourcc_uyvy, fourcc_hdyc}) {
        SCOPED_TRACE(std::string(reinterpret_cast<const char*>(&fourcc), 4));
        video_record r = video_params(10);
        capturing_encoder encoder;
        ASSERT_TRUE(encoder.open_video(r.words));
        av_picture* q = picture_from(image, fourcc);
        // The result is 0 because the codec holds the first picture back. The hook has already run
        // by then, so the copy can be checked without any encoded output.
        EXPECT_EQ(zorv_encode_videoframe(to_handle(&encoder), r.words, q), 0);
        free_picture(q);
        ASSERT_EQ(encoder.seen.size(), 1u);
        EXPECT_EQ(encoder.fourccs[0], fourcc_i420);
        EXPECT_EQ(encoder.seen[0].y, image.y);
        EXPECT_EQ(encoder.seen[0].u, image.u);
        EXPECT_EQ(encoder.seen[0].v, image.v);
    }
}

TEST(VideoEncodeStamps, PresentationIsShiftedByTheBframeDelayAndDecodeOrderIsMonotonic) {
    // The late start gives 0, 150, 300, 340, 380 and so on. The last case starts at 50,400,000 ms,
    // which is 4,536,000,000 ticks of 90 kHz and so above 2^32 = 4,294,967,296.
    const struct Case {
        const char* name;
        std::function<int64_t(int)> stamp;
    } cases[] = {
        {"regular", every_40_ms},
        // The first pictures come late: the codec's first decode stamps fall below zero.
        {"late start", [](int i) -> int64_t { return i < 3 ? 150 * i : 300 + 40 * (i - 2); }},
        // Past 2^32 ticks (13.3 hours): the milliseconds come from the 64-bit stamps.
        {"after 14 hours", [](int i) -> int64_t { return 50'400'000 + 40 * i; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        video_record r = video_params(25);
        const encode_run run = encode_images(r, 30, fourcc_i420, c.stamp);
        ASSERT_EQ(run.frames.size(), 30u);
        // Frames arrive in decode order and the inputs were noted in display order. A multiset
        // compares them regardless of order but still counts duplicates, so a lost or repeated
        // stamp shows.
        std::multiset<int64_t> expected;
        for (int64_t s : run.input_stamps) {
            expected.insert(s + 80);
        }
        std::multiset<int64_t> presented;
        for (size_t i = 0; i < run.frames.size(); ++i) {
            const output_frame& f = run.frames[i];
            presented.insert(f.pts_ms);
            EXPECT_LE(f.dts_ms, f.pts_ms) << i;
            EXPECT_GT(f.dts_ms, run.input_stamps.front() - 1000) << i;  // never a wrapped value
            if (i > 0) {
                // Decode stamps must rise strictly, even for the uneven start; equal neighbours
                // fail too.
                EXPECT_GT(f.dts_ms, run.frames[i - 1].dts_ms) << i;
            }
        }
        EXPECT_EQ(presented, expected);
    }
}

TEST(VideoEncodeStamps, LateFirstPicturesGiveANegativeDecodeStamp) {
    video_record r = video_params(25);
    const encode_run run =
        encode_images(r, 10, fourcc_i420, [](int i) -> int64_t { return i < 3 ? 150 * i : 300 + 40 * (i - 2); });
    ASSERT_FALSE(run.frames.empty());
    EXPECT_LT(run.frames.front().dts_ms, 0);
    // The lower bound keeps a wrapped or wildly wrong value from passing as a plausible negative
    // stamp.
    EXPECT_GT(run.frames.front().dts_ms, -1000);
}

TEST(VideoEncodeStamps, ThePictureStampedAt1000MsComesBackAt1080) {
    video_record r = video_params(25);
    const encode_run run = encode_images(r, 40, fourcc_i420, every_40_ms);
    // The picture stamped 1000 is number 25, since 40 * 25 = 1000, and the 80 ms delay makes it
    // 1080. Exactly one frame may carry that value.
    const auto carried = std::count_if(run.frames.begin(), run.frames.end(),
                                       [](const output_frame& f) { return f.pts_ms == 1080; });
    EXPECT_EQ(carried, 1);
}

TEST(VideoEncodeStamps, CaptureClockJumpsAreTraced) {
    // The second stamp is compared with the base of 1000. A step of 3001 counts as a jump, while a
    // step of exactly 3000 and the stamp 0 do not.
    const struct Case {
        uint32_t second;
        bool jump;
    } cases[] = {{4001, true}, {4000, false}, {0, false}};
    for (const auto& c : cases) {
        video_record r = video_params(25);
        zorv_encoder* e = zorv_open_videoencoder(r.words);
        ASSERT_NE(e, nullptr);
        // The capture starts after the encoder is open, because the check below expects the stamp
        // base message at the very beginning of the text.
        testing::trace_capture capture(2);
        for (uint32_t stamp : {1000u, c.second}) {
            av_picture* q = picture_from(synthetic_image(width, height, 0), fourcc_i420);
            q->stamp = stamp;
            EXPECT_GE(zorv_encode_videoframe(e, r.words, q), 0);
            free_picture(q);
        }
        const std::string text = capture.text();
        // rfind with position 0 can match only at the start of the text, so this is a prefix test.
        EXPECT_EQ(text.rfind("anyenc::video::stampbase=1000 @ ", 0), 0u) << text;
        const std::string jump = "!anyenc::video::timer Reseted, 1000-->" + std::to_string(c.second) + " @ ";
        EXPECT_EQ(text.find(jump) != std::string::npos, c.jump) << text;
        // A reported jump makes the new stamp the base; otherwise the first stamp remains.
        EXPECT_EQ(to_encoder(e)->video.stamp_base, c.jump ? c.second : 1000u);
        zorv_stop_videoencoder(e, r.words);
    }
}

// Refuses every picture through the picture hook.
class refusing_encoder : public zorv_videoenc {
public:
    // Clearing the pointer is how the hook refuses a picture, and the encode call then answers -3.
    // The test's own pointer is unaffected, so it can still free the picture.
    void on_picture(av_picture** picture, void*) override { *picture = nullptr; }
};

TEST(VideoEncodeErrors, RefusedPicturesLeaveTheOutputWordsClear) {
    video_record r = video_params(25);
    zorv_encoder* e = zorv_open_videoencoder(r.words);
    ASSERT_NE(e, nullptr);
    refusing_encoder refusing;
    ASSERT_TRUE(refusing.open_video(r.words));
    zorv_videoenc closed;

    av_picture* good = picture_from(synthetic_image(width, height, 0), fourcc_yuy2);
    av_picture* rv32 = create_av_picture(width, height, fourcc_rv32);
    av_picture* small = create_av_picture(width / 2, height / 2, fourcc_yuy2);
    av_picture* large = create_av_picture(width * 2, height * 2, fourcc_i420);
    av_picture* short_rows = picture_from(synthetic_image(width, height, 0), fourcc_i420);
    // The stride becomes 80 bytes, while a chroma row of this picture needs 160.
    short_rows->strides[1] = width / 4;
    const struct Case {
        const char* name;
        zorv_encoder* encoder;
        av_picture* picture;
        int expected;
    } cases[] = {
        {"null handle", nullptr, good, -1},
        {"no open codec", to_handle(&closed), good, -1},
        {"unsupported format", e, rv32, -2},
        {"refused by the hook", to_handle(&refusing), good, -3},
        {"smaller picture", e, small, -4},
        {"larger picture", e, large, -4},
        {"chroma rows too short", e, short_rows, -4},
    };
    for (const auto& c : cases) {
        // The words are filled with nonzero values before each case, so a zero afterwards proves
        // that the call itself cleared them.
        r.words[VIDEOENC_OUT_DATA] = 1;
        r.words[VIDEOENC_OUT_LENGTH] = 2;
        r.words[VIDEOENC_OUT_KEY] = 3;
        EXPECT_EQ(zorv_encode_videoframe(c.encoder, r.words, c.picture), c.expected) << c.name;
        // With a null handle only the result is checked, not the output words.
        if (c.encoder != nullptr) {
            EXPECT_EQ(r.words[VIDEOENC_OUT_DATA], 0) << c.name;
            EXPECT_EQ(r.words[VIDEOENC_OUT_LENGTH], 0) << c.name;
            EXPECT_EQ(r.words[VIDEOENC_OUT_KEY], 0) << c.name;
        }
    }
    EXPECT_EQ(zorv_encode_videoframe(e, nullptr, good), -1);
    // The refused pictures never reached the codec: the first good picture starts its lookahead.
    EXPECT_EQ(to_encoder(e)->video.lookahead_count, 0);
    for (av_picture* p : {good, rv32, small, large, short_rows}) {
        free_picture(p);
    }
    zorv_stop_videoencoder(e, r.words);
}

// A codec module that hands back a prepared output, to show the cutting rules on exact shapes.
struct scripted_output {
    std::vector<uint8_t> bytes;
    int key = 0;
};
// The module's process function takes no user pointer, so the test hands over the prepared output
// through this variable. It must be set before each encode call.
scripted_output script;

int scripted_process(const av_picture*, int64_t*, int64_t*, int* key, video_part* v) {
    // Writes behind the headroom, where the encode call looks for the codec's output. The caller
    // must provide a buffer that holds the headroom and the script.
    std::memcpy(v->output_buffer + v->headroom, script.bytes.data(), script.bytes.size());
    *key = script.key;
    return static_cast<int>(script.bytes.size());
}

void no_close(video_part* v) { v->codec = nullptr; }

TEST(VideoEncodeOutput, CuttingRulesOnExactShapes) {
    // The low five bits of the byte after the start code give the unit type: 0x67 is 7 (SPS), 0x68
    // is 8 (PPS), 0x65 is 5 (IDR slice) and 0x41 is 1 (non-IDR slice).
    const std::vector<uint8_t> aud = {0, 0, 0, 1, 9, 0x10};
    const std::vector<uint8_t> sei = {0, 0, 0, 1, 6, 5, 1, 0x80};
    const std::vector<uint8_t> sps = {0, 0, 0, 1, 0x67, 0x64, 0, 0x1E, 0xAC};
    const std::vector<uint8_t> pps = {0, 0, 0, 1, 0x68, 0xEE, 0x3C, 0xB0};
    const std::vector<uint8_t> idr = {0, 0, 0, 1, 0x65, 0x88, 0x84, 0x21};
    const std::vector<uint8_t> p_slice = {0, 0, 0, 1, 0x41, 0x9A, 0x02};
    // With key 1 the units ahead of the slice go, and with another key just the leading delimiter.
    // The last unit is kept in either case, so the result is never empty. In the first case 6 + 9
    // + 8 = 23 bytes are cut and the 8 bytes of the slice remain.
    const struct Case {
        const char* name;
        std::vector<uint8_t> output;
        int key;
        std::vector<uint8_t> left;
    } cases[] = {
        {"IDR: delimiter, SPS, PPS, slice", cat({aud, sps, pps, idr}), 1, idr},
        {"IDR with SEI", cat({aud, sei, sps, pps, idr}), 1, idr},
        {"non-IDR keeps SEI", cat({aud, sei, p_slice}), 0, cat({sei, p_slice})},
        {"I picture keeps its sets", cat({aud, sps, pps, idr}), 2, cat({sps, pps, idr})},
        {"delimiter alone is kept", aud, 0, aud},
        {"an IDR of parameter sets only keeps its last unit", cat({aud, sps, pps}), 1, pps},
    };
    codec_module scripted{"scripted", 2, 27, nullptr, no_close, scripted_process, nullptr};
    for (const auto& c : cases) {
        zorv_videoenc encoder;
        encoder.video.module = &scripted;
        // The codec pointer is the encoder's own address, so there is nothing behind it to
        // release; no_close merely clears it.
        encoder.video.codec = &encoder;
        encoder.video.output_size = 256;
        // 256 bytes are enough for the 32 bytes of headroom and the longest script, 39 bytes.
        encoder.video.output_buffer = static_cast<uint8_t*>(std::malloc(256));
        script.bytes = c.output;
        script.key = c.key;
        video_record r = video_params();
        // scripted_process ignores its picture argument, so a null picture is enough to fetch the
        // prepared output.
        const int n = zorv_encode_videoframe(to_handle(&encoder), r.words, nullptr);
        ASSERT_EQ(n, static_cast<int>(c.left.size())) << c.name;
        const auto* data = reinterpret_cast<const uint8_t*>(r.words[VIDEOENC_OUT_DATA]);
        EXPECT_EQ(std::vector<uint8_t>(data, data + n), c.left) << c.name;
        // The end of the data is still the end of the codec's output, so the cut moved the start
        // and did not shift any bytes.
        EXPECT_EQ(data + n, encoder.video.output_buffer + 32 + c.output.size()) << c.name;
        EXPECT_EQ(r.words[VIDEOENC_OUT_KEY], c.key == 1 ? 1 : 0) << c.name;
    }
}

TEST(VideoEncodeStamps, MillisecondsOfTicksRoundDown) {
    const struct {
        // Plain C++ division rounds towards zero and would turn -1 into 0. The expected values
        // round down: -1 gives -1, -90 gives exactly -1 and -91 gives -2.
        int64_t ticks, ms;
    } cases[] = {{0, 0}, {89, 0}, {90, 1}, {-1, -1}, {-90, -1}, {-91, -2}, {int64_t{1} << 40, (int64_t{1} << 40) / 90}};
    for (const auto& c : cases) {
        EXPECT_EQ(ticks_to_ms(c.ticks), c.ms) << c.ticks;
    }
}

// The delay an open encoder reports is the shift its output stamps carry, without a settings block
// of the caller's (the encoder's own copy holds it).
TEST(VideoEncodeStamps, TheReportedBframeDelayIsTheShiftOfThePresentationStamps) {
    EXPECT_EQ(zorv_videoencoder_bframe_delay(nullptr), -1);
    zorv_videoenc never_opened;
    EXPECT_EQ(zorv_videoencoder_bframe_delay(to_handle(&never_opened)), -1);
    for (const int rate : {25, 50}) {
        SCOPED_TRACE(rate);
        video_record r = video_params(25);
        // The rate must be in the record before the encoder opens, as the delay follows from it:
        // 80 ms at 25 frames per second and 40 ms at 50.
        r.words[VIDEOENC_FRAME_RATE] = rate;
        zorv_encoder* e = zorv_open_videoencoder(r.words);
        ASSERT_NE(e, nullptr);
        const int delay = zorv_videoencoder_bframe_delay(e);
        EXPECT_EQ(delay, 2 * 1000 / rate);  // B-pyramid: two frame periods
        zorv_stop_videoencoder(e, r.words);
        // encode_images opens a second encoder on the same record. Its pictures stay 40 ms apart
        // at both rates, so the shift is shown to follow the configured rate and not the spacing
        // of the stamps.
        const encode_run run = encode_images(r, 20, fourcc_i420, every_40_ms);
        std::multiset<int64_t> expected;
        for (int64_t s : run.input_stamps) {
            expected.insert(s + delay);
        }
        std::multiset<int64_t> presented;
        for (const output_frame& f : run.frames) {
            presented.insert(f.pts_ms);
        }
        EXPECT_EQ(presented, expected);
    }
    // Without B-frames there is no delay.
    zorv_word settings[H264ENC_WORDS];
    // The defaults fill the whole block first; in the reverse order they would overwrite the
    // B-frame setting.
    h264enc_param_default(settings);
    settings[H264ENC_BFRAMES] = 0;
    video_record r = video_params(25);
    // The record stores only the address of the block, so settings must stay alive while the
    // encoder is opened from it.
    r.words[VIDEOENC_SETTINGS] = reinterpret_cast<zorv_word>(settings);
    zorv_encoder* e = zorv_open_videoencoder(r.words);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(zorv_videoencoder_bframe_delay(e), 0);
    zorv_stop_videoencoder(e, r.words);
}

}  // namespace
}  // namespace zorv
