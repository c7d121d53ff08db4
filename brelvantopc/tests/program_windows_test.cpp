// The program's windows as a person meets them: the logon dialog, the main window's layout, the exit
// dialog's choices, a second start, the tray; on a display of the test's own against real peers.
#include "program_e2e_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

using brelvantopc::testing::e2e_setup;
using brelvantopc::testing::exit_dialog_layout;
using brelvantopc::testing::main_window_layout;
using brelvantopc::testing::marker_of;
using brelvantopc::testing::placed_picture;
using brelvantopc::testing::program_e2e;
using brelvantopc::testing::screen_shot;
using brelvantopc::testing::contains;
using brelvantopc::testing::read_text;
using namespace std::chrono_literals;

// How many pixels of a rectangle of the screen have this colour.
int pixels_of_colour(const screen_shot& shot, int left, int top, int width, int height, uint32_t rgb) {
    int n = 0;
    for (int y = top; y < top + height; ++y) {
        // The comparison counts as 0 or 1, and only an exact colour match counts. The right and
        // bottom edges are excluded, so a box of 120 by 16 reads 1920 pixels.
        for (int x = left; x < left + width; ++x) n += shot.pixel(x, y) == rgb;
    }
    return n;
}

// The program started and its logon dialog shown.
class ProgramLogonDialog : public ::testing::Test {
protected:
    // An ASSERT that fails here leaves SetUp at once; gtest then skips the test body but still
    // runs TearDown, so a failed start is reported as well.
    void SetUp() override {
        ASSERT_EQ(e2e.problem(), "");
        ASSERT_TRUE(e2e.start_program());
        logon = brelvantopc::testing::wait_for_logon_dialog(e2e, 60s);
        ASSERT_FALSE(logon.empty()) << "no logon dialog: " << e2e.program_log();
        e2e.focus(logon);
    }
    void TearDown() override {
        if (HasFailure()) e2e.report_failure();
    }
    // Coordinates are relative to the logon window's own corner, so the click lands right wherever
    // the dialog opened.
    void click(const placed_picture& control) const {
        e2e.click(logon, main_window_layout::centre_x(control), main_window_layout::centre_y(control));
    }
    // Counts the entries instead of asking whether there is one, because a test has to tell one
    // logon from two.
    int logons() const {
        const auto operations = e2e.operations();
        return static_cast<int>(std::count(operations.begin(), operations.end(), "Logon"));
    }

    program_e2e e2e;
    brelvantopc::testing::logon_dialog_layout layout;
    // The dialog's window id as the X tools give it, empty when no dialog came up.
    std::string logon;
};

TEST_F(ProgramLogonDialog, NothingIsSentUntilBothFieldsAreFilledAndEscapeClosesNothing) {
    // The whole list is compared, so a further request of whatever kind before the logon fails
    // here too.
    EXPECT_EQ(e2e.operations(), std::vector<std::string>{"GET"}) << "only the version page before the logon";
    e2e.type(brelvantopc::testing::kAccount);
    e2e.key("Return");
    e2e.key("Escape");
    // A request that went out wrongly needs time to arrive; counted at once, the 0 below would
    // prove nothing.
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(logons(), 0) << "a logon without a password went out";
    EXPECT_TRUE(e2e.visible(logon)) << "Escape or Enter closed the logon dialog";
    // A wait of 0 ms only looks: -1 means the program still runs, whereas an orderly end gives its
    // exit code 0.
    EXPECT_EQ(e2e.wait_for_program(0ms), -1);
}

