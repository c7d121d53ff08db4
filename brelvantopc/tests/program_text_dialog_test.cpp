// The text button of the running program: its dialog takes Chinese text typed through the input
// method and a style, and OK puts the text in that colour into the preview and the saved scene.
#include "program_e2e_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>


namespace {

using brelvantopc::testing::main_window_layout;
using brelvantopc::testing::program_e2e;
using brelvantopc::testing::screen_shot;
using brelvantopc::testing::skin_picture_of;
using namespace std::chrono_literals;

// The dialog's controls (client pixels of the borderless dialog).
constexpr int kBoldX = 56 + 14, kBoldY = 165 + 10;
constexpr int kColourX = 120 + 11, kColourY = 130 + 11;
constexpr int kOkX = 110 + 35;
// The colour picker below the colour button: the automatic row (20 high), then cells of 16 in rows
// of ten; the 17th colour is (128, 0, 255).
constexpr int kPurpleX = 2 + 6 * 16 + 8, kPurpleY = 2 + 20 + 1 * 16 + 8;
constexpr uint32_t kPurple = 0x8000FF;
constexpr uint32_t kPurpleColorref = 0xFF0080;
// A new text layer starts at the preview's top-left corner.
constexpr int kTextRegionWidth = 240, kTextRegionHeight = 120;

bool near_colour(uint32_t rgb, uint32_t wanted) {
    for (int shift : {16, 8, 0})
        if (std::abs(int(rgb >> shift & 0xFF) - int(wanted >> shift & 0xFF)) > 24) return false;
    return true;
}

// Pixels of about that colour in the preview's top-left region.
int coloured_pixels(const screen_shot& shot, int originX, int originY, uint32_t colour) {
    int count = 0;
    for (int y = 0; y < kTextRegionHeight; ++y)
        for (int x = 0; x < kTextRegionWidth; ++x) count += near_colour(shot.pixel(originX + x, originY + y), colour);
    return count;
}

class ProgramTextDialog : public ::testing::Test {
protected:
    ProgramTextDialog() : layout(640, 360) {}

    void TearDown() override {
        if (HasFailure()) e2e.report_failure();
    }

    program_e2e e2e;
    main_window_layout layout;
};

TEST_F(ProgramTextDialog, ChineseTextTypedWithAStyleBecomesATextLayerWithGlyphPixels) {
    ASSERT_EQ(e2e.problem(), "");
    ASSERT_TRUE(e2e.start_program());
    const std::string logon = brelvantopc::testing::wait_for_logon_dialog(e2e, 60s);
    ASSERT_FALSE(logon.empty()) << "no logon dialog: " << e2e.program_log();
    const std::string main = brelvantopc::testing::log_on_by_keyboard(e2e, logon);
    ASSERT_FALSE(main.empty()) << "no main window after the logon: " << e2e.program_log();
    const auto box = e2e.geometry(main);
    ASSERT_TRUE(box.has_value());
    const int originX = box->x + 1;
    const int originY = box->y + layout.banner + 1;
    e2e.xdotool({"mousemove", "1279", "799"});
    std::this_thread::sleep_for(2s);
    const int before = coloured_pixels(e2e.screenshot("before"), originX, originY, kPurple);

    const auto shown = e2e.program_windows();
    e2e.click(main, main_window_layout::centre_x(layout.text), main_window_layout::centre_y(layout.text));
    const std::string dialog = e2e.wait_for_new_window(shown, 30s);
    ASSERT_FALSE(dialog.empty()) << "the text button opened no dialog";
    const auto dialogBox = e2e.geometry(dialog);
    ASSERT_TRUE(dialogBox.has_value());
    const int background = skin_picture_of("font_bg").height;
    EXPECT_EQ(dialogBox->height, background + 2);

    ASSERT_TRUE(e2e.add_to_keyboard({U'欢', U'迎', U'光', U'临'}));
    std::this_thread::sleep_for(500ms);
    // The focus starts in the text.
    e2e.focus(dialog);
    e2e.type("欢迎光临");
    e2e.click(dialog, kBoldX, kBoldY);
    const auto withDialog = e2e.program_windows();
    e2e.click(dialog, kColourX, kColourY);
    const std::string picker = e2e.wait_for_new_window(withDialog, 30s);
    ASSERT_FALSE(picker.empty()) << "the colour button opened no picker";
    std::this_thread::sleep_for(500ms);
    e2e.click(picker, kPurpleX, kPurpleY);
    ASSERT_TRUE(e2e.wait_until_gone(picker, 10s)) << "the picker stayed after a choice";
    e2e.click(dialog, kOkX, background - 31 + 13);
    ASSERT_TRUE(e2e.wait_until_gone(dialog, 10s)) << "OK did not close the dialog";

    e2e.xdotool({"mousemove", "1279", "799"});
    int after = 0;
    const bool drawn = brelvantopc::testing::within(30s, [&] {
        after = coloured_pixels(e2e.screenshot("text"), originX, originY, kPurple);
        return after > 300 && after > 4 * before;
    });
    EXPECT_TRUE(drawn) << "purple pixels in the preview's corner: " << before << " before, " << after << " after";

    // The scene saved at exit holds the text as typed and its style.
    ASSERT_EQ(brelvantopc::testing::exit_through_dialog(e2e, main, layout, 60s), 0) << e2e.program_log();
    const std::string config = brelvantopc::testing::read_text(e2e.config_file());
    const size_t text = config.find("<SourceName>欢迎光临</SourceName>");
    ASSERT_NE(text, std::string::npos) << config;
    const std::string source = config.substr(text, config.find("</SceneSource>", text) - text);
    EXPECT_NE(source.find("<FaceName>微软雅黑</FaceName>"), std::string::npos) << source;
    EXPECT_NE(source.find("<rgbColor>" + std::to_string(kPurpleColorref) + "</rgbColor>"), std::string::npos) << source;
    EXPECT_NE(source.find("<Bold>1</Bold>"), std::string::npos) << source;
    EXPECT_NE(source.find("<Italic>0</Italic>"), std::string::npos) << source;
}

}  // namespace
