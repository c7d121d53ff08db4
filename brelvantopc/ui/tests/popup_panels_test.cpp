// The main window's pop-up panels, headless over the generated skin: where they are placed, what
// they post to their owner (a recording main window), the auto-hide timer's test rectangles, the
// volume panel's gains and mute notices, the control strip's toggle and self-deletion, and a skin
// folder without the pictures.
#include <gtest/gtest.h>

#include "brelvantopc/ui/tests/message_pump.h"

#include <chrono>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "brelvantopc/ui/active_panel.h"
#include "brelvantopc/ui/ctrl_panel.h"
#include "brelvantopc/ui/list_panel.h"
#include "brelvantopc/ui/logoff_panel.h"
#include "brelvantopc/ui/popup_panels_factory.h"
#include "brelvantopc/ui/skin_art.h"
#include "brelvantopc/ui/vol_panel.h"
#include "platform/audio/virtual_endpoints.h"
#include "platform/window/headless.h"

namespace {

namespace win = platform::window;
using namespace brelvantopc::ui;

using message_pump::pump;

// Pumps until `done` holds or five seconds have passed.
template <typename Predicate>
bool pump_until(Predicate done) {
    // The condition ends the wait as soon as it holds, so the long limit costs time only when a
    // test fails.
    return message_pump::pump_until(done, std::chrono::seconds(5));
}

// Runs for the whole span whatever happens. Tests use it to show that a panel stays up while its
// real timer ticks, which a wait for a condition could not show.
void pump_for(std::chrono::milliseconds span) {
    const auto end = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        pump();
    }
}

using notice = std::pair<UINT, WPARAM>;

// The main window at the screen's origin (its client points are screen points); it keeps every
// panel message it receives, in order.
class MainWindow : public CWnd {
public:
    MainWindow() {
        CreateEx(0, "AfxWnd", L"main", win::WS_POPUP | win::WS_VISIBLE, RECT{0, 0, 1200, 800}, static_cast<CWnd*>(nullptr), 0);
        // Each handler captures its own copy of the id, so one list can hold all five kinds of
        // message in the order they arrived. The LPARAM is not recorded.
        for (UINT id : {WM_ACTIVITY_SELECTED, WM_LOGOFF, WM_MIC_MUTE, WM_SPK_MUTE, WM_CTRL_PANEL})
            OnMessage(id, [this, id](WPARAM wparam, LPARAM) {
                notices.push_back({id, wparam});
                return 0;
            });
    }
    std::vector<notice> notices;
};

// The pointer at a screen point.
void point_at(MainWindow& main, int x, int y) {
    // A leave event carries the new pointer position. It is delivered to the main window, whose
    // origin is the screen's, so x and y need no conversion. The main window must still exist.
    win::deliver_mouse(main.m_hWnd, {win::mouse_action::leave, win::mouse_button::none, x, y});
    pump();
}

// Takes client coordinates of the window clicked. The pump at the end delivers what the click
// posted, so a test can read the main window's notices right after the call.
void click(CWnd& window, int x, int y) {
    win::deliver_mouse(window.m_hWnd, {win::mouse_action::move, win::mouse_button::none, x, y});
    win::deliver_mouse(window.m_hWnd, {win::mouse_action::press, win::mouse_button::left, x, y});
    win::deliver_mouse(window.m_hWnd, {win::mouse_action::release, win::mouse_button::left, x, y});
    pump();
}

// Runs one auto-hide check at once by sending the timer message itself, so the tests of single
// pointer positions do not depend on the clock.
void tick(CWnd& panel) {
    panel.SendMessage(win::WM_TIMER, kAutoHideTimer, 0);
    pump();
}

CRect screen_rect(const CWnd& window) {
    CRect r;
    window.GetWindowRect(&r);
    return r;
}

