// A layer's settings in the running program: "设置" of the layer menu and the edit icon of the
// layer's row open the text dialog filled from a text layer and the picture dialog of a picture
// layer (path fixed, transparency slider); their OK changes the layer in the preview and in the
// scene saved at exit. Cancel and an emptied text change nothing; a camera has no settings.
#include "program_e2e_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

using brelvantopc::testing::brightest;
using brelvantopc::testing::contains;
using brelvantopc::testing::exit_through_dialog;
using brelvantopc::testing::main_window_layout;
using brelvantopc::testing::marker_of;
using brelvantopc::testing::marker_shown;
using brelvantopc::testing::near_colour;
using brelvantopc::testing::pixel_rect;
using brelvantopc::testing::program_e2e;
using brelvantopc::testing::screen_shot;
using brelvantopc::testing::share_of;
using brelvantopc::testing::skin_picture_of;
using brelvantopc::testing::window_box;
using brelvantopc::testing::within;
using namespace std::chrono_literals;

// ---- the text dialog (client pixels of the borderless dialog) ----
constexpr pixel_rect kTextEdit{20, 40, 352, 116};
constexpr pixel_rect kColourButton{120, 130, 142, 152};
constexpr int kTogglesLeft = 56, kTogglesTop = 165, kTogglesGap = 4;
constexpr int kTextOkLeft = 110, kTextCancelLeftAfterOk = 122;
// The colour picker: the automatic row (20 high), then cells of 16 in rows of ten; the 17th colour
// is (128, 0, 255).
constexpr int kPurpleX = 2 + 6 * 16 + 8, kPurpleY = 2 + 20 + 1 * 16 + 8;
constexpr uint32_t kPurple = 0x8000FF;
constexpr uint32_t kPurpleColorref = 0xFF0080;
// A new text layer starts at the preview's top-left corner, within this region.
constexpr pixel_rect kTextRegion{0, 0, 240, 120};

// ---- the picture dialog ----
constexpr int kBrowseLeft = 257, kBrowseTop = 53;
constexpr pixel_rect kPathEdit{71, 53, 251, 73};
constexpr int kTrackLeft = 71, kTrackTop = 100;
constexpr int kDialogButtonsAboveBottom = 31;

// The picture: at the 640 x 360 frame it covers (0, 0, 225, 135) of the preview. A second one of
// another colour lies under it in the transparency test.
constexpr uint32_t kPictureRgb = 0xE020C0;
constexpr uint32_t kUnderRgb = 0x20C040;
constexpr int kPictureWidth = 200, kPictureHeight = 120;
constexpr pixel_rect kPictureRect{0, 0, 225, 135};
// Where the picture is dragged to in the text test, clear of the text.
constexpr int kPictureDragX = 420, kPictureDragY = 220;
// A part of the picture's place, away from its edges, its selection frame and the information text
// in the preview's top-left corner.
constexpr pixel_rect kPictureInside{20, 70, 200, 125};

// The layer menu's buttons from the top; "设置" is the last.
constexpr int kMenuSettings = 8;

// Which pixels of the region (relative to the origin) pass the test, row by row.
template <typename Test>
std::vector<bool> mask_of(const screen_shot& shot, int originX, int originY, const pixel_rect& r, Test pixelTest) {
    std::vector<bool> mask;
    for (int y = r.top; y < r.bottom; ++y)
        for (int x = r.left; x < r.right; ++x) mask.push_back(pixelTest(shot.pixel(originX + x, originY + y)));
    return mask;
}

int count_of(const std::vector<bool>& mask) { return int(std::count(mask.begin(), mask.end(), true)); }

int difference(const std::vector<bool>& a, const std::vector<bool>& b) {
    int n = 0;
    for (size_t i = 0; i < a.size() && i < b.size(); ++i) n += a[i] != b[i];
    return n;
}

// Whether two glyph masks show the same text: they differ in few of their pixels (a caret, a blink).
bool same_ink(const std::vector<bool>& a, const std::vector<bool>& b) {
    return difference(a, b) <= std::max(30, std::max(count_of(a), count_of(b)) / 6);
}

// A layer of the saved scene: its fields as text, by name.
using saved_source = std::map<std::string, std::string>;

