// The settings dialog, headless and modal: the pages filled from a configuration, a device manager
// over a recording camera library and an audio engine on virtual endpoints; the de-interlace list
// edited, the bitrate and save-folder checks, the folder chooser and the folder opener (a recording
// xdg-open on PATH), tabs and keys; then through a main window of fakes, what Config.xml holds
// after OK and after Cancel.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <pugixml.hpp>

#include "brelvantopc/core/audio_engine.h"
#include "brelvantopc/core/config.h"
#include "brelvantopc/core/video_device_manager.h"
#include "brelvantopc/tests/config_fixture.h"
#include "brelvantopc/tests/device_fakes.h"
#include "brelvantopc/tests/scene_fakes.h"
#include "brelvantopc/ui/main_window.h"
#include "brelvantopc/ui/message_box.h"
#include "brelvantopc/ui/settings_dialog.h"
#include "brelvantopc/ui/settings_dialog_factory.h"
#include "brelvantopc/ui/skin_art.h"
#include "brelvantopc/ui/tests/main_window_fakes.h"
#include "brelvantopc/ui/tests/message_pump.h"
#include "platform/audio/virtual_endpoints.h"
#include "platform/text/wide_text.h"
#include "platform/window/headless.h"
#include "tests/support/eventually.h"
#include "tests/support/peer_programs.h"

namespace {

namespace win = platform::window;
using Names = std::vector<std::wstring>;

// Order matters: the expected device lists below follow it. With Cam B de-interlaced, the device
// button is expected to hold Cam A, then Cam C.
const Names kCameras = {L"Cam A", L"Cam B", L"Cam C"};

// Converts the wide names to the narrow strings that the enumeration function of the device
// manager's seams returns, keeping their order.
std::vector<std::string> narrow_all(const Names& names) {
    std::vector<std::string> out;
    for (const std::wstring& n : names) out.push_back(platform::narrow(n));
    return out;
}

// Takes the bytes over unchanged, so comparing two results is a byte-for-byte comparison of the
// files. This is what lets the Cancel test prove that Config.xml was left alone.
std::string file_text(const std::string& path) {
    const auto bytes = zorv::testing::read_file(path);
    return std::string(bytes.begin(), bytes.end());
}

// The cast is to a reference, so under any other kind of presenter it throws std::bad_cast here
// instead of handing a null pointer on to the tests.
win::headless_presenter& headless() { return dynamic_cast<win::headless_presenter&>(win::current_presenter()); }

// A dialog step: acts on the dialog and answers true when done; asked again at the next tick until
// then.
using step = std::function<bool(CSysSettingDlg&)>;

// Drives the dialog that the current modal run shows from a timer of a hidden window, one step
// per tick. A step left undone for 10 s ends the dialog with -2.
class Driver : public CWnd {
public:
    // The window exists to own the timer: WM_TIMER needs a handle to reach OnTimer. It lacks the
    // visible style and has no parent, so it neither shows nor depends on the dialog under test.
    Driver() { CreateEx(0, "AfxWnd", L"driver", win::WS_POPUP, RECT{0, 0, 10, 10}, static_cast<CWnd*>(nullptr), 0); }
    ~Driver() override { DestroyWindow(); }

