// The camera and picture source dialogs, headless: the camera rows over the device registry's
// virtual devices, the choice and the endings; the picture dialog's slider and transparency, the
// click area and its cursor, the file chooser, edit mode and placement; then both through the main
// window's commands with the program's factories, real layers and pictures made by ImageMagick.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "brelvantopc/core/config.h"
#include "brelvantopc/core/scene_layer_factory.h"
#include "brelvantopc/core/video_device_manager.h"
#include "brelvantopc/tests/config_fixture.h"
#include "brelvantopc/tests/device_fakes.h"
#include "brelvantopc/tests/scene_fakes.h"
#include "brelvantopc/ui/camera_setting_dialog.h"
#include "brelvantopc/ui/main_window.h"
#include "brelvantopc/ui/picture_setting_dialog.h"
#include "brelvantopc/ui/skin_art.h"
#include "brelvantopc/ui/source_dialogs_factory.h"
#include "brelvantopc/ui/tests/main_window_fakes.h"
#include "brelvantopc/ui/tests/message_pump.h"
#include "platform/text/wide_text.h"
#include "platform/window/headless.h"
#include "tests/support/peer_programs.h"

// The comparison sits at global scope, beside CRect, so that EXPECT_EQ's templates can find it by
// argument-dependent lookup. Inside the unnamed namespace below they would miss it. Edges are
// compared as stored, with no normalising.
inline bool operator==(const CRect& a, const CRect& b) {
    return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}
// GoogleTest looks for a PrintTo overload when a comparison fails. With this one it prints the
// four edges instead of the raw bytes of the rectangle.
inline void PrintTo(const CRect& r, std::ostream* out) {
    *out << "(" << r.left << ", " << r.top << ", " << r.right << ", " << r.bottom << ")";
}

namespace {

namespace win = platform::window;
using XY = std::pair<int, int>;
// Used for controls whose size comes from their skin picture, where a test fixes only the place.
XY TopLeft(const CRect& r) { return {r.left, r.top}; }
using brelvantopc::ui::CImgTxtButton;
using message_pump::pump;
using message_pump::pump_until;

constexpr const char* kCamera1 = "Test Pattern Camera 1";
constexpr const char* kCamera2 = "Test Pattern Camera 2";

// The environment belongs to the whole process, so the setting lives exactly as long as this
// object. The destructor removes the variable rather than putting back an earlier value. A holder
// must construct it before anything enumerates devices.
struct VirtualDevicesListed {
    VirtualDevicesListed() { setenv("BRELVANTO_VIRTUAL_DEVICES", "1", 1); }
    ~VirtualDevicesListed() { unsetenv("BRELVANTO_VIRTUAL_DEVICES"); }
};

// A step against the modal dialog on top, given as its object.
template <class Dialog>
using Step = std::function<void(Dialog& dialog)>;

// The main window stand-in the dialogs are owned by (a borderless window at a known place). Its
// timer runs a test's steps against the modal dialog of class Dialog that has the focus, one step
// per tick, so each step sees what the previous one did.
class Owner : public CWnd {
public:
    // The place and size are fixed because the edit mode test computes the centred dialog from
    // this window's rectangle: x from 200 to 960 and y from 150 to 710.
    Owner() {
        CreateEx(0, "AfxWnd", L"main", win::WS_POPUP | win::WS_VISIBLE, RECT{200, 150, 200 + 760, 150 + 560},
                 static_cast<CWnd*>(nullptr), 0);
    }

    // Must be called before the dialog is opened, since DoModal does not return until the dialog
    // ends; the timer then fires inside the modal loop. A new script replaces the old one and
    // starts at its first step. Steps may capture test locals by reference, because they run while
    // the test function waits in that call.
    template <class Dialog>
    void Script(std::vector<Step<Dialog>> steps) {
        steps_.clear();
        for (Step<Dialog>& step : steps) {
            // The vector was taken by value, so each step can be moved out of it. The wrapper
            // erases the dialog class, which lets one member hold scripts for either dialog.
            steps_.push_back([step = std::move(step)](CWnd* top) {
                auto* dialog = dynamic_cast<Dialog*>(top);
                // False means the step has not run. OnTimer then keeps its place and offers the
                // same step again at the next tick, which covers the time before the dialog exists
                // or has the focus.
                if (dialog == nullptr) return false;
                step(*dialog);
                return true;
            });
        }
        next_ = 0;
        SetTimer(1, 10);
    }
    // Tests check this after the dialog has closed: a dialog that ended early would leave steps
    // behind, and their expectations would have been skipped silently.
    bool ScriptDone() const { return next_ == steps_.size(); }

protected:
    void OnTimer(UINT_PTR) override {
        // The dialog is found through the focus and not through a pointer, so a script also
        // reaches dialogs that are created inside EditPictureTransparency or the main window's
        // commands.
        CWnd* top = CWnd::FromHandle(win::get_toplevel(win::get_focus()));
        // The index is tested before it is used, and it moves on only when the step reports that
        // it ran. At most one step runs per tick, so the message loop gets a turn between an input
        // and the step that looks at its effect.
        if (next_ < steps_.size() && top != nullptr && steps_[next_](top)) ++next_;
        // Stops the ticks once the last step has run, and at the first tick for an empty script.
        if (next_ == steps_.size()) KillTimer(1);
    }

private:
    // Each entry returns whether it recognised the window on top as its dialog and ran.
    std::vector<std::function<bool(CWnd*)>> steps_;
    std::size_t next_ = 0;
};

// GetWindowRect gives screen coordinates, and these are converted in place to the dialog's client
// area. That is the system in which the layout expectations are written and mouse events are
// delivered.
CRect ClientRectOf(CWnd& dialog, CWnd& control) {
    CRect r;
    control.GetWindowRect(&r);
    dialog.ScreenToClient(&r);
    return r;
}

CRect WindowRect(const CWnd& window) {
    CRect r;
    window.GetWindowRect(&r);
    return r;
}

// A press and release at a client point of a borderless top-level window.
void ClickAt(CWnd& top, int x, int y) {
    // The move comes first, as with a real pointer, so that code tracking the pointer knows the
    // place before the button goes down.
    win::deliver_mouse(top.m_hWnd, {win::mouse_action::move, win::mouse_button::none, x, y});
    win::deliver_mouse(top.m_hWnd, {win::mouse_action::press, win::mouse_button::left, x, y});
    win::deliver_mouse(top.m_hWnd, {win::mouse_action::release, win::mouse_button::left, x, y});
}

// The click goes to the dialog's top-level window at the control's centre, so the routing from
// window to control is exercised too. A path field at x 71 to 251 and y 53 to 73 is clicked at
// (161, 63). The id must belong to an existing control, as the result of GetDlgItem is
// dereferenced unchecked.
void ClickControl(CWnd& dialog, UINT id) {
    const CRect r = ClientRectOf(dialog, *dialog.GetDlgItem(int(id)));
    ClickAt(dialog, (r.left + r.right) / 2, (r.top + r.bottom) / 2);
}

// Keys are delivered to the dialog's window and not to a chosen control, so what they do depends
// on where the focus is.
void Press(CWnd& dialog, unsigned vk, bool shift = false) {
    win::deliver_key(dialog.m_hWnd, {true, vk, shift});
    win::deliver_key(dialog.m_hWnd, {false, vk, shift});
}

class SourceDialogs : public ::testing::Test {
protected:
    // Has to happen before a test opens a dialog or calls SkinPictureSize, because the expected
    // positions are computed from the sizes of the skin's pictures.
    SourceDialogs() { SetSkinFolder(std::string(PROGRAM_FOLDER) + "/skin"); }
    // The headless platform outlives the test, while the chooser answers installed by tests
    // capture test locals by reference. Clearing them keeps a later test from calling into
    // variables that are gone.
    ~SourceDialogs() override { win::headless().answer_choosers(nullptr); }

