// The skinned controls in a headless window over the generated skin: which picture and text colour
// each state shows (read from the presented framebuffer), hover and cursor from injected pointer
// input, the list button's items and drop-down, the label and colour faces, and the slider's moves.
#include <gtest/gtest.h>

#include "brelvantopc/ui/tests/message_pump.h"

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "brelvantopc/ui/skin_art.h"
#include "brelvantopc/ui/skinned_controls.h"
#include "brelvantopc/ui/tests/shown_pictures.h"
#include "platform/text/wide_text.h"
#include "platform/window/headless.h"

namespace {

namespace win = platform::window;
namespace gdi = platform::gdi;
using namespace brelvantopc::ui;
using shown_pictures::rgb;
using shown_pictures::seen;

// As a COLORREF the red byte is the lowest, so this is red F7, green 92, blue 1C. A framebuffer
// pixel of it reads 0xF7921C, which is why expectations pass it through rgb() first.
constexpr COLORREF kHostBackground = 0x1C92F7;
constexpr UINT kHostDialog = 9301;
// place() gives this id to each button it creates, and the host counts clicks for this id alone.
// Controls created directly use other ids and so stay out of the count.
constexpr UINT kButtonId = 301;

// The folder is handed over explicitly on each call, so pictures loaded by path do not depend on
// the folder set through UseSkinFolder or SetSkinFolder.
std::wstring Skin(const std::wstring& name) { return SkinPath(platform::widen(PROGRAM_FOLDER), name); }

// The documented size of each generated picture.
std::map<std::string, std::pair<int, int>> picture_sizes() {
    // Each table line starts with name,width,height; anything after the third field is ignored. If
    // a name appears twice, the later line wins, and std::stoi throws on a size that does not
    // start with a number.
    std::map<std::string, std::pair<int, int>> sizes;
    std::ifstream in(SKIN_TABLE);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::stringstream fields(line);
        std::string name, width, height;
        std::getline(fields, name, ',');
        std::getline(fields, width, ',');
        std::getline(fields, height, ',');
        sizes[name] = {std::stoi(width), std::stoi(height)};
    }
    return sizes;
}

using message_pump::pump;

using message_pump::pump_until;

// Candidates are bare skin names, resolved to files by Skin. The picture name in the result is
// empty when two candidates tie for best, so the candidates of one call should differ visibly
// within the rectangle.
seen what_is_shown(HWND top, const RECT& r, const std::vector<std::wstring>& candidates) {
    return shown_pictures::what_is_shown(top, r, candidates, Skin);
}

// The dialog the controls sit in: it keeps the clicks and slider notices it receives.
class Host : public CDialogEx {
public:
    Host() : CDialogEx(kHostDialog) {
        // The template has to be registered under the id before SetUp calls Create with that id,
        // so it is done here in the constructor.
        RegisterDialogTemplate(kHostDialog, {320, 240, 0, 0, L"", true, {}});
        OnClicked(kButtonId, [this] { ++clicks; });
        // The notice carries the thumb's centre along its track in WPARAM and the value in LPARAM.
        // Both are kept in order of arrival, so tests can check the last notice as well as how
        // many came.
        OnMessage(WM_SLIDER_POS, [this](WPARAM centre, LPARAM value) {
            slider_notices.push_back({centre, value});
            return 0;
        });
    }
    BOOL OnInitDialog() override {
        CDialogEx::OnInitDialog();
        SetBackgroundColor(kHostBackground);
        return 1;
    }
    int clicks = 0;
    std::vector<std::pair<WPARAM, LPARAM>> slider_notices;
};

// googletest builds a fresh fixture for each test, so the host's click count and notice list start
// empty. Pointer positions given to the helpers are in the host's client coordinates, the same
// ones rect_of returns and what_is_shown reads.
class SkinnedControls : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure here makes googletest skip the test body, so tests can rely on the host
        // window existing.
        ASSERT_TRUE(host.Create(kHostDialog));
        // Sitting away from the screen origin makes screen and client coordinates differ, so a
        // mix-up of the two shows up as a wrong position.
        host.MoveWindow(50, 50, 320, 240);
        pump();
    }
    void TearDown() override { host.DestroyWindow(); }

    // Places a picture button sized to its normal picture at (x, y).
    template <typename Button>
    void place(Button& button, int x, int y) {
        // The button is created one pixel in size and only then takes the size of m_imgNormal, so
        // that picture must be loaded before place() is called. A picture that failed to load has
        // size 0 and leaves an empty button.
        ASSERT_TRUE(button.Create(L"", win::WS_VISIBLE | BS_OWNERDRAW, RECT{x, y, x + 1, y + 1}, &host, kButtonId));
        button.MoveWindow(x, y, button.m_imgNormal.GetWidth(), button.m_imgNormal.GetHeight());
        pump();
    }
    void move_pointer(int x, int y) {
        win::deliver_mouse(host.m_hWnd, {win::mouse_action::move, win::mouse_button::none, x, y});
        pump();
    }
    void click(int x, int y) {
        // Press and release are both delivered before the pump, so the button sees a complete
        // click at a single point.
        win::deliver_mouse(host.m_hWnd, {win::mouse_action::press, win::mouse_button::left, x, y});
        win::deliver_mouse(host.m_hWnd, {win::mouse_action::release, win::mouse_button::left, x, y});
        pump();
    }
    // Hovers the pointer over (x, y) until the button reports hover.
    void hover(CHoverButton& button, int x, int y) {
        move_pointer(x, y);
        // The hover state is waited for rather than read once after the move, because it need not
        // have changed by the time one pump returns.
        ASSERT_TRUE(pump_until([&] { return button.HoverState() == 1; }));
        // The point one pixel to the right must still lie on the button, otherwise this second
        // move would leave it again.
        move_pointer(x + 1, y);  // the next move asks for the cursor
        pump();
    }
    void leave(CHoverButton& button) {
        // This point is near the bottom right corner of the 320 x 240 host, where the tests put no
        // control. Calling leave() on a button that was never hovered is fine, as state 0 already
        // holds.
        move_pointer(300, 230);
        ASSERT_TRUE(pump_until([&] { return button.HoverState() == 0; }));
    }
    // GetWindowRect answers in screen coordinates; converting them to the host's client area makes
    // the result usable for reading pixels and for aiming the pointer.
    RECT rect_of(CWnd& control) {
        CRect r;
        control.GetWindowRect(&r);
        host.ScreenToClient(&r);
        return r;
    }

    Host host;
};

