// A broadcast as a person makes one: log on, start, confirm the duration notice, stop after about ten
// seconds; the stand-in saw the service calls, nginx recorded the stream and the program converted its
// own recording, and ffprobe and ffmpeg read both. Sources added through their dialogs while live
// reach nginx's recording.
#include "program_e2e_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

namespace {

using brelvantopc::testing::e2e_layer;
using brelvantopc::testing::e2e_setup;
using brelvantopc::testing::main_window_layout;
using brelvantopc::testing::near_colour;
using brelvantopc::testing::pixel_rect;
using brelvantopc::testing::screen_shot;
using brelvantopc::testing::share_of;
using brelvantopc::testing::skin_picture_of;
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
    if (HasFailure()) e2e.report_failure();
}

// ---- sources added while live ----

// The share of the rectangle of a recorded frame (the 640 x 360 canvas) whose pixels are near the colour.
double colour_share(const screen_shot& frame, const pixel_rect& r, uint32_t rgb, int tolerance) {
    return share_of(frame, 0, 0, r, [rgb, tolerance](uint32_t p) { return near_colour(p, rgb, tolerance); });
}

struct ink {
    int pixels = 0;
    double centre = 0;  // the mean x of the ink
};

ink white_ink(const screen_shot& frame, const pixel_rect& r) {
    ink found;
    double sum = 0;
    for (int y = r.top; y < r.bottom; ++y) {
        for (int x = r.left; x < r.right; ++x) {
            const uint32_t p = frame.pixel(x, y);
            if (std::min({p >> 16 & 0xFF, p >> 8 & 0xFF, p & 0xFF}) > 180) {
                ++found.pixels;
                sum += x;
            }
        }
    }
    found.centre = found.pixels > 0 ? sum / found.pixels : 0;
    return found;
}

constexpr uint32_t kPictureRgb = 0x2050D0;
constexpr int kPictureWidth = 200;   // canvas pixels, 225 of the preview
constexpr int kPictureHeight = 120;  // 135 of the preview
// The picture dragged from the top-left corner to the right, clear of the text's place.
constexpr int kPictureDragX = 470;
// Canvas regions: inside the moved picture, and the top-left strip the scrolling text crosses.
constexpr pixel_rect kPictureInside{(kPictureDragX + 20) * 640 / 720, 10, (kPictureDragX + 205) * 640 / 720, 110};
constexpr pixel_rect kTextStrip{0, 0, 400, 80};
constexpr double kTextSeconds = 6.0;  // live with the text before the stop