    Owner owner;
};

// ---- the camera dialog ---------------------------------------------------------------------------

// The device manager over the registry's device list (the virtual cameras) and a recording camera
// library, enumerated.
struct Devices {
    // With listed false, the list of names is replaced by an empty one, so the manager finds no
    // devices even though the virtual ones are switched on.
    explicit Devices(bool listed = true) {
        VideoDeviceManagerSeams seams;
        if (!listed) seams.listNames = [] { return std::vector<std::string>{}; };
        // The seams hold a plain pointer to this object's own member, so the recorder must outlive
        // the manager.
        seams.pellucor = &pellucor;
        seams.sysfsRoot = sysfs.root();
        manager = std::make_unique<CVideoDeviceManager>(win::no_window, seams);
        // The environment variable is already set here, since members are constructed before the
        // constructor's body runs.
        manager->Enumerate();
    }
    VirtualDevicesListed virtualDevices;
    recording_pellucor pellucor;
    fake_sysfs sysfs;
    // Declared last so that it is destroyed first, while the recorder, the fake sysfs tree and the
    // environment setting still exist.
    std::unique_ptr<CVideoDeviceManager> manager;
};

std::vector<std::string> RowTexts(const CCameraSettingDlg& dialog) {
    std::vector<std::string> texts;
    for (const auto& row : dialog.Rows()) texts.push_back(platform::narrow(row->Text()));
    return texts;
}

// Returns every selected index and not just the first, so comparing with a single-element list
// also proves that no second row is selected.
std::vector<int> SelectedRows(const CCameraSettingDlg& dialog) {
    std::vector<int> selected;
    for (std::size_t i = 0; i < dialog.Rows().size(); ++i)
        if (dialog.Rows()[i]->m_bSelected) selected.push_back(int(i));
    return selected;
}

TEST_F(SourceDialogs, CameraRowsAreTheManagersDevicesInItsOrderTheFirstSelectedAndFocused) {
    Devices devices;
    // The registry's virtual video devices: the two cameras, then the capture card.
    const auto& listed = devices.manager->Devices();
    ASSERT_EQ(listed.size(), 3u);
    ASSERT_EQ(listed[0]->m_strName, kCamera1);
    ASSERT_EQ(listed[1]->m_strName, kCamera2);
    std::vector<std::string> names;
    std::vector<int> ids;
    // Names and ids are taken from the manager rather than written out, so the rows are compared
    // with its list in its own order.
    for (const auto& device : listed) {
        names.push_back(device->m_strName);
        ids.push_back(device->m_nId);
    }

    CCameraSettingDlg dialog(&owner);
    dialog.SetDevices(devices.manager.get());
    dialog.SetAnchor(500, 600);
    // Set at the end of the step, so that a dialog closing before the step ran cannot pass as a
    // success.
    bool checked = false;
    owner.Script<CCameraSettingDlg>({[&](CCameraSettingDlg& d) {
        EXPECT_EQ(RowTexts(d), names);
        std::vector<int> rowIds;
        for (const auto& row : d.Rows()) rowIds.push_back(row->GetDlgCtrlID());
        // A row's control id is its device's id. The other camera tests rely on this when they
        // click a row by id or compare focused ids with device ids.
        EXPECT_EQ(rowIds, ids);
        EXPECT_EQ(SelectedRows(d), std::vector<int>{0});
        EXPECT_EQ(d.ChosenDeviceId(), listed[0]->m_nId);
        EXPECT_EQ(CWnd::GetFocus(), d.Rows()[0].get());

        // Rows of the row picture's size down from below the top picture; OK and Cancel under them.
        const SIZE top = SkinPictureSize("camerasetting_top");
        const SIZE row = SkinPictureSize("camerasetting");
        const SIZE bottom = SkinPictureSize("camerasetting_bottom");
        // The window has a one pixel border, so row i starts at 1 + top.cy + i * row.cy. Row 1
        // thus starts one row height below the top picture and ends two below it.
        EXPECT_EQ(ClientRectOf(d, *d.Rows()[1]), CRect(1, 1 + top.cy + row.cy, 1 + row.cx, 1 + top.cy + 2 * row.cy));
        // Three row heights, for the two cameras and the capture card asserted above.
        const int below = 1 + top.cy + 3 * row.cy;
        EXPECT_EQ(TopLeft(ClientRectOf(d, *d.GetDlgItem(win::IDOK))), XY(61, below + 16));
        // OK starts at 61, so Cancel at 73 plus OK's width leaves a gap of 12 pixels between them.
        EXPECT_EQ(TopLeft(ClientRectOf(d, *d.GetDlgItem(win::IDCANCEL))), XY(SkinPictureSize("ok").cx + 73, below + 16));
        // Centred above the anchor, its bottom 3 pixels above it.
        const int w = top.cx + 2, h = below + bottom.cy + 1;
        // The border adds 2 to the picture's width. A 300 pixel top picture would give w = 302 and
        // a window from x 349 to 651, with its lower edge at 597 for the anchor's 600.
        EXPECT_EQ(WindowRect(d), CRect(500 - w / 2, 600 - h - 3, 500 - w / 2 + w, 600 - 3));
        EXPECT_NE(d.GetExStyle() & win::WS_EX_LAYERED, 0u);
        checked = true;
        // Ends the modal loop from inside the step; without it DoModal below would not return.
        d.EndDialog(win::IDCANCEL);
    }});
    EXPECT_EQ(dialog.DoModal(), win::IDCANCEL);
    EXPECT_TRUE(checked);
    EXPECT_TRUE(dialog.Rows().empty()) << "the rows go with the window";
}

TEST_F(SourceDialogs, CameraChoiceAndEndings) {
    Devices devices;
    const int32_t first = devices.manager->Devices()[0]->m_nId;
    const int32_t second = devices.manager->Devices()[1]->m_nId;
    using CameraStep = Step<CCameraSettingDlg>;
    const CameraStep clickSecond = [](CCameraSettingDlg& d) { ClickControl(d, UINT(d.Rows()[1]->GetDlgCtrlID())); };
    // Kept apart from the click so that it runs on a later tick, after the click has been handled.
    const CameraStep secondSelected = [second](CCameraSettingDlg& d) {
        EXPECT_EQ(SelectedRows(d), std::vector<int>{1});
        EXPECT_EQ(d.ChosenDeviceId(), second);
    };
    // The id is captured by value because the returned step outlives this call.
    const auto click = [](UINT id) { return CameraStep([id](CCameraSettingDlg& d) { ClickControl(d, id); }); };
    const auto key = [](unsigned vk) { return CameraStep([vk](CCameraSettingDlg& d) { Press(d, vk); }); };
    const CameraStep windowManagerClose = [](CCameraSettingDlg& d) { win::deliver_close(d.m_hWnd); };
    // The chosen id is compared only for rows that end with IDOK; for the other endings it has no
    // effect.
    struct row {
        const char* what;
        std::vector<CameraStep> steps;
        intptr_t result;
        int32_t chosen;
    };
    const std::vector<row> rows = {
        {"OK at once", {click(win::IDOK)}, win::IDOK, first},
        {"another row, then OK", {clickSecond, secondSelected, click(win::IDOK)}, win::IDOK, second},
        {"another row, then Enter", {clickSecond, secondSelected, key(win::VK_RETURN)}, win::IDOK, second},
        {"Cancel", {clickSecond, click(win::IDCANCEL)}, win::IDCANCEL, second},
        {"close", {click(IDC_CAMERA_SETTING_CLOSE)}, win::IDCANCEL, first},
        {"Escape", {key(win::VK_ESCAPE)}, win::IDCANCEL, first},
        {"the window manager's close", {windowManagerClose}, win::IDCANCEL, first},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        // A fresh dialog for each row, so every case begins with the first device selected
        // whatever the previous case clicked.
        CCameraSettingDlg dialog(&owner);
        dialog.SetDevices(devices.manager.get());
        // The dialog class is deduced from the vector's type here. Calls that pass a braced list
        // must name it, since a braced list gives the compiler nothing to deduce from.
        owner.Script(r.steps);
        EXPECT_EQ(dialog.DoModal(), r.result);
        EXPECT_TRUE(owner.ScriptDone());
        if (r.result == win::IDOK) {
            EXPECT_EQ(dialog.ChosenDeviceId(), r.chosen);
        }
    }
}

TEST_F(SourceDialogs, CameraTabGoesDownTheRowsThenOkAndCancel) {
    Devices devices;
    CCameraSettingDlg dialog(&owner);
    dialog.SetDevices(devices.manager.get());
    std::vector<int> focused;
    const Step<CCameraSettingDlg> note = [&](CCameraSettingDlg&) { focused.push_back(CWnd::GetFocus()->GetDlgCtrlID()); };
    const Step<CCameraSettingDlg> tab = [](CCameraSettingDlg& d) { Press(d, win::VK_TAB); };
    std::vector<int> expected;
    // The first note has no Tab before it and records where the focus is when the dialog opens.
    std::vector<Step<CCameraSettingDlg>> steps = {note};
    for (const auto& device : devices.manager->Devices()) expected.push_back(device->m_nId);
    // Ends with the first row again, to show that Tab wraps round after Cancel. For three devices
    // this makes six ids: three rows, OK, Cancel and the first row.
    expected.insert(expected.end(), {win::IDOK, win::IDCANCEL, expected.front()});
    // Starts at 1 because the opening focus is already noted. Six expected ids need five pairs of
    // Tab and note, and as separate steps each note sees the focus after its Tab was handled.
    for (std::size_t i = 1; i < expected.size(); ++i) steps.insert(steps.end(), {tab, note});
    steps.push_back([](CCameraSettingDlg& d) { d.EndDialog(win::IDCANCEL); });
    owner.Script(steps);
    dialog.DoModal();
    EXPECT_EQ(focused, expected);
}

TEST_F(SourceDialogs, CameraWithoutDevicesHasNoRowsAndOkChoosesNone) {
    Devices devices(false);
    ASSERT_TRUE(devices.manager->Devices().empty());
    // A null manager must behave like a manager with an empty list, so both go through the same
    // checks.
    for (CVideoDeviceManager* list : {devices.manager.get(), static_cast<CVideoDeviceManager*>(nullptr)}) {
        CCameraSettingDlg dialog(&owner);
        dialog.SetDevices(list);
        dialog.SetAnchor(500, 600);
        owner.Script<CCameraSettingDlg>({[](CCameraSettingDlg& d) {
            EXPECT_TRUE(d.Rows().empty());
            // With no rows the buttons move up to directly below the top picture.
            const int below = 1 + SkinPictureSize("camerasetting_top").cy;
            EXPECT_EQ(TopLeft(ClientRectOf(d, *d.GetDlgItem(win::IDOK))), XY(61, below + 16));
            EXPECT_EQ(CWnd::GetFocus(), d.GetDlgItem(win::IDOK));
            Press(d, win::VK_RETURN);
        }});
        EXPECT_EQ(dialog.DoModal(), win::IDOK);
        // OK still returns IDOK here, so a caller cannot tell from the result alone that there is
        // a device. It has to test the chosen id as well.
        EXPECT_EQ(dialog.ChosenDeviceId(), kNoDeviceChosen);
    }
}

// ---- the picture dialog --------------------------------------------------------------------------

// The dialog made modeless over the owner, for looking at and poking its insides.
struct ShownPictureDialog {
    // setUp runs before Create, so what it sets, such as edit mode and a transparency, is in place
    // when the window is built. The pump handles the messages that creation left queued.
    ShownPictureDialog(Owner& owner, std::function<void(CPicSettingDlg&)> setUp = {}) : dialog(&owner) {
        dialog.SetAnchor(300, 500);
        if (setUp) setUp(dialog);
        created = dialog.Create(IDD_PIC_SETTING_DLG, &owner) != 0;
        pump();
    }
    // The window may be missing if creation failed or already gone, hence the test. It is
    // destroyed here, before the fixture's owner window.
    ~ShownPictureDialog() {
        if (dialog.IsWindow()) dialog.DestroyWindow();
    }
    // The client x where the thumb's centre stands for a slider value.
    int CentreOf(int value) const { return dialog.TrackRect().left + dialog.TrackRect().Width() * value / 100; }

