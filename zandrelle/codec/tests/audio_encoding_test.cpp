// The audio encoder: opening, first-block sizing, refused blocks, channel adaptation, framing,
// stamps, delivery and failures.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/audio_signal.h"
#include "tests/support/peer_programs.h"
#include "tests/support/video_record.h"
#include "zandrelle/base/tests/trace_capture.h"
#include "zandrelle/codec/aac_wrapper.h"
#include "zandrelle/codec/tests/audio_encoder_test_support.h"

namespace zorv {
namespace {

using testing::audio_record;
using testing::make_sine;
using testing::packet_log;
using testing::pcm_spy;
using testing::video_record;

// The reference points into the encoder behind the handle, so the tests read its fields before
// they stop it. It is const; the one test that changes the audio part goes through to_encoder
// itself.
const audio_part& audio_of(zorv_encoder* handle) { return to_encoder(handle)->audio; }

// The configuration the AAC codec runs with.
faacEncConfiguration applied(zorv_encoder* handle) {
    // The cast is unchecked, so the handle must belong to an open AAC encoder; an AMR one has
    // another codec behind the pointer. The configuration is returned by value and stays readable
    // after the encoder is stopped.
    const auto* w = static_cast<const aac_wrapper*>(audio_of(handle).codec);
    return *faacEncGetCurrentConfiguration(w->encoder);
}

// Plain, case-sensitive substring search. An expected part that is to match a whole trace line
// therefore carries its own "\n" at the end, and at the front where the start of the line matters.
bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// ---- open ----------------------------------------------------------------------------------------

TEST(AudioEncoderOpen, RefusedRecordsGiveNullWithTheirTrace) {
    // The rows sit just outside what open takes: 7999 Hz and 999 b/s are refused here, while other
    // tests open encoders at 8000 Hz and 1000 b/s. Each row breaks one condition, so a lost check
    // shows up under its own name.
    struct refused {
        const char* name;
        int stream_type, rate, channels, bitrate;
        const char* failure;  // the line that says why, or null when open says nothing more
    } cases[] = {
        {"WMA has no encoder and no trace", STREAM_TYPE_WMA, 44100, 2, 128000, nullptr},
        {"MPEG-1 audio", STREAM_TYPE_MPEG1_AUDIO, 44100, 2, 128000, "!anyenc::no encoder found, streamtype=3\n"},
        {"H.264 is video", STREAM_TYPE_H264, 44100, 2, 128000, "!anyenc::no encoder found, streamtype=27\n"},
        {"rate 7999", STREAM_TYPE_AAC, 7999, 2, 128000, nullptr},
        {"no channels", STREAM_TYPE_AAC, 44100, 0, 128000, nullptr},
        {"bitrate 999", STREAM_TYPE_AAC, 44100, 2, 999, nullptr},
        {"AMR-NB bitrate 999", STREAM_TYPE_AMR, 8000, 1, 999, nullptr},
        {"AAC with three channels", STREAM_TYPE_AAC, 44100, 3, 128000, "aac_init_encoder() err\n"},
        {"AAC at a rate without an ADTS index", STREAM_TYPE_AAC, 44000, 2, 128000, "aac_init_encoder() err\n"},
        {"AMR-NB at 16000 Hz", STREAM_TYPE_AMR, 16000, 1, 12200,
         "!anyenc::AMR-NB takes 8000 Hz mono only, samplerate=16000, channels=1\n"},
        {"AMR-NB in stereo", STREAM_TYPE_AMR, 8000, 2, 12200,
         "!anyenc::AMR-NB takes 8000 Hz mono only, samplerate=8000, channels=2\n"},
    };
    for (const auto& c : cases) {
        // A new capture for each case, made before the open, so that a line traced by an earlier
        // case can't satisfy this one.
        testing::trace_capture capture(3);
        audio_record r(c.stream_type, c.rate, c.channels, c.bitrate);
        EXPECT_EQ(zorv_open_audioencoder(r.words), nullptr) << c.name;
        const std::string text = capture.text();
        // Both trace lines are matched as one string, so they must be adjacent and show the values
        // as given. They are expected for refused records too, which means that they are written
        // before the arguments are judged.
        EXPECT_TRUE(contains(text, "\nanyenc::create_audio_encoder::streamtype=" + std::to_string(c.stream_type) +
                                       "\nanyenc::samplerate=" + std::to_string(c.rate) +
                                       ", channels=" + std::to_string(c.channels) +
                                       ", bitrate=" + std::to_string(c.bitrate) + ", batch=0\n"))
            << c.name << "\n"
            << text;
        if (c.failure != nullptr) {
            EXPECT_TRUE(contains(text, c.failure)) << c.name << "\n" << text;
        } else {
            // These rows are refused without a reason in the trace. The leading space in " err"
            // matches the tail of "aac_init_encoder() err", so the codec must not have been tried
            // and failed either.
            EXPECT_FALSE(contains(text, "no encoder found")) << c.name;
            EXPECT_FALSE(contains(text, " err")) << c.name;
        }
        // A codec that had been opened would write its own "del audioenc" block between these
        // braces, as the stop in OpenEncoderDescribesItsStream shows. The empty pair proves that a
        // refused open deletes the half-made encoder and leaves no codec behind.
        EXPECT_TRUE(contains(text, "del any_encoder {\n} ENC\n")) << c.name << ": deleted, with no codec to close";
    }
    EXPECT_EQ(zorv_open_audioencoder(nullptr), nullptr);
}

TEST(AudioEncoderOpen, AacBitrateSetsTheBandwidthAndIsCapped) {
    // The class follows the whole bitrate, not the share of a channel: 24000 b/s in stereo (12000
    // each) gives 7441, while 20000 b/s in mono gives 4961. It is chosen before the cap: 300000
    // b/s at 11025 Hz is kept as 32000, which alone would be class 7441, yet the class stays -1.
    // With -1 the bandwidth comes from the table.
    struct bitrate_case {
        int rate, channels, bitrate;
        int bandwidth_class, kept_bitrate;
        // The kept bitrate divided by the channels in whole numbers, so 23999 in stereo becomes
        // 11999. It is the codec's own setting, which counts per channel, while the encoder keeps
        // the total.
        unsigned long per_channel;
        // Equals the class unless that is -1. For 96000 Hz mono, 130000 * 44100 / 96000 = 59718
        // falls in the row for 68000, whose 16000 Hz is scaled back: 16000 * 96000 / 44100 =
        // 34829. Zero means that the table had no row.
        unsigned bandwidth;  // what the codec was given
    } cases[] = {
        {44100, 2, 23999, 4961, 23999, 11999, 4961},
        {44100, 2, 24000, 7441, 24000, 12000, 7441},
        {44100, 2, 32000, 7441, 32000, 16000, 7441},
        {44100, 2, 32001, 9922, 32001, 16000, 9922},
        {44100, 2, 64000, 9922, 64000, 32000, 9922},
        {44100, 2, 64001, 14883, 64001, 32000, 14883},
        {44100, 2, 128000, 14883, 128000, 64000, 14883},
        {44100, 2, 128001, -1, 128001, 64000, 16000},   // from the table: 64000 b/s per channel, row 68000
        {44100, 1, 128001, -1, 128001, 128001, 0},      // beyond the table (32-bit arithmetic gave 6000)
        {96000, 1, 130000, -1, 130000, 130000, 34829},  // 59718 scaled: row 68000 (32 bits: 6530)
        {44100, 2, 300000, -1, 256000, 128000, 0},
        {11025, 2, 300000, -1, 32000, 16000, 4000},  // capped below 12000 Hz; 64000 scaled: row 68000
        {11025, 1, 20000, 4961, 20000, 20000, 4961},
    };
    for (const auto& c : cases) {
        audio_record r(STREAM_TYPE_AAC, c.rate, c.channels, c.bitrate);
        zorv_encoder* e = zorv_open_audioencoder(r.words);
        ASSERT_NE(e, nullptr) << c.rate << "/" << c.channels << "/" << c.bitrate;
        const std::string name = std::to_string(c.bitrate) + " b/s at " + std::to_string(c.rate) + " Hz, " +
                                 std::to_string(c.channels) + " channels";
        EXPECT_EQ(audio_of(e).aac_bandwidth, c.bandwidth_class) << name;
        EXPECT_EQ(audio_of(e).bitrate, c.kept_bitrate) << name;
        // Read back from the codec rather than from the encoder's fields, so this shows what the
        // codec accepted and not merely what it was asked for.
        const faacEncConfiguration k = applied(e);
        EXPECT_EQ(k.bitRate, c.per_channel) << name;
        EXPECT_EQ(k.bandWidth, c.bandwidth) << name;
        // From here to the output format the values are the same for all rows: neither bitrate,
        // rate nor channels may change the profile or the coding tools.
        EXPECT_EQ(k.mpegVersion, unsigned{FAAC_MPEG4}) << name;
        EXPECT_EQ(k.aacObjectType, unsigned{FAAC_OBJECT_LOW}) << name;
        EXPECT_EQ(k.allowMidside, 1u) << name;
        EXPECT_EQ(k.useTns, 0u) << name;
        EXPECT_EQ(k.useLfe, 1u) << name;
        // ADTS puts a header on each frame, which is why tests can join the packets end to end and
        // hand them to ffmpeg as a playable file.
        EXPECT_EQ(k.outputFormat, unsigned{FAAC_OUTPUT_ADTS}) << name;
        zorv_stop_audioencoder(e, r.words);
    }
}

TEST(AudioEncoderOpen, BandwidthTableRowsAndScaling) {
    // A bitrate takes the first row that is not below it: 10000 gives 1500, and 10001 already
    // moves on to 2000. Rows are for 44100 Hz, so other rates are scaled to it and the bandwidth
    // scaled back: 38000 at 22050 Hz looks up 76000, finds 20000 and returns 10000. Above 76000
    // the answer is 0, and so it is for a rate of 0, which must not be divided by.
    struct row_case {
        unsigned long per_channel, rate;
        unsigned bandwidth;
    } cases[] = {
        {10000, 44100, 1500},   {10001, 44100, 2000},  {17460, 44100, 3000},
        {25960, 44100, 3800},   {40000, 44100, 6000},  {68000, 44100, 16000},
        {76000, 44100, 20000},  {76001, 44100, 0},     {200000, 48000, 0},
        {1000, 0, 0},
        {38000, 22050, 10000},  // 76000 at 44100, scaled to half the rate
        {97392, 44100, 0},      // the first bitrate whose product with 44100 needs more than 32 bits
    };
    for (const auto& c : cases) {
        // The product has to be formed in more than 32 bits. For 97392 it is 4294987200; wrapped,
        // it would leave 19904, which divided by 44100 is 0 and would pick the lowest row instead
        // of none.
        EXPECT_EQ(aac_table_bandwidth(c.per_channel, c.rate), c.bandwidth) << c.per_channel << " at " << c.rate;
    }
}

TEST(AudioEncoderOpen, AmrModeFromTheBitrate) {
    const struct {
        // The mode is the highest one whose bitrate does not exceed the request: 10199 stays in
        // mode 5 and 10200 starts mode 6. Requests below the lowest mode still get mode 0, and
        // those above 12200 get mode 7, so a bitrate that passes open always has a mode.
        int bitrate, mode;
    } cases[] = {{1000, 0}, {4000, 0},  {5149, 0},  {5150, 1},  {5900, 2},  {6700, 3}, {7400, 4},
                 {7950, 5}, {10199, 5}, {10200, 6}, {12199, 6}, {12200, 7}, {64000, 7}};
    for (const auto& c : cases) {
        // Made before the open because the lines checked below are written while the encoder
        // opens.
        testing::trace_capture capture(3);
        audio_record r(STREAM_TYPE_AMR, 8000, 1, c.bitrate);
        zorv_encoder* e = zorv_open_audioencoder(r.words);
        ASSERT_NE(e, nullptr) << c.bitrate;
        EXPECT_EQ(audio_of(e).amr_mode, c.mode) << c.bitrate;
        // The sizes do not depend on the mode: a frame is 160 samples, 20 ms at 8000 Hz, for the
        // lowest bitrate as for the highest.
        EXPECT_TRUE(contains(capture.text(), "amrenc::encmode=" + std::to_string(c.mode) +
                                                 ", sampleunit=160, bitsize=32, framedura=20\n"))
            << capture.text();
        EXPECT_TRUE(contains(capture.text(), "!anyenc::open encoder(AMR) success\n\n"));
        zorv_stop_audioencoder(e, nullptr);
    }
}

TEST(AudioEncoderOpen, OpenEncoderDescribesItsStream) {
    struct description_case {
        int stream_type, rate, channels, bitrate;
        std::vector<uint8_t> config;
        const char* sdp_lines;
        // sampleunit counts values over all channels, so a 1024-sample AAC frame is 2048 in stereo
        // and 1024 in mono; bitsize doubles with the channels in the same way. framedura is cut to
        // whole milliseconds: 1024 / 44100 s is 23.2 ms and shows as 23.
        const char* sizes;  // the open trace's figures
    } cases[] = {
        {STREAM_TYPE_AAC,
         44100,
         2,
         128000,
         {0x12, 0x10},
         "a=rtpmap:97 MP4A-LATM/44100/2\r\na=fmtp:97 profile-level-id=15; object=2; cpresent=0; "
         "config=400024203FC0\r\n",
         "anyenc::sampleunit=2048, bitsize=1536, framedura=23\n"},
        {STREAM_TYPE_AAC,
         48000,
         1,
         64000,
         {0x11, 0x88},
         "a=rtpmap:97 MP4A-LATM/48000/1\r\na=fmtp:97 profile-level-id=15; object=2; cpresent=0; "
         "config=400023103FC0\r\n",
         "anyenc::sampleunit=1024, bitsize=768, framedura=21\n"},
        {STREAM_TYPE_AMR,
         8000,
         1,
         12200,
         {},
         "a=rtpmap:97 AMR/8000/1\r\na=fmtp:97 octet-align=1\r\n",
         "amrenc::encmode=7, sampleunit=160, bitsize=32, framedura=20\n"},
    };
    for (const auto& c : cases) {
        // Lives until the end of the case, since it has to catch both the open's figures and the
        // deletion traced by the stop.
        testing::trace_capture capture(3);
        audio_record r(c.stream_type, c.rate, c.channels, c.bitrate);
        zorv_encoder* e = zorv_open_audioencoder(r.words);
        ASSERT_NE(e, nullptr);
        byte_buffer config;
        any_encoder::get_aac_config(to_encoder(e), &config);
        // AMR-NB has no such configuration: its row expects an empty vector, so the length must be
        // 0 rather than some default bytes.
        EXPECT_EQ(std::vector<uint8_t>(config.data, config.data + config.length), c.config) << c.rate;
        std::string sdp;
        any_encoder::get_sdp(1, to_encoder(e), &sdp);
        EXPECT_TRUE(contains(sdp, c.sdp_lines)) << sdp;
        // The SDP gives the bandwidth in whole kilobits, rounded down: 12200 b/s is written as 12.
        EXPECT_TRUE(contains(sdp, "b=AS:" + std::to_string(c.bitrate / 1000) + "\r\n")) << sdp;
        EXPECT_TRUE(contains(capture.text(), c.sizes)) << capture.text();
        header_item_list items;
        any_encoder::add_header_items(1, to_encoder(e), &items);
        // Fatal, because the lines below index the list. The order is part of what is tested:
        // stream type, channels, rate, bitrate.
        ASSERT_EQ(items.size(), 4u);
        EXPECT_EQ(items[0]->value, c.stream_type);
        EXPECT_EQ(items[1]->value, c.channels);
        EXPECT_EQ(items[2]->value, c.rate);
        EXPECT_EQ(items[3]->value, c.bitrate);
        zorv_stop_audioencoder(e, r.words);
        // The codec closes inside the encoder's own block.
        EXPECT_TRUE(contains(capture.text(), "del any_encoder {\n    del audioenc {\n    } AE\n} ENC\n"))
            << capture.text();
    }
    // Stopping a null handle, with a null record as well, must be harmless; callers need no check
    // of their own.
    zorv_stop_audioencoder(nullptr, nullptr);
}

// ---- the first block ---------------------------------------------------------------------------

TEST(AudioEncoderSizing, FirstBlockSizesTheResamplerTheRingsAndTheBuffers) {
    // length is in bytes and may differ from a codec frame. The unit and its output keep the ratio
    // of the rates: 48000 to 44100 is 160 to 147, so 1440 gives 1440 * 147 / 160 = 1323. Where the
    // ratio does not divide the unit the output is rounded down: 959 * 2 / 3 is 639.
    struct sizing_case {
        const char* name;
        int stream_type, rate, channels;  // the encoder's
        int block_rate, block_channels, length;
        int unit, output_unit;  // the resampler's; 0: none
        // Where nothing is resampled and the channels agree, this comes to four times the block:
        // 4096 bytes give 16384 and 640 give 2560.
        unsigned pcm_size;      // 0: only the invariants below
        const char* trace;      // a line the sizing writes, or null
    } cases[] = {
        {"same rate and channels", STREAM_TYPE_AAC, 44100, 2, 44100, 2, 4096, 0, 0, 16384, "pcmsize=16384"},
        {"48000 mono into 44100 mono", STREAM_TYPE_AAC, 44100, 1, 48000, 1, 1920, 1440, 1323, 11520,
         "!force bufunit 1440"},
        {"the main program's 40 ms block at 48000", STREAM_TYPE_AAC, 44100, 2, 48000, 2, 7680, 4320, 3969, 34560,
         "!force bufunit 4320"},
        {"an integer ratio grows the unit to whole groups", STREAM_TYPE_AAC, 16000, 1, 48000, 1, 1000, 1500, 500, 12000,
         "change sampleunit to 1500"},
        {"a long block gets 2048 per ratio step", STREAM_TYPE_AAC, 16000, 1, 48000, 1, 20000, 6144, 2048, 80000,
         nullptr},
        {"32000 from 48000: a unit whose output is rounded down", STREAM_TYPE_AAC, 32000, 1, 48000, 1, 1920, 959, 639,
         8192, "!force bufunit 959"},
        {"8000 up to 48000: the rings take the steps' output", STREAM_TYPE_AAC, 48000, 1, 8000, 1, 320, 160, 960, 0,
         nullptr},
        {"stereo block, mono encoder", STREAM_TYPE_AAC, 44100, 1, 44100, 2, 4096, 0, 0, 8192, "using left channel"},
        {"mono block, stereo encoder", STREAM_TYPE_AAC, 44100, 2, 44100, 1, 2048, 0, 0, 32768, nullptr},
        {"AMR-NB", STREAM_TYPE_AMR, 8000, 1, 8000, 1, 640, 0, 0, 2560, "pcmsize=2560"},
    };
    for (const auto& c : cases) {
        audio_record r(c.stream_type, c.rate, c.channels, c.stream_type == STREAM_TYPE_AMR ? 12200 : 64000);
        zorv_encoder* e = zorv_open_audioencoder(r.words);
        ASSERT_NE(e, nullptr) << c.name;
        std::vector<uint8_t> silence(static_cast<size_t>(c.length));
        // The record was opened with the encoder's own format; only this call tells the encoder
        // what the blocks really are. Sizing has to wait for it, as nothing before shows the
        // length or the input rate.
        r.block(silence.data(), c.length, c.block_channels, c.block_rate, 1000);
        // Started after the open, so the text holds only what the first block causes.
        testing::trace_capture capture(3);
        EXPECT_EQ(zorv_encode_audioframe(e, r.words), 0) << c.name;
        const audio_part& a = audio_of(e);
        EXPECT_EQ(a.init_state, 1) << c.name;
        EXPECT_EQ(a.first_input_rate, c.block_rate) << c.name;
        EXPECT_EQ(a.first_input_channels, c.block_channels) << c.name;
        // Equal rates must leave the resampler null, even where the channels differ; the channel
        // change needs none.
        if (c.unit == 0) {
            EXPECT_EQ(a.resampler, nullptr) << c.name;
        } else {
            ASSERT_NE(a.resampler, nullptr) << c.name;
            EXPECT_TRUE(a.resampler->ready()) << c.name;
            EXPECT_EQ(a.resampler->input_rate(), c.block_rate) << c.name;
            EXPECT_EQ(a.resampler->output_rate(), c.rate) << c.name;
            // The encoder's channels and not the block's: channels are adapted first, and the
            // resampler sees the result.
            EXPECT_EQ(a.resampler->channels(), c.channels) << c.name;
            EXPECT_EQ(a.resampler->input_unit(), c.unit) << c.name;
            EXPECT_EQ(a.resampler->output_unit(), c.output_unit) << c.name;
            // A step's whole output and an unfinished frame fit the frame ring twice over.
            EXPECT_GE(a.frame_ring.capacity, 2u * (2u * a.resampler->max_output() + 2u * a.sample_unit)) << c.name;
        }
        if (c.pcm_size != 0) {
            EXPECT_EQ(a.pcm_size, c.pcm_size) << c.name;
        }
        // Both rings and the PCM buffer hang on the one size, so a change to pcm_size moves them
        // together. Both rings are sized even when no resampler exists.
        EXPECT_EQ(a.frame_ring.capacity, 2 * a.pcm_size) << c.name;
        EXPECT_EQ(a.resampler_input.capacity, 2 * a.pcm_size) << c.name;
        EXPECT_EQ(a.pcm_unit.size(), a.pcm_size) << c.name;
        // The 32 bytes in front are the offset at which the codec's output starts;
        // max_output_bytes counts from there. Dropping them from the sum would let a full frame
        // run past the end.
        EXPECT_EQ(a.output_buffer.size(), static_cast<size_t>(32 + a.max_output_bytes)) << c.name;
        ASSERT_NE(a.regulariser, nullptr) << c.name;
        EXPECT_EQ(a.regulariser->sample_rate, static_cast<uint32_t>(c.rate)) << c.name;
        EXPECT_EQ(a.regulariser->channels, static_cast<uint32_t>(c.channels)) << c.name;
        EXPECT_EQ(a.regulariser->match_distance, 0u) << c.name;
        EXPECT_EQ(a.regulariser->check_interval, 32u) << c.name;
        EXPECT_STREQ(a.regulariser->name, "aenc.0") << c.name;
        const std::string text = capture.text();
        EXPECT_TRUE(contains(text, "any_encoder::audio::init {\n")) << c.name << "\n" << text;
        EXPECT_TRUE(contains(text, "pcmsize=" + std::to_string(a.pcm_size) + "\n")) << c.name << "\n" << text;
        if (c.trace != nullptr) {
            EXPECT_TRUE(contains(text, c.trace)) << c.name << "\n" << text;
        }
        // Later blocks keep the sizes.
        std::vector<uint8_t> longer(static_cast<size_t>(c.length) * 2);
        // Twice the first block, to show that sizing happens once: the block must be taken in full
        // with the buffers as they are.
        r.block(longer.data(), static_cast<zorv_word>(longer.size()), c.block_channels, c.block_rate, 1100);
        const unsigned size = a.pcm_size;
        EXPECT_EQ(zorv_encode_audioframe(e, r.words), 0) << c.name;
        EXPECT_EQ(a.pcm_size, size) << c.name;
        zorv_stop_audioencoder(e, r.words);
    }
}

// ---- refused blocks ----------------------------------------------------------------------------

// A stereo 44100 Hz AAC encoder that took one first block of two frames.
struct started_encoder {
    // The spy is used directly rather than through zorv_open_audioencoder, so tests can look at
    // the PCM and the frames it keeps.
    pcm_spy encoder;
    // The record holds the address of its own format block, so this struct must stay where it was
    // built; a copy would still point into the first one.
    audio_record r{STREAM_TYPE_AAC, 44100, 2, 128000};
    // 2148 sample frames are 8592 bytes: two codec frames of 4096 are cut and 400 bytes stay in
    // the ring. That remainder lets a test notice when a refused block adds or drops bytes.
    std::vector<int16_t> first = make_sine(44100, 2, 2048 + 100, {1000, 1000}, {0.5, 0.5});

