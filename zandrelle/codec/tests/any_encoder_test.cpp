/*
 * Drives the video encoder exports from open to stop and looks behind the handle at what they set
 * up. The open tests compare trace text and the parameters x264 runs with, and check that a
 * caller's settings block is left alone. The accessor tests read parameter sets, SDP text, picture
 * size and header items, first from an empty encoder, then after a first key picture or from audio
 * fields filled in by hand. A parameter record made by video_params carries both the input and the
 * output words between the calls.
 */
#include "zandrelle/codec/any_encoder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "tests/support/video_record.h"
#include "zandrelle/base/tests/trace_capture.h"
#include "zandrelle/codec/av_picture.h"
#include "zandrelle/codec/h264enc_param.h"
#include "zandrelle/codec/tests/h264_test_support.h"
#include "zandrelle/codec/x264_wrapper.h"

namespace zorv {
namespace {

using testing::video_record;

// The record most cases open: 320x240 at 800 kbit/s, 25 frames per second, two threads.
video_record video_params(int w = 320, int h = 240, int stream_type = STREAM_TYPE_H264) {
    return video_record({.stream_type = stream_type, .width = w, .height = h, .bitrate = 800000, .frame_rate = 25,
                         .rate_factor = 3, .threads = 2});
}

// What x264 itself runs with.
x264_param_t parameters_in_force(zorv_encoder* handle) {
    x264_param_t p;
    // The handle must be open and its codec must be an x264_wrapper, because the static_cast
    // checks nothing. x264 copies its current settings into p, so the values include what it
    // adjusted itself while opening.
    x264_encoder_parameters(static_cast<x264_wrapper*>(to_encoder(handle)->video.codec)->encoder, &p);
    return p;
}

TEST(VideoEncoderOpen, FailuresReturnNullWithTheirTrace) {
    struct Case {
        const char* name;
        int w, h, stream_type;
        const char* trace;
    } cases[] = {
        {"MPEG-4 Visual", 320, 240, STREAM_TYPE_MPEG4_VISUAL, "!anyenc::no encoder found, streamtype=16\n"},
        {"width 0", 0, 240, STREAM_TYPE_H264, "anyenc::create_video_encoder::size error, w=0, h=240\n"},
        {"height 0", 320, 0, STREAM_TYPE_H264, "anyenc::create_video_encoder::size error, w=320, h=0\n"},
        {"odd width refused by x264", 321, 240, STREAM_TYPE_H264, "h264_init_encoder() fail\n"},
    };
    for (const auto& c : cases) {
        // A fresh capture for each case keeps the trace of an earlier failure from satisfying the
        // searches below.
        testing::trace_capture capture(3);
        video_record r = video_params(c.w, c.h, c.stream_type);
        EXPECT_EQ(zorv_open_videoencoder(r.words), nullptr) << c.name;
        EXPECT_NE(capture.text().find(c.trace), std::string::npos) << c.name << "\n" << capture.text();
        // The failed open must also have destroyed the encoder object it had begun, and this trace
        // is the sign of it.
        EXPECT_NE(capture.text().find("del any_encoder {\n} ENC\n"), std::string::npos) << c.name;
    }
    EXPECT_EQ(zorv_open_videoencoder(nullptr), nullptr);
}

TEST(VideoEncoderOpen, LibrarySettingsReachX264) {
    video_record r = video_params();
    // A frame rate and a key interval of 0 ask for the library's own values, which the trace and
    // the table below show as 25 and 75.
    r.words[VIDEOENC_FRAME_RATE] = 0;
    r.words[VIDEOENC_KEY_INTERVAL] = 0;
    r.words[VIDEOENC_THREADS] = 8;
    testing::trace_capture capture(2);
    zorv_encoder* e = zorv_open_videoencoder(r.words);
    ASSERT_NE(e, nullptr);
    EXPECT_NE(capture.text().find("\nanyenc::create_video_encoder::streamtype=27\n"
                                  "anyenc::w=320, h=240, frames=25/75, bitrate=800, bitratectrl=0.300000\n"),
              std::string::npos)
        << capture.text();
    EXPECT_NE(capture.text().find("!anyenc::open encoder(h264_encoder) success\n\n"), std::string::npos);
    const x264_param_t p = parameters_in_force(e);
    // Values of several types are widened to double so that one loop can compare them. Exact
    // equality still holds for the tolerance, because 0.3f is widened from the same float on both
    // sides.
    const struct {
        const char* name;
        double actual, expected;
    } fields[] = {
        {"fps", double(p.i_fps_num), 25},
        {"keyint", double(p.i_keyint_max), 75},
        {"threads", double(p.i_threads), 8},
        {"references", double(p.i_frame_reference), 3},
        {"lookahead", double(p.rc.i_lookahead), 25},
        {"inter partitions", double(p.analyse.inter), 0},
        {"subme", double(p.analyse.i_subpel_refine), 4},
        {"trellis", double(p.analyse.i_trellis), 0},
        {"bframes", double(p.i_bframe), 3},
        {"pyramid", double(p.i_bframe_pyramid), 2},
        {"repeat headers", double(p.b_repeat_headers), 1},
        {"aud", double(p.b_aud), 1},
        {"rc method", double(p.rc.i_rc_method), X264_RC_ABR},
        {"bitrate", double(p.rc.i_bitrate), 800},
        {"tolerance", double(p.rc.f_rate_tolerance), 0.3f},
        {"vbv max", double(p.rc.i_vbv_max_bitrate), 800},
        {"vbv buffer", double(p.rc.i_vbv_buffer_size), 559},  // 800 x 0.699
        {"scenecut", double(p.i_scenecut_threshold), 0},
        {"annexb", double(p.b_annexb), 1},
    };
    for (const auto& f : fields) {
        EXPECT_EQ(f.actual, f.expected) << f.name;
    }
    // The SDP text gives this same number as x-bframedelaytime, so the two tests must change
    // together.
    EXPECT_EQ(to_encoder(e)->video.bframe_delay, 7200);
    zorv_stop_videoencoder(e, r.words);
}

TEST(VideoEncoderSettings, TheCallersBlockStaysTheCallers) {
    // A block on the stack: freeing it would be reported at once.
    zorv_word block[H264ENC_WORDS];
    h264enc_param_default(block);
    // With no B-frames asked for here, a result of 0 below proves that the block was used: without
    // a block the encoder runs with three.
    block[H264ENC_BFRAMES] = 0;
    block[H264ENC_THREADS] = 1;
    zorv_word before[H264ENC_WORDS];
    std::memcpy(before, block, sizeof block);
    video_record r = video_params();
    // The record holds plain words, so the block travels as an address and must stay alive while
    // the record is in use.
    r.words[VIDEOENC_SETTINGS] = reinterpret_cast<zorv_word>(block);
    // The second round opens with the same block again, which works only if the first open and
    // stop neither changed nor released it.
    for (int round = 0; round < 2; ++round) {
        zorv_encoder* e = zorv_open_videoencoder(r.words);
        ASSERT_NE(e, nullptr) << round;
        EXPECT_EQ(parameters_in_force(e).i_bframe, 0);
        // The library changes its own copy (forced headers, lookahead in use), never the caller's.
        EXPECT_EQ(to_encoder(e)->video.settings[H264ENC_AUD], 1);
        EXPECT_EQ(std::memcmp(block, before, sizeof block), 0);
        zorv_stop_videoencoder(e, r.words);
        // Stopping a null encoder must leave the block alone as well, although the record still
        // points to it.
        zorv_stop_videoencoder(nullptr, r.words);
        EXPECT_EQ(std::memcmp(block, before, sizeof block), 0);
    }
    // A failed open frees its own copy too (the leak check of the sanitizer build sees it).
    video_record odd = video_params(321, 240);
    // An odd width makes x264 refuse the open at a point where the settings have already been
    // handed in.
    odd.words[VIDEOENC_SETTINGS] = reinterpret_cast<zorv_word>(block);
    EXPECT_EQ(zorv_open_videoencoder(odd.words), nullptr);
    zorv_stop_videoencoder(nullptr, nullptr);
}

TEST(EncoderAccessors, NullEncoderAndUnknownKindsChangeNothing) {
    byte_buffer sps;
    byte_buffer pps;
    const uint8_t kept[] = {1, 2, 3};
    // Three bytes, a text and a width of -5 are put in place beforehand, so that a call that
    // clears its output fails as surely as one that fills it.
    sps.write_at(kept, 3, 0);
    std::string text = "kept";
    int w = -5;
    header_item_list items;
    any_encoder::get_sps_pps(nullptr, &sps, &pps);
    any_encoder::get_sdp(2, nullptr, &text);
    // The height pointer is null too: a caller may leave out a size it does not want.
    any_encoder::get_video_size(nullptr, &w, nullptr);
    any_encoder::add_header_items(2, nullptr, &items);
    zorv_videoenc encoder;
    // Kind 1 stands for audio and kind 2 for video in the accessor calls here. 3 is neither, so
    // even a real encoder object adds nothing.
    any_encoder::get_sdp(3, &encoder, &text);
    any_encoder::add_header_items(3, &encoder, &items);
    // Before the first IDR picture the sets are empty and the buffers stay as they were.
    any_encoder::get_sps_pps(&encoder, &sps, &pps);
    EXPECT_EQ(sps.length, 3);
    EXPECT_EQ(pps.data, nullptr);
    EXPECT_EQ(text, "kept");
    EXPECT_EQ(w, -5);
    EXPECT_TRUE(items.empty());
}

TEST(EncoderAccessors, ReadWhatTheEncoderKnowsAfterTheFirstIdrPicture) {
    video_record r = video_params();
    zorv_encoder* e = zorv_open_videoencoder(r.words);
    ASSERT_NE(e, nullptr);
    av_picture* q = testing::picture_from(testing::synthetic_image(320, 240, 0), fourcc_i420);
    // x264 may hold pictures back for lookahead and B-frames, so the first calls can return
    // without output. The loop feeds the same picture at 40 ms steps, which is 25 frames per
    // second, and gives up after 40 tries.
    for (int i = 0; i < 40 && r.words[VIDEOENC_OUT_LENGTH] == 0; ++i) {
        r.words[VIDEOENC_PTS_MS] = 40 * i;
        zorv_encode_videoframe(e, r.words, q);
    }
    // The picture is released before the next assertion, so a failure there does not leak it.
    testing::free_picture(q);
    ASSERT_EQ(r.words[VIDEOENC_OUT_KEY], 1);
    const any_encoder* encoder = to_encoder(e);

    byte_buffer sps;
    byte_buffer pps;
    any_encoder::get_sps_pps(encoder, &sps, &pps);
    ASSERT_GE(sps.length, 4);
    ASSERT_GE(pps.length, 1);
    // The low five bits of the first byte are the NAL unit type, 7 for a sequence and 8 for a
    // picture parameter set. The buffers therefore begin at the NAL header, with no start code
    // before it.
    EXPECT_EQ(sps.data[0] & 0x1F, 7);
    EXPECT_EQ(pps.data[0] & 0x1F, 8);
    std::string sdp;
    any_encoder::get_sdp(2, encoder, &sdp);
    // Searching backwards from position 0 can match only at the very start, so this tests the
    // prefix.
    EXPECT_EQ(sdp.rfind("m=video 0 RTP/AVP 96\r\n", 0), 0u);
    EXPECT_NE(sdp.find("a=x-bframedelaytime:7200\r\n"), std::string::npos);
    int w = 0;
    int h = 0;
    any_encoder::get_video_size(encoder, &w, &h);
    EXPECT_EQ(w, 320);
    EXPECT_EQ(h, 240);

    header_item_list items;
    any_encoder::add_header_items(2, encoder, &items);
    ASSERT_EQ(items.size(), 5u);
    // Tags 32 to 36 come in a fixed order: stream type, width, height, then the two parameter
    // sets. The first three carry their content in value and have length 0, the last two carry
    // bytes.
    const int values[] = {STREAM_TYPE_H264, 320, 240};
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(items[i]->tag, 32 + i);
        if (i < 3) {
            EXPECT_EQ(items[i]->value, values[i]);
            EXPECT_EQ(items[i]->length, 0);
        }
    }
    // An item can be read as a byte_buffer directly, and its bytes must equal what get_sps_pps
    // returned above.
    const byte_buffer& item_sps = *items[3];
    const byte_buffer& item_pps = *items[4];
    ASSERT_EQ(item_sps.length, sps.length);
    ASSERT_EQ(item_pps.length, pps.length);
    EXPECT_EQ(std::memcmp(item_sps.data, sps.data, static_cast<size_t>(sps.length)), 0);
    EXPECT_EQ(std::memcmp(item_pps.data, pps.data, static_cast<size_t>(pps.length)), 0);
    zorv_stop_videoencoder(e, r.words);
}

TEST(EncoderAccessors, AudioItemsFollowTheAudioDescription) {
    zorv_videoenc encoder;
    // No audio encoder is opened. The fields are set by hand, so the test covers just the way they
    // are turned into items with tags 16 to 19.
    encoder.audio.stream_type = STREAM_TYPE_AAC;
    encoder.audio.channels = 2;
    encoder.audio.sample_rate = 44100;
    encoder.audio.bitrate = 128000;
    encoder.audio.sdp = "m=audio";
    const uint8_t config[] = {0x12, 0x10};
    encoder.audio.aac_config.write_at(config, 2, 0);
    header_item_list items;
    any_encoder::add_header_items(1, &encoder, &items);
    ASSERT_EQ(items.size(), 4u);
    const int expected[][2] = {{16, STREAM_TYPE_AAC}, {17, 2}, {18, 44100}, {19, 128000}};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(items[i]->tag, expected[i][0]);
        EXPECT_EQ(items[i]->value, expected[i][1]);
    }
    byte_buffer copied;
    // The configuration is not among the four header items, so it has its own accessor.
    any_encoder::get_aac_config(&encoder, &copied);
    ASSERT_EQ(copied.length, 2);
    EXPECT_EQ(copied.data[0], 0x12);
    std::string sdp;
    any_encoder::get_sdp(1, &encoder, &sdp);
    EXPECT_EQ(sdp, "m=audio");
}

