// CAudioResampler against its formats, packet by packet, and against ffmpeg's aresample and sox's
// rate effect on the same PCM.
#include "brelvantopc/core/audio_resampler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numbers>
#include <string>
#include <vector>

#include "tests/support/audio_signal.h"
#include "tests/support/peer_programs.h"

using platform::audio::make_extensible_format;
using platform::audio::sample_subformat;
using platform::audio::wave_format_extensible;
using namespace zorv::testing;

namespace {

// Sample width is fixed at 32 bits, so a frame takes 4 bytes per channel: 8 for stereo, 24 for six
// channels. The mask should carry one bit per channel, as 0x3F does for six.
wave_format_extensible float_format(uint32_t rate, uint16_t channels, uint32_t mask) {
    return make_extensible_format(sample_subformat::ieee_float, rate, channels, 32, mask);
}
wave_format_extensible stereo16(uint32_t rate) { return make_extensible_format(sample_subformat::pcm, rate, 2, 16, 3); }

// `frames` of float PCM; channel c carries a sine of hz[c % hz.size()] at `level` of full scale.
std::vector<float> float_tone(uint32_t rate, uint16_t channels, size_t frames, const std::vector<double>& hz,
                              double level, size_t firstFrame = 0) {
    std::vector<float> pcm(frames * channels);
    for (size_t i = 0; i < frames; ++i) {
        for (uint16_t c = 0; c < channels; ++c) {
            // Time comes from the absolute frame number in double precision, not from a running
            // sum, so rounding does not build up over minutes. A block made with firstFrame 480 at
            // 48000 Hz starts at 0.01 s, in phase with the block before it.
            const double t = static_cast<double>(firstFrame + i) / rate;
            // The frequency list wraps: {1000} gives each of six channels the same tone, while
            // {440, 1000} puts 440 Hz on the left and 1000 Hz on the right.
            pcm[i * channels + c] = static_cast<float>(level * std::sin(2.0 * std::numbers::pi * hz[c % hz.size()] * t));
        }
    }
    return pcm;
}

// Feeds `input` in packets of `packetFrames`, appending every output, then the drained tail.
struct Converted {
    // Interleaved samples. The tests halve its size to count frames, which holds because they
    // convert to stereo.
    std::vector<int16_t> out;
    // Output bytes of each Process call in order, without the drained tail, so steady packet sizes
    // can be checked on their own.
    std::vector<uint32_t> packetBytes;
    size_t drainedBytes = 0;
};
// The input vector is treated as raw bytes laid out as `in` says, so 16-bit PCM may be passed in
// it too. Checks use EXPECT because gtest's ASSERT macros need a function returning void.
Converted convert_all(const wave_format_extensible& in, const wave_format_extensible& out, const std::vector<float>& input,
                uint32_t packetFrames) {
    Converted run;
    CAudioResampler resampler;
    EXPECT_EQ(resampler.Start(&in, &out), AUDIO_OK);
    const uint32_t packetBytes = packetFrames * in.block_align;
    // Room for one packet after the rate change at 4 bytes per 16-bit stereo frame, plus 64 spare
    // bytes for packets that come out longer. Multiplying first keeps the ratio: 4 * 480 * 44100 /
    // 48000 is 1764.
    std::vector<uint8_t> buffer(4 * packetFrames * out.samples_per_sec / in.samples_per_sec + 64);
    const auto* bytes = reinterpret_cast<const uint8_t*>(input.data());
    const size_t total = input.size() * sizeof(float);
    uint32_t last = 0;
    // Whole packets only; a shorter remainder at the end is not fed, and callers must count their
    // expected output accordingly.
    for (size_t at = 0; at + packetBytes <= total; at += packetBytes) {
        // Capacity on the way in, bytes written on the way out, so it is set again for each
        // packet. Otherwise the last output size would become the next capacity.
        uint32_t outLen = static_cast<uint32_t>(buffer.size());
        EXPECT_EQ(resampler.Process(bytes + at, packetBytes, buffer.data(), &outLen), AUDIO_OK);
        run.packetBytes.push_back(outLen);
        const auto* samples = reinterpret_cast<const int16_t*>(buffer.data());
        run.out.insert(run.out.end(), samples, samples + outLen / 2);
        last = packetBytes;
    }
    // Drain takes the size of the last packet fed, which stays 0 if the input held no whole
    // packet. The tail is copied out before Close, because Close empties the block.
    AudioDrainedBlock tail;
    EXPECT_EQ(resampler.Drain(last, &tail), AUDIO_OK);
    run.drainedBytes = tail.bytes.size();
    const auto* samples = reinterpret_cast<const int16_t*>(tail.bytes.data());
    run.out.insert(run.out.end(), samples, samples + tail.bytes.size() / 2);
    resampler.Close(&tail);
    EXPECT_TRUE(tail.bytes.empty());
    return run;
}

// Copying avoids reading bytes through a misaligned pointer. An odd last byte is dropped.
std::vector<int16_t> as_int16(const std::vector<uint8_t>& bytes) {
    std::vector<int16_t> samples(bytes.size() / 2);
    std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
    return samples;
}

}  // namespace

