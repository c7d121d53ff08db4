// Editing the scene in the running program's preview with the mouse: a drag moves the camera layer
// (its pixels on the screen and its rectangle in the scene saved at exit), a right click opens the
// layer menu at the pointer on a layer and nothing on empty canvas.
#include "program_e2e_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

using brelvantopc::testing::exit_dialog_layout;
using brelvantopc::testing::main_window_layout;
using brelvantopc::testing::program_e2e;
using brelvantopc::testing::screen_shot;
using brelvantopc::testing::window_box;
using brelvantopc::testing::contains;
using brelvantopc::testing::read_text;
using namespace std::chrono_literals;

// A rectangle in preview pixels (the preview shows the canvas at 720 wide).
struct preview_rect {
    int left = 0;
    int top = 0;
    int right = 0;
    int bottom = 0;
};

// The share of the rectangle's pixels that are not black (the canvas background), seen from the
// screen with the preview's origin at (originX, originY).
double lit_share(const screen_shot& shot, int originX, int originY, const preview_rect& r) {
    int lit = 0;
    for (int y = r.top; y < r.bottom; ++y) {
        for (int x = r.left; x < r.right; ++x) {
            const uint32_t rgb = shot.pixel(originX + x, originY + y);
            const int brightest = std::max({rgb >> 16 & 0xFF, rgb >> 8 & 0xFF, rgb & 0xFF});
            lit += brightest > 40;
        }
    }
    return static_cast<double>(lit) / ((r.right - r.left) * (r.bottom - r.top));
}

// The first layer's rectangle as the saved scene holds it; nullopt when a field is missing.
std::optional<preview_rect> saved_layer_rect(const std::string& config) {
    auto field = [&config](const std::string& name) -> std::optional<int> {
        const size_t source = config.find("<SceneSource>");
        const size_t at = source == std::string::npos ? source : config.find("<" + name + ">", source);
        if (at == std::string::npos) return std::nullopt;
        return std::stoi(config.substr(at + name.size() + 2));
    };
    const auto left = field("Left"), top = field("Top"), right = field("Right"), bottom = field("Bottom");
    if (!left || !top || !right || !bottom) return std::nullopt;
    return preview_rect{*left, *top, *right, *bottom};
}

// The camera layer fills the preview (0, 0, 720, 405); the drag takes it right and down.
constexpr int kDragX = 100;
constexpr int kDragY = 50;
constexpr int kPressX = 300;  // well inside the layer, away from its handles
constexpr int kPressY = 200;
// Strips left of and above the moved layer, clear of its selection frame and of the pattern's dark
// time-stamp box in its top-left corner.
constexpr preview_rect kLeftStrip{2, 70, kDragX - 10, 400};
constexpr preview_rect kTopStrip{160, 2, 710, kDragY - 10};
// Where the layer still lies after the drag.
constexpr preview_rect kMovedInside{kDragX + 10, kDragY + 10, 710, 400};

// Logged on, with the camera pattern shown in the preview.
class ProgramEditing : public ::testing::Test {
protected:
    ProgramEditing() : layout(640, 360) {}

    void SetUp() override {
        ASSERT_EQ(e2e.problem(), "");
        ASSERT_TRUE(e2e.start_program());
        const std::string logon = brelvantopc::testing::wait_for_logon_dialog(e2e, 60s);
        ASSERT_FALSE(logon.empty()) << "no logon dialog: " << e2e.program_log();
        main = brelvantopc::testing::log_on_by_keyboard(e2e, logon);
        ASSERT_FALSE(main.empty()) << "no main window after the logon: " << e2e.program_log();
        ASSERT_TRUE(brelvantopc::testing::within(30s, [this] { return contains(e2e.operations(), "ActivityList"); }));
        const auto box = e2e.geometry(main);
        ASSERT_TRUE(box.has_value());
        window = *box;
        originX = window.x + 1;
        originY = window.y + layout.banner + 1;
        e2e.xdotool({"mousemove", "1279", "799"});
        ASSERT_TRUE(brelvantopc::testing::within(60s, [this] {
            const screen_shot shot = e2e.screenshot("pattern");
            return lit_share(shot, originX, originY, kLeftStrip) > 0.9 && lit_share(shot, originX, originY, kTopStrip) > 0.6;
        })) << "the camera pattern never filled the preview";
    }

    void TearDown() override {
        if (HasFailure()) {
            e2e.screenshot("failure");
            std::fprintf(stderr, "program log:\n%s\nscreenshot: %s/failure.png\n", e2e.program_log().c_str(),
                         e2e.folder().c_str());
        }
    }

