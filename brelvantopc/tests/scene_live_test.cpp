// The scene thread driving the real live engine: the composed canvas published to nginx's RTMP
// module, read back by ffprobe and ffmpeg.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "brelvantopc/core/scene_live_engine.h"
#include "platform/clock/clock.h"
#include "platform/text/wide_text.h"
#include "tests/support/eventually.h"
#include "brelvantopc/tests/scene_live_support.h"
#include "tests/support/nginx_rtmp.h"
#include "tests/support/peer_programs.h"

namespace {

using namespace scene_live_support;

using namespace std::chrono_literals;
using zorv::testing::eventually;
using zorv::testing::run_program;
using zorv::testing::temp_folder;

// Must agree with the size spelled out in the testsrc2 argument below, or the final comparison
// gets buffers of different lengths.
constexpr int kWidth = 320, kHeight = 240;

// Peak signal-to-noise ratio in dB over all bytes. Unequal or empty inputs give 0, which fails a
// minimum check, and identical ones give 99 instead of dividing by zero. If every byte is off by
// 8, the mean square is 64 and the result about 30.1.
double psnr(const std::string& a, const std::string& b) {
    if (a.size() != b.size() || a.empty()) return 0;
    double sum = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        // Without the cast to uint8_t, a signed char would turn 0xF0 into -16 instead of 240.
        const double e = double(uint8_t(a[i])) - double(uint8_t(b[i]));
        sum += e * e;
    }
    const double mse = sum / static_cast<double>(a.size());
    return mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

TEST(SceneLive, ComposedPicturesReachNginxAsH264AtTheCanvasSize) {
    temp_folder dir, server_dir;
    zorv::testing::nginx_rtmp_server server(server_dir);
    ASSERT_TRUE(server.ok()) << server.log();
    const std::string picture = dir.file("scene.png");
    std::string out;
    ASSERT_EQ(run_program({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc2=size=320x240", "-frames:v", "1",
                           "-pix_fmt", "rgb24", picture}, &out), 0);
    // Declared outside the block because its messages are read after the engine and compositor are
    // gone.
    platform::window::target window;
    {
        CLiveEngine engine(window.id());
        registered reg(engine);
        SetRtmpBroadcast(engine, server, "scene", kWidth, kHeight, 800000, dir.path());
        ASSERT_EQ(engine.Open(), 1) << platform::narrow(engine.m_strLastError);
        ASSERT_EQ(engine.GoLive(), 1);

        CSceneCompositor compositor(window.id());
        ASSERT_TRUE(compositor.Started());
        compositor.Init(kWidth, kHeight, 0);
        ASSERT_NE(compositor.AddLayer(LAYER_KIND_PICTURE, platform::widen(picture), 255, 0), nullptr);
        // Only the adapter's address is posted, so it has to stay alive for as long as the scene
        // thread may use it.
        CLiveEngineSceneEncoder adapter(&engine, window.id());
        // One start value serves both the attach message and the audio feed, so picture and sound
        // count from the same moment.
        const uint64_t start = qpc_ms();
        compositor.PostToScene(WM_SCENE_ATTACH, reinterpret_cast<intptr_t>(&adapter), static_cast<intptr_t>(start));

        // Blocks this thread for about three seconds: the last of the 75 blocks is stamped 50 + 74
        // × 40 = 3010 ms. Pictures are composed meanwhile.
        FeedSilence(engine, start, 75);
        compositor.PostToScene(WM_SCENE_ATTACH, 0, 0);
        ASSERT_TRUE(eventually([&] { return compositor.HandledMessages() >= 3; }));
        ASSERT_EQ(engine.Stop(), 1);
        EXPECT_TRUE(eventually([&] { return engine.State() == LiveIdle; }, 30000));
    }
    // The recording is read only after the publisher has disconnected, when no more data will be
    // added to it.
    ASSERT_TRUE(server.wait_for_disconnect(1, std::chrono::seconds(10))) << server.log();
    const std::string recording = server.recording("scene");
    const Json::Value streams = zorv::testing::ffprobe_json({"-show_streams", "-select_streams", "v"}, recording);
    ASSERT_EQ(streams["streams"].size(), 1u);
    EXPECT_EQ(streams["streams"][0]["codec_name"].asString(), "h264");
    EXPECT_EQ(streams["streams"][0]["width"].asInt(), kWidth);
    EXPECT_EQ(streams["streams"][0]["height"].asInt(), kHeight);

    // Stamps rise with real time, about 1000 / 26 ms apart.
    const Json::Value packets =
        zorv::testing::ffprobe_json({"-show_packets", "-select_streams", "v", "-show_entries", "packet=pts_time"}, recording);
    const Json::Value& list = packets["packets"];
    ASSERT_GE(list.size(), 50u);
    std::vector<double> pts;
    for (const Json::Value& p : list) pts.push_back(std::stod(p["pts_time"].asString()));
    // Packets come in decoding order, in which presentation times need not rise. Sorting puts the
    // earliest and latest at the ends.
    std::sort(pts.begin(), pts.end());
    // n stamps span n - 1 gaps: 79 pictures over 3.0 s give 0.0385 s. The bounds below allow
    // roughly 22 to 28 pictures a second.
    const double mean_gap = (pts.back() - pts.front()) / static_cast<double>(pts.size() - 1);
    EXPECT_GT(mean_gap, 0.036);
    EXPECT_LT(mean_gap, 0.045);

    // A late frame against the picture the scene showed.
    const std::string decoded = dir.file("frame.raw");
    // Picks the first frame numbered 40 or higher, which the minimum of 50 packets above leaves
    // room for. The backslash keeps ffmpeg from reading the comma as a filter separator.
    ASSERT_EQ(run_program({"ffmpeg", "-v", "error", "-i", recording, "-vf", "select=gte(n\\,40)", "-frames:v", "1",
                           "-f", "rawvideo", "-pix_fmt", "rgb24", decoded}, &out), 0);
    std::string reference;
    ASSERT_EQ(run_program({"ffmpeg", "-v", "error", "-i", picture, "-f", "rawvideo", "-pix_fmt", "rgb24", "-"}, &reference), 0);
    const std::vector<uint8_t> frame = zorv::testing::read_file(decoded);
    // H.264 at this bit rate is lossy, so the check asks for closeness, not equality.
    EXPECT_GT(psnr(std::string(frame.begin(), frame.end()), reference), 30.0);

    // The scene thread's reports: state and elapsed milliseconds, at most once a second.
    std::vector<intptr_t> elapsed;
    for (const auto& m : window.take_all()) {
        if (m.message == WM_LIVE_STATE && m.lparam != 0) elapsed.push_back(m.lparam);
    }
    // Starts at the second report. With fewer than two reports there is no gap to check.
    for (size_t i = 1; i < elapsed.size(); ++i) EXPECT_GT(elapsed[i] - elapsed[i - 1], 1000);
}

}  // namespace