TEST(AudioResampler, PacketSizesPerFormat) {
    struct Case {
        const char* name;
        wave_format_extensible in;
        uint32_t outRate;
        uint32_t packetFrames;
        // Output frames times 4 bytes: 480 frames at 48000 Hz become 441 at 44100 Hz, hence 1764,
        // and 441 frames at 44100 Hz become 480, hence 1920.
        uint32_t steadyBytes;
    };
    const Case cases[] = {
        {"48 kHz float stereo kept", float_format(48000, 2, 3), 48000, 480, 1920},
        {"48 to 44.1 kHz", float_format(48000, 2, 3), 44100, 480, 1764},
        {"44.1 to 48 kHz", float_format(44100, 2, 3), 48000, 441, 1920},
        {"16-bit stereo kept", stereo16(48000), 48000, 480, 1920},
        {"mono", float_format(48000, 1, 4), 48000, 480, 1920},
        {"5.1", float_format(48000, 6, 0x3F), 44100, 480, 1764},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const wave_format_extensible out = stereo16(c.outRate);
        std::vector<float> input;
        if (c.in.subformat == sample_subformat::pcm) {
            const auto pcm = make_sine(48000, 2, 48000, {1000, 1000}, {0.5, 0.5});
            // Two 16-bit samples share one float slot. The floats are just storage here and are
            // never used as numbers.
            input.resize(pcm.size() / 2);
            std::memcpy(input.data(), pcm.data(), pcm.size() * 2);
        } else {
            input = float_tone(c.in.samples_per_sec, c.in.channels, c.in.samples_per_sec, {1000}, 0.5);
        }
        const Converted run = convert_all(c.in, out, input, c.packetFrames);
        // Keeps the loop below from passing with nothing to check, since it skips the first ten
        // packets while the filter fills.
        ASSERT_GT(run.packetBytes.size(), 20u);
        for (size_t i = 10; i < run.packetBytes.size(); ++i) EXPECT_EQ(run.packetBytes[i], c.steadyBytes) << "packet " << i;
        // One second in, one second out: the filter's delay comes back in the drained tail.
        EXPECT_NEAR(static_cast<double>(run.out.size() / 2), c.outRate, 1.0);
        if (c.in.samples_per_sec != c.outRate) {
            EXPECT_GT(run.drainedBytes, 0u);
        }
        // Half a second from the middle, away from the filter's start and end.
        const auto left = channel_of(run.out, 2, 0, c.outRate / 4, c.outRate / 2);
        const auto right = channel_of(run.out, 2, 1, c.outRate / 4, c.outRate / 2);
        EXPECT_NEAR(tone_amplitude(left, 1000, c.outRate), tone_amplitude(right, 1000, c.outRate), 0.01 * 32767);
        // A loose floor, far below the input's 0.5, leaves room for a downmix that lowers the
        // level but still catches silence.
        EXPECT_GT(tone_amplitude(left, 1000, c.outRate), 0.2 * 32767);
    }
}

// The tolerance is tight enough to rule out a mono spread that takes 3 dB off each side, which
// would give about 0.354 of full scale instead of 0.5.
TEST(AudioResampler, MonoIsHeardAtFullLevelOnBothSides) {
    const auto in = float_format(48000, 1, 4);
    const Converted run = convert_all(in, stereo16(48000), float_tone(48000, 1, 48000, {440}, 0.5), 480);
    for (unsigned c = 0; c < 2; ++c) {
        const auto side = channel_of(run.out, 2, c, 12000, 24000);
        EXPECT_NEAR(tone_amplitude(side, 440, 48000), 0.5 * 32767, 0.005 * 32767) << "channel " << c;
    }
}

// Minutes of packets keep the exact ratio: nothing is lost or repeated between packets.
TEST(AudioResampler, MinutesOfPacketsKeepTheExactRatio) {
    // The third case has packets that do not map to whole frames: 441 * 44100 / 48000 is 405.17,
    // so the fraction must carry over from packet to packet.
    const struct {
        uint32_t inRate, outRate, packetFrames;
    } cases[] = {{48000, 44100, 480}, {44100, 48000, 441}, {48000, 44100, 441}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.inRate) + " to " + std::to_string(c.outRate));
        const auto in = float_format(c.inRate, 2, 3);
        const auto out = stereo16(c.outRate);
        const size_t frames = size_t{c.inRate} * 180;
        const Converted run = convert_all(in, out, float_tone(c.inRate, 2, frames, {1000, 1000}, 0.5), c.packetFrames);
        // Matches the whole packets convert_all feeds. In the third case 8640000 frames hold 19591
        // packets of 441, leaving 369 frames out.
        const uint64_t inFrames = frames / c.packetFrames * c.packetFrames;
        const double expected = static_cast<double>(inFrames) * c.outRate / c.inRate;
        EXPECT_NEAR(static_cast<double>(run.out.size() / 2), expected, 1.0);
        // The tone has no seams: in every 10 ms window its level matches the last window's.
        const uint32_t window = c.outRate / 100;
        const auto left = channel_of(run.out, 2, 0, 0, run.out.size() / 2);
        // Ten windows at each end are skipped for the filter's edges, and every 97th between them
        // is measured, about 186 in three minutes. A window holds ten cycles of 1000 Hz, so its
        // level does not depend on phase.
        for (size_t w = 10; w + 10 < left.size() / window; w += 97) {
            std::vector<double> part(left.begin() + static_cast<long>(w * window),
                                     left.begin() + static_cast<long>((w + 1) * window));
            ASSERT_NEAR(rms(part), 0.5 * 32767 / std::sqrt(2.0), 0.01 * 32767) << "window " << w;
        }
    }
}

