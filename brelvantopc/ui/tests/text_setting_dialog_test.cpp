// The text dialog, headless: run modally and driven by a timer of the test's main window, with
// pointer, keys and input-method text delivered as a user's; its factory adapter, the existing-layer
// edit, and the main window's text command over the program's layer factory.
#include "brelvantopc/ui/text_setting_dialog.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "brelvantopc/core/scene_layer_factory.h"
#include "brelvantopc/core/text_layers.h"
#include "brelvantopc/tests/config_fixture.h"
#include "brelvantopc/tests/device_fakes.h"
#include "brelvantopc/tests/scene_fakes.h"
#include "brelvantopc/ui/list_panel.h"
#include "brelvantopc/ui/main_window.h"
#include "brelvantopc/ui/skin_art.h"
#include "brelvantopc/ui/tests/main_window_fakes.h"
#include "brelvantopc/ui/tests/message_pump.h"
#include "brelvantopc/ui/text_dialog_factory.h"
#include "platform/text/wide_text.h"
#include "platform/window/headless.h"
#include "tests/support/eventually.h"

namespace {

namespace win = platform::window;
using brelvantopc::ui::CListPanel;

// Button ids inside a group are consecutive and the offset from the first id is the value handed
// back, so this fourth speed button stands for speed 3.
constexpr UINT kFast = IDC_TXT_SPEED_NONE + 3;
// The fourth direction button, which hands back direction 3.
constexpr UINT kBottomUp = IDC_TXT_DIRECTION_L2R + 3;

// A dialog step: acts on the dialog on top and answers true when done; asked again at the next tick
// until then.
using step = std::function<bool(CTxtSettingDlg&)>;

// The text dialog the user works in: the focus window's top-level or one of its owners (the
// colour picker and the drop-down are owned by the dialog).
CTxtSettingDlg* dialog_on_top() {
    // The picker and the drop-down are top-level windows of other classes, so the cast fails for
    // them and the walk goes on to their owner. It ends at handle 0.
    for (HWND h = win::get_toplevel(win::get_focus()); h != 0; h = win::get_parent(h))
        if (auto* dialog = dynamic_cast<CTxtSettingDlg*>(CWnd::FromHandle(h))) return dialog;
    // Null when the focus is in none of the dialog's windows; OnTimer then leaves the current step
    // waiting.
    return nullptr;
}

// The window the dialogs are owned by; its timer runs the steps against the modal dialog, one per
// tick. A step left undone for 10 s ends the dialog with -2.
class MainWindow : public CWnd {
public:
    // The skin folder is set before any dialog exists, because the dialog takes its pictures and
    // its whole layout from there. The window covers 100..900 by 80..680, and the tests of
    // centring compute their expected places from that rectangle.
    MainWindow() {
        SetSkinFolder(SKIN_FOLDER);
        CreateEx(0, "AfxWnd", L"main", win::WS_POPUP | win::WS_VISIBLE, RECT{100, 80, 900, 680}, static_cast<CWnd*>(nullptr), 0);
        AfxSetMainWnd(this);
    }
    // The global main window is cleared first, so that nothing asking for it during the
    // destruction gets a window that is going away.
    ~MainWindow() override {
        AfxSetMainWnd(nullptr);
        DestroyWindow();
    }