TEST(SkinPictures, PathsNameTheSkinFolderAndEachPictureLoadsAtItsDocumentedSize) {
    EXPECT_EQ(SkinPath(L"/opt/app", L"ok"), L"/opt/app/skin/ok.png");
    for (const auto& [name, size] : picture_sizes()) {
        CImage picture;
        picture.Load(Skin(platform::widen(name)));
        EXPECT_EQ(picture.GetWidth(), size.first) << name;
        EXPECT_EQ(picture.GetHeight(), size.second) << name;
    }
    // A file that does not exist leaves the image null with both sizes 0. Other tests use this
    // same name to get a button without a picture.
    CImage missing;
    missing.Load(Skin(L"no_such_picture"));
    EXPECT_TRUE(missing.IsNull());
    EXPECT_EQ(missing.GetWidth(), 0);
    EXPECT_EQ(missing.GetHeight(), 0);
}

// The skin folder is state shared by the whole process, so the steps depend on their order: set a
// good folder, load from it, switch to a bad one, then go back to the default so later tests do
// not inherit the bad folder.
TEST(SkinPictures, OneSkinFolderServesTheControlsAndTheDialogsAndChangingItForgetsWhatWasLoaded) {
    const std::wstring programFolder = platform::widen(PROGRAM_FOLDER);
    UseSkinFolder(programFolder + L"/skin");
    EXPECT_EQ(SkinFile(L"ok"), SkinPath(programFolder, L"ok"));
    EXPECT_EQ(SkinFolder(), std::string(PROGRAM_FOLDER) + "/skin");
    // The picture is loaded three ways, through an image's own LoadSkin, the shared SkinImage and
    // SkinPictureSize. All of them must follow the one folder set above and agree on 70 x 26.
    CImage slot;
    slot.LoadSkin(L"ok");
    EXPECT_EQ(slot.GetWidth(), 70);
    EXPECT_EQ(SkinImage(L"ok").GetWidth(), 70);
    EXPECT_EQ(SkinPictureSize("ok").cy, 26);

    SetSkinFolder("/no/such/folder");
    EXPECT_EQ(CurrentSkinFolder(), L"/no/such/folder");
    // "ok" was loaded successfully just before, so a null image here proves that the earlier copy
    // was dropped and not served again from memory.
    EXPECT_TRUE(SkinImage(L"ok").IsNull());
    EXPECT_EQ(SkinPictureSize("ok").cx, 0);
    // Loading into an image that already holds a picture must not keep the old one when the new
    // file is missing.
    slot.LoadSkin(L"ok");
    EXPECT_TRUE(slot.IsNull());

    // By default: skin/ beside the running program.
    UseSkinFolder(L"");
    // Finding the test program itself in ProgramFolder() shows that the folder is that of the
    // running executable, not merely some directory that exists.
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(ProgramFolder()) / "brelvantopc_ui_test"));
    EXPECT_EQ(CurrentSkinFolder(), ProgramFolder() + L"/skin");
}

// A picture of two rows, two pixels each, given as B, G, R, A per pixel.
struct test_picture {
    int bpp;
    // Rows are written through row(y) in either storage order, and the expected results treat row
    // 0 as the top one. A drawing that ignored the order would show the bottom-up picture upside
    // down.
    bool bottom_up;
};

void fill_picture(gdi::image& picture, const test_picture& kind) {
    // Read as a little-endian 32-bit number, the bytes B, G, R, A become 0xAARRGGBB: opaque red 0,
    // 0, 255, 255 is 0xFFFF0000, the form the expectations use.
    const std::uint8_t pixels[2][2][4] = {{{0, 0, 255, 255}, {0, 255, 0, 128}},    // opaque red, half green
                                          {{255, 0, 0, 0}, {255, 255, 255, 255}}};  // clear blue, opaque white
    ASSERT_TRUE(picture.allocate(2, 2, kind.bpp, kind.bottom_up));
    // Only bpp / 8 bytes of each pixel are copied, so a 24-bit picture takes B, G, R and loses the
    // alpha byte.
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 2; ++x) std::memcpy(picture.row(y) + x * (kind.bpp / 8), pixels[y][x], std::size_t(kind.bpp / 8));
}