    // The pointer at a preview point (main window client coordinates underneath).
    void point_at(int x, int y) const {
        e2e.xdotool({"mousemove", "--window", main, std::to_string(1 + x), std::to_string(layout.banner + 1 + y)});
    }

    // Presses at (x, y) of the preview, moves by (dx, dy) in ten steps and releases.
    void drag(int x, int y, int dx, int dy) const {
        point_at(x, y);
        std::this_thread::sleep_for(300ms);
        e2e.xdotool({"mousedown", "1"});
        std::this_thread::sleep_for(300ms);
        constexpr int kSteps = 10;
        for (int i = 1; i <= kSteps; ++i) {
            point_at(x + dx * i / kSteps, y + dy * i / kSteps);
            std::this_thread::sleep_for(100ms);
        }
        std::this_thread::sleep_for(300ms);
        e2e.xdotool({"mouseup", "1"});
    }

    void right_click_at(int x, int y) const {
        point_at(x, y);
        std::this_thread::sleep_for(300ms);
        e2e.xdotool({"click", "3"});
    }

    program_e2e e2e;
    main_window_layout layout;
    std::string main;
    window_box window;
    int originX = 0;
    int originY = 0;
};

TEST_F(ProgramEditing, ADragMovesTheLayersPixelsAndTheSavedRectangle) {
    drag(kPressX, kPressY, kDragX, kDragY);
    std::this_thread::sleep_for(1s);
    e2e.xdotool({"mousemove", "1279", "799"});
    screen_shot shot;
    const bool moved = brelvantopc::testing::within(30s, [&] {
        shot = e2e.screenshot("dragged");
        return lit_share(shot, originX, originY, kLeftStrip) < 0.02 && lit_share(shot, originX, originY, kTopStrip) < 0.02;
    });
    EXPECT_TRUE(moved) << "the canvas left of and above the moved layer still shows the pattern: left "
                       << lit_share(shot, originX, originY, kLeftStrip) << ", top "
                       << lit_share(shot, originX, originY, kTopStrip) << " lit";
    EXPECT_GT(lit_share(shot, originX, originY, kMovedInside), 0.6) << "the moved layer is not shown";

    const exit_dialog_layout exitLayout;
    const auto shown = e2e.program_windows();
    e2e.click(main, main_window_layout::centre_x(layout.close), main_window_layout::centre_y(layout.close));
    const std::string exitDialog = e2e.wait_for_new_window(shown, 30s);
    ASSERT_FALSE(exitDialog.empty()) << "the close button opened no exit dialog";
    e2e.click(exitDialog, main_window_layout::centre_x(exitLayout.exit), main_window_layout::centre_y(exitLayout.exit));
    e2e.click(exitDialog, main_window_layout::centre_x(exitLayout.ok), main_window_layout::centre_y(exitLayout.ok));
    ASSERT_EQ(e2e.wait_for_program(60s), 0) << e2e.program_log();

    const std::string config = read_text(e2e.config_file());
    const auto saved = saved_layer_rect(config);
    ASSERT_TRUE(saved.has_value()) << config;
    EXPECT_NEAR(saved->left, kDragX, 2) << config;
    EXPECT_NEAR(saved->top, kDragY, 2) << config;
    EXPECT_NEAR(saved->right, 720 + kDragX, 2) << config;
    EXPECT_NEAR(saved->bottom, 405 + kDragY, 2) << config;
    EXPECT_EQ(saved->right - saved->left, 720) << "a move changed the layer's size";
    EXPECT_EQ(saved->bottom - saved->top, 405) << "a move changed the layer's size";
}

TEST_F(ProgramEditing, ARightClickOpensTheLayerMenuAtThePointerOnlyOnALayer) {
    drag(kPressX, kPressY, kDragX, kDragY);
    std::this_thread::sleep_for(1s);
    const auto shown = e2e.program_windows();

    // Empty canvas, left of the moved layer: no menu, with the pointer kept still meanwhile.
    right_click_at(kDragX / 2, kDragY / 2);
    EXPECT_EQ(e2e.wait_for_new_window(shown, 5s), "") << "a right click on empty canvas opened a window";

    right_click_at(kPressX, kPressY);
    const std::string menu = e2e.wait_for_new_window(shown, 30s);
    ASSERT_FALSE(menu.empty()) << "a right click on the layer opened no menu";
    const auto box = e2e.geometry(menu);
    ASSERT_TRUE(box.has_value());
    EXPECT_NEAR(box->x, originX + kPressX, 3);
    EXPECT_NEAR(box->y, originY + kPressY, 3);
}

}  // namespace