    // Starts a fresh script: last_ is dropped because it may point to the dialog of an earlier
    // run, which need not exist any more.
    void Script(std::vector<step> steps) {
        last_ = nullptr;
        steps_ = std::move(steps);
        next_ = 0;
        started_ = std::chrono::steady_clock::now();
        SetTimer(1, 10);
    }
    // Runs `modal` (which shows the dialog) with the steps; the steps left undone afterwards.
    std::size_t Run(const std::function<void()>& modal, std::vector<step> steps) {
        // The steps and the timer have to be ready before the modal call, which returns only when
        // the dialog has ended; the ticks arrive through the dialog's own message loop.
        Script(std::move(steps));
        modal();
        KillTimer(1);
        // Zero also follows a timeout, since OnTimer then skips to the end of the script; the
        // timeout itself is reported there as a failure. A larger number means the dialog ended
        // before the script did.
        return steps_.size() - next_;
    }

protected:
    void OnTimer(UINT_PTR) override {
        // The timer keeps ticking after the last step until Run kills it, so a finished script
        // must be a no-op here.
        if (next_ >= steps_.size()) return;
        // Without the keyboard in the dialog the steps wait, as a user would be stuck.
        CTxtSettingDlg* dialog = dialog_on_top();
        // Remembered so that a timeout can still end the dialog when the focus has left it and
        // dialog_on_top() finds nothing.
        if (dialog != nullptr) last_ = dialog;
        // At most one step runs per tick, so the modal loop gets control back between two steps
        // and can handle what the first one caused. A step answering false keeps next_ where it is
        // and is asked again.
        if (dialog != nullptr && steps_[next_](*dialog)) {
            ++next_;
            // The ten seconds count for each step anew, not for the script as a whole.
            started_ = std::chrono::steady_clock::now();
        } else if (std::chrono::steady_clock::now() - started_ > std::chrono::seconds(10)) {
            ADD_FAILURE() << "step " << next_ << " was not done in time" << (dialog == nullptr ? " (no focus in the dialog)" : "");
            // Skipping to the end keeps the remaining steps from running against a dialog that is
            // being ended.
            next_ = steps_.size();
            // Without this the modal call would never return and the test would hang. The result
            // -2 is neither IDOK nor IDCANCEL, so a test comparing the result fails as well.
            if (last_ != nullptr && last_->IsWindow()) last_->EndDialog(-2);
        }
    }

private:
    std::vector<step> steps_;
    std::size_t next_ = 0;
    std::chrono::steady_clock::time_point started_;
    CTxtSettingDlg* last_ = nullptr;
};

// The position is in client coordinates of the window given, which may be the dialog, the
// drop-down or the colour picker. The move comes first, as with a real pointer, which is over a
// button before it presses it.
void click_at(HWND toplevel, int x, int y) {
    win::deliver_mouse(toplevel, {win::mouse_action::move, win::mouse_button::none, x, y});
    win::deliver_mouse(toplevel, {win::mouse_action::press, win::mouse_button::left, x, y});
    win::deliver_mouse(toplevel, {win::mouse_action::release, win::mouse_button::left, x, y});
}

// The control's rectangle in the dialog's client coordinates, the same ones click_at and the
// layout constants use.
CRect control_rect(CTxtSettingDlg& dialog, UINT id) {
    CRect r;
    dialog.GetDlgItem(int(id))->GetWindowRect(&r);
    dialog.ScreenToClient(&r);
    return r;
}

// Clicks the middle of the control, looked up when the step runs because the layout exists only
// then. The colour button at 120..142 by 130..152, for example, is hit at (131, 141).
step click(UINT id) {
    return [id](CTxtSettingDlg& dialog) {
        const CRect r = control_rect(dialog, id);
        click_at(dialog.m_hWnd, (r.left + r.right) / 2, (r.top + r.bottom) / 2);
        return true;
    };
}

// A full key stroke, down and up, given to the dialog's window rather than to a control; which
// control reacts depends on the focus at that moment.
step press(unsigned vk) {
    return [vk](CTxtSettingDlg& dialog) {
        win::deliver_key(dialog.m_hWnd, {true, vk});
        win::deliver_key(dialog.m_hWnd, {false, vk});
        return true;
    };
}

// Delivers finished text as an input method commits it, without single key strokes, so Chinese
// text works the same way as Latin.
step type(const std::string& utf8) {
    return [utf8](CTxtSettingDlg& dialog) {
        win::deliver_text(dialog.m_hWnd, utf8);
        return true;
    };
}

// Returns the condition unchanged, since a step answering false is already repeated at the next
// tick; the name only makes a wait readable in a script.
step until(std::function<bool(CTxtSettingDlg&)> condition) { return condition; }

// Counts as done whatever the expectations find. A failed one is recorded, and the script still
// goes on to the step that closes the dialog, so the modal call returns.
step check(std::function<void(CTxtSettingDlg&)> expectations) {
    return [expectations](CTxtSettingDlg& dialog) {
        expectations(dialog);
        return true;
    };
}

// Reads the control and not m_strText, which receives typed text only when OK transfers it.
std::wstring edit_text(CTxtSettingDlg& dialog) { return dialog.GetDlgItem(int(IDC_TXT_EDIT))->GetWindowText(); }

// Which buttons of a group of four show as selected, as "1000"-like flags.
std::string selected_of(CTxtSettingDlg& dialog, UINT first) {
    // One character per button in id order: a group set to value 2 gives "0010", and any second
    // '1' would show that an earlier choice was not cleared.
    std::string flags;
    for (UINT id = first; id < first + 4; ++id) flags += dialog.Button(id).m_bSelected ? '1' : '0';
    return flags;
}

// Five characters in id order: bold, italic, underline, strikeout, hollow. Bold and strikeout
// together read "10010".
std::string toggles_of(CTxtSettingDlg& dialog) {
    std::string flags;
    for (UINT id = IDC_TXT_BOLD; id <= IDC_TXT_HOLLOW; ++id) flags += dialog.Button(id).m_bSelected ? '1' : '0';
    return flags;
}

// Null as long as the button has no list panel of this class, so pick_face tests the pointer
// before it asks for visibility.
CListPanel* face_drop_down(CTxtSettingDlg& dialog) { return dynamic_cast<CListPanel*>(dialog.FaceList().ListPanel()); }

// Picks the face row of the font list's drop-down (opened by a press on the button).
std::vector<step> pick_face(int row) {
    // The two waits belong to the pick: clicking before the list is visible would miss it, and
    // going on before it is hidden could send the next click to a dialog that is still covered by
    // the list.
    return {click(IDC_TXT_FACE_LIST),
            until([](CTxtSettingDlg& d) { return face_drop_down(d) != nullptr && face_drop_down(d)->IsWindowVisible(); }),
            [row](CTxtSettingDlg& d) {
                // Rows are as high as the row picture, and the click goes to the middle of one:
                // row 1 is hit one and a half row heights below the top of the list.
                const int rowHeight = SkinPictureSize("facenamelist").cy;
                click_at(face_drop_down(d)->m_hWnd, 20, row * rowHeight + rowHeight / 2);
                return true;
            },
            until([](CTxtSettingDlg& d) { return !face_drop_down(d)->IsWindowVisible(); })};
}

// Strings the parts together in the given order, so that ready-made sequences such as pick_face
// can stand between single steps.
std::vector<step> joined(std::vector<std::vector<step>> parts) {
    std::vector<step> all;
    for (auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// A rectangle as "left,top,right,bottom" and a corner as "x,y", for comparisons with their text.
std::string edges(const CRect& r) {
    return std::to_string(r.left) + "," + std::to_string(r.top) + "," + std::to_string(r.right) + "," + std::to_string(r.bottom);
}
std::string corner(const CRect& r) { return std::to_string(r.left) + "," + std::to_string(r.top); }
std::string xy(int x, int y) { return std::to_string(x) + "," + std::to_string(y); }

// In screen coordinates, unlike control_rect.
CRect window_rect(CWnd& window) {
    CRect r;
    window.GetWindowRect(&r);
    return r;
}

// Each test gets its own main window, created before its body runs and destroyed after it, so no
// focus, timer or script carries over from one test to the next.
class TextDialog : public ::testing::Test {
protected:
    // Runs a new-layer dialog anchored at (640, 700) over `prepare`d values.
    intptr_t Run(CTxtSettingDlg& dialog, std::vector<step> steps) {
        // An anchor of (0, 0) counts as not set. Tests about placement set their own anchor before
        // calling and keep it.
        if (dialog.m_ptAnchor.x == 0 && dialog.m_ptAnchor.y == 0) dialog.m_ptAnchor = CPoint{640, 700};
        intptr_t result = 0;
        // The modal result goes out through the captured variable, because the return value of
        // main.Run is the number of steps left undone. That must be zero, or the dialog ended
        // earlier than the script meant.
        EXPECT_EQ(main.Run([&] { result = dialog.DoModal(); }, std::move(steps)), 0u);
        return result;
    }

    MainWindow main;
};

TEST_F(TextDialog, AValueOutsideAGroupSelectsItsFirstButtonAndIsHandedBackAsZero) {
    // The given numbers lie on both sides of the valid range 0..3: -1 just below, 4 just above and
    // 7 further out all fall back to button 0, while 1 to 3 keep their own button. Speed and
    // direction share one rule, so each row tries both with the same number.
    struct row {
        int given;
        std::string selected;
        int handedBack;
    } rows[] = {{7, "1000", 0}, {-1, "1000", 0}, {4, "1000", 0}, {0, "1000", 0}, {1, "0100", 1}, {2, "0010", 2}, {3, "0001", 3}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.given);
        CTxtSettingDlg dialog(&main);
        dialog.m_nSpeed = r.given;
        dialog.m_nDirection = r.given;
        EXPECT_EQ(Run(dialog, {check([&](CTxtSettingDlg& d) {
                                   EXPECT_EQ(selected_of(d, IDC_TXT_SPEED_NONE), r.selected);
                                   EXPECT_EQ(selected_of(d, IDC_TXT_DIRECTION_L2R), r.selected);
                               }),
                               click(win::IDOK)}),
                  win::IDOK);
        // The correction reaches the dialog's own values and not just the buttons: a given 7 comes
        // back as 0 although nobody clicked a speed.
        EXPECT_EQ(dialog.Style().nMoveSpeed, r.handedBack);
        EXPECT_EQ(dialog.Style().nMoveDirection, r.handedBack);
    }
}

TEST_F(TextDialog, AGroupsButtonSelectsOnlyItselfAndSetsItsValue) {
    CTxtSettingDlg dialog(&main);
    // The values are compared while the dialog is still open, which shows that a click sets them
    // at once and not only on OK.
    EXPECT_EQ(Run(dialog, {click(kFast), click(kBottomUp), check([](CTxtSettingDlg& d) {
                               EXPECT_EQ(selected_of(d, IDC_TXT_SPEED_NONE), "0001");
                               EXPECT_EQ(selected_of(d, IDC_TXT_DIRECTION_L2R), "0001");
                               EXPECT_EQ(d.m_nSpeed, 3);
                               EXPECT_EQ(d.m_nDirection, 3);
                           }),
                           click(IDC_TXT_SPEED_NONE), click(IDC_TXT_DIRECTION_L2R + 2), check([](CTxtSettingDlg& d) {
                               EXPECT_EQ(selected_of(d, IDC_TXT_SPEED_NONE), "1000");
                               EXPECT_EQ(selected_of(d, IDC_TXT_DIRECTION_L2R), "0010");
                           }),
                           click(win::IDOK)}),
              win::IDOK);
    // The second pair of clicks wins: speed went 3 then 0, direction 3 then 2.
    EXPECT_EQ(dialog.Style().nMoveSpeed, 0);
    EXPECT_EQ(dialog.Style().nMoveDirection, 2);
}

TEST_F(TextDialog, TheTogglesShowTheirFlagsInvertOnAClickAndRoundTripIntoTheStyle) {
    // Bold and strikeout are on, the other three flags are off, and the remaining fields differ
    // from zero, so a field dropped on the way through SetStyle and Style would show.
    TxtStyle given;
    given.strFaceName = L"宋体";
    given.rgbColor = 0x123456;
    given.bBold = 1;
    given.bStrikeOut = 1;
    given.nMoveSpeed = 2;
    given.nMoveDirection = 1;

    // Shown and confirmed without a click, the style must come back equal in every field.
    CTxtSettingDlg unchanged(&main);
    unchanged.SetStyle(given);
    EXPECT_EQ(Run(unchanged, {check([](CTxtSettingDlg& d) { EXPECT_EQ(toggles_of(d), "10010"); }), click(win::IDOK)}), win::IDOK);
    EXPECT_EQ(unchanged.Style(), given);

    CTxtSettingDlg clicked(&main);
    clicked.SetStyle(given);
    // From "10010", one click turns bold off and italic and underline on. Hollow is clicked twice
    // and ends where it began, strikeout is left alone, which gives "01110".
    EXPECT_EQ(Run(clicked, {click(IDC_TXT_BOLD), click(IDC_TXT_ITALIC), click(IDC_TXT_UNDERLINE), click(IDC_TXT_HOLLOW),
                            click(IDC_TXT_HOLLOW), check([](CTxtSettingDlg& d) { EXPECT_EQ(toggles_of(d), "01110"); }),
                            click(win::IDOK)}),
              win::IDOK);
    TxtStyle expected = given;
    expected.bBold = 0;
    expected.bItalic = 1;
    expected.bUnderLine = 1;
    EXPECT_EQ(clicked.Style(), expected);
}

TEST_F(TextDialog, AFaceOutsideTheListShowsAndReturnsEmptyUnlessOneIsPicked) {
    // A face comes back only if the list offers it. "Arial" is not among the two entries, so it
    // shows as empty and OK returns empty; picking row 0 replaces it by the first entry. The shown
    // column is the state before the pick.
    struct row {
        const wchar_t* given;
        int pickedRow;  // -1: none
        const wchar_t* shown;
        const wchar_t* handedBack;
    } rows[] = {
        {L"微软雅黑", -1, L"微软雅黑", L"微软雅黑"},
        {L"宋体", -1, L"宋体", L"宋体"},
        {L"Arial", -1, L"", L""},
        {L"", -1, L"", L""},
        {L"Arial", 0, L"", L"宋体"},
        {L"宋体", 1, L"宋体", L"微软雅黑"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(platform::narrow(r.given) + " " + std::to_string(r.pickedRow));
        CTxtSettingDlg dialog(&main);
        dialog.m_strFaceName = r.given;
        // The first step looks at the untouched dialog, so it also proves that the list holds
        // exactly these two faces in this order, on which the row numbers depend.
        std::vector<step> steps{check([&](CTxtSettingDlg& d) {
            EXPECT_EQ(d.FaceList().GetText(), r.shown);
            EXPECT_EQ(d.FaceList().Items(), (std::vector<std::wstring>{L"宋体", L"微软雅黑"}));
        })};
        // The pick goes between the first check and the click on OK.
        if (r.pickedRow >= 0) steps = joined({steps, pick_face(r.pickedRow)});
        steps.push_back(click(win::IDOK));
        EXPECT_EQ(Run(dialog, steps), win::IDOK);
        EXPECT_EQ(dialog.Style().strFaceName, r.handedBack);
    }
}

// The colour picker's entries: the automatic row on top, then the palette in rows of ten.
CPoint automatic_entry() { return CPoint{30, 6}; }
// A point 8 pixels inside the cell, below a margin of 2 and the automatic row, which is kCell + 4
// high. Column 2, row 1 gives x = 2 * kCell + 10 and y = 2 * kCell + 14.
CPoint palette_entry(int column, int row) {
    constexpr int kRowHeight = CMFCColorButton::kCell + 4;
    return CPoint{2 + column * CMFCColorButton::kCell + 8, 2 + kRowHeight + row * CMFCColorButton::kCell + 8};
}

// The steps that open the picker, click the entry and wait until it has closed again. The point is
// in the picker's own client coordinates.
std::vector<step> choose_colour(CPoint entry) {
    // Despite its name this finds the colour button in the dialog; the picker window is asked from
    // that button below.
    auto picker = [](CTxtSettingDlg& d) { return win::get_dlg_item(d.m_hWnd, int(IDC_TXT_COLOR)); };
    // Looked up afresh at each tick, because the picker's handle is nonzero only while it is open.
    // Zero therefore means both not yet open and closed again, and the steps tell the two apart by
    // their order.
    auto handle = [picker](CTxtSettingDlg& d) {
        auto* button = dynamic_cast<CMFCColorButton*>(CWnd::FromHandle(picker(d)));
        return button != nullptr ? button->GetPickerHandle() : HWND(0);
    };
    return {click(IDC_TXT_COLOR), until([handle](CTxtSettingDlg& d) { return handle(d) != 0; }),
            [handle, entry](CTxtSettingDlg& d) {
                click_at(handle(d), entry.x, entry.y);
                return true;
            },
            until([handle](CTxtSettingDlg& d) { return handle(d) == 0; })};
}

TEST_F(TextDialog, TheColourButtonOffersTheAutomaticWhiteAndTenColumnsAndHandsBackTheChoice) {
    CTxtSettingDlg automatic(&main);
    // Starts from red, since a COLORREF keeps red in its lowest byte, so that the white expected
    // at the end can only come from the automatic entry.
    automatic.m_clrText = 0x0000FF;
    EXPECT_EQ(Run(automatic, joined({{check([](CTxtSettingDlg& d) {
                                          auto* button = dynamic_cast<CMFCColorButton*>(d.GetDlgItem(int(IDC_TXT_COLOR)));
                                          ASSERT_NE(button, nullptr);
                                          EXPECT_EQ(button->GetColor(), 0x0000FFu);
                                          EXPECT_EQ(button->GetAutomaticColor(), 0xFFFFFFu);
                                      })},
                                      choose_colour(automatic_entry()),
                                      {click(win::IDOK)}})),
              win::IDOK);
    EXPECT_EQ(automatic.Style().rgbColor, 0xFFFFFFu);

    // The third cell of the second row is the 13th colour only with ten columns.
    CTxtSettingDlg palette(&main);
    // Filled inside the running dialog, because the button that owns the palette is attached only
    // then; compared after the dialog has ended.
    std::vector<COLORREF> colours;
    EXPECT_EQ(Run(palette, joined({{check([&](CTxtSettingDlg& d) {
                                        colours = dynamic_cast<CMFCColorButton*>(d.GetDlgItem(int(IDC_TXT_COLOR)))->GetPalette();
                                    })},
                                    choose_colour(palette_entry(2, 1)),
                                    {click(win::IDOK)}})),
              win::IDOK);
    // Guards the index below: with cells counted from zero, column 2 of row 1 is 1 * 10 + 2 = 12.
    ASSERT_GT(colours.size(), 12u);
    EXPECT_EQ(palette.Style().rgbColor, colours[12]);
}

TEST_F(TextDialog, ANewLayersDialogStandsCentredAboveItsAnchorAnExistingOneOnTheMainWindowBothOnTheScreen) {
    const SIZE bg = SkinPictureSize("font_bg");
    // With a background of no size the places below would say nothing about the picture.
    ASSERT_GT(bg.cx, 0);
    const CRect mainRect = window_rect(main);
    // The window is two pixels larger than the picture, hence the 1 and 2 in the expected corners.
    // The second row keeps the anchor of the first and must ignore it, since the layer exists. The
    // last two anchors would push the window over an edge of the 1920 by 1080 screen, so it is
    // moved back until it fits whole.
    struct row {
        const char* name;
        CPoint anchor;
        bool existing;
        CPoint at;
    } rows[] = {
        {"anchored", {640, 700}, false, {640 - bg.cx / 2 - 1, 700 - bg.cy - 5}},
        {"centred on the main window", {640, 700}, true,
         {mainRect.left + (mainRect.right - bg.cx - mainRect.left) / 2 - 1, mainRect.top + (mainRect.bottom - bg.cy - mainRect.top) / 2 - 1}},
        {"anchored near the top-left corner", {20, 40}, false, {0, 0}},
        {"anchored near the bottom-right corner", {1915, 1300}, false, {1920 - bg.cx - 2, 1080 - bg.cy - 2}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        CTxtSettingDlg dialog(&main);
        dialog.m_ptAnchor = r.anchor;
        dialog.m_bExistingLayer = r.existing;
        // The place is read from inside the running dialog, after it has been shown; Escape then
        // ends it.
        EXPECT_EQ(Run(dialog, {check([&](CTxtSettingDlg& d) {
                                   const CRect shown = window_rect(d);
                                   EXPECT_EQ(shown.left, r.at.x);
                                   EXPECT_EQ(shown.top, r.at.y);
                                   EXPECT_EQ(shown.Width(), bg.cx + 2);
                                   EXPECT_EQ(shown.Height(), bg.cy + 2);
                               }),
                               press(win::VK_ESCAPE)}),
                  win::IDCANCEL);
    }
}

TEST_F(TextDialog, TheLayoutFollowsThePictureSizes) {
    // The expectations are computed from the pictures wherever the dialog does so, and are plain
    // numbers only where the dialog uses fixed ones, such as the edit and the colour button.
    const SIZE bg = SkinPictureSize("font_bg");
    const SIZE close = SkinPictureSize("addclose");
    const SIZE bold = SkinPictureSize("bold");
    const SIZE none = SkinPictureSize("none");
    const SIZE l2r = SkinPictureSize("l2r");
    const SIZE ok = SkinPictureSize("ok");
    CTxtSettingDlg dialog(&main);
    Run(dialog, {check([&](CTxtSettingDlg& d) {
                     // The right edge comes to bg.cx + 1, flush with the background picture, which
                     // is drawn one pixel in from the window's corner.
                     EXPECT_EQ(corner(control_rect(d, IDC_TXT_CLOSE)), xy(bg.cx - close.cx + 1, 1));
                     EXPECT_EQ(edges(control_rect(d, IDC_TXT_EDIT)), "20,40,352,116");
                     const SIZE face = SkinPictureSize("facename");
                     EXPECT_EQ(edges(control_rect(d, IDC_TXT_FACE_LIST)), edges(CRect(20, 130, 20 + face.cx, 130 + face.cy)));
                     EXPECT_EQ(edges(control_rect(d, IDC_TXT_COLOR)), "120,130,142,152");
                     EXPECT_EQ(corner(control_rect(d, IDC_TXT_BOLD)), xy(56, 165));
                     EXPECT_EQ(corner(control_rect(d, IDC_TXT_ITALIC)), xy(56 + bold.cx + 4, 165));
                     // Hollow is the fifth toggle, so four picture widths and four gaps lie before
                     // it. Speeds and directions below follow the same rule with three buttons
                     // before the last and gaps of 8 and 7.
                     EXPECT_EQ(corner(control_rect(d, IDC_TXT_HOLLOW)), xy(56 + 4 * (bold.cx + 4), 165));
                     EXPECT_EQ(corner(control_rect(d, IDC_TXT_SPEED_NONE)), xy(78, 188));
                     EXPECT_EQ(corner(control_rect(d, kFast)), xy(78 + 3 * (none.cx + 8), 188));
                     EXPECT_EQ(corner(control_rect(d, IDC_TXT_DIRECTION_L2R)), xy(78, 211));
                     EXPECT_EQ(corner(control_rect(d, kBottomUp)), xy(78 + 3 * (l2r.cx + 7), 211));
                     EXPECT_EQ(corner(control_rect(d, win::IDOK)), xy(110, bg.cy - 31));
                     // Cancel depends on the width of the OK picture: OK starts at 110 and Cancel
                     // at that width plus 122, so 12 pixels stay free between them.
                     EXPECT_EQ(corner(control_rect(d, win::IDCANCEL)), xy(ok.cx + 122, bg.cy - 31));
                 }),
                 press(win::VK_ESCAPE)});
}

TEST_F(TextDialog, TypingStartsInTheTextWhereEnterBreaksTheLineElsewhereEnterIsOkAndTabMovesOn) {
    CTxtSettingDlg dialog(&main);
    dialog.m_strText = L"";
    // The tab order walked here is text, face list, colour, bold. Enter adds "\r\n" while the text
    // has the focus, and ends the dialog with OK once the focus is on the bold button.
    EXPECT_EQ(Run(dialog, {check([](CTxtSettingDlg& d) { EXPECT_EQ(win::get_focus(), d.GetDlgItem(int(IDC_TXT_EDIT))->m_hWnd); }),
                           type("ab"), press(win::VK_RETURN), type("cd"),
                           check([](CTxtSettingDlg& d) {
                               EXPECT_TRUE(d.IsWindowVisible()) << "Enter in the text ended the dialog";
                               EXPECT_EQ(edit_text(d), L"ab\r\ncd");
                           }),
                           press(win::VK_TAB),
                           check([](CTxtSettingDlg& d) { EXPECT_EQ(win::get_focus(), d.GetDlgItem(int(IDC_TXT_FACE_LIST))->m_hWnd); }),
                           press(win::VK_TAB),
                           check([](CTxtSettingDlg& d) { EXPECT_EQ(win::get_focus(), d.GetDlgItem(int(IDC_TXT_COLOR))->m_hWnd); }),
                           press(win::VK_TAB), press(win::VK_SPACE),
                           check([](CTxtSettingDlg& d) { EXPECT_TRUE(d.m_bBold) << "Space on the focused bold toggle"; }),
                           press(win::VK_RETURN)}),
              win::IDOK);
    EXPECT_EQ(dialog.m_strText, L"ab\r\ncd");
}

TEST_F(TextDialog, EscapeTheCloseButtonAndCancelEndWithCancelAndKeepTheText) {
    // The 0 stands for the Escape key; the other two are ids of buttons to click.
    for (UINT way : {0u, IDC_TXT_CLOSE, UINT(win::IDCANCEL)}) {
        SCOPED_TRACE(way);
        CTxtSettingDlg dialog(&main);
        dialog.m_strText = L"原来";
        dialog.m_nSpeed = 1;
        // The character typed and the speed clicked make sure there is something to discard. Only
        // the text is compared afterwards, because a click writes the speed into the dialog object
        // at once, also when Cancel follows.
        EXPECT_EQ(Run(dialog, {check([](CTxtSettingDlg& d) { EXPECT_EQ(edit_text(d), L"原来"); }), type("新"), click(kFast),
                               way == 0 ? press(win::VK_ESCAPE) : click(way)}),
                  win::IDCANCEL);
        EXPECT_EQ(dialog.m_strText, L"原来");
    }
}

TEST_F(TextDialog, ChineseTextComposedThroughTheInputMethodReachesTheFactorysDialog) {
    // Takes the way the main window takes: the dialog is made by the factory entry and used only
    // through ITextDialog, while the steps still find the CTxtSettingDlg inside it by the focus.
    PanelFactories panels;
    AddTextDialogFactory(panels);
    ASSERT_TRUE(panels.textDialog);
    std::unique_ptr<ITextDialog> dialog = panels.textDialog(&main);
    dialog->SetAnchor(500, 600);
    intptr_t result = 0;
    // Calls main.Run directly, because the fixture's Run expects a CTxtSettingDlg and this test
    // holds only the interface.
    const std::size_t left = main.Run([&] { result = dialog->DoModal(); },
                                      {[](CTxtSettingDlg& d) {
                                           // The composition grows in two deliveries, and the
                                           // second replaces the first: the wait below expects
                                           // "huanying" alone.
                                           win::deliver_preedit(d.m_hWnd, "huan", 4);
                                           win::deliver_preedit(d.m_hWnd, "huanying", 8);
                                           return true;
                                       },
                                       until([](CTxtSettingDlg& d) { return win::preedit_text(d.m_hWnd) == "huanying"; }),
                                       check([](CTxtSettingDlg& d) { EXPECT_EQ(edit_text(d), L"") << "the preedit entered the text"; }),
                                       [](CTxtSettingDlg& d) {
                                           // The committed text comes first, then an empty preedit
                                           // that ends the composition.
                                           win::deliver_text(d.m_hWnd, "欢迎");
                                           win::deliver_preedit(d.m_hWnd, "", 0);
                                           return true;
                                       },
                                       until([](CTxtSettingDlg& d) { return edit_text(d) == L"欢迎"; }), click(kFast),
                                       click(IDC_TXT_ITALIC), click(win::IDOK)});
    EXPECT_EQ(left, 0u);
    ASSERT_EQ(result, win::IDOK);
    EXPECT_EQ(dialog->Text(), L"欢迎");
    const TxtStyle style = dialog->Style();
    // Nothing set a face or a colour here, so these are the defaults of a new dialog; the italic
    // flag and the speed come from the clicks.
    EXPECT_EQ(style.strFaceName, L"微软雅黑");
    EXPECT_EQ(style.rgbColor, 0xFFFFFFu);
    EXPECT_EQ(style.bItalic, 1);
    EXPECT_EQ(style.nMoveSpeed, 3);
}

// One run ends with OK and a second with Escape, both starting from the same unchanged settings.
TEST_F(TextDialog, EditingAnExistingLayerPrefillsCentresAndAnswersOnlyOnOk) {
    TextLayerSettings current{L"旧文字", {}};
    current.style.strFaceName = L"宋体";
    current.style.rgbColor = 0x00FF00;
    current.style.bUnderLine = 1;
    current.style.nMoveSpeed = 1;
    current.style.nMoveDirection = 3;
    const SIZE bg = SkinPictureSize("font_bg");
    const CRect mainRect = window_rect(main);

    std::optional<TextLayerSettings> answer;
    EXPECT_EQ(main.Run([&] { answer = EditTextSettings(&main, current); },
                       {check([&](CTxtSettingDlg& d) {
                            EXPECT_EQ(edit_text(d), L"旧文字");
                            EXPECT_EQ(d.FaceList().GetText(), L"宋体");
                            EXPECT_EQ(toggles_of(d), "00100");
                            EXPECT_EQ(selected_of(d, IDC_TXT_SPEED_NONE), "0100");
                            EXPECT_EQ(selected_of(d, IDC_TXT_DIRECTION_L2R), "0001");
                            EXPECT_EQ(window_rect(d).left, mainRect.left + (mainRect.right - bg.cx - mainRect.left) / 2 - 1);
                        }),
                        type("新"), click(IDC_TXT_BOLD), click(win::IDOK)}),
              0u);
    ASSERT_TRUE(answer.has_value());
    // The new character stands at the end because the caret starts behind the existing text.
    EXPECT_EQ(answer->text, L"旧文字新");
    TxtStyle expected = current.style;
    expected.bBold = 1;
    EXPECT_EQ(answer->style, expected);

    // The optional still holds the first answer here, so it ends up empty only if the cancelled
    // run really returns nothing.
    EXPECT_EQ(main.Run([&] { answer = EditTextSettings(&main, current); }, {type("x"), press(win::VK_ESCAPE)}), 0u);
    EXPECT_FALSE(answer.has_value());
}

// ---- through the main window ---------------------------------------------------------------

using namespace main_window_testing;

// The main window over fakes, the program's layer factory and text dialog.
struct TextCommandRig {
    // The environment variable is set before the configuration is loaded and the window is built,
    // so that whatever reads it during either step finds it.
    TextCommandRig() {
        setenv("BRELVANTO_VIRTUAL_DEVICES", "1", 1);
        config = folder.load();
        MainWindowParts parts;
        parts.config = config.get();
        parts.session = std::make_shared<FakeSession>(log);
        parts.programFolder = platform::widen(PROGRAM_FOLDER);
        // Plain pointers into this rig: the device fakes must outlive the window that receives
        // them.
        parts.deviceSeams.pellucor = &pellucor;
        parts.deviceSeams.sysfsRoot = sysfs.root();
        parts.deviceSeams.listNames = [] { return std::vector<std::string>{}; };
        // The program's own layer factory and not a fake, so the test can look at a real CTxtLayer
        // in the end.
        parts.layerFactory = std::make_shared<CSceneLayerFactory>();
        parts.makeLiveEngine = [this](win::handle) { return std::make_unique<FakeLiveEngine>(log); };
        parts.panels = panels.Factories(log);
        parts.panels.preview = [](CWnd*) { return std::make_unique<recording_preview>(); };
        // Has to come after the panels are assigned from the fakes, since that assignment replaces
        // the whole set and would drop the dialog entry made here.
        AddTextDialogFactory(parts.panels);
        parts.showMessage = [](const std::wstring&, bool) { return true; };
        window = std::make_unique<CBrelvantoPCDlg>(std::move(parts));
        // Kept as a flag for the test to assert on, as a constructor has no result to return.
        created = window->Create(IDD_MAIN_DLG) != 0;
    }
    // The window goes first, while the log, configuration and fakes it uses still exist; the
    // variable is removed last so that it does not reach other tests.
    ~TextCommandRig() {
        if (window->IsWindow()) window->DestroyWindow();
        window.reset();
        unsetenv("BRELVANTO_VIRTUAL_DEVICES");
    }

    // Declared before the window, and therefore destroyed after it, like the other members the
    // window refers to.
    std::shared_ptr<Log> log = std::make_shared<Log>();
    config_testing::ConfigFolder folder;
    std::unique_ptr<CConfig> config;
    recording_pellucor pellucor;
    fake_sysfs sysfs;
    FakePanels panels;
    std::unique_ptr<CBrelvantoPCDlg> window;
    bool created = false;
};

TEST_F(TextDialog, TheMainWindowsTextCommandAddsATextLayerWithTheTextAndStyleOfTheDialog) {
    TextCommandRig rig;
    ASSERT_TRUE(rig.created);
    // The rows panel is a fake made on behalf of the window; without it the insertions below could
    // not be seen.
    ASSERT_NE(rig.panels.rows, nullptr);

    // Cancel adds nothing.
    EXPECT_EQ(main.Run([&] { rig.window->OnAddText(); }, {type("不要"), click(win::IDCANCEL)}), 0u);
    EXPECT_TRUE(rig.panels.rows->inserted.empty());

    // Sets one value of each kind: text, a toggle, speed 3, direction 1 and the first face, so
    // that each must find its way from the dialog into the layer.
    EXPECT_EQ(main.Run([&] { rig.window->OnAddText(); },
                       joined({{type("欢迎光临"), click(IDC_TXT_BOLD), click(kFast), click(IDC_TXT_DIRECTION_L2R + 1)},
                               pick_face(0),
                               {click(win::IDOK)}})),
              0u);
    // An assertion and not an expectation, because front() on an empty list would be undefined.
    ASSERT_EQ(rig.panels.rows->inserted.size(), 1u);
    LayerNode* node = rig.panels.rows->inserted.front();
    EXPECT_EQ(node->kind, LAYER_KIND_TEXT);
    TxtStyle expected;
    expected.strFaceName = L"宋体";
    expected.rgbColor = 0xFFFFFF;
    expected.bBold = 1;
    expected.nMoveSpeed = 3;
    expected.nMoveDirection = 1;
    WithNodeLayer(*rig.window->Compositor(), node, [&](CBaseLayer& layer) {
        auto* text = dynamic_cast<CTxtLayer*>(&layer);
        // Leaves only the lambda when it fails, which is enough to keep the null pointer from
        // being used below.
        ASSERT_NE(text, nullptr);
        // The layer takes its name from the text typed.
        EXPECT_EQ(text->name, L"欢迎光临");
        EXPECT_EQ(text->Style(), expected);
    });
}

}  // namespace
