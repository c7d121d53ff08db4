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

using brelvantopc::testing::brightest;
using brelvantopc::testing::e2e_layer;
using brelvantopc::testing::e2e_setup;
using brelvantopc::testing::exit_through_dialog;
using brelvantopc::testing::main_window_layout;
using brelvantopc::testing::near_colour;
using brelvantopc::testing::pixel_rect;
using brelvantopc::testing::program_e2e;
using brelvantopc::testing::screen_shot;
using brelvantopc::testing::share_of;
using brelvantopc::testing::window_box;
using brelvantopc::testing::contains;
using brelvantopc::testing::read_text;
using namespace std::chrono_literals;

// The share of the rectangle's pixels that are not black (the canvas background), seen from the
// screen with the preview's origin at (originX, originY).
double lit_share(const screen_shot& shot, int originX, int originY, const pixel_rect& r) {
    return share_of(shot, originX, originY, r, [](uint32_t rgb) { return brightest(rgb) > 40; });
}

// A layer as the saved scene holds it.
struct saved_layer {
    int type = -1;
    pixel_rect rect;
    int visible = -1;
};

// The saved scene's layers, top first; a field that is missing stays at its -1 (or 0 for the rectangle).
std::vector<saved_layer> saved_layers(const std::string& config) {
    std::vector<saved_layer> layers;
    const std::string open = "<SceneSource>", close = "</SceneSource>";
    for (size_t at = config.find(open); at != std::string::npos; at = config.find(open, at + open.size())) {
        const std::string source = config.substr(at, config.find(close, at) - at);
        auto field = [&source](const std::string& name, int missing) {
            const size_t found = source.find("<" + name + ">");
            return found == std::string::npos ? missing : std::stoi(source.substr(found + name.size() + 2));
        };
        layers.push_back(saved_layer{field("type", -1),
                                     pixel_rect{field("Left", 0), field("Top", 0), field("Right", 0), field("Bottom", 0)},
                                     field("Visible", -1)});
    }
    return layers;
}

// The first layer's rectangle as the saved scene holds it; nullopt when a field is missing.
std::optional<pixel_rect> saved_layer_rect(const std::string& config) {
    auto field = [&config](const std::string& name) -> std::optional<int> {
        const size_t source = config.find("<SceneSource>");
        const size_t at = source == std::string::npos ? source : config.find("<" + name + ">", source);
        if (at == std::string::npos) return std::nullopt;
        return std::stoi(config.substr(at + name.size() + 2));
    };
    const auto left = field("Left"), top = field("Top"), right = field("Right"), bottom = field("Bottom");
    if (!left || !top || !right || !bottom) return std::nullopt;
    return pixel_rect{*left, *top, *right, *bottom};
}

// The camera layer fills the preview (0, 0, 720, 405); the drag takes it right and down.
constexpr int kDragX = 100;
constexpr int kDragY = 50;
constexpr int kPressX = 300;  // well inside the layer, away from its handles
constexpr int kPressY = 200;
// Strips left of and above the moved layer, clear of its selection frame and of the pattern's dark
// time-stamp box in its top-left corner.
constexpr pixel_rect kLeftStrip{2, 70, kDragX - 10, 400};
constexpr pixel_rect kTopStrip{160, 2, 710, kDragY - 10};
// Where the layer still lies after the drag.
constexpr pixel_rect kMovedInside{kDragX + 10, kDragY + 10, 710, 400};