    // Steps for the dialog `find` gives once it exists; `run` starts the modal run.
    intptr_t Run(std::function<CSysSettingDlg*()> find, std::vector<step> steps, const std::function<intptr_t()>& run) {
        // All run state is set afresh, so one Driver can serve several dialogs in turn, as the
        // table-driven tests do with a run per row.
        find_ = std::move(find);
        steps_ = std::move(steps);
        next_ = 0;
        started_ = std::chrono::steady_clock::now();
        // Has to be set before `run`, which blocks until the dialog ends. From then on the steps
        // run from timer messages that the modal loop itself dispatches, about 5 ms apart.
        SetTimer(1, 5);
        const intptr_t result = run();
        KillTimer(1);
        // Zero means that the whole script ran. If the dialog closes during the second of five
        // steps, next_ has reached 2 and 3 are left.
        stepsLeft_ = steps_.size() - next_;
        return result;
    }
    // For a dialog the test owns: the finder always gives that object, and OnTimer's IsWindow test
    // holds the steps back until DoModal has created its window.
    intptr_t Run(CSysSettingDlg& dialog, std::vector<step> steps) {
        return Run([&dialog] { return &dialog; }, std::move(steps), [&dialog] { return dialog.DoModal(); });
    }
    // Meaningful after Run has returned. The tests check it beside the result, because a dialog
    // that closed too early could still give the expected code.
    std::size_t StepsLeft() const { return stepsLeft_; }

protected:
    void OnTimer(UINT_PTR) override {
        // Looked up again at each tick, because with a dialog made inside `run` there is nothing
        // to find at first.
        CSysSettingDlg* dialog = find_ ? find_() : nullptr;
        // Ticks after the last step do nothing, so a script has to finish with a step that closes
        // the dialog; otherwise the modal run would not return.
        if (dialog == nullptr || !dialog->IsWindow() || next_ >= steps_.size()) return;
        // next_ moves on after the step has returned. A step must therefore not pump messages
        // itself: a timer tick handled inside it would enter the same step again.
        if (steps_[next_](*dialog)) {
            ++next_;
            // Restarting the clock gives every step its own ten seconds, however long the script
            // is.
            started_ = std::chrono::steady_clock::now();
        } else if (std::chrono::steady_clock::now() - started_ > std::chrono::seconds(10)) {
            // The number reported is the zero-based index into the steps given to Run.
            ADD_FAILURE() << "step " << next_ << " was not done in time";
            // The code -2 matches neither IDOK nor IDCANCEL, so the caller's check of the result
            // fails as well, and the test goes on instead of hanging.
            dialog->EndDialog(-2);
        }
    }

private:
    // Gives the dialog to act on, or null while there is none.
    std::function<CSysSettingDlg*()> find_;
    std::vector<step> steps_;
    // Index of the step being tried; it equals the size of steps_ once all are done.
    std::size_t next_ = 0;
    std::size_t stepsLeft_ = 0;
    // When the current step was first due, not when the run began.
    std::chrono::steady_clock::time_point started_;
};

// Goes by way of screen coordinates, so it works for a control at any depth, such as a button on a
// page inside the dialog. The result is in the dialog's client coordinates, which both click_at
// and the layout test use.
CRect rect_in_dialog(CSysSettingDlg& dialog, CWnd& control) {
    CRect r;
    control.GetWindowRect(&r);
    dialog.ScreenToClient(&r);
    return r;
}

// Mouse events go to the dialog's window with a point, not to the control, so the control has to
// be on the page that is shown. A control from 10 to 30 across and 40 to 60 down is clicked at 20,
// 50.
void click_at(CSysSettingDlg& dialog, CWnd& control) {
    const CRect r = rect_in_dialog(dialog, control);
    const int x = (r.left + r.right) / 2;
    const int y = (r.top + r.bottom) / 2;
    // The move comes first, as with a real mouse, so the pointer is already over the control when
    // the button goes down.
    win::deliver_mouse(dialog.m_hWnd, {win::mouse_action::move, win::mouse_button::none, x, y});
    win::deliver_mouse(dialog.m_hWnd, {win::mouse_action::press, win::mouse_button::left, x, y});
    win::deliver_mouse(dialog.m_hWnd, {win::mouse_action::release, win::mouse_button::left, x, y});
}

// Takes a function rather than a control, so the control is looked up on the dialog that runs the
// step. The step is done as soon as the events are delivered; follow it with settle() before
// checking their effect. It keeps no state, so one click step can be used several times.
step click(std::function<CWnd&(CSysSettingDlg&)> control) {
    return [control](CSysSettingDlg& d) {
        click_at(d, control(d));
        return true;
    };
}

// Delivers key down and key up to the dialog's window, from where the key reaches whatever has the
// focus. Like click, it does not wait for the effect.
step press(unsigned vk) {
    return [vk](CSysSettingDlg& d) {
        win::deliver_key(d.m_hWnd, {true, vk});
        win::deliver_key(d.m_hWnd, {false, vk});
        return true;
    };
}

// Replaces an edit's text as a person would: everything selected, then typed over.
step retype(std::function<CEdit&(CSysSettingDlg&)> edit, const std::string& utf8) {
    // Both arguments are captured by value, because the steps run long after the expression that
    // built them is gone.
    return [edit, utf8](CSysSettingDlg& d) {
        CEdit& e = edit(d);
        // The keys go to the dialog's window, so without the focus they would act on another
        // control.
        e.SetFocus();
        e.SetSel(0, -1);
        // Delete removes the selected text by itself, which is what makes retyping with an empty
        // string clear the edit.
        win::deliver_key(d.m_hWnd, {true, win::VK_DELETE});
        win::deliver_key(d.m_hWnd, {false, win::VK_DELETE});
        if (!utf8.empty()) win::deliver_text(d.m_hWnd, utf8);
        return true;
    };
}

// The expectations are a function without a result, so ASSERT_ macros can be used inside. A failed
// one leaves just that function: the step still counts as done and later steps can close the
// dialog.
step check(std::function<void(CSysSettingDlg&)> expectations) {
    return [expectations](CSysSettingDlg& d) {
        expectations(d);
        return true;
    };
}

// Waits for the messages delivered before it to be handled.
step settle() {
    // Done at the fourth call: the counter goes 1, 2, 3 and then 4 > 3. It is shared because the
    // step is copied into the script and each copy must count on the same number. It is not reset,
    // so make a new settle() for each place; a reused one would be done at once.
    return [done = std::make_shared<int>(0)](CSysSettingDlg&) { return ++*done > 3; };
}

// The same edit as bitrate() gives, but as a CWnd, the type that CWnd::GetFocus() is compared with
// and that focus_is takes.
CWnd& bitrate_edit(CSysSettingDlg& d) { return d.m_pageVideo.m_editBitrate; }
// The CEdit form, which retype needs for SetSel.
CEdit& bitrate(CSysSettingDlg& d) { return d.m_pageVideo.m_editBitrate; }
CEdit& folder(CSysSettingDlg& d) { return d.m_pageOther.m_editSaveFolder; }
CWnd& ok(CSysSettingDlg& d) { return d.m_btnOK; }

// The skin, a configuration, three cameras and an audio engine with two endpoints of each kind.
class SettingsDialogTest : public ::testing::Test {
protected:
    // Prepares what every dialog here reads when it opens. The save folder really has to exist,
    // since OK refuses a folder that does not, and tests about other settings would otherwise fail
    // on it.
    SettingsDialogTest() {
        SetSkinFolder(SKIN_FOLDER);
        LoadConfig();
        std::filesystem::create_directories(saveFolder);
        // Adds a second microphone beside the default one. The speaker side stays at a single
        // entry, as the check of the speaker button's items expects.
        for (const char* id : {"mic-2"}) {
            platform::audio::virtual_endpoint_setup extra;
            extra.identity = {"麦克风 二", id};
            sound->add(extra);
        }
        // Listed after the add, so that the engine's endpoints include the second microphone.
        audio.ListEndpoints();
        devices.Enumerate();
        // The presenter is shared by the tests of the process, so chooser answers are cleared both
        // before and after each one. A leftover answer function could refer to local variables of
        // a test that has ended.
        headless().answer_choosers({});
    }
    ~SettingsDialogTest() override { headless().answer_choosers({}); }

    // The configuration every test starts from.
    void LoadConfig() {
        // Replaces the whole object and destroys the former one. A dialog made earlier holds a
        // pointer to the old configuration, so make a new dialog after calling this.
        config = folder_.load();
        config->m_nFrameSizeCX = 1280;
        config->m_nFrameSizeCY = 720;
        config->m_nBitrate = 1500;
        config->m_strLocalSaveFolder = platform::widen(saveFolder);
        // Cam B is among the cameras and Gone Cam is not, so the tests can tell a configured
        // device that is present from one that is absent.
        config->m_listDeInterlaceVideoDevice = {L"Cam B", L"Gone Cam"};
        config->m_strMicAudioDevice = L"麦克风 二";
        config->m_strSpkAudioDevice = L"Virtual Speaker";
    }

    // With `withParts` false the caller has to call SetParts before running the dialog. Refusal
    // texts are collected in `messages` instead of opening a box, so a refusal does not start a
    // second modal run.
    std::unique_ptr<CSysSettingDlg> dialog(bool withParts = true) {
        auto d = std::make_unique<CSysSettingDlg>();
        if (withParts) d->SetParts(&audio, &devices, config.get());
        d->m_showMessage = [this](const std::wstring& text) { messages.push_back(text); };
        return d;
    }