TEST(SkinPictures, DrawingCopiesOrBlendsTheRowsAskedForClippedToTheBitmap) {
    constexpr std::uint32_t kGround = 0xFF404040;  // 0xAARRGGBB
    struct draw_case {
        const char* name;
        test_picture kind;
        picture_drawing how;
        // fromRow is included and toRow is not, and fromRow lands at y. With x -1, y 2 and rows 1
        // to 2, the lower row goes to y 2; its first pixel falls at x -1 and is clipped, and its
        // white second pixel lands at (0, 2).
        int x, y, fromRow, toRow;
        // The expected return value: false when no pixel is drawn, either because the picture lies
        // wholly outside the 3 x 3 bitmap or because the row range is empty.
        bool drawn;
        std::map<std::pair<int, int>, std::uint32_t> changed;  // (x, y) -> 0xAARRGGBB; the rest keeps the ground
    };
    // The half-green pixel has alpha 128. Over the ground's 0x40, green becomes 255 * 128/255 + 64
    // * 127/255, about 160 or 0xA0, and red and blue become 64 * 127/255, about 32 or 0x20. The
    // clear blue pixel changes nothing when blended, so (0, 1) is not listed for that case.
    const std::vector<draw_case> cases = {
        {"copy keeps the stored alpha", {32, false}, picture_drawing::copy, 0, 0, 0, 2, true,
         {{{0, 0}, 0xFFFF0000}, {{1, 0}, 0x8000FF00}, {{0, 1}, 0x000000FF}, {{1, 1}, 0xFFFFFFFF}}},
        {"blend mixes by alpha and leaves the ground's alpha", {32, true}, picture_drawing::blend, 0, 0, 0, 2, true,
         {{{0, 0}, 0xFFFF0000}, {{1, 0}, 0xFF20A020}, {{1, 1}, 0xFFFFFFFF}}},
        {"a picture without alpha copies with alpha 0", {24, false}, picture_drawing::copy, 1, 1, 0, 2, true,
         {{{1, 1}, 0x00FF0000}, {{2, 1}, 0x0000FF00}, {{1, 2}, 0x000000FF}, {{2, 2}, 0x00FFFFFF}}},
        {"a picture without alpha blends as opaque", {24, false}, picture_drawing::blend, 1, 1, 0, 2, true,
         {{{1, 1}, 0xFFFF0000}, {{2, 1}, 0xFF00FF00}, {{1, 2}, 0xFF0000FF}, {{2, 2}, 0xFFFFFFFF}}},
        {"a row range lands at y, clipped on the left", {32, false}, picture_drawing::copy, -1, 2, 1, 2, true,
         {{{0, 2}, 0xFFFFFFFF}}},
        {"clipped at the bottom right", {32, false}, picture_drawing::copy, 2, 2, 0, 2, true, {{{2, 2}, 0xFFFF0000}}},
        {"wholly outside", {32, false}, picture_drawing::blend, 3, 0, 0, 2, false, {}},
        {"an empty row range", {32, false}, picture_drawing::copy, 0, 0, 1, 1, false, {}},
    };
    for (const draw_case& c : cases) {
        SCOPED_TRACE(c.name);
        gdi::image picture;
        fill_picture(picture, c.kind);
        gdi::BITMAPINFO info{};
        // The negative height asks for a top-down bitmap, so row 0 is the top row and the y used
        // below matches the drawing's y.
        info.bmiHeader = {sizeof(gdi::BITMAPINFOHEADER), 3, -3, 1, 32, gdi::BI_RGB, 0, 0, 0, 0, 0};
        void* bits = nullptr;
        gdi::HDC dc = gdi::CreateCompatibleDC(nullptr);
        gdi::HBITMAP bitmap = gdi::CreateDIBSection(dc, &info, gdi::DIB_RGB_COLORS, &bits, nullptr, 0);
        gdi::HGDIOBJ old = gdi::SelectObject(dc, bitmap);
        for (int y = 0; y < 3; ++y)
            for (int x = 0; x < 3; ++x) std::memcpy(bitmap->row(y) + 4 * x, &kGround, 4);
        EXPECT_EQ(DrawPictureRows(dc, picture, c.x, c.y, c.fromRow, c.toRow, c.how), c.drawn);
        for (int y = 0; y < 3; ++y)
            for (int x = 0; x < 3; ++x) {
                std::uint32_t now = 0;
                std::memcpy(&now, bitmap->row(y) + 4 * x, 4);
                // Pixels that are not listed must still hold the ground exactly, so drawing
                // outside the expected area fails the case just as a wrong colour does.
                const auto expected = c.changed.find({x, y});
                EXPECT_EQ(now, expected == c.changed.end() ? kGround : expected->second) << x << "," << y;
            }
        // The bitmap has to be out of the device context before it is deleted, so the old object
        // is selected back first.
        gdi::SelectObject(dc, old);
        gdi::DeleteObject(bitmap);
        gdi::DeleteDC(dc);
    }
}

TEST_F(SkinnedControls, AButtonSizedFromAMissingPictureIsEmptyAndDrawsNothing) {
    CImageButton button;
    button.m_imgNormal.Load(Skin(L"no_such_picture"));
    place(button, 10, 10);
    const RECT r = rect_of(button);
    EXPECT_EQ(r.right - r.left, 0);
    EXPECT_EQ(r.bottom - r.top, 0);
    // With a button of size 0 the host's own background must show at the button's corner.
    EXPECT_EQ(win::headless().shown(host.m_hWnd).at(10, 10) & 0xFFFFFF, rgb(kHostBackground));
}

