// The audio encoder end to end: tones through zorv_encode_audioframe, written as ADTS or AMR files,
// read back by ffprobe and decoded by ffmpeg.
#include <gtest/gtest.h>
#include <opencore-amrnb/interf_enc.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <string>
#include <vector>

#include "tests/support/audio_signal.h"
#include "tests/support/media_peers.h"
#include "tests/support/peer_programs.h"
#include "zandrelle/codec/tests/audio_encoder_test_support.h"

namespace zorv {
namespace {

using testing::audio_record;
using testing::channel_of;
using testing::decibels;
using testing::make_sine;
using testing::packet_log;
using testing::temp_folder;
using testing::tone_amplitude;

constexpr uint32_t first_stamp = 5000;

// Feeds pcm (interleaved, `channels` at `rate`) in blocks of block_ms with exact capture stamps
// through the export; the packets reach the log.
void encode_blocks(zorv_encoder* e, audio_record& r, const std::vector<int16_t>& pcm, int channels, int rate,
                   int block_ms, uint32_t stamp = first_stamp) {
    const size_t block_values = static_cast<size_t>(rate) * block_ms / 1000 * channels;
    for (size_t at = 0; at < pcm.size(); at += block_values) {
        const size_t n = std::min(block_values, pcm.size() - at);
        const auto block_index = static_cast<uint32_t>(at / block_values);
        r.block(pcm.data() + at, static_cast<zorv_word>(n * 2), channels, rate, stamp + block_index * block_ms);
        ASSERT_EQ(zorv_encode_audioframe(e, r.words), 0) << "block " << block_index;
    }
}

// Decodes a file with ffmpeg to 16-bit interleaved PCM of its own rate and channels.
std::vector<int16_t> decode_with_ffmpeg(const std::string& path) {
    std::string raw;
    EXPECT_EQ(testing::run_program({"ffmpeg", "-nostdin", "-v", "error", "-i", path, "-f", "s16le", "-"}, &raw), 0);
    std::vector<int16_t> pcm(raw.size() / 2);
    std::memcpy(pcm.data(), raw.data(), pcm.size() * 2);
    return pcm;
}

// Sized once and copied into: inserting behind the six-byte header gives a false -Warray-bounds in
// GCC 12 at -O3.
std::vector<uint8_t> amr_file(const std::vector<uint8_t>& frames) {
    static constexpr uint8_t magic[] = {'#', '!', 'A', 'M', 'R', '\n'};
    std::vector<uint8_t> file(sizeof magic + frames.size());
    std::copy(std::begin(magic), std::end(magic), file.begin());
    std::copy(frames.begin(), frames.end(), file.begin() + sizeof magic);
    return file;
}

struct tone_case {
    const char* name;
    int stream_type;
    int rate, channels, bitrate;  // the encoder's
    int input_rate, input_channels;
    std::vector<double> hz, amplitude;       // per input channel
    std::vector<double> expected_amplitude;  // per encoded channel: of the 1 kHz tone
};

void PrintTo(const tone_case& c, std::ostream* out) { *out << c.name; }

class AudioEncoderPeers : public ::testing::TestWithParam<tone_case> {};

TEST_P(AudioEncoderPeers, FiveSecondsOfToneDecodeWithTheirRateChannelsLengthAndLevel) {
    const tone_case& c = GetParam();
    temp_folder folder;
    ASSERT_TRUE(folder.ok());
    audio_record r(c.stream_type, c.rate, c.channels, c.bitrate);
    packet_log log;
    log.attach(r);
    zorv_encoder* e = zorv_open_audioencoder(r.words);
    ASSERT_NE(e, nullptr);
    const std::vector<int16_t> pcm =
        make_sine(static_cast<unsigned>(c.input_rate), static_cast<unsigned>(c.input_channels),
                  static_cast<size_t>(c.input_rate) * 5, c.hz, c.amplitude);
    encode_blocks(e, r, pcm, c.input_channels, c.input_rate, 40);
    zorv_stop_audioencoder(e, r.words);
    ASSERT_FALSE(log.packets.empty());

    const bool aac = c.stream_type == STREAM_TYPE_AAC;
    const std::string path = folder.file(aac ? "tone.aac" : "tone.amr");
    ASSERT_TRUE(testing::write_file(path, aac ? log.stream() : amr_file(log.stream())));

    const Json::Value probe = testing::ffprobe_json({"-count_packets", "-show_streams"}, path);
    ASSERT_TRUE(probe.isObject()) << path;
    const Json::Value& s = probe["streams"][0];
    EXPECT_EQ(s["codec_name"].asString(), aac ? "aac" : "amr_nb");
    if (aac) {
        EXPECT_EQ(s["profile"].asString(), "LC");
    }
    EXPECT_EQ(s["sample_rate"].asString(), std::to_string(c.rate));
    EXPECT_EQ(s["channels"].asInt(), c.channels);
    const double frame_seconds = (aac ? 1024.0 : 160.0) / c.rate;
    const int packets = std::stoi(s["nb_read_packets"].asString());
    EXPECT_EQ(packets, static_cast<int>(log.packets.size()));
    // The codec keeps its delay and the ring an unfinished frame: at most three frames short.
    const double seconds = packets * frame_seconds;
    EXPECT_LE(seconds, 5.0 + 1e-9) << c.name;
    EXPECT_GE(seconds, 5.0 - 3 * frame_seconds) << c.name;

    const std::vector<int16_t> decoded = decode_with_ffmpeg(path);
    const size_t decoded_frames = decoded.size() / static_cast<size_t>(c.channels);
    EXPECT_EQ(decoded_frames, static_cast<size_t>(packets) * (aac ? 1024 : 160)) << c.name;
    // One second from the middle, away from the codec's onset.
    const size_t first = static_cast<size_t>(c.rate) * 2;
    for (int ch = 0; ch < c.channels; ++ch) {
        const std::vector<double> x = channel_of(decoded, static_cast<unsigned>(c.channels), static_cast<unsigned>(ch),
                                                 first, static_cast<size_t>(c.rate));
        const double tone = tone_amplitude(x, 1000, static_cast<unsigned>(c.rate)) / 32767.0;
        const double expected = c.expected_amplitude[static_cast<size_t>(ch)];
        if (expected > 0) {
            // AMR-NB is a speech codec: it gives a steady tone back some 3 dB lower.
            EXPECT_NEAR(decibels(tone / expected), aac ? 0.0 : -3.25, 0.5) << c.name << " channel " << ch;
            EXPECT_NEAR(testing::rising_zero_crossings(x), 1000, aac ? 0 : 2) << c.name << " channel " << ch;
        } else {
            EXPECT_LT(testing::rms(x) / 32767.0, 1e-3) << c.name << " channel " << ch << " should be silent";
        }
        for (double other : {440.0, 2000.0}) {
            EXPECT_LT(tone_amplitude(x, other, static_cast<unsigned>(c.rate)) / 32767.0, 0.01)
                << c.name << " channel " << ch << " at " << other << " Hz";
        }
    }
}

const tone_case tone_cases[] = {
    {"AacStereo44100", STREAM_TYPE_AAC, 44100, 2, 128000, 44100, 2, {1000, 1000}, {0.5, 0.25}, {0.5, 0.25}},
    {"AacMono48000", STREAM_TYPE_AAC, 48000, 1, 64000, 48000, 1, {1000}, {0.5}, {0.5}},
    {"AacStereo44100From48000", STREAM_TYPE_AAC, 44100, 2, 128000, 48000, 2, {1000, 1000}, {0.5, 0.5}, {0.5, 0.5}},
    {"AacStereoRightSilentFrom48000",
     STREAM_TYPE_AAC,
     44100,
     2,
     128000,
     48000,
     2,
     {1000, 1000},
     {0.5, 0.0},
     {0.5, 0.0}},
    {"AacMonoKeepsLeftOfStereo", STREAM_TYPE_AAC, 44100, 1, 64000, 44100, 2, {1000, 440}, {0.5, 0.5}, {0.5}},
    {"AacStereoFromMono", STREAM_TYPE_AAC, 48000, 2, 128000, 48000, 1, {1000}, {0.5}, {0.5, 0.5}},
    {"AmrNb8000", STREAM_TYPE_AMR, 8000, 1, 12200, 8000, 1, {1000}, {0.5}, {0.5}},
};
INSTANTIATE_TEST_SUITE_P(Tones, AudioEncoderPeers, ::testing::ValuesIn(tone_cases),
                         [](const ::testing::TestParamInfo<tone_case>& info) { return info.param.name; });

// The AMR-NB frames are those of the codec called directly on the same 160-sample frames: the
// encoder cuts, stamps and delivers them without touching a byte.
TEST(AudioEncoderPeers, AmrFramesAreTheCodecsOwn) {
    audio_record r(STREAM_TYPE_AMR, 8000, 1, 7950);
    packet_log log;
    log.attach(r);
    zorv_encoder* e = zorv_open_audioencoder(r.words);
    ASSERT_NE(e, nullptr);
    const std::vector<int16_t> pcm = make_sine(8000, 1, 8000 * 2, {700}, {0.4});
    encode_blocks(e, r, pcm, 1, 8000, 30);  // 240 samples: a frame and a half per block
    zorv_stop_audioencoder(e, nullptr);

    const std::vector<std::vector<uint8_t>> frames = testing::amr_nb_frames(pcm, MR795);
    ASSERT_EQ(frames.size(), pcm.size() / 160);
    std::vector<uint8_t> direct;
    for (const std::vector<uint8_t>& frame : frames) {
        ASSERT_GT(frame.size(), 0u);
        direct.insert(direct.end(), frame.begin(), frame.end());
    }
    EXPECT_EQ(log.packets.size(), pcm.size() / 160);
    EXPECT_EQ(log.stream(), direct);
}

// A sweep that never repeats its shape: its cross-correlation peaks at one lag only.
std::vector<int16_t> sweep(int rate, int channels, size_t frames) {
    std::vector<int16_t> pcm(frames * static_cast<size_t>(channels));
    double phase = 0;
    for (size_t i = 0; i < frames; ++i) {
        const double t = static_cast<double>(i) / rate;
        phase += 2 * std::numbers::pi * (300 + 1200 * t) / rate;
        for (int c = 0; c < channels; ++c) {
            pcm[i * static_cast<size_t>(channels) + static_cast<size_t>(c)] =
                static_cast<int16_t>(std::lround(0.4 * 32767 * std::sin(phase)));
        }
    }
    return pcm;
}

// The lag (in sample frames) by which y follows x, searched from 0 to max_lag.
int lag_of(const std::vector<double>& x, const std::vector<double>& y, size_t from, size_t count, int max_lag) {
    int best_lag = -1;
    double best = 0;
    for (int lag = 0; lag <= max_lag; ++lag) {
        double c = 0;
        for (size_t i = from; i < from + count && i + static_cast<size_t>(lag) < y.size(); ++i) {
            c += x[i] * y[i + static_cast<size_t>(lag)];
        }
        if (best_lag < 0 || c > best) {
            best = c;
            best_lag = lag;
        }
    }
    return best_lag;
}

// Decoded sample j of packet p = j / frame is heard at the packet's stamp plus its place in the
// packet; the decoder gives input sample j - lag there, captured at first_stamp + (j - lag) / rate.
// Every packet's stamp must be that capture time (truncated to ms, give or take one).
struct stamp_case {
    const char* name;
    int stream_type, rate, channels, bitrate;
    int input_rate, block_ms;
};

void PrintTo(const stamp_case& c, std::ostream* out) { *out << c.name; }

class AudioEncoderStamps : public ::testing::TestWithParam<stamp_case> {};

TEST_P(AudioEncoderStamps, EveryStampIsTheCaptureTimeOfTheSoundItCarries) {
    const stamp_case& c = GetParam();
    temp_folder folder;
    audio_record r(c.stream_type, c.rate, c.channels, c.bitrate);
    packet_log log;
    log.attach(r);
    zorv_encoder* e = zorv_open_audioencoder(r.words);
    ASSERT_NE(e, nullptr);
    encode_blocks(e, r, sweep(c.input_rate, c.channels, static_cast<size_t>(c.input_rate) * 2), c.channels,
                  c.input_rate, c.block_ms);
    zorv_stop_audioencoder(e, nullptr);

    const bool aac = c.stream_type == STREAM_TYPE_AAC;
    const std::string path = folder.file(aac ? "sweep.aac" : "sweep.amr");
    ASSERT_TRUE(testing::write_file(path, aac ? log.stream() : amr_file(log.stream())));
    const std::vector<int16_t> decoded = decode_with_ffmpeg(path);
    // The reference at the encoder's rate: the sweep the resampler should have made.
    const std::vector<int16_t> reference = sweep(c.rate, c.channels, static_cast<size_t>(c.rate) * 2);
    const auto x = channel_of(reference, static_cast<unsigned>(c.channels), 0, 0, reference.size());
    const auto y = channel_of(decoded, static_cast<unsigned>(c.channels), 0, 0, decoded.size());
    const int frame = aac ? 1024 : 160;
    const int lag = lag_of(x, y, static_cast<size_t>(c.rate) / 2, static_cast<size_t>(c.rate) / 4, 3 * frame);
    ASSERT_GE(lag, 0);

    ASSERT_FALSE(log.packets.empty());
    for (size_t p = 0; p < log.packets.size(); ++p) {
        const double captured = first_stamp + (static_cast<double>(p) * frame - lag) * 1000.0 / c.rate;
        ASSERT_NEAR(log.packets[p].stamp(), std::floor(captured), 1.0) << c.name << " packet " << p << " lag " << lag;
    }
}

const stamp_case stamp_cases[] = {
    {"AacStereo44100Blocks40ms", STREAM_TYPE_AAC, 44100, 2, 128000, 44100, 40},
    {"AacMono48000Blocks10ms", STREAM_TYPE_AAC, 48000, 1, 64000, 48000, 10},
    {"AacStereo44100From48000Blocks40ms", STREAM_TYPE_AAC, 44100, 2, 128000, 48000, 40},
    {"AacStereo48000Blocks100ms", STREAM_TYPE_AAC, 48000, 2, 128000, 48000, 100},
    {"AmrNbBlocks40ms", STREAM_TYPE_AMR, 8000, 1, 12200, 8000, 40},
    {"AmrNbBlocks10ms", STREAM_TYPE_AMR, 8000, 1, 12200, 8000, 10},
};
INSTANTIATE_TEST_SUITE_P(Sweeps, AudioEncoderStamps, ::testing::ValuesIn(stamp_cases),
                         [](const ::testing::TestParamInfo<stamp_case>& info) { return info.param.name; });

}  // namespace
}  // namespace zorv
