// The settings window of the running program, on a display of the test's own against real peers:
// a new bitrate typed and a check of the other tab flipped, OK; Config.xml keeps both, and the
// settings of a program started again show them.
#include "program_e2e_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace {

using brelvantopc::testing::main_window_layout;
using brelvantopc::testing::marker_of;
using brelvantopc::testing::marker_shown;
using brelvantopc::testing::placed_picture;
using brelvantopc::testing::program_e2e;
using brelvantopc::testing::read_text;
using brelvantopc::testing::screen_shot;
using brelvantopc::testing::skin_picture_of;
using brelvantopc::testing::window_box;
using brelvantopc::testing::within;
using namespace std::chrono_literals;

// Where the settings window puts what the test uses (its client pixels), from the skin's sizes.
struct settings_layout {
    int otherTabX = 1 + skin_picture_of("other").width / 2;
    int otherTabY = 26 + skin_picture_of("video").height + 2 + skin_picture_of("audio").height + 2 +
                    skin_picture_of("other").height / 2;
    int okX = 152 + skin_picture_of("ok").width / 2;
    int okY = skin_picture_of("sys_bg").height - 29 + skin_picture_of("ok").height / 2;
    // The pages sit at (80, 25); the bitrate edit at (69, 65) of its page, 45 by 20; the checks at
    // (20, 33) and (20, 68) of theirs.
    int editX = 80 + 69, editY = 25 + 65, editW = 45, editH = 20;
    int ippX = 80 + 20, ippY = 25 + 33;
    int aeroX = 80 + 20, aeroY = 25 + 68;
};

// The pixels of a rectangle of the screen, row by row.
std::vector<uint32_t> region(const screen_shot& shot, int left, int top, int width, int height) {
    std::vector<uint32_t> pixels;
    for (int y = top; y < top + height; ++y) {
        for (int x = left; x < left + width; ++x) pixels.push_back(shot.pixel(x, y));
    }
    return pixels;
}

class ProgramSettings : public ::testing::Test {
protected:
    void TearDown() override {
        if (HasFailure()) e2e.report_failure();
    }

    // Starts the program and logs on; the main window.
    std::string StartAndLogOn() {
        if (!e2e.start_program()) return {};
        const std::string logon = brelvantopc::testing::wait_for_logon_dialog(e2e, 60s);
        if (logon.empty()) return {};
        return brelvantopc::testing::log_on_by_keyboard(e2e, logon);
    }

    // The settings button clicked; the settings window once shown.
    std::string OpenSettings(const std::string& main) {
        const auto shown = e2e.program_windows();
        e2e.click(main, main_window_layout::centre_x(layout.setting), main_window_layout::centre_y(layout.setting));
        return e2e.wait_for_new_window(shown, 20s);
    }

    void Click(const std::string& window, int x, int y) const { e2e.click(window, x, y); }
    void ParkPointer() const { e2e.xdotool({"mousemove", "1279", "799"}); }
    // Into the bitrate edit by a click, then Tab to the next field; the pointer away.
    void FocusBitrateAndLeave(const std::string& dialog) const {
        Click(dialog, settings.editX + 20, settings.editY + 10);
        e2e.key("Tab");
        ParkPointer();
    }

    // The bitrate edit as the screen shows it, once its page is painted.
    std::vector<uint32_t> EditPixels(const window_box& box, const std::string& name) const {
        const screen_shot shot = brelvantopc::testing::screenshot_showing(
            e2e, name, marker_of("setting_c", box.x + 80, box.y + 25), 20s);
        return region(shot, box.x + settings.editX, box.y + settings.editY, settings.editW, settings.editH);
    }

    program_e2e e2e;
    main_window_layout layout{640, 360};
    settings_layout settings;
};