TEST(CopyIntoBuffer, ReplacesTheBlockOnlyWhenItIsNotLargerThanTheSource) {
    byte_buffer source;
    const uint8_t bytes[] = {9, 8, 7, 6, 5};
    source.write_at(bytes, 5, 0);
    struct Case {
        const char* name;
        int capacity;  // 0: no block
        bool new_block;
    } cases[] = {{"no block", 0, true}, {"equal", 5, true}, {"smaller", 3, true}, {"larger", 16, false}};
    for (const auto& c : cases) {
        byte_buffer to(0, c.capacity);
        // The old address tells a reused block from a new one. For capacity 16 the five bytes go
        // into the existing block and the capacity stays 16. For 0, 3 and 5 a new block of exactly
        // five bytes takes its place.
        const uint8_t* old = to.data;
        copy_into_buffer(&to, source);
        EXPECT_EQ(to.length, 5) << c.name;
        EXPECT_EQ(std::memcmp(to.data, bytes, 5), 0) << c.name;
        EXPECT_EQ(to.data != old, c.new_block) << c.name;
        EXPECT_EQ(to.capacity, c.new_block ? 5 : c.capacity) << c.name;
    }
    byte_buffer empty;
    byte_buffer to(0, 8);
    to.length = 2;
    // An empty source is no request to clear the target: its length of 2 stays.
    copy_into_buffer(&to, empty);
    EXPECT_EQ(to.length, 2);
}

}  // namespace
}  // namespace zorv