TEST_F(ProgramLogonDialog, EveryPictureSitsWhereTheLayoutPutsIt) {
    const auto box = e2e.geometry(logon);
    ASSERT_TRUE(box.has_value());
    // The window is the background picture plus one pixel on each side, so 2 more each way. The
    // background's marker is therefore looked for at box->x + 1 and box->y + 1.
    EXPECT_EQ(box->width, brelvantopc::testing::skin_picture_of("logonbg").width + 2);
    EXPECT_EQ(box->height, brelvantopc::testing::skin_picture_of("logonbg").height + 2);
    e2e.xdotool({"mousemove", "1279", "799"});
    // Only the background's marker is waited for. The loop below then judges all the pictures on
    // this one shot, with positions counted from the window's corner, border included.
    const screen_shot shot = brelvantopc::testing::screenshot_showing(
        e2e, "logon_layout", marker_of(layout.background.name, box->x + 1, box->y + 1), 10s);
    ASSERT_TRUE(shot.valid());
    for (const placed_picture& p : {layout.background, layout.accountFrame, layout.passwordFrame, layout.logon, layout.close,
                                    layout.minimise, layout.remember, layout.autoLogon, layout.offline,
                                    layout.registration}) {
        const auto marker = marker_of(p.name, box->x + p.left, box->y + p.top);
        EXPECT_TRUE(brelvantopc::testing::marker_shown(shot, marker))
            << p.name << " placed at (" << p.left << ", " << p.top << "): its marker is not at (" << marker.x - box->x
            << ", " << marker.y - box->y << ")";
    }
}

TEST_F(ProgramLogonDialog, TwoQuickEntersMakeOneLogon) {
    // The answer to the logon is held back for 1.5 s, so the second Enter arrives while the first
    // logon is still under way. The change reaches the service with apply_scenario, which has to
    // come before the keys.
    e2e.scenario["Logon"]["delay_ms"] = 1500;
    e2e.apply_scenario();
    // Nothing is clicked first: the test relies on the dialog opening with the cursor in the
    // account field and on one Tab leading to the password.
    e2e.type(brelvantopc::testing::kAccount);
    e2e.key("Tab");
    e2e.type(brelvantopc::testing::kPassword);
    // Both presses go out in one call, which keeps them closer together than two calls would.
    e2e.key("Return Return");
    const std::string main = e2e.wait_for_window({"--name", "^Ostravel直播$"}, 30s);
    EXPECT_FALSE(main.empty()) << e2e.program_log();
    // Counted after the main window has come, so a second logon sent during the delay would
    // already be in the list.
    EXPECT_EQ(logons(), 1);
}

TEST_F(ProgramLogonDialog, TheCloseButtonEndsTheProgramAndKeepsTheCoupledCheckBoxes) {
    click(layout.autoLogon);  // automatic logon on checks remember password too
    // The click has to be handled before the next one closes the dialog, or the check boxes could
    // be saved in their old state.
    std::this_thread::sleep_for(500ms);
    click(layout.close);
    EXPECT_EQ(e2e.wait_for_program(30s), 0) << e2e.program_log();
    // Read only after the process has ended, so whatever it wrote up to its exit is in the file.
    // Only automatic logon was clicked, yet both settings have to be 1.
    const std::string config = read_text(e2e.config_file());
    EXPECT_NE(config.find("<AutoLogon>1</AutoLogon>"), std::string::npos) << config;
    EXPECT_NE(config.find("<AutoPWD>1</AutoPWD>"), std::string::npos) << config;
    // Checking automatic logon is a setting for later; it sends nothing by itself.
    EXPECT_EQ(logons(), 0);
}

// The program started, logged on through its dialog and its main window shown.
class ProgramMainWindow : public ::testing::Test {
protected:
    // The default argument lets gtest build the fixture without arguments, while a derived fixture
    // passes its own setup. The layout is computed from the same frame size the program is started
    // with; otherwise the expected positions and the real ones would drift apart.
    explicit ProgramMainWindow(const e2e_setup& setup = {}) : e2e(setup), layout(setup.frameWidth, setup.frameHeight) {}

    // Each test gets a program and a logon of its own, so no test depends on what another left
    // behind. Test bodies start with the main window shown and the activity list already asked
    // for.
    void SetUp() override {
        ASSERT_EQ(e2e.problem(), "");
        ASSERT_TRUE(e2e.start_program());
        logon = brelvantopc::testing::wait_for_logon_dialog(e2e, 60s);
        ASSERT_FALSE(logon.empty()) << "no logon dialog: " << e2e.program_log();
        main = brelvantopc::testing::log_on_by_keyboard(e2e, logon);
        ASSERT_FALSE(main.empty()) << "no main window after the logon: " << e2e.program_log();
        // The list is requested after the logon. Without this wait the request could fall into the
        // middle of a test and upset the one that compares the number of operations before and
        // after.
        ASSERT_TRUE(brelvantopc::testing::within(30s, [this] { return contains(e2e.operations(), "ActivityList"); }))
            << "the activity list was not asked for";
        std::this_thread::sleep_for(1s);  // the list's message handled
    }