TEST_F(ProgramSettings, OkKeepsTheNewValuesInConfigXmlAndTheNextRunShowsThem) {
    ASSERT_EQ(e2e.problem(), "");
    const std::string main = StartAndLogOn();
    ASSERT_FALSE(main.empty()) << "no main window: " << e2e.program_log();
    std::this_thread::sleep_for(1s);

    const std::string dialog = OpenSettings(main);
    ASSERT_FALSE(dialog.empty()) << "the settings button opened nothing";
    const auto box = e2e.geometry(dialog);
    ASSERT_TRUE(box.has_value());
    e2e.focus(dialog);
    FocusBitrateAndLeave(dialog);  // no caret in the picture
    const std::vector<uint32_t> configured = EditPixels(*box, "configured");

    Click(dialog, settings.editX + 20, settings.editY + 10);
    e2e.key("ctrl+a");
    e2e.type("2345");
    e2e.key("Tab");
    std::vector<uint32_t> typed;
    ASSERT_TRUE(within(10s, [&] {
        typed = EditPixels(*box, "typed");
        return typed != configured;
    })) << "the typed bitrate did not show";
    Click(dialog, settings.otherTabX, settings.otherTabY);
    Click(dialog, settings.ippX + 4, settings.ippY + 4);
    Click(dialog, settings.okX, settings.okY);
    ASSERT_TRUE(e2e.wait_until_gone(dialog, 10s)) << "OK left the settings open";
    ASSERT_TRUE(within(10s, [&] {
        const std::string saved = read_text(e2e.config_file());
        return saved.find("<Bitrate>2345</Bitrate>") != std::string::npos &&
               saved.find("<UseIpp>1</UseIpp>") != std::string::npos;
    })) << read_text(e2e.config_file());

    // The program ends and starts again: its settings show what was kept.
    const auto shown = e2e.program_windows();
    e2e.click(main, main_window_layout::centre_x(layout.close), main_window_layout::centre_y(layout.close));
    const std::string exitDialog = e2e.wait_for_new_window(shown, 20s);
    ASSERT_FALSE(exitDialog.empty());
    const brelvantopc::testing::exit_dialog_layout exitLayout;
    Click(exitDialog, main_window_layout::centre_x(exitLayout.exit), main_window_layout::centre_y(exitLayout.exit));
    Click(exitDialog, main_window_layout::centre_x(exitLayout.ok), main_window_layout::centre_y(exitLayout.ok));
    ASSERT_EQ(e2e.wait_for_program(30s), 0) << e2e.program_log();
    const std::string saved = read_text(e2e.config_file());
    EXPECT_NE(saved.find("<Bitrate>2345</Bitrate>"), std::string::npos) << saved;
    EXPECT_NE(saved.find("<UseIpp>1</UseIpp>"), std::string::npos) << saved;

    const std::string again = StartAndLogOn();
    ASSERT_FALSE(again.empty()) << "no main window after the restart: " << e2e.program_log();
    std::this_thread::sleep_for(1s);
    const std::string restarted = OpenSettings(again);
    ASSERT_FALSE(restarted.empty());
    const auto box2 = e2e.geometry(restarted);
    ASSERT_TRUE(box2.has_value());
    e2e.focus(restarted);
    FocusBitrateAndLeave(restarted);
    EXPECT_TRUE(within(10s, [&] { return EditPixels(*box2, "restarted") == typed; }))
        << "the restarted settings do not show the bitrate typed before";
    Click(restarted, settings.otherTabX, settings.otherTabY);
    ParkPointer();
    const screen_shot other = brelvantopc::testing::screenshot_showing(
        e2e, "restarted_other", marker_of("check_s", box2->x + settings.ippX, box2->y + settings.ippY), 20s);
    EXPECT_TRUE(marker_shown(other, marker_of("check_s", box2->x + settings.ippX, box2->y + settings.ippY)))
        << "the IPP check is not shown selected";
    EXPECT_TRUE(marker_shown(other, marker_of("check", box2->x + settings.aeroX, box2->y + settings.aeroY)))
        << "the Aero check changed";
    e2e.key("Escape");
    EXPECT_TRUE(e2e.wait_until_gone(restarted, 10s));
}

}  // namespace