struct state_case {
    const char* name;
    bool enabled;
    bool selected;
    bool hovered;
    std::wstring picture;
};

// One button is reused for the four cases, so each case sets its enabled, selected and hovered
// state anew. The rows climb in precedence: each adds a state that must win over those before it.
TEST_F(SkinnedControls, AnImageButtonShowsDisabledSelectedHoverAndNormalInThatOrder) {
    CImageButton button;
    button.m_imgNormal.Load(Skin(L"camera"));
    button.m_imgHover.Load(Skin(L"camera_o"));
    button.m_imgSelected.Load(Skin(L"camera_s"));
    button.m_imgDisabled.Load(Skin(L"camera_d"));
    place(button, 10, 10);
    const std::vector<std::wstring> all{L"camera", L"camera_o", L"camera_s", L"camera_d"};
    for (const state_case& c : std::vector<state_case>{{"normal", true, false, false, L"camera"},
                                                       {"hover", true, false, true, L"camera_o"},
                                                       {"selected wins over hover", true, true, true, L"camera_s"},
                                                       {"disabled wins over all", false, true, true, L"camera_d"}}) {
        SCOPED_TRACE(c.name);
        button.EnableWindow(1);  // a disabled window gets no pointer input
        if (c.hovered) hover(button, 30, 30); else leave(button);
        // The button is disabled only after the pointer has reached it, which gives a disabled
        // button that was hovered and shows that the disabled picture still wins.
        button.EnableWindow(c.enabled);
        button.m_bSelected = c.selected;
        // m_bSelected is a plain field, and assigning it repaints nothing, so a repaint has to be
        // asked for before the pixels are read.
        button.Invalidate(0);
        pump();
        EXPECT_EQ(what_is_shown(host.m_hWnd, rect_of(button), all).picture, c.picture);
    }
}

TEST_F(SkinnedControls, HoverShowsTheHoverPictureAndHandCursorAndLeavingRestoresThem) {
    CImageButton button;
    button.m_imgNormal.Load(Skin(L"setting"));
    button.m_imgHover.Load(Skin(L"setting_o"));
    CImageButton bare;  // without a hover picture
    bare.m_imgNormal.Load(Skin(L"setting_d"));
    // Loading a missing file leaves the hover picture null. The button must then keep its normal
    // picture under the pointer and still show the hand cursor.
    bare.m_imgHover.Load(Skin(L"no_such_picture"));
    place(button, 10, 10);
    // The button is created at a fixed 32 x 32 rectangle well to the right of the first one, with
    // the next id, so that hovering one does not touch the other.
    ASSERT_TRUE(bare.Create(L"", win::WS_VISIBLE | BS_OWNERDRAW, RECT{100, 10, 132, 42}, &host, kButtonId + 1));
    pump();
    const std::vector<std::wstring> all{L"setting", L"setting_o", L"setting_d"};

    EXPECT_EQ(what_is_shown(host.m_hWnd, rect_of(button), all).picture, L"setting");
    hover(button, 20, 20);
    EXPECT_EQ(what_is_shown(host.m_hWnd, rect_of(button), all).picture, L"setting_o");
    // The cursor is set on a move that follows the hover, which is why hover() sends a second one
    // before this can be checked.
    EXPECT_EQ(win::headless().cursor(host.m_hWnd), win::cursor_shape::hand);
    leave(button);
    EXPECT_EQ(what_is_shown(host.m_hWnd, rect_of(button), all).picture, L"setting");
    EXPECT_EQ(win::headless().cursor(host.m_hWnd), win::cursor_shape::arrow);

    hover(bare, 110, 20);
    EXPECT_EQ(what_is_shown(host.m_hWnd, rect_of(bare), all).picture, L"setting_d");
    EXPECT_EQ(win::headless().cursor(host.m_hWnd), win::cursor_shape::hand);
    leave(bare);
}

struct text_case {
    const char* name;
    bool enabled;
    bool selected;
    bool hovered;
    // Tells whether m_imgDisabled is loaded. With it, a disabled button draws that picture and no
    // text; without it, the normal picture with grey text, even when the button is also selected.
    bool disabledPicture;
    std::wstring picture;
    COLORREF text;  // 0: no text drawn
};