    void TearDown() override {
        if (HasFailure()) e2e.report_failure(true);
    }

    // The pointer away from every button, so none shows its hover picture.
    void park_pointer() const { e2e.xdotool({"mousemove", "1279", "799"}); }

    // For controls of the main window only. Dialogs and pop-ups are windows of their own and are
    // clicked through e2e.click with their own id.
    void click(const placed_picture& control) const {
        e2e.click(main, main_window_layout::centre_x(control), main_window_layout::centre_y(control));
    }

    program_e2e e2e;
    main_window_layout layout;
    // The id of the first logon dialog, kept after that window is gone so that a test can tell a
    // later dialog from it.
    std::string logon;
    std::string main;
};

TEST_F(ProgramMainWindow, TheLogonSendsTheDigestAndTheMainWindowShowsTheAccount) {
    const std::string logonRequest = e2e.last_request("Logon");
    // Account and digest are matched as one run of text, so their order and the absence of
    // anything between them are checked too.
    EXPECT_NE(logonRequest.find(std::string("<userId>") + brelvantopc::testing::kAccount + "</userId><password>" +
                                brelvantopc::testing::md5_of(brelvantopc::testing::kPassword) + "</password>"),
              std::string::npos)
        << logonRequest;
    // The digest check would also pass if the clear password went out beside it, so both requests
    // are searched for the clear text.
    for (const std::string& request : {logonRequest, e2e.last_request("ActivityList")}) {
        EXPECT_EQ(request.find("s3cret"), std::string::npos) << "the clear password went out: " << request;
    }
    EXPECT_NE(e2e.last_request("ActivityList").find(std::string("<userId>") + brelvantopc::testing::kAccount),
              std::string::npos);
    EXPECT_TRUE(e2e.wait_until_gone(logon, 10s)) << "the logon dialog stays after the logon";
    EXPECT_EQ(e2e.title(main), "Ostravel直播");
    const auto box = e2e.geometry(main);
    ASSERT_TRUE(box.has_value());
    EXPECT_EQ(box->width, layout.width);
    EXPECT_EQ(box->height, layout.height);

    park_pointer();
    const screen_shot shot = brelvantopc::testing::screenshot_showing(
        e2e, "logged_on", marker_of("user_d", box->x + layout.user.left, box->y + layout.user.top), 10s);
    ASSERT_TRUE(shot.valid());
    // Logged on: the user picture is user_d's, and the account label beside it has text in the
    // labels' colour.
    const auto userMarker = marker_of("user_d", box->x + layout.user.left, box->y + layout.user.top);
    EXPECT_TRUE(brelvantopc::testing::marker_shown(shot, userMarker)) << "the logged-on user picture";
    // More than 10 pixels of exactly this colour are enough. Comparing the text as a picture would
    // tie the test to one font and its smoothing, and blended edge pixels do not count.
    EXPECT_GT(pixels_of_colour(shot, box->x + layout.accountX, box->y + layout.accountY, 120, 16, 0xF7921C), 10)
        << "no account text beside the user picture";
    // The Config.xml of the test's folder keeps the account once the dialog went.
    EXPECT_NE(read_text(e2e.config_file()).find(std::string("<Account>") + brelvantopc::testing::kAccount),
              std::string::npos);
}

