/*
 * Checks sample_transfer, a converter of 16-bit interleaved audio from one sample rate to another,
 * by its settings, its refusals and the sound it makes. init must succeed once before transfer is
 * of use; after that the signal goes in by steps of at most one unit, and what comes out is
 * collected and measured. Units, counts and results are in samples over all channels, not in
 * sample frames. Tones serve as input because a lost, repeated or stale sample shows up in their
 * length, zero crossings or steepness.
 */
#include "zandrelle/codec/sample_transfer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "tests/support/audio_signal.h"
#include "zandrelle/base/tests/trace_capture.h"

namespace zorv {
namespace {

using zorv::testing::channel_of;
using zorv::testing::decibels;
using zorv::testing::make_sine;
using zorv::testing::peak;
using zorv::testing::rising_zero_crossings;
using zorv::testing::rms;

// Feeds the whole signal in steps of the given sizes (cycled) and returns everything that came out.
std::vector<int16_t> convert(sample_transfer& st, const std::vector<int16_t>& in, const std::vector<int>& steps) {
    // The steps have to be positive and no longer than the unit st was built with, since transfer
    // refuses others. The last step is cut to what is left of the input.
    std::vector<int16_t> out;
    size_t at = 0;
    for (size_t k = 0; at < in.size(); ++k) {
        const int n = std::min<int>(steps[k % steps.size()], static_cast<int>(in.size() - at));
        const int written = st.transfer(in.data() + at, n, st.output_samples());
        if (written < 0) {
            // A negative result is an error code and no length, so the loop stops before it is
            // used as one.
            ADD_FAILURE() << "step " << k << " failed with " << written;
            break;
        }
        // Output comes in whole sample frames even when the input step ended in the middle of one.
        EXPECT_EQ(written % st.channels(), 0);
        EXPECT_LE(written, st.max_output());
        // Each call is given the converter's own output buffer again, so the samples are copied
        // out before the next call.
        out.insert(out.end(), st.output_samples(), st.output_samples() + written);
        at += static_cast<size_t>(n);
    }
    return out;
}

// The largest step between neighbouring samples after the first 10 ms (where the filter rings at the
// tone's onset): a resampled tone steps no further than the tone itself can, give or take the filter's
// residue (10 %), while a lost sample doubles a step and a stale stretch jumps anywhere.
double largest_step(const std::vector<double>& x, int rate) {
    double m = 0;
    // At 48000 Hz the scan starts at sample 480. A signal shorter than that gives 0, which passes
    // any upper limit, so the callers also check how much came out.
    for (size_t i = static_cast<size_t>(rate / 100); i < x.size(); ++i) {
        m = std::max(m, std::fabs(x[i] - x[i - 1]));
    }
    return m;
}

TEST(SampleTransfer, InitGivesUnitsAndReportsWhatItWasBuiltFor) {
    struct unit_case {
        int in_rate, out_rate, in_unit, channels, out_unit;
    } cases[] = {
        {48000, 44100, 2048, 1, 1882},                                 // 2048 x 0.91875 = 1881.6
        {48000, 44100, 2048, 2, 1882}, {44100, 48000, 1440, 1, 1567},  // 1567.3
        {8000, 48000, 320, 1, 1920},   {32000, 44100, 2048, 2, 2822},  // 2822.4
    };
    for (const auto& c : cases) {
        sample_transfer st;
        ASSERT_TRUE(st.init(c.in_rate, c.out_rate, c.in_unit, c.channels)) << c.in_rate << "->" << c.out_rate;
        EXPECT_EQ(st.output_unit(), c.out_unit);
        EXPECT_EQ(st.input_rate(), c.in_rate);
        EXPECT_EQ(st.output_rate(), c.out_rate);
        EXPECT_EQ(st.input_unit(), c.in_unit);
        EXPECT_EQ(st.channels(), c.channels);
        // The buffer needs room for at least one sample frame beyond the rounded unit: 2048
        // samples at 48000 to 44100 make 1881.6 on average, so the length of a single call can
        // vary.
        EXPECT_GE(st.max_output(), c.out_unit + c.channels);
        EXPECT_NE(st.output_samples(), nullptr);
    }

    // A second init keeps the first configuration: the caller compares the block's rate itself.
    sample_transfer st;
    {
        // The inner block ends the capture after the first init, so the trace compared is from
        // that call alone.
        zorv::testing::trace_capture capture(trace::detail);
        ASSERT_TRUE(st.init(48000, 44100, 2048, 2));
        EXPECT_EQ(capture.text(), "sample_transfer::init::rate=48000->44100, unit=2048->1882\n");
    }
    EXPECT_TRUE(st.init(32000, 48000, 512, 1));
    EXPECT_EQ(st.input_rate(), 48000);
    EXPECT_EQ(st.output_rate(), 44100);
    EXPECT_EQ(st.input_unit(), 2048);
    EXPECT_EQ(st.channels(), 2);
}

TEST(SampleTransfer, RefusedInitLeavesAConverterThatRefusesAndDestroysSafely) {
    struct refused {
        const char* why;
        int in_rate, out_rate, in_unit, channels;
    } cases[] = {
        {"input rate 0", 0, 44100, 2048, 2},        {"negative input rate", -48000, 44100, 2048, 2},
        {"output rate 0", 48000, 0, 2048, 2},       {"unit 0", 48000, 44100, 0, 2},
        {"negative unit", 48000, 44100, -2048, 2},  {"unit below one sample frame", 48000, 44100, 1, 2},
        {"no channels", 48000, 44100, 2048, 0},     {"too many channels", 48000, 44100, 2048, 9},
        {"factor beyond 32", 1000, 48000, 2048, 1}, {"factor below 1/32", 96000, 2000, 2048, 1},
    };
    // The last two rows pass the limit on either side: 48000 / 1000 is a factor of 48, and 2000 /
    // 96000 is 1/48.
    for (const auto& c : cases) {
        sample_transfer st;
        EXPECT_FALSE(st.init(c.in_rate, c.out_rate, c.in_unit, c.channels)) << c.why;
        EXPECT_FALSE(st.ready()) << c.why;
        // The buffers and the count are valid in themselves, so the refusal can come only from the
        // converter not being ready.
        int16_t in[4] = {}, out[4] = {};
        EXPECT_EQ(st.transfer(in, 2, out), sample_transfer::not_ready) << c.why;
        EXPECT_EQ(st.output_samples(), nullptr) << c.why;
    }  // each destructor runs on a converter without filters
    sample_transfer never_initialised;
}

TEST(SampleTransfer, TransferRefusesBadLengthsAndKeepsItsState) {
    sample_transfer st;
    ASSERT_TRUE(st.init(48000, 44100, 2048, 2));
    // The input is twice the unit long, so the row with 2049 samples is refused for exceeding the
    // unit and not for want of data.
    std::vector<int16_t> in(4096, 1000);
    struct bad_call {
        const char* why;
        const int16_t* input;
        int count;
        int16_t* output;
    } cases[] = {
        {"count 0", in.data(), 0, st.output_samples()},
        {"negative count", in.data(), -2, st.output_samples()},
        {"more than a unit", in.data(), 2049, st.output_samples()},
        {"null input", nullptr, 2048, st.output_samples()},
        {"null output", in.data(), 2048, nullptr},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(st.transfer(c.input, c.count, c.output), sample_transfer::refused_length) << c.why;
    }
    // Exactly one unit is still accepted after the five refusals, which shows both the upper bound
    // and that the converter remains usable.
    EXPECT_GE(st.transfer(in.data(), 2048, st.output_samples()), 0);
}

TEST(SampleTransfer, FloatsBecomeSamplesRoundedHalfAwayFromZeroAndClamped) {
    struct row {
        float in;
        int16_t out;
    } rows[] = {{-32767.0f, -32768}, {32767.4f, 32767}, {2.5f, 3},       {-2.5f, -3},         {0.49f, 0},
                {-0.49f, 0},         {1e9f, 32767},     {-1e9f, -32768}, {-32766.4f, -32766}, {32767.6f, 32767}};
    // The rows also fix the ends of the range: -32767.0 already gives -32768, while -32766.4
    // rounds to -32766, and values far outside stop at 32767 or -32768.
    for (const auto& r : rows) {
        EXPECT_EQ(sample_from_float(r.in), r.out) << r.in;
    }
}

// One channel carries a 1 kHz tone, the other silence: every channel has its own filter, so the
// silent one stays exactly silent and the tone keeps its frequency and level.
struct channel_case {
    int in_rate, out_rate, unit;
    unsigned silent;
};

class SampleTransferChannels : public ::testing::TestWithParam<channel_case> {};

TEST_P(SampleTransferChannels, SilentChannelStaysSilentAndToneKeepsPitchAndLevel) {
    const channel_case c = GetParam();
    constexpr double amplitude = 0.5;
    // silent is 0 or 1, so this picks the other channel of the pair.
    const unsigned tone = 1 - c.silent;
    std::vector<double> hz(2, 1000.0), level(2, 0.0);
    level[tone] = amplitude;
    const std::vector<int16_t> in = make_sine(static_cast<unsigned>(c.in_rate), 2, 5 * c.in_rate, hz, level);
    sample_transfer st;
    ASSERT_TRUE(st.init(c.in_rate, c.out_rate, c.unit, 2));
    // With the odd unit of 1279 a full step ends between the left and right sample of a frame, so
    // the converter has to carry the single sample into the next call or the channels would change
    // places.
    const std::vector<int16_t> out = convert(st, in, {c.unit});
    const size_t frames = out.size() / 2;
    // Five seconds went in. At least four have to come out, so that the stretch from 0.5 s to 2.5
    // s measured below exists.
    ASSERT_GE(frames, static_cast<size_t>(4 * c.out_rate));

    EXPECT_EQ(peak(channel_of(out, 2, c.silent, 0, frames)), 0.0);
    // Two whole seconds after the first half second.
    const std::vector<double> x = channel_of(out, 2, tone, c.out_rate / 2, 2 * c.out_rate);
    // 1000 Hz over two seconds gives 2000 rising crossings; one more or less depends on where the
    // stretch is cut.
    EXPECT_NEAR(rising_zero_crossings(x), 2000, 1);
    // The RMS value of a sine is its peak divided by the square root of 2, here 16383.5 / 1.414 =
    // 11585, and the output may differ from that by 0.2 dB.
    EXPECT_NEAR(decibels(rms(x) / (amplitude * 32767 / std::sqrt(2.0))), 0.0, 0.2);
    // A sine changes fastest at its zero crossing, by 2 pi f / rate times its peak per sample. At
    // 48000 Hz that is 0.1309 x 16383.5 = 2145, which makes the limit below about 2361, whereas a
    // skipped sample would reach nearly 4290.
    const double slope = 2 * std::numbers::pi * 1000.0 / c.out_rate * amplitude * 32767;
    EXPECT_LT(largest_step(channel_of(out, 2, tone, 0, frames), c.out_rate), slope * 1.1 + 2);
}

INSTANTIATE_TEST_SUITE_P(Rates, SampleTransferChannels,
                         ::testing::Values(channel_case{44100, 48000, 2048, 1}, channel_case{44100, 48000, 2048, 0},
                                           channel_case{48000, 44100, 1920, 1}, channel_case{48000, 44100, 1920, 0},
                                           channel_case{32000, 44100, 2048, 1}, channel_case{32000, 44100, 1279, 0}),
                         [](const ::testing::TestParamInfo<channel_case>& info) {
                             // GoogleTest needs names that are unique within the suite and made of
                             // letters, digits and underscores, so rates, unit and silent side are
                             // joined without other signs.
                             return std::to_string(info.param.in_rate) + "to" + std::to_string(info.param.out_rate) +
                                    "unit" + std::to_string(info.param.unit) + (info.param.silent ? "Right" : "Left") +
                                    "Silent";
                         });

// A minute of steps of uneven, often odd sizes (some splitting a stereo sample frame): the output
// keeps pace with the input at the exact ratio, and each channel's tone runs on without a break.
TEST(SampleTransfer, AMinuteOfUnevenStepsLosesAndGainsNothing) {
    const std::vector<int> uneven = {2048, 1, 999, 4095, 2, 1537, 3, 4096, 700, 2047};
    // Steps longer than the filter's own input block of 4096 floats.
    const std::vector<int> long_steps = {16384, 9001, 12345, 1, 16383};
    // steps is a reference, so the two vectors above have to outlive the table. The unit of each
    // row equals the longest step in its list, 4096 or 16384, because transfer refuses a longer
    // one.
    struct rate_case {
        int in_rate, out_rate, channels, unit;
        const std::vector<int>& steps;
    } cases[] = {{44100, 48000, 2, 4096, uneven},
                 {48000, 44100, 2, 4096, uneven},
                 {32000, 44100, 1, 4096, uneven},
                 {48000, 8000, 1, 4096, uneven},
                 {8000, 48000, 1, 16384, long_steps},
                 {48000, 44100, 2, 16384, long_steps}};
    // The two tones differ in pitch and level so that swapped channels would fail. A mono row
    // checks only the first.
    const std::vector<double> hz = {440.0, 660.0}, level = {0.5, 0.3};
    for (const auto& c : cases) {
        const double seconds = 60;
        const size_t in_frames = static_cast<size_t>(seconds * c.in_rate);
        const std::vector<int16_t> in =
            make_sine(static_cast<unsigned>(c.in_rate), static_cast<unsigned>(c.channels), in_frames, hz, level);
        sample_transfer st;
        ASSERT_TRUE(st.init(c.in_rate, c.out_rate, c.unit, c.channels));
        const std::vector<int16_t> out = convert(st, in, c.steps);
        const size_t out_frames = out.size() / static_cast<size_t>(c.channels);
        // From 44100 to 48000 the 2646000 input frames should give 2880000. The stereo run takes
        // about 3400 steps, so even a small loss repeated at every step would add up to far more
        // than the 3 frames allowed.
        const double expected = static_cast<double>(in_frames) * c.out_rate / c.in_rate;
        EXPECT_NEAR(static_cast<double>(out_frames), expected, 3) << c.in_rate << "->" << c.out_rate;

        for (int ch = 0; ch < c.channels; ++ch) {
            const std::vector<double> x =
                channel_of(out, static_cast<unsigned>(c.channels), static_cast<unsigned>(ch), 0, out_frames);
            const double slope = 2 * std::numbers::pi * hz[ch] / c.out_rate * level[ch] * 32767;
            // The 440 Hz tone should cross 26400 times in the minute and the 660 Hz tone 39600
            // times.
            EXPECT_NEAR(rising_zero_crossings(x), hz[ch] * seconds, 2) << c.in_rate << "->" << c.out_rate;
            EXPECT_LT(largest_step(x, c.out_rate), slope * 1.1 + 2) << c.in_rate << "->" << c.out_rate;
        }
    }
}

}  // namespace
}  // namespace zorv