    CPicSettingDlg dialog;
    bool created = false;
};

TEST_F(SourceDialogs, PictureTransparencyShowsOnTheSliderAndSliderMovesSetIt) {
    struct row {
        int alpha;
        int sliderValue;
    };
    // The slider shows alpha * 100 / 255 rounded down: 128 gives 50.2 and so 50, and 3 gives 1.2
    // and so 1. The two ends map to exactly 0 and 100.
    for (const row& r : {row{255, 100}, row{128, 50}, row{0, 0}, row{3, 1}}) {
        SCOPED_TRACE(r.alpha);
        ShownPictureDialog shown(owner, [&](CPicSettingDlg& d) { d.EditExisting(L"/tmp/a.png", r.alpha); });
        ASSERT_TRUE(shown.created);
        EXPECT_EQ(shown.dialog.Slider().GetPos(), r.sliderValue);
        const auto& s = shown.dialog.Slider();
        // The thumb's x runs linearly between its two limits, so value 50 puts it halfway, rounded
        // down to a pixel.
        EXPECT_EQ(s.CurrentX(), s.m_nMinX + (s.m_nMaxX - s.m_nMinX) * r.sliderValue / 100);
        // SetPos reported its no-value marker: the transparency is still the one given, not the
        // slider value's (128 stays 128, not 127).
        EXPECT_EQ(shown.dialog.Transparency(), r.alpha);
    }

    ShownPictureDialog shown(owner);
    ASSERT_TRUE(shown.created);
    const CRect track = shown.dialog.TrackRect();
    EXPECT_EQ(track, CRect(71, 100, 71 + SkinPictureSize("picline").cx, 100 + SkinPictureSize("picline").cy));
    const SIZE thumb = SkinPictureSize("picslider");
    // The limits are half a thumb before the track's start, which puts the centre of the thumb,
    // not its left edge, over the chosen value.
    EXPECT_EQ(shown.dialog.Slider().m_nMinX, 71 - thumb.cx / 2);
    EXPECT_EQ(shown.dialog.Slider().m_nMinY, 100 - thumb.cy / 2);
    // A dialog for a new picture starts fully opaque.
    EXPECT_EQ(shown.dialog.Slider().GetPos(), 100);
    EXPECT_EQ(shown.dialog.Transparency(), 255);

    struct press {
        int x;
        int value;
        int alpha;
    };
    // A press sets alpha to value * 255 / 100 rounded down: 40 gives 102 and 75 gives 191. Presses
    // up to 10 pixels beyond the track's ends still count and clamp to 0 or 100. The order
    // matters: each expected alpha differs from the one before it, so the wait below cannot
    // succeed on the old value.
    for (const press& p : {press{shown.CentreOf(40), 40, 102}, press{shown.CentreOf(100), 100, 255},
                           press{track.left - 10, 0, 0}, press{shown.CentreOf(75), 75, 191},
                           press{track.right + 9, 100, 255}}) {
        SCOPED_TRACE(p.x);
        ClickAt(shown.dialog, p.x, track.top + 1);
        // The transparency may change only after queued messages are handled, so the test pumps
        // until it arrives. The slider is read afterwards.
        ASSERT_TRUE(pump_until([&] { return shown.dialog.Transparency() == p.alpha; }));
        EXPECT_EQ(shown.dialog.Slider().GetPos(), p.value);
    }
    // A press outside the click area leaves the thumb.
    ClickAt(shown.dialog, shown.CentreOf(30), track.top + 20);
    // The click area starts 10 pixels left of the track, so 11 pixels is the nearest column
    // outside it. The press above misses on height: 120 lies below the area's bottom of 111.
    ClickAt(shown.dialog, track.left - 11, track.top);
    pump();
    // The last press in the table left the slider at 100, so a press wrongly accepted at 30 or at
    // the left end would show here.
    EXPECT_EQ(shown.dialog.Slider().GetPos(), 100);
    EXPECT_EQ(shown.dialog.Transparency(), 255);
}

TEST_F(SourceDialogs, PictureClickAreaShowsTheHandCursor) {
    ShownPictureDialog shown(owner);
    ASSERT_TRUE(shown.created);
    const CRect area = shown.dialog.ClickArea();
    // The area is the track widened by 10 pixels on each side, from 71 - 10 to 71 + the line's
    // width + 10. It is 20 pixels high, which makes the thin line easier to hit.
    EXPECT_EQ(area, CRect(61, 91, SkinPictureSize("picline").cx + 81, 111));
    // Pumps before reading the cursor, so that the move has been handled.
    const auto pointAt = [&](int x, int y) {
        win::deliver_mouse(shown.dialog.m_hWnd, {win::mouse_action::move, win::mouse_button::none, x, y});
        pump();
        return win::headless().cursor(shown.dialog.m_hWnd);
    };
    EXPECT_EQ(pointAt(area.left + 2, area.bottom - 2), win::cursor_shape::hand);
    EXPECT_TRUE(shown.dialog.PointerOverClickArea());
    EXPECT_EQ(pointAt(area.left - 2, area.top), win::cursor_shape::arrow);
    EXPECT_FALSE(shown.dialog.PointerOverClickArea());
    // The right edge is exclusive, so right - 1 is the last column inside. The points alternate
    // between inside and outside, so each expected shape needs a real change of cursor.
    EXPECT_EQ(pointAt(area.right - 1, area.top), win::cursor_shape::hand);
    EXPECT_EQ(pointAt(area.right - 1, area.bottom + 3), win::cursor_shape::arrow);
}

TEST_F(SourceDialogs, PictureLayoutAndPlaceAboveTheAnchor) {
    CPicSettingDlg dialog(&owner);
    dialog.SetAnchor(400, 650);
    owner.Script<CPicSettingDlg>({[](CPicSettingDlg& d) {
        const SIZE bg = SkinPictureSize("images_bg");
        // The left edge is 3 pixels right of the anchor. The top is the picture's height plus 5
        // above it and the window is 2 taller than the picture, so the lower edge ends at 647, 3
        // pixels above the anchor's 650.
        EXPECT_EQ(WindowRect(d), CRect(403, 650 - bg.cy - 5, 403 + bg.cx + 2, 650 - 5 + 2));
        EXPECT_EQ(ClientRectOf(d, *d.GetDlgItem(IDC_PIC_PATH)), CRect(71, 53, 251, 73));
        EXPECT_EQ(TopLeft(ClientRectOf(d, *d.GetDlgItem(IDC_PIC_BROWSE))), XY(257, 53));
        EXPECT_EQ(TopLeft(ClientRectOf(d, *d.GetDlgItem(win::IDOK))), XY(87, bg.cy - 31));
        // OK starts at 87, so Cancel at 99 plus OK's width leaves the same 12 pixel gap as in the
        // camera dialog.
        EXPECT_EQ(TopLeft(ClientRectOf(d, *d.GetDlgItem(win::IDCANCEL))), XY(SkinPictureSize("ok").cx + 99, bg.cy - 31));
        // The close button's right edge falls at bg.cx + 1, flush with the background picture
        // inside the one pixel border.
        EXPECT_EQ(TopLeft(ClientRectOf(d, *d.GetDlgItem(IDC_PIC_CLOSE))), XY(bg.cx - SkinPictureSize("addclose").cx + 1, 1));
        EXPECT_EQ(TopLeft(ClientRectOf(d, *d.GetDlgItem(IDC_PIC_PATH_LABEL))), XY(16, 53));
        EXPECT_EQ(TopLeft(ClientRectOf(d, *d.GetDlgItem(IDC_PIC_ALPHA_LABEL))), XY(16, 91));
        EXPECT_TRUE(d.GetDlgItem(IDC_PIC_PATH)->IsWindowEnabled());
        EXPECT_TRUE(d.GetDlgItem(IDC_PIC_BROWSE)->IsWindowEnabled());
        EXPECT_EQ(CWnd::GetFocus(), d.GetDlgItem(IDC_PIC_PATH));
        EXPECT_NE(d.GetExStyle() & win::WS_EX_LAYERED, 0u);
        d.EndDialog(win::IDCANCEL);
    }});
    dialog.DoModal();
    EXPECT_TRUE(owner.ScriptDone());

    // Near the screen's edge the dialog stays whole on it.
    const win::screen_rect screen = win::headless().screen();
    CPicSettingDlg nearEdge(&owner);
    // Unadjusted, this anchor would put the left edge 17 pixels from the screen's right side and
    // the top at 35 minus the picture's height, so both directions have to be corrected.
    nearEdge.SetAnchor(screen.right - 20, 40);
    owner.Script<CPicSettingDlg>({[&](CPicSettingDlg& d) {
        const CRect r = WindowRect(d);
        EXPECT_GE(r.left, screen.left);
        EXPECT_GE(r.top, screen.top);
        EXPECT_LE(r.right, screen.right);
        EXPECT_LE(r.bottom, screen.bottom);
        d.EndDialog(win::IDCANCEL);
    }});
    nearEdge.DoModal();
}

TEST_F(SourceDialogs, PictureEditModeFixesThePathAndIsCentredOnTheMainWindow) {
    std::optional<int> result;
    const Step<CPicSettingDlg> look = [&](CPicSettingDlg& d) {
        EXPECT_TRUE(d.EditsExisting());
        EXPECT_EQ(d.GetDlgItem(IDC_PIC_PATH)->GetWindowText(), L"/pictures/标志.png");
        EXPECT_FALSE(d.GetDlgItem(IDC_PIC_PATH)->IsWindowEnabled());
        EXPECT_FALSE(d.GetDlgItem(IDC_PIC_BROWSE)->IsWindowEnabled());
        // With the path and browse controls disabled, the focus starts on OK instead of the path
        // field.
        EXPECT_EQ(CWnd::GetFocus(), d.GetDlgItem(win::IDOK));
        const SIZE bg = SkinPictureSize("images_bg");
        const CRect main = WindowRect(owner);
        // The picture is centred and the window then starts one pixel earlier for its border. With
        // a 360 pixel picture over the 760 pixel owner, x would be 200 + 200 - 1 = 399.
        const int x = main.left + (main.right - bg.cx - main.left) / 2 - 1;
        const int y = main.top + (main.bottom - bg.cy - main.top) / 2 - 1;
        EXPECT_EQ(WindowRect(d), CRect(x, y, x + bg.cx + 2, y + bg.cy + 2));
        EXPECT_EQ(d.Slider().GetPos(), 50);
    };
    // Value 40 becomes transparency 102, which differs from the 128 the dialog is opened with.
    const Step<CPicSettingDlg> pressAt40 = [](CPicSettingDlg& d) {
        ClickAt(d, d.TrackRect().left + d.TrackRect().Width() * 40 / 100, d.TrackRect().top);
    };
    owner.Script<CPicSettingDlg>({look, pressAt40, [](CPicSettingDlg& d) { Press(d, win::VK_RETURN); }});
    // The dialog is created and run inside this call, and the script reaches it through the focus.
    // A result holds the transparency after OK and is empty for the other endings.
    result = EditPictureTransparency(&owner, L"/pictures/标志.png", 128);
    EXPECT_EQ(result, std::optional<int>(102));

    // The slider is moved before Escape, to show that a cancelled change is dropped and not
    // returned as 102.
    owner.Script<CPicSettingDlg>({pressAt40, [](CPicSettingDlg& d) { Press(d, win::VK_ESCAPE); }});
    EXPECT_EQ(EditPictureTransparency(&owner, L"/pictures/标志.png", 128), std::nullopt);
    owner.Script<CPicSettingDlg>({[](CPicSettingDlg& d) { ClickControl(d, IDC_PIC_CLOSE); }});
    EXPECT_EQ(EditPictureTransparency(&owner, L"/pictures/标志.png", 128), std::nullopt);
    owner.Script<CPicSettingDlg>({[](CPicSettingDlg& d) { ClickControl(d, win::IDOK); }});
    // The slider shows 50 for 128, and converting that back would give 127. The result must be the
    // value passed in, since the slider was not touched.
    EXPECT_EQ(EditPictureTransparency(&owner, L"/pictures/标志.png", 128), std::optional<int>(128)) << "unchanged";
}

TEST_F(SourceDialogs, PictureBrowseAsksTheFileChooserAndACancelKeepsThePath) {
    // One answer for each request, in order; an empty list stands for a cancelled chooser. There
    // must be no third request, because front() would then be called on an empty vector.
    std::vector<std::vector<std::string>> answers = {{"/photos/假期/PHOTO.JPG"}, {}};
    std::vector<win::file_chooser_request> requests;
    win::headless().answer_choosers([&](const win::file_chooser_request& request) {
        requests.push_back(request);
        std::vector<std::string> answer = answers.front();
        answers.erase(answers.begin());
        return answer;
    });
    CPicSettingDlg dialog(&owner);
    std::wstring shownAfterCancel;
    HWND dialogWindow = 0;
    const Step<CPicSettingDlg> browse = [&](CPicSettingDlg& d) {
        // Noted while the dialog is open, so that the chooser's owner can be compared after
        // DoModal has returned.
        dialogWindow = d.m_hWnd;
        ClickControl(d, IDC_PIC_BROWSE);
    };
    owner.Script<CPicSettingDlg>({browse, browse,
                                  [&](CPicSettingDlg& d) {
                                      // Read after the second, cancelled chooser, so it proves
                                      // that the first path was kept.
                                      shownAfterCancel = d.GetDlgItem(IDC_PIC_PATH)->GetWindowText();
                                      ClickControl(d, win::IDOK);
                                  }});
    EXPECT_EQ(dialog.DoModal(), win::IDOK);
    EXPECT_EQ(shownAfterCancel, L"/photos/假期/PHOTO.JPG");
    EXPECT_EQ(dialog.PicturePath(), L"/photos/假期/PHOTO.JPG");
    EXPECT_EQ(dialog.Transparency(), 255);
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].owner, dialogWindow);
    EXPECT_NE(dialogWindow, win::no_window);
    EXPECT_FALSE(requests[0].save);
    EXPECT_FALSE(requests[0].folder);
    using Filters = std::vector<std::pair<std::string, std::string>>;
    // The labels mean all picture files and all files. The order is part of the comparison, with
    // pictures first.
    EXPECT_EQ(requests[0].filters, (Filters{{"所有图片文件", "*.jpg;*.jpeg;*.bmp;*.png"}, {"所有文件", "*.*"}}));
}

