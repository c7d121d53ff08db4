// Adding sources in the running program through their dialogs: the picture button's dialog, its
// browse button and the GTK file chooser (driven with the keyboard) put a PNG made by ImageMagick
// into the preview; the camera button's dialog adds the second test-pattern camera on top.
#include "program_e2e_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

using brelvantopc::testing::contains;
using brelvantopc::testing::main_window_layout;
using brelvantopc::testing::program_e2e;
using brelvantopc::testing::screen_shot;
using brelvantopc::testing::skin_picture_of;
using brelvantopc::testing::window_box;
using namespace std::chrono_literals;

// The picture's colour and size: at the 640 x 360 frame it covers (0, 0, 225, 135) of the preview.
constexpr uint32_t kPictureRgb = 0xE020C0;
constexpr int kPictureWidth = 200;
constexpr int kPictureHeight = 120;
// A part of the picture's place in the preview, away from its edges, the selection frame and the
// information text in the top-left corner.
constexpr int kInsideLeft = 20, kInsideTop = 70, kInsideRight = 200, kInsideBottom = 125;

bool near_colour(uint32_t rgb, uint32_t wanted, int tolerance) {
    for (int shift : {0, 8, 16}) {
        if (std::abs(int(rgb >> shift & 0xFF) - int(wanted >> shift & 0xFF)) > tolerance) return false;
    }
    return true;
}

class ProgramSources : public ::testing::Test {
protected:
    ProgramSources() : layout(640, 360) {}

    void SetUp() override {
        ASSERT_EQ(e2e.problem(), "");
        picture = e2e.folder() + "/标志 picture.png";
        char colour[16];
        std::snprintf(colour, sizeof colour, "xc:#%06X", unsigned(kPictureRgb));
        ASSERT_EQ(zorv::testing::run_program({"convert", "-size",
                                              std::to_string(kPictureWidth) + "x" + std::to_string(kPictureHeight),
                                              colour, "-depth", "8", "PNG24:" + picture},
                                             nullptr),
                  0);
        ASSERT_TRUE(e2e.start_program());
        const std::string logon = brelvantopc::testing::wait_for_logon_dialog(e2e, 60s);
        ASSERT_FALSE(logon.empty()) << "no logon dialog: " << e2e.program_log();
        main = brelvantopc::testing::log_on_by_keyboard(e2e, logon);
        ASSERT_FALSE(main.empty()) << "no main window after the logon: " << e2e.program_log();
        ASSERT_TRUE(brelvantopc::testing::within(30s, [this] { return contains(e2e.operations(), "ActivityList"); }));
        const auto box = e2e.geometry(main);
        ASSERT_TRUE(box.has_value());
        originX = box->x + 1;
        originY = box->y + layout.banner + 1;
        e2e.xdotool({"mousemove", "1279", "799"});
    }

    void TearDown() override {
        if (HasFailure()) e2e.report_failure();
    }

    // The share of the preview rectangle's pixels that pass the test.
    template <typename Test>
    double share(const screen_shot& shot, Test pixelTest) const {
        int passed = 0;
        for (int y = kInsideTop; y < kInsideBottom; ++y)
            for (int x = kInsideLeft; x < kInsideRight; ++x) passed += pixelTest(shot.pixel(originX + x, originY + y));
        return double(passed) / ((kInsideRight - kInsideLeft) * (kInsideBottom - kInsideTop));
    }
    double picture_share(const screen_shot& shot) const {
        return share(shot, [](uint32_t rgb) { return near_colour(rgb, kPictureRgb, 24); });
    }
    double lit_share(const screen_shot& shot) const {
        return share(shot, [](uint32_t rgb) { return std::max({rgb >> 16 & 0xFF, rgb >> 8 & 0xFF, rgb & 0xFF}) > 40; });
    }

    // Clicks a source button of the main window; the dialog it opened.
    std::string open_dialog(const brelvantopc::testing::placed_picture& button) {
        const auto shown = e2e.program_windows();
        e2e.click(main, main_window_layout::centre_x(button), main_window_layout::centre_y(button));
        return e2e.wait_for_new_window(shown, 30s);
    }