TEST_F(SkinnedControls, ATextButtonDrawsItsPictureAndTextColourPerState) {
    const std::vector<std::wstring> all{L"camera", L"camera_o", L"camera_s", L"camera_d"};
    for (const text_case& c : std::vector<text_case>{
             {"normal", true, false, false, true, L"camera", kGreyText},
             {"hover", true, false, true, true, L"camera_o", kOrangeText},
             {"selected while hovered", true, true, true, true, L"camera_s", kOrangeText},
             {"disabled with a disabled picture", false, false, false, true, L"camera_d", 0},
             {"disabled without one", false, true, false, false, L"camera", kGreyText}}) {
        SCOPED_TRACE(c.name);
        // A new button is made for each case, so a case without a disabled picture cannot see one
        // loaded by an earlier case.
        CImgTxtButton button;
        button.m_imgNormal.Load(Skin(L"camera"));
        button.m_imgHover.Load(Skin(L"camera_o"));
        button.m_imgSelected.Load(Skin(L"camera_s"));
        if (c.disabledPicture) button.m_imgDisabled.Load(Skin(L"camera_d"));
        button.SetText(L"WWWW");
        button.m_nLeftMargin = 20;
        place(button, 10, 10);
        button.EnableWindow(c.enabled);
        button.m_bSelected = c.selected;
        button.Invalidate(0);
        if (c.hovered) hover(button, 15, 15);
        pump();
        const seen s = what_is_shown(host.m_hWnd, rect_of(button), all);
        EXPECT_EQ(s.picture, c.picture);
        if (c.text == 0) {
            EXPECT_TRUE(s.other_pixels.empty());
        } else {
            // Every pixel that differs from the best matching picture must come from the text, so
            // a single differing colour proves that the picture is drawn unaltered and the text in
            // one solid colour. The assertion also guards the begin() calls below.
            ASSERT_EQ(s.other_pixels.size(), 1u);
            EXPECT_EQ(s.other_pixels.begin()->first, rgb(c.text));
            EXPECT_GT(s.other_pixels.begin()->second, 20);
        }
        button.DestroyWindow();
        // The next case puts its button in the same place, so the pointer is moved away first;
        // otherwise that button would start out under it.
        move_pointer(300, 230);
        pump();
    }
}

TEST_F(SkinnedControls, ATwoSetButtonShowsItsSecondSetWhileSelected) {
    const std::vector<std::wstring> all{L"menu", L"menu_o", L"menu_s", L"menu_s_o"};
    CDblImgButton button;
    button.m_imgNormal.Load(Skin(L"menu"));
    button.m_imgHover.Load(Skin(L"menu_o"));
    button.m_imgSecondNormal.Load(Skin(L"menu_s"));
    button.m_imgSecondHover.Load(Skin(L"menu_s_o"));
    place(button, 10, 10);
    // m_bSelected picks the set, and hover picks the picture within it. The last row has no
    // disabled picture to fall back on: a disabled button goes on drawing its current set.
    for (const state_case& c : std::vector<state_case>{{"first", true, false, false, L"menu"},
                                                       {"first hovered", true, false, true, L"menu_o"},
                                                       {"second", true, true, false, L"menu_s"},
                                                       {"second hovered", true, true, true, L"menu_s_o"},
                                                       {"disabled draws as enabled", false, true, false, L"menu_s"}}) {
        SCOPED_TRACE(c.name);
        button.EnableWindow(c.enabled);
        button.m_bSelected = c.selected;
        button.Invalidate(0);
        // In the last case the button is already disabled when the pointer leaves it, and its
        // hover state must still return to 0.
        if (c.hovered) hover(button, 20, 20); else leave(button);
        pump();
        EXPECT_EQ(what_is_shown(host.m_hWnd, rect_of(button), all).picture, c.picture);
    }

    // Only the normal pictures of the two sets are loaded and the button is not selected, so
    // hovering can change nothing but the colour of the text.
    CDblImgTxtButton text;
    text.m_imgNormal.Load(Skin(L"menu"));
    text.m_imgSecondNormal.Load(Skin(L"menu_s"));
    text.SetText(L"WWWW");
    text.m_nLeftMargin = 40;
    place(text, 10, 100);
    for (bool hovered : {false, true}) {
        SCOPED_TRACE(hovered ? "hovered" : "not hovered");
        if (hovered) hover(text, 15, 105); else leave(text);
        pump();
        const seen s = what_is_shown(host.m_hWnd, rect_of(text), all);
        EXPECT_EQ(s.picture, L"menu");  // no first hover picture: the normal one
        ASSERT_EQ(s.other_pixels.size(), 1u);
        EXPECT_EQ(s.other_pixels.begin()->first, rgb(hovered ? kOrangeText : kGreyText));
    }
}

TEST_F(SkinnedControls, ClicksReachTheParentAsButtonCommands) {
    CImageButton button;
    button.m_imgNormal.Load(Skin(L"setting"));
    place(button, 10, 10);
    click(20, 20);
    EXPECT_EQ(host.clicks, 1);
    // A disabled button gets no pointer input, so the second click leaves the count at 1.
    button.EnableWindow(0);
    click(20, 20);
    EXPECT_EQ(host.clicks, 1);
}

// The drop-down panel as the list button sees it: records what it was opened with.
class RecordingDropDown : public ListDropDown {
public:
    struct opening {
        int left, top, height;
        std::vector<std::wstring> items;
    };
    // The log and the flag are references to variables of the test, because the list button owns
    // the panel and destroys it; the test can still read both afterwards. They must outlive the
    // list button.
    explicit RecordingDropDown(std::vector<opening>& log, bool& destroyed) : log_(log), destroyed_(destroyed) {}
    ~RecordingDropDown() override { destroyed_ = true; }
    // Nothing is opened on screen; the arguments are only noted, which lets the test check the
    // position and the items without a real panel.
    void Open(int left, int top, int height, const std::vector<std::wstring>& items) override {
        log_.push_back({left, top, height, items});
    }

private:
    std::vector<opening>& log_;
    bool& destroyed_;
};