// The saved scene's layers, top first.
std::vector<saved_source> saved_scene(const std::string& config) {
    std::vector<saved_source> sources;
    const std::string open = "<SceneSource>", close = "</SceneSource>";
    for (size_t at = config.find(open); at != std::string::npos; at = config.find(open, at + open.size())) {
        const size_t end = config.find(close, at);
        saved_source source;
        for (size_t tag = config.find('<', at + open.size()); tag < end; tag = config.find('<', tag + 1)) {
            const size_t nameEnd = config.find('>', tag);
            const std::string name = config.substr(tag + 1, nameEnd - tag - 1);
            if (name.empty() || name[0] == '/') continue;
            const size_t valueEnd = config.find("</" + name + ">", nameEnd);
            if (valueEnd == std::string::npos || valueEnd > end) continue;
            source[name] = config.substr(nameEnd + 1, valueEnd - nameEnd - 1);
        }
        sources.push_back(source);
    }
    return sources;
}

pixel_rect rect_of(const saved_source& source) {
    auto field = [&source](const char* name) {
        const auto at = source.find(name);
        return at == source.end() ? -1 : std::stoi(at->second);
    };
    return pixel_rect{field("Left"), field("Top"), field("Right"), field("Bottom")};
}

std::string describe(const std::vector<saved_source>& scene) {
    std::string text;
    for (const saved_source& s : scene) {
        text += "[";
        for (const auto& [name, value] : s) text += name + "=" + value + " ";
        text += "]\n";
    }
    return text;
}

// The program logged on, its preview at (originX, originY) of the screen; started again as needed.
class ProgramLayerSettings : public ::testing::Test {
protected:
    ProgramLayerSettings() : layout(640, 360) {}

    void SetUp() override {
        ASSERT_EQ(e2e.problem(), "");
        picture = e2e.folder() + "/solid_picture.png";
        underPicture = e2e.folder() + "/under_picture.png";
        ASSERT_TRUE(make_picture(picture, kPictureRgb));
        ASSERT_TRUE(make_picture(underPicture, kUnderRgb));
    }

    void TearDown() override {
        if (HasFailure()) e2e.report_failure();
    }

    static bool make_picture(const std::string& path, uint32_t rgb) {
        char colour[16];
        std::snprintf(colour, sizeof colour, "xc:#%06X", unsigned(rgb));
        return zorv::testing::run_program({"convert", "-size",
                                           std::to_string(kPictureWidth) + "x" + std::to_string(kPictureHeight), colour,
                                           "-depth", "8", "PNG24:" + path},
                                          nullptr) == 0;
    }

    // Starts the program and logs on; false (with a failure) when it did not come up.
    bool start_and_log_on() {
        if (!e2e.start_program()) return false;
        const std::string logon = brelvantopc::testing::wait_for_logon_dialog(e2e, 60s);
        EXPECT_FALSE(logon.empty()) << "no logon dialog: " << e2e.program_log();
        if (logon.empty()) return false;
        main = brelvantopc::testing::log_on_by_keyboard(e2e, logon);
        EXPECT_FALSE(main.empty()) << "no main window after the logon: " << e2e.program_log();
        if (main.empty()) return false;
        EXPECT_TRUE(within(30s, [this] { return contains(e2e.operations(), "ActivityList"); }));
        const auto box = e2e.geometry(main);
        if (!box) return false;
        window = *box;
        originX = window.x + 1;
        originY = window.y + layout.banner + 1;
        park_pointer();
        return true;
    }

    // The text's characters one at a time, each given time to arrive (a slow client under the
    // sanitizers).
    void type_slowly(const std::string& text) const {
        for (size_t at = 0; at < text.size();) {
            size_t next = at + 1;
            while (next < text.size() && (static_cast<unsigned char>(text[next]) & 0xC0) == 0x80) ++next;
            e2e.type(text.substr(at, next - at));
            std::this_thread::sleep_for(300ms);
            at = next;
        }
    }

    void park_pointer() const { e2e.xdotool({"mousemove", "1279", "799"}); }

    void point_at(int x, int y) const {
        e2e.xdotool({"mousemove", "--window", main, std::to_string(1 + x), std::to_string(layout.banner + 1 + y)});
    }

    // Presses at (x, y) of the preview, moves by (dx, dy) in ten steps and releases.
    void drag(int x, int y, int dx, int dy) const {
        brelvantopc::testing::drag(e2e, main, 1 + x, layout.banner + 1 + y, dx, dy);
        std::this_thread::sleep_for(500ms);
        park_pointer();
    }

    // ---- the preview ----