    // Member order counts from here on: saveFolder is built from files, devices from pellucor and
    // sysfs, and audio from sound, so each source must stand before its user. Destruction runs the
    // other way, and the driver's window goes first.
    config_testing::ConfigFolder folder_;
    zorv::testing::temp_folder files;
    std::string saveFolder = files.file("录像");
    std::unique_ptr<CConfig> config;
    recording_pellucor pellucor;
    fake_sysfs sysfs;
    // The seams replace the camera list, the camera library and the sysfs root, so the result does
    // not depend on cameras attached to the machine.
    CVideoDeviceManager devices{win::no_window, VideoDeviceManagerSeams{[] { return narrow_all(kCameras); }, &pellucor, sysfs.root()}};
    std::shared_ptr<platform::audio::virtual_endpoint_system> sound =
        platform::audio::virtual_endpoint_system::make_default(platform::audio::system_audio_clock());
    CAudioEngine audio{sound};
    std::vector<std::wstring> messages;
    Driver driver;
};

// Takes the expected labels from the configuration's own size table, in its order, so the test
// need not repeat the table.
std::vector<std::wstring> frame_labels(const CConfig& config) {
    std::vector<std::wstring> labels;
    for (const FrameSizeEntry& e : config.m_listFrameSize) labels.push_back(e.strLabel);
    return labels;
}

TEST_F(SettingsDialogTest, FillPagesShowsTheConfigurationDevicesAndEndpoints) {
    // A row changes the base configuration and says what the pages then show. The configured list
    // {Cam B, Gone Cam} gives Cam B in the list box and leaves Cam A and Cam C on the button; the
    // absent name appears in neither.
    struct row {
        const char* name;
        std::function<void(CConfig&)> change;
        bool withParts;
        // Empty when the configured size has no entry in the table, as with 1000 by 500.
        std::wstring sizeText;
        // Two rows pin down the matching. The name "cam b" matches nothing, so case counts. The
        // configured order Cam C, Cam A, Cam B is shown as A, B, C, so the list follows the device
        // order and not the configuration.
        Names deinterlaced, otherDevices, microphones;
        // Also empty when the configured endpoint is not among those listed: an absent name is not
        // shown.
        std::wstring micText, spkText;
    } rows[] = {
        {"as configured", [](CConfig&) {}, true, L"1280x720 720P", {L"Cam B"}, {L"Cam A", L"Cam C"},
         {L"Virtual Microphone", L"麦克风 二"}, L"麦克风 二", L"Virtual Speaker"},
        {"a size not in the table", [](CConfig& c) { c.m_nFrameSizeCX = 1000; c.m_nFrameSizeCY = 500; }, true, L"",
         {L"Cam B"}, {L"Cam A", L"Cam C"}, {L"Virtual Microphone", L"麦克风 二"}, L"麦克风 二", L"Virtual Speaker"},
        {"no de-interlaced device present", [](CConfig& c) { c.m_listDeInterlaceVideoDevice = {L"cam b"}; }, true,
         L"1280x720 720P", {}, kCameras, {L"Virtual Microphone", L"麦克风 二"}, L"麦克风 二", L"Virtual Speaker"},
        {"every device de-interlaced", [](CConfig& c) { c.m_listDeInterlaceVideoDevice = {L"Cam C", L"Cam A", L"Cam B"}; },
         true, L"1280x720 720P", kCameras, {}, {L"Virtual Microphone", L"麦克风 二"}, L"麦克风 二", L"Virtual Speaker"},
        {"endpoints absent", [](CConfig& c) { c.m_strMicAudioDevice = L"USB 麦克风"; c.m_strSpkAudioDevice = L"HDMI"; },
         true, L"1280x720 720P", {L"Cam B"}, {L"Cam A", L"Cam C"}, {L"Virtual Microphone", L"麦克风 二"}, L"", L""},
        {"endpoints not configured", [](CConfig& c) { c.m_strMicAudioDevice.clear(); c.m_strSpkAudioDevice.clear(); },
         true, L"1280x720 720P", {L"Cam B"}, {L"Cam A", L"Cam C"}, {L"Virtual Microphone", L"麦克风 二"}, L"", L""},
        {"no engine and no devices", [](CConfig&) {}, false, L"1280x720 720P", {}, {}, {}, L"", L""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        r.change(*config);
        auto d = dialog(r.withParts);
        // The last row hands in the configuration alone, with null for the engine and the device
        // manager. The device and endpoint lists must then be empty, while size, bitrate and
        // folder are still filled.
        if (!r.withParts) d->SetParts(nullptr, nullptr, config.get());
        EXPECT_EQ(driver.Run(*d, {check([&](CSysSettingDlg& dlg) {
                                        CVideoDevicePanel& video = dlg.m_pageVideo;
                                        EXPECT_EQ(video.m_btnFrameSize.Items(), frame_labels(*config));
                                        EXPECT_EQ(video.m_btnFrameSize.GetText(), r.sizeText);
                                        EXPECT_EQ(video.m_editBitrate.GetWindowText(), L"1500");
                                        EXPECT_EQ(video.DeinterlaceDevices(), r.deinterlaced);
                                        EXPECT_EQ(video.m_btnDevices.Items(), r.otherDevices);
                                        // No device is preselected, so Add has nothing to act on
                                        // until one is picked.
                                        EXPECT_EQ(video.m_btnDevices.GetText(), L"");
                                        CAudioDevicePanel& sound = dlg.m_pageAudio;
                                        EXPECT_EQ(sound.m_btnMicrophone.Items(), r.microphones);
                                        EXPECT_EQ(sound.m_btnMicrophone.GetText(), r.micText);
                                        EXPECT_EQ(sound.m_btnSpeaker.GetText(), r.spkText);
                                        EXPECT_EQ(sound.m_btnSpeaker.Items().size(), r.withParts ? 1u : 0u);
                                        EXPECT_EQ(dlg.m_pageOther.m_editSaveFolder.GetWindowText(), platform::widen(saveFolder));
                                        // LoadConfig does not set these two flags, so both are on
                                        // in the configuration as loaded. The test that flips them
                                        // builds on this.
                                        EXPECT_TRUE(dlg.m_pageOther.m_btnIpp.m_bSelected);
                                        EXPECT_TRUE(dlg.m_pageOther.m_btnAero.m_bSelected);
                                    }),
                                    press(win::VK_ESCAPE)}),
                  win::IDCANCEL);
        // Undoes the row's change, so that the next row starts from the base configuration again.
        LoadConfig();
    }
}

TEST_F(SettingsDialogTest, AddAndDeleteMoveNamesBetweenTheDeviceButtonAndTheList) {
    auto d = dialog();
    auto add = click([](CSysSettingDlg& dlg) -> CWnd& { return dlg.m_pageVideo.m_btnAdd; });
    auto remove = click([](CSysSettingDlg& dlg) -> CWnd& { return dlg.m_pageVideo.m_btnDelete; });
    // Checks both sides together, since a name that moves must leave one list and enter the other.
    auto expect = [](Names listed, Names others) {
        return check([listed, others](CSysSettingDlg& dlg) {
            EXPECT_EQ(dlg.m_pageVideo.DeinterlaceDevices(), listed);
            EXPECT_EQ(dlg.m_pageVideo.m_btnDevices.Items(), others);
        });
    };
    // Starts with Cam B listed and A and C on the button. Adding C gives {B, C} and {A}; deleting
    // index 0, which is Cam B, gives {C} and {A, B}. The settle() after each click lets the button
    // act before the lists are read.
    const intptr_t result = driver.Run(
        *d, {// Nothing shown, nothing selected: both do nothing.
             add, settle(), expect({L"Cam B"}, {L"Cam A", L"Cam C"}), remove, settle(),
             expect({L"Cam B"}, {L"Cam A", L"Cam C"}),
             check([](CSysSettingDlg& dlg) { dlg.m_pageVideo.m_btnDevices.SetText(L"Cam C"); }), add, settle(),
             expect({L"Cam B", L"Cam C"}, {L"Cam A"}),
             check([](CSysSettingDlg& dlg) { EXPECT_EQ(dlg.m_pageVideo.m_btnDevices.GetText(), L""); }),
             check([](CSysSettingDlg& dlg) { dlg.m_pageVideo.m_listDeinterlace.SetCurSel(0); }), remove, settle(),
             expect({L"Cam C"}, {L"Cam A", L"Cam B"}),
             // The deleted entry leaves no selection behind: another Delete does nothing.
             check([](CSysSettingDlg& dlg) { dlg.m_pageVideo.m_listDeinterlace.SetCurSel(-1); }), remove, settle(),
             expect({L"Cam C"}, {L"Cam A", L"Cam B"}), click(ok)});
    EXPECT_EQ(result, win::IDOK);
    EXPECT_EQ(driver.StepsLeft(), 0u);
    // OK rebuilt the list from the list box: the absent device is gone.
    EXPECT_EQ(config->m_listDeInterlaceVideoDevice, Names{L"Cam C"});
}

TEST_F(SettingsDialogTest, EnterChecksTheBitrateAndARefusalKeepsTheDialogWithTheTextSelected) {
    // Rows stand on both sides of each limit: 255 is refused and 256 taken, 99999 taken and 100000
    // refused. `value` is read for accepted rows alone.
    struct row {
        const char* typed;
        bool accepted;
        unsigned value;
    } rows[] = {{"255", false, 0}, {"256", true, 256}, {"99999", true, 99999}, {"100000", false, 0},
                {"abc", false, 0}, {"", false, 0}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.typed);
        // The messages pile up in the fixture, so without this the count of one would fail from
        // the second refused row on.
        messages.clear();
        auto d = dialog();
        // An accepted value ends the dialog with this Enter. After a refusal the dialog is still
        // open, so those rows get further steps that check it and then close it with Escape.
        std::vector<step> steps = {retype(bitrate, r.typed), press(win::VK_RETURN)};
        if (!r.accepted) {
            steps.push_back(settle());
            steps.push_back(check([&](CSysSettingDlg& dlg) {
                // Asserted before messages[0] is read, so that a refusal without a message fails
                // cleanly instead of reading past the end.
                ASSERT_EQ(messages.size(), 1u);
                // The message has to name both limits, so the user learns the accepted range.
                EXPECT_NE(messages[0].find(L"256"), std::wstring::npos);
                EXPECT_NE(messages[0].find(L"99999"), std::wstring::npos);
                EXPECT_TRUE(dlg.IsWindowVisible());
                EXPECT_EQ(dlg.ShownPage(), 0);
                EXPECT_EQ(CWnd::GetFocus(), &bitrate_edit(dlg));
                int from = -1, to = -1;
                bitrate(dlg).GetSel(from, to);
                EXPECT_EQ(from, 0);
                // The selection must cover the whole text, so typing replaces it. The typed texts
                // are ASCII, so bytes and characters count the same: 0 to 6 for "100000", and 0 to
                // 0 for the empty one.
                EXPECT_EQ(to, int(std::string(r.typed).size()));
            }));
            steps.push_back(press(win::VK_ESCAPE));
        }
        const intptr_t result = driver.Run(*d, steps);
        EXPECT_EQ(driver.StepsLeft(), 0u);
        EXPECT_EQ(result, r.accepted ? win::IDOK : win::IDCANCEL);
        if (r.accepted) {
            EXPECT_TRUE(messages.empty());
            // Read after the run: the page object and its members outlive the window, and the
            // caller takes the accepted value from there.
            EXPECT_EQ(d->m_pageVideo.m_nBitrate, r.value);
        }
    }
}

// Without a replacement the refusal is the skinned message box over the settings window; its OK
// gives the settings back with the focus in the edit.
TEST_F(SettingsDialogTest, TheRefusalIsAMessageBoxOverTheDialog) {
    auto d = dialog();
    // Takes out the recorder that dialog() put in, so the dialog falls back on its own message
    // box.
    d->m_showMessage = nullptr;
    CMsgPanel* box = nullptr;
    // Searches the presenter's windows, because the box is made inside the dialog and the test has
    // no other way to it. The result is also kept in `box` for the step that found it.
    auto shown_box = [&box] {
        for (HWND h : headless().windows()) {
            if (auto* panel = dynamic_cast<CMsgPanel*>(CWnd::FromHandle(h)); panel != nullptr && panel->IsWindowVisible())
                return box = panel;
        }
        return box = nullptr;
    };
    // The driver's timer goes on ticking inside the box's own modal loop, so steps can reach the
    // box while the dialog waits for it. The third step answers false until the box is visible,
    // and the fourth until it is gone and the dialog is enabled again.
    const intptr_t result = driver.Run(
        *d, {retype(bitrate, "100000"), press(win::VK_RETURN), [&](CSysSettingDlg& dlg) {
                 if (shown_box() == nullptr) return false;
                 EXPECT_EQ(box->Message(), settings_text::BitrateRefused());
                 // A disabled owner is what makes the box modal over the settings.
                 EXPECT_FALSE(dlg.IsWindowEnabled());
                 // Sent to the box's own window; the dialog below is disabled at this point.
                 win::deliver_key(box->m_hWnd, {true, win::VK_RETURN});
                 win::deliver_key(box->m_hWnd, {false, win::VK_RETURN});
                 return true;
             },
             [&](CSysSettingDlg& dlg) { return shown_box() == nullptr && dlg.IsWindowEnabled(); },
             check([](CSysSettingDlg& dlg) {
                 EXPECT_EQ(CWnd::GetFocus(), &bitrate_edit(dlg));
                 EXPECT_EQ(bitrate(dlg).GetWindowText(), L"100000");
             }),
             press(win::VK_ESCAPE)});
    EXPECT_EQ(result, win::IDCANCEL);
    EXPECT_EQ(driver.StepsLeft(), 0u);
}

TEST_F(SettingsDialogTest, ATypedSaveFolderIsTakenAndOneThatIsNoFolderIsRefusedByName) {
    // This folder exists but is not the configured one, so finding it in the result proves that
    // the typed text was taken.
    const std::string typed = files.file("新目录");
    std::filesystem::create_directories(typed);
    std::ofstream(files.file("a file.txt")) << "x";
    // The refused rows cover a path that does not exist, a path that is a regular file, and no
    // text at all.
    struct row {
        std::string typed;
        bool accepted;
    } rows[] = {{typed, true}, {files.file("不存在"), false}, {files.file("a file.txt"), false}, {"", false}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.typed);
        messages.clear();
        auto d = dialog();
        // The folder edit is on page 2, which has to be shown before the edit can take the focus
        // and the typed text.
        std::vector<step> steps = {check([](CSysSettingDlg& dlg) { dlg.ShowPage(2); }), retype(folder, r.typed),
                                   press(win::VK_RETURN)};
        if (!r.accepted) {
            steps.push_back(settle());
            steps.push_back(check([&](CSysSettingDlg& dlg) {
                ASSERT_EQ(messages.size(), 1u);
                EXPECT_EQ(messages[0], settings_text::FolderRefused(platform::widen(r.typed)));
                // An empty string is found in any text, so for that row the search would prove
                // nothing.
                if (!r.typed.empty()) {
                    EXPECT_NE(messages[0].find(platform::widen(r.typed)), std::wstring::npos);
                }
                EXPECT_TRUE(dlg.IsWindowVisible());
                EXPECT_EQ(dlg.ShownPage(), 2);
                EXPECT_EQ(CWnd::GetFocus(), static_cast<CWnd*>(&folder(dlg)));
            }));
            steps.push_back(press(win::VK_ESCAPE));
        }
        EXPECT_EQ(driver.Run(*d, steps), r.accepted ? win::IDOK : win::IDCANCEL);
        EXPECT_EQ(driver.StepsLeft(), 0u);
        if (r.accepted) {
            // The accepted folder ends up in the page's member. The configuration is expected to
            // hold the old folder even after this row, so storing it is left to whoever ran the
            // dialog, unlike the de-interlace list.
            EXPECT_EQ(d->m_pageOther.m_strSaveFolder, platform::widen(typed));
        }
    }
    // Nothing of a refused or cancelled run reached the configuration.
    EXPECT_EQ(config->m_strLocalSaveFolder, platform::widen(saveFolder));
}