TEST_F(SourceDialogs, PictureTypedPathEnterOkEscapeCancelAndTabThroughTheFields) {
    CPicSettingDlg dialog(&owner);
    std::vector<int> focused;
    const Step<CPicSettingDlg> note = [&](CPicSettingDlg&) { focused.push_back(CWnd::GetFocus()->GetDlgCtrlID()); };
    const Step<CPicSettingDlg> tab = [](CPicSettingDlg& d) { Press(d, win::VK_TAB); };
    // The text is typed before the first Tab, while the path field still has the focus that
    // receives it. Each Tab is followed by its own note, giving five notes for four Tabs, and
    // Enter is pressed after the focus has come back to the path field.
    owner.Script<CPicSettingDlg>({note, [](CPicSettingDlg& d) { win::deliver_text(d.m_hWnd, "/tmp/图.png"); }, tab, note,
                                  tab, note, tab, note, tab, note,
                                  [](CPicSettingDlg& d) { Press(d, win::VK_RETURN); }});
    EXPECT_EQ(dialog.DoModal(), win::IDOK);
    EXPECT_EQ(focused, (std::vector<int>{IDC_PIC_PATH, IDC_PIC_BROWSE, win::IDOK, win::IDCANCEL, IDC_PIC_PATH}));
    EXPECT_EQ(dialog.PicturePath(), L"/tmp/图.png");

    CPicSettingDlg cancelled(&owner);
    owner.Script<CPicSettingDlg>({[](CPicSettingDlg& d) { win::deliver_text(d.m_hWnd, "/tmp/x.png"); },
                                  [](CPicSettingDlg& d) { Press(d, win::VK_ESCAPE); }});
    EXPECT_EQ(cancelled.DoModal(), win::IDCANCEL);
}

