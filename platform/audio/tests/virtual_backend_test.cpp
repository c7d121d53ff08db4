/*
 * Checks the virtual backend without a sound server: the pitch and level of its tone sources, its
 * device lists and refusals, and the WAV file its file sink writes. Captured tones are measured in
 * memory, while the file is read back through sox, so its header is judged by an independent
 * reader.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/audio/backend.h"
#include "tests/support/audio_signal.h"
#include "tests/support/peer_programs.h"

namespace platform::audio {
namespace {

using namespace zorv::testing;

// Reads the given length in one call. Half a second of 48000 Hz stereo is 48000 samples, or 96000
// bytes.
std::vector<int16_t> read_pcm(capture_endpoint& capture, const pcm_spec& spec, double seconds) {
    std::vector<int16_t> pcm(static_cast<size_t>(spec.rate * seconds) * static_cast<size_t>(spec.channels));
    EXPECT_TRUE(capture.read(reinterpret_cast<uint8_t*>(pcm.data()), pcm.size() * 2));
    return pcm;
}

TEST(VirtualBackend, ToneSourcesGiveTheirToneAtHalfScaleOnEveryChannel) {
    auto sound = make_virtual_backend();
    for (const auto& [source, hz] : {std::pair{"virtual_tone_1000", 1000.0}, {"virtual_tone_440", 440.0}}) {
        const pcm_spec spec{48000, 2, 16};
        auto capture = sound->open_capture(source, spec);
        ASSERT_NE(capture, nullptr);
        const auto pcm = read_pcm(*capture, spec, 0.5);
        for (unsigned c = 0; c < 2; ++c) {
            // 24000 frames are half a second, so 1000 Hz gives 500 rising crossings and 440 Hz
            // gives 220.
            const auto x = channel_of(pcm, 2, c, 0, 24000);
            EXPECT_NEAR(rising_zero_crossings(x), hz / 2, 1) << source;
            EXPECT_NEAR(decibels(tone_amplitude(x, hz, 48000) / 16383.5), 0, 0.5) << source;
        }
    }
}

TEST(VirtualBackend, ListsTonesAndTheMonitorAndRefusesWhatItLacks) {
    auto sound = make_virtual_backend();
    std::vector<std::string> descriptions;
    for (const auto& source : sound->sources()) {
        descriptions.push_back(source.description);
    }
    EXPECT_EQ(descriptions, (std::vector<std::string>{"Monitor of Null Output", "Tone 440 Hz", "Tone 1000 Hz"}));
    EXPECT_EQ(sound->loopback_source(), "virtual_null.monitor");
    EXPECT_EQ(sound->default_sink(), "virtual_null");
    EXPECT_EQ(sound->open_capture("no such source", {48000, 2, 16}), nullptr);
    EXPECT_EQ(sound->open_playback("no such sink", {48000, 2, 16}), nullptr);
    // One bad field per case: zero rate, three channels, 24 bits, negative rate. The empty device
    // name would be accepted with a valid format, so the format alone causes the refusal.
    for (const pcm_spec& bad : {pcm_spec{0, 2, 16}, pcm_spec{48000, 3, 16}, pcm_spec{48000, 2, 24}, pcm_spec{-1, 1, 8}}) {
        EXPECT_EQ(sound->open_playback("", bad), nullptr);
        EXPECT_EQ(sound->open_capture("", bad), nullptr);
    }
}

TEST(VirtualBackend, WavSinkWritesWhatItPlaysForSoxToRead) {
    temp_folder folder;
    const std::string path = folder.file("played.wav");
    // The backend reads the variable when it lists sinks and again when it opens one, so it stays
    // set until playback is done.
    setenv(wav_sink_variable, path.c_str(), 1);
    auto sound = make_virtual_backend();
    bool listed = false;
    for (const auto& sink : sound->sinks()) {
        listed = listed || (sink.description == "WAV File" && sink.name == "virtual_wav");
    }
    EXPECT_TRUE(listed);
    const auto tone = make_sine(44100, 1, 22050, {440}, {0.25});
    {
        // The inner scope closes the file before soxi opens it. The 44100 bytes go out in two
        // halves, so the second write has to land after the first although the header was
        // rewritten in between.
        auto playback = sound->open_playback("virtual_wav", {44100, 1, 16});
        ASSERT_NE(playback, nullptr);
        EXPECT_TRUE(playback->write(reinterpret_cast<const uint8_t*>(tone.data()), 22050));
        EXPECT_TRUE(playback->write(reinterpret_cast<const uint8_t*>(tone.data()) + 22050, tone.size() * 2 - 22050));
    }
    // Cleared so that later tests in this process do not see the WAV sink.
    unsetenv(wav_sink_variable);
    std::string rate, channels;
    ASSERT_EQ(run_program({"soxi", "-r", path}, &rate), 0);
    ASSERT_EQ(run_program({"soxi", "-c", path}, &channels), 0);
    EXPECT_EQ(rate, "44100\n");
    EXPECT_EQ(channels, "1\n");
    const std::string raw = folder.file("played.raw");
    ASSERT_EQ(run_program({"sox", path, "-t", "raw", "-e", "signed", "-b", "16", raw}, nullptr), 0);
    const auto bytes = read_file(raw);
    ASSERT_EQ(bytes.size(), tone.size() * 2);
    // Byte for byte: the sink must store the samples unaltered.
    EXPECT_EQ(std::memcmp(bytes.data(), tone.data(), bytes.size()), 0);
}

}  // namespace
}  // namespace platform::audio
