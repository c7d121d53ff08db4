// The audio capture and playback exports over the virtual devices and the virtual sound system:
// the block table, the refused opens, the tone microphones, the virtual sound inputs and the
// capture card's sound in its video capture's graph.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "platform/audio/backend.h"
#include "platform/audio/dsound.h"
#include "platform/dshow/dshow.h"
#include "zandrelle/devices/sound/audio_capture_adapters.h"
#include "zandrelle/devices/sound/tests/audio_capture_blocks.h"
#include "zandrelle/devices/sound/tests/trace_capture.h"
#include "zorv.h"

namespace zorv::devices {
namespace {

using namespace zorv::testing;

class AudioExports : public ::testing::Test {
protected:
    void SetUp() override {
        setenv(dshow::virtual_devices_variable, "1", 1);
        platform::audio::set_backend(platform::audio::make_virtual_backend());
    }
    void TearDown() override { platform::audio::set_backend(nullptr); }
};

struct block_row {
    int samplerate;
    int channels;
    int bytes;
};

// The expected size is rate x duration x channels x 2 bytes. Multiples of 11025 get 40 ms, so
// 11025 mono gives 441 whole frames and 882 bytes, where 30 ms would give 330.75 frames; the other
// rates up to 48000 get 30 ms. 96000 stereo expects 7056, the same as 44100 stereo.
TEST(AudioBlockSize, IsThirtyOrFortyMillisecondsOfSixteenBitPcmByRate) {
    const block_row rows[] = {{8000, 1, 480},    {8000, 2, 960},    {11025, 1, 882},  {16000, 1, 960},
                              {22050, 2, 3528},  {24000, 1, 1440},  {32000, 2, 3840}, {48000, 2, 5760},
                              {44100, 1, 3528},  {44100, 2, 7056},  {96000, 2, 7056}};
    for (const block_row& row : rows) {
        EXPECT_EQ(audio_block_size(row.samplerate, row.channels), row.bytes) << row.samplerate << "/" << row.channels;
    }
}

struct sink_row {
    int samplerate;
    int channels;
    int pcmunit;
    int threshold;
    int buffersize;
};

// The rows fix two relations: the ring is four thresholds, and the threshold is eight blocks but
// at least 9600 bytes. For 44100 stereo 8 x 7056 = 56448 and 4 x 56448 = 225792; for 8000 mono
// eight blocks are just 3840, so 9600 applies.
TEST_F(AudioExports, ThePlaybackSinkSizesItsBlockThresholdAndRingByTheFormat) {
    const sink_row rows[] = {{44100, 2, 7056, 56448, 225792},
                             {8000, 1, 480, 9600, 38400},
                             {48000, 2, 5760, 46080, 184320},
                             {16000, 1, 960, 9600, 38400}};
    for (const sink_row& row : rows) {
        SCOPED_TRACE(row.samplerate);
        trace_capture trace(3);
        zorv_audioplay* play = zorv_open_audioplay(row.channels, row.samplerate);
        ASSERT_NE(play, nullptr);
        // The cast relies on the exported handle being the sink's own address under another type;
        // the sink may be read only until the stop below.
        const auto* sink = reinterpret_cast<audio_sink*>(play);
        EXPECT_EQ(sink->pcmunit(), row.pcmunit);
        EXPECT_EQ(sink->pcm_threshold(), row.threshold);
        EXPECT_EQ(sink->pcm_buffersize(), row.buffersize);
        EXPECT_TRUE(sink->buffering());
        zorv_stop_audioplay(play);
        // The trace is read after the stop because the sink's deletion is traced then. The ring
        // size appears in whole K: 225792 / 1024 = 220.5 shows as 220K.
        EXPECT_TRUE(trace.has("audio_sink::pcmunit=" + std::to_string(row.pcmunit) +
                              ", pcm_threshold=" + std::to_string(row.threshold) +
                              ", pcm_buffersize=" + std::to_string(row.buffersize / 1024) + "K"));
        EXPECT_TRUE(trace.has("del audio_sink {"));
    }
}

struct format_row {
    int channels;
    int samplerate;
};

TEST_F(AudioExports, OpensRefuseChannelCountsAndRatesTheyCannotCarry) {
    const format_row rows[] = {{0, 48000}, {3, 48000}, {-1, 48000}, {40, 48000}, {2, 0}, {2, -44100}};
    for (const format_row& row : rows) {
        SCOPED_TRACE(std::to_string(row.channels) + "/" + std::to_string(row.samplerate));
        EXPECT_EQ(zorv_open_audioplay(row.channels, row.samplerate), nullptr);
        // The name is one that opens with a good format, so the format alone explains the refusal.
        // The null log is no problem, since a refused open delivers no block to keep.
        EXPECT_EQ(zorv_open_audiodevice("Tone Microphone 440 Hz", row.channels, row.samplerate,
                                        &audio_block_log::keep, nullptr, nullptr),
                  nullptr);
    }
}

TEST_F(AudioExports, FailedDevicesGiveNoHandleAndNullHandlesAreIgnored) {
    trace_capture trace(3);
    EXPECT_EQ(zorv_open_audiodevice("No Such Microphone", 2, 48000, &audio_block_log::keep, nullptr, nullptr),
              nullptr);
    // A failed open has to take down what it built, so both the capture and the source must trace
    // their deletion.
    EXPECT_TRUE(trace.has("daudio_capture::init::select audio device fail"));
    EXPECT_TRUE(trace.has("del myAudioCap {"));
    EXPECT_TRUE(trace.has("del audio_source {"));
    // A microphone that has no 96 kHz format.
    EXPECT_EQ(zorv_open_audiodevice("Tone Microphone 440 Hz", 2, 96000, &audio_block_log::keep, nullptr, nullptr),
              nullptr);
    // Two channels at 44100 open in the sink test, so the null handle here comes from the failing
    // buffer creation. The step is reset afterwards to keep it out of later tests.
    platform::audio::fail_next_dsound_step(platform::audio::dsound_step::create_secondary);
    EXPECT_EQ(zorv_open_audioplay(2, 44100), nullptr);
    platform::audio::fail_next_dsound_step(std::nullopt);
    EXPECT_EQ(zorv_play_audioplay(nullptr, "x", 1), -1);
    zorv_stop_audioplay(nullptr);
    zorv_stop_audiodevice(nullptr);
}

// lavfi's sine has an amplitude of 1/8; made stereo, each channel carries it 3 dB down.
constexpr double lavfi_sine = 0.125;
// This is 0.125 / sqrt(2), about 0.0884 of full scale.
constexpr double lavfi_stereo_sine = 0.125 * 0.70710678;

struct tone_source {
    const char* name;
    int channels;
    int samplerate;
    double hz;
    double amplitude;  // of full scale
    size_t block_bytes;
    int block_ms;
};

// Opens a source through the given function and checks the info words, arrival rate, pitch and
// level of its blocks. A failed ASSERT leaves just this helper, so the caller goes on to its next
// source.
void expect_tone_blocks(const tone_source& s, zorv_audiodevice* (*open)(const tone_source&, audio_block_log*)) {
    SCOPED_TRACE(s.name);
    audio_block_log log;
    trace_capture trace(3);
    zorv_audiodevice* device = open(s, &log);
    ASSERT_NE(device, nullptr);
    // The index 5 and the count minus 6 below need more than six blocks, which this wait provides.
    ASSERT_TRUE(log.wait_for(30));
    zorv_stop_audiodevice(device);
    const auto blocks = log.blocks();
    for (size_t i = 0; i < blocks.size(); ++i) {
        ASSERT_EQ(blocks[i].type, MEDIA_CALLBACK_CAPTURED_AUDIO);
        ASSERT_EQ(blocks[i].bytes, s.block_bytes) << i;
        ASSERT_EQ(blocks[i].info[AUDIO_FRAME_INFO_CHANNELS], s.channels);
        ASSERT_EQ(blocks[i].info[AUDIO_FRAME_INFO_SAMPLE_RATE], s.samplerate);
        if (i > 0) {
            ASSERT_EQ(blocks[i].info[AUDIO_FRAME_INFO_STAMP_MS] - blocks[i - 1].info[AUDIO_FRAME_INFO_STAMP_MS],
                      s.block_ms)
                << i;
        }
    }
    EXPECT_TRUE(trace.has("myAudioCap::channels=" + std::to_string(s.channels) +
                          ", samplerate=" + std::to_string(s.samplerate)));
    EXPECT_TRUE(trace.has("audio::basestamp=" + std::to_string(blocks[0].info[AUDIO_FRAME_INFO_STAMP_MS]) + ", "));
    // Samples come at the rate: the blocks after the first few span their own duration.
    const double seconds = std::chrono::duration<double>(blocks.back().came - blocks[5].came).count();
    // The time starts when block 5 arrived, so the samples counted are those of block 6 onwards.
    // With 30 blocks at 48000 stereo that is 24 x 1440 = 34560 frames in about 0.72 s.
    const double per_second = static_cast<double>((blocks.size() - 6) * s.block_bytes / 2 / s.channels) / seconds;
    EXPECT_NEAR(per_second / s.samplerate, 1.0, 0.1);
    const auto pcm = joined(blocks, 5, blocks.size() - 5);
    const auto rate = static_cast<unsigned>(s.samplerate);
    for (unsigned c = 0; c < static_cast<unsigned>(s.channels); ++c) {
        EXPECT_NEAR(crossings_per_second(pcm, static_cast<unsigned>(s.channels), c, rate), s.hz, s.hz * 0.01);
        EXPECT_NEAR(tone_level_db(pcm, static_cast<unsigned>(s.channels), c, s.hz, rate, s.amplitude), 0, 0.5);
    }
}

// The null last argument stands for no video handle, so the device is opened on its own and not in
// a video's graph.
zorv_audiodevice* open_by_name(const tone_source& s, audio_block_log* log) {
    return zorv_open_audiodevice(s.name, s.channels, s.samplerate, &audio_block_log::keep, log, nullptr);
}

TEST_F(AudioExports, ToneMicrophonesDeliverTheirToneInBlocksOfTheTable) {
    expect_tone_blocks({"Tone Microphone 440 Hz", 2, 48000, 440, lavfi_stereo_sine, 5760, 30}, open_by_name);
    expect_tone_blocks({"Tone Microphone 1 kHz", 1, 44100, 1000, lavfi_sine, 3528, 40}, open_by_name);
    expect_tone_blocks({"Tone Microphone 1 kHz", 1, 8000, 1000, lavfi_sine, 480, 30}, open_by_name);
}

// Only a sound server's inputs are devices: the virtual sound system's sources are not listed, so
// their descriptions open nothing.
TEST_F(AudioExports, TheVirtualSoundSystemsInputsAreNotDevices) {
    for (const char* name : {"Tone 440 Hz", "Tone 1000 Hz", "Monitor of Null Output"}) {
        EXPECT_EQ(zorv_open_audiodevice(name, 2, 48000, &audio_block_log::keep, nullptr, nullptr), nullptr) << name;
    }
}

// The card's video opened with a routed input, and its sound in that graph.
class CardSound : public AudioExports {
protected:
    // The audio stops first, since it may be part of the video's graph, and the backend is reset
    // once both handles are gone. This also closes handles left open by an ASSERT that ended the
    // test early; a test that stops a handle itself must set it to null, or it would be stopped
    // twice.
    void TearDown() override {
        if (audio != nullptr) zorv_stop_audiodevice(audio);
        if (video != nullptr) zorv_stop_videodevice(video);
        AudioExports::TearDown();
    }
    void open_video(int input) {
        video = zorv_open_videodevice(card, 640, 480, 30, "YUY2", input, -1, &ignore_picture, nullptr);
        ASSERT_NE(video, nullptr);
    }
    static int ignore_picture(int, void*, int, void*, void*) { return 0; }