// ---- through the main window ----------------------------------------------------------------------

// The main window with the program's source dialogs and layer factory over fakes of the session and
// the panels; the virtual cameras over a recording camera library.
struct MainWindowRig {
    MainWindowRig() {
        config = folder.load();
        config->m_nFrameSizeCX = 320;
        config->m_nFrameSizeCY = 180;
        MainWindowParts parts;
        parts.config = config.get();
        parts.session = std::make_shared<main_window_testing::FakeSession>(log);
        parts.programFolder = platform::widen(PROGRAM_FOLDER);
        parts.deviceSeams.pellucor = &pellucor;
        parts.deviceSeams.sysfsRoot = sysfs.root();
        parts.layerFactory = std::make_shared<CSceneLayerFactory>();
        parts.panels = panels.Factories(log);
        parts.panels.preview = [](CWnd*) { return std::make_unique<recording_preview>(); };
        // Has to follow the assignment of parts.panels above, which would otherwise overwrite the
        // dialog factories added here.
        AddSourceDialogFactories(parts.panels);
        // Messages are recorded instead of shown, so a refusal cannot block the test and its text
        // can be examined.
        parts.showMessage = [this](const std::wstring& text, bool) {
            messages.push_back(text);
            return true;
        };
        window = std::make_unique<CBrelvantoPCDlg>(std::move(parts));
        created = window->Create(IDD_MAIN_DLG) != 0;
    }
    // The window goes first, before any member is destroyed, because it was given plain pointers
    // to the configuration and the recorder and a callback that captures this rig.
    ~MainWindowRig() { window.reset(); }

