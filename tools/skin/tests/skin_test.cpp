// The generated skin: every picture of the table decodes (through the program's image loader) at its
// documented size and holds its marker; the sizes fit the windows' layouts; the states of a control
// differ; key colours appear only in the pictures of windows that key them; two runs of the
// generator write the same bytes as the build did.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "platform/gdi/image.h"
#include "tests/support/peer_programs.h"

using platform::gdi::image;
using zorv::testing::read_file;
using zorv::testing::run_program;
using zorv::testing::temp_folder;

namespace {

struct Entry {
    int row = 0;
    std::string name;
    int width = 0;
    int height = 0;
    std::string style;
    std::string ground;
};

std::vector<Entry> Table() {
    std::vector<Entry> entries;
    std::ifstream in(SKIN_TABLE);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream cells(line);
        Entry e;
        std::string width, height;
        std::getline(cells, e.name, ',');
        std::getline(cells, width, ',');
        std::getline(cells, height, ',');
        std::getline(cells, e.style, ',');
        std::getline(cells, e.ground, ',');
        e.width = std::atoi(width.c_str());
        e.height = std::atoi(height.c_str());
        e.row = static_cast<int>(entries.size()) + 1;
        entries.push_back(e);
    }
    return entries;
}

std::string PathOf(const std::string& folder, const std::string& name) { return folder + "/" + name + ".png"; }

// RGB of a pixel of a 24- or 32-bit picture.
uint32_t Rgb(const image& picture, int x, int y) {
    const int bytes = picture.GetBPP() / 8;
    const uint8_t* p = picture.GetBits() + static_cast<ptrdiff_t>(y) * picture.GetPitch() + static_cast<ptrdiff_t>(x) * bytes;
    return (uint32_t{p[2]} << 16) | (uint32_t{p[1]} << 8) | p[0];
}

bool Holds(const image& picture, uint32_t rgb) {
    for (int y = 0; y < picture.GetHeight(); ++y) {
        for (int x = 0; x < picture.GetWidth(); ++x) {
            if (Rgb(picture, x, y) == rgb) return true;
        }
    }
    return false;
}

// The name without its state suffix: the control whose pictures these are.
std::string Control(const std::string& name) {
    for (const char* suffix : {"_s_o", "_a_o", "_a_c", "_o", "_s", "_d", "_a", "_c", "_h"}) {
        const std::string s = suffix;
        if (name.size() > s.size() && name.compare(name.size() - s.size(), s.size(), s) == 0) {
            return name.substr(0, name.size() - s.size());
        }
    }
    return name;
}

class Skin : public ::testing::Test {
protected:
    void SetUp() override {
        for (const Entry& e : Table()) {
            entries_[e.name] = e;
        }
    }
    int W(const std::string& name) { return entries_.at(name).width; }
    int H(const std::string& name) { return entries_.at(name).height; }
    std::map<std::string, Entry> entries_;
};

}  // namespace

TEST_F(Skin, EveryPictureDecodesAtItsSizeWithItsMarkerAndKeysOnlyWhereAWindowKeysThem) {
    ASSERT_EQ(entries_.size(), 181u) << "the 179 pictures of the windows, the portrait frame and the icon";
    for (const auto& [name, e] : entries_) {
        SCOPED_TRACE(name);
        image picture;
        ASSERT_EQ(picture.Load(PathOf(SKIN_FOLDER, name)), 0);
        EXPECT_EQ(picture.GetWidth(), e.width);
        EXPECT_EQ(picture.GetHeight(), e.height);
        const bool alpha = e.style == "frame" || e.style == "program_icon";
        EXPECT_EQ(picture.GetBPP(), alpha ? 32 : 24) << "copied as they are: alpha only where it is blended";
        const int inset = e.width >= 24 && e.height >= 24 ? 3 : 0;
        const uint32_t marker = 0xE00040u | (static_cast<uint32_t>(e.row) << 8);
        EXPECT_EQ(Rgb(picture, std::max(0, e.width - 2 - inset), std::max(0, e.height - 2 - inset)), marker);
        if (alpha) continue;
        const bool keyedBlack = e.ground == "000000";
        const bool keyedBlue = e.ground == "000001";
        EXPECT_EQ(Holds(picture, 0x000000), keyedBlack) << "pure black is transparent in the keyed windows only";
        EXPECT_EQ(Holds(picture, 0x000001), keyedBlue) << "0x010000 is the camera dialog's key";
    }
}

