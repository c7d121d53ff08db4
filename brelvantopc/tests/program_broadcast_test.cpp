// A broadcast as a person makes one: log on, start, confirm the duration notice, stop after about ten
// seconds; the stand-in saw the service calls, nginx recorded the stream and the program converted its
// own recording, and ffprobe and ffmpeg read both.
#include "program_e2e_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

namespace {

using brelvantopc::testing::main_window_layout;
using brelvantopc::testing::program_e2e;
using brelvantopc::testing::within;
using brelvantopc::testing::contains;
using namespace std::chrono_literals;

constexpr double kBroadcastSeconds = 10.0;

void expect_recording(const std::string& what, const std::string& path) {
    SCOPED_TRACE(what + ": " + path);
    const auto report = brelvantopc::testing::examine_recording(path);
    EXPECT_EQ(report.videoCodec, "h264");
    EXPECT_EQ(report.audioCodec, "aac");
    EXPECT_NEAR(report.duration, kBroadcastSeconds, 1.5);
    EXPECT_EQ(report.decodeErrors, "");
    EXPECT_LT(report.blackSeconds, 0.5) << "the camera's test pattern is not black";
    EXPECT_GT(report.toneLevel, 0.02) << "the microphone's tone is missing";
    EXPECT_GT(report.toneLevel, 10 * report.otherLevel) << "the sound is not the tone";
}

TEST(ProgramBroadcast, LogOnStartConfirmStopAndBothRecordingsHoldTheBroadcast) {
    program_e2e e2e;
    ASSERT_EQ(e2e.problem(), "");
    const main_window_layout layout(640, 360);
    ASSERT_TRUE(e2e.start_program());
    const std::string logon = brelvantopc::testing::wait_for_logon_dialog(e2e, 60s);
    ASSERT_FALSE(logon.empty()) << e2e.program_log();
    const std::string main = brelvantopc::testing::log_on_by_keyboard(e2e, logon);
    ASSERT_FALSE(main.empty()) << e2e.program_log();
    ASSERT_TRUE(within(30s, [&] { return contains(e2e.operations(), "ActivityList"); }));
    std::this_thread::sleep_for(1s);

    const int startX = main_window_layout::centre_x(layout.start);
    const int startY = main_window_layout::centre_y(layout.start);
    const auto shown = e2e.program_windows();
    e2e.click(main, startX, startY);
    // The account's duration limit is announced before anything is prepared; Enter confirms it.
    const std::string notice = e2e.wait_for_new_window(shown, 20s);
    ASSERT_FALSE(notice.empty()) << "no duration notice: " << e2e.program_log();
    EXPECT_FALSE(contains(e2e.operations(), "Prepare2")) << "prepared before the notice was confirmed";
    e2e.focus(notice);
    e2e.key("Return");
    const auto confirmed = std::chrono::steady_clock::now();
    EXPECT_TRUE(e2e.wait_until_gone(notice, 10s));

    ASSERT_TRUE(within(30s, [&] { return contains(e2e.operations(), "StartLive2"); }))
        << "the broadcast was not announced: " << e2e.program_log();
    const std::string prepare = e2e.last_request("Prepare2");
    EXPECT_NE(prepare.find("<activityId>" + std::to_string(brelvantopc::testing::kFirstActivityId) + "</activityId>"),
              std::string::npos)
        << "not the first activity: " << prepare;
    // The recordings begin when the engine opens, right after the confirmation: stopped ten seconds
    // after it, they hold ten seconds.
    std::this_thread::sleep_until(confirmed + std::chrono::milliseconds(static_cast<int>(kBroadcastSeconds * 1000)));
    e2e.click(main, startX, startY);

    ASSERT_TRUE(within(30s, [&] { return contains(e2e.operations(), "StopLive"); })) << e2e.program_log();
    EXPECT_NE(e2e.last_request("StopLive").find("<activityId>" + std::to_string(brelvantopc::testing::kFirstActivityId)),
              std::string::npos);
    const auto order = e2e.operations();
    const auto at = [&order](const char* operation) { return std::find(order.begin(), order.end(), operation); };
    EXPECT_TRUE(at("Logon") < at("Prepare2") && at("Prepare2") < at("StartLive2") && at("StartLive2") < at("StopLive"));
    EXPECT_EQ(e2e.service_log(), "") << "requests off the wire format";

    ASSERT_TRUE(e2e.nginx().wait_for_disconnect(1, 30s)) << e2e.nginx().log();
    // A finished conversion deletes the program's own recording.
    ASSERT_TRUE(within(60s, [&] { return !e2e.converted_recordings().empty() && e2e.unconverted_recordings().empty(); }))
        << "no finished conversion in " << e2e.recordings_folder();
    expect_recording("nginx's recording", e2e.server_recording());
    const auto converted = e2e.converted_recordings();
    ASSERT_EQ(converted.size(), 1u);
    expect_recording("the converted recording", converted.front());
    EXPECT_EQ(e2e.wait_for_program(0ms), -1) << "the program ended: " << e2e.program_log();
    if (HasFailure()) e2e.screenshot("failure");
}

}  // namespace