TEST_F(SettingsDialogTest, ChangeAsksForAFolderPreselectingTheTypedOneAndTakesTheChoice) {
    const std::string chosen = files.file("选中的目录");
    std::vector<std::string> answers = {"", chosen};  // cancelled first, then a folder
    // Index of the next answer. Two clicks use up both entries, so a step that opens the chooser
    // once more needs another answer in the list.
    std::size_t asked = 0;
    // Refers to local variables of this test; the fixture's destructor removes it from the
    // presenter afterwards.
    headless().answer_choosers([&](const win::file_chooser_request&) { return std::vector<std::string>{answers[asked++]}; });
    auto change = click([](CSysSettingDlg& dlg) -> CWnd& { return dlg.m_pageOther.m_btnChange; });
    auto d = dialog();
    // The presenter's log of requests may already hold earlier ones, so this test's own are
    // counted from here.
    const std::size_t before = headless().chooser_requests().size();
    HWND window = 0;
    // Types a folder and clicks Change twice. The cancelled chooser has to leave the typed text as
    // it was, and the second one has to replace it with the chosen folder.
    const intptr_t result = driver.Run(
        *d, {check([&window](CSysSettingDlg& dlg) {
                 dlg.ShowPage(2);
                 window = dlg.m_hWnd;
             }),
             retype(folder, files.path()), change, settle(),
             check([&](CSysSettingDlg& dlg) { EXPECT_EQ(folder(dlg).GetWindowText(), platform::widen(files.path())); }),
             change, settle(),
             check([&](CSysSettingDlg& dlg) { EXPECT_EQ(folder(dlg).GetWindowText(), platform::widen(chosen)); }),
             press(win::VK_ESCAPE)});
    EXPECT_EQ(result, win::IDCANCEL);
    const auto requests = headless().chooser_requests();
    // Asserted, since the checks that follow index the two requests.
    ASSERT_EQ(requests.size() - before, 2u);
    const win::file_chooser_request& first = requests[before];
    EXPECT_TRUE(first.folder);
    EXPECT_FALSE(first.save);
    // The path comes from the edit's current text, not from the configured folder, which is a
    // different one here.
    EXPECT_EQ(first.initial_path, files.path());
    EXPECT_EQ(first.title, "请选择文件保存目录");
    EXPECT_EQ(first.owner, window) << "the page's top-level window owns the chooser";
    // After the cancelled chooser the edit still held the typed folder, so the second request
    // starts from the same place.
    EXPECT_EQ(requests[before + 1].initial_path, files.path());
}