    std::vector<bool> purple_glyphs(const screen_shot& shot) const {
        return mask_of(shot, originX, originY, kTextRegion, [](uint32_t rgb) { return near_colour(rgb, kPurple, 24); });
    }

    double colour_share(const screen_shot& shot, const pixel_rect& r, uint32_t colour) const {
        return share_of(shot, originX, originY, r, [colour](uint32_t rgb) { return near_colour(rgb, colour, 24); });
    }
    double picture_share(const screen_shot& shot, const pixel_rect& r) const {
        return colour_share(shot, r, kPictureRgb);
    }

    // ---- the dialogs ----

    // The text dialog's edit: its glyph pixels (light text on the dark edit).
    std::vector<bool> edit_ink(const std::string& dialog) const {
        const auto box = e2e.geometry(dialog);
        if (!box) return {};
        return mask_of(e2e.screenshot("edit"), box->x, box->y, kTextEdit, [](uint32_t rgb) { return brightest(rgb) > 140; });
    }

    int toggle_left(int index) const {
        int x = kTogglesLeft;
        const char* names[] = {"bold", "italic", "underline", "strikeout", "hollow"};
        for (int i = 0; i < index; ++i) x += skin_picture_of(names[i]).width + kTogglesGap;
        return x;
    }

    // Whether the dialog shows the skin picture at its client point (left, top).
    bool dialog_shows(const std::string& dialog, const char* picture, int left, int top) const {
        const auto box = e2e.geometry(dialog);
        return box && marker_shown(e2e.screenshot("dialog"), marker_of(picture, box->x + left, box->y + top));
    }

    void click_text_ok(const std::string& dialog) const {
        e2e.click(dialog, kTextOkLeft + skin_picture_of("ok").width / 2,
                  skin_picture_of("font_bg").height - kDialogButtonsAboveBottom + 13);
    }

    void click_text_cancel(const std::string& dialog) const {
        e2e.click(dialog, skin_picture_of("ok").width + kTextCancelLeftAfterOk + skin_picture_of("cancel").width / 2,
                  skin_picture_of("font_bg").height - kDialogButtonsAboveBottom + 13);
    }

    void click_picture_ok(const std::string& dialog) const {
        const auto ok = skin_picture_of("ok");
        e2e.click(dialog, 87 + ok.width / 2, skin_picture_of("images_bg").height - kDialogButtonsAboveBottom + ok.height / 2);
    }

    // Picks purple in the colour button's picker.
    void choose_purple(const std::string& dialog) {
        const auto withDialog = e2e.program_windows();
        e2e.click(dialog, (kColourButton.left + kColourButton.right) / 2, (kColourButton.top + kColourButton.bottom) / 2);
        const std::string picker = e2e.wait_for_new_window(withDialog, 30s);
        ASSERT_FALSE(picker.empty()) << "the colour button opened no picker";
        std::this_thread::sleep_for(500ms);
        e2e.click(picker, kPurpleX, kPurpleY);
        ASSERT_TRUE(e2e.wait_until_gone(picker, 10s)) << "the picker stayed after a choice";
    }

    // The text button's dialog: the text typed, bold and purple, OK; the edit's ink just before OK.
    void add_text(const std::string& text, std::vector<bool>* ink) {
        // Once the program runs, as a Chinese layout would be chosen; it stays for the next start.
        ASSERT_TRUE(e2e.add_to_keyboard({U'欢', U'迎', U'光', U'临'}));
        std::this_thread::sleep_for(500ms);
        const auto shown = e2e.program_windows();
        e2e.click(main, main_window_layout::centre_x(layout.text), main_window_layout::centre_y(layout.text));
        const std::string dialog = e2e.wait_for_new_window(shown, 30s);
        ASSERT_FALSE(dialog.empty()) << "the text button opened no dialog";
        std::this_thread::sleep_for(500ms);
        e2e.focus(dialog);  // the focus starts in the text
        type_slowly(text);
        e2e.click(dialog, toggle_left(0) + 14, kTogglesTop + 10);
        ASSERT_NO_FATAL_FAILURE(choose_purple(dialog));
        park_pointer();
        std::this_thread::sleep_for(500ms);
        *ink = edit_ink(dialog);
        click_text_ok(dialog);
        ASSERT_TRUE(e2e.wait_until_gone(dialog, 10s)) << "OK did not close the text dialog";
        park_pointer();
    }