TEST(AudioResampler, MatchesFfmpegAresampleAndSoxRate) {
    temp_folder folder;
    ASSERT_TRUE(folder.ok());
    const auto in = float_format(48000, 2, 3);
    // A different tone on each side makes swapped channels show up in both comparisons.
    const auto input = float_tone(48000, 2, 48000 * 3, {440, 1000}, 0.6);
    std::vector<uint8_t> raw(input.size() * sizeof(float));
    std::memcpy(raw.data(), input.data(), raw.size());
    ASSERT_TRUE(write_file(folder.file("in.f32"), raw));
    const Converted run = convert_all(in, stereo16(44100), input, 480);

    // The file has no header, so rate, channels and sample type are spelled out. The exit code is
    // asserted because the next step reads the output.
    ASSERT_EQ(run_program({"ffmpeg", "-v", "error", "-y", "-f", "f32le", "-ar", "48000", "-ac", "2", "-i",
                           folder.file("in.f32"), "-af",
                           "aresample=44100:filter_size=120:phase_shift=10:linear_interp=1:exact_rational=1,"
                           "aformat=sample_fmts=s16",
                           "-f", "s16le", folder.file("ffmpeg.s16")},
                          nullptr),
              0);
    const auto peer = as_int16(read_file(folder.file("ffmpeg.s16")));
    // Sizes count samples of both channels, so 4 means two stereo frames.
    ASSERT_NEAR(static_cast<double>(peer.size()), static_cast<double>(run.out.size()), 4.0);
    int worst = 0;
    // The samples widen to int before subtracting, so even opposite extremes do not overflow.
    for (size_t i = 0; i < std::min(peer.size(), run.out.size()); ++i) worst = std::max(worst, std::abs(peer[i] - run.out[i]));
    EXPECT_LE(worst, 2) << "largest difference from ffmpeg's aresample";

    ASSERT_EQ(run_program({"sox", "-t", "raw", "-e", "floating-point", "-b", "32", "-r", "48000", "-c", "2",
                           folder.file("in.f32"), "-t", "raw", "-e", "signed", "-b", "16", folder.file("sox.s16"), "rate",
                           "-v", "44100"},
                          nullptr),
              0);
    const auto sox = as_int16(read_file(folder.file("sox.s16")));
    ASSERT_NEAR(static_cast<double>(sox.size()), static_cast<double>(run.out.size()), 4.0);
    const struct {
        unsigned channel;
        double hz;
    } tones[] = {{0, 440}, {1, 1000}};
    // Unlike the ffmpeg check, this one compares level and frequency rather than single samples,
    // so the two filters need not agree in phase or delay. It uses the second of the three
    // seconds.
    for (const auto& t : tones) {
        const auto ours = channel_of(run.out, 2, t.channel, 44100, 44100);
        const auto theirs = channel_of(sox, 2, t.channel, 44100, 44100);
        EXPECT_NEAR(decibels(tone_amplitude(ours, t.hz, 44100) / tone_amplitude(theirs, t.hz, 44100)), 0.0, 0.05);
        EXPECT_NEAR(rising_zero_crossings(ours), rising_zero_crossings(theirs), 1);
    }
}

TEST(AudioResampler, RefusesWhatItCannotConvert) {
    CAudioResampler resampler;
    const auto out = stereo16(48000);
    auto eightBit = make_extensible_format(sample_subformat::pcm, 48000, 2, 8, 3);
    EXPECT_EQ(resampler.Start(&eightBit, &out), AUDIO_E_INVALIDARG);
    const auto in = float_format(48000, 2, 3);
    const auto monoOut = make_extensible_format(sample_subformat::pcm, 48000, 1, 16, 4);
    EXPECT_EQ(resampler.Start(&in, &monoOut), AUDIO_E_INVALIDARG);
    uint8_t buffer[64] = {};
    uint32_t outLen = sizeof buffer;
    // The two refused starts must leave the object unstarted, and a refused Process must set the
    // length to 0 rather than leave the 64 passed in.
    EXPECT_EQ(resampler.Process(buffer, 8, buffer, &outLen), AUDIO_E_NOT_STARTED);
    EXPECT_EQ(outLen, 0u);
    ASSERT_EQ(resampler.Start(&in, &out), AUDIO_OK);
    outLen = sizeof buffer;
    // A float stereo frame is 8 bytes, so 7 cannot be split into frames.
    EXPECT_EQ(resampler.Process(buffer, 7, buffer, &outLen), AUDIO_E_INVALIDARG) << "not whole frames";
}
