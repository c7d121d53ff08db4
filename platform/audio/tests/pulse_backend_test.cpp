/*
 * Checks the PulseAudio backend against a private server, and checks that it bows out when there
 * is no server. The fixture starts a server with a null sink, builds the backend on it and
 * installs it as the process-wide choice until the test ends. Signal tests send a sine through the
 * null sink and record its monitor: one plays with an outside program and captures with the
 * backend, the other swaps the roles. Each recording is judged by its zero crossings for pitch and
 * by its amplitude in decibels for level.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "platform/audio/backend.h"
#include "platform/audio/sound_inputs.h"
#include "tests/support/audio_signal.h"
#include "tests/support/background_process.h"
#include "tests/support/pulse_server.h"

namespace platform::audio {
namespace {

using namespace zorv::testing;

// HOME and XDG_RUNTIME_DIR point into an empty folder and the PULSE variables are cleared, so a
// server already running for the user is not found through them.
TEST(PulseBackend, NoServerMeansNoBackendAndNoServerStarted) {
    temp_folder folder;
    const std::string run = folder.file("run");
    mkdir(run.c_str(), 0700);
    setenv("HOME", folder.path().c_str(), 1);
    setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
    unsetenv("PULSE_SERVER");
    unsetenv("PULSE_RUNTIME_PATH");
    EXPECT_EQ(make_pulse_backend(), nullptr);
    // Looked for before pactl runs, so a socket found here can only come from the
    // make_pulse_backend call.
    struct stat info;
    EXPECT_NE(stat((run + "/pulse/native").c_str(), &info), 0) << "a server was started";
    std::string output;
    EXPECT_NE(run_program({"pactl", "info"}, &output, &output), 0);
    // Drops the cached choice, so current_backend probes again, gets null from make_pulse_backend
    // and falls back to the virtual backend.
    set_backend(nullptr);
    EXPECT_STREQ(current_backend()->kind(), "virtual");
    set_backend(nullptr);
}

class PulseServer : public ::testing::Test {
protected:
    // A failed ASSERT here makes gtest skip the test body, so the tests use sound without a null
    // check.
    void SetUp() override {
        ASSERT_TRUE(server.ready()) << server.log();
        sound = make_pulse_backend();
        ASSERT_NE(sound, nullptr);
        set_backend(sound);
    }
    void TearDown() override { set_backend(nullptr); }

    pulse_server server;
    // Declared after server, so it is released first, while the server object still exists.
    std::shared_ptr<backend> sound;
};

TEST_F(PulseServer, ListsTheNullSinkItsMonitorAndTheLoopback) {
    const auto sinks = sound->sinks();
    ASSERT_EQ(sinks.size(), 1u);
    EXPECT_EQ(sinks[0].name, "zorv_null");
    EXPECT_EQ(sinks[0].description, "Null Output");
    EXPECT_EQ(sound->default_sink(), "zorv_null");
    EXPECT_EQ(sound->loopback_source(), "zorv_null.monitor");
    const auto inputs = list_sound_inputs();
    ASSERT_EQ(inputs.size(), 1u);
    EXPECT_EQ(inputs[0].description, "Monitor of Null Output");
    EXPECT_TRUE(inputs[0].monitor);
    EXPECT_EQ(inputs[0].formats.size(), usual_rates().size() * 4);
    EXPECT_EQ(source_for_description("Monitor of Null Output"), "zorv_null.monitor");
    // The lookup is case-sensitive, and a miss gives an empty string.
    EXPECT_EQ(source_for_description("monitor of null output"), "");
}

TEST_F(PulseServer, MonitorCapturesAToneThatPaplayPlays) {
    for (const pcm_spec& spec : {pcm_spec{48000, 2, 16}, pcm_spec{44100, 1, 16}}) {
        tone_player tone(pulse_server::null_sink, 1000, 0.5, 4);
        ASSERT_TRUE(tone.started());
        auto capture = sound->open_capture(sound->loopback_source(), spec);
        ASSERT_NE(capture, nullptr);
        // Two seconds of samples: 48000 * 2 * 2 = 192000 for the stereo case. The byte count
        // passed to read is twice that.
        std::vector<int16_t> pcm(static_cast<size_t>(spec.rate * spec.channels) * 2);
        ASSERT_TRUE(capture->read(reinterpret_cast<uint8_t*>(pcm.data()), pcm.size() * 2));
        for (int c = 0; c < spec.channels; ++c) {
            const auto rate = static_cast<unsigned>(spec.rate);
            // A quarter of a second holds 1000 / 4 = 250 cycles at either rate, hence 250 rising
            // crossings.
            const auto x = strongest_window(pcm, static_cast<unsigned>(spec.channels), static_cast<unsigned>(c), 1000,
                                            rate, rate / 4);
            EXPECT_NEAR(rising_zero_crossings(x), 250, 1) << spec.rate;
            EXPECT_NEAR(decibels(tone_amplitude(x, 1000, static_cast<unsigned>(spec.rate)) / (0.5 * 32767)), 0, 0.5)
                << spec.rate;
        }
    }
}

TEST_F(PulseServer, PlaybackReachesTheMonitorAsParecRecordsIt) {
    temp_folder folder;
    const std::string raw = folder.file("recorded.raw");
    background_process recorder({"parec", "-d", pulse_server::null_monitor, "--rate=44100", "--channels=1",
                                 "--format=s16le", "--latency-msec=20", "--raw", raw});
    ASSERT_TRUE(recorder.started());
    // Gives parec time to connect before the tone starts.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const pcm_spec spec{44100, 1, 16};
    // The empty sink name has to lead to the null sink, since its monitor is what parec records.
    auto playback = sound->open_playback("", spec);
    ASSERT_NE(playback, nullptr);
    const auto tone = make_sine(44100, 1, 44100 * 2, {660}, {0.25});
    // 100 ms of mono 16-bit sound. The tone is 176400 bytes, exactly 20 blocks of 8820, so the
    // last write does not run past its end.
    const size_t block = 4410 * 2;
    for (size_t at = 0; at < tone.size() * 2; at += block) {
        ASSERT_TRUE(playback->write(reinterpret_cast<const uint8_t*>(tone.data()) + at, block));
    }
    // Lets sound still buffered reach the recorder before it is stopped.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    recorder.stop(std::chrono::milliseconds(2000));
    const auto bytes = read_file(raw);
    std::vector<int16_t> pcm(bytes.size() / 2);
    std::memcpy(pcm.data(), bytes.data(), pcm.size() * 2);
    ASSERT_GE(pcm.size(), 44100u * 2);
    const auto x = strongest_window(pcm, 1, 0, 660, 44100, 44100 / 4);
    EXPECT_NEAR(rising_zero_crossings(x), 165, 1);
    EXPECT_NEAR(decibels(tone_amplitude(x, 660, 44100) / (0.25 * 32767)), 0, 0.5);
}

}  // namespace
}  // namespace platform::audio