// No window is created here: the items and the text are handled by the object alone. Equal items
// are kept as separate entries, and lookup is case-sensitive.
TEST_F(SkinnedControls, AListButtonKeepsItsItemsAndShowsOnlyItemsOrNothing) {
    CListButton list;
    for (const wchar_t* item : {L"640x480", L"1280x720", L"1280x720", L"1920x1080"}) list.AddItem(item);
    EXPECT_TRUE(list.HasItem(L"1920x1080"));
    EXPECT_FALSE(list.HasItem(L"1920X1080"));

    // "800x600" is not among the items, so it is not taken as the text.
    list.SetText(L"800x600");
    EXPECT_EQ(list.GetText(), L"");
    list.SetText(L"1280x720");
    list.RemoveItem(L"640x480");
    EXPECT_EQ(list.GetText(), L"1280x720");
    // Removing the shown item clears the text, although an equal item stays in the list. Removing
    // "640x480" above left the text alone because it was not the one shown.
    list.RemoveItem(L"1280x720");  // the first of the two
    EXPECT_EQ(list.Items(), (std::vector<std::wstring>{L"1280x720", L"1920x1080"}));
    EXPECT_EQ(list.GetText(), L"");
    list.RemoveItem(L"none such");
    EXPECT_EQ(list.Items().size(), 2u);
    list.RemoveAllItems();
    EXPECT_TRUE(list.Items().empty());
}

TEST_F(SkinnedControls, AListButtonPressOpensItsPanelBelowItAndAPickShowsTheItem) {
    std::vector<RecordingDropDown::opening> openings;
    bool destroyed = false;
    {
        // The inner scope ends the list button's life before the flag is checked, which shows that
        // the panel handed over by unique_ptr is destroyed with it.
        CListButton list;
        list.m_imgNormal.Load(Skin(L"menu"));
        list.SetListPanel(std::make_unique<RecordingDropDown>(openings, destroyed));
        list.AddItem(L"a");
        list.AddItem(L"b");
        place(list, 20, 30);
        click(25, 35);
        // The button has the id that the host counts, so 0 means that the list button uses the
        // press to open its panel and sends no click command.
        EXPECT_EQ(host.clicks, 0);
        ASSERT_EQ(openings.size(), 1u);
        // The rectangle stays in screen coordinates here, unlike in rect_of, because the panel is
        // opened at a screen position: the button's left edge and its bottom.
        CRect r;
        list.GetWindowRect(&r);
        EXPECT_EQ(openings[0].left, r.left);
        EXPECT_EQ(openings[0].top, r.bottom);
        EXPECT_EQ(openings[0].height, 26);
        EXPECT_EQ(openings[0].items, (std::vector<std::wstring>{L"a", L"b"}));

        // WPARAM is the index of the picked item; the answer is 0 when it is taken and 1 when it
        // is refused. With two items, index 1 picks "b", while 2 and -1 are out of range and leave
        // the text as it was.
        EXPECT_EQ(list.SendMessage(WM_LIST_SELECT, 1, 0), 0);
        EXPECT_EQ(list.GetText(), L"b");
        EXPECT_EQ(list.SendMessage(WM_LIST_SELECT, 2, 0), 1);
        EXPECT_EQ(list.SendMessage(WM_LIST_SELECT, -1, 0), 1);
        EXPECT_EQ(list.GetText(), L"b");
        list.DestroyWindow();
    }
    EXPECT_TRUE(destroyed);
}

TEST_F(SkinnedControls, ALabelDrawsItsLinesInItsColourOverTheOwnersBackground) {
    CLabel label;
    EXPECT_EQ(label.Font()->logfont.lfHeight, 16);
    EXPECT_EQ(label.Font()->logfont.lfWeight, 1);
    EXPECT_EQ(label.Font()->logfont.lfCharSet, 134);
    ASSERT_TRUE(label.Create(L"WW\nWW", win::WS_VISIBLE, RECT{10, 10, 110, 60}, &host));
    pump();
    const auto shown = win::headless().shown(host.m_hWnd);
    std::map<std::uint32_t, int> colours;
    std::vector<int> rows_with_text;
    for (int y = 10; y < 60; ++y) {
        bool any = false;
        for (int x = 10; x < 110; ++x) {
            const std::uint32_t c = shown.at(x, y) & 0xFFFFFF;
            ++colours[c];
            // The label's colour is a COLORREF, so 0xC8C9CA appears in the framebuffer as
            // 0xCAC9C8; rgb() does the swap.
            any |= c == rgb(0xC8C9CA);
        }
        if (any) rows_with_text.push_back(y);
    }
    // Exactly two colours also means that the text has no blended edge pixels.
    EXPECT_EQ(colours.size(), 2u);  // the owner's background and the text
    EXPECT_GT(colours[rgb(0xC8C9CA)], 20);
    ASSERT_FALSE(rows_with_text.empty());
    EXPECT_GE(rows_with_text.back() - rows_with_text.front(), 16);  // a second line below the first

    label.SetTextFont(L"Some face name longer than thirty-one characters", 20);
    EXPECT_EQ(label.Font()->logfont.lfHeight, 20);
    EXPECT_EQ(label.Font()->logfont.lfWeight, 2);
    // lfFaceName has room for 32 characters including the terminating zero, so a longer name is
    // cut to 31.
    EXPECT_EQ(std::wstring(label.Font()->logfont.lfFaceName).size(), 31u);
}