TEST_F(Skin, TheStatesOfAControlDifferAndKeepItsSize) {
    std::map<std::string, std::vector<std::string>> controls;
    for (const auto& [name, e] : entries_) controls[Control(name)].push_back(name);
    int pairs = 0;
    for (const auto& [control, names] : controls) {
        for (size_t i = 0; i < names.size(); ++i) {
            for (size_t j = i + 1; j < names.size(); ++j) {
                if (W(names[i]) != W(names[j]) || H(names[i]) != H(names[j])) continue;  // another control's picture
                SCOPED_TRACE(names[i] + " and " + names[j]);
                image a, b;
                ASSERT_EQ(a.Load(PathOf(SKIN_FOLDER, names[i])), 0);
                ASSERT_EQ(b.Load(PathOf(SKIN_FOLDER, names[j])), 0);
                int differing = 0;
                for (int y = 0; y < a.GetHeight(); ++y) {
                    for (int x = 0; x < a.GetWidth(); ++x) differing += Rgb(a, x, y) != Rgb(b, x, y);
                }
                EXPECT_GE(differing, a.GetWidth() * a.GetHeight() / 10) << "pixels that tell the states apart";
                ++pairs;
            }
        }
    }
    EXPECT_GT(pairs, 80);
}

// The sizes against the windows' placement rules.
TEST_F(Skin, SizesFitTheWindowsLayouts) {
    const int B = H("banner"), M = H("bottom"), R = W("right"), L = W("bmline");
    EXPECT_EQ(W("banner"), 720);
    EXPECT_EQ(W("bottom"), 720);
    EXPECT_EQ(R, 236) << "the layer list is R - 2 = 234 wide";
    EXPECT_GE(H("right"), B + 540 + M) << "the tallest preview (4:3) with banner and bottom bar";
    // Top bar: every control inside the banner, the account label clear of minimise and close.
    for (const char* n : {"logo", "setting", "active", "user", "close", "minisize"}) EXPECT_LE(H(n), B - 2) << n;
    EXPECT_LE(11 + H("close"), B);
    const int x2 = W("logo") + 9 + W("setting") + 8;
    EXPECT_LE(x2 + W("active") + W("user") + 15 + 100, 711 - W("close") - W("minisize") - 12);
    // Bottom bar: four source buttons as wide as the screen button, then speaker, microphone,
    // start/stop and record with its 160-wide status label, inside 722 and under the bar.
    for (const char* n : {"image", "camera", "font"}) EXPECT_EQ(W(n), W("screen")) << n;
    const int textX = 1 + 3 * (W("screen") + L);
    const int micX = textX + W("font") + L + 12 + W("spk") + 10;
    const int startX = micX + W("mic") + 10;
    const int recordX = startX + W("start") + 10;
    EXPECT_LE(recordX + std::max(W("record"), 160), 722);
    EXPECT_EQ(W("start"), W("stop"));
    for (const char* n : {"screen", "spk", "mic", "start", "record"}) EXPECT_LE(H(n), M) << n;
    const int startY = (M - H("start")) / 2 + 3;
    EXPECT_LE(startY + H("record") + 5 + 20, M + 2) << "the status label under the record button";
    EXPECT_LE(3 + H("bmline"), M);
    // Layer rows: 34 apart, the controls inside the 225 left beside a 9-wide scroll thumb.
    EXPECT_EQ(W("scrollbar"), 9);
    EXPECT_EQ(W("scrollbarbtn"), 9);
    EXPECT_EQ(234 - W("scrollbarbtn"), 225);
    EXPECT_EQ(W("layerbk"), 234);
    EXPECT_LE(H("layerbk"), 34);
    const int x1 = W("eye_o") + 110;
    const int x4 = x1 + W("layerup") + 5 + W("layerdown") + 5 + W("layeredit") + 5;
    EXPECT_LE(x4 + W("layerdelete"), 225);
    for (const char* n : {"eye_o", "layerup", "layerdown", "layeredit", "layerdelete"}) EXPECT_LE(10 + H(n), H("layerbk")) << n;
    EXPECT_GE(H("scrollbar"), 540 + M);
    // Volume panel: the level line (11, 12)-(14, 128) and the mute icon (7, 135)-(18, 146).
    EXPECT_GE(W("volbg"), 18);
    EXPECT_GE(H("volbg"), 146);
    EXPECT_EQ(W("volline"), 3);
    EXPECT_EQ(H("volline"), 116);
    EXPECT_EQ(W("volmute"), 11);
    EXPECT_EQ(H("volmute"), 11);
    // Logon: the version at (350, 90)-(420, 106), the status line above the logon button at 284, the
    // two check boxes clear of the offline button that ends at 344.
    EXPECT_GE(W("logonbg"), 420);
    const int x0 = (W("logonbg") - W("logon")) / 2 + 1;
    EXPECT_LE(H("logon") + 213 + H("logoncheck") + 19, 284);
    EXPECT_LE(x0 + 2 * W("logoncheck"), 344 - W("logonwhite"));
    EXPECT_LE(350 + W("logonwhite"), W("logonbg"));
    EXPECT_LE(284 + H("logon"), H("logonbg"));
    EXPECT_EQ(W("logonedit"), W("logon"));
    EXPECT_LE(178 + H("logonedit"), 213);
    // Settings: the page at (80, 25) inside the background, the tabs above OK's row.
    EXPECT_LE(80 + W("setting_c"), W("sys_bg"));
    EXPECT_LE(25 + H("setting_c"), H("sys_bg") - 29);
    EXPECT_LE(26 + H("video") + 2 + H("audio") + 2 + H("other"), H("sys_bg") - 29);
    EXPECT_LE(W("ok") + 164 + W("cancel"), W("sys_bg"));
    EXPECT_LE(278 + W("delete"), W("setting_c"));
    EXPECT_LE(85 + W("audiodevice"), W("setting_c"));
    EXPECT_EQ(W("framesizelist"), W("framesize"));
    EXPECT_EQ(W("audiodevicelist"), W("audiodevice"));
    // Picture dialog: browse at (257, 53), the track from 71, OK and Cancel 31 above the bottom.
    EXPECT_LE(257 + W("browse"), W("images_bg"));
    EXPECT_LE(71 + W("picline") + W("picslider") / 2, W("images_bg"));
    EXPECT_LE(W("ok") + 99 + W("cancel"), W("images_bg"));
    // Text dialog: the direction row (four buttons 7 apart from 78) and OK/Cancel inside it.
    EXPECT_LE(78 + 4 * W("l2r") + 3 * 7, W("font_bg"));
    EXPECT_LE(78 + 4 * W("none") + 3 * 8, W("font_bg"));
    EXPECT_LE(56 + 5 * W("bold") + 4 * 4, 120 + 200) << "the style toggles";
    EXPECT_LE(20 + W("facename"), 120) << "the font list left of the colour button";
    EXPECT_LE(W("ok") + 122 + W("cancel"), W("font_bg"));
    // Camera dialog: OK and Cancel in the bottom part; the rows as wide as the top.
    EXPECT_EQ(W("camerasetting"), W("camerasetting_top"));
    EXPECT_LE(16 + H("ok"), H("camerasetting_bottom"));
    EXPECT_LE(W("ok") + 73 + W("cancel"), W("camerasetting_top"));
    // Message box and exit dialog.
    EXPECT_LE(H("msg_bg") - 30 + H("ok"), H("msg_bg"));
    EXPECT_LE(76 + H("exitmini") + H("exitexit"), H("exitbg") - 31);
    EXPECT_LE(48 + W("exitmini"), W("exitbg"));
    // The portrait's square is as wide as its frame.
    EXPECT_EQ(W("user_d"), H("user_d"));
    EXPECT_EQ(W("user_bd"), W("user_d"));
}

TEST_F(Skin, TwoRunsOfTheGeneratorWriteTheBuildsBytes) {
    temp_folder first, second;
    ASSERT_TRUE(first.ok() && second.ok());
    ASSERT_EQ(run_program({SKIN_GENERATOR, SKIN_TABLE, first.file("skin")}, nullptr), 0);
    ASSERT_EQ(run_program({SKIN_GENERATOR, SKIN_TABLE, second.file("skin")}, nullptr), 0);
    for (const auto& [name, e] : entries_) {
        SCOPED_TRACE(name);
        const auto bytes = read_file(PathOf(first.file("skin"), name));
        ASSERT_FALSE(bytes.empty());
        EXPECT_EQ(bytes, read_file(PathOf(second.file("skin"), name)));
        EXPECT_EQ(bytes, read_file(PathOf(SKIN_FOLDER, name)));
    }
}
