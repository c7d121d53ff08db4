/*
 * Checks how audio_dev shares one sound channel and one worker between its opens, and how the
 * worker moves blocks between the channel and the callbacks. Most tests hand the device a factory
 * for fake_channel objects, which note what happens to them in a channel_log on the test's stack.
 * recording_callback stands at the other end and keeps the blocks it is given. The worker has its
 * own thread, so the tests wait with eventually and read moving data under a lock. The last two
 * tests play nothing: one fails to open the library's own channels, the other only asks for an
 * interface.
 */
#include "zandrelle/devices/sound/audio_dev.h"

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <thread>

#include "platform/audio/backend.h"
#include "tests/support/eventually.h"
#include "zandrelle/devices/sound/tests/trace_capture.h"

namespace zorv::devices {
namespace {

using zorv::testing::eventually;

// What a fake channel saw; outlives the channel.
struct channel_log {
    // Keeps the worker's changes to written, reads and fail_reads apart from the test's. It is not
    // recursive, so a test that holds it must use written directly and not call writes().
    std::mutex lock;
    int created = 0;
    int inits = 0;
    int starts = 0;
    int stops = 0;
    bool deleted = false;
    int block_size = 0;
    int block_count = 0;
    std::vector<std::vector<uint8_t>> written;
    int reads = 0;
    bool fail_init = false;
    bool fail_reads = false;

    size_t writes() {
        std::lock_guard<std::mutex> hold(lock);
        return written.size();
    }
};

// A channel that takes every block at once (paced by 1 ms) and reads blocks of a counter.
class fake_channel final : public ifsound_channel {
public:
    fake_channel(int direction, channel_log* log) : ifsound_channel(direction), log_(log) {}

