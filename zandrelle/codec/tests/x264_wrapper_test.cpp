/*
 * Checks the x264 wrapper from outside: which x264 parameters an open call leads to, what the
 * encoded bytes look like, which error codes come back, and what the parameter dump prints. Tests
 * fill a block of setting words, open a wrapper that closes itself at the end of its scope, and
 * then read the parameters back from the encoder or push synthetic pictures through it. Opening
 * also writes into the setting words, so these are inspected after the call as well as before it.
 * One test drives x264 directly, to show the start codes that the wrapper has to change.
 */
#include "zandrelle/codec/x264_wrapper.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "zandrelle/codec/av_picture.h"
#include "zandrelle/codec/h264enc_param.h"
#include "tests/support/av_fixture.h"
#include "tests/support/peer_programs.h"
#include "zandrelle/codec/tests/h264_test_support.h"

namespace zorv {
namespace {

using testing::free_picture;
using testing::picture_from;
using testing::nal_unit_positions;
using testing::synthetic_image;

// The words start from the library's defaults, so a test states only what it changes. One thread
// is fixed here because the dump test expects that count in its text.
struct settings_block {
    zorv_word words[H264ENC_WORDS];
    settings_block() {
        h264enc_param_default(words);
        words[H264ENC_THREADS] = 1;
    }
};

// Closes the wrapper when the owning pointer goes out of scope, so a failed ASSERT that leaves the
// test early does not leak the encoder.
struct wrapper_deleter {
    void operator()(x264_wrapper* w) const { x264_wrapper_close(w); }
};
using wrapper_ptr = std::unique_ptr<x264_wrapper, wrapper_deleter>;

// Asks the open encoder for its parameters instead of trusting what was passed in: x264 validates
// and adjusts them while opening. The result is a copy, but pointers inside it still belong to the
// encoder, so it must not outlive the wrapper.
x264_param_t in_force(x264_wrapper* w) {
    x264_param_t p;
    x264_encoder_parameters(w->encoder, &p);
    return p;
}

// Table test. The check functions capture the x264 defaults by reference, so an expectation of
// "unchanged" follows the linked x264 and not a number written here.
TEST(X264WrapperOpen, ParameterMappingReadBackFromX264) {
    x264_param_t defaults;
    x264_param_default(&defaults);
    // One row: the open arguments that vary, a function that edits the words before the open, and
    // a check that runs after it. The float is the rate factor, which shows up as x264's rate
    // tolerance when it takes effect.
    struct Case {
        const char* name;
        int fps, bitrate;
        float x;
        std::function<void(zorv_word*)> settings;
        std::function<void(const x264_param_t&, const zorv_word*, const x264_wrapper&)> check;
    };
    const Case cases[] = {
        {"bitrate 999: x264's own rate control", 25, 999, 0.3f, [](zorv_word*) {},
         [&](const x264_param_t& p, const zorv_word*, const x264_wrapper&) {
             // 999 bit/s is just under 1 kbit/s, the unit x264 counts in. The wrapper is expected
             // to leave the rate control method alone and to set no VBV.
             EXPECT_EQ(p.rc.i_rc_method, defaults.rc.i_rc_method);
             EXPECT_EQ(p.rc.i_vbv_max_bitrate, 0);
             EXPECT_EQ(p.rc.i_vbv_buffer_size, 0);
             EXPECT_EQ(p.rc.b_stat_write, 0);
         }},
        {"factor 0.005: ABR without VBV", 25, 1000000, 0.005f, [](zorv_word*) {},
         [&](const x264_param_t& p, const zorv_word*, const x264_wrapper&) {
             EXPECT_EQ(p.rc.i_rc_method, X264_RC_ABR);
             // x264 takes kbit/s while the wrapper takes bit/s: 1000000 / 1000 = 1000.
             EXPECT_EQ(p.rc.i_bitrate, 1000);
             EXPECT_EQ(p.rc.i_vbv_max_bitrate, 0);
             // A factor as small as 0.005 is not passed on, so the tolerance stays at x264's
             // default.
             EXPECT_EQ(p.rc.f_rate_tolerance, defaults.rc.f_rate_tolerance);
         }},
        {"VBV 500 ms with factor 0.3", 25, 1000000, 0.3f, [](zorv_word* s) { s[H264ENC_VBV_MS] = 500; },
         [&](const x264_param_t& p, const zorv_word*, const x264_wrapper&) {
             EXPECT_EQ(p.rc.i_vbv_max_bitrate, 1000);
             // The buffer is larger than the plain product: 1000 kbit/s over 500 ms would be 500
             // kbit, but 800 is expected.
             EXPECT_EQ(p.rc.i_vbv_buffer_size, 800);
             EXPECT_FLOAT_EQ(p.rc.f_rate_tolerance, 0.3f);
         }},
        {"25 fps, 3 B-frames with pyramid", 25, 800000, 0.3f, [](zorv_word*) {},
         [&](const x264_param_t& p, const zorv_word* s, const x264_wrapper& w) {
             EXPECT_EQ(p.i_bframe, 3);
             // The delay is in 90 kHz ticks. At 25 fps a frame lasts 90000 / 25 = 3600 ticks, and
             // with a pyramid the delay is two frames, 7200.
             EXPECT_EQ(w.bframe_delay, 7200);
             EXPECT_EQ(s[H264ENC_BFRAME_DELAY], 7200);
             // The lookahead is raised to the B-frame count, and reports what x264 uses.
             EXPECT_EQ(s[H264ENC_LOOKAHEAD], p.rc.i_lookahead);
             EXPECT_GE(p.rc.i_lookahead, 3);
         }},
        {"30 fps without pyramid", 30, 800000, 0.3f, [](zorv_word* s) { s[H264ENC_BFRAME_PYRAMID] = 0; },
         [&](const x264_param_t& p, const zorv_word* s, const x264_wrapper& w) {
             EXPECT_EQ(p.i_bframe_pyramid, 0);
             // Without the pyramid one frame of delay is enough: 90000 / 30 = 3000 ticks.
             EXPECT_EQ(w.bframe_delay, 3000);
             EXPECT_EQ(s[H264ENC_BFRAME_DELAY], 3000);
         }},
        {"no B-frames, no delay", 25, 800000, 0.3f, [](zorv_word* s) { s[H264ENC_BFRAMES] = 0; },
         [&](const x264_param_t& p, const zorv_word* s, const x264_wrapper& w) {
             EXPECT_EQ(p.i_bframe, 0);
             EXPECT_EQ(w.bframe_delay, 0);
             // The two places differ here: the wrapper keeps 0 for no delay, while the setting
             // word reads -1.
             EXPECT_EQ(s[H264ENC_BFRAME_DELAY], -1);
         }},
        {"analysis words at -1 keep x264's defaults", 25, 800000, 0.3f, [](zorv_word*) {},
         [&](const x264_param_t& p, const zorv_word*, const x264_wrapper&) {
             // A word of -1 means "not given", so these fields have to equal what
             // x264_param_default filled in.
             EXPECT_EQ(p.analyse.i_me_method, defaults.analyse.i_me_method);
             EXPECT_EQ(p.analyse.i_me_range, defaults.analyse.i_me_range);
             EXPECT_EQ(p.analyse.i_subpel_refine, defaults.analyse.i_subpel_refine);
             EXPECT_EQ(p.analyse.i_trellis, defaults.analyse.i_trellis);
             EXPECT_EQ(p.i_frame_reference, defaults.i_frame_reference);
         }},
        {"analysis and stream words given", 25, 800000, 0.3f,
         [](zorv_word* s) {
             // The values differ from the -1 of the previous row, so a word that is not passed on
             // shows up as a mismatch in the check below.
             s[H264ENC_ME_METHOD] = X264_ME_DIA;
             s[H264ENC_ME_RANGE] = 8;
             s[H264ENC_SUBPEL_REFINE] = 2;
             s[H264ENC_WEIGHTED_BIPRED] = 0;
             s[H264ENC_REFERENCES] = 2;
             s[H264ENC_CABAC] = 0;
             s[H264ENC_LEVEL] = 31;
             s[H264ENC_SAR_WIDTH] = 4;
             s[H264ENC_SAR_HEIGHT] = 3;
             s[H264ENC_AUD] = 1;
         },
         [&](const x264_param_t& p, const zorv_word*, const x264_wrapper&) {
             EXPECT_EQ(p.analyse.i_me_method, X264_ME_DIA);
             EXPECT_EQ(p.analyse.i_me_range, 8);
             EXPECT_EQ(p.analyse.i_subpel_refine, 2);
             EXPECT_EQ(p.analyse.b_weighted_bipred, 0);
             EXPECT_EQ(p.i_frame_reference, 2);
             EXPECT_EQ(p.b_cabac, 0);
             // x264 writes a level as ten times its number, so 31 is level 3.1.
             EXPECT_EQ(p.i_level_idc, 31);
             EXPECT_EQ(p.vui.i_sar_width, 4);
             EXPECT_EQ(p.vui.i_sar_height, 3);
             EXPECT_EQ(p.b_aud, 1);
         }},
        {"fixed fields", 25, 800000, 0.3f, [](zorv_word*) {},
         [&](const x264_param_t& p, const zorv_word*, const x264_wrapper&) {
             // 50 is the key interval that the loop below passes to each open call, not a default.
             EXPECT_EQ(p.i_keyint_max, 50);
             EXPECT_EQ(p.i_scenecut_threshold, 0);
             EXPECT_EQ(p.b_annexb, 1);
             EXPECT_EQ(p.b_vfr_input, 0);
             EXPECT_EQ(p.i_fps_num, 25u);
             // With variable frame rate input off, the time base follows the frame rate.
             EXPECT_EQ(p.i_timebase_den, 25u);
             EXPECT_EQ(p.b_deterministic, 1);
             EXPECT_EQ(p.vui.b_fullrange, 0);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh block per row, since the open call writes results such as the B-frame delay into
        // it and they would otherwise carry over to the next row.
        settings_block s;
        c.settings(s.words);
        wrapper_ptr w(x264_wrapper_open(320, 240, c.fps, 50, c.bitrate, c.x, s.words));
        ASSERT_NE(w, nullptr);
        // The words are read only now, after the open, because the checks compare values that it
        // has written back.
        c.check(in_force(w.get()), s.words, *w);
    }
}

TEST(X264WrapperOpen, KeyIntervalDefaultsToEightTimesTheFrameRate) {
    // An interval of 0 asks for the default: 8 * 20 fps = 160. The null settings pointer shows
    // that the words are optional.
    wrapper_ptr w(x264_wrapper_open(320, 240, 20, 0, 800000, 0.3f, nullptr));
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(in_force(w.get()).i_keyint_max, 160);
}

// Encodes n synthetic pictures and drains; the outputs in order.
std::vector<std::vector<uint8_t>> encode_all(x264_wrapper* w, int n, uint32_t fourcc = fourcc_i420) {
    std::vector<std::vector<uint8_t>> outputs;
    std::vector<uint8_t> buffer(320 * 240 * 3);
    // The first n rounds encode, the rest drain. The bound of 100 further rounds keeps a wrapper
    // that never reports an empty drain from hanging the test.
    for (int i = 0; i <= n + 100; ++i) {
        // 3600 ticks of the 90 kHz clock per picture, which is 25 fps.
        int64_t pts = i * 3600;
        int64_t dts = 0;
        int type = 0;
        int bytes = 0;
        if (i < n) {
            av_picture* q = picture_from(synthetic_image(320, 240, i), fourcc);
            bytes = x264_wrapper_encode(w, q, buffer.data(), static_cast<int>(buffer.size()), &pts, &dts, &type, 0);
            free_picture(q);
        } else {
            bytes = x264_wrapper_drain(w, buffer.data(), static_cast<int>(buffer.size()), &pts, &dts, &type, 0);
            // Zero ends the loop only while draining. During encoding it merely means that x264 is
            // holding pictures back for its lookahead and B-frames.
            if (bytes == 0) {
                break;
            }
        }
        EXPECT_GE(bytes, 0);
        if (bytes > 0) {
            // Copied out, because the next round writes into the same buffer.
            outputs.emplace_back(buffer.begin(), buffer.begin() + bytes);
        }
    }
    return outputs;
}

TEST(X264WrapperEncode, EveryNalStartsWithAFourByteCodeAndNoSeiLeaves) {
    settings_block s;
    s.words[H264ENC_AUD] = 1;
    // The key interval of 12 puts several IDR pictures into the 30, so their parameter sets are
    // examined too.
    wrapper_ptr w(x264_wrapper_open(320, 240, 25, 12, 600000, 0.3f, s.words));
    ASSERT_NE(w, nullptr);
    const auto outputs = encode_all(w.get(), 30);
    // Each picture has to come out as an output of its own once the encoder is drained.
    ASSERT_EQ(outputs.size(), 30u);
    int slices = 0;
    for (size_t i = 0; i < outputs.size(); ++i) {
        const auto units = nal_unit_positions(outputs[i].data(), outputs[i].size());
        ASSERT_FALSE(units.empty());
        EXPECT_EQ(units[0].position, 0u) << i;
        EXPECT_EQ(units[0].type, 9) << i;  // access unit delimiter
        for (const auto& u : units) {
            EXPECT_EQ(u.code_length, 4u) << "output " << i << " unit at " << u.position;
            // Type 6 is SEI, which the wrapper is expected to leave out.
            EXPECT_NE(u.type, 6) << i;
            // Types 1 and 5 are slices of ordinary and IDR pictures. A picture may have more than
            // one slice, hence the lower bound below instead of an equality.
            slices += u.type == 1 || u.type == 5;
        }
    }
    EXPECT_GE(slices, 30);
    const auto first = nal_unit_positions(outputs[0].data(), outputs[0].size());
    ASSERT_GE(first.size(), 4u);
    // After the delimiter a decoder needs SPS (7) and PPS (8) before the IDR slice (5) that refers
    // to them.
    EXPECT_EQ(first[1].type, 7);
    EXPECT_EQ(first[2].type, 8);
    EXPECT_EQ(first[3].type, 5);
}

TEST(X264WrapperEncode, X264ItselfWritesShortStartCodesThatTheWrapperLengthens) {
    // The reason for the rewriting above: x264 gives SEI and the slices after a delimiter 00 00 01.
    x264_param_t p;
    x264_param_default(&p);
    p.i_width = 320;
    p.i_height = 240;
    p.i_threads = 1;
    p.b_aud = 1;
    p.i_log_level = X264_LOG_NONE;
    x264_t* encoder = x264_encoder_open(&p);
    ASSERT_NE(encoder, nullptr);
    av_picture* q = picture_from(synthetic_image(320, 240, 0), fourcc_i420);
    x264_picture_t in;
    // Only resets the header. The planes set below are borrowed from q, so q is freed by its own
    // function and x264_picture_clean must not be called on this picture.
    x264_picture_init(&in);
    in.img.i_csp = X264_CSP_I420;
    in.img.i_plane = 3;
    for (int i = 0; i < 3; ++i) {
        in.img.plane[i] = q->planes[i];
        in.img.i_stride[i] = q->strides[i];
    }
    x264_picture_t out;
    x264_nal_t* nals = nullptr;
    int count = 0;
    int short_codes = 0;
    x264_encoder_encode(encoder, &nals, &count, &in, &out);
    // The single picture is usually held in the lookahead, so null input flushes it. The loop
    // stops at the first output because the NAL array belongs to the encoder and is valid only
    // until the next encode call.
    while (x264_encoder_delayed_frames(encoder) > 0 && count == 0) {
        x264_encoder_encode(encoder, &nals, &count, nullptr, &out);
    }
    for (int i = 0; i < count; ++i) {
        short_codes += nals[i].b_long_startcode == 0;
    }
    EXPECT_GT(short_codes, 0);
    x264_encoder_close(encoder);
    free_picture(q);
}

TEST(X264WrapperEncode, ErrorsAndAnEmptyDrain) {
    settings_block s;
    wrapper_ptr w(x264_wrapper_open(320, 240, 25, 50, 800000, 0.3f, s.words));
    ASSERT_NE(w, nullptr);
    std::vector<uint8_t> buffer(320 * 240 * 3);
    int64_t pts = 0;
    int64_t dts = 0;
    int type = 0;
    const int capacity = static_cast<int>(buffer.size());
    // Draining before any picture was given is not an error, it just yields nothing.
    EXPECT_EQ(x264_wrapper_drain(w.get(), buffer.data(), capacity, &pts, &dts, &type, 0), 0);
    av_picture* rv32 = create_av_picture(320, 240, fourcc_rv32);
    // -2 stands for a picture format that the wrapper does not take, and -1 below for a missing
    // wrapper or picture.
    EXPECT_EQ(x264_wrapper_encode(w.get(), rv32, buffer.data(), capacity, &pts, &dts, &type, 0), -2);
    free_picture(rv32);
    EXPECT_EQ(x264_wrapper_encode(w.get(), nullptr, buffer.data(), capacity, &pts, &dts, &type, 0), -1);
    EXPECT_EQ(x264_wrapper_encode(nullptr, nullptr, buffer.data(), capacity, &pts, &dts, &type, 0), -1);
    // The first output (delimiter, SPS, PPS, IDR slice) cannot fit in 10 bytes.
    av_picture* q = picture_from(synthetic_image(320, 240, 0), fourcc_i420);
    int result = 0;
    // The capacity can only be exceeded once there is output, and the lookahead may swallow many
    // pictures first, so the same one is sent until the result is no longer 0.
    for (int i = 0; i < 60 && result == 0; ++i) {
        result = x264_wrapper_encode(w.get(), q, buffer.data(), 10, &pts, &dts, &type, 0);
    }
    EXPECT_EQ(result, -3);
    free_picture(q);
}

TEST(X264WrapperEncode, Rv24IsReadBottomUpWithFullRangeColours) {
    settings_block s;
    wrapper_ptr w(x264_wrapper_open(32, 32, 25, 50, 300000, 0.3f, s.words));
    ASSERT_NE(w, nullptr);
    av_picture* q = create_av_picture(32, 32, fourcc_rv24);  // black
    // The last stored row is white: it is the top row of the picture.
    std::memset(q->planes[0] + 31 * q->strides[0], 0xFF, static_cast<size_t>(q->strides[0]));
    std::vector<uint8_t> buffer(32 * 32 * 3);
    int64_t pts = 0;
    int64_t dts = 0;
    int type = 0;
    // Zero is accepted: the test looks at the converted picture, which is there even when x264 has
    // not yet put out a frame.
    ASSERT_GE(x264_wrapper_encode(w.get(), q, buffer.data(), static_cast<int>(buffer.size()), &pts, &dts, &type, 0), 0);
    // The converted picture is laid out as I420 without gaps: 32 * 32 = 1024 luma bytes, then 16 *
    // 16 = 256 bytes each of U and V.
    const uint8_t* y = w->rgb_block;
    const uint8_t* u = y + 32 * 32;
    const uint8_t* v = u + 16 * 16;
    for (int x = 0; x < 32; ++x) {
        // Full range puts white near 255 and black at 0; limited range would give 235 and 16.
        // White in row 0 and black in row 31 prove the vertical flip.
        EXPECT_GE(y[x], 254) << x;
        EXPECT_EQ(y[32 + x], 0) << x;
        EXPECT_EQ(y[31 * 32 + x], 0) << x;
    }
    // The first 16 chroma samples are skipped because they cover luma rows 0 and 1, one white and
    // one black.
    for (int i = 16; i < 256; ++i) {  // chroma rows 1 to 15: black, 127.49... truncated
        EXPECT_EQ(u[i], 127) << i;
        EXPECT_EQ(v[i], 127) << i;
    }
    free_picture(q);
}

TEST(X264WrapperEncode, TwoPassStatisticsGoToTheNamedFile) {
    testing::temp_folder folder;
    ASSERT_TRUE(folder.ok());
    const std::string stats = folder.file("pass.log");
    {
        settings_block s;
        s.words[H264ENC_TWO_PASS] = 1;
        s.words[H264ENC_STAT_FILE] = reinterpret_cast<zorv_word>(stats.c_str());
        // This wrapper must be closed before the file is looked at: x264 collects statistics under
        // a temporary name and renames the file when the encoder closes.
        wrapper_ptr w(x264_wrapper_open(320, 240, 25, 50, 800000, 0.3f, s.words));
        ASSERT_NE(w, nullptr);
        EXPECT_EQ(encode_all(w.get(), 10).size(), 10u);
    }
    ASSERT_TRUE(std::filesystem::exists(stats));
    EXPECT_GT(std::filesystem::file_size(stats), 0u);
    settings_block s;
    s.words[H264ENC_TWO_PASS] = 2;
    s.words[H264ENC_STAT_FILE] = reinterpret_cast<zorv_word>(stats.c_str());
    // Opened with the same size, rates and interval as the first pass, since x264 compares options
    // recorded in the statistics with those of the second.
    wrapper_ptr second(x264_wrapper_open(320, 240, 25, 50, 800000, 0.3f, s.words));
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(in_force(second.get()).rc.b_stat_read, 1);
}

TEST(X264WrapperDump, LayoutOfTheParameterDump) {
    settings_block s;
    s.words[H264ENC_DUMP] = 2;
    ::testing::internal::CaptureStdout();
    wrapper_ptr w(x264_wrapper_open(320, 240, 25, 50, 800000, 0.3f, s.words));
    // Fetched before the assertion, so that standard output is restored even if the open failed.
    const std::string text = ::testing::internal::GetCapturedStdout();
    ASSERT_NE(w, nullptr);
    // Searching backwards from position 0 can match only there, which makes this a test of the
    // prefix.
    EXPECT_EQ(text.rfind("\n==================\ncpu                  = 0x", 0), 0u) << text.substr(0, 80);
    // Pieces that span line breaks pin the order and the spacing of neighbouring sections. Values
    // that depend on the x264 build or the machine are cut off after the equals sign.
    const char* pieces[] = {
        "i_threads            = 1\n",
        "i_sync_lookahead     = ",
        "i_nal_hrd            = 0\n\nvui {\n  i_sar_width          = 1\n",
        "  i_chroma_loc         = 0\n}\n\ni_frame_reference    = ",
        "i_cqm_preset         = 0\n\nanalyse {\n  intra                = 0x",
        "  i_luma_deadzone      = 21/11\n",
        "rc {\n  i_rc_method          = 2\n",
        "  f_rate_tolerance     = 0.300000\n",
        "crop_rect {\n  i_left               = 0\n",
        "i_fps_num            = 25\n",
        "i_slice_count        = 0\n==================\n\nh264::bframe_delay_time=7200\n\n",
    };
    for (const char* piece : pieces) {
        EXPECT_NE(text.find(piece), std::string::npos) << piece;
    }
}

}  // namespace
}  // namespace zorv