    static constexpr const char* card = "Test Capture Card";
    zorv_videodevice* video = nullptr;
    zorv_audiodevice* audio = nullptr;
    audio_block_log log;
};

TEST_F(CardSound, TheCardsSoundFollowsTheRoutedVideoInputInTheVideoGraph) {
    struct route_row {
        int input;
        double hz;
    };
    // The two inputs carry different tones, so the measured pitch tells which one was routed to
    // the sound.
    for (const route_row& row : {route_row{1, 880}, route_row{0, 440}}) {
        SCOPED_TRACE(row.input);
        trace_capture trace(3);
        open_video(row.input);
        // This log ends with the loop pass, so the audio has to be stopped before that; the member
        // log serves captures that run until TearDown.
        audio_block_log blocks;
        audio = zorv_open_audiodevice(card, 2, 48000, &audio_block_log::keep, &blocks, video);
        ASSERT_NE(audio, nullptr);
        EXPECT_TRUE(trace.has("daudio_capture::init::predefined Graph mode"));
        EXPECT_TRUE(trace.has("daudio_capture::init::config crossbar {"));
        EXPECT_FALSE(trace.has("daudio_capture::starting..."));  // the video start runs the graph
        // The start comes after the audio open, so that the sound is already in the graph when it
        // begins to run.
        ASSERT_EQ(zorv_start_device(video), 1);
        ASSERT_TRUE(blocks.wait_for(20));
        zorv_stop_audiodevice(audio);
        audio = nullptr;
        zorv_stop_videodevice(video);
        video = nullptr;
        const auto got = blocks.blocks();
        EXPECT_EQ(got[0].bytes, 5760u);
        const auto pcm = joined(got, 4, got.size() - 4);
        EXPECT_NEAR(crossings_per_second(pcm, 2, 0, 48000), row.hz, row.hz * 0.01);
        EXPECT_NEAR(tone_level_db(pcm, 2, 1, row.hz, 48000, lavfi_stereo_sine), 0, 0.5);
    }
}

TEST_F(CardSound, AFailedOpenLeavesTheVideoHandlesGraphForTheNext) {
    open_video(0);
    trace_capture trace(3);
    // The card has no 8 kHz sound.
    EXPECT_EQ(zorv_open_audiodevice(card, 1, 8000, &audio_block_log::keep, &log, video), nullptr);
    EXPECT_TRUE(trace.has("\ndaudio_capture::init::mt_size=0\n"));
    // The same video handle is used again: the failed open must have left its graph fit for
    // another capture to join and run.
    audio = zorv_open_audiodevice(card, 2, 44100, &audio_block_log::keep, &log, video);
    ASSERT_NE(audio, nullptr);
    ASSERT_EQ(zorv_start_device(video), 1);
    ASSERT_TRUE(log.wait_for(5));
    EXPECT_EQ(log.blocks()[0].bytes, 7056u);
    EXPECT_EQ(log.blocks()[0].info[AUDIO_FRAME_INFO_SAMPLE_RATE], 44100);
}

TEST_F(CardSound, ANameThatDiffersInLetterCaseJoinsNoGraphAndFindsNoMicrophone) {
    open_video(0);
    trace_capture trace(3);
    // The video handle is passed, yet the name has to match the card's letter case to join its
    // graph. Otherwise the open looks for a separate microphone, and the letter case keeps it from
    // being found there too.
    EXPECT_EQ(zorv_open_audiodevice("test capture card", 2, 48000, &audio_block_log::keep, &log, video), nullptr);
    EXPECT_FALSE(trace.has("predefined Graph mode"));
    EXPECT_TRUE(trace.has("daudio_capture::init::device=[test capture card]"));
    EXPECT_TRUE(trace.has("daudio_capture::init::select audio device fail"));
}

}  // namespace
}  // namespace zorv::devices