// "打开" hands only an existing folder to xdg-open, as its one argument: a recording stand-in on PATH
// notes each call's arguments; a shell reading the name would have made the marker files.
TEST_F(SettingsDialogTest, OpenHandsOnlyAnExistingFolderToXdgOpenAsItsOneArgument) {
    const std::string bin = files.file("bin");
    ASSERT_TRUE(std::filesystem::create_directories(bin));
    const std::string record = files.file("opened.txt");
    // The script appends the number of arguments, then each argument, all followed by a bar, and
    // ends the line. One argument "/a b" is recorded as "1|/a b|", whereas a name split at the
    // space would be recorded as "2|/a|b|".
    std::ofstream(bin + "/xdg-open") << "#!/bin/sh\nprintf '%s|' \"$#\" \"$@\" >> '" << record << "'\nprintf '\\n' >> '"
                                     << record << "'\n";
    ASSERT_EQ(chmod((bin + "/xdg-open").c_str(), 0755), 0);
    const std::string marker = files.file("ran");
    // The name holds three forms a shell would act on: a command substitution, a separate command
    // after a semicolon, and backticks. Each would create its own marker, 1, 2 or 3. The marker's
    // path contains slashes, so the name is a chain of nested folders, all of which
    // create_directories makes.
    const std::string tricky = files.file("录像 $(touch " + marker + "1); touch " + marker + "2 `touch " + marker + "3`");
    std::filesystem::create_directories(tricky);
    std::ofstream(files.file("notes.txt")) << "x";
    // Copied before setenv, which may invalidate the pointer that getenv gave.
    const std::string path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
    setenv("PATH", (bin + ":" + path).c_str(), 1);

    auto open = click([](CSysSettingDlg& dlg) -> CWnd& { return dlg.m_pageOther.m_btnOpen; });
    auto d = dialog();
    std::vector<step> steps = {check([](CSysSettingDlg& dlg) { dlg.ShowPage(2); })};
    // Four texts that name no existing folder: a regular file, an absent path, a web address and a
    // command line.
    for (const std::string& refused :
         {files.file("notes.txt"), files.file("不存在"), std::string("https://x.example/"), std::string("/bin/sh -c id")}) {
        steps.push_back(retype(folder, refused));
        steps.push_back(open);
    }
    steps.push_back(retype(folder, ""));
    steps.push_back(open);
    steps.push_back(retype(folder, tricky));
    steps.push_back(open);
    steps.push_back(settle());
    steps.push_back(press(win::VK_ESCAPE));
    EXPECT_EQ(driver.Run(*d, steps), win::IDCANCEL);
    // Put back before the assertions below, since a failing ASSERT_ leaves the test at once and
    // later tests would inherit the changed PATH.
    setenv("PATH", path.c_str(), 1);

    ASSERT_TRUE(zorv::testing::eventually([&] { return !file_text(record).empty(); }));
    // Comparing the whole file shows that there was one call with one argument, and that no
    // refused text reached the program.
    EXPECT_EQ(file_text(record), "1|" + tricky + "|\n");
    for (const char* n : {"1", "2", "3"}) EXPECT_FALSE(std::filesystem::exists(marker + n)) << n;
    // Each refused text was named to the user; the empty one opened nothing and said nothing.
    ASSERT_EQ(messages.size(), 4u);
    // The messages follow the order of the refused texts, so index 0 is the regular file and index
    // 2 the web address.
    EXPECT_NE(messages[0].find(platform::widen(files.file("notes.txt"))), std::wstring::npos);
    EXPECT_NE(messages[2].find(L"https://x.example/"), std::wstring::npos);
}