    program_e2e e2e;
    main_window_layout layout;
    std::string picture;
    std::string main;
    int originX = 0;
    int originY = 0;
};

TEST_F(ProgramSources, APictureChosenInTheFileChooserThenASecondCameraReachThePreview) {
    const std::string dialog = open_dialog(layout.picture);
    ASSERT_FALSE(dialog.empty()) << "the picture button opened no dialog";
    const auto shown = e2e.program_windows();
    const auto browse = skin_picture_of("browse");
    e2e.click(dialog, 257 + browse.width / 2, 53 + browse.height / 2);
    const std::string chooser = e2e.wait_for_new_window(shown, 30s);
    ASSERT_FALSE(chooser.empty()) << "browse opened no file chooser";
    // The chooser may take a while to be ready for keys (under the sanitizers): typed again while it
    // stays, each time given long enough to close, so that no retyping reaches the picture dialog.
    // The name's characters on keys of their own, so that none is dropped on the way.
    ASSERT_TRUE(e2e.add_to_keyboard({U'标', U'志'}));
    bool chosen = false;
    for (int attempt = 0; attempt < 3 && !chosen; ++attempt) {
        e2e.focus(chooser);
        std::this_thread::sleep_for(1s);
        e2e.key("ctrl+l");
        std::this_thread::sleep_for(500ms);
        e2e.key("ctrl+a");
        e2e.type(picture);
        std::this_thread::sleep_for(500ms);
        e2e.key("Return");
        chosen = e2e.wait_until_gone(chooser, 30s);
    }
    ASSERT_TRUE(chosen) << "the file chooser stayed";

    const auto background = skin_picture_of("images_bg");
    const auto ok = skin_picture_of("ok");
    const auto beforeOk = e2e.program_windows();
    e2e.click(dialog, 87 + ok.width / 2, background.height - 31 + ok.height / 2);
    ASSERT_TRUE(e2e.wait_until_gone(dialog, 30s)) << "OK left the picture dialog open";
    e2e.xdotool({"mousemove", "1279", "799"});
    // Either the picture shows, or a message box tells that it could not be added.
    screen_shot shot;
    std::string message;
    const bool pictureShown = brelvantopc::testing::within(30s, [&] {
        shot = e2e.screenshot("picture");
        if (picture_share(shot) > 0.95) return true;
        for (const std::string& window : e2e.program_windows()) {
            if (std::find(beforeOk.begin(), beforeOk.end(), window) == beforeOk.end()) message = window;
        }
        return !message.empty();
    });
    ASSERT_EQ(message, "") << "a message box after OK (the chooser's path did not arrive whole): " << shot.png;
    EXPECT_TRUE(pictureShown) << "the picture is not in the preview: " << picture_share(shot) << " of its place shows its colour";

    // The second camera's layer covers the preview on top of the picture.
    const std::string cameraDialog = open_dialog(layout.camera);
    ASSERT_FALSE(cameraDialog.empty()) << "the camera button opened no dialog";
    const auto top = skin_picture_of("camerasetting_top");
    const auto row = skin_picture_of("camerasetting");
    e2e.click(cameraDialog, 1 + row.width / 2, 1 + top.height + row.height + row.height / 2);
    std::this_thread::sleep_for(300ms);
    const int rows = 3;  // the two cameras and the capture card
    e2e.click(cameraDialog, 61 + ok.width / 2, 1 + top.height + rows * row.height + 16 + ok.height / 2);
    ASSERT_TRUE(e2e.wait_until_gone(cameraDialog, 30s)) << "OK left the camera dialog open";
    e2e.xdotool({"mousemove", "1279", "799"});
    EXPECT_TRUE(brelvantopc::testing::within(30s, [&] {
        shot = e2e.screenshot("camera");
        return picture_share(shot) < 0.05 && lit_share(shot) > 0.6;
    })) << "the second camera does not show over the picture: picture " << picture_share(shot) << ", lit "
        << lit_share(shot);
}

}  // namespace