    // Notes the block size and count so that a test can see what set_buffer on the device handed
    // down to the channel. The call is counted even when fail_init makes it fail.
    bool init(const char*, capture_graph_link*, int, int, int) override {
        std::lock_guard<std::mutex> hold(log_->lock);
        ++log_->inits;
        log_->block_size = block_size_;
        log_->block_count = block_count_;
        return !log_->fail_init;
    }
    bool start() override {
        std::lock_guard<std::mutex> hold(log_->lock);
        ++log_->starts;
        return true;
    }
    void pause() override {}
    void stop() override {
        std::lock_guard<std::mutex> hold(log_->lock);
        ++log_->stops;
    }
    bool write(const void* data, int length) override {
        // Sleeps before taking the lock, so the test thread can get at the log while the worker is
        // being paced.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::lock_guard<std::mutex> hold(log_->lock);
        const auto* bytes = static_cast<const uint8_t*>(data);
        log_->written.emplace_back(bytes, bytes + length);
        return true;
    }
    bool read(void* buffer, int size, int64_t* stamp) override {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::lock_guard<std::mutex> hold(log_->lock);
        if (log_->fail_reads) {
            return false;
        }
        // A failing read returns before this and uses up no number, so the first good read is
        // number 0. Read 3 gives a block of bytes 3 with stamp 60; at read 256 the byte is 0
        // again.
        const int n = log_->reads++;
        std::memset(buffer, n & 0xFF, static_cast<size_t>(size));
        *stamp = 20 * n;
        return true;
    }

private:
    // Private, so neither a test nor make_device can delete a channel directly or put one on the
    // stack.
    ~fake_channel() override { log_->deleted = true; }
    channel_log* log_;
};

// The caller gets the first reference and must Release it. The factory keeps only the pointer, so
// the log must outlive the device.
audio_dev* make_device(channel_log* log) {
    return new audio_dev([log](int direction) -> ifsound_channel* {
        ++log->created;
        return new fake_channel(direction, log);
    });
}

// Records what it is given; fills playback blocks with its byte.
class recording_callback final : public ifaudio_callback {
public:
    explicit recording_callback(uint8_t fill = 0) : fill_(fill) {}
    // Runs on the worker thread. A filler writes its byte into the buffer before the copy is made,
    // so the record holds what the channel is then given; with fill 0 the buffer is recorded as it
    // came.
    int on_audio(void* buffer, int length, int64_t stamp, int) override {
        std::lock_guard<std::mutex> hold(lock_);
        if (fill_ != 0) {
            std::memset(buffer, fill_, static_cast<size_t>(length));
        }
        const auto* bytes = static_cast<const uint8_t*>(buffer);
        blocks_.push_back({std::vector<uint8_t>(bytes, bytes + length), stamp});
        return 0;
    }
    size_t count() {
        std::lock_guard<std::mutex> hold(lock_);
        return blocks_.size();
    }
    // Returns a copy, so the caller can walk the blocks without holding the lock.
    std::vector<std::pair<std::vector<uint8_t>, int64_t>> blocks() {
        std::lock_guard<std::mutex> hold(lock_);
        return blocks_;
    }

private:
    uint8_t fill_;
    std::mutex lock_;
    std::vector<std::pair<std::vector<uint8_t>, int64_t>> blocks_;
};

TEST(AudioDev, TwoOpensShareOneChannelAndWorkerAndNeedTwoStops) {
    channel_log log;
    audio_dev* device = make_device(&log);
    device->set_buffer(320, 4);
    ASSERT_TRUE(device->open(nullptr, nullptr, 1, 1, 8000, 16));
    // The second open calls init on the channel the device already has, which gives two inits but
    // one creation.
    ASSERT_TRUE(device->open(nullptr, nullptr, 1, 1, 8000, 16));
    EXPECT_EQ(log.created, 1);
    EXPECT_EQ(log.inits, 2);
    EXPECT_EQ(log.block_size, 320);
    EXPECT_EQ(log.block_count, 4);
    device->AddRef();  // a third holder of the device changes nothing: opens are counted
    device->stop();
    EXPECT_TRUE(device->running());
    EXPECT_EQ(log.stops, 0);
    // Each write is one block, so more than three further writes need a worker that is still
    // running after the first stop.
    const size_t before = log.writes();
    EXPECT_TRUE(eventually([&] { return log.writes() > before + 3; })) << "the worker ended at the first stop";
    device->stop();
    EXPECT_FALSE(device->running());
    EXPECT_EQ(log.stops, 1);
    EXPECT_TRUE(log.deleted);
    // Gives back the reference from AddRef. The first one remains, so the device can be opened
    // again.
    device->Release();
    // Opened again after the stops: a new channel.
    ASSERT_TRUE(device->open(nullptr, nullptr, 1, 1, 8000, 16));
    EXPECT_EQ(log.created, 2);
    device->stop();
    device->Release();
}

TEST(AudioDev, PlaybackWritesSilenceWithoutCallbacksAndTheCallbacksBlocksWithThem) {
    channel_log log;
    audio_dev* device = make_device(&log);
    device->set_buffer(64, 4);
    ASSERT_TRUE(device->open("", nullptr, 1, 2, 48000, 16));
    // Three blocks must be written before a callback is listed, which makes the first block in the
    // log one without a callback.
    ASSERT_TRUE(eventually([&] { return log.writes() >= 3; }));
    recording_callback filler(0x5A);
    device->add_callback(&filler);
    // A duplicate add: the callback must still be called once per block.
    device->add_callback(&filler);
    ASSERT_TRUE(eventually([&] { return filler.count() >= 3; }));
    // The worker must have ended before the last block is judged and before filler goes out of
    // scope.
    device->stop();
    std::lock_guard<std::mutex> hold(log.lock);
    ASSERT_GE(log.written.size(), 4u);
    EXPECT_EQ(log.written.front(), std::vector<uint8_t>(64, 0));
    EXPECT_EQ(log.written.back(), std::vector<uint8_t>(64, 0x5A));
    // Listed once: one call per written block, at most one block behind.
    EXPECT_LE(filler.count(), log.written.size());
    for (const auto& [block, stamp] : filler.blocks()) {
        EXPECT_EQ(stamp, 0);
    }
    device->Release();
}

TEST(AudioDev, RecordDeliversEveryBlockWithItsStampAndRetriesAFailingRead) {
    channel_log log;
    // Set before the open, so the worker meets failing reads from its first one on.
    log.fail_reads = true;
    audio_dev* device = make_device(&log);
    device->set_buffer(100, 4);
    recording_callback sink;
    device->add_callback(&sink);
    ASSERT_TRUE(device->open(nullptr, nullptr, 3, 1, 8000, 16));
    // At 1 ms or more a read, this leaves room for up to about 50 failed attempts, none of which
    // may reach the sink.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(sink.count(), 0u);
    {
        std::lock_guard<std::mutex> hold(log.lock);
        log.fail_reads = false;
    }
    ASSERT_TRUE(eventually([&] { return sink.count() >= 5; }));
    device->stop();
    const auto blocks = sink.blocks();
    // The failed attempts leave no gap: block 0 holds bytes 0 with stamp 0, block 4 holds bytes 4
    // with stamp 80.
    for (size_t i = 0; i < blocks.size(); ++i) {
        EXPECT_EQ(blocks[i].first, std::vector<uint8_t>(100, static_cast<uint8_t>(i)));
        EXPECT_EQ(blocks[i].second, static_cast<int64_t>(20 * i));
    }
    device->Release();
}

TEST(AudioDev, AFailedInitFailsTheOpenAndTheStopReleasesTheChannel) {
    channel_log log;
    log.fail_init = true;
    audio_dev* device = make_device(&log);
    EXPECT_FALSE(device->open(nullptr, nullptr, 1, 2, 44100, 16));
    EXPECT_FALSE(device->running());
    EXPECT_FALSE(log.deleted);
    // A stop is due even after a failed open, because the channel made for it is kept until then.
    device->stop();
    EXPECT_TRUE(log.deleted);
    device->Release();
}

TEST(AudioDev, LibraryChannelsFailForRecordAndForADirectionWithoutWindow) {
    platform::audio::set_backend(platform::audio::make_virtual_backend());
    // Begins before the devices are made, so that it catches both their first and their last trace
    // lines.
    zorv::testing::trace_capture trace(3);
    for (int direction : {0, 2}) {
        audio_dev* device = new audio_dev();
        EXPECT_FALSE(device->open(nullptr, nullptr, direction, 2, 44100, 16)) << direction;
        device->stop();
        device->Release();
    }
    EXPECT_TRUE(trace.has("audio_dev::open::no record channel"));
    EXPECT_TRUE(trace.has("No Wnd Created"));
    EXPECT_TRUE(trace.has("new audio_dev {"));
    EXPECT_TRUE(trace.has("del audio_dev {"));
    platform::audio::set_backend(nullptr);
}

TEST(AudioDev, QueryAcceptsItsIdInAnyLetterCase) {
    channel_log log;
    audio_dev* device = make_device(&log);
    struct {
        const char* id;
        int result;
    } cases[] = {
        {"{03067991-16F8-4FD2-A5E7-9D9E039E5687}", 1},
        {"{03067991-16f8-4fd2-a5e7-9d9e039e5687}", 1},
        {"{03067991-16F8-4FD2-A5E7-9D9E039E568}", -2},
        {"{03067991-16F8-4FD2-A5E7-9D9E039E56870}", -2},
        {"{00000000-0000-0000-0000-000000000000}", -2},
    };
    // The id has to match in full, letter case aside: one digit too few or too many is refused
    // with -2.
    for (const auto& c : cases) {
        // Starts as a non-null pointer that is never followed, so the test can see that a refused
        // query sets it to null.
        if_unknow* out = reinterpret_cast<if_unknow*>(&log);
        EXPECT_EQ(device->query(c.id, &out), c.result) << c.id;
        EXPECT_EQ(out, c.result == 1 ? static_cast<if_unknow*>(device) : nullptr) << c.id;
        if (c.result == 1) {
            // A query that succeeds adds a reference. The count goes from 1 to 2, and this Release
            // brings it back to 1.
            EXPECT_EQ(device->Release(), 1);
        }
    }
    if_unknow* out = nullptr;
    EXPECT_EQ(device->query(nullptr, &out), -1);
    EXPECT_EQ(device->query(audio_dev::interface_id, nullptr), -1);
    // Reaching 0 here shows that the refused queries took no reference.
    EXPECT_EQ(device->Release(), 0);
}

}  // namespace
}  // namespace zorv::devices