TEST_F(SkinnedControls, AColourButtonFaceIsAFramedColourBoxOrJustTheFrame) {
    struct colour_case {
        const char* name;
        COLORREF colour;
        bool enabled;
        std::uint32_t inside;
    };
    // COLORREF(-1) stands for the automatic colour, so the box shows the red given to
    // EnableAutomaticButton. A disabled button draws only its frame, and the host's background
    // shows inside it.
    for (const colour_case& c : std::vector<colour_case>{{"chosen", gdi::RGB(0, 0, 255), true, 0x0000FF},
                                                         {"automatic", COLORREF(-1), true, 0xFF0000},
                                                         {"disabled", gdi::RGB(0, 0, 255), false, rgb(kHostBackground)}}) {
        SCOPED_TRACE(c.name);
        CSkinColorButton button;
        button.EnableAutomaticButton(L"auto", gdi::RGB(255, 0, 0));
        button.SetColor(c.colour);
        ASSERT_TRUE(button.Create(L"", win::WS_VISIBLE | (c.enabled ? 0 : win::WS_DISABLED), RECT{10, 10, 40, 30}, &host, 400));
        pump();
        const auto shown = win::headless().shown(host.m_hWnd);
        // The right and bottom edges of the rectangle are exclusive, so its last pixels are at x
        // 39 and y 29. The four corners and one point on the top edge must have the frame's
        // colour.
        for (auto [x, y] : std::vector<std::pair<int, int>>{{10, 10}, {39, 29}, {10, 29}, {39, 10}, {25, 10}})
            EXPECT_EQ(shown.at(x, y) & 0xFFFFFF, 0x646464u) << x << "," << y;
        // One pixel in from the corner is already the inside, so the frame is one pixel thick.
        EXPECT_EQ(shown.at(11, 11) & 0xFFFFFF, c.inside);
        EXPECT_EQ(shown.at(25, 20) & 0xFFFFFF, c.inside);
        button.DestroyWindow();
        // The host is repainted so that the next case starts from plain background, not from the
        // face of the button just destroyed.
        host.Invalidate();
        pump();
    }
}

// A slider thumb ("volslider", 14 x 8) in the host, the host its owner.
class Slider : public SkinnedControls {
protected:
    void make(bool vertical, bool reversed, RECT bounds, int minimum, int maximum) {
        slider = std::make_unique<CSliderButton>(&host);
        slider->m_imgThumb.Load(Skin(L"volslider"));
        slider->m_bVertical = vertical;
        slider->m_bReversed = reversed;
        // The bounds limit the thumb's top left corner, not its outer edges: with a right bound of
        // 110, the 14 pixel wide thumb reaches to x 124.
        slider->m_nMinX = bounds.left;
        slider->m_nMaxX = bounds.right;
        slider->m_nMinY = bounds.top;
        slider->m_nMaxY = bounds.bottom;
        slider->m_nMinValue = minimum;
        slider->m_nMaxValue = maximum;
        ASSERT_TRUE(slider->Create(L"", win::WS_VISIBLE | BS_OWNERDRAW, RECT{bounds.left, bounds.top, bounds.left + 14, bounds.top + 8},
                                   &host, 500));
        pump();
        // Notices sent while the slider was being set up are dropped, so the tests see only those
        // caused by their own moves.
        host.slider_notices.clear();
    }
    // Drags the thumb by its middle from where it is by (dx, dy).
    void drag(int dx, int dy) {
        // The grip point is worked out from the current position each time, since earlier drags
        // have moved the thumb. Half of 14 x 8 gives the offsets 7 and 4.
        const RECT r = rect_of(*slider);
        const int x = r.left + 7, y = r.top + 4;
        win::deliver_mouse(host.m_hWnd, {win::mouse_action::press, win::mouse_button::left, x, y});
        win::deliver_mouse(host.m_hWnd, {win::mouse_action::move, win::mouse_button::left, x + dx, y + dy});
        win::deliver_mouse(host.m_hWnd, {win::mouse_action::release, win::mouse_button::left, x + dx, y + dy});
        pump();
    }
    std::pair<WPARAM, LPARAM> last_notice() const {
        // The pair of -99 stands for no notice at all; no test expects it, so a missing notice
        // fails the comparison instead of reading an empty list.
        return host.slider_notices.empty() ? std::pair<WPARAM, LPARAM>{-99, -99} : host.slider_notices.back();
    }
    void TearDown() override {
        // The slider's window goes before its parent's. The pointer is null when a test ended
        // before make() was called.
        if (slider) slider->DestroyWindow();
        SkinnedControls::TearDown();
    }
    std::unique_ptr<CSliderButton> slider;
};

TEST_F(Slider, AHorizontalDragIsClampedToTheTrackAndReportsTheValueOfItsPlace) {
    make(false, false, {10, 50, 110, 50}, 0, 100);
    struct drag_case {
        const char* name;
        int to_x;  // where the left edge is dragged
        int to_y;
        int x;  // where it stops
        int value;
    };
    for (const drag_case& c : std::vector<drag_case>{{"past the end", 200, 50, 110, 100},
                                                     {"the middle, off the axis", 60, 90, 60, 50},
                                                     {"before the start", -30, 50, 10, 0},
                                                     {"a third", 43, 50, 43, 33}}) {
        SCOPED_TRACE(c.name);
        const RECT r = rect_of(*slider);
        // The distance is taken from the current corner, so each case names an absolute target.
        // For "a third" the corner stops at 43: the value is (43 - 10) * 100 / 100 = 33, and the
        // reported centre is 43 + 7 = 50.
        drag(c.to_x - r.left, c.to_y - r.top);
        EXPECT_EQ(rect_of(*slider).left, c.x);
        EXPECT_EQ(rect_of(*slider).top, 50);
        EXPECT_EQ(slider->GetPos(), c.value);
        EXPECT_EQ(last_notice(), (std::pair<WPARAM, LPARAM>{c.x + 7, c.value}));
        EXPECT_EQ(what_is_shown(host.m_hWnd, rect_of(*slider), {L"volslider", L"picslider"}).picture, L"volslider");
    }
}