// Logged on, the main window's preview at (originX, originY) of the screen.
class ProgramPreview : public ::testing::Test {
protected:
    explicit ProgramPreview(const e2e_setup& setup = {})
        : e2e(setup), layout(setup.frameWidth, setup.frameHeight) {}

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
        park_pointer();
    }

    void TearDown() override {
        if (HasFailure()) e2e.report_failure();
    }

    // The pointer in the screen's corner, away from every window.
    void park_pointer() const { e2e.xdotool({"mousemove", "1279", "799"}); }

    // The pointer at a preview point (main window client coordinates underneath).
    void point_at(int x, int y) const {
        e2e.xdotool({"mousemove", "--window", main, std::to_string(1 + x), std::to_string(layout.banner + 1 + y)});
    }

    // Presses at (x, y) of the preview, moves by (dx, dy) in ten steps and releases.
    void drag(int x, int y, int dx, int dy) const {
        brelvantopc::testing::drag(e2e, main, 1 + x, layout.banner + 1 + y, dx, dy);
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

// With the camera pattern filling the preview.
class ProgramEditing : public ProgramPreview {
protected:
    void SetUp() override {
        ProgramPreview::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(brelvantopc::testing::within(60s, [this] {
            const screen_shot shot = e2e.screenshot("pattern");
            return lit_share(shot, originX, originY, kLeftStrip) > 0.9 && lit_share(shot, originX, originY, kTopStrip) > 0.6;
        })) << "the camera pattern never filled the preview";
    }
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

    ASSERT_EQ(exit_through_dialog(e2e, main, layout, 60s), 0) << e2e.program_log();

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

// ---- two layers, the layer list shown ----

// A picture of one dull colour that the camera's pattern never fills a region with.
constexpr uint32_t kPictureRgb = 0x708030;
// The camera in the top left, the picture in the bottom right, overlapping in the middle; the
// picture on top as the saved scene lists it first.
constexpr pixel_rect kCameraRect{0, 0, 480, 270};
constexpr pixel_rect kPictureRect{240, 135, 720, 405};
// Regions clear of both layers' edges (and so of a selection frame).
constexpr pixel_rect kOverlap{252, 147, 468, 258};
constexpr pixel_rect kCameraOnly{12, 70, 228, 258};
constexpr pixel_rect kPictureOnly{492, 147, 708, 393};

// The share of the rectangle's pixels within 40 of the colour in every channel.
double colour_share(const screen_shot& shot, int originX, int originY, const pixel_rect& r, uint32_t rgb) {
    return share_of(shot, originX, originY, r, [rgb](uint32_t p) { return near_colour(p, rgb, 40); });
}

// What a region of the preview shows.
enum class look { picture, camera, black };
struct region_look {
    pixel_rect region;
    look expected;
    const char* name;
};

const char* name_of(look l) {
    return l == look::picture ? "the picture" : l == look::camera ? "the camera" : "black";
}

// The picture file, made before the program starts.
struct solid_picture {
    solid_picture() : path(folder.file("solid.png")) { made = brelvantopc::testing::make_picture(path, kPictureRgb, 320, 180); }
    zorv::testing::temp_folder folder;
    std::string path;
    bool made = false;
};

e2e_setup two_layer_setup(const std::string& picture) {
    e2e_setup setup;
    setup.scene = {
        e2e_layer{0, picture, kPictureRect.left, kPictureRect.top, kPictureRect.right, kPictureRect.bottom, true},
        e2e_layer{1, brelvantopc::testing::kFirstCamera, kCameraRect.left, kCameraRect.top, kCameraRect.right,
                  kCameraRect.bottom, true},
    };
    return setup;
}

// The picture over the camera, and the layer list shown through the control strip's toggle.
class ProgramLayers : protected solid_picture, public ProgramPreview {
protected:
    ProgramLayers() : ProgramPreview(two_layer_setup(path)) {}

    void SetUp() override {
        ASSERT_TRUE(made) << "ImageMagick made no picture";
        ProgramPreview::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_EQ(brelvantopc::testing::show_layer_list(e2e, main, window, layout), "");
    }

    // Whether the screenshot's region shows what is expected; otherwise what it shows.
    std::string mismatch(const screen_shot& shot, const region_look& r) const {
        const double colour = colour_share(shot, originX, originY, r.region, kPictureRgb);
        const double lit = lit_share(shot, originX, originY, r.region);
        bool ok = false;
        switch (r.expected) {
        case look::picture: ok = colour > 0.9; break;
        case look::camera: ok = lit > 0.9 && colour < 0.3; break;
        case look::black: ok = lit < 0.02; break;
        }
        if (ok) return {};
        std::ostringstream text;
        text << r.name << " should show " << name_of(r.expected) << " but is " << int(colour * 100) << "% the picture's colour and "
             << int(lit * 100) << "% lit; ";
        return text.str();
    }

    // Screenshots until every region shows what is expected (a compose and a repaint later) or the
    // limit passed; empty when they did, otherwise what the last one showed.
    std::string wait_for_preview(const std::string& name, const std::vector<region_look>& regions,
                                 std::chrono::seconds limit = 30s) {
        std::string problems;
        brelvantopc::testing::within(limit, [&] {
            const screen_shot shot = e2e.screenshot(name);
            lastShot = shot;
            problems.clear();
            for (const region_look& r : regions) problems += mismatch(shot, r);
            return problems.empty();
        });
        return problems.empty() ? std::string() : problems + "(" + lastShot.png + ")";
    }

    // ---- the layer list: the rows' container at (723, banner + 1) of the main window ----

    int row_left() const { return 723; }
    int row_top(int row) const { return layout.banner + 1 + row * 34; }

    // Rests the pointer on a point of a row (its hover zone follows), then acts.
    void point_at_row(int row, int x, int y) const {
        e2e.xdotool({"mousemove", "--window", main, std::to_string(row_left() + x), std::to_string(row_top(row) + y)});
        std::this_thread::sleep_for(300ms);
    }

    // Whether the row's eye shows that picture (its skin marker at the eye's place).
    bool eye_shows(int row, const char* picture) const {
        const auto marker = brelvantopc::testing::marker_of(picture, window.x + row_left() + 5, window.y + row_top(row) + 10);
        return brelvantopc::testing::marker_shown(e2e.screenshot("eye"), marker);
    }

    // A press acts on the zone the row shows hovered: the pointer rests on the eye until the row
    // shows it hovered (the highlighted eye), then clicks; the eye then shows the other state.
    void click_eye(int row, bool open) {
        const auto eye = brelvantopc::testing::skin_picture_of("eye_o");
        point_at_row(row, 5 + eye.width / 2, 10 + eye.height / 2);
        const char* before = open ? "eye_a_o" : "eye_a_c";
        const char* after = open ? "eye_a_c" : "eye_a_o";
        EXPECT_TRUE(brelvantopc::testing::within(20s, [&] { return eye_shows(row, before); }))
            << "row " << row << " does not show its eye hovered";
        e2e.xdotool({"click", "1"});
        EXPECT_TRUE(brelvantopc::testing::within(20s, [&] { return eye_shows(row, after); }))
            << "row " << row << "'s eye did not change";
        park_pointer();
    }

    void double_click_title(int row) const {
        const auto eye = brelvantopc::testing::skin_picture_of("eye_o");
        point_at_row(row, eye.width + 10 + 40, 16);
        e2e.xdotool({"click", "--repeat", "2", "--delay", "80", "1"});
        std::this_thread::sleep_for(200ms);
        park_pointer();
    }

    // The active row shows the orange stripe at its left edge.
    bool row_active(const screen_shot& shot, int row) const {
        const uint32_t p = shot.pixel(window.x + row_left() + 1, window.y + row_top(row) + 17);
        return p == 0xF7921Cu;
    }
    int active_row(const screen_shot& shot) const {
        for (int row = 0; row < 2; ++row) {
            if (row_active(shot, row)) return row;
        }
        return -1;
    }

    // The title's glyph pixels (bright on either row background, plain or hovered text).
    std::vector<bool> title_ink(const screen_shot& shot, int row) const {
        const int left = brelvantopc::testing::skin_picture_of("eye_o").width + 10;
        std::vector<bool> ink;
        for (int y = 0; y < 32; ++y) {
            for (int x = left; x < left + 100; ++x) {
                const uint32_t p = shot.pixel(window.x + row_left() + x, window.y + row_top(row) + y);
                ink.push_back(std::max({p >> 16 & 0xFF, p >> 8 & 0xFF, p & 0xFF}) > 140);
            }
        }
        return ink;
    }

    // How many pixels two inks differ in.
    static int ink_difference(const std::vector<bool>& a, const std::vector<bool>& b) {
        int n = 0;
        for (size_t i = 0; i < a.size() && i < b.size(); ++i) n += a[i] != b[i];
        return n;
    }

    // Which title the row shows: 0 the picture's, 1 the camera's, as first read; -1 neither.
    int title_of_row(const screen_shot& shot, int row) const {
        const std::vector<bool> ink = title_ink(shot, row);
        const int toPicture = ink_difference(ink, pictureTitle), toCamera = ink_difference(ink, cameraTitle);
        const int apart = ink_difference(pictureTitle, cameraTitle);
        if (toPicture * 4 < apart && toPicture < toCamera) return 0;
        if (toCamera * 4 < apart && toCamera < toPicture) return 1;
        return -1;
    }

    // The rows' titles as the saved scene's order makes them: the picture's first, then the camera's.
    void read_titles() {
        screen_shot shot;
        auto inked = [](const std::vector<bool>& ink) { return std::count(ink.begin(), ink.end(), true) > 40; };
        brelvantopc::testing::within(10s, [&] {  // the rows paint after the container
            shot = e2e.screenshot("titles");
            pictureTitle = title_ink(shot, 0);
            cameraTitle = title_ink(shot, 1);
            return inked(pictureTitle) && inked(cameraTitle);
        });
        ASSERT_TRUE(inked(pictureTitle) && inked(cameraTitle)) << "no title text: " << shot.png;
        ASSERT_GT(ink_difference(pictureTitle, cameraTitle), 20) << "the two rows' titles look alike: " << shot.png;
    }

    // A right click on the layer at (x, y) and the menu button at `index` of its stack.
    void menu_command(int x, int y, int index) {
        const auto shown = e2e.program_windows();
        right_click_at(x, y);
        const std::string menu = e2e.wait_for_new_window(shown, 30s);
        ASSERT_FALSE(menu.empty()) << "a right click on the layer opened no menu";
        const auto button = brelvantopc::testing::skin_picture_of("menu");
        std::this_thread::sleep_for(300ms);
        ASSERT_TRUE(e2e.visible(menu)) << "the menu closed before its button was clicked";
        e2e.click(menu, 1 + button.width / 2, 1 + index * button.height + button.height / 2);
        EXPECT_TRUE(e2e.wait_until_gone(menu, 10s)) << "the menu stayed after its command";
        park_pointer();
    }

    std::vector<bool> pictureTitle, cameraTitle;
    screen_shot lastShot;
};

// The preview as the saved scene makes it: the picture over the camera.
const std::vector<region_look> kPictureOverCamera = {
    {kOverlap, look::picture, "the overlap"},
    {kCameraOnly, look::camera, "the camera's own part"},
    {kPictureOnly, look::picture, "the picture's own part"},
};

constexpr int kMenuBottom = 3;  // "置于底层"
constexpr int kMenuMain = 4;    // "作为主屏"

TEST_F(ProgramLayers, BottomAndMainMoveTheLayerAndItsRowTogetherAndTheSavedSceneAgrees) {
    ASSERT_EQ(wait_for_preview("start", kPictureOverCamera), "");
    ASSERT_NO_FATAL_FAILURE(read_titles());
    // The rows start in the saved order: a click on the picture makes the top row the active one.
    point_at(600, 300);
    std::this_thread::sleep_for(300ms);
    e2e.xdotool({"click", "1"});
    park_pointer();
    screen_shot shot;
    EXPECT_TRUE(brelvantopc::testing::within(20s, [&] {
        shot = e2e.screenshot("picture_selected");
        return active_row(shot) == 0;
    })) << "the picture's row is not the top one: " << shot.png;

    // The picture to the bottom: the camera shows in the overlap, the picture's row goes below the
    // camera's and stays the active one.
    ASSERT_NO_FATAL_FAILURE(menu_command(600, 300, kMenuBottom));
    EXPECT_EQ(wait_for_preview("bottom", {{kOverlap, look::camera, "the overlap"},
                                          {kPictureOnly, look::picture, "the picture's own part"}}),
              "");
    shot = lastShot;
    EXPECT_EQ(title_of_row(shot, 0), 1) << "the camera's row is not the top one: " << shot.png;
    EXPECT_EQ(title_of_row(shot, 1), 0) << "the picture's row is not below it: " << shot.png;
    EXPECT_EQ(active_row(shot), 1) << "the picture's row is not the active one: " << shot.png;

    // The camera as the main screen: it fills the canvas beneath the picture.
    ASSERT_NO_FATAL_FAILURE(menu_command(100, 150, kMenuMain));
    const pixel_rect belowCamera{12, 282, 228, 393};
    const pixel_rect rightOfCamera{492, 12, 708, 123};
    EXPECT_EQ(wait_for_preview("main", {{kOverlap, look::picture, "the overlap"},
                                        {kPictureOnly, look::picture, "the picture's own part"},
                                        {belowCamera, look::camera, "the canvas below the camera's old place"},
                                        {rightOfCamera, look::camera, "the canvas right of the camera's old place"}}),
              "");
    shot = lastShot;
    EXPECT_EQ(title_of_row(shot, 0), 0) << "the picture's row is not the top one: " << shot.png;
    EXPECT_EQ(title_of_row(shot, 1), 1) << "the camera's row is not below it: " << shot.png;
    EXPECT_EQ(active_row(shot), 1) << "the camera's row is not the active one: " << shot.png;

    ASSERT_EQ(exit_through_dialog(e2e, main, layout, 60s), 0) << e2e.program_log();
    const std::string config = read_text(e2e.config_file());
    const auto layers = saved_layers(config);
    ASSERT_EQ(layers.size(), 2u) << config;
    EXPECT_EQ(layers[0].type, 0) << "the picture is not the top layer saved: " << config;
    EXPECT_EQ(layers[1].type, 1) << config;
    EXPECT_EQ(layers[0].rect.left, kPictureRect.left);
    EXPECT_EQ(layers[0].rect.bottom, kPictureRect.bottom);
    EXPECT_EQ(layers[1].rect.left, 0) << config;
    EXPECT_EQ(layers[1].rect.top, 0) << config;
    EXPECT_EQ(layers[1].rect.right, 720) << config;
    EXPECT_EQ(layers[1].rect.bottom, 405) << config;
}

TEST_F(ProgramLayers, ARowsEyeHidesItsLayerFromThePreviewAndShowsItAgain) {
    ASSERT_EQ(wait_for_preview("start", kPictureOverCamera), "");

    click_eye(0, true);
    EXPECT_EQ(wait_for_preview("picture_hidden", {{kOverlap, look::camera, "the overlap"},
                                                  {kPictureOnly, look::black, "the picture's own part"},
                                                  {kCameraOnly, look::camera, "the camera's own part"}}),
              "");
    click_eye(0, false);
    EXPECT_EQ(wait_for_preview("picture_shown", kPictureOverCamera), "");

    click_eye(1, true);
    EXPECT_EQ(wait_for_preview("camera_hidden", {{kOverlap, look::picture, "the overlap"},
                                                 {kPictureOnly, look::picture, "the picture's own part"},
                                                 {kCameraOnly, look::black, "the camera's own part"}}),
              "");

    // The hidden camera is saved hidden.
    ASSERT_EQ(exit_through_dialog(e2e, main, layout, 60s), 0) << e2e.program_log();
    const std::string config = read_text(e2e.config_file());
    const auto layers = saved_layers(config);
    ASSERT_EQ(layers.size(), 2u) << config;
    EXPECT_EQ(layers[0].visible, 1) << config;
    EXPECT_EQ(layers[1].visible, 0) << config;
}

// The share of a preview line's pixels that are white (the selection frame is drawn white).
double white_share(const screen_shot& shot, int originX, int originY, const pixel_rect& line) {
    return share_of(shot, originX, originY, line,
                    [](uint32_t p) { return std::min({p >> 16 & 0xFF, p >> 8 & 0xFF, p & 0xFF}) > 200; });
}

TEST_F(ProgramLayers, ADoubleClickOnARowsTitleFramesItsLayerInThePreview) {
    ASSERT_EQ(wait_for_preview("start", kPictureOverCamera), "");
    // Edges of each layer that the other does not cover: the camera's bottom and the picture's top.
    const pixel_rect cameraBottom{20, kCameraRect.bottom - 1, 220, kCameraRect.bottom};
    const pixel_rect pictureTop{500, kPictureRect.top, 700, kPictureRect.top + 1};
    auto framed = [&](const screen_shot& shot, const pixel_rect& edge) {
        return white_share(shot, originX, originY, edge) > 0.9;
    };
    screen_shot shot = e2e.screenshot("unselected");
    EXPECT_FALSE(framed(shot, cameraBottom)) << shot.png;
    EXPECT_FALSE(framed(shot, pictureTop)) << shot.png;

    double_click_title(1);
    EXPECT_TRUE(brelvantopc::testing::within(20s, [&] {
        shot = e2e.screenshot("camera_framed");
        return framed(shot, cameraBottom) && !framed(shot, pictureTop) && active_row(shot) == 1;
    })) << "the camera's row did not frame the camera alone (active row " << active_row(shot) << "): " << shot.png;

    double_click_title(0);
    EXPECT_TRUE(brelvantopc::testing::within(20s, [&] {
        shot = e2e.screenshot("picture_framed");
        return framed(shot, pictureTop) && !framed(shot, cameraBottom) && active_row(shot) == 0;
    })) << "the picture's row did not frame the picture alone (active row " << active_row(shot) << "): " << shot.png;
}

constexpr int kMenuDelete = 7;  // "删除"

TEST_F(ProgramLayers, AHandleResizesALayerAndTheMenuDeletesOneWithItsRow) {
    ASSERT_EQ(wait_for_preview("start", kPictureOverCamera), "");
    ASSERT_NO_FATAL_FAILURE(read_titles());

    // The camera's top-right handle (clear of the picture) dragged right and down: its right edge
    // and its top follow the pointer, its left and bottom stay.
    drag(kCameraRect.right - 5, kCameraRect.top + 5, 120, 30);
    park_pointer();
    const pixel_rect aboveNewTop{300, 6, 460, 22};  // clear of the information overlay at the left
    const pixel_rect rightOfOldRight{492, 42, 588, 123};
    EXPECT_EQ(wait_for_preview("resized", {{aboveNewTop, look::black, "the canvas above the camera's new top"},
                                           {rightOfOldRight, look::camera, "the camera's widened part"},
                                           {kOverlap, look::picture, "the overlap"}}),
              "");

    // The picture deleted from its menu: the camera shows where it was, and the list keeps one row.
    ASSERT_NO_FATAL_FAILURE(menu_command(660, 350, kMenuDelete));
    const pixel_rect pictureOnlyNow{612, 147, 708, 393};
    EXPECT_EQ(wait_for_preview("deleted", {{kOverlap, look::camera, "the overlap"},
                                           {pictureOnlyNow, look::black, "the picture's old place"}}),
              "");
    screen_shot shot;
    EXPECT_TRUE(brelvantopc::testing::within(10s, [&] {
        shot = e2e.screenshot("one_row");
        return title_of_row(shot, 0) == 1 && title_of_row(shot, 1) == -1;
    })) << "the camera's row is not the only one: " << shot.png;

    ASSERT_EQ(exit_through_dialog(e2e, main, layout, 60s), 0) << e2e.program_log();
    const std::string config = read_text(e2e.config_file());
    const auto layers = saved_layers(config);
    ASSERT_EQ(layers.size(), 1u) << config;
    EXPECT_EQ(layers[0].type, 1) << config;
    EXPECT_EQ(layers[0].rect.left, 0) << config;
    EXPECT_NEAR(layers[0].rect.top, 30, 2) << config;
    EXPECT_NEAR(layers[0].rect.right, kCameraRect.right + 120, 2) << config;
    EXPECT_EQ(layers[0].rect.bottom, kCameraRect.bottom) << config;
}

}  // namespace