    std::vector<LayerNode*>& Inserted() { return panels.rows->inserted; }

    // Declared first so that the virtual devices are switched on before the window is created and
    // can list them.
    VirtualDevicesListed virtualDevices;
    std::shared_ptr<main_window_testing::Log> log = std::make_shared<main_window_testing::Log>();
    config_testing::ConfigFolder folder;
    std::unique_ptr<CConfig> config;
    recording_pellucor pellucor;
    fake_sysfs sysfs;
    main_window_testing::FakePanels panels;
    std::vector<std::wstring> messages;
    std::unique_ptr<CBrelvantoPCDlg> window;
    bool created = false;
};

TEST_F(SourceDialogs, MainWindowCameraOkAddsALayerForTheChosenDeviceAndCancelAddsNone) {
    MainWindowRig rig;
    ASSERT_TRUE(rig.created);
    CVideoDeviceManager* devices = rig.window->Devices();
    ASSERT_NE(devices, nullptr);
    ASSERT_GE(devices->Devices().size(), 2u);

    // Both ways of cancelling run after the second row has been clicked, so there is a real choice
    // for the command to ignore.
    for (const Step<CCameraSettingDlg>& end :
         {Step<CCameraSettingDlg>([](CCameraSettingDlg& d) { ClickControl(d, win::IDCANCEL); }),
          Step<CCameraSettingDlg>([](CCameraSettingDlg& d) { ClickControl(d, IDC_CAMERA_SETTING_CLOSE); })}) {
        // The rig's window opens the dialog, not this owner. The owner only lends its timer, which
        // works because steps go to whichever matching dialog has the focus.
        owner.Script<CCameraSettingDlg>({[](CCameraSettingDlg& d) { ClickControl(d, UINT(d.Rows()[1]->GetDlgCtrlID())); }, end});
        // Returns after the modal dialog has ended, so the inserted layers can be checked straight
        // away.
        rig.window->OnAddCamera();
        EXPECT_TRUE(owner.ScriptDone());
        EXPECT_TRUE(rig.Inserted().empty());
    }
    // Listing and choosing cameras must not reach the camera library; the first call is expected
    // after OK.
    EXPECT_TRUE(rig.pellucor.take().empty());

    owner.Script<CCameraSettingDlg>({[](CCameraSettingDlg& d) { ClickControl(d, UINT(d.Rows()[1]->GetDlgCtrlID())); },
                                     [](CCameraSettingDlg& d) { ClickControl(d, win::IDOK); }});
    rig.window->OnAddCamera();
    ASSERT_EQ(rig.Inserted().size(), 1u);
    EXPECT_EQ(rig.Inserted()[0]->kind, LAYER_KIND_DEVICE);
    EXPECT_EQ(platform::narrow(rig.Inserted()[0]->layer->name), kCamera2);
    // The first recorded call must open the chosen camera by name. The two device checks that
    // follow show that the other camera stayed closed.
    const auto calls = rig.pellucor.take();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls[0].what, "open");
    EXPECT_EQ(calls[0].name, kCamera2);
    EXPECT_TRUE(devices->Devices()[1]->IsOpen());
    EXPECT_FALSE(devices->Devices()[0]->IsOpen());
}