TEST_F(Slider, SetPosPlacesTheThumbWithTheNoValueMarkerAndIgnoresValuesOutsideTheRange) {
    make(false, false, {10, 50, 110, 50}, 0, 100);
    slider->SetPos(30);
    pump();
    EXPECT_EQ(rect_of(*slider).left, 40);
    EXPECT_EQ(slider->GetPos(), 30);
    // Value 30 puts the corner at 10 + 30 = 40 and the centre at 47. The notice carries -1 in
    // place of the value, which lets the owner tell a move made by the program from one made by
    // the user.
    EXPECT_EQ(host.slider_notices, (std::vector<std::pair<WPARAM, LPARAM>>{{47, -1}}));
    for (int outside : {101, -1}) {
        slider->SetPos(outside);
        pump();
        EXPECT_EQ(rect_of(*slider).left, 40);
        EXPECT_EQ(slider->GetPos(), 30);
        // A value outside the range is dropped completely: the thumb stays, GetPos() stays, and no
        // further notice is sent.
        EXPECT_EQ(host.slider_notices.size(), 1u);
    }
    // The next move is the user's again.
    slider->MoveThumbTo(60 + 7, 0);
    pump();
    EXPECT_EQ(rect_of(*slider).left, 60);
    EXPECT_EQ(last_notice(), (std::pair<WPARAM, LPARAM>{67, 50}));
    // The argument is the wanted centre, and it is clamped like a drag: 500 stops the corner at
    // 110, so the centre is 117 and the value 100.
    slider->MoveThumbTo(500, 0);
    pump();
    EXPECT_EQ(last_notice(), (std::pair<WPARAM, LPARAM>{117, 100}));
}

TEST_F(Slider, VerticalSlidersGrowUpwardOrWhenReversedDownward) {
    struct vertical_case {
        const char* name;
        bool reversed;
        int top_value, bottom_value;
        int set_value, set_y;
    };
    // Upward, value 25 lies at y 100 - 25 = 75; reversed, it lies at y 25.
    for (const vertical_case& c : std::vector<vertical_case>{{"upward", false, 100, 0, 25, 75},
                                                             {"reversed", true, 0, 100, 25, 25}}) {
        SCOPED_TRACE(c.name);
        make(true, c.reversed, {20, 0, 20, 100}, 0, 100);
        // The thumb already stands at the top, so the drag is clamped to where it began, yet the
        // notice is still sent. For a vertical slider the centre is counted in y: 0 + 4.
        drag(0, -50);
        EXPECT_EQ(rect_of(*slider).top, 0);
        EXPECT_EQ(last_notice(), (std::pair<WPARAM, LPARAM>{4, c.top_value}));
        // The 30 pixels sideways are ignored, and the 200 downward stop at 100, so the reported
        // centre is 104.
        drag(30, 200);
        EXPECT_EQ(rect_of(*slider).top, 100);
        EXPECT_EQ(rect_of(*slider).left, 20);
        EXPECT_EQ(last_notice(), (std::pair<WPARAM, LPARAM>{104, c.bottom_value}));
        slider->SetPos(c.set_value);
        pump();
        EXPECT_EQ(rect_of(*slider).top, c.set_y);
        EXPECT_EQ(last_notice(), (std::pair<WPARAM, LPARAM>{c.set_y + 4, -1}));
        slider->DestroyWindow();
    }
}

TEST_F(Slider, AnEmptyTrackOrValueRangeReportsTheMinimum) {
    struct empty_case {
        const char* name;
        bool vertical;
        RECT bounds;
        int minimum, maximum;
    };
    // In the first two cases the thumb has nowhere to go; in the third it can move, but every
    // place means the same value. The minimum of 5, not 0, shows that the slider's own minimum is
    // reported.
    for (const empty_case& c : std::vector<empty_case>{{"no horizontal span", false, {30, 40, 30, 40}, 5, 100},
                                                       {"no vertical span", true, {30, 40, 30, 40}, 5, 100},
                                                       {"no value range", false, {10, 40, 110, 40}, 5, 5}}) {
        SCOPED_TRACE(c.name);
        make(c.vertical, false, c.bounds, c.minimum, c.maximum);
        drag(40, 40);
        EXPECT_EQ(slider->GetPos(), c.minimum);
        EXPECT_EQ(last_notice().second, c.minimum);
        slider->SetPos(c.minimum);
        pump();
        EXPECT_EQ(rect_of(*slider).left, c.bounds.left);
        // The marker for a move by SetPos is one below the minimum, here 4. It is -1 in the other
        // tests only because their minimum is 0.
        EXPECT_EQ(last_notice().second, c.minimum - 1);
        slider->DestroyWindow();
    }
}

}  // namespace