TEST_F(ProgramMainWindow, EveryPictureOfTheMainWindowSitsWhereTheLayoutPutsIt) {
    const auto box = e2e.geometry(main);
    ASSERT_TRUE(box.has_value());
    park_pointer();
    std::vector<placed_picture> pictures = {layout.bannerPicture, layout.logo,    layout.setting, layout.activity,
                                            layout.close,         layout.minimise, layout.bottomPicture,
                                            layout.screen,        layout.picture, layout.camera,  layout.text,
                                            layout.speaker,       layout.microphone, layout.start, layout.record};
    // The layout keeps the separators as a list of their own, so the test follows their number
    // without a change here.
    pictures.insert(pictures.end(), layout.separators.begin(), layout.separators.end());
    // The buttons paint after the background: a slow build shows them a little later.
    screen_shot shot;
    // The result is not used: on a timeout the last shot stays in `shot`, and the loop below names
    // each picture that is out of place instead of failing with a single message for them all.
    brelvantopc::testing::within(20s, [&] {
        shot = e2e.screenshot("layout");
        return std::all_of(pictures.begin(), pictures.end(), [&](const placed_picture& p) {
            return brelvantopc::testing::marker_shown(shot, marker_of(p.name, box->x + p.left, box->y + p.top));
        });
    });
    ASSERT_TRUE(shot.valid());
    for (const placed_picture& p : pictures) {
        const auto marker = marker_of(p.name, box->x + p.left, box->y + p.top);
        EXPECT_TRUE(brelvantopc::testing::marker_shown(shot, marker))
            << p.name << " placed at (" << p.left << ", " << p.top << "): its marker is not at (" << marker.x - box->x
            << ", " << marker.y - box->y << ")";
    }
}

TEST_F(ProgramMainWindow, EnterEndsNothingAndEscapeAsksAndTheExitChoiceEndsTheProgram) {
    e2e.focus(main);
    e2e.key("Return");
    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(e2e.visible(main)) << "Enter ended the main window";
    // The window could be hidden or shown without regard to the process, so both are checked.
    EXPECT_EQ(e2e.wait_for_program(0ms), -1);

    const exit_dialog_layout exitLayout;
    // Taken before the key is pressed, since wait_for_new_window looks for a window that is not in
    // this list. It serves again for the second dialog below, because the first one never was in
    // it.
    const auto shown = e2e.program_windows();
    e2e.key("Escape");
    const std::string exitDialog = e2e.wait_for_new_window(shown, 20s);
    ASSERT_FALSE(exitDialog.empty()) << "Escape opened no exit dialog";
    // Cancel: nothing changes.
    e2e.click(exitDialog, main_window_layout::centre_x(exitLayout.cancel), main_window_layout::centre_y(exitLayout.cancel));
    EXPECT_TRUE(e2e.wait_until_gone(exitDialog, 10s)) << "Cancel left the exit dialog";
    EXPECT_TRUE(e2e.visible(main));
    EXPECT_EQ(e2e.wait_for_program(0ms), -1) << "Cancel ended the program";

    // The close button, the exit choice and OK: the program ends of its own accord.
    click(layout.close);
    const std::string again = e2e.wait_for_new_window(shown, 20s);
    ASSERT_FALSE(again.empty()) << "the close button opened no exit dialog";
    // The exit choice has to be picked before OK. With OK alone the window goes to the tray and
    // the program runs on, as the tray test shows.
    e2e.click(again, main_window_layout::centre_x(exitLayout.exit), main_window_layout::centre_y(exitLayout.exit));
    e2e.click(again, main_window_layout::centre_x(exitLayout.ok), main_window_layout::centre_y(exitLayout.ok));
    EXPECT_EQ(e2e.wait_for_program(30s), 0) << e2e.program_log();
}

TEST_F(ProgramMainWindow, LoggingOffAtTheUserPictureBringsBackTheLogonDialog) {
    const auto shown = e2e.program_windows();
    click(layout.user);
    const std::string panel = e2e.wait_for_new_window(shown, 20s);
    ASSERT_FALSE(panel.empty()) << "no log-off panel at the user picture";
    const auto box = e2e.geometry(panel);
    ASSERT_TRUE(box.has_value());
    const auto window = e2e.geometry(main);
    ASSERT_TRUE(window.has_value());
    // The panel opens where the click was.
    EXPECT_NEAR(box->x, window->x + main_window_layout::centre_x(layout.user), 2);
    EXPECT_NEAR(box->y, window->y + main_window_layout::centre_y(layout.user), 2);

    // Taken before the log-off click, so the comparison at the end catches a request sent by the
    // log-off itself as well as a new logon.
    const auto operationsBefore = e2e.operations();
    e2e.click(panel, box->width / 2, box->height / 2);
    ASSERT_TRUE(e2e.wait_until_gone(main, 20s)) << "the main window stays after the log-off";
    // The anchored title and the visibility filter leave out the main window and hidden windows.
    const std::string again = e2e.wait_for_window({"--onlyvisible", "--name", "^登录$"}, 30s);
    EXPECT_FALSE(again.empty()) << "no logon dialog after the log-off";
    // The dialog has to be a new window, not the first one shown again.
    EXPECT_NE(again, logon);
    EXPECT_EQ(e2e.wait_for_program(0ms), -1) << "the log-off ended the program";
    // The logon dialog shown again does not log on by itself.
    std::this_thread::sleep_for(2s);
    // The password may be remembered by now, so a dialog that acted on it would have added a Logon
    // within the two seconds.
    EXPECT_EQ(e2e.operations().size(), operationsBefore.size());
}

