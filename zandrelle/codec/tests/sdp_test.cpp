/*
 * Checks the builders of SDP media sections and of the AAC configuration bytes, by comparing whole
 * texts and by asking libavcodec for the same bytes. A part is filled with stream type, rates and
 * parameter sets, a builder is called on it, and the text is read from the part's sdp member.
 * Input that cannot be described has to leave that text empty. The bandwidth line follows one rule
 * in both video and audio sections, so its limit of 1000 bits per second appears in several
 * tables.
 */
#include "zandrelle/codec/sdp.h"

#include <gtest/gtest.h>

#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
}

#include "zandrelle/base/tests/trace_capture.h"

namespace zorv {
namespace {

void set_bytes(byte_buffer& buffer, const std::vector<uint8_t>& bytes) {
    // Setting the length to 0 first makes the buffer hold exactly the new bytes. An empty list
    // therefore stands for a missing parameter set.
    buffer.length = 0;
    buffer.write_at(bytes.data(), static_cast<unsigned>(bytes.size()), 0);
}

// The parts of the example stream: an SPS beginning 67 42 C0 1F and a PPS.
struct video_fixture {
    video_part v;
    video_fixture() {
        v.stream_type = STREAM_TYPE_H264;
        v.width = 640;
        v.height = 480;
        v.bitrate = 800000;
        v.bframe_delay = 7200;
        // Bytes 1 to 3 of the SPS (42 C0 1F) become the profile-level-id in the expected text.
        set_bytes(v.sps, {0x67, 0x42, 0xC0, 0x1F, 0xDA, 0x02, 0x80, 0xF6, 0x80});
        set_bytes(v.pps, {0x68, 0xCE, 0x3C, 0x80});
    }
};

TEST(VideoSdp, ExampleSectionByteForByte) {
    video_fixture f;
    // The capture has to exist before the build, because the builder traces the section as it
    // makes it.
    testing::trace_capture capture(4);
    build_video_sdp(f.v);
    // sprop-parameter-sets: "base64" of the two sets (GNU coreutils).
    const std::string expected =
        "m=video 0 RTP/AVP 96\r\n"
        "b=AS:800\r\n"
        "a=mpeg4-esid:201\r\n"
        "a=control:trackID=2\r\n"
        "a=rtpmap:96 H264/90000\r\n"
        "a=fmtp:96 profile-level-id=42C01F; sprop-parameter-sets=Z0LAH9oCgPaA,aM48gA==; packetization-mode=1\r\n"
        "a=cliprect:0,0,480,640\r\n"
        "a=x-bframedelaytime:7200\r\n";
    // The clip rectangle has the height before the width, 480,640 for a picture of 640x480.
    EXPECT_EQ(f.v.sdp, expected);
    EXPECT_EQ(capture.text(), "\nvideo SDP = {\n" + expected + "}\n\n");
}

TEST(VideoSdp, OptionalLinesAndMissingParameterSets) {
    struct Case {
        const char* name;
        int width, bitrate;
        int64_t delay;
        std::vector<uint8_t> sps, pps;
        bool built;
        bool bandwidth, clip, delay_line;
    };
    // The set is just long enough to give a profile-level-id, 640033. The row with three bytes
    // lacks the last of them, so no section is built.
    const std::vector<uint8_t> sps = {0x67, 0x64, 0x00, 0x33};
    const std::vector<uint8_t> pps = {0x68, 0xEB};
    const Case cases[] = {
        {"bitrate 1000", 640, 1000, 7200, sps, pps, true, false, true, true},
        {"bitrate 1001", 640, 1001, 7200, sps, pps, true, true, true, true},
        {"width 0", 0, 800000, 7200, sps, pps, true, true, false, true},
        {"no delay", 640, 800000, 0, sps, pps, true, true, true, false},
        {"no PPS", 640, 800000, 7200, sps, {}, false, false, false, false},
        {"no SPS", 640, 800000, 7200, {}, pps, false, false, false, false},
        {"SPS without level", 640, 800000, 7200, {0x67, 0x64, 0x00}, pps, false, false, false, false},
    };
    for (const auto& c : cases) {
        video_part v;
        v.stream_type = STREAM_TYPE_H264;
        v.width = c.width;
        v.height = 480;
        v.bitrate = c.bitrate;
        v.bframe_delay = c.delay;
        set_bytes(v.sps, c.sps);
        set_bytes(v.pps, c.pps);
        build_video_sdp(v);
        EXPECT_EQ(!v.sdp.empty(), c.built) << c.name;
        // For a refused part the empty text is the whole expectation, and the last three columns
        // do not count.
        if (!c.built) {
            continue;
        }
        EXPECT_NE(v.sdp.find("profile-level-id=640033;"), std::string::npos) << c.name;
        EXPECT_EQ(v.sdp.find("b=AS:") != std::string::npos, c.bandwidth) << c.name;
        EXPECT_EQ(v.sdp.find("a=cliprect:") != std::string::npos, c.clip) << c.name;
        EXPECT_EQ(v.sdp.find("a=x-bframedelaytime:") != std::string::npos, c.delay_line) << c.name;
    }
}

TEST(SdpBandwidth, LineOnlyAbove1000BitsPerSecond) {
    EXPECT_EQ(sdp_bandwidth_line(0), "");
    EXPECT_EQ(sdp_bandwidth_line(1000), "");
    // The rate is divided by 1000 and the fraction dropped, so 1001 gives 1.
    EXPECT_EQ(sdp_bandwidth_line(1001), "b=AS:1\r\n");
    EXPECT_EQ(sdp_bandwidth_line(128000), "b=AS:128\r\n");
}

// The first two bytes of the AudioSpecificConfig that libavcodec's own AAC-LC encoder writes for
// the rate and channel count (object type, frequency index, channel configuration, three zero bits).
std::vector<uint8_t> libavcodec_config(int rate, int channels) {
    av_log_set_level(AV_LOG_QUIET);
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_AAC);
    AVCodecContext* context = avcodec_alloc_context3(codec);
    context->sample_rate = rate;
    av_channel_layout_default(&context->ch_layout, channels);
    context->sample_fmt = AV_SAMPLE_FMT_FLTP;
    context->bit_rate = 32000;
    // With this flag the encoder puts its configuration into extradata instead of the stream. It
    // has to be set before avcodec_open2, like the fields above.
    context->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    std::vector<uint8_t> config;
    // When the encoder does not open or gives fewer than two bytes, the empty result makes the
    // caller's comparison fail.
    if (avcodec_open2(context, codec, nullptr) == 0 && context->extradata_size >= 2) {
        config.assign(context->extradata, context->extradata + 2);
    }
    // This also frees extradata, which is why the two bytes were copied out before.
    avcodec_free_context(&context);
    return config;
}

TEST(AacConfig, BytesAndLatmConfigPerRate) {
    struct Case {
        int rate, channels;
        uint8_t config[2];
        const char* latm;
    } cases[] = {
        {44100, 2, {0x12, 0x10}, "config=400024203FC0"},
        {48000, 1, {0x11, 0x88}, "config=400023103FC0"},
        {8000, 1, {0x15, 0x88}, "config=40002B103FC0"},
        {96000, 2, {0x10, 0x10}, "config=400020203FC0"},
        {22050, 2, {0x13, 0x90}, "config=400027203FC0"},
    };
    for (const auto& c : cases) {
        audio_part a;
        a.stream_type = STREAM_TYPE_AAC;
        a.sample_rate = c.rate;
        a.channels = c.channels;
        a.bitrate = 64000;
        ASSERT_EQ(build_aac_config(a), 0) << c.rate;
        ASSERT_EQ(a.aac_config.length, 2) << c.rate;
        EXPECT_EQ(a.aac_config.data[0], c.config[0]) << c.rate;
        EXPECT_EQ(a.aac_config.data[1], c.config[1]) << c.rate;
        // For 44100 Hz stereo the fields are 00010 (object type 2), 0100 (index 4), 0010 (two
        // channels) and 000, which together make 12 10.
        EXPECT_EQ(std::vector<uint8_t>(a.aac_config.data, a.aac_config.data + 2), libavcodec_config(c.rate, c.channels))
            << c.rate;
        ASSERT_EQ(build_audio_sdp(a), 0);
        // The two bytes appear in the LATM text moved left by one bit: 0x1210 becomes 2420 and
        // 0x1188 becomes 2310, between 4000 and 3FC0.
        EXPECT_NE(a.sdp.find(c.latm), std::string::npos) << a.sdp;
    }
}

TEST(AacConfig, RateWithoutIndexIsRefused) {
    // A rate near a listed one is not rounded to it: 44000 is refused although 44100 has an index.
    for (int rate : {44000, 50000, 0}) {
        audio_part a;
        a.stream_type = STREAM_TYPE_AAC;
        a.sample_rate = rate;
        a.channels = 2;
        EXPECT_EQ(build_aac_config(a), -1) << rate;
        EXPECT_EQ(a.aac_config.length, 0) << rate;
        EXPECT_EQ(build_audio_sdp(a), -1) << rate;
        EXPECT_EQ(a.sdp, "") << rate;
    }
    audio_part amr;
    amr.stream_type = STREAM_TYPE_AMR;
    // 8000 Hz is accepted for AAC above, so the refusal here comes from the stream type.
    amr.sample_rate = 8000;
    EXPECT_EQ(build_aac_config(amr), -1);
}

TEST(AudioSdp, SectionsByteForByte) {
    struct Case {
        int stream_type, rate, channels, bitrate;
        const char* expected;
    } cases[] = {
        {STREAM_TYPE_AAC, 44100, 2, 128000,
         "m=audio 0 RTP/AVP 97\r\nb=AS:128\r\na=mpeg4-esid:101\r\na=control:trackID=1\r\n"
         "a=rtpmap:97 MP4A-LATM/44100/2\r\n"
         "a=fmtp:97 profile-level-id=15; object=2; cpresent=0; config=400024203FC0\r\n"},
        {STREAM_TYPE_AMR, 8000, 1, 12200,
         "m=audio 0 RTP/AVP 97\r\nb=AS:12\r\na=mpeg4-esid:101\r\na=control:trackID=1\r\n"
         "a=rtpmap:97 AMR/8000/1\r\na=fmtp:97 octet-align=1\r\n"},
        // AMR-NB announced at its own 8000 Hz clock whatever rate was asked for.
        {STREAM_TYPE_AMR, 16000, 1, 1000,
         "m=audio 0 RTP/AVP 97\r\na=mpeg4-esid:101\r\na=control:trackID=1\r\n"
         "a=rtpmap:97 AMR/8000/1\r\na=fmtp:97 octet-align=1\r\n"},
    };
    for (const auto& c : cases) {
        audio_part a;
        a.stream_type = c.stream_type;
        a.sample_rate = c.rate;
        a.channels = c.channels;
        a.bitrate = c.bitrate;
        // build_aac_config is not called first, yet the AAC row expects its config text, so
        // build_audio_sdp has to make the bytes itself.
        EXPECT_EQ(build_audio_sdp(a), 0);
        EXPECT_EQ(a.sdp, c.expected);
    }
    audio_part wma;
    wma.stream_type = STREAM_TYPE_WMA;
    // The rate is one that AAC accepts, so only the stream type can cause the refusal.
    wma.sample_rate = 44100;
    EXPECT_EQ(build_audio_sdp(wma), -1);
    EXPECT_EQ(wma.sdp, "");
}

}  // namespace
}  // namespace zorv