TEST_F(SettingsDialogTest, TabsShowOnePageAndKeysMoveTheFocusAndEndTheDialog) {
    auto d = dialog();
    // Builds the click on the tab button for a page: 0 video, 1 audio, 2 other.
    auto tab = [](int i) {
        return click([i](CSysSettingDlg& dlg) -> CWnd& {
            return i == 0 ? dlg.m_btnVideo : i == 1 ? dlg.m_btnAudio : dlg.m_btnOther;
        });
    };
    // Looks at all three pages and tabs, so a page that stays visible behind the new one, or a tab
    // that stays selected, fails the check.
    auto shows = [](int page) {
        return check([page](CSysSettingDlg& dlg) {
            EXPECT_EQ(dlg.ShownPage(), page);
            const CWnd* pages[] = {&dlg.m_pageVideo, &dlg.m_pageAudio, &dlg.m_pageOther};
            const brelvantopc::ui::CImageButton* tabs[] = {&dlg.m_btnVideo, &dlg.m_btnAudio, &dlg.m_btnOther};
            for (int i = 0; i < 3; ++i) {
                EXPECT_EQ(pages[i]->IsWindowVisible() != 0, i == page) << i;
                EXPECT_EQ(tabs[i]->m_bSelected, i == page) << i;
            }
        });
    };
    auto focus_is = [](std::function<CWnd&(CSysSettingDlg&)> control) {
        return check([control](CSysSettingDlg& dlg) { EXPECT_EQ(CWnd::GetFocus(), &control(dlg)); });
    };
    // The first control of a page gets the focus when the dialog opens and when the third page is
    // shown, and Tab moves on from there: from the bitrate to the list, and from the folder edit
    // to the Open button.
    const intptr_t result = driver.Run(
        *d, {shows(0), focus_is(bitrate_edit), press(win::VK_TAB), settle(),
             focus_is([](CSysSettingDlg& dlg) -> CWnd& { return dlg.m_pageVideo.m_listDeinterlace; }),
             tab(1), settle(), shows(1), tab(2), settle(), shows(2),
             focus_is([](CSysSettingDlg& dlg) -> CWnd& { return dlg.m_pageOther.m_editSaveFolder; }),
             press(win::VK_TAB), settle(),
             focus_is([](CSysSettingDlg& dlg) -> CWnd& { return dlg.m_pageOther.m_btnOpen; }), tab(0), settle(), shows(0),
             press(win::VK_ESCAPE)});
    EXPECT_EQ(result, win::IDCANCEL);
    EXPECT_EQ(driver.StepsLeft(), 0u);

    // The close button ends the first dialog's successor with the same result as Escape.
    auto closed = dialog();
    EXPECT_EQ(driver.Run(*closed, {click([](CSysSettingDlg& dlg) -> CWnd& { return dlg.m_btnClose; })}), win::IDCANCEL);
}