// The activity pop-up under its button lists the stand-in's two activities; the second one chosen
// there is the one the broadcast prepares, announces and stops.
TEST_F(ProgramMainWindow, TheSecondActivityChosenInThePopUpIsTheOneBroadcast) {
    const auto shown = e2e.program_windows();
    click(layout.activity);
    const std::string popUp = e2e.wait_for_new_window(shown, 20s);
    ASSERT_FALSE(popUp.empty()) << "no activity pop-up at its button";
    const auto box = e2e.geometry(popUp);
    ASSERT_TRUE(box.has_value());
    // The height of one row is the height of its picture, so two activities make a pop-up of
    // exactly two pictures.
    const auto row = brelvantopc::testing::skin_picture_of("activelist");
    EXPECT_EQ(box->height, 2 * row.height) << "not one row per activity";
    const auto window = e2e.geometry(main);
    ASSERT_TRUE(window.has_value());
    // The top edge is the window's top plus the button's top plus the height of the button's
    // picture.
    EXPECT_EQ(box->y, window->y + layout.activity.top + brelvantopc::testing::skin_picture_of("active").height)
        << "the pop-up is not under its button";

    // One and a half rows down is the middle of the second row: with rows 30 pixels high, y = 45,
    // between 30 and 59.
    e2e.click(popUp, row.width / 2, row.height + row.height / 2);
    EXPECT_TRUE(e2e.wait_until_gone(popUp, 10s)) << "the pop-up stays after the choice";

    // Start: the duration notice confirmed, then the broadcast for the chosen activity.
    const auto beforeStart = e2e.program_windows();
    click(layout.start);
    const std::string notice = e2e.wait_for_new_window(beforeStart, 20s);
    ASSERT_FALSE(notice.empty()) << "no duration notice: " << e2e.program_log();
    // The focus is set by hand so that the Return confirms the notice and does not reach the main
    // window.
    e2e.focus(notice);
    e2e.key("Return");
    ASSERT_TRUE(brelvantopc::testing::within(30s, [this] { return contains(e2e.operations(), "StartLive2"); }))
        << "the broadcast was not announced: " << e2e.program_log();
    const std::string second = "<activityId>" + std::to_string(brelvantopc::testing::kSecondActivityId) + "</activityId>";
    // The preparation comes before the announcement, so once StartLive2 has been seen the Prepare2
    // request is there to be read.
    EXPECT_NE(e2e.last_request("Prepare2").find(second), std::string::npos)
        << "not the second activity: " << e2e.last_request("Prepare2");
    EXPECT_NE(e2e.last_request("StartLive2").find(second), std::string::npos) << e2e.last_request("StartLive2");

    // The same button starts and stops. The pause lets the broadcast run for a while, so that the
    // second click is taken as a stop.
    std::this_thread::sleep_for(2s);
    click(layout.start);
    ASSERT_TRUE(brelvantopc::testing::within(30s, [this] { return contains(e2e.operations(), "StopLive"); }))
        << e2e.program_log();
    EXPECT_NE(e2e.last_request("StopLive").find(second), std::string::npos) << e2e.last_request("StopLive");
    EXPECT_EQ(e2e.service_log(), "") << "requests off the wire format";
}