    // The picture button's dialog with the picture's path typed, then OK.
    void add_picture(const std::string& path) {
        const auto shown = e2e.program_windows();
        e2e.click(main, main_window_layout::centre_x(layout.picture), main_window_layout::centre_y(layout.picture));
        const std::string dialog = e2e.wait_for_new_window(shown, 30s);
        ASSERT_FALSE(dialog.empty()) << "the picture button opened no dialog";
        e2e.focus(dialog);  // the focus starts in the path
        e2e.type(path);
        std::this_thread::sleep_for(300ms);
        click_picture_ok(dialog);
        ASSERT_TRUE(e2e.wait_until_gone(dialog, 30s)) << "OK left the picture dialog open";
        park_pointer();
    }

    // A right click on the layer at (x, y) of the preview, then "设置" of its menu: the window it
    // opened within `limit` (empty: none).
    std::string settings_from_menu(int x, int y, std::chrono::seconds limit = 30s) {
        const auto before = e2e.program_windows();
        point_at(x, y);
        std::this_thread::sleep_for(300ms);
        e2e.xdotool({"click", "3"});
        const std::string menu = e2e.wait_for_new_window(before, 30s);
        EXPECT_FALSE(menu.empty()) << "a right click on the layer opened no menu";
        if (menu.empty()) return {};
        std::this_thread::sleep_for(300ms);
        const auto withMenu = e2e.program_windows();
        const auto button = skin_picture_of("menu");
        e2e.click(menu, 1 + button.width / 2, 1 + kMenuSettings * button.height + button.height / 2);
        return e2e.wait_for_new_window(withMenu, limit);
    }

    // ---- the layer list: its rows at (723, banner + 1) of the main window ----

    // The row's edit icon: the pointer rests on it until the row shows it hovered (a press acts on
    // the hovered zone), then a click; the window it opened.
    std::string settings_from_row(int row) {
        const int left = 723 + skin_picture_of("eye_o").width + 110 + skin_picture_of("layerup").width + 5 +
                         skin_picture_of("layerdown").width + 5;
        const int top = layout.banner + 1 + row * 34 + 10;
        const auto edit = skin_picture_of("layeredit");
        const auto before = e2e.program_windows();
        e2e.xdotool({"mousemove", "--window", main, std::to_string(left + edit.width / 2),
                     std::to_string(top + edit.height / 2)});
        const auto marker = marker_of("layeredit_o", window.x + left, window.y + top);
        EXPECT_TRUE(within(20s, [&] { return marker_shown(e2e.screenshot("row"), marker); }))
            << "row " << row << " does not show its edit icon hovered";
        e2e.xdotool({"click", "1"});
        return e2e.wait_for_new_window(before, 30s);
    }

    // The text dialog shows the layer: its text as `ink` and bold, italic as given, purple.
    void expect_text_dialog_shows(const std::string& dialog, const std::vector<bool>& ink, bool italic,
                                  const char* where) {
        park_pointer();
        std::this_thread::sleep_for(500ms);
        std::vector<bool> shown;
        EXPECT_TRUE(within(10s, [&] {
            shown = edit_ink(dialog);
            return same_ink(shown, ink);
        })) << where << ": the dialog's text differs from the layer's in " << difference(shown, ink) << " of "
            << count_of(ink) << " glyph pixels";
        EXPECT_TRUE(dialog_shows(dialog, "bold_s", toggle_left(0), kTogglesTop)) << where << ": bold not selected";
        EXPECT_TRUE(dialog_shows(dialog, italic ? "italic_s" : "italic", toggle_left(1), kTogglesTop))
            << where << ": italic should be " << (italic ? "selected" : "plain");
        const auto box = e2e.geometry(dialog);
        ASSERT_TRUE(box.has_value());
        const int purple = count_of(mask_of(e2e.screenshot("colour"), box->x, box->y, kColourButton,
                                            [](uint32_t rgb) { return near_colour(rgb, kPurple, 24); }));
        EXPECT_GT(purple, 200) << where << ": the colour button does not show the layer's purple";
    }

    // The preview's glyphs once they stayed the same for a second (a compose and a repaint later).
    std::vector<bool> settled_glyphs() {
        std::vector<bool> last = purple_glyphs(e2e.screenshot("glyphs"));
        within(10s, [&] {
            std::this_thread::sleep_for(800ms);
            const std::vector<bool> now = purple_glyphs(e2e.screenshot("glyphs"));
            const bool same = difference(now, last) < 10;
            last = now;
            return same;
        });
        return last;
    }