TEST_F(SettingsDialogTest, TheChecksFlipTheFlagsAndTheLayoutFollowsTheSkin) {
    auto d = dialog();
    // Sizes are taken from the skin's pictures, so these expectations follow a skin with other
    // measures; the fixed offsets below do not.
    const SIZE background = SkinPictureSize("sys_bg");
    const SIZE page = SkinPictureSize("setting_c");
    const SIZE okSize = SkinPictureSize("ok");
    d->SetAnchor(500, 300);
    const intptr_t result = driver.Run(
        *d, {check([&](CSysSettingDlg& dlg) {
                 CRect window;
                 dlg.GetWindowRect(&window);
                 // Centred across the anchor with an integer division: a background 401 wide gives
                 // 500 - 200, so the left edge is at 300. The top lies 2 below the anchor, and the
                 // window is 2 larger than its background each way.
                 EXPECT_EQ(window.left, 500 - background.cx / 2);
                 EXPECT_EQ(window.top, 302);
                 EXPECT_EQ(window.Width(), background.cx + 2);
                 EXPECT_EQ(window.Height(), background.cy + 2);
                 const CRect video = rect_in_dialog(dlg, dlg.m_pageVideo);
                 EXPECT_EQ(video.left, 80);
                 EXPECT_EQ(video.top, 25);
                 EXPECT_EQ(video.Width(), page.cx);
                 EXPECT_EQ(video.Height(), page.cy);
                 EXPECT_EQ(rect_in_dialog(dlg, dlg.m_btnOK).left, 152);
                 EXPECT_EQ(rect_in_dialog(dlg, dlg.m_btnOK).top, background.cy - 29);
                 // Cancel begins 12 pixels after the OK button ends: 152 plus the width of OK plus
                 // 12.
                 EXPECT_EQ(rect_in_dialog(dlg, dlg.m_btnCancel).left, okSize.cx + 164);
                 EXPECT_EQ(rect_in_dialog(dlg, dlg.m_btnAudio).top, 26 + SkinPictureSize("video").cy + 2);
                 EXPECT_EQ(rect_in_dialog(dlg, dlg.m_btnClose).right, background.cx + 1);
                 // Opaque, with exactly red 0, green 0, blue 1 transparent.
                 const auto state = headless().state(dlg.m_hWnd);
                 ASSERT_TRUE(state.has_value());
                 EXPECT_EQ(state->opacity, 255);
                 EXPECT_TRUE(state->color_keyed);
                 EXPECT_EQ(state->color_key, 0x000001u);
                 dlg.ShowPage(2);
             }),
             click([](CSysSettingDlg& dlg) -> CWnd& { return dlg.m_pageOther.m_btnIpp; }),
             click([](CSysSettingDlg& dlg) -> CWnd& { return dlg.m_pageOther.m_btnAero; }),
             click([](CSysSettingDlg& dlg) -> CWnd& { return dlg.m_pageOther.m_btnAero; }),
             click([](CSysSettingDlg& dlg) -> CWnd& { return dlg.m_pageOther.m_btnAero; }), settle(),
             check([](CSysSettingDlg& dlg) {
                 // Both flags start on. One click turns the first off, while three clicks take the
                 // second through off and on to off again, which shows that a click flips the flag
                 // rather than clearing it.
                 EXPECT_FALSE(dlg.m_pageOther.m_bUseIpp);
                 EXPECT_FALSE(dlg.m_pageOther.m_btnIpp.m_bSelected);
                 EXPECT_FALSE(dlg.m_pageOther.m_bCloseAero);
                 EXPECT_FALSE(dlg.m_pageOther.m_btnAero.m_bSelected);
             }),
             click(ok)});
    EXPECT_EQ(result, win::IDOK);

    // Anchored at the screen's bottom-right corner, the window is still whole on the screen.
    auto corner = dialog();
    // By the rule above the top would come to 1077 and the right edge well past 1915, so the
    // window has to be moved to fit.
    corner->SetAnchor(1915, 1075);
    EXPECT_EQ(driver.Run(*corner, {check([](CSysSettingDlg& dlg) {
                                       CRect window;
                                       dlg.GetWindowRect(&window);
                                       const win::screen_rect screen = win::current_presenter().screen();
                                       EXPECT_GE(window.left, 0);
                                       EXPECT_GE(window.top, 0);
                                       EXPECT_LE(window.right, screen.right);
                                       EXPECT_LE(window.bottom, screen.bottom);
                                   }),
                                   press(win::VK_ESCAPE)}),
              win::IDCANCEL);
}

// ---- through the main window ----

// A main window of fakes with the program's settings dialog, over a configuration saved in a
// temporary user folder (whose Config.xml the test reads back) and the three cameras.
struct MainWindowWithSettings {
    // Builds in a fixed order: the configuration is changed, saved and read back as bytes, and
    // only then is the window created over it. The bytes thus also show whether creating the
    // window touched the file.
    explicit MainWindowWithSettings(const std::function<void(CConfig&)>& configure) {
        // Set before the window is created and unset once it is gone, so that other tests in the
        // process do not inherit it.
        setenv("BRELVANTO_VIRTUAL_DEVICES", "1", 1);
        config = folder.load();
        // This size has no entry in the table, so a changed size in the file can come only from
        // the test's own choice.
        config->m_nFrameSizeCX = 320;
        config->m_nFrameSizeCY = 180;
        config->m_nBitrate = 800;
        config->m_strLocalSaveFolder = platform::widen(files.path());
        config->m_listDeInterlaceVideoDevice = {L"Cam B", L"Gone Cam"};
        config->m_strMicAudioDevice = L"Virtual Microphone";
        config->m_strSpkAudioDevice = L"Virtual Speaker";
        config->m_listScene.clear();
        config->m_listScene.push_back(std::make_unique<CSceneBase>());
        // Runs after the defaults and before Save, so a test's changes reach both the file and the
        // window.
        configure(*config);
        // A constructor cannot hold an ASSERT_, so a failure is recorded and the building goes on.
        EXPECT_EQ(config->Save(), CONFIG_OK);
        bytesBefore = file_text(folder.user_file());

        MainWindowParts parts;
        parts.config = config.get();
        parts.session = std::make_shared<main_window_testing::FakeSession>(log);
        parts.programFolder = platform::widen(PROGRAM_FOLDER);
        parts.audioSystem = sound;
        parts.deviceSeams = VideoDeviceManagerSeams{[] { return narrow_all(kCameras); }, &pellucor, sysfs.root()};
        parts.panels = panels.Factories(log);
        parts.panels.preview = [](CWnd*) { return std::make_unique<recording_preview>(); };
        // Must follow the assignment of the fake factories, which would overwrite it. The settings
        // dialog is thereby the real one among fake panels.
        brelvantopc::ui::AddSettingsDialogFactory(parts.panels,
                                                  {[this](const std::wstring& text) { messages.push_back(text); }, {}});
        parts.setComposition = [](bool) {};
        // Answers true at once, so a message of the main window does not block the run.
        parts.showMessage = [this](const std::wstring& text, bool) {
            messages.push_back(text);
            return true;
        };
        window = std::make_unique<CBrelvantoPCDlg>(std::move(parts));
        // Kept for the test to assert on before it uses the window.
        created = window->Create(IDD_MAIN_DLG, nullptr) != 0;
    }
    ~MainWindowWithSettings() {
        // The window is destroyed first and its object next, while the configuration and fakes
        // that it points to still exist.
        if (window->IsWindow()) window->DestroyWindow();
        window.reset();
        unsetenv("BRELVANTO_VIRTUAL_DEVICES");
    }

    // Runs the settings command with these steps in its dialog.
    intptr_t RunSettings(std::vector<step> steps) {
        // OnSettings makes the dialog itself and returns when it has closed, so the finder looks
        // for it among the presenter's windows. The result is always 0; tests judge a run by the
        // driver's StepsLeft and by the saved file.
        return driver.Run(
            [] {
                for (HWND h : headless().windows()) {
                    if (auto* shown = dynamic_cast<CSysSettingDlg*>(CWnd::FromHandle(h))) return shown;
                }
                // The cast gives both returns the same type, which the lambda's deduced result
                // requires.
                return static_cast<CSysSettingDlg*>(nullptr);
            },
            std::move(steps), [this] {
                window->OnSettings();
                return intptr_t(0);
            });
    }