    // EXPECT and not ASSERT: a fatal assertion returns from its function, which a constructor does
    // not allow. A failed start is therefore reported, but the test goes on.
    started_encoder() {
        EXPECT_TRUE(encoder.open_audio(r.words));
        r.block(first.data(), static_cast<zorv_word>(first.size() * 2), 2, 44100, 1000);
        EXPECT_EQ(encoder.encode_audio(r.words), 0);
    }
};

TEST(AudioEncoderBlocks, RefusedBlocksLeaveTheEncoderAsItWas) {
    std::vector<uint8_t> pcm(40000, 1);
    // Each row starts from the same running encoder, which takes stereo at 44100 Hz and has no
    // resampler. The mono row is well formed but doubles from 20000 to 40000 bytes, while the
    // buffers were sized for a first block of 8592. It has its own result, as has the changed
    // rate, so a caller can tell them from a malformed block.
    struct refused_block {
        const char* name;
        const void* data;
        zorv_word length;
        int channels, rate;
        int result;
    } cases[] = {
        {"no data", nullptr, 4096, 2, 44100, ZORV_AUDIOENC_REFUSED},
        {"length 0", pcm.data(), 0, 2, 44100, ZORV_AUDIOENC_REFUSED},
        {"negative length", pcm.data(), -4096, 2, 44100, ZORV_AUDIOENC_REFUSED},
        {"longer than the encoder takes", pcm.data(), ZORV_AUDIOENC_MAX_BLOCK_BYTES + 1, 2, 44100,
         ZORV_AUDIOENC_REFUSED},
        {"less than a sample frame", pcm.data(), 3, 2, 44100, ZORV_AUDIOENC_REFUSED},
        {"three channels", pcm.data(), 4096, 3, 44100, ZORV_AUDIOENC_REFUSED},
        {"negative channels", pcm.data(), 4096, -1, 44100, ZORV_AUDIOENC_REFUSED},
        {"negative rate", pcm.data(), 4096, 2, -44100, ZORV_AUDIOENC_REFUSED},
        {"another rate without a resampler", pcm.data(), 4096, 2, 48000, ZORV_AUDIOENC_RATE_CHANGED},
        {"a mono block too long to adapt", pcm.data(), 20000, 1, 44100, ZORV_AUDIOENC_TOO_LONG},
    };
    started_encoder s;
    const audio_part& a = s.encoder.audio;
    // Taken once before the loop and compared after each case, so the damage of one refused block
    // can't hide in the baseline of the next.
    const int fill = a.frame_ring.fill;
    const size_t frames = s.encoder.frames.size();
    const size_t outputs = s.encoder.outputs.size();
    for (const auto& c : cases) {
        s.r.block(c.data, c.length, c.channels, c.rate, 2000);
        // Any value but 0 would do: it proves that a refused call clears the output words, and
        // that a caller never finds the result of an earlier block there.
        s.r.words[AUDIOENC_OUT_DATA] = 7;
        s.r.words[AUDIOENC_OUT_LENGTH] = 7;
        EXPECT_EQ(s.encoder.encode_audio(s.r.words), c.result) << c.name;
        EXPECT_EQ(s.r.words[AUDIOENC_OUT_DATA], 0) << c.name;
        EXPECT_EQ(s.r.words[AUDIOENC_OUT_LENGTH], 0) << c.name;
        EXPECT_EQ(a.frame_ring.fill, fill) << c.name;
        EXPECT_EQ(s.encoder.frames.size(), frames) << c.name;
        EXPECT_EQ(s.encoder.outputs.size(), outputs) << c.name;
        // The refused blocks carry 2000. Had one of them been noted, the next good block would be
        // measured against a time whose sound was never taken.
        EXPECT_EQ(a.last_input_stamp, 1000u) << c.name;
    }

    // Without a handle, a record or an open codec.
    EXPECT_EQ(zorv_encode_audioframe(nullptr, s.r.words), ZORV_AUDIOENC_REFUSED);
    EXPECT_EQ(zorv_encode_audioframe(to_handle(&s.encoder), nullptr), ZORV_AUDIOENC_REFUSED);
    // A good block again, so that the refusals below can only come from the missing codec and not
    // from the data.
    s.r.block(pcm.data(), 4096, 2, 44100, 2000);
    zorv_audioenc never_opened;
    EXPECT_EQ(zorv_encode_audioframe(to_handle(&never_opened), s.r.words), ZORV_AUDIOENC_NOT_OPEN);
    // Video and audio encoders share one handle type, so the compiler can't stop this mix-up. The
    // audio call has to see for itself that the encoder has no audio codec.
    video_record v({.width = 160, .height = 120, .threads = 1});
    zorv_encoder* video = zorv_open_videoencoder(v.words);
    ASSERT_NE(video, nullptr);
    EXPECT_EQ(zorv_encode_audioframe(video, s.r.words), ZORV_AUDIOENC_NOT_OPEN);
    zorv_stop_videoencoder(video, v.words);
}

TEST(AudioEncoderBlocks, OnlyTheFirstBlocksRateIsResampled) {
    pcm_spy e;
    audio_record r(STREAM_TYPE_AAC, 44100, 2, 128000);
    ASSERT_TRUE(e.open_audio(r.words));
    // 7680 bytes are 1920 stereo sample frames, 40 ms at 48000 Hz. The same bytes go in at each
    // rate, and only the rate given with them changes.
    std::vector<uint8_t> pcm(7680);
    const struct {
        int rate, result;
    } blocks[] = {
        {48000, 0},                           // builds the resampler
        {44100, 0},                           // the encoder's own rate goes straight into the frame ring
        {48000, 0},                           // resampled again
        {32000, ZORV_AUDIOENC_RATE_CHANGED},  // neither rate: the resampler would play it at 48000
        {0, 0},                               // no rate given: the encoder's own
    };
    uint32_t stamp = 1000;
    for (const auto& b : blocks) {
        const int before = e.audio.frame_ring.fill;
        // The stamp is advanced before it is passed, so the first block is stamped 1040.
        r.block(pcm.data(), static_cast<zorv_word>(pcm.size()), 2, b.rate, stamp += 40);
        EXPECT_EQ(e.encode_audio(r.words), b.result) << b.rate;
        if (b.rate == 44100 || b.rate == 0) {
            // A block that is not resampled adds exactly its 7680 bytes, and whole frames of 4096
            // leave at once; from an empty ring 3584 would remain. Resampled blocks are left out,
            // as their output does not follow so simply from their length.
            EXPECT_EQ(e.audio.frame_ring.fill, (before + 7680) % 4096) << b.rate;
        }
    }
    // The encoder's own rate in between and the refused 32000 must neither replace nor rebuild the
    // resampler made for the first block.
    EXPECT_EQ(e.audio.resampler->input_rate(), 48000);
}

// ---- channels and framing -------------------------------------------------------------------------

TEST(AudioEncoderBlocks, ChannelsAreAdaptedAndStrayBytesDropped) {
    struct adaptation_case {
        const char* name;
        int encoder_channels, block_channels;
        // The stray bytes are always fewer than one sample frame of the block: at most 3 of 4 in
        // stereo, and 1 of 2 in mono. They must be dropped from each block; kept, they would shift
        // all later samples.
        int block_frames, stray_bytes;  // per block
    } cases[] = {
        {"stereo kept", 2, 2, 1000, 3},
        {"stereo to mono keeps the left samples", 1, 2, 700, 2},
        {"mono to stereo repeats each sample", 2, 1, 900, 1},
        {"mono kept", 1, 1, 1500, 1},
    };
    for (const auto& c : cases) {
        pcm_spy e;
        audio_record r(STREAM_TYPE_AAC, 44100, c.encoder_channels, 64000);
        ASSERT_TRUE(e.open_audio(r.words));
        std::vector<int16_t> expected;
        int16_t next = 1;
        for (int b = 0; b < 6; ++b) {
            std::vector<int16_t> block;
            for (int i = 0; i < c.block_frames; ++i) {
                // A counter that runs on over all six blocks, so no sample repeats and a lost,
                // doubled or misplaced one shows. It reaches 9000 at most, well within 16 bits.
                // The right channel is its negative, which exposes swapped or mixed channels.
                const int16_t left = next++;
                const auto right = static_cast<int16_t>(-left);
                block.push_back(left);
                if (c.block_channels == 2) {
                    block.push_back(right);
                }
                expected.push_back(left);
                if (c.encoder_channels == 2) {
                    // A mono block gives its one sample to both channels; a stereo block keeps its
                    // right one. When the encoder is mono, the right sample is left out of the
                    // expectation altogether.
                    expected.push_back(c.block_channels == 2 ? right : left);
                }
            }
            std::vector<uint8_t> bytes(block.size() * 2 + static_cast<size_t>(c.stray_bytes), 0x55);
            std::memcpy(bytes.data(), block.data(), block.size() * 2);
            r.block(bytes.data(), static_cast<zorv_word>(bytes.size()), c.block_channels, 44100, 0);
            ASSERT_EQ(e.encode_audio(r.words), 0) << c.name;
        }
        std::vector<int16_t> encoded;
        for (const auto& f : e.frames) {
            EXPECT_EQ(f.samples.size(), 1024u * static_cast<size_t>(c.encoder_channels)) << c.name;
            encoded.insert(encoded.end(), f.samples.begin(), f.samples.end());
        }
        // Only whole frames reach the codec. Six blocks of 1000 stereo frames are 6000, which
        // gives 5 codec frames and leaves 880 in the ring.
        ASSERT_EQ(e.frames.size(), expected.size() / (1024u * static_cast<size_t>(c.encoder_channels))) << c.name;
        // Cuts off the part that still waits in the ring, so that the comparison covers exactly
        // what was encoded.
        expected.resize(encoded.size());
        EXPECT_EQ(encoded, expected) << c.name;
    }
}

TEST(AudioEncoderFrames, BlocksOfOneFrameCarryTheirOwnStamps) {
    pcm_spy e;
    audio_record r(STREAM_TYPE_AAC, 44100, 2, 128000);
    ASSERT_TRUE(e.open_audio(r.words));
    const std::vector<int16_t> pcm = make_sine(44100, 2, 1024 * 12, {1000, 1000}, {0.5, 0.5});
    // Uneven capture stamps: each block is a frame, and the ring empties every call.
    const uint32_t stamps[] = {1000, 1021, 1049, 1069, 1094, 1115, 1140, 1162, 1186, 1209, 1233, 1256};
    for (int k = 0; k < 12; ++k) {
        // The offset counts values and the length bytes: 2048 values are 1024 stereo sample
        // frames, or 4096 bytes.
        r.block(pcm.data() + 2048 * k, 4096, 2, 44100, stamps[k]);
        ASSERT_EQ(e.encode_audio(r.words), 0);
        EXPECT_EQ(e.audio.frame_ring.fill, 0);
        ASSERT_EQ(e.frames.size(), static_cast<size_t>(k + 1));
        // With nothing left over from the block before, the frame begins with the block's first
        // sample and takes its stamp unchanged. The uneven gaps show that stamps are not simply
        // counted on by the frame duration.
        EXPECT_EQ(e.frames[static_cast<size_t>(k)].stamp, stamps[k]) << "frame " << k;
        // The codec gives nothing while it fills its delay, then one frame per call.
        ASSERT_EQ(e.outputs.size(), static_cast<size_t>(k)) << "after block " << k;
    }
    for (size_t j = 0; j < e.outputs.size(); ++j) {
        const pcm_spy::encoded& f = e.outputs[j];
        // Frame j carries the sound of block j - 1; the first is the codec's priming, 1024 samples
        // (23.2 ms) before the first block.
        const int64_t stamp = j == 0 ? int64_t{stamps[0]} - 24 : int64_t{stamps[j - 1]};
        EXPECT_EQ(f.pts, stamp) << "frame " << j;
        EXPECT_EQ(f.dts, 0);
        EXPECT_EQ(f.timescale, 1u);
        EXPECT_EQ(f.offset, 32);
        EXPECT_EQ(f.media_type, 1);
        EXPECT_EQ(f.stream_type, STREAM_TYPE_AAC);
        EXPECT_EQ(f.key, 0);
        EXPECT_EQ(f.flags, 0u);
        EXPECT_EQ(f.sequence, static_cast<int>(j) + 1);  // the codec frames counted before it
        // Every frame is written into this one buffer, so a pointer kept from a delivery shows the
        // bytes of the latest frame. Whoever needs a frame for longer has to copy it, as
        // packet_log does.
        EXPECT_EQ(f.payload, e.audio.output_buffer.data());
        // An ADTS header alone takes 7 bytes, so a frame has to be longer to carry any sound. The
        // upper limit is the bitsize that open traces for stereo.
        EXPECT_GT(f.size, 7);
        EXPECT_LE(f.size, 1536);
        EXPECT_EQ((f.payload[32] << 4) | (f.payload[33] >> 4), 0xFFF) << "ADTS sync word";
    }
}

// ---- stamps over a minute ------------------------------------------------------------------------

struct minute_case {
    // The name becomes part of the test's name, so it has to be unique and made of letters and
    // digits only.
    const char* name;
    int stream_type, rate, channels;
    int input_rate, block_ms;
    double tolerance_ms;  // resampled sound reaches the ring a few samples early or late
};

// GoogleTest finds this by its argument's type and prints the name in a failure instead of the raw
// bytes of the struct.
void PrintTo(const minute_case& c, std::ostream* out) { *out << c.name; }

class AudioEncoderMinute : public ::testing::TestWithParam<minute_case> {};

// Packet j decodes to the sound that begins `lead` samples before j frames into the input (AAC: the
// codec's 1024 samples of priming come first; AMR-NB: its 5 ms look-ahead): its stamp is that
// sound's capture time, truncated to ms as the regulariser counts from its base.
TEST_P(AudioEncoderMinute, StampsAdvanceByTheFrameDurationWithoutDrift) {
    const minute_case& c = GetParam();
    audio_record r(c.stream_type, c.rate, c.channels, c.stream_type == STREAM_TYPE_AMR ? 12200 : 128000);
    packet_log log;
    log.attach(r);
    zorv_encoder* e = zorv_open_audioencoder(r.words);
    ASSERT_NE(e, nullptr);
    // In whole sample frames: 44100 * 40 / 1000 is 1764. The rate and duration of a case must
    // divide evenly, or the stamps would drift away from the sound by the test's own doing.
    const auto block_frames = static_cast<size_t>(c.input_rate * c.block_ms / 1000);
    // One block is sent over and over. It holds whole periods of the 1000 Hz tone, 40 of them in
    // 40 ms, so the joins make no break in the sound.
    const std::vector<int16_t> block =
        make_sine(static_cast<unsigned>(c.input_rate), static_cast<unsigned>(c.channels), block_frames,
                  std::vector<double>(static_cast<size_t>(c.channels), 1000),
                  std::vector<double>(static_cast<size_t>(c.channels), 0.3));
    // Well above 0, because the first packet is stamped before the first block and an unsigned
    // stamp would wrap.
    constexpr uint32_t base = 700000;
    const int blocks = 60000 / c.block_ms;
    for (int k = 0; k < blocks; ++k) {
        r.block(block.data(), static_cast<zorv_word>(block.size() * 2), c.channels, c.input_rate,
                base + static_cast<uint32_t>(k * c.block_ms));
        ASSERT_EQ(zorv_encode_audioframe(e, r.words), 0) << "block " << k;
    }
    zorv_stop_audioencoder(e, nullptr);

    const bool aac = c.stream_type == STREAM_TYPE_AAC;
    const int64_t frame = aac ? 1024 : 160;
    const int64_t lead = aac ? 1024 : 40;
    // A minute went in, and the ring and the codec may hold back a little at the end. Without this
    // check a short or empty log would pass the loop below.
    ASSERT_GT(log.packets.size(), static_cast<size_t>(59 * c.rate / frame));
    const double duration_ms = frame * 1000.0 / c.rate;
    for (size_t j = 0; j < log.packets.size(); ++j) {
        const double sound_ms = static_cast<double>(static_cast<int64_t>(j) * frame - lead) * 1000.0 / c.rate;
        // floor and not a cast, as the first value is negative: at 44100 Hz it is -23.2, which
        // must become -24, while a cast would give -23.
        const double expected = base + std::floor(sound_ms);
        // Each packet is compared with a time worked out from its index, not from the packet
        // before, so an error that adds up over the minute can't stay within the tolerance.
        ASSERT_NEAR(log.packets[j].stamp(), expected, c.tolerance_ms) << c.name << " packet " << j;
        if (j > 0) {
            // Converted before the subtraction: in unsigned arithmetic a stamp that went back
            // would come out as a huge step.
            const double step = static_cast<double>(log.packets[j].stamp()) - log.packets[j - 1].stamp();
            // At 44100 Hz a frame lasts 23.2 ms, so whole stamps advance by 23 or 24. The
            // tolerance counts twice because both packets of a step may be off, one early and the
            // other late.
            ASSERT_GE(step, std::floor(duration_ms) - 2 * c.tolerance_ms) << c.name << " packet " << j;
            ASSERT_LE(step, std::ceil(duration_ms) + 2 * c.tolerance_ms) << c.name << " packet " << j;
        }
    }
}

const minute_case minute_cases[] = {
    {"Aac44100Stereo40msBlocks", STREAM_TYPE_AAC, 44100, 2, 44100, 40, 0},
    {"Aac48000Stereo40msBlocks", STREAM_TYPE_AAC, 48000, 2, 48000, 40, 0},
    {"Aac48000Mono10msBlocks", STREAM_TYPE_AAC, 48000, 1, 48000, 10, 0},
    {"Aac44100StereoFrom48000", STREAM_TYPE_AAC, 44100, 2, 48000, 40, 1},
    {"AmrNb40msBlocks", STREAM_TYPE_AMR, 8000, 1, 8000, 40, 0},
};
INSTANTIATE_TEST_SUITE_P(Minute, AudioEncoderMinute, ::testing::ValuesIn(minute_cases),
                         [](const ::testing::TestParamInfo<minute_case>& info) { return info.param.name; });

TEST(AudioEncoderFrames, StampJumpsBeyondThreeSecondsAreTraced) {
    // The limit itself still counts as continuous: from 1000 to 4000 is exactly 3000 ms and is not
    // traced, while 4001 is. A stamp that goes back by 1 ms is no jump either.
    const struct {
        uint32_t second;
        bool traced;
    } cases[] = {{4001, true}, {4000, false}, {1000 - 1, false}};
    for (const auto& c : cases) {
        audio_record r(STREAM_TYPE_AAC, 44100, 2, 128000);
        zorv_encoder* e = zorv_open_audioencoder(r.words);
        ASSERT_NE(e, nullptr);
        std::vector<uint8_t> pcm(4096);
        testing::trace_capture capture(2);
        r.block(pcm.data(), 4096, 2, 44100, 1000);
        ASSERT_EQ(zorv_encode_audioframe(e, r.words), 0);
        r.block(pcm.data(), 4096, 2, 44100, c.second);
        ASSERT_EQ(zorv_encode_audioframe(e, r.words), 0);
        EXPECT_TRUE(contains(capture.text(), "enc::audio::stampbase=1000 @ ")) << capture.text();
        EXPECT_EQ(contains(capture.text(), "!enc::audio::timer Reseted, 1000-->" + std::to_string(c.second) + "\n"),
                  c.traced)
            << c.second << "\n"
            << capture.text();
        // A jump makes the new stamp the base from which later stamps are counted; otherwise the
        // first base stays.
        EXPECT_EQ(audio_of(e).stamp_base, c.traced ? c.second : 1000u);
        zorv_stop_audioencoder(e, nullptr);
    }
}

// ---- delivery ------------------------------------------------------------------------------------

TEST(AudioEncoderDelivery, TheCallbackGetsEachFrameInTheEncodersBufferWithItsInfo) {
    audio_record r(STREAM_TYPE_AAC, 48000, 2, 128000);
    packet_log log;
    log.attach(r);
    zorv_encoder* e = zorv_open_audioencoder(r.words);
    ASSERT_NE(e, nullptr);
    const std::vector<int16_t> pcm = make_sine(48000, 2, 1920 * 10, {1000, 1000}, {0.5, 0.5});
    for (int k = 0; k < 10; ++k) {
        // 3840 values are 1920 stereo sample frames, 40 ms at 48000 Hz, so the stamps advance
        // exactly with the sound. A block holds 1.875 codec frames, so most calls cut frames that
        // span two blocks.
        r.block(pcm.data() + 3840 * k, 7680, 2, 48000, 3000 + 40 * static_cast<uint32_t>(k));
        ASSERT_EQ(zorv_encode_audioframe(e, r.words), 0);
    }
    ASSERT_EQ(log.packets.size(), 18u - 1u);  // 18 frames cut, the first held by the codec
    EXPECT_EQ(log.other_types, 0);
    for (const auto& p : log.packets) {
        EXPECT_EQ(p.user, &log);
        // Without a queue the callback runs inside zorv_encode_audioframe, on the caller's thread.
        // The log is therefore complete when the call returns, and the test needs no wait.
        EXPECT_EQ(p.thread, std::this_thread::get_id());
        // The callback is handed the encoder's own buffer and not a copy, so the bytes are good
        // only until the next frame is written.
        EXPECT_EQ(p.data, audio_of(e).output_buffer.data() + 32);
        // Apart from the stamp, the info words say nothing about the sound: rate, channels and
        // duration stay 0. A receiver has to take them from the ADTS header or from the encoder's
        // settings.
        EXPECT_EQ(p.info[AUDIO_FRAME_INFO_CHANNELS], 0);
        EXPECT_EQ(p.info[AUDIO_FRAME_INFO_SAMPLE_RATE], 0);
        EXPECT_EQ(p.info[AUDIO_FRAME_INFO_RESERVED], 1);
        EXPECT_EQ(p.info[AUDIO_FRAME_INFO_DURATION_MS], 0);
        EXPECT_EQ(p.info[AUDIO_FRAME_INFO_SPARE], 0);
    }
    EXPECT_EQ(log.packets[0].stamp(), 3000u - 22);  // the codec's priming: 1024 samples, 21.3 ms
    EXPECT_EQ(log.packets[1].stamp(), 3000u);
    EXPECT_EQ(log.packets[2].stamp(), 3021u);
    zorv_stop_audioencoder(e, nullptr);
}

// A null block ends the input: the partial frame, padded, and the frame the codec held come out,
// stamped on from the frames before them, and the whole sound decodes; a second drain gives nothing.
TEST(AudioEncoderDelivery, ANullBlockDrainsThePartialFrameAndTheCodecsHeldFrame) {
    audio_record r(STREAM_TYPE_AAC, 48000, 2, 128000);
    packet_log log;
    log.attach(r);
    zorv_encoder* e = zorv_open_audioencoder(r.words);
    ASSERT_NE(e, nullptr);
    // Null data with length 0 is the drain request. Null data with a length, as in the refused
    // blocks above, is an error.
    r.block(nullptr, 0, 2, 48000, 0);
    EXPECT_EQ(zorv_encode_audioframe(e, r.words), 0);  // nothing given yet: nothing held
    EXPECT_TRUE(log.packets.empty());
    const std::vector<int16_t> pcm = make_sine(48000, 2, 1920 * 10, {1000, 1000}, {0.5, 0.5});
    for (int k = 0; k < 10; ++k) {
        r.block(pcm.data() + 3840 * k, 7680, 2, 48000, 3000 + 40 * static_cast<uint32_t>(k));
        ASSERT_EQ(zorv_encode_audioframe(e, r.words), 0);
    }
    ASSERT_EQ(log.packets.size(), 17u);  // 18 whole frames cut (18.75 given), the first held
    // Channels and rate are 0 as well: a drain carries no sound, so its format must not be checked
    // against the first block's.
    r.block(nullptr, 0, 0, 0, 0);
    ASSERT_EQ(zorv_encode_audioframe(e, r.words), 0);
    EXPECT_EQ(r.words[AUDIOENC_OUT_DATA], 0);
    EXPECT_EQ(r.words[AUDIOENC_OUT_LENGTH], 0);
    // 19 frames of sound (the last padded) behind the codec's priming frame.
    ASSERT_EQ(log.packets.size(), 20u);
    for (size_t i = 1; i < log.packets.size(); ++i) {
        // Widened to signed 64 bits first, so a stamp that went back fails the check below as a
        // negative step.
        const int64_t step = int64_t{log.packets[i].stamp()} - log.packets[i - 1].stamp();
        EXPECT_GE(step, 21) << "frame " << i;
        EXPECT_LE(step, 22) << "frame " << i;
    }
    // Packet 18 carries frame 17, the last whole one, because the priming packet shifts all by
    // one: 17 * 1024 * 1000 / 48000 is 362, so 3362. The drain's own call has no stamp to give, so
    // the time must be counted on from earlier blocks.
    EXPECT_EQ(log.packets[18].stamp(), 3000u + 1024 * 17 * 1000 / 48000);
    ASSERT_EQ(zorv_encode_audioframe(e, r.words), 0);
    EXPECT_EQ(log.packets.size(), 20u);

    testing::temp_folder dir;
    ASSERT_TRUE(dir.ok());
    const std::string path = dir.file("drained.aac");
    ASSERT_TRUE(testing::write_file(path, log.stream()));
    std::string raw;
    ASSERT_EQ(testing::run_program({"ffmpeg", "-nostdin", "-v", "error", "-i", path, "-f", "s16le", "-"}, &raw), 0);
    // A stereo sample frame is 4 bytes of raw PCM. The 20 packets decode to at most 20480 of them,
    // of which 1024 are priming.
    EXPECT_GE(raw.size() / 4, 19200u);  // every sample frame given, the priming besides
    zorv_stop_audioencoder(e, nullptr);
}

// Encodes 20 s of tone through a queue in word 7 (a callback in word 8 as well) and, for comparison,
// through the callback alone.
TEST(AudioEncoderDelivery, AQueueGetsEveryFrameAndTheCallbackNone) {
    const std::vector<int16_t> pcm = make_sine(44100, 2, 44100 * 20, {1000, 1000}, {0.5, 0.5});
    // Returns nothing, as the ASSERT macros inside need. It stops the encoder before it returns,
    // so no frame can enter the queue once the caller starts to flush it.
    const auto run = [&](synqueue* queue, packet_log& direct) {
        audio_record r(STREAM_TYPE_AAC, 44100, 2, 128000);
        // The callback is attached in both runs. In the queued run its log must stay empty, which
        // shows that the queue takes the place of the callback and does not merely add to it.
        direct.attach(r);
        r.words[AUDIOENC_SYNQUEUE] = reinterpret_cast<zorv_word>(queue);
        zorv_encoder* e = zorv_open_audioencoder(r.words);
        ASSERT_NE(e, nullptr);
        // 3528 values are 40 ms in stereo, and the 20 s divide into exactly 500 such blocks, so
        // the last one does not read past the end.
        for (size_t at = 0, k = 0; at < pcm.size(); at += 3528, ++k) {
            r.block(pcm.data() + at, 3528 * 2, 2, 44100, 9000 + 40 * static_cast<uint32_t>(k));
            ASSERT_EQ(zorv_encode_audioframe(e, r.words), 0);
        }
        zorv_stop_audioencoder(e, r.words);
    };
    packet_log reference;
    run(nullptr, reference);
    ASSERT_GT(reference.packets.size(), 800u);

    packet_log direct;
    packet_log queued;
    synqueue* queue = zorv_open_synqueue(3000, &packet_log::on_media, &queued);
    ASSERT_NE(queue, nullptr);
    run(queue, direct);
    // The queue delivers on a thread of its own. It is flushed and then stopped before the test
    // reads the queued log, which it does without taking the log's lock.
    EXPECT_GT(zorv_flush_synqueue(queue), 0);
    zorv_stop_synqueue(queue);

    EXPECT_TRUE(direct.packets.empty());
    ASSERT_EQ(queued.packets.size(), reference.packets.size());
    for (size_t j = 0; j < queued.packets.size(); ++j) {
        const auto& q = queued.packets[j];
        // Both runs encode the same input with the same settings, so the bytes must agree frame by
        // frame; a difference means that a frame was lost, reordered or overwritten on its way
        // through the queue.
        ASSERT_EQ(q.bytes, reference.packets[j].bytes) << "frame " << j;
        EXPECT_EQ(q.stamp(), reference.packets[j].stamp()) << "frame " << j;
        EXPECT_EQ(q.info[AUDIO_FRAME_INFO_RESERVED], 1);
        EXPECT_NE(q.thread, std::this_thread::get_id());
    }
}

// ---- failures ------------------------------------------------------------------------------------

TEST(AudioEncoderFailures, AResamplerThatCannotBeBuiltFailsEveryBlockOfThatRate) {
    audio_record r(STREAM_TYPE_AAC, 48000, 1, 64000);
    packet_log log;
    log.attach(r);
    zorv_encoder* e = zorv_open_audioencoder(r.words);
    ASSERT_NE(e, nullptr);
    std::vector<int16_t> pcm(1000, 100);
    testing::trace_capture capture(2);
    for (int k = 0; k < 5; ++k) {
        // 2000 bytes are 1000 mono samples, one second at this rate, and the stamps follow. The
        // blocks are good in themselves; only the ratio of the rates is at fault.
        r.block(pcm.data(), 2000, 1, 1000, 1000 + 1000 * static_cast<uint32_t>(k));  // 48 times up: too far
        // The result must be the same for the first block and the later ones: a failed setup may
        // not be taken for a finished one, nor may the samples go to the codec at the wrong rate.
        EXPECT_EQ(zorv_encode_audioframe(e, r.words), ZORV_AUDIOENC_FAILED) << "block " << k;
    }
    EXPECT_TRUE(contains(capture.text(), "!enc::audio::sample_transfer::init fail, rate=1000->48000"))
        << capture.text();
    EXPECT_TRUE(contains(capture.text(), "enc::audio::sample_transfer::transfer fail")) << capture.text();
    EXPECT_TRUE(log.packets.empty());
    zorv_stop_audioencoder(e, nullptr);
}

TEST(AudioEncoderFailures, ACodecFailureIsReported) {
    audio_record r(STREAM_TYPE_AAC, 44100, 2, 128000);
    packet_log log;
    log.attach(r);
    zorv_encoder* e = zorv_open_audioencoder(r.words);
    ASSERT_NE(e, nullptr);
    // Leave the codec no room for its frames: it refuses every frame it has to write.
    to_encoder(e)->audio.max_output_bytes = 4;
    const std::vector<int16_t> pcm = make_sine(44100, 2, 1024 * 3, {1000, 1000}, {0.5, 0.5});
    r.block(pcm.data(), 4096, 2, 44100, 1000);
    // The first frame only goes into the codec's delay and nothing is written yet, so the lack of
    // room can't show until the second one.
    EXPECT_EQ(zorv_encode_audioframe(e, r.words), 0);  // filling the codec's delay
    r.block(pcm.data() + 2048, 4096, 2, 44100, 1023);
    EXPECT_EQ(zorv_encode_audioframe(e, r.words), ZORV_AUDIOENC_FAILED);
    EXPECT_TRUE(log.packets.empty());
    // Both frames count, the failed one included: the number tells how many were handed to the
    // codec, not how many came out.
    EXPECT_EQ(audio_of(e).frame_count, 2);
    zorv_stop_audioencoder(e, nullptr);
}

}  // namespace
}  // namespace zorv