    program_e2e e2e;
    main_window_layout layout;
    std::string picture;
    std::string underPicture;
    std::string main;
    window_box window;
    int originX = 0;
    int originY = 0;
};

TEST_F(ProgramLayerSettings, ATextLayersSettingsFromItsMenuAndItsRowShowItAndOkReplacesItInPlace) {
    // First run: a bold purple text through the text dialog, then the picture over it, dragged
    // aside: the text lies in the middle of the order.
    ASSERT_TRUE(start_and_log_on());
    std::vector<bool> typedInk;
    ASSERT_NO_FATAL_FAILURE(add_text("欢迎", &typedInk));
    ASSERT_GT(count_of(typedInk), 40) << "no text in the dialog's edit";
    std::vector<bool> glyphs;
    ASSERT_TRUE(within(30s, [&] {
        glyphs = purple_glyphs(e2e.screenshot("text"));
        return count_of(glyphs) > 150;
    })) << "the text is not in the preview: " << count_of(glyphs) << " purple pixels";
    ASSERT_NO_FATAL_FAILURE(add_picture(picture));
    ASSERT_TRUE(within(30s, [&] { return picture_share(e2e.screenshot("picture"), kPictureInside) > 0.95; }))
        << "the picture is not in the preview";
    drag((kPictureRect.left + kPictureRect.right) / 2, (kPictureRect.top + kPictureRect.bottom) / 2, kPictureDragX,
         kPictureDragY);
    const pixel_rect moved{kPictureInside.left + kPictureDragX, kPictureInside.top + kPictureDragY,
                           kPictureInside.right + kPictureDragX, kPictureInside.bottom + kPictureDragY};
    ASSERT_TRUE(within(30s, [&] {
        const screen_shot shot = e2e.screenshot("dragged");
        return picture_share(shot, moved) > 0.95 && count_of(purple_glyphs(shot)) > 150;
    })) << "the picture did not move aside of the text";
    ASSERT_EQ(exit_through_dialog(e2e, main, layout, 60s), 0) << e2e.program_log();
    const std::vector<saved_source> first = saved_scene(brelvantopc::testing::read_text(e2e.config_file()));
    ASSERT_EQ(first.size(), 3u) << describe(first);
    ASSERT_EQ(first[0].at("type"), "0") << describe(first);
    ASSERT_EQ(first[1].at("type"), "2") << describe(first);
    ASSERT_EQ(first[1].at("SourceName"), "欢迎") << describe(first);
    ASSERT_EQ(first[2].at("type"), "1") << describe(first);
    const pixel_rect textRect = rect_of(first[1]);
    ASSERT_GT(textRect.width(), 20) << describe(first);
    const int textX = (textRect.left + textRect.right) / 2;
    const int textY = (textRect.top + textRect.bottom) / 2;

    // Second run, the scene loaded as saved.
    ASSERT_TRUE(start_and_log_on());
    ASSERT_TRUE(within(30s, [&] { return count_of(purple_glyphs(e2e.screenshot("loaded"))) > 150; }))
        << "the saved text is not in the preview";
    const std::vector<bool> oldGlyphs = settled_glyphs();

    // The menu's "设置": the dialog shows the layer; Cancel changes nothing.
    std::string dialog = settings_from_menu(textX, textY);
    ASSERT_FALSE(dialog.empty()) << "设置 opened no dialog for the text layer";
    expect_text_dialog_shows(dialog, typedInk, false, "from the menu");
    click_text_cancel(dialog);
    ASSERT_TRUE(e2e.wait_until_gone(dialog, 10s)) << "Cancel did not close the text dialog";
    park_pointer();
    std::this_thread::sleep_for(1s);
    EXPECT_LT(difference(settled_glyphs(), oldGlyphs), 40) << "Cancel changed the text in the preview";

    // The row's edit icon: the same; an emptied text keeps the old layer.
    ASSERT_EQ(brelvantopc::testing::show_layer_list(e2e, main, window, layout), "");
    dialog = settings_from_row(1);
    ASSERT_FALSE(dialog.empty()) << "the text row's edit icon opened no dialog";
    expect_text_dialog_shows(dialog, typedInk, false, "from the row");
    e2e.focus(dialog);
    e2e.key("End BackSpace BackSpace BackSpace");
    std::vector<bool> emptied;
    EXPECT_TRUE(within(10s, [&] {
        emptied = edit_ink(dialog);
        return count_of(emptied) < 10;
    })) << "the dialog's text was not emptied: " << count_of(emptied) << " glyph pixels";
    click_text_ok(dialog);
    ASSERT_TRUE(e2e.wait_until_gone(dialog, 10s)) << "OK did not close the text dialog";
    park_pointer();
    std::this_thread::sleep_for(1s);
    EXPECT_LT(difference(settled_glyphs(), oldGlyphs), 40) << "an emptied text changed the layer";

    // The menu again: two characters appended and italic; OK redraws the layer's glyphs.
    dialog = settings_from_menu(textX, textY);
    ASSERT_FALSE(dialog.empty()) << "设置 opened no dialog for the text layer";
    expect_text_dialog_shows(dialog, typedInk, false, "after the emptied edit");
    e2e.focus(dialog);
    type_slowly("光临");
    e2e.click(dialog, toggle_left(1) + 14, kTogglesTop + 10);
    park_pointer();
    std::this_thread::sleep_for(500ms);
    const std::vector<bool> editedInk = edit_ink(dialog);
    EXPECT_FALSE(same_ink(editedInk, typedInk)) << "the appended characters do not show in the edit";
    click_text_ok(dialog);
    ASSERT_TRUE(e2e.wait_until_gone(dialog, 10s)) << "OK did not close the text dialog";
    park_pointer();
    std::vector<bool> newGlyphs;
    EXPECT_TRUE(within(30s, [&] {
        newGlyphs = purple_glyphs(e2e.screenshot("edited"));
        return count_of(newGlyphs) > 150 && difference(newGlyphs, oldGlyphs) > count_of(oldGlyphs) / 3;
    })) << "the preview's glyphs did not change: " << difference(newGlyphs, oldGlyphs) << " of "
        << count_of(oldGlyphs) << " pixels differ";

    // The row edits the new layer: its dialog shows the new text and italic.
    dialog = settings_from_row(1);
    ASSERT_FALSE(dialog.empty()) << "the text row's edit icon opened no dialog after the edit";
    expect_text_dialog_shows(dialog, editedInk, true, "the edited layer from the row");
    click_text_cancel(dialog);
    ASSERT_TRUE(e2e.wait_until_gone(dialog, 10s)) << "Cancel did not close the text dialog";
    park_pointer();

    // Saved: the new text and style at the old rectangle, still between the picture and the camera.
    ASSERT_EQ(exit_through_dialog(e2e, main, layout, 60s), 0) << e2e.program_log();
    const std::vector<saved_source> second = saved_scene(brelvantopc::testing::read_text(e2e.config_file()));
    ASSERT_EQ(second.size(), 3u) << describe(second);
    EXPECT_EQ(second[0], first[0]) << describe(second);
    EXPECT_EQ(second[2], first[2]) << describe(second);
    saved_source text = second[1];
    EXPECT_EQ(text["type"], "2") << describe(second);
    EXPECT_EQ(text["SourceName"], "欢迎光临") << describe(second);
    EXPECT_EQ(text["Bold"], "1") << describe(second);
    EXPECT_EQ(text["Italic"], "1") << describe(second);
    EXPECT_EQ(text["rgbColor"], std::to_string(kPurpleColorref)) << describe(second);
    EXPECT_EQ(text["FaceName"], first[1].at("FaceName")) << describe(second);
    const pixel_rect saved = rect_of(text);
    EXPECT_EQ(saved.left, textRect.left);
    EXPECT_EQ(saved.top, textRect.top);
    EXPECT_EQ(saved.right, textRect.right);
    EXPECT_EQ(saved.bottom, textRect.bottom);
}