// Live with the test camera in the bottom-right quarter: a picture chosen in its dialog (then
// dragged aside) and a scrolling text made in its dialog show in nginx's recording where the bare
// scene had black, and the text moves.
TEST(ProgramBroadcast, APictureAndAScrollingTextAddedWhileLiveShowInTheRecording) {
    e2e_setup setup;
    setup.scene = {e2e_layer{1, brelvantopc::testing::kFirstCamera, 360, 202, 720, 405, true}};
    program_e2e e2e(setup);
    ASSERT_EQ(e2e.problem(), "");
    const std::string picture = e2e.folder() + "/overlay.png";
    ASSERT_TRUE(brelvantopc::testing::make_picture(picture, kPictureRgb, kPictureWidth, kPictureHeight));
    const main_window_layout layout(640, 360);
    ASSERT_TRUE(e2e.start_program());
    const std::string logon = brelvantopc::testing::wait_for_logon_dialog(e2e, 60s);
    ASSERT_FALSE(logon.empty()) << e2e.program_log();
    const std::string main = brelvantopc::testing::log_on_by_keyboard(e2e, logon);
    ASSERT_FALSE(main.empty()) << e2e.program_log();
    ASSERT_TRUE(within(30s, [&] { return contains(e2e.operations(), "ActivityList"); }));
    std::this_thread::sleep_for(1s);
    auto click = [&](const brelvantopc::testing::placed_picture& button) {
        e2e.click(main, main_window_layout::centre_x(button), main_window_layout::centre_y(button));
    };
    auto open_dialog = [&](const brelvantopc::testing::placed_picture& button) {
        const auto shown = e2e.program_windows();
        click(button);
        return e2e.wait_for_new_window(shown, 30s);
    };

    const auto shown = e2e.program_windows();
    click(layout.start);
    const std::string notice = e2e.wait_for_new_window(shown, 20s);
    ASSERT_FALSE(notice.empty()) << "no duration notice: " << e2e.program_log();
    e2e.focus(notice);
    e2e.key("Return");
    const auto confirmed = std::chrono::steady_clock::now();
    ASSERT_TRUE(e2e.wait_until_gone(notice, 10s));
    ASSERT_TRUE(within(30s, [&] { return contains(e2e.operations(), "StartLive2"); }))
        << "the broadcast was not announced: " << e2e.program_log();
    std::this_thread::sleep_until(confirmed + 3s);  // the recording's first seconds show the bare scene

    // The picture: its path typed into the dialog's first field, OK, then dragged to the right.
    const std::string pictureDialog = open_dialog(layout.picture);
    ASSERT_FALSE(pictureDialog.empty()) << "the picture button opened no dialog";
    e2e.focus(pictureDialog);
    e2e.type(picture);
    const auto ok = skin_picture_of("ok");
    e2e.click(pictureDialog, 87 + ok.width / 2, skin_picture_of("images_bg").height - 31 + ok.height / 2);
    ASSERT_TRUE(e2e.wait_until_gone(pictureDialog, 30s)) << "OK left the picture dialog open";
    std::this_thread::sleep_for(1s);
    brelvantopc::testing::drag(e2e, main, 1 + 112, layout.banner + 1 + 100, kPictureDragX, 0);

    // The text: typed, "中" speed (left to right by default), OK.
    const std::string textDialog = open_dialog(layout.text);
    ASSERT_FALSE(textDialog.empty()) << "the text button opened no dialog";
    e2e.focus(textDialog);
    e2e.type("abc 123");
    const auto speed = skin_picture_of("none");
    e2e.click(textDialog, 78 + 2 * (speed.width + 8) + speed.width / 2, 188 + speed.height / 2);
    e2e.click(textDialog, 110 + ok.width / 2, skin_picture_of("font_bg").height - 31 + ok.height / 2);
    ASSERT_TRUE(e2e.wait_until_gone(textDialog, 30s)) << "OK left the text dialog open";
    e2e.xdotool({"mousemove", "1279", "799"});
    std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int>(kTextSeconds * 1000)));

    click(layout.start);
    ASSERT_TRUE(within(30s, [&] { return contains(e2e.operations(), "StopLive"); })) << e2e.program_log();
    ASSERT_TRUE(e2e.nginx().wait_for_disconnect(1, 30s)) << e2e.nginx().log();
    const std::string recording = e2e.server_recording();
    const auto report = brelvantopc::testing::examine_recording(recording);
    EXPECT_EQ(report.videoCodec, "h264");
    EXPECT_EQ(report.audioCodec, "aac");
    EXPECT_EQ(report.decodeErrors, "");
    EXPECT_LT(report.blackSeconds, 0.5) << "the camera's quarter is not black";
    EXPECT_GT(report.toneLevel, 0.02) << "the microphone's tone is missing";
    ASSERT_GT(report.duration, kTextSeconds + 3) << recording;

    const screen_shot bare = brelvantopc::testing::recording_frame(recording, 1.0);
    ASSERT_TRUE(bare.valid()) << "no picture at 1 s of " << recording;
    EXPECT_EQ(bare.width, 640);
    EXPECT_EQ(bare.height, 360);
    EXPECT_LT(colour_share(bare, kPictureInside, kPictureRgb, 40), 0.05) << "the picture's place is not bare at first";
    EXPECT_LT(white_ink(bare, kTextStrip).pixels, 20) << "the text's strip is not bare at first";

    // The last seconds, every quarter second: the picture in its place, the text's ink moving.
    std::vector<ink> inks;
    for (int i = 0; i < 12; ++i) {
        const double at = report.duration - 3.5 + 0.25 * i;
        const screen_shot frame = brelvantopc::testing::recording_frame(recording, at);
        ASSERT_TRUE(frame.valid()) << "no picture at " << at << " s";
        EXPECT_GT(colour_share(frame, kPictureInside, kPictureRgb, 40), 0.9) << "the picture is not shown at " << at << " s";
        inks.push_back(white_ink(frame, kTextStrip));
    }
    const auto most = std::max_element(inks.begin(), inks.end(), [](const ink& a, const ink& b) { return a.pixels < b.pixels; });
    EXPECT_GT(most->pixels, 150) << "no text in its strip";
    double leftmost = 1e9, rightmost = -1;
    for (const ink& i : inks) {
        if (i.pixels < 50) continue;
        leftmost = std::min(leftmost, i.centre);
        rightmost = std::max(rightmost, i.centre);
    }
    EXPECT_GT(rightmost - leftmost, 40) << "the text's ink stays in place: its centre between " << leftmost << " and "
                                        << rightmost;
    if (HasFailure()) e2e.report_failure();
}

}  // namespace