bool same(const CRect& a, const CRect& b) {
    return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

class PopupPanels : public ::testing::Test {
protected:
    void SetUp() override {
        // Set again for every test, since the last test in this file points the skin at an empty
        // folder.
        SetSkinFolder(SKIN_FOLDER);
        main = std::make_unique<MainWindow>();
        pump();
    }
    void TearDown() override {
        // Some tests destroy the main window themselves, to see what happens to the windows it
        // owns.
        if (main->IsWindow()) main->DestroyWindow();
        pump();
    }
    std::unique_ptr<MainWindow> main;
};

// Activity list --------------------------------------------------------------------------------

constexpr int kRowWidth = 160;   // activelist.png
// The row's picture size sets the rows' size, and so the panel's: n rows make it 160 wide and 30 *
// n high.
constexpr int kRowHeight = 30;
constexpr int kButtonHeight = 24;

SessionActivity activity(const wchar_t* title) { return SessionActivity{1, 0, title}; }

// Null entries in the list get no row. The rows that are made are numbered without gaps, and their
// control ids start at 100. The cases run from three rows to two to none, so a row left over from
// the showing before would be found.
TEST_F(PopupPanels, ActivityListRowsAreThePresentEntries) {
    const SessionActivity a = activity(L"第一场"), b = activity(L"第二场"), c = activity(L"第三场");
    struct list_case {
        const char* name;
        std::vector<const SessionActivity*> list;
        std::vector<std::wstring> titles;
    };
    const std::vector<list_case> cases = {
        {"all present", {&a, &b, &c}, {L"第一场", L"第二场", L"第三场"}},
        {"partly absent", {nullptr, &a, nullptr, &c}, {L"第一场", L"第三场"}},
        {"all absent", {nullptr, nullptr}, {}},
    };
    CActivePanel panel;
    ASSERT_TRUE(panel.Create(main.get()));
    for (const list_case& k : cases) {
        SCOPED_TRACE(k.name);
        // The panel opens 10 pixels to the right of the x it is given: 200 becomes 210. The y is
        // taken as it is, and the button's height matters only to the hover area.
        panel.ShowList(200, 100, kButtonHeight, &k.list);
        ASSERT_EQ(panel.RowCount(), int(k.titles.size()));
        for (int n = 0; n < panel.RowCount(); ++n) {
            CImgTxtButton* row = panel.Row(n);
            EXPECT_EQ(row->GetDlgCtrlID(), 100 + n);
            EXPECT_EQ(row->Text(), k.titles[std::size_t(n)]);
            CRect r;
            row->GetWindowRect(&r);
            panel.ScreenToClient(&r);
            EXPECT_TRUE(same(r, CRect(0, n * kRowHeight, kRowWidth, (n + 1) * kRowHeight)));
        }
        // The rows of the previous showing are gone.
        EXPECT_EQ(panel.GetDlgItem(100 + panel.RowCount()), nullptr);
        const int width = k.titles.empty() ? 0 : kRowWidth;
        EXPECT_TRUE(same(screen_rect(panel), CRect(210, 100, 210 + width, 100 + kRowHeight * int(k.titles.size()))));
        // A list with no present entry still shows a panel, of zero size, until the first tick.
        EXPECT_TRUE(panel.IsWindowVisible());
    }
    // The empty panel hides at the first tick, wherever the pointer is.
    point_at(*main, 210, 100);
    tick(panel);
    EXPECT_FALSE(panel.IsWindowVisible());
}

// A null list differs from a list without present entries: here the panel is not shown at all.
TEST_F(PopupPanels, NullActivityListShowsNothing) {
    CActivePanel panel;
    ASSERT_TRUE(panel.Create(main.get()));
    panel.ShowList(200, 100, kButtonHeight, nullptr);
    pump();
    EXPECT_FALSE(panel.IsWindowVisible());
    EXPECT_EQ(panel.RowCount(), 0);
}

// The posted number is the row's index among the rows shown. The third entry of the list is posted
// as 1, not 2, because the null entry before it has no row.
TEST_F(PopupPanels, RowClickPostsItsIndexAndHides) {
    const SessionActivity a = activity(L"甲"), b = activity(L"乙");
    const std::vector<const SessionActivity*> list = {&a, nullptr, &b};
    CActivePanel panel;
    ASSERT_TRUE(panel.Create(main.get()));
    point_at(*main, 250, 110);  // on the list, so that no tick hides it meanwhile
    panel.ShowList(200, 100, kButtonHeight, &list);
    pump();
    click(panel, 50, kRowHeight + 10);  // the second row: the third entry, the second present one
    EXPECT_EQ(main->notices, (std::vector<notice>{{WM_ACTIVITY_SELECTED, 1}}));
    EXPECT_FALSE(panel.IsWindowVisible());
}

// Only a click on an existing row may choose. With two rows the valid ids are 100 and 101, so 99
// and 102 lie just outside on either side, and the last command has a valid id but a notification
// code other than a click's 0.
TEST_F(PopupPanels, OnlyRowCommandsChooseAnActivity) {
    const SessionActivity a = activity(L"甲"), b = activity(L"乙");
    const std::vector<const SessionActivity*> list = {&a, &b};
    CActivePanel panel;
    ASSERT_TRUE(panel.Create(main.get()));
    point_at(*main, 250, 110);
    panel.ShowList(200, 100, kButtonHeight, &list);
    pump();
    // Enter and Escape as the dialog keys turn them into IDOK and IDCANCEL.
    panel.Row(0)->SetFocus();
    for (unsigned vk : {win::VK_RETURN, win::VK_ESCAPE}) {
        win::message key{panel.Row(0)->m_hWnd, win::WM_KEYDOWN, vk, 0};
        // Handed to the panel as its message loop would do, before any dispatch, because that is
        // where dialog keys become commands.
        panel.PreTranslateMessage(&key);
    }
    // Commands of ids outside the rows, and a row's other notifications.
    for (auto [id, code] : {std::pair{99, 0}, std::pair{102, 0}, std::pair{100, 5}})
        panel.SendMessage(win::WM_COMMAND, win::make_wparam(id, code), 0);
    pump();
    EXPECT_TRUE(main->notices.empty());
    EXPECT_TRUE(panel.IsWindowVisible());
}

// With two rows the panel covers x 210 to 369 and y 100 to 159, and the button's 24 pixels extend
// the area up to y 76. Left and top edges belong to the area, right and bottom edges do not, so 76
// keeps the panel while 75, 370 and 160 hide it.
TEST_F(PopupPanels, DropDownStaysWhileThePointerIsOnItOrItsButton) {
    const SessionActivity a = activity(L"甲"), b = activity(L"乙");
    const std::vector<const SessionActivity*> list = {&a, &b};
    // Panel client (0, 0) is screen (210, 100); the button above is 24 high.
    struct point_case {
        const char* where;
        int x, y;
        bool kept;
    };
    const std::vector<point_case> cases = {
        {"on a row", 250, 130, true},
        {"on the button", 215, 80, true},
        {"top of the button", 210, 76, true},
        {"above the button", 215, 75, false},
        {"left of both", 209, 110, false},
        {"right of the rows", 370, 110, false},
        {"below the rows", 215, 160, false},
    };
    CActivePanel panel;
    ASSERT_TRUE(panel.Create(main.get()));
    for (const point_case& k : cases) {
        SCOPED_TRACE(k.where);
        // Shown anew for each case, because the case before may have hidden it.
        panel.ShowList(200, 100, kButtonHeight, &list);
        point_at(*main, k.x, k.y);
        tick(panel);
        EXPECT_EQ(bool(panel.IsWindowVisible()), k.kept);
    }
}

// Uses the panel's own timer instead of the tick helper, so it also shows that ShowList starts
// that timer.
TEST_F(PopupPanels, DropDownTimerHidesOnlyAfterThePointerLeaves) {
    const SessionActivity a = activity(L"甲");
    const std::vector<const SessionActivity*> list = {&a};
    CActivePanel panel;
    ASSERT_TRUE(panel.Create(main.get()));
    panel.ShowList(200, 100, kButtonHeight, &list);
    point_at(*main, 250, 110);
    pump_for(std::chrono::milliseconds(450));  // two ticks
    EXPECT_TRUE(panel.IsWindowVisible());
    point_at(*main, 600, 600);
    EXPECT_TRUE(pump_until([&] { return !panel.IsWindowVisible(); }));
}

// List panel ------------------------------------------------------------------------------------

TEST_F(PopupPanels, ListPanelOpensFromItsButtonAndSetsTheChosenItem) {
    CListButton button;
    // The button is 100 wide and 26 high. The list opens at its lower left corner, (300, 226), and
    // takes its width of 160 from the row picture, not from the button.
    ASSERT_TRUE(button.Create(L"", win::WS_VISIBLE | BS_OWNERDRAW, RECT{300, 200, 400, 226}, main.get(), 501));
    ASSERT_TRUE(GiveListPanel(button, "activelist", ""));
    // The button hands out its panel as a more general type; the cast gives the test access to the
    // rows.
    auto* panel = dynamic_cast<CListPanel*>(button.ListPanel());
    ASSERT_NE(panel, nullptr);
    // No items: the press opens nothing.
    click(button, 10, 10);
    EXPECT_FALSE(panel->IsWindowVisible());

    for (const wchar_t* item : {L"640x480", L"1280x720", L"1920x1080"}) button.AddItem(item);
    click(button, 10, 10);
    ASSERT_TRUE(panel->IsWindowVisible());
    EXPECT_TRUE(same(screen_rect(*panel), CRect(300, 226, 300 + kRowWidth, 226 + 3 * kRowHeight)));
    EXPECT_EQ(panel->Row(2)->Text(), L"1920x1080");
    EXPECT_TRUE(panel->Row(0)->m_imgHover.IsNull());  // no hover picture named
    // The pointer rests on the button: kept.
    point_at(*main, 350, 210);
    tick(*panel);
    EXPECT_TRUE(panel->IsWindowVisible());

    // y 65 falls in the third row, which covers 60 to 89. The click copies that row's text to the
    // button and closes the list.
    click(*panel, 20, 2 * kRowHeight + 5);
    EXPECT_EQ(button.GetText(), L"1920x1080");
    EXPECT_FALSE(panel->IsWindowVisible());
}

TEST_F(PopupPanels, ListPanelRowsTakeTheHoverPictureWhenNamed) {
    CListButton button;
    ASSERT_TRUE(button.Create(L"", win::WS_VISIBLE | BS_OWNERDRAW, RECT{300, 200, 400, 226}, main.get(), 501));
    ASSERT_TRUE(GiveListPanel(button, "activelist", "activelist_o"));
    button.AddItem(L"甲");
    // The list is opened before its row is examined; the hover picture must then be as wide as the
    // row itself.
    click(button, 10, 10);
    auto* panel = dynamic_cast<CListPanel*>(button.ListPanel());
    ASSERT_EQ(panel->RowCount(), 1);
    EXPECT_EQ(panel->Row(0)->m_imgHover.GetWidth(), kRowWidth);
}

// Volume panel ----------------------------------------------------------------------------------

struct AudioRig {
    // Must stay declared before the engine: members are initialised in order of declaration, and
    // the engine's endpoints are built on this clock.
    std::shared_ptr<platform::audio::stepped_audio_clock> clock = std::make_shared<platform::audio::stepped_audio_clock>();
    CAudioEngine engine{std::make_shared<platform::audio::virtual_endpoint_system>(clock)};
};

constexpr int kThumbHeight = 8;  // volslider.png
// Positions of the thumb's top edge, not of its centre. Centres of 12 and 128 with a thumb 8 high
// give 8 and 124, a travel of 116 pixels for the values 100 down to 0.
constexpr int kTrackTop = 12 - kThumbHeight / 2;
constexpr int kTrackBottom = 128 - kThumbHeight / 2;

// The gain times 100 is cut off, not rounded: 0.29f lies slightly below 0.29, so it gives 28.
// Muting goes by the gain and not by the value shown: 0.004 starts at 0 but is not muted and sends
// no notice, while a gain of exactly 0 does both.
TEST_F(PopupPanels, VolumeStartsAtTheGainTruncated) {
    struct start_case {
        const char* name;
        int kind;
        bool withEngine;
        float micGain, spkGain;
        int value;
        std::vector<notice> notices;
    };
    const std::vector<start_case> cases = {
        {"no engine", kVolumeMicrophone, false, 0.f, 0.f, 50, {}},
        {"microphone 0.29", kVolumeMicrophone, true, 0.29f, 0.7f, 28, {}},
        {"speaker 0.29", kVolumeSpeaker, true, 0.7f, 0.29f, 28, {}},
        {"speaker 1.0", kVolumeSpeaker, true, 0.f, 1.0f, 100, {}},
        {"microphone 0 muted", kVolumeMicrophone, true, 0.f, 0.5f, 0, {{WM_MIC_MUTE, 1}}},
        {"speaker 0 muted", kVolumeSpeaker, true, 0.5f, 0.f, 0, {{WM_SPK_MUTE, 1}}},
        {"0.004 starts at 0 unmuted", kVolumeSpeaker, true, 0.5f, 0.004f, 0, {}},
    };
    for (const start_case& k : cases) {
        SCOPED_TRACE(k.name);
        AudioRig rig;
        // The gains are set before the panel gets the engine, because the panel takes its start
        // value from them.
        rig.engine.micGain = k.micGain;
        rig.engine.spkGain = k.spkGain;
        // The main window serves all the cases, so the notices of the case before are dropped.
        main->notices.clear();
        CVolPanel panel(k.kind, k.kind == kVolumeMicrophone ? WM_MIC_MUTE : WM_SPK_MUTE);
        if (k.withEngine) panel.SetAudioEngine(&rig.engine);
        ASSERT_TRUE(panel.Create(main.get()));
        pump();
        EXPECT_EQ(panel.Volume(), k.value);
        EXPECT_EQ(panel.Muted(), !k.notices.empty());
        EXPECT_EQ(main->notices, k.notices);
        // A programmatic start moves no gain.
        EXPECT_EQ(rig.engine.micGain.load(), k.micGain);
        EXPECT_EQ(rig.engine.spkGain.load(), k.spkGain);
        // Works out where the thumb's centre must be. For 28 the thumb moves up 116 * 28 / 100 =
        // 32 pixels, its top is at 124 - 32 = 92 and its centre at 96. For 0 the centre is 128, so
        // the fill is empty.
        const int centre = kTrackBottom - (kTrackBottom - kTrackTop) * k.value / 100 + kThumbHeight / 2;
        EXPECT_TRUE(same(panel.LevelFill(), CRect(11, centre, 14, 128)));
        // Create only makes the panel; it stays hidden until it is popped up.
        EXPECT_FALSE(panel.IsWindowVisible());
    }
}

// Takes one panel through a click below the track, a click on the track and a drag, and follows
// value, gain and notices together.
TEST_F(PopupPanels, VolumeThumbMutesAtTheBottomAndUnmutesAbove) {
    AudioRig rig;
    CVolPanel panel(kVolumeSpeaker, WM_SPK_MUTE);
    panel.SetAudioEngine(&rig.engine);
    ASSERT_TRUE(panel.Create(main.get()));
    point_at(*main, 410, 350);  // on the panel, so that no tick hides it meanwhile
    panel.PopUpAbove(400, 300, 30);
    pump();
    // y 130 lies past the track's lower end at 128, so the thumb stops there with the value 0,
    // which also mutes.
    click(panel, 12, 140 - 10);  // below the track's end: the thumb goes to the bottom
    EXPECT_EQ(panel.Volume(), 0);
    EXPECT_TRUE(panel.Muted());
    EXPECT_EQ(rig.engine.spkGain.load(), 0.0f);
    click(panel, 12, 70);  // the thumb centred at 70: (124 - 66) * 100 / 116
    EXPECT_EQ(panel.Volume(), 50);
    EXPECT_FALSE(panel.Muted());
    EXPECT_EQ(rig.engine.spkGain.load(), 0.5f);
    // Dragging the thumb itself up to the top.
    CRect thumb;
    panel.GetDlgItem(int(IDC_VOL_SLIDER))->GetWindowRect(&thumb);
    panel.ScreenToClient(&thumb);
    // Two pixels inside the thumb's corner, so the press takes hold of the thumb itself instead of
    // clicking the track.
    const int x = thumb.left + 2, y = thumb.top + 2;
    win::deliver_mouse(panel.m_hWnd, {win::mouse_action::press, win::mouse_button::left, x, y});
    // Moves above the track's upper end; the thumb stops there with the value 100 instead of going
    // beyond it.
    win::deliver_mouse(panel.m_hWnd, {win::mouse_action::move, win::mouse_button::none, x, 0});
    win::deliver_mouse(panel.m_hWnd, {win::mouse_action::release, win::mouse_button::left, x, 0});
    pump();
    EXPECT_EQ(panel.Volume(), 100);
    EXPECT_EQ(rig.engine.spkGain.load(), 1.0f);
    EXPECT_EQ(rig.engine.micGain.load(), 0.5f);  // the other kind untouched
    // Only a change of the muted state is told here: one notice at the bottom and one when the
    // thumb leaves it. The drag from 50 to 100 adds none.
    EXPECT_EQ(main->notices, (std::vector<notice>{{WM_SPK_MUTE, 1}, {WM_SPK_MUTE, 0}}));
}

TEST_F(PopupPanels, MuteIconMutesAndTellsAgainWhileMuted) {
    AudioRig rig;
    rig.engine.micGain = 0.8f;
    CVolPanel panel(kVolumeMicrophone, WM_MIC_MUTE);
    panel.SetAudioEngine(&rig.engine);
    ASSERT_TRUE(panel.Create(main.get()));
    point_at(*main, 410, 350);
    panel.PopUpAbove(400, 300, 30);
    pump();
    // The icon is no toggle. The second click leaves the microphone muted and sends the same
    // notice again.
    for (int i = 0; i < 2; ++i) click(panel, 12, 140);
    EXPECT_TRUE(panel.Muted());
    EXPECT_EQ(panel.Volume(), 0);
    EXPECT_EQ(rig.engine.micGain.load(), 0.0f);
    EXPECT_EQ(main->notices, (std::vector<notice>{{WM_MIC_MUTE, 1}, {WM_MIC_MUTE, 1}}));
}

// The level line fills columns 11 to 13 from the thumb's centre down to row 127. The points tested
// lie inside it, on its last row, above it and beside it.
TEST_F(PopupPanels, VolumePanelPaintsTheLevelUpToTheThumb) {
    CVolPanel panel(kVolumeSpeaker, WM_SPK_MUTE);  // no engine: 50, the thumb centred at 70
    ASSERT_TRUE(panel.Create(main.get()));
    point_at(*main, 410, 350);
    panel.PopUpAbove(400, 300, 30);
    pump();
    panel.UpdateWindow();
    const auto shown = win::headless().shown(panel.m_hWnd);
    constexpr std::uint32_t kOrange = 0xFFF7921C;
    EXPECT_EQ(shown.at(12, 100), kOrange);
    EXPECT_EQ(shown.at(12, 127), kOrange);
    EXPECT_NE(shown.at(12, 40), kOrange);   // the level line above the thumb
    EXPECT_NE(shown.at(20, 100), kOrange);  // beside the line
    CRect r;
    panel.GetWindowRect(&r);
    EXPECT_TRUE(same(r, CRect(400, 300, 426, 450)));  // volbg.png's size
    // Black is the colour key: the corners of the picture let the pointer and the desk through.
    EXPECT_FALSE(win::headless().pixel_shown(panel.m_hWnd, 0, 0));
    EXPECT_TRUE(win::headless().pixel_shown(panel.m_hWnd, 12, 100));
}

TEST_F(PopupPanels, VolumePanelShowsTheHandEverywhere) {
    CVolPanel panel(kVolumeSpeaker, WM_SPK_MUTE);
    ASSERT_TRUE(panel.Create(main.get()));
    point_at(*main, 410, 350);
    panel.PopUpAbove(400, 300, 30);
    pump();
    // The three points are the bare background, the thumb at its middle position and the mute
    // icon.
    for (auto [x, y] : {std::pair{20, 60}, std::pair{12, 70}, std::pair{12, 140}}) {
        SCOPED_TRACE(testing::Message() << x << ", " << y);
        // Put back to an arrow each time, so that the hand must come from this move and not from
        // the point before.
        win::set_cursor(win::cursor_shape::arrow);
        win::deliver_mouse(panel.m_hWnd, {win::mouse_action::move, win::mouse_button::none, x, y});
        pump();
        EXPECT_EQ(win::headless().cursor(panel.m_hWnd), win::cursor_shape::hand);
    }
}

TEST_F(PopupPanels, VolumePanelHoverCountsItsButton) {
    // Panel 26 x 150 at (400, 300); its button, 30 high, right below.
    struct point_case {
        const char* where;
        int x, y;
        bool kept;
    };
    // The button covers y 450 to 479, so 470 still keeps the panel and 480 is the first row
    // outside. No such room is added above or to the left: 299 and 399 are already outside.
    const std::vector<point_case> cases = {
        {"on the panel", 410, 350, true},
        {"on the button", 410, 470, true},
        {"below the button", 410, 480, false},
        {"left", 399, 350, false},
        {"above", 410, 299, false},
    };
    CVolPanel panel(kVolumeSpeaker, WM_SPK_MUTE);
    ASSERT_TRUE(panel.Create(main.get()));
    for (const point_case& k : cases) {
        SCOPED_TRACE(k.where);
        panel.PopUpAbove(400, 300, 30);
        point_at(*main, k.x, k.y);
        tick(panel);
        EXPECT_EQ(bool(panel.IsWindowVisible()), k.kept);
    }
    // The timer started with the showing does the same.
    panel.PopUpAbove(400, 300, 30);
    point_at(*main, 410, 470);
    // Long enough for the panel's own timer to tick while the pointer rests on the button, where a
    // tick must not hide the panel.
    pump_for(std::chrono::milliseconds(600));
    EXPECT_TRUE(panel.IsWindowVisible());
    point_at(*main, 100, 100);
    EXPECT_TRUE(pump_until([&] { return !panel.IsWindowVisible(); }));
}

// Log-off panel ---------------------------------------------------------------------------------

TEST_F(PopupPanels, LogoffButtonPostsLogoffAndHides) {
    CLogoffPanel panel;
    ASSERT_TRUE(panel.Create(main.get()));
    // Placed where the panel will open, so no tick hides it before the click.
    point_at(*main, 540, 55);
    panel.PopUpAt(500, 40);
    pump();
    EXPECT_TRUE(same(screen_rect(panel), CRect(500, 40, 580, 70)));  // logoff.png
    click(panel, 40, 15);
    EXPECT_EQ(main->notices, (std::vector<notice>{{WM_LOGOFF, 1}}));
    EXPECT_FALSE(panel.IsWindowVisible());
}

// The panel covers (500, 40) to (580, 70), and five pixels on each side make it (495, 35) to (585,
// 75). The left edge belongs to the area and the bottom edge does not, so five pixels to the left
// keeps the panel while five below hides it.
TEST_F(PopupPanels, LogoffPanelHidesFivePixelsOffIt) {
    struct point_case {
        const char* where;
        int x, y;
        bool kept;
    };
    const std::vector<point_case> cases = {
        {"on it", 540, 55, true},
        {"4 left", 496, 55, true},
        {"5 left", 495, 55, true},
        {"6 left", 494, 55, false},
        {"4 below", 540, 74, true},
        {"5 below", 540, 75, false},
    };
    CLogoffPanel panel;
    ASSERT_TRUE(panel.Create(main.get()));
    for (const point_case& k : cases) {
        SCOPED_TRACE(k.where);
        panel.PopUpAt(500, 40);
        point_at(*main, k.x, k.y);
        tick(panel);
        EXPECT_EQ(bool(panel.IsWindowVisible()), k.kept);
    }
    // Hiding by the timer is silent; only a click posts the log-off.
    EXPECT_TRUE(main->notices.empty());
}

// In an ordinary dialog these two keys become OK and Cancel and close it. The pop-ups must swallow
// them without hiding and without telling the main window.
TEST_F(PopupPanels, EnterAndEscapeLeaveThePopUpsShown) {
    // Shown without their timers, which would hide the one the pointer is not on.
    CLogoffPanel logoff;
    ASSERT_TRUE(logoff.Create(main.get()));
    logoff.ShowWindow(win::SW_SHOW);
    CVolPanel volume(kVolumeSpeaker, WM_SPK_MUTE);
    ASSERT_TRUE(volume.Create(main.get()));
    volume.ShowWindow(win::SW_SHOW);
    pump();
    for (CPopupPanel* panel : std::initializer_list<CPopupPanel*>{&logoff, &volume}) {
        for (unsigned vk : {win::VK_RETURN, win::VK_ESCAPE}) {
            win::message key{panel->m_hWnd, win::WM_KEYDOWN, vk, 0};
            panel->PreTranslateMessage(&key);
        }
        pump();
        EXPECT_TRUE(panel->IsWindowVisible());
    }
    EXPECT_TRUE(main->notices.empty());
}

// Control strip ---------------------------------------------------------------------------------

constexpr int kStripWidth = 16;  // panel_s.png
constexpr int kStripHeight = 80;

TEST_F(PopupPanels, ControlStripPlacement) {
    // Made with new and never deleted here: the strip deletes itself along with its window, so the
    // pointer must not be used after DestroyWindow.
    auto* strip = new CCtrlPanel;
    ASSERT_TRUE(strip->Create(main.get()));
    // On creation the right edge is at 721 and the top at 30. The width is subtracted from the
    // right edge, since the strip hangs to the left of the x it is placed by.
    EXPECT_TRUE(same(screen_rect(*strip), CRect(721 - kStripWidth, 30, 721, 30 + kStripHeight)));
    EXPECT_FALSE(strip->IsWindowVisible());
    struct place_case {
        int x, top, preview;
        CRect expected;
    };
    // The strip is centred on the height of the preview: 50 + (540 - 80) / 2 = 280. In the second
    // case the odd difference is halved downwards, 150 + 325 / 2 = 312.
    for (const place_case& k : {place_case{721, 50, 540, CRect(705, 280, 721, 360)},
                                place_case{1021, 150, 405, CRect(1005, 312, 1021, 392)}}) {
        strip->PlaceAt(k.x, k.top, k.preview);
        EXPECT_TRUE(same(screen_rect(*strip), k.expected));
        EXPECT_EQ(strip->LastPlace().x, k.expected.left);
        EXPECT_EQ(strip->LastPlace().y, k.expected.top);
        EXPECT_TRUE(strip->IsWindowVisible());
    }
    strip->DestroyWindow();
}

TEST_F(PopupPanels, ControlStripToggleTellsTheMainWindow) {
    auto* strip = new CCtrlPanel;
    ASSERT_TRUE(strip->Create(main.get()));
    strip->PlaceAt(721, 50, 540);
    pump();
    strip->UpdateWindow();
    // Keeps the first picture, so the second click can be shown to bring back exactly the same
    // face.
    const auto hidden_face = win::headless().shown(strip->m_hWnd).pixels;
    EXPECT_FALSE(strip->RightAreaShown());
    click(*strip, 8, 40);
    EXPECT_TRUE(strip->RightAreaShown());
    EXPECT_TRUE(strip->Button().m_bSelected);
    strip->UpdateWindow();
    EXPECT_NE(win::headless().shown(strip->m_hWnd).pixels, hidden_face);  // panel_h in place of panel_s
    // Enter and Escape change nothing.
    for (unsigned vk : {win::VK_RETURN, win::VK_ESCAPE}) {
        win::message key{strip->Button().m_hWnd, win::WM_KEYDOWN, vk, 0};
        // True means the message is used up, so the key never reaches the button that it was meant
        // for.
        EXPECT_TRUE(strip->PreTranslateMessage(&key));
    }
    pump();
    EXPECT_TRUE(strip->IsWindowVisible());
    click(*strip, 8, 40);
    EXPECT_FALSE(strip->RightAreaShown());
    EXPECT_FALSE(strip->Button().m_bSelected);
    strip->UpdateWindow();
    EXPECT_EQ(win::headless().shown(strip->m_hWnd).pixels, hidden_face);
    // The number posted is the new state, 1 for shown and 0 for hidden. The keys pressed in
    // between added nothing.
    EXPECT_EQ(main->notices, (std::vector<notice>{{WM_CTRL_PANEL, 1}, {WM_CTRL_PANEL, 0}}));
    strip->DestroyWindow();
}

// Counts its deletions.
class CountedStrip : public CCtrlPanel {
public:
    // Holds a reference to the test's counter, which therefore has to outlive the strip.
    explicit CountedStrip(int& deleted) : deleted_(deleted) {}
    ~CountedStrip() override { ++deleted_; }

private:
    int& deleted_;
};

TEST_F(PopupPanels, ControlStripDeletesItselfWithItsWindow) {
    int deleted = 0;
    auto* strip = new CountedStrip(deleted);
    ASSERT_TRUE(strip->Create(main.get()));
    strip->DestroyWindow();
    // Checked without pumping first: the strip is gone by the time DestroyWindow returns.
    EXPECT_EQ(deleted, 1);
    // Destroyed with the main window that owns it.
    strip = new CountedStrip(deleted);
    ASSERT_TRUE(strip->Create(main.get()));
    // The strip is owned by this window and is destroyed with it, so the test must not destroy the
    // strip itself.
    main->DestroyWindow();
    pump();
    EXPECT_EQ(deleted, 2);
}

// Through the main window's interfaces ------------------------------------------------------------

TEST_F(PopupPanels, FactoriesMakeThePopUpsBehindTheWindowsInterfaces) {
    // Drives each pop-up only through the interface its factory returns. The main window's notices
    // add up over the whole test and are compared once at the end.
    PanelFactories factories;
    AddPopupPanelFactories(factories);
    ASSERT_TRUE(factories.activity && factories.volume && factories.logoff && factories.ctrlStrip);

    const std::unique_ptr<IActivityPanel> activities = factories.activity();
    ASSERT_TRUE(activities->Create(main.get()));
    ASSERT_NE(activities->Window(), nullptr);
    EXPECT_FALSE(activities->Window()->IsWindowVisible());
    point_at(*main, 250, 110);  // on the list, so that no tick hides it meanwhile
    activities->ShowList(200, 100, kButtonHeight, {activity(L"甲"), activity(L"乙")});
    EXPECT_EQ(activities->Size().cx, kRowWidth);
    EXPECT_EQ(activities->Size().cy, 2 * kRowHeight);
    // y 35 lies in the second row, which accounts for the index 1 in the final list.
    click(*activities->Window(), 20, kRowHeight + 5);

    AudioRig rig;
    // A gain of zero makes the panel start muted, so creating it already posts the microphone
    // notice expected at the end.
    rig.engine.micGain = 0.0f;
    const std::unique_ptr<IVolumePanel> volume = factories.volume(kVolumeMicrophone, WM_MIC_MUTE);
    volume->SetAudioEngine(&rig.engine);
    ASSERT_TRUE(volume->Create(main.get()));
    EXPECT_EQ(volume->Size().cx, 26);
    EXPECT_EQ(volume->Size().cy, 150);
    // Through the interface, the button's height, the place, the showing and the timer are set one
    // by one; the panel's PopUpAbove does this in a single call. The height is needed so that the
    // area below the panel counts as hovered.
    volume->SetButtonHeight(30);
    volume->MoveTo(400, 300);
    volume->Show(true);
    volume->StartAutoHide(kAutoHideMs);
    point_at(*main, 410, 470);  // on the button below it
    pump_for(std::chrono::milliseconds(600));
    EXPECT_TRUE(volume->Window()->IsWindowVisible());
    point_at(*main, 100, 100);
    EXPECT_TRUE(pump_until([&] { return !volume->Window()->IsWindowVisible(); }));

    const std::unique_ptr<ILogoffPanel> logoff = factories.logoff();
    ASSERT_TRUE(logoff->Create(main.get()));
    logoff->MoveTo(500, 40);
    // No auto-hide is started here, so the panel can wait for the click although the pointer rests
    // elsewhere.
    logoff->Show(true);
    EXPECT_TRUE(same(screen_rect(*logoff->Window()), CRect(500, 40, 580, 70)));
    click(*logoff->Window(), 40, 15);

    const std::unique_ptr<ICtrlStrip> strip = factories.ctrlStrip();
    ASSERT_TRUE(strip->Create(main.get()));
    strip->PlaceAt(721, 50, 540);
    EXPECT_TRUE(same(screen_rect(*strip->Window()), CRect(705, 280, 721, 360)));
    EXPECT_FALSE(strip->RightAreaShown());
    click(*strip->Window(), 8, 40);
    EXPECT_TRUE(strip->RightAreaShown());

    // The order follows the steps above: the second row, the panel that started muted, the log-off
    // and the strip's toggle.
    EXPECT_EQ(main->notices, (std::vector<notice>{{WM_ACTIVITY_SELECTED, 1}, {WM_MIC_MUTE, 1}, {WM_LOGOFF, 1}, {WM_CTRL_PANEL, 1}}));
}

TEST_F(PopupPanels, ControlStripHandleOutlivesOrEndsTheStrip) {
    // The strip frees itself with its window while the factory's handle has an owner of its own,
    // so the three orders in which the two can end are tried in turn.
    PanelFactories factories;
    AddPopupPanelFactories(factories);
    // Never made: the handle frees the strip.
    factories.ctrlStrip().reset();
    // Released first: the strip goes with its window.
    std::unique_ptr<ICtrlStrip> strip = factories.ctrlStrip();
    ASSERT_TRUE(strip->Create(main.get()));
    // A copy of the window's handle is taken first, since the strip cannot be asked once it has
    // been released.
    const HWND first = strip->Window()->m_hWnd;
    strip.reset();
    EXPECT_FALSE(win::is_window(first));
    // Destroyed with the main window: the handle reaches nothing and deletes nothing again.
    strip = factories.ctrlStrip();
    ASSERT_TRUE(strip->Create(main.get()));
    main->DestroyWindow();
    pump();
    // The handle notices that its strip has gone. The calls that follow do nothing or answer with
    // false and zero instead of reaching the deleted object.
    EXPECT_EQ(strip->Window(), nullptr);
    strip->PlaceAt(721, 50, 540);
    strip->Show(true);
    EXPECT_FALSE(strip->RightAreaShown());
    EXPECT_EQ(strip->Size().cx, 0);
    strip.reset();
}

// A skin without the pictures --------------------------------------------------------------------

TEST_F(PopupPanels, MissingSkinPicturesLeaveEmptyPanelsThatStillWork) {
    // Panels take their size from their pictures, so with an empty folder they shrink to nothing.
    // Their rows, values and notices must keep working all the same.
    const std::filesystem::path empty = std::filesystem::temp_directory_path() / "popup_panels_no_skin";
    std::filesystem::create_directories(empty);
    SetSkinFolder(empty.string());

    const SessionActivity a = activity(L"甲");
    const std::vector<const SessionActivity*> list = {&a};
    CActivePanel active;
    ASSERT_TRUE(active.Create(main.get()));
    active.ShowList(200, 100, kButtonHeight, &list);
    pump();
    // The row exists although it has no size, so the count is still 1 while the panel is an empty
    // rectangle at its usual corner.
    EXPECT_EQ(active.RowCount(), 1);
    EXPECT_TRUE(same(screen_rect(active), CRect(210, 100, 210, 100)));
    // Where the button's area would be, but a panel of zero width makes that area empty too, so
    // the tick hides it.
    point_at(*main, 210, 90);
    tick(active);
    EXPECT_FALSE(active.IsWindowVisible());

    AudioRig rig;
    CVolPanel volume(kVolumeMicrophone, WM_MIC_MUTE);
    volume.SetAudioEngine(&rig.engine);
    ASSERT_TRUE(volume.Create(main.get()));
    volume.PopUpAbove(400, 300, 30);
    pump();
    volume.UpdateWindow();
    EXPECT_EQ(volume.Volume(), 50);
    // Sent straight to the panel's window rather than as a pointer event. The icon's place answers
    // without any picture to show it.
    volume.SendMessage(win::WM_LBUTTONDOWN, 0, win::make_lparam(12, 140));  // the mute icon's place
    pump();
    EXPECT_TRUE(volume.Muted());
    EXPECT_EQ(rig.engine.micGain.load(), 0.0f);

    CLogoffPanel logoff;
    ASSERT_TRUE(logoff.Create(main.get()));
    // An empty rectangle at the origin, widened by the five pixels that the log-off panel allows
    // on each side.
    EXPECT_TRUE(same(logoff.HoverRect(), CRect(-5, -5, 5, 5)));

    auto* strip = new CCtrlPanel;
    ASSERT_TRUE(strip->Create(main.get()));
    // With no width to subtract, the left edge falls on the right one at 721.
    EXPECT_TRUE(same(screen_rect(*strip), CRect(721, 30, 721, 30)));
    strip->DestroyWindow();

    EXPECT_EQ(main->notices, (std::vector<notice>{{WM_MIC_MUTE, 1}}));
    std::filesystem::remove_all(empty);
}

}  // namespace