TEST_F(ProgramMainWindow, TheTrayChoiceHidesTheWindowUntilTheIconIsClicked) {
    // With no tray host the window is iconified instead of lost; here a tray runs.
    zorv::testing::background_process tray({"env", "DISPLAY=" + e2e.display(), "trayer", "--edge", "top", "--align",
                                            "right", "--widthtype", "pixel", "--width", "64", "--heighttype", "pixel",
                                            "--height", "32", "--SetDockType", "false"});
    // The tray has to be up before the exit dialog is answered, because the choice has a different
    // effect when no tray host runs.
    const std::string trayWindow = e2e.wait_for_window({"--class", "^trayer$"}, 20s);
    ASSERT_FALSE(trayWindow.empty()) << tray.log();

    const exit_dialog_layout exitLayout;
    const auto shown = e2e.program_windows();
    click(layout.close);
    const std::string exitDialog = e2e.wait_for_new_window(shown, 20s);
    ASSERT_FALSE(exitDialog.empty());
    // Only OK is clicked: the dialog opens with the tray choice already picked.
    e2e.click(exitDialog, main_window_layout::centre_x(exitLayout.ok), main_window_layout::centre_y(exitLayout.ok));
    ASSERT_TRUE(e2e.wait_until_gone(main, 10s)) << "the tray choice left the main window shown";
    EXPECT_EQ(e2e.wait_for_program(0ms), -1) << "the tray choice ended the program";

    const auto trayBox = e2e.geometry(trayWindow);
    ASSERT_TRUE(trayBox.has_value());
    // With the bar 64 by 32 as asked for, the click lands at (32, 16), so the icon has to cover
    // the middle of the bar.
    e2e.click(trayWindow, trayBox->width / 2, trayBox->height / 2);
    EXPECT_TRUE(brelvantopc::testing::within(10s, [this] { return e2e.visible(main); }))
        << "a click on the tray icon did not bring the window back";
}

// Under a window manager.
class ProgramUnderWindowManager : public ProgramMainWindow {
protected:
    // Only the window manager is switched on; the other settings keep their defaults, and start,
    // logon and helpers come from the base fixture.
    ProgramUnderWindowManager() : ProgramMainWindow(e2e_setup{.windowManager = true}) {}
};

// The window manager's close (openbox's Alt+F4) asks the exit question instead of ending anything.
TEST_F(ProgramUnderWindowManager, TheWindowManagersCloseAsksTheExitQuestion) {
    // Alt+F4 acts on the active window, so the main window is activated first; --sync makes
    // xdotool wait until that has happened.
    e2e.xdotool({"windowactivate", "--sync", main});
    const auto shown = e2e.program_windows();
    e2e.key("alt+F4");
    const std::string exitDialog = e2e.wait_for_new_window(shown, 20s);
    ASSERT_FALSE(exitDialog.empty()) << "the window manager's close opened no exit dialog";
    EXPECT_TRUE(e2e.visible(main));
    const exit_dialog_layout exitLayout;
    e2e.click(exitDialog, main_window_layout::centre_x(exitLayout.cancel), main_window_layout::centre_y(exitLayout.cancel));
    EXPECT_TRUE(e2e.wait_until_gone(exitDialog, 10s));
    EXPECT_TRUE(e2e.visible(main));
    EXPECT_EQ(e2e.wait_for_program(0ms), -1) << "the close ended the program";
}

// A second start while the first runs ends at once and brings the first one's window back.
TEST_F(ProgramUnderWindowManager, TheSecondStartEndsAtOnceAndBringsBackTheFirstWindow) {
    // No tray runs: the minimise button iconifies the window.
    click(layout.minimise);
    // An iconified window counts as gone here, although the window itself and its id live on.
    ASSERT_TRUE(e2e.wait_until_gone(main, 10s)) << "the minimise button left the window shown";
    EXPECT_EQ(e2e.wait_for_program(0ms), -1);

    ASSERT_TRUE(e2e.start_second_program());
    EXPECT_EQ(e2e.wait_for_second_program(30s), 0);
    // An exit code of 0 alone could have other causes; the log line ties it to the check for a
    // running instance.
    EXPECT_NE(e2e.second_program_log().find("another instance runs"), std::string::npos) << e2e.second_program_log();
    // The same id has to become visible again: the first window is restored, not replaced by a new
    // one.
    EXPECT_TRUE(brelvantopc::testing::within(10s, [this] { return e2e.visible(main); }))
        << "the first window stayed iconified";
    EXPECT_EQ(e2e.wait_for_program(0ms), -1) << "the first program ended";
}

}  // namespace
