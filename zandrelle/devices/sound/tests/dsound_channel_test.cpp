/*
 * Drives dsound_channel against a simulated sound system that takes bytes only as a test allows,
 * so the order in which ring blocks play can be checked exactly. In the fixture, open builds a
 * ring of 160-byte blocks, write fills a block with one value, play_blocks lets whole blocks play
 * and played reads them back. Three writes start playback; from then on a write needs a block that
 * has ended. Later tests cover the choice of output, a failure at each set-up step and a channel
 * with two holders. SetUp installs the simulated backend and TearDown takes it out again.
 */
#include "zandrelle/devices/sound/dsound_channel.h"

#include <gtest/gtest.h>

#include <future>

#include "platform/audio/tests/simulated_backend.h"
#include "tests/support/eventually.h"
#include "zandrelle/devices/sound/tests/trace_capture.h"

namespace zorv::devices {
namespace {

namespace ds = platform::audio;
using platform::audio::testing::simulated_backend;
using zorv::testing::eventually;
using zorv::testing::trace_capture;

constexpr int block = 160;  // 10 ms of 8000 Hz mono 16-bit

std::vector<uint8_t> block_of(uint8_t value) { return std::vector<uint8_t>(block, value); }

class DsoundChannel : public ::testing::Test {
protected:
    void SetUp() override {
        // Two sinks bear the same description and the default is a third, so a name lookup and the
        // fallback end at different sinks.
        sim = std::make_shared<simulated_backend>(
            std::vector<ds::device_entry>{
                {"sink_a", "Speakers", false}, {"sink_b", "Speakers", false}, {"sink_c", "Headphones", false}},
            "sink_c");
        ds::set_backend(sim);
    }
    void TearDown() override {
        // Comes before Release, so that a channel with blocks still queued can play them out and
        // stop.
        sim->free_run();
        if (channel != nullptr) {
            channel->Release();
        }
        ds::set_backend(nullptr);
    }

    // Returns void because ASSERT_TRUE needs that. A failure here leaves open but does not by
    // itself end the test that called it.
    void open(const char* device = nullptr, int count = 4) {
        channel = new dsound_channel(1);
        channel->set_buffer(block, count);
        ASSERT_TRUE(channel->init(device, nullptr, 1, 8000, 16));
    }

    // Holds up the calling thread while no block is free, and returns false if none ends in time.
    bool write(uint8_t value) {
        const auto data = block_of(value);
        return channel->write(data.data(), block);
    }

    // The played bytes of block-sized piece i.
    std::vector<uint8_t> played(size_t i) {
        const auto taken = sim->taken();
        // A piece not yet played in full comes back empty, which fails the comparison with
        // block_of instead of reading past the end.
        if (taken.size() < (i + 1) * block) {
            return {};
        }
        return {taken.begin() + static_cast<std::ptrdiff_t>(i * block),
                taken.begin() + static_cast<std::ptrdiff_t>((i + 1) * block)};
    }

    void play_blocks(size_t n) {
        // Worked out before give, because the device may take the bytes as soon as they are
        // allowed.
        const size_t target = sim->taken_size() + n * block;
        sim->give(n * block);
        ASSERT_TRUE(eventually([&] { return sim->taken_size() == target; }));
    }