    // The node points into `document`, so it is valid until the next call or the end of the rig.
    // Without a Config element the node is null and its children read as empty text.
    pugi::xml_node Saved() {
        const std::string text = file_text(folder.user_file());
        EXPECT_TRUE(document.load_string(text.c_str())) << text;
        return document.child("Config");
    }

    // The window is declared after everything it uses, so it would also be destroyed before them.
    config_testing::ConfigFolder folder;
    zorv::testing::temp_folder files;
    std::unique_ptr<CConfig> config;
    std::string bytesBefore;
    recording_pellucor pellucor;
    fake_sysfs sysfs;
    std::shared_ptr<platform::audio::virtual_endpoint_system> sound =
        platform::audio::virtual_endpoint_system::make_default(platform::audio::system_audio_clock());
    std::shared_ptr<main_window_testing::Log> log = std::make_shared<main_window_testing::Log>();
    main_window_testing::FakePanels panels;
    std::vector<std::wstring> messages;
    pugi::xml_document document;
    Driver driver;
    std::unique_ptr<CBrelvantoPCDlg> window;
    bool created = false;
};

// Collects the repeated elements of one name in document order, the way the file stores a list.
std::vector<std::string> texts(pugi::xml_node root, const char* name) {
    std::vector<std::string> out;
    for (pugi::xml_node n : root.children(name)) out.push_back(n.text().get());
    return out;
}

TEST(SettingsThroughTheMainWindow, OkSavesEveryChangedValueAndCancelLeavesTheFileAlone) {
    SetSkinFolder(SKIN_FOLDER);
    MainWindowWithSettings rig([](CConfig&) {});
    ASSERT_TRUE(rig.created);
    // Created on disk because OK refuses a folder that does not exist.
    const std::string newFolder = rig.files.file("新的录像目录");
    std::filesystem::create_directories(newFolder);

    // Cancel after changing everything: not one byte of the file changes.
    rig.RunSettings({retype(bitrate, "4000"),
                     check([](CSysSettingDlg& dlg) {
                         dlg.m_pageVideo.m_btnDevices.SetText(L"Cam A");
                         // Called directly instead of through the Add button; it takes the device
                         // named on the button, which is why SetText comes first.
                         dlg.m_pageVideo.AddDeinterlaceDevice();
                         dlg.m_pageAudio.m_btnMicrophone.SetText(L"");
                     }),
                     press(win::VK_ESCAPE)});
    EXPECT_EQ(rig.driver.StepsLeft(), 0u);
    // Compared as bytes, so even a rewrite with equal values but another layout would fail.
    EXPECT_EQ(file_text(rig.folder.user_file()), rig.bytesBefore);

    // A new dialog after the cancelled one. It has to start from the configuration again: the Cam
    // A added and the microphone cleared before must not show up in the saved file.
    rig.RunSettings({retype(bitrate, "4500"),
                     check([](CSysSettingDlg& dlg) {
                         dlg.m_pageVideo.m_btnFrameSize.SetText(L"1280x720 720P");
                         dlg.m_pageVideo.m_btnDevices.SetText(L"Cam C");
                         dlg.m_pageVideo.AddDeinterlaceDevice();
                         dlg.ShowPage(2);
                     }),
                     click([](CSysSettingDlg& dlg) -> CWnd& { return dlg.m_pageOther.m_btnIpp; }),
                     click([](CSysSettingDlg& dlg) -> CWnd& { return dlg.m_pageOther.m_btnAero; }),
                     retype(folder, newFolder), press(win::VK_RETURN)});
    EXPECT_EQ(rig.driver.StepsLeft(), 0u);
    EXPECT_TRUE(rig.messages.empty());
    pugi::xml_node saved = rig.Saved();
    EXPECT_STREQ(saved.child("Bitrate").text().get(), "4500");
    // The label picked in the dialog, "1280x720 720P", has to arrive as two separate numbers.
    EXPECT_STREQ(saved.child("FrameSizeCX").text().get(), "1280");
    EXPECT_STREQ(saved.child("FrameSizeCY").text().get(), "720");
    // Both flags were on, so one click on each saves them as 0.
    EXPECT_STREQ(saved.child("UseIpp").text().get(), "0");
    EXPECT_STREQ(saved.child("CloseAero").text().get(), "0");
    EXPECT_EQ(saved.child("LocalSaveFolder").text().get(), newFolder);
    // Rebuilt from the list box: the device still listed, the one added, the absent one dropped.
    EXPECT_EQ(texts(saved, "DeInterlaceVideoDevice"), (std::vector<std::string>{"Cam B", "Cam C"}));
    EXPECT_STREQ(saved.child("MicAudioDevice").text().get(), "Virtual Microphone");
    EXPECT_STREQ(saved.child("SpkAudioDevice").text().get(), "Virtual Speaker");
}

// A configured size that the table lacks shows no label; OK for a new bitrate keeps that size.
TEST(SettingsThroughTheMainWindow, ASizeOutsideTheTableIsKeptWhenOnlyTheBitrateChanges) {
    SetSkinFolder(SKIN_FOLDER);
    // Repeats the rig's default size on purpose, so the test keeps its condition if that default
    // changes.
    MainWindowWithSettings rig([](CConfig& c) {
        c.m_nFrameSizeCX = 320;
        c.m_nFrameSizeCY = 180;
    });
    ASSERT_TRUE(rig.created);
    // The empty label is checked first, since it is the case in question: OK must not read it as a
    // size and overwrite the stored one.
    rig.RunSettings({check([](CSysSettingDlg& dlg) { EXPECT_EQ(dlg.m_pageVideo.m_btnFrameSize.GetText(), L""); }),
                     retype(bitrate, "1234"), click(ok)});
    EXPECT_EQ(rig.driver.StepsLeft(), 0u);
    pugi::xml_node saved = rig.Saved();
    EXPECT_STREQ(saved.child("Bitrate").text().get(), "1234");
    EXPECT_STREQ(saved.child("FrameSizeCX").text().get(), "320");
    EXPECT_STREQ(saved.child("FrameSizeCY").text().get(), "180");
    // The configuration in memory has to keep the size as well, not just the file.
    EXPECT_EQ(rig.config->m_nFrameSizeCX, 320);
}

}  // namespace