TEST_F(SourceDialogs, MainWindowWithoutCamerasOkAddsNothing) {
    MainWindowRig rig;
    ASSERT_TRUE(rig.created);
    // Empties the list after the window is built, so the dialog opened by the command has nothing
    // to show.
    rig.window->Devices()->RemoveAll();
    owner.Script<CCameraSettingDlg>({[](CCameraSettingDlg& d) {
        EXPECT_TRUE(d.Rows().empty());
        ClickControl(d, win::IDOK);
    }});
    rig.window->OnAddCamera();
    EXPECT_TRUE(owner.ScriptDone());
    EXPECT_TRUE(rig.Inserted().empty());
    // OK without a device is silent: it adds no layer and brings up no message.
    EXPECT_TRUE(rig.messages.empty());
}

TEST_F(SourceDialogs, MainWindowPicturesFromImageMagickBecomeLayersAndATextFileIsRefusedByName) {
    zorv::testing::temp_folder pictures;
    const std::string png = pictures.file("红色.png");
    const std::string jpeg = pictures.file("BLUE.JPG");
    const std::string text = pictures.file("notes.txt");
    // The PNG24 prefix makes ImageMagick write 24-bit colour without an alpha channel, so any
    // transparency must come from the dialog. The Chinese file name takes a non-ASCII path through
    // the chooser, the dialog and the loader.
    ASSERT_EQ(zorv::testing::run_program({"convert", "-size", "64x48", "xc:#C01020", "-depth", "8", "PNG24:" + png}, nullptr), 0);
    // The upper-case extension checks that a picture is accepted whatever the case of its suffix.
    ASSERT_EQ(zorv::testing::run_program({"convert", "-size", "40x30", "xc:#2040E0", jpeg}, nullptr), 0);
    std::ofstream(text) << "not a picture\n";

    MainWindowRig rig;
    ASSERT_TRUE(rig.created);
    std::string answer;
    // The answer is captured by reference, so the chooser is installed once and returns whichever
    // file addThroughBrowse set last.
    win::headless().answer_choosers([&](const win::file_chooser_request&) { return std::vector<std::string>{answer}; });
    // Goes through the whole path a user takes: browse, set the slider, OK. The slider value is
    // captured by value in its step, and the command returns once the dialog has closed.
    const auto addThroughBrowse = [&](const std::string& file, int sliderValue) {
        answer = file;
        owner.Script<CPicSettingDlg>({[](CPicSettingDlg& d) { ClickControl(d, IDC_PIC_BROWSE); },
                                      [sliderValue](CPicSettingDlg& d) {
                                          ClickAt(d, d.TrackRect().left + d.TrackRect().Width() * sliderValue / 100, d.TrackRect().top);
                                      },
                                      [](CPicSettingDlg& d) { ClickControl(d, win::IDOK); }});
        rig.window->OnAddPicture();
        EXPECT_TRUE(owner.ScriptDone());
    };

    struct row {
        std::string file;
        int sliderValue;
        int width, height;
    };
    for (const row& r : {row{png, 40, 64, 48}, row{jpeg, 100, 40, 30}}) {
        SCOPED_TRACE(r.file);
        // Counted before the command, so each picture is shown to add exactly one layer whatever
        // came earlier.
        const std::size_t before = rig.Inserted().size();
        addThroughBrowse(r.file, r.sliderValue);
        ASSERT_EQ(rig.Inserted().size(), before + 1);
        LayerNode* node = rig.Inserted().back();
        EXPECT_TRUE(node->kind == LAYER_KIND_PICTURE || node->kind == LAYER_KIND_PICTURE32);
        // The layer is named with the full path of the file, not just its last part.
        EXPECT_EQ(platform::narrow(node->layer->name), r.file);
        EXPECT_TRUE(rig.messages.empty());
    }
    // The first layer inserted is the PNG, added with the slider at 40, hence the transparency of
    // 40 * 255 / 100 = 102.
    auto* translucent = dynamic_cast<CPicLayer*>(rig.Inserted()[0]->layer);
    ASSERT_NE(translucent, nullptr) << "an opaque PNG makes a 24-bit picture layer";
    EXPECT_EQ(translucent->alpha.load(), 102);

    addThroughBrowse(text, 100);
    // Still the two picture layers: the text file passes through the dialog with OK and is refused
    // when the layer is made.
    EXPECT_EQ(rig.Inserted().size(), 2u);
    ASSERT_EQ(rig.messages.size(), 1u);
    // The message must contain the full path, so the user can tell which file was refused; the
    // rest of its wording is left open.
    EXPECT_NE(rig.messages[0].find(platform::widen(text)), std::wstring::npos) << platform::narrow(rig.messages[0]);
}

}  // namespace