TEST_F(ProgramLayerSettings, APictureLayersTransparencyIsSetFromItsMenuAndACameraHasNoSettings) {
    // Two pictures of one size at the same place over the camera: the one edited over a steady
    // colour.
    ASSERT_TRUE(start_and_log_on());
    ASSERT_NO_FATAL_FAILURE(add_picture(underPicture));
    ASSERT_TRUE(within(30s, [&] { return colour_share(e2e.screenshot("under"), kPictureInside, kUnderRgb) > 0.95; }))
        << "the first picture is not in the preview";
    ASSERT_NO_FATAL_FAILURE(add_picture(picture));
    ASSERT_TRUE(within(30s, [&] { return picture_share(e2e.screenshot("picture"), kPictureInside) > 0.95; }))
        << "the second picture is not in the preview over the first";

    // The camera's menu: "设置" opens nothing; the menu hides once the pointer has left it.
    const auto baseline = e2e.program_windows();
    EXPECT_EQ(settings_from_menu(500, 300, 5s), "") << "设置 opened a window for the camera layer";
    park_pointer();
    ASSERT_TRUE(within(10s, [&] { return e2e.program_windows() == baseline; })) << "the camera's menu stayed";

    const std::string dialog = settings_from_menu(112, 100);
    ASSERT_FALSE(dialog.empty()) << "设置 opened no dialog for the picture layer";
    park_pointer();
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(dialog_shows(dialog, "browse_d", kBrowseLeft, kBrowseTop)) << "browse is not disabled";
    // The path shows and takes no keys.
    const auto box = e2e.geometry(dialog);
    ASSERT_TRUE(box.has_value());
    auto path_ink = [&] {
        return mask_of(e2e.screenshot("path"), box->x, box->y, kPathEdit, [](uint32_t rgb) { return brightest(rgb) > 140; });
    };
    const std::vector<bool> pathBefore = path_ink();
    EXPECT_GT(count_of(pathBefore), 40) << "the dialog shows no path";
    e2e.click(dialog, (kPathEdit.left + kPathEdit.right) / 2, (kPathEdit.top + kPathEdit.bottom) / 2);
    e2e.type("xx");
    e2e.key("BackSpace BackSpace BackSpace");
    park_pointer();
    std::this_thread::sleep_for(500ms);
    EXPECT_LT(difference(path_ink(), pathBefore), 10) << "the path edit took keys";
    // The thumb starts at the right end (opaque); a press at 40% of the track moves it there.
    const auto thumb = skin_picture_of("picslider");
    const int trackWidth = skin_picture_of("picline").width;
    const int thumbTop = kTrackTop - thumb.height / 2;
    EXPECT_TRUE(dialog_shows(dialog, "picslider", kTrackLeft + trackWidth - thumb.width / 2, thumbTop))
        << "the thumb does not show the layer as opaque";
    const int pressX = kTrackLeft + trackWidth * 40 / 100;
    e2e.click(dialog, pressX, kTrackTop + 1);
    park_pointer();
    EXPECT_TRUE(within(5s, [&] { return dialog_shows(dialog, "picslider", pressX - thumb.width / 2, thumbTop); }))
        << "the thumb did not move to the press";
    click_picture_ok(dialog);
    ASSERT_TRUE(e2e.wait_until_gone(dialog, 10s)) << "OK did not close the picture dialog";
    park_pointer();

    // The picture's pixels mix 40% of its colour with 60% of the picture underneath.
    constexpr double kAlpha = 102.0 / 255.0;
    uint32_t mixed = 0;
    for (int shift : {16, 8, 0})
        mixed |= uint32_t(kAlpha * (kPictureRgb >> shift & 0xFF) + (1 - kAlpha) * (kUnderRgb >> shift & 0xFF) + 0.5) << shift;
    screen_shot shot;
    EXPECT_TRUE(within(30s, [&] {
        shot = e2e.screenshot("blended");
        return colour_share(shot, kPictureInside, mixed) > 0.95;
    })) << "the picture does not blend: " << colour_share(shot, kPictureInside, mixed) << " of its place shows the mix, "
        << picture_share(shot, kPictureInside) << " its own colour, " << colour_share(shot, kPictureInside, kUnderRgb)
        << " the one underneath (" << shot.png << ")";

    ASSERT_EQ(exit_through_dialog(e2e, main, layout, 60s), 0) << e2e.program_log();
    const std::vector<saved_source> scene = saved_scene(brelvantopc::testing::read_text(e2e.config_file()));
    ASSERT_EQ(scene.size(), 3u) << describe(scene);
    saved_source edited = scene[0], under = scene[1];
    EXPECT_EQ(edited["type"], "0") << describe(scene);
    EXPECT_EQ(edited["SourceName"], picture) << describe(scene);
    ASSERT_FALSE(edited["Alpha"].empty()) << describe(scene);
    EXPECT_NEAR(std::stoi(edited["Alpha"]), 102, 3) << describe(scene);
    EXPECT_EQ(under["SourceName"], underPicture) << describe(scene);
    EXPECT_EQ(under["Alpha"], "255") << describe(scene);
}

}  // namespace
