/*
 * Tests the message box, the exit dialog, the message-draining helper and the layered menu windows
 * on a headless window system. A modal dialog blocks its caller, so a test first hands its steps
 * to the main window, whose timer then plays them from inside the dialog's own message loop until
 * one of them closes it. Layout and picture tests create the dialog modeless instead, paint it at
 * once and compare rectangles and pixels in its client coordinates. The skin folder is set before
 * a dialog is made, because the expected positions derive from the sizes of the skin's pictures.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "brelvantopc/ui/exit_dialog.h"
#include "brelvantopc/ui/message_box.h"
#include "brelvantopc/ui/skin_art.h"
#include "brelvantopc/ui/tests/shown_pictures.h"
#include "brelvantopc/ui/window_helpers.h"
#include "platform/window/headless.h"

namespace {

namespace win = platform::window;
namespace gdi = platform::gdi;

// A COLORREF keeps red in its lowest byte and ARGB keeps blue there, so the outer bytes swap: red
// CA, green C9 and blue C8 give FFCAC9C8 once the opaque alpha is added.
constexpr std::uint32_t kTextArgb = 0xFFCAC9C8;  // COLORREF 0xC8C9CA

using shown_pictures::rgb;
using shown_pictures::seen;

// Dispatches what is waiting until `done` holds or a second has passed.
template <typename Predicate>
bool pump_until(Predicate done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    // The condition is tested before the clock, so one that already holds returns true without
    // dispatching anything.
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        DrainThreadMessages();
    }
    return true;
}

// The main window the dialogs are owned by. Its timer runs the steps a test gives against the
// modal dialog on top (the focused window's top-level), one step per tick.
class MainWindow : public CWnd {
public:
    using step = std::function<void(HWND dialog)>;

    MainWindow() {
        // The skin folder comes first, because the dialogs a test opens over this window take
        // their pictures from it.
        SetSkinFolder(SKIN_FOLDER);
        CreateEx(0, "AfxWnd", L"main", win::WS_POPUP | win::WS_VISIBLE, RECT{0, 0, 800, 600}, static_cast<CWnd*>(nullptr), 0);
        AfxSetMainWnd(this);
    }
    // Unregisters the window, so that the next test does not find a pointer to a destroyed object.
    ~MainWindow() override { AfxSetMainWnd(nullptr); }

    // Must be called before the modal call, which returns only after a step has closed the dialog.
    // Starting again at step 0 lets one window serve several cases in a loop.
    void Script(std::vector<step> steps) {
        steps_ = std::move(steps);
        next_ = 0;
        SetTimer(1, 10);
    }

protected:
    void OnTimer(UINT_PTR) override {
        const HWND dialog = win::get_toplevel(win::get_focus());
        // With no focus yet, or with the focus still on the main window, the tick does nothing and
        // the timer goes on, so the steps wait until the dialog is up.
        if (dialog == 0 || dialog == m_hWnd) return;
        // The index moves on before the step runs, so a tick that arrives while the step is still
        // busy cannot play it twice.
        if (next_ < steps_.size()) steps_[next_++](dialog);
        // Stops in the same tick as the last step; later ticks would find nothing to play.
        if (next_ == steps_.size()) KillTimer(1);
    }

private:
    std::vector<step> steps_;
    std::size_t next_ = 0;
};

// The control's place in the dialog's client coordinates, which are also those the mouse events
// below take. It goes through screen coordinates, since GetWindowRect answers in those. The id
// must belong to a control of the dialog.
CRect control_rect(HWND dialog, UINT id) {
    CRect r;
    CWnd* control = CWnd::FromHandle(win::get_dlg_item(dialog, int(id)));
    control->GetWindowRect(&r);
    CWnd::FromHandle(dialog)->ScreenToClient(&r);
    return r;
}

// Which of the candidate pictures a control of the dialog shows.
seen shown_in(HWND dialog, UINT id, const std::vector<std::wstring>& candidates) {
    return shown_pictures::what_is_shown(dialog, control_rect(dialog, id), candidates, brelvantopc::ui::SkinFile);
}

// Only builds the step. The rectangle is looked up when the step runs, because the dialog does not
// exist yet when a script is written. The move comes before the press, as it would from a real
// pointer, and all three events hit the control's centre.
MainWindow::step click(UINT id) {
    return [id](HWND dialog) {
        const CRect r = control_rect(dialog, id);
        const int x = (r.left + r.right) / 2;
        const int y = (r.top + r.bottom) / 2;
        win::deliver_mouse(dialog, {win::mouse_action::move, win::mouse_button::none, x, y});
        win::deliver_mouse(dialog, {win::mouse_action::press, win::mouse_button::left, x, y});
        win::deliver_mouse(dialog, {win::mouse_action::release, win::mouse_button::left, x, y});
    };
}

// A full key stroke, down and then up, delivered to the dialog rather than to a particular
// control.
MainWindow::step press(unsigned vk) {
    return [vk](HWND dialog) {
        win::deliver_key(dialog, {true, vk});
        win::deliver_key(dialog, {false, vk});
    };
}

MainWindow::step wm_close() {
    return [](HWND dialog) { win::deliver_close(dialog); };
}

// A message box shown modeless, painted, for its layout and its picture.
struct ShownBox {
    // The message is set before Create, so the layout that the tests read right afterwards already
    // fits the text.
    explicit ShownBox(MainWindow& main, const std::wstring& text, bool withCancel) {
        box.SetMessage(text, withCancel);
        EXPECT_TRUE(box.Create(IDD_MSG_PANEL, &main));
        // Nothing here runs a message loop, so the box and its children are painted within this
        // call; otherwise there would be no finished picture to read.
        box.RedrawWindow(nullptr, nullptr, win::RDW_INVALIDATE | win::RDW_ERASE | win::RDW_ALLCHILDREN | win::RDW_UPDATENOW);
    }
    ~ShownBox() { box.DestroyWindow(); }
    CRect client() const {
        CRect r;
        box.GetClientRect(&r);
        return r;
    }
    CRect item(UINT id) const { return control_rect(box.m_hWnd, id); }
    // Looks for a pixel of exactly the text colour in the rows from top up to, but not including,
    // bottom, across the whole width. Blended pixels at the edge of a letter do not count.
    bool text_drawn_in(int top, int bottom) const {
        const win::headless_presenter::picture shown = win::headless().shown(box.m_hWnd);
        for (int y = top; y < bottom; ++y)
            for (int x = 0; x < shown.width; ++x)
                if (shown.at(x, y) == kTextArgb) return true;
        return false;
    }
    CMsgPanel box;
};

// The height of a line in the box's font.
int line_height(HFONT font) {
    // Measures in a memory DC of its own, so the box's window is not touched. The stock font is
    // selected back before the DC is deleted, which leaves the box's font selected nowhere.
    CDC dc(gdi::CreateCompatibleDC(nullptr));
    gdi::SelectObject(dc.m_hDC, font);
    const int height = dc.GetTextExtent(L"M").cy;
    gdi::SelectObject(dc.m_hDC, gdi::font_object::stock());
    gdi::DeleteDC(dc.m_hDC);
    return height;
}

TEST(MessageBox, AShortTextIsCentredWithItsIconAndShownAsGiven) {
    MainWindow main;
    const SIZE background = SkinPictureSize("msg_bg");
    const SIZE icon = SkinPictureSize("warning");
    ASSERT_GT(background.cx, 0);
    // The percent signs would be changed or swallowed if the text were ever used as a format
    // string.
    const std::wstring text = L"100% %s%d%n";
    ShownBox shown(main, text, false);
    const CRect textRect = shown.item(IDC_MSG_TEXT);
    EXPECT_EQ(shown.box.GetDlgItem(int(IDC_MSG_TEXT))->GetWindowText(), text);
    // 15 is the left margin that wrapped texts start at; a text short enough for one line has its
    // icon further in.
    EXPECT_GT(shown.box.IconX(), 15);
    EXPECT_EQ(textRect.left, shown.box.IconX() + icon.cx);
    // Icon and text together are centred in the background.
    EXPECT_NEAR(shown.box.IconX(), background.cx - textRect.right, 1);
    // The text area covers rows 50 to 89, which is the range searched for text colour below.
    EXPECT_EQ(textRect.top, 50);
    EXPECT_EQ(textRect.Height(), 40);
    EXPECT_EQ(shown.client().Width(), background.cx + 2);
    EXPECT_EQ(shown.client().Height(), background.cy + 2);
    EXPECT_TRUE(shown.text_drawn_in(50, 90));
    // The box is slightly see-through: 200 out of 255.
    EXPECT_EQ(win::headless().state(shown.box.m_hWnd)->opacity, 200);
    // Without Cancel only OK shows, centred, 30 above the bottom of the background.
    EXPECT_FALSE(shown.box.GetDlgItem(win::IDCANCEL)->IsWindowVisible());
    const CRect ok = shown.item(win::IDOK);
    EXPECT_EQ(ok.left, (background.cx - ok.Width()) / 2);
    EXPECT_EQ(ok.top, background.cy - 30);
}

// Compares the layout with the number of lines the box itself chose, so the test does not depend
// on the exact width of the font.
TEST(MessageBox, ALongTextWrapsFromTheLeftAndGrowsTheBoxWhenItNeedsMoreThanTwoLines) {
    MainWindow main;
    const SIZE background = SkinPictureSize("msg_bg");
    const SIZE icon = SkinPictureSize("warning");
    struct wrap_case {
        const char* name;
        std::wstring text;
        bool grows;  // more lines than the 40-pixel box holds
    };
    const std::wstring sentence = L"由于网络连接中断，直播已经停止，请检查网络设置后重新开始直播。";
    for (const wrap_case& c : std::vector<wrap_case>{{"two lines", sentence, false},
                                                     {"several lines", sentence + sentence + sentence, true},
                                                     {"words", L"The connection to the live service was lost while publishing, check it and start again please", false}}) {
        SCOPED_TRACE(c.name);
        ShownBox shown(main, c.text, true);
        const int step = line_height(shown.box.GetFont());
        const CRect textRect = shown.item(IDC_MSG_TEXT);
        const std::wstring wrapped = shown.box.GetDlgItem(int(IDC_MSG_TEXT))->GetWindowText();
        // The box writes its line breaks into the control's text, so the line count is the number
        // of newlines plus one.
        const int lines = 1 + int(std::count(wrapped.begin(), wrapped.end(), L'\n'));
        ASSERT_GE(lines, 2);
        std::wstring unwrapped = wrapped;
        // A break may take the place of a space, so newlines and spaces are dropped from both
        // texts before comparing. What remains must match exactly, which shows that wrapping lost
        // and doubled no character.
        std::erase(unwrapped, L'\n');
        std::wstring spaceless = c.text;
        std::erase(spaceless, L' ');
        std::erase(unwrapped, L' ');
        EXPECT_EQ(unwrapped, spaceless);
        EXPECT_EQ(shown.box.IconX(), 15);
        EXPECT_EQ(textRect.left, icon.cx + 15);
        EXPECT_EQ(textRect.right, background.cx - 15);
        const int extra = std::max(0, lines * step - 40);
        // Checked in one direction only: a case marked as not growing may still get extra height
        // in a tall font, and the checks below follow it.
        if (c.grows) {
            EXPECT_GT(extra, 0);
        }
        EXPECT_EQ(textRect.Height(), 40 + extra);
        EXPECT_EQ(shown.client().Height(), background.cy + 2 + extra);
        // Every line is drawn, the last one too; the buttons sit below the text.
        EXPECT_TRUE(shown.text_drawn_in(50 + (lines - 1) * step, 50 + lines * step));
        const CRect ok = shown.item(win::IDOK);
        const CRect cancel = shown.item(win::IDCANCEL);
        EXPECT_EQ(ok.top, background.cy - 30 + extra);
        EXPECT_GE(ok.top, textRect.bottom);
        EXPECT_EQ(cancel.left, ok.right + 12);
        // The two buttons and the gap of 12 are centred as one block. On a background 300 wide
        // with buttons of 70, OK starts at 74 and Cancel at 156, which leaves 74 on the right too.
        EXPECT_EQ(ok.left, (background.cx - cancel.Width() - ok.Width() - 12) / 2);
    }
}

// Pairs each way of closing the box with its answer. The close button and the window manager's
// close give false even when the box has no Cancel button.
TEST(MessageBox, OkAnswersTrueAndEveryOtherWayOutFalse) {
    MainWindow main;
    struct result_case {
        const char* name;
        bool withCancel;
        std::vector<MainWindow::step> steps;
        bool answer;
    };
    for (const result_case& c : std::vector<result_case>{
             {"enter", false, {press(win::VK_RETURN)}, true},
             {"ok clicked", true, {click(win::IDOK)}, true},
             {"escape", true, {press(win::VK_ESCAPE)}, false},
             {"cancel clicked", true, {click(win::IDCANCEL)}, false},
             {"close clicked", false, {click(IDC_MSG_CLOSE)}, false},
             {"window manager's close", false, {wm_close()}, false}}) {
        SCOPED_TRACE(c.name);
        // The script has to be in place first, because ShowMessageBox does not return until the
        // script has closed the box.
        main.Script(c.steps);
        EXPECT_EQ(ShowMessageBox(L"确认退出？", c.withCancel), c.answer);
        // A modal box disables its owner while it is up; the owner must take input again
        // afterwards.
        EXPECT_TRUE(main.IsWindowEnabled());
    }
}

// DoModal's result and the chosen option are checked separately. Cancelling after picking exit
// still leaves kExit as the choice, so a caller has to look at the result before acting on the
// choice.
TEST(ExitDialog, TheChoiceFollowsTheButtonsAndOnlyOkConfirmsIt) {
    MainWindow main;
    struct exit_case {
        const char* name;
        std::vector<MainWindow::step> steps;
        intptr_t result;
        int choice;
    };
    for (const exit_case& c : std::vector<exit_case>{
             {"confirmed at once", {press(win::VK_RETURN)}, win::IDOK, CExitDlg::kToTray},
             {"exit chosen", {click(IDC_EXIT_QUIT), click(win::IDOK)}, win::IDOK, CExitDlg::kExit},
             {"exit, then tray again", {click(IDC_EXIT_QUIT), click(IDC_EXIT_TRAY), click(win::IDOK)}, win::IDOK, CExitDlg::kToTray},
             {"exit chosen, then cancelled", {click(IDC_EXIT_QUIT), click(win::IDCANCEL)}, win::IDCANCEL, CExitDlg::kExit},
             {"close button", {click(IDC_EXIT_CLOSE)}, win::IDCANCEL, CExitDlg::kToTray},
             {"escape", {press(win::VK_ESCAPE)}, win::IDCANCEL, CExitDlg::kToTray}}) {
        SCOPED_TRACE(c.name);
        main.Script(c.steps);
        // A new dialog for each case, so each one starts from the default choice, kToTray.
        CExitDlg dialog(&main);
        EXPECT_EQ(dialog.DoModal(), c.result);
        EXPECT_EQ(dialog.ExitChoice(), c.choice);
        EXPECT_EQ(dialog.TraySelected(), c.choice == CExitDlg::kToTray);
        EXPECT_EQ(dialog.ExitSelected(), c.choice == CExitDlg::kExit);
    }
}

TEST(ExitDialog, LaysOutItsChoicesAndButtonsOnTheBackground) {
    MainWindow main;
    CExitDlg dialog(&main);
    ASSERT_TRUE(dialog.Create(IDD_EXIT_DLG, &main));
    const SIZE background = SkinPictureSize("exitbg");
    const CRect tray = control_rect(dialog.m_hWnd, IDC_EXIT_TRAY);
    const CRect quit = control_rect(dialog.m_hWnd, IDC_EXIT_QUIT);
    const CRect ok = control_rect(dialog.m_hWnd, win::IDOK);
    const CRect cancel = control_rect(dialog.m_hWnd, win::IDCANCEL);
    const CRect close = control_rect(dialog.m_hWnd, IDC_EXIT_CLOSE);
    EXPECT_EQ(tray.left, 48);
    EXPECT_EQ(tray.top, 76);
    EXPECT_EQ(quit.top, tray.bottom);
    EXPECT_EQ(ok.left, 87);
    EXPECT_EQ(ok.top, background.cy - 31);
    // This is OK's left edge at 87, its width, and a gap of 12, the same gap as in the message
    // box.
    EXPECT_EQ(cancel.left, ok.Width() + 99);
    // One pixel short of the client's right edge, since the client is two pixels wider than the
    // background.
    EXPECT_EQ(close.right, background.cx + 1);
    CRect client;
    dialog.GetClientRect(&client);
    EXPECT_EQ(client.Width(), background.cx + 2);
    EXPECT_EQ(client.Height(), background.cy + 2);
    dialog.DestroyWindow();
}

TEST(MessageBox, ItsButtonsShowTheirPicturesAndOkItsHoverPictureUnderThePointer) {
    MainWindow main;
    ShownBox shown(main, L"确认退出？", true);
    const HWND box = shown.box.m_hWnd;
    // The candidates include the hover picture and the other button's picture, so a mixed-up skin
    // name fails here instead of passing as the nearest match.
    EXPECT_EQ(shown_in(box, win::IDOK, {L"ok", L"ok_o", L"cancel"}).picture, L"ok");
    EXPECT_EQ(shown_in(box, win::IDCANCEL, {L"cancel", L"cancel_o", L"ok"}).picture, L"cancel");
    EXPECT_EQ(shown_in(box, IDC_MSG_CLOSE, {L"msgclose", L"msgclose_o"}).picture, L"msgclose");
    const CRect ok = shown.item(win::IDOK);
    win::deliver_mouse(box, {win::mouse_action::move, win::mouse_button::none, ok.left + 5, ok.top + 5});
    // The hover picture may need several rounds of messages to appear, so the test polls for it
    // instead of reading the picture once.
    EXPECT_TRUE(pump_until([&] { return shown_in(box, win::IDOK, {L"ok", L"ok_o"}).picture == L"ok_o"; }));
    EXPECT_EQ(shown_in(box, win::IDCANCEL, {L"cancel", L"cancel_o"}).picture, L"cancel");
}

TEST(ExitDialog, TheChosenButtonShowsItsPressedPictureInOrangeAndTheOtherItsNormalOneInGrey) {
    MainWindow main;
    CExitDlg dialog(&main);
    ASSERT_TRUE(dialog.Create(IDD_EXIT_DLG, &main));
    const HWND shown = dialog.m_hWnd;
    dialog.RedrawWindow(nullptr, nullptr, win::RDW_INVALIDATE | win::RDW_ERASE | win::RDW_ALLCHILDREN | win::RDW_UPDATENOW);
    EXPECT_EQ(shown_in(shown, win::IDOK, {L"ok", L"ok_o"}).picture, L"ok");
    EXPECT_EQ(shown_in(shown, win::IDCANCEL, {L"cancel", L"cancel_o"}).picture, L"cancel");
    EXPECT_EQ(shown_in(shown, IDC_EXIT_CLOSE, {L"addclose", L"addclose_o"}).picture, L"addclose");
    struct choice_look {
        UINT id;
        std::wstring picture;
        COLORREF text;
    };
    // Checks each option's picture, text colour and text position. An ASSERT that fails in here
    // leaves only this lambda, and the test goes on after the call.
    const auto expect_looks = [&](const std::vector<choice_look>& looks) {
        for (const choice_look& look : looks) {
            SCOPED_TRACE(look.id);
            const std::wstring base = look.id == IDC_EXIT_TRAY ? L"exitmini" : L"exitexit";
            const seen s = shown_in(shown, look.id, {base, base + L"_o", base + L"_d"});
            EXPECT_EQ(s.picture, look.picture);
            // The pixels that differ from the matched picture are grouped by colour, so a single
            // entry means that the text is all there is on top of it.
            ASSERT_EQ(s.other_pixels.size(), 1u);  // the text, in one colour
            EXPECT_EQ(s.other_pixels.begin()->first, rgb(look.text));
            // The text starts 20 pixels in.
            const CRect r = control_rect(shown, look.id);
            const shown_pictures::pixels now = shown_pictures::shown_pixels(shown, r);
            const shown_pictures::pixels picture = shown_pictures::picture_pixels(brelvantopc::ui::SkinFile(look.picture), r.Width(), r.Height());
            // Finds the leftmost column that differs from the bare picture. Index modulo width
            // gives the column: in a control 100 wide, pixel 225 lies in column 25. Starting from
            // the full width means that missing text fails the upper bound below.
            int first_text_column = r.Width();
            for (std::size_t i = 0; i < now.size(); ++i)
                if (now[i] != picture[i]) first_text_column = std::min(first_text_column, int(i % std::size_t(r.Width())));
            EXPECT_GE(first_text_column, 20);
            EXPECT_LT(first_text_column, 30);
        }
    };
    {
        SCOPED_TRACE("tray, as it opens");
        expect_looks({{IDC_EXIT_TRAY, L"exitmini_d", brelvantopc::ui::kOrangeText},
                      {IDC_EXIT_QUIT, L"exitexit", brelvantopc::ui::kGreyText}});
    }
    {
        SCOPED_TRACE("exit clicked");
        // The dialog is modeless here, so the step is called directly with its handle and needs no
        // script.
        click(IDC_EXIT_QUIT)(shown);
        DrainThreadMessages();
        dialog.UpdateWindow();
        EXPECT_EQ(dialog.ExitChoice(), CExitDlg::kExit);
        expect_looks({{IDC_EXIT_TRAY, L"exitmini", brelvantopc::ui::kGreyText},
                      {IDC_EXIT_QUIT, L"exitexit_d", brelvantopc::ui::kOrangeText}});
    }
    dialog.DestroyWindow();
}

// Records what reaches it.
class Recorder : public CWnd {
public:
    // A private message number, used to see the order in which posted messages are handled.
    static constexpr UINT kNote = win::WM_USER + 40;

    Recorder() {
        CreateEx(0, "AfxWnd", L"recorder", win::WS_POPUP | win::WS_VISIBLE, RECT{0, 0, 50, 50}, static_cast<CWnd*>(nullptr), 0);
        OnMessage(kNote, [this](WPARAM w, LPARAM) {
            seen.push_back("note " + std::to_string(w));
            if (w == 2) PostMessage(kNote, 99);  // posted during the drain: left for later
            return LRESULT(0);
        });
    }
    std::vector<std::string> seen;

protected:
    void OnKeyDown(UINT key, UINT, UINT) override { seen.push_back("key " + std::to_string(key)); }
    void OnChar(UINT c, UINT, UINT) override { seen.push_back("char " + std::to_string(c)); }
    void OnTimer(UINT_PTR) override { seen.push_back("timer"); }
    void OnPaint() override {
        // Constructing the paint DC validates the window, as BeginPaint does; without it the
        // window would keep asking to be painted.
        CPaintDC dc(this);
        seen.push_back("paint");
    }
};

TEST(DrainThreadMessages, DispatchesWhatWasQueuedInOrderThenPaintsAndLeavesTheRest) {
    Recorder recorder;
    DrainThreadMessages();  // the first paint of the new window
    recorder.seen.clear();
    recorder.SetTimer(5, 10);
    // Three timer periods pass, so a tick is due before the drain starts. The expected list has no
    // "timer" entry: the drain leaves timers to the caller's loop.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    recorder.PostMessage(Recorder::kNote, 1);
    recorder.PostMessage(win::WM_KEYDOWN, win::VK_RETURN);
    recorder.PostMessage(Recorder::kNote, 3);
    recorder.Invalidate();
    DrainThreadMessages();
    // The character made from the Return key comes before note 3, although note 3 was queued
    // before the key was translated. The paint comes last, after all the posted messages.
    EXPECT_EQ(recorder.seen, (std::vector<std::string>{"note 1", "key 13", "char 13", "note 3", "paint"}));

    // What a handler posts meanwhile waits for the caller's loop, and so does a quit request.
    recorder.seen.clear();
    recorder.PostMessage(Recorder::kNote, 2);
    DrainThreadMessages();
    EXPECT_EQ(recorder.seen, std::vector<std::string>{"note 2"});
    win::post_quit_message(7);
    DrainThreadMessages();
    // The drain delivers note 99, left over from the previous one, but does not consume the quit
    // request. get_message then still finds it and returns false with the exit code 7.
    EXPECT_EQ(recorder.seen, (std::vector<std::string>{"note 2", "note 99"}));
    win::message m;
    EXPECT_FALSE(win::get_message(m));
    EXPECT_EQ(m.wparam, 7);
    recorder.KillTimer(5);
    recorder.DestroyWindow();
}

TEST(LayeredMenus, MenuWindowsBecomeLayeredAtAlpha180) {
    ASSERT_TRUE(InstallLayeredMenus());
    // Installing takes effect once; a repeated call reports false.
    EXPECT_FALSE(InstallLayeredMenus());
    win::create_params p;
    // The window class that Windows uses for its pop-up menus.
    p.class_name = "#32768";
    p.style = win::WS_POPUP | win::WS_VISIBLE;
    p.ex_style = win::WS_EX_WINDOWEDGE | win::WS_EX_DLGMODALFRAME;
    p.width = 120;
    p.height = 80;
    const HWND menu = win::create_window(p);
    ASSERT_NE(menu, HWND(0));
    // Masks the three styles together, so the check shows both that the layered style was added
    // and that the two edge styles were taken away.
    EXPECT_EQ(win::get_ex_style(menu) & (win::WS_EX_WINDOWEDGE | win::WS_EX_DLGMODALFRAME | win::WS_EX_LAYERED), win::WS_EX_LAYERED);
    EXPECT_EQ(win::headless().state(menu)->opacity, kMenuAlpha);
    win::destroy_window(menu);
}

}  // namespace
