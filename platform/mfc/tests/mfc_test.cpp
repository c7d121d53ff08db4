/*
 * Drives dialogs, edits, buttons, list boxes and colour buttons with headless input and checks
 * their state, notifications and drawn pixels. Keys, text and mouse events are queued first and
 * take effect when a message loop runs: the one inside DoModal, or one the test runs itself. Modal
 * tests therefore queue their whole input before DoModal, which does not return until something
 * ends the dialog. The template table, validation reporter, main window, clipboard and chooser
 * answers are shared by the process, so a test sets those it depends on and takes back callbacks
 * that refer to its locals.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/mfc/afxctrl.h"
#include "platform/mfc/afxddx.h"
#include "platform/text/wide_text.h"
#include "platform/window/headless.h"

namespace {

namespace win = platform::window;
namespace gdi = platform::gdi;

constexpr UINT kEditDialog = 9001;
constexpr UINT kAccount = 1001;
constexpr UINT kPassword = 1002;
constexpr UINT kNotes = 1003;
constexpr UINT kBitrate = 1026;

// Called at the start of the tests that need it, so each can run alone; registering the number
// again just replaces the table. The order of the rows is the Tab order the keyboard cases count
// on: account, password, notes, bitrate, OK, Cancel.
void register_tables() {
    RegisterDialogTemplate(kEditDialog, {300, 200, 0, 0, L"Edits", true,
                                         {{kAccount, "Edit", L"", win::WS_TABSTOP, {10, 10, 200, 30}},
                                          {kPassword, "Edit", L"", win::WS_TABSTOP | ES_PASSWORD, {10, 40, 200, 60}},
                                          {kNotes, "Edit", L"", win::WS_TABSTOP | ES_MULTILINE | ES_WANTRETURN, {10, 70, 200, 120}},
                                          {kBitrate, "Edit", L"", win::WS_TABSTOP | ES_NUMBER, {10, 130, 100, 150}},
                                          {win::IDOK, "Button", L"OK", win::WS_TABSTOP, {210, 160, 250, 190}},
                                          {win::IDCANCEL, "Button", L"Cancel", win::WS_TABSTOP, {255, 160, 295, 190}}}});
}

// The main window the dialogs are owned by, and where raw input is handed in.
class MainWindow : public CWnd {
public:
    MainWindow() {
        // The cast names the CWnd* overload of CreateEx rather than the HWND one.
        CreateEx(0, "AfxWnd", L"main", win::WS_POPUP | win::WS_VISIBLE, RECT{0, 0, 640, 480}, static_cast<CWnd*>(nullptr), 0);
        // Must follow CreateEx, because the handle is passed on to the platform at this moment.
        AfxSetMainWnd(this);
    }
    // Runs before the base destructor destroys the window, so the global pointer does not outlive
    // the object.
    ~MainWindow() override { AfxSetMainWnd(nullptr); }
};

// Keeps what a case checks after DoModal has returned, when the controls no longer exist: the
// exchanged texts, the control that had the focus at the end, and whether the main window was
// disabled.
class EditDialog : public CDialogEx {
public:
    EditDialog() : CDialogEx(kEditDialog) {}

    std::wstring account, password, notes;
    unsigned bitrate = 800;
    UINT focusAtEnd = 0;
    bool ownerDisabled = false;
    // Runs after the controls were filled from the variables, so text it puts into a control is
    // not overwritten.
    std::function<void(EditDialog&)> onInit;

protected:
    // Runs in both directions, for filling and for saving. The bitrate check comes right after the
    // bitrate's exchange so that a failure puts the focus on that control.
    void DoDataExchange(CDataExchange* dx) override {
        DDX_Control(dx, kAccount, accountEdit);
        DDX_Control(dx, kPassword, passwordEdit);
        DDX_Control(dx, kNotes, notesEdit);
        DDX_Text(dx, kAccount, account);
        DDX_Text(dx, kPassword, password);
        DDX_Text(dx, kNotes, notes);
        DDX_Text(dx, kBitrate, bitrate);
        DDV_MinMaxUInt(dx, bitrate, 256, 99999);
    }
    BOOL OnInitDialog() override {
        CDialogEx::OnInitDialog();
        SetBackgroundColor(gdi::RGB(0xF7, 0x92, 0x1C));
        // DoModal disables the owner before it builds the dialog, so the effect is already visible
        // here.
        ownerDisabled = AfxGetMainWnd() != nullptr && !AfxGetMainWnd()->IsWindowEnabled();
        if (onInit) onInit(*this);
        return 1;
    }
    void OnOK() override {
        // Read before the base call, which may move the focus to a refused control or end the
        // dialog.
        focusAtEnd = UINT(win::get_dlg_ctrl_id(win::get_focus()));
        CDialogEx::OnOK();
    }
    void OnCancel() override {
        focusAtEnd = UINT(win::get_dlg_ctrl_id(win::get_focus()));
        CDialogEx::OnCancel();
    }

public:
    // Attached by DDX_Control in place of the objects the Edit class made for the same windows.
    CEdit accountEdit, passwordEdit, notesEdit;
};

void type(HWND any, const std::string& text) { win::deliver_text(any, text); }

// Queues the key going down and then up with the same modifiers; no handler runs yet.
void press(HWND any, unsigned vk, bool shift = false, bool control = false) {
    win::deliver_key(any, {true, vk, shift, control, false});
    win::deliver_key(any, {false, vk, shift, control, false});
}

struct modal_case {
    const char* name;
    std::function<void(HWND)> input;  // handed in before the dialog runs; cooked inside its loop
    intptr_t result;
    UINT focus;  // focused control when it ended
    // The three texts are compared only when the case ends with OK, since Cancel reads nothing
    // back.
    std::wstring account;
    std::wstring password;
    std::wstring notes;
};

TEST(DialogEx, ModalRunsFromItsTableWithKeysFocusAndDataExchange) {
    register_tables();
    MainWindow main;
    const std::vector<modal_case> cases = {
        {"enter on the first stop is OK", [](HWND h) { type(h, "anchor"); press(h, win::VK_RETURN); }, win::IDOK, kAccount,
         L"anchor", L"", L""},
        {"escape is Cancel", [](HWND h) { press(h, win::VK_ESCAPE); }, win::IDCANCEL, kAccount, L"", L"", L""},
        {"tab moves on, text lands where the focus is",
         [](HWND h) {
             // "me" goes to the account, the first tab stop. Tab moves to the password, which
             // takes "s3cret" and still has the focus when Return triggers OK.
             type(h, "me");
             press(h, win::VK_TAB);
             type(h, "s3cret");
             press(h, win::VK_RETURN);
         },
         win::IDOK, kPassword, L"me", L"s3cret", L""},
        {"a multi-line edit keeps enter as a line break",
         [](HWND h) {
             press(h, win::VK_TAB, true);  // back from the first stop: Cancel
             press(h, win::VK_TAB, true);  // OK
             press(h, win::VK_TAB, true);  // the bitrate
             press(h, win::VK_TAB, true);  // the notes
             type(h, "a");
             press(h, win::VK_RETURN);
             // One Backspace takes away the whole 你, although it is three bytes in UTF-8. With
             // Return stored as \r\n, the notes end as "a\r\nb".
             type(h, "b你");
             press(h, win::VK_BACK);
             // Tab is not kept by the notes as Return is: it moves to the bitrate, and the next
             // one to OK.
             press(h, win::VK_TAB);
             press(h, win::VK_TAB);
             press(h, win::VK_RETURN);  // on the OK button: still the dialog's OK
         },
         win::IDOK, win::IDOK, L"", L"", L"a\r\nb"},
        {"the window manager's close is Cancel", [](HWND) {}, win::IDCANCEL, kAccount, L"", L"", L""},
    };
    for (const modal_case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new dialog for each case, so texts and focus from the previous one cannot satisfy the
        // checks.
        EditDialog dialog;
        // Addressed to the main window, yet the keys reach whichever control has the focus once
        // the dialog's loop handles them.
        c.input(main.m_hWnd);
        // The case is recognised by the word in its name, and its input is empty, so without this
        // hook nothing would end the dialog. The close needs the dialog's own handle, which exists
        // only from OnInitDialog on.
        if (std::string(c.name).find("close") != std::string::npos)
            dialog.onInit = [](EditDialog& d) { win::deliver_close(d.m_hWnd); };
        EXPECT_EQ(dialog.DoModal(), c.result);
        EXPECT_TRUE(dialog.ownerDisabled);
        // The owner has to be usable again after OK and after Cancel alike.
        EXPECT_TRUE(main.IsWindowEnabled());
        EXPECT_EQ(dialog.focusAtEnd, c.focus);
        if (c.result == win::IDOK) {
            EXPECT_EQ(dialog.account, c.account);
            EXPECT_EQ(dialog.password, c.password);
            EXPECT_EQ(dialog.notes, c.notes);
        }
        // The handle is cleared when the window goes, so zero shows that DoModal destroyed it.
        EXPECT_EQ(dialog.m_hWnd, HWND(0));
    }
}

TEST(DialogEx, TheBitrateCheckRefusesOutOfRangeValuesWithTheLibrarysMessage) {
    register_tables();
    MainWindow main;
    std::vector<std::wstring> reported;
    // Collects the messages instead of opening a message box, whose modal loop would wait for
    // input that this test does not queue.
    SetValidationReporter([&](const std::wstring& text) { reported.push_back(text); });
    EditDialog dialog;
    ASSERT_TRUE(dialog.Create(kEditDialog, &main));
    struct bitrate_case {
        const char* text;
        bool accepted;
        const wchar_t* message;
    };
    // 255 and 100000 parse well and fail in the range check. The empty text already fails in
    // DDX_Text, so the range check is skipped and only the first message appears.
    for (const bitrate_case& c : std::vector<bitrate_case>{
             {"255", false, L"Please enter an integer between 256 and 99999."},
             {"256", true, nullptr},
             {"99999", true, nullptr},
             {"100000", false, L"Please enter an integer between 256 and 99999."},
             {"", false, L"Please enter a positive integer."}}) {
        SCOPED_TRACE(c.text);
        reported.clear();
        win::set_window_text(dialog.GetDlgItemHandle(int(kBitrate)), c.text);
        EXPECT_EQ(dialog.UpdateData(1) != 0, c.accepted);
        if (c.accepted) {
            EXPECT_EQ(dialog.bitrate, unsigned(std::stoul(c.text)));
            EXPECT_TRUE(reported.empty());
        } else {
            // Compares the whole list, so a second message for the same failure would be noticed
            // too.
            EXPECT_EQ(reported, std::vector<std::wstring>{c.message});
            // Nothing in the loop sets the focus, so it is Fail that brings it to the bitrate.
            EXPECT_EQ(win::get_focus(), dialog.GetDlgItemHandle(int(kBitrate)));
        }
    }
    // The reporter refers to the local list and must be taken out before that list goes.
    SetValidationReporter({});
    dialog.DestroyWindow();
}

TEST(DialogEx, ARefusedOkShowsTheMessageBoxAndTheDialogStaysOpen) {
    register_tables();
    MainWindow main;
    // An empty reporter makes Fail open the real message box.
    SetValidationReporter({});
    EditDialog dialog;
    // Set after the exchange has written 800, so the refused value is what OnOK reads.
    dialog.onInit = [](EditDialog& d) { win::set_window_text(d.GetDlgItemHandle(int(kBitrate)), "100000"); };
    press(main.m_hWnd, win::VK_RETURN);  // OK: refused, the message box opens and takes the focus
    press(main.m_hWnd, win::VK_RETURN);  // OK of the message box
    press(main.m_hWnd, win::VK_ESCAPE);  // the dialog is still there: Cancel ends it
    EXPECT_EQ(dialog.DoModal(), win::IDCANCEL);
    // The focus started on the account. Finding it on the bitrate at Cancel shows that it was
    // moved there once the message box had closed.
    EXPECT_EQ(dialog.focusAtEnd, kBitrate);
}

TEST(Edit, APasswordNeverCopiesOutWhileAPlainEditDoes) {
    register_tables();
    MainWindow main;
    EditDialog dialog;
    ASSERT_TRUE(dialog.Create(kEditDialog, &main));
    // A known text, so that a copy that did nothing can be told from one that emptied the
    // clipboard.
    win::set_clipboard_text("before");
    struct copy_case {
        UINT id;
        std::string clipboard;
        std::wstring shown;
    };
    // The password comes first because the account's copy replaces "before" on the clipboard.
    for (const copy_case& c : std::vector<copy_case>{{kPassword, "before", L"******"}, {kAccount, "secret", L"secret"}}) {
        win::set_focus(dialog.GetDlgItemHandle(int(c.id)));
        type(main.m_hWnd, "secret");
        // Ctrl+A and then Ctrl+C.
        press(main.m_hWnd, 'A', false, true);
        press(main.m_hWnd, 'C', false, true);
        win::message m;
        // A modeless dialog has no loop of its own, so the test offers each message to the
        // dialog's key handling and dispatches only what that leaves.
        while (win::peek_message(m))
            if (!win::is_dialog_message(dialog.m_hWnd, m)) win::dispatch_message(m);
        // The cast holds because DDX_Control has attached CEdit members to both controls.
        auto* edit = static_cast<CEdit*>(CWnd::FromHandle(dialog.GetDlgItemHandle(int(c.id))));
        EXPECT_EQ(edit->GetWindowText(), L"secret");
        // The password's real text stays readable to the program; only the shown text becomes
        // stars, one for each of the six letters.
        EXPECT_EQ(edit->ShownText(), c.shown);
        EXPECT_EQ(win::clipboard_text(), c.clipboard);
        EXPECT_TRUE(win::headless().text_input(dialog.m_hWnd));
    }
    // Paste goes in at the caret.
    win::set_clipboard_text("XY");
    // Ctrl+A left the whole text selected. An empty selection at the start makes the paste insert
    // in front of "secret" instead of replacing it.
    dialog.accountEdit.SetSel(0, 0);
    dialog.accountEdit.Paste();
    EXPECT_EQ(dialog.accountEdit.GetWindowText(), L"XYsecret");
    dialog.DestroyWindow();
}

// An owner-drawn button that records the states it was drawn in.
class DrawnButton : public CButton {
public:
    std::vector<UINT> states;
    void DrawItem(DRAWITEMSTRUCT* item) override {
        // Other state bits, such as the focus, are masked out so that they cannot disturb the
        // comparison.
        states.push_back(item->itemState & (ODS_DISABLED | ODS_SELECTED));
        CDC dc(item->hDC);
        // Blue while pressed and green otherwise; the test reads the green back as a pixel.
        dc.FillSolidRect(&item->rcItem, (item->itemState & ODS_SELECTED) ? gdi::RGB(0, 0, 255) : gdi::RGB(0, 255, 0));
    }
};

class ButtonHost : public CDialogEx {
public:
    ButtonHost() : CDialogEx(0) {
        // The table has no controls, because the tests create their own after Create. The number
        // is stored in the body since the base is constructed with 0.
        RegisterDialogTemplate(9002, {200, 100, 0, 0, L"", true, {}});
        resource_ = 9002;
        // 77 is the number the tests give their button, so each of its click notifications adds
        // one. The handler holds this, so the host must stay where it is.
        OnClicked(77, [this] { ++clicks; });
    }
    int clicks = 0;
};

// Runs until the queue is empty. Messages are not offered to the dialog's key handling, so Tab,
// Return and Escape get no dialog meaning here.
void pump() {
    win::message m;
    while (win::peek_message(m)) {
        win::translate_message(m);
        win::dispatch_message(m);
    }
}

TEST(Button, OwnerDrawnButtonsDrawTheirStatesAndClickOnlyWhenReleasedOverThem) {
    ButtonHost host;
    ASSERT_TRUE(host.Create(9002));
    // Mouse points are relative to the host, so 20,20 lies inside the button although the host
    // itself sits at 100,100.
    host.MoveWindow(100, 100, 200, 100);
    DrawnButton button;
    ASSERT_TRUE(button.Create(L"", win::WS_VISIBLE | BS_OWNERDRAW | win::WS_TABSTOP, RECT{10, 10, 60, 40}, &host, 77));
    pump();
    struct click_case {
        const char* name;
        bool enabled;
        int release_x;
        int clicks;
        std::vector<UINT> drawn;  // states drawn after the press
    };
    // 150 is right of the button's edge at 60 but still within the host. The pressed and released
    // looks are both drawn in that case, but no click is counted.
    for (const click_case& c : std::vector<click_case>{
             {"a click", true, 20, 1, {ODS_SELECTED, 0}},
             {"released outside", true, 150, 0, {ODS_SELECTED, 0}},
             {"disabled", false, 20, 0, {}}}) {
        SCOPED_TRACE(c.name);
        button.EnableWindow(c.enabled);
        // Changing the enabled state may cause drawing, which must be over before the recorded
        // states are cleared.
        pump();
        host.clicks = 0;
        button.states.clear();
        win::deliver_mouse(host.m_hWnd, {win::mouse_action::press, win::mouse_button::left, 20, 20});
        pump();
        // Move and release are pumped together, and one unpressed drawing is expected for the two.
        win::deliver_mouse(host.m_hWnd, {win::mouse_action::move, win::mouse_button::left, c.release_x, 20});
        win::deliver_mouse(host.m_hWnd, {win::mouse_action::release, win::mouse_button::left, c.release_x, 20});
        pump();
        EXPECT_EQ(host.clicks, c.clicks);
        EXPECT_EQ(button.states, c.drawn);
    }
    button.EnableWindow(1);
    pump();
    // 30,30 lies inside the button, and 0xFF00FF00 is opaque green, the unpressed colour. The last
    // case left the button disabled, hence the enabling first.
    EXPECT_EQ(win::headless().shown(host.m_hWnd).at(30, 30), 0xFF00FF00u);
    host.DestroyWindow();
}

class LabelHost : public CDialogEx {
public:
    LabelHost() : CDialogEx(9003) {
        RegisterDialogTemplate(9003, {200, 60, 0, 0, L"", true, {{1058, "Static", L"WWWW", 0, {10, 10, 190, 50}}}});
    }

protected:
    HBRUSH OnCtlColor(CDC* dc, CWnd*, UINT kind) override {
        dc->SetTextColor(gdi::RGB(0xC8, 0xC9, 0xCA));
        dc->SetBkMode(gdi::TRANSPARENT);
        // For the label, the null brush stands for no fill at all, so the dialog's own background
        // stays visible behind the letters.
        return kind == CTLCOLOR_STATIC ? NullBrush() : nullptr;
    }
};

TEST(Static, TheParentsColoursDrawTheTextOverTheDialogBackground) {
    LabelHost host;
    ASSERT_TRUE(host.Create(9003));
    host.SetBackgroundColor(gdi::RGB(0xF7, 0x92, 0x1C));
    pump();
    const auto shown = win::headless().shown(host.m_hWnd);
    int text = 0;
    int background = 0;
    // Covers exactly the label's rectangle, 180 by 40 or 7200 pixels.
    for (int y = 10; y < 50; ++y)
        for (int x = 10; x < 190; ++x) {
            // Drops the alpha byte so that only the colour is compared.
            const std::uint32_t px = shown.at(x, y) & 0xFFFFFF;
            if (px == 0xC8C9CA) ++text;
            if (px == 0xF7921C) ++background;
        }
    // Both counts are needed: the sum alone would also hold if no text had been drawn.
    EXPECT_GT(text, 20);
    EXPECT_GT(background, 20);
    EXPECT_EQ(text + background, 180 * 40);  // nothing else: no fill behind the text
    host.DestroyWindow();
}

class ListHost : public ButtonHost {
public:
    // Counts selection changes of control 55 on top of what the base host sets up.
    ListHost() { OnControl(LBN_SELCHANGE, 55, [this] { ++changes; }); }
    int changes = 0;
};

TEST(ListBox, RowsAreAddedDeletedAndPickedByClick) {
    ListHost host;
    ASSERT_TRUE(host.Create(9002));
    CListBox list;
    ASSERT_TRUE(list.Create(win::WS_VISIBLE | LBS_NOTIFY, RECT{0, 0, 150, 90}, &host, 55));
    for (const wchar_t* name : {L"cam A", L"cam B", L"cam C"}) list.AddString(name);
    EXPECT_EQ(list.GetCurSel(), LB_ERR);
    // y is 21: past a first row of 18 and 3 into the second, which has index 1.
    win::deliver_mouse(host.m_hWnd, {win::mouse_action::press, win::mouse_button::left, 5, 18 + 3});
    pump();
    EXPECT_EQ(list.GetCurSel(), 1);
    EXPECT_EQ(host.changes, 1);
    list.SetCurSel(2);  // set by the program: no notification
    EXPECT_EQ(host.changes, 1);
    std::wstring text;
    // The result is the length of the text, five characters for "cam B".
    EXPECT_EQ(list.GetText(1, text), 5);
    EXPECT_EQ(text, L"cam B");
    // The result is the number of rows left, two of three.
    EXPECT_EQ(list.DeleteString(1), 2);
    EXPECT_EQ(list.GetCurSel(), 1);  // the selected row moved up with the deletion
    EXPECT_EQ(list.DeleteString(1), 1);
    EXPECT_EQ(list.GetCurSel(), LB_ERR);  // the selected row itself went
    EXPECT_EQ(list.DeleteString(5), LB_ERR);
    list.GetText(0, text);
    EXPECT_EQ(text, L"cam A");
    // Destroys the list's window as well. The list object's handle is cleared by that, so its
    // destructor has nothing left to destroy.
    host.DestroyWindow();
}

TEST(ColorButton, ThePickerChoosesPaletteOrAutomaticColoursAndTellsTheParent) {
    ButtonHost host;
    ASSERT_TRUE(host.Create(9002));
    CMFCColorButton colour;
    ASSERT_TRUE(colour.Create(L"", win::WS_VISIBLE | win::WS_TABSTOP, RECT{120, 30, 142, 52}, &host, 77));
    colour.EnableAutomaticButton(L"默认值", gdi::RGB(255, 255, 255));
    colour.EnableOtherButton(L"其它颜色");
    colour.SetColumnsNumber(10);
    colour.SetColor(gdi::RGB(0, 0, 255));
    EXPECT_EQ(colour.GetColor(), gdi::RGB(0, 0, 255));
    struct pick_case {
        const char* name;
        int x, y;  // in the picker
        COLORREF color;
    };
    // Steps over the top margin, the row of the automatic entry and the gap below it.
    const int palette_top = 2 + CMFCColorButton::kCell + 4;
    // Requests pile up across tests, so the count is compared with this starting value and not
    // with zero.
    const std::size_t chooser_requests = win::headless().color_chooser_requests().size();
    // COLORREF(-1) means automatic. For the cell, x is 2 + 48 + 8 = 58, the middle of the fourth
    // column; with ten columns the second row starts at index 10, so the fourth cell is palette
    // entry 13.
    for (const pick_case& c : std::vector<pick_case>{
             {"the automatic entry", 30, 8, COLORREF(-1)},
             {"the fourth cell of the second row", 2 + 3 * 16 + 8, palette_top + 16 + 8, colour.GetPalette()[13]}}) {
        SCOPED_TRACE(c.name);
        host.clicks = 0;
        win::deliver_mouse(host.m_hWnd, {win::mouse_action::press, win::mouse_button::left, 125, 35});
        win::deliver_mouse(host.m_hWnd, {win::mouse_action::release, win::mouse_button::left, 125, 35});
        pump();
        const HWND picker = colour.GetPickerHandle();
        ASSERT_NE(picker, HWND(0));
        // The picker opens directly under the button.
        EXPECT_EQ(win::get_window_rect(picker).top, win::get_window_rect(colour.m_hWnd).bottom);
        win::deliver_mouse(picker, {win::mouse_action::press, win::mouse_button::left, c.x, c.y});
        win::deliver_mouse(picker, {win::mouse_action::release, win::mouse_button::left, c.x, c.y});
        pump();
        EXPECT_EQ(colour.GetPickerHandle(), HWND(0));
        EXPECT_EQ(colour.GetColor(), c.color);
        EXPECT_EQ(host.clicks, 1);
    }
    EXPECT_EQ(colour.GetAutomaticColor(), gdi::RGB(255, 255, 255));
    EXPECT_EQ(win::headless().color_chooser_requests().size(), chooser_requests) << "only the other entry asks";
    host.DestroyWindow();
}

TEST(ColorButton, TheOtherEntryOpensTheColourChooserFromTheShownColourAndTakesOnlyAChosenOne) {
    ButtonHost host;
    ASSERT_TRUE(host.Create(9002));
    CMFCColorButton colour;
    ASSERT_TRUE(colour.Create(L"", win::WS_VISIBLE | win::WS_TABSTOP, RECT{120, 30, 142, 52}, &host, 77));
    colour.EnableAutomaticButton(L"默认值", gdi::RGB(0xAB, 0xCD, 0xEF));
    colour.EnableOtherButton(L"其它颜色");
    colour.SetColumnsNumber(10);
    // Goes past the automatic entry and four palette rows to reach the entry below them.
    const int other_y = 2 + CMFCColorButton::kCell + 4 + 4 * CMFCColorButton::kCell + 8;
    struct other_case {
        const char* name;
        COLORREF before;
        std::uint32_t initial;  // as the chooser is asked, 0x00RRGGBB
        std::optional<std::uint32_t> answer;
        COLORREF after;
        int clicks;
    };
    // Red is the low byte of a COLORREF but the high byte of the chooser's value, so RGB(0x12,
    // 0x34, 0x56) must arrive as 0x123456. In the automatic cases the chooser starts from
    // 0xABCDEF, the colour shown, and not from -1.
    for (const other_case& c : std::vector<other_case>{
             {"a colour chosen", gdi::RGB(0x12, 0x34, 0x56), 0x123456, 0x3366CC, gdi::RGB(0x33, 0x66, 0xCC), 1},
             {"from the automatic colour", COLORREF(-1), 0xABCDEF, 0x000001, gdi::RGB(0, 0, 1), 1},
             {"cancelled", gdi::RGB(0x12, 0x34, 0x56), 0x123456, std::nullopt, gdi::RGB(0x12, 0x34, 0x56), 0},
             {"cancelled while automatic", COLORREF(-1), 0xABCDEF, std::nullopt, COLORREF(-1), 0}}) {
        SCOPED_TRACE(c.name);
        colour.SetColor(c.before);
        host.clicks = 0;
        // Starts at 1 so that the zero expected later proves the callback ran and found the picker
        // closed.
        HWND picker_while_asked = 1;
        COLORREF colour_while_asked = 0;
        win::headless().answer_color_choosers([&](const win::color_chooser_request&) {
            picker_while_asked = colour.GetPickerHandle();
            colour_while_asked = colour.GetColor();
            return c.answer;
        });
        const std::size_t before = win::headless().color_chooser_requests().size();
        win::deliver_mouse(host.m_hWnd, {win::mouse_action::press, win::mouse_button::left, 125, 35});
        win::deliver_mouse(host.m_hWnd, {win::mouse_action::release, win::mouse_button::left, 125, 35});
        pump();
        const HWND picker = colour.GetPickerHandle();
        ASSERT_NE(picker, HWND(0));
        win::deliver_mouse(picker, {win::mouse_action::press, win::mouse_button::left, 40, other_y});
        win::deliver_mouse(picker, {win::mouse_action::release, win::mouse_button::left, 40, other_y});
        pump();
        // The callback refers to locals of this round, so it is removed before they go out of
        // scope.
        win::headless().answer_color_choosers({});

        const std::vector<win::color_chooser_request> requests = win::headless().color_chooser_requests();
        ASSERT_EQ(requests.size(), before + 1);
        EXPECT_EQ(requests.back().owner, host.m_hWnd) << "the button's top-level window owns the chooser";
        EXPECT_EQ(requests.back().title, "其它颜色");
        EXPECT_EQ(requests.back().initial, c.initial);
        EXPECT_EQ(picker_while_asked, HWND(0)) << "the picker closes before the chooser opens";
        EXPECT_EQ(colour_while_asked, c.before);
        EXPECT_EQ(colour.GetPickerHandle(), HWND(0));
        EXPECT_EQ(colour.GetColor(), c.after);
        // A cancelled chooser changes no colour and so must not notify the parent either.
        EXPECT_EQ(host.clicks, c.clicks);
    }
    host.DestroyWindow();
}

}  // namespace
