/*
 * Tests the video channel, and the myVideoCap handle that delivers its pictures, with a fake
 * capture in place of a camera. Channel and handle get make_fake as their factory; it finds the
 * current test's log through a global that the fixture sets. The log shows which calls reached the
 * capture and in what order, while pictures arrive through record_picture in a locked record.
 * After each test the fixture checks that no capture is left alive, so a test must release its
 * channel or handle before it ends.
 */
#include "zandrelle/devices/video_capture_handle.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <vector>

#include "tests/support/eventually.h"
#include "zandrelle/base/tests/trace_capture.h"
#include "zandrelle/devices/tests/fake_video_capture.h"

namespace zorv::devices {
namespace {

using testing::fake_capture_log;
using testing::fake_video_capture;

// The factory is a plain function with no user argument, so the log reaches it through this
// global. It is valid only from SetUp to TearDown.
fake_capture_log* current_log = nullptr;

video_capture_device* make_fake(platform::window::handle window, int size_code, int frame_rate) {
    // Logged before the fake exists, so this entry comes ahead of any call the channel makes on
    // it.
    current_log->add("new window=" + std::string(window != 0 ? "yes" : "no") + " fmt=" + std::to_string(size_code) +
                     " rate=" + std::to_string(frame_rate));
    return new fake_video_capture(current_log);
}

class VideoChannelTest : public ::testing::Test {
protected:
    void SetUp() override { current_log = &log; }
    void TearDown() override {
        // Proves for each test, failed opens included, that the last reference to the capture was
        // dropped.
        EXPECT_EQ(log.live.load(), 0);
        current_log = nullptr;
    }
    fake_capture_log log;
};

// The size has to reach the capture before init, as a capture without one takes its default there:
// the fake would settle on 64 by 48. Comparing the whole call list fixes the order of input, size
// and init.
TEST_F(VideoChannelTest, RequestedSizeIsSetBeforeInitAndTheWindowLivesWithTheChannel) {
    zorv::testing::trace_capture trace(3);
    auto* channel = new video_channel(&make_fake);
    EXPECT_EQ(channel->width(), 0);
    channel->set_width(640);
    channel->set_height(480);
    channel->set_input(2, 3);
    ASSERT_TRUE(channel->open(-1, 15, fourcc_yv12, "cam"));
    EXPECT_EQ(log.snapshot(), (std::vector<std::string>{"new window=yes fmt=-1 rate=15", "set_input 2 3",
                                                         "set_size 640 480", "init cam YV12"}));
    EXPECT_EQ(channel->width(), 640);
    EXPECT_EQ(channel->height(), 480);
    // Kept in a local so that it can still be tested after the channel is gone.
    const platform::window::handle window = channel->window();
    EXPECT_EQ(platform::window::hidden_window_name(window), std::optional<std::string>("Static"));
    EXPECT_NE(trace.text().find("video_channel::open::as recoder, fmt=-1, frames=15, chroma=YV12\n"), std::string::npos);
    EXPECT_NE(trace.text().find("create video capture window\n"), std::string::npos);
    // The result 0 shows that this was the last reference; the window must be gone as soon as it
    // returns.
    EXPECT_EQ(channel->Release(), 0);
    EXPECT_FALSE(platform::window::is_window(window));
    EXPECT_NE(trace.text().find("del video_channel {\n}\n"), std::string::npos);
}

// With a second reference held, open reports success but makes no capture, so the log stays empty.
// Reading then gives 0 and start fails.
TEST_F(VideoChannelTest, ASharedChannelIgnoresTheOpen) {
    zorv::testing::trace_capture trace(3);
    auto* channel = new video_channel(&make_fake);
    channel->AddRef();
    EXPECT_TRUE(channel->open(-1, 15, fourcc_yuy2, "cam"));
    EXPECT_TRUE(log.snapshot().empty());
    EXPECT_NE(trace.text().find("video_channel::open::dir=enc, fmt=-1, ref=2\n"), std::string::npos);
    EXPECT_EQ(channel->read(nullptr, 10, nullptr), 0);
    EXPECT_FALSE(channel->start());
    channel->Release();
    EXPECT_EQ(channel->Release(), 0);
}

TEST_F(VideoChannelTest, AFailedInitFailsTheOpenAndTheCaptureGoesWithTheChannel) {
    zorv::testing::trace_capture trace(2);
    log.init_result = false;
    auto* channel = new video_channel(&make_fake);
    EXPECT_FALSE(channel->open(-1, 15, fourcc_yuy2, "no such camera"));
    // The failed open does not destroy the capture. It lives until the channel's release, and the
    // fixture's check then expects 0.
    EXPECT_EQ(log.live.load(), 1);
    EXPECT_NE(trace.text().find("video_channel::open::init capture fail\n"), std::string::npos);
    channel->Release();
}

// Must outlive the handle that reports into it. The callback takes the lock for each picture, so a
// test does the same while pictures may still arrive.
struct delivered {
    std::mutex lock;
    std::vector<int64_t> stamps;
    std::vector<uint8_t> first_bytes;
    std::vector<zorv_word> widths;
    int wrong_type = 0;
};

int record_picture(int type, void* user, int length, void* data, void* info) {
    auto* out = static_cast<delivered*>(user);
    std::lock_guard<std::mutex> guard(out->lock);
    // Counted and not asserted here, so that the test checks it once at its end. The length is 0
    // because the data pointer leads to a picture struct, not to a run of bytes.
    if (type != MEDIA_CALLBACK_CAPTURED_PICTURE || length != 0) ++out->wrong_type;
    const auto* picture = static_cast<const av_picture*>(data);
    const auto* words = static_cast<const zorv_word*>(info);
    // Only values are copied out, so nothing in the record points into the picture after the
    // callback returns.
    out->stamps.push_back(words[VIDEO_FRAME_INFO_STAMP_MS]);
    out->first_bytes.push_back(picture->planes[0][0]);
    out->widths.push_back(words[VIDEO_FRAME_INFO_WIDTH]);
    return 0;
}

video_device_request request_for(delivered* out, int frames, const char* pixel_format = "YUY2") {
    return {"cam", 0, 0, frames, pixel_format, -1, -1, &record_picture, out};
}

TEST_F(VideoChannelTest, PicturesReachTheCallbackInOrderWithTheirStamps) {
    delivered out;
    myVideoCap* handle = myVideoCap::open(request_for(&out, 30), &make_fake);
    ASSERT_NE(handle, nullptr);
    // The request asks for no size, so the handle reports the fake's default of 64 by 48.
    EXPECT_EQ(handle->info()[VIDEO_FRAME_INFO_WIDTH], 64);
    EXPECT_EQ(handle->info()[VIDEO_FRAME_INFO_HEIGHT], 48);
    ASSERT_TRUE(handle->start());
    ASSERT_TRUE(zorv::testing::eventually([&] {
        std::lock_guard<std::mutex> guard(out.lock);
        return out.stamps.size() >= 10;
    }));
    // Released before the lock is taken: record_picture needs the same lock, so a release that
    // waits for a running callback would hang if the test held it.
    handle->Release();
    std::lock_guard<std::mutex> guard(out.lock);
    EXPECT_EQ(out.wrong_type, 0);
    for (size_t i = 0; i < out.stamps.size(); ++i) {
        EXPECT_EQ(out.stamps[i], static_cast<int64_t>(i) * log.interval_ms);  // 30 fps passes every picture
        // Stamp and content must agree on the index: picture 3 has stamp 48 and byte 3 * 7 + 1 =
        // 22, so a skipped or repeated picture fails.
        EXPECT_EQ(out.first_bytes[i], testing::fake_picture_byte(static_cast<int>(i)));
        EXPECT_EQ(out.widths[i], 64);
    }
}

TEST_F(VideoChannelTest, BelowThirtyFramesPicturesAreSpacedByTheInterval) {
    log.interval_ms = 10;  // 100 pictures a second, paced to 15 (66 ms)
    delivered out;
    myVideoCap* handle = myVideoCap::open(request_for(&out, 15), &make_fake);
    ASSERT_NE(handle, nullptr);
    // Taken before start, so the measured time can't come out shorter than the time in which
    // pictures were delivered.
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(handle->start());
    ASSERT_TRUE(zorv::testing::eventually([&] {
        std::lock_guard<std::mutex> guard(out.lock);
        return out.stamps.size() >= 5;
    }));
    handle->Release();
    // Read after the release so that it covers the last picture too. Five pictures need elapsed_ms
    // + 2 to be at least 5 * 66 = 330.
    const auto elapsed_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    std::lock_guard<std::mutex> guard(out.lock);
    // The n-th picture after the first goes out n + 1 intervals after it at the earliest, so n
    // pictures take at least n intervals, however late the thread ran.
    EXPECT_LE(static_cast<int64_t>(out.stamps.size()), (elapsed_ms + 2) / 66);  // ticks are whole milliseconds
    // The last stamp tells how many pictures the fake had made by then: 330 / 10 + 1 = 34. Fewer
    // must have been delivered.
    EXPECT_LT(out.stamps.size(), out.stamps.back() / log.interval_ms + 1u) << "pictures in between were dropped";
    for (size_t k = 1; k < out.stamps.size(); ++k) EXPECT_GT(out.stamps[k], out.stamps[k - 1]);
}

TEST_F(VideoChannelTest, PixelFormatTextGivesTheChroma) {
    struct row {
        const char* text;
        const char* init;
    };
    // Text that names no supported format, and null, both end up as YUY2.
    for (const row& r : {row{"YV12", "init cam YV12"}, row{"RGB", "init cam YUY2"}, row{nullptr, "init cam YUY2"}}) {
        // Without this the init line of the row before could satisfy the search, as the last two
        // rows expect the same one. No capture is alive here, so the lock isn't needed.
        log.calls.clear();
        delivered out;
        myVideoCap* handle = myVideoCap::open(request_for(&out, 30, r.text), &make_fake);
        ASSERT_NE(handle, nullptr);
        const std::vector<std::string> calls = log.snapshot();
        EXPECT_NE(std::find(calls.begin(), calls.end(), r.init), calls.end()) << (r.text ? r.text : "null");
        EXPECT_EQ(handle->chroma(), fourcc_from_text(r.text));
        handle->Release();
    }
}

// The fake's read waits for a start that never comes and gives up after its wait_ms. The release
// may take that long, but no longer than the bound, and no picture may be delivered.
TEST_F(VideoChannelTest, StoppingANeverStartedHandleEndsWithinOneRead) {
    delivered out;
    myVideoCap* handle = myVideoCap::open(request_for(&out, 30), &make_fake);
    ASSERT_NE(handle, nullptr);
    const auto start = std::chrono::steady_clock::now();
    handle->Release();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
    EXPECT_TRUE(out.stamps.empty());
}

// The caller gets no handle to release, so open itself must clean up; the fixture's check for live
// captures proves that it did.
TEST_F(VideoChannelTest, AFailedOpenGivesNullAndLeavesNothing) {
    log.init_result = false;
    delivered out;
    EXPECT_EQ(myVideoCap::open(request_for(&out, 30), &make_fake), nullptr);
}

TEST_F(VideoChannelTest, HundredOpenStartStopCycles) {
    // Short intervals make it likely that a picture is under way when the handle is released.
    log.interval_ms = 2;
    for (int i = 0; i < 100; ++i) {
        // A new record for each cycle, gone at the end of it: a callback after the release would
        // write to a dead object, which a memory checker can catch.
        delivered out;
        myVideoCap* handle = myVideoCap::open(request_for(&out, 30), &make_fake);
        ASSERT_NE(handle, nullptr);
        ASSERT_TRUE(handle->start());
        handle->Release();
    }
}

}  // namespace
}  // namespace zorv::devices