    std::shared_ptr<simulated_backend> sim;
    dsound_channel* channel = nullptr;
};

TEST_F(DsoundChannel, ThreeBlocksPrefillThenTheFourthWriteWaitsAndRefillsBlockZero) {
    open();
    EXPECT_TRUE(write(1));
    EXPECT_TRUE(write(2));
    EXPECT_FALSE(channel->started());
    EXPECT_TRUE(write(3));
    EXPECT_TRUE(channel->started());
    // Needs a thread of its own because the write waits. With a deferred launch, wait_for would
    // answer deferred and not timeout.
    auto fourth = std::async(std::launch::async, [&] { return write(4); });
    EXPECT_EQ(fourth.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    // Ends block 0, which frees it for the value 4.
    play_blocks(1);
    EXPECT_TRUE(fourth.get());
    // These are pieces 1 to 4: blocks 1, 2 and 3, then block 0 again with its new content.
    play_blocks(4);
    EXPECT_EQ(played(0), block_of(1));
    EXPECT_EQ(played(1), block_of(2));
    EXPECT_EQ(played(2), block_of(3));
    EXPECT_EQ(played(3), block_of(0)) << "the block never written plays silence";
    EXPECT_EQ(played(4), block_of(4));
}

TEST_F(DsoundChannel, ALateWriterRefillsInRingOrder) {
    open();
    write(1);
    write(2);
    write(3);
    for (uint8_t value : {4, 5, 6}) {  // blocks 0, 1, 2
        // Ends one block before each write, so the writes in this loop keep pace with playback.
        play_blocks(1);
        ASSERT_TRUE(write(value));
    }
    // Blocks 3 and 0 both end before the writer comes back.
    play_blocks(2);
    // Two blocks are free at once, and block 3, which ended first, has to be filled first. Were
    // block 0 taken instead, 8 would play before 7.
    ASSERT_TRUE(write(7));
    ASSERT_TRUE(write(8));
    // Nine pieces have then played: 3 in the loop, 2 before the late writes, and these 4 from
    // blocks 1, 2, 3 and 0.
    play_blocks(4);
    EXPECT_EQ(played(3), block_of(0));
    EXPECT_EQ(played(4), block_of(4));
    EXPECT_EQ(played(5), block_of(5));
    EXPECT_EQ(played(6), block_of(6));
    EXPECT_EQ(played(7), block_of(7)) << "block 3 got the first late write";
    EXPECT_EQ(played(8), block_of(8));
}

TEST_F(DsoundChannel, AWriteTimesOutWhenNoBlockEndsAndReadIsFalse) {
    open();
    write(1);
    write(2);
    write(3);
    trace_capture trace(3);
    // Nothing has been given to the device, so no block ends and the write gives up.
    EXPECT_FALSE(write(4));
    EXPECT_TRUE(trace.has("dsound_channel::write::WaitForMultipleObjects fail"));
    int64_t stamp = 0;
    uint8_t buffer[block];
    EXPECT_FALSE(channel->read(buffer, block, &stamp));
    EXPECT_FALSE(channel->write(buffer, block + 1)) << "longer than a block";
}

TEST_F(DsoundChannel, LookupTakesTheLastMatchAndFallsBackToTheDefault) {
    struct {
        const char* name;
        const char* sink;
        const char* trace_line;
    } cases[] = {
        {"Speakers", "sink_b", "dsound_channel::found device: [Speakers]"},
        {"speakers", "sink_c", "dsound_channel::GetAudioDeviceGUID::no device found"},
        {"Primary Sound Driver", "sink_c", "dsound_channel::found device: [Primary Sound Driver]"},
        {"", "sink_c", "dsound_channel::init::open success"},
    };
    // Names are compared with their letter case: "speakers" finds nothing and gets the default,
    // while "Speakers" fits two sinks and gets the later one, sink_b.
    for (const auto& c : cases) {
        trace_capture trace(3);
        open(c.name);
        // Three blocks start playback before the simulation is asked which sink was opened.
        write(1);
        write(2);
        write(3);
        EXPECT_EQ(sim->opened_sink(), c.sink) << c.name;
        EXPECT_TRUE(trace.has(c.trace_line)) << c.name << "\n" << trace.text();
        sim->free_run();
        channel->Release();
        // Keeps TearDown from releasing the last round's channel a second time.
        channel = nullptr;
    }
}

TEST_F(DsoundChannel, EachSetUpFailureTracesItsStepAndFailsInit) {
    struct {
        ds::dsound_step step;
        const char* text;
    } cases[] = {
        {ds::dsound_step::create_instance, "dsound_channel::init::DirectSoundCreate Fail"},
        {ds::dsound_step::initialize, "dsound_channel::init::Initialize IDirectSound8 Fail"},
        {ds::dsound_step::cooperative_level, "dsound_channel::init::SetCooperativeLevel Fail"},
        {ds::dsound_step::create_primary, "dsound_channel::init::CreateSoundBuffer Fail1"},
        {ds::dsound_step::set_format, "dsound_channel::init::SetFormat Fail"},
        {ds::dsound_step::create_secondary, "dsound_channel::init::CreateSoundBuffer Fail2"},
        {ds::dsound_step::query_buffer8, "dsound_channel::init::Query IDirectSoundBuffer8 Fail"},
        {ds::dsound_step::query_notify, "dsound_channel::init::Query LPDIRECTSOUNDNOTIFY8 Fail"},
    };
    for (const auto& c : cases) {
        trace_capture trace(3);
        auto* failing = new dsound_channel(1);
        failing->set_buffer(block, 4);
        // Set just before init, so that the failure falls on a step of this channel's set-up.
        ds::fail_next_dsound_step(c.step);
        EXPECT_FALSE(failing->init(nullptr, nullptr, 1, 8000, 16)) << c.text;
        EXPECT_TRUE(trace.has(c.text)) << trace.text();
        EXPECT_FALSE(trace.has("open success")) << c.text;
        // A channel whose init failed has to refuse a write.
        EXPECT_FALSE(failing->write(block_of(1).data(), block));
        failing->Release();
        // Clears the request, so it cannot carry over into the next round.
        ds::fail_next_dsound_step(std::nullopt);
    }
    trace_capture trace(3);
    auto* windowless = new dsound_channel(2);
    windowless->set_buffer(block, 4);
    EXPECT_FALSE(windowless->init(nullptr, nullptr, 1, 8000, 16));
    EXPECT_TRUE(trace.has("No Wnd Created"));
    windowless->Release();
    // A format the device refuses fails at SetFormat.
    auto* odd = new dsound_channel(1);
    odd->set_buffer(block, 4);
    EXPECT_FALSE(odd->init(nullptr, nullptr, 3, 8000, 16));
    EXPECT_TRUE(trace.has("dsound_channel::init::SetFormat Fail"));
    odd->Release();
}

TEST_F(DsoundChannel, ASharedChannelIsSetUpOnceAndTheFirstBufferCallWins) {
    trace_capture trace(3);
    open();
    // Comes too late to change anything: the block size stays 160 and the count 4.
    channel->set_buffer(999, 9);
    EXPECT_EQ(channel->block_size(), block);
    EXPECT_EQ(channel->block_count(), 4);
    EXPECT_TRUE(trace.has("dsound_channel::bufunit=160, bufnumb=4"));
    channel->AddRef();
    // With a second holder, init returns true even for another format and traces ref=2 without
    // setting the channel up again.
    EXPECT_TRUE(channel->init(nullptr, nullptr, 2, 48000, 16));
    EXPECT_TRUE(trace.has("dsound_channel::init::dir=1, ref=2"));
    // Drops the reference from AddRef; TearDown drops the first one.
    channel->Release();
}

}  // namespace
}  // namespace zorv::devices
