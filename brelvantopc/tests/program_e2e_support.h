// The program as a person uses it: brelvantopc run as a child on an Xvfb display of the test's own,
// against the stand-in live service, nginx's RTMP module and a PulseAudio daemon, each on free ports
// and in temporary folders; driven with xdotool, looked at with ImageMagick's screenshots.
#pragma once

#include "tests/live_service/stand_in_service.h"
#include "tests/support/background_process.h"
#include "tests/support/nginx_rtmp.h"
#include "tests/support/peer_programs.h"
#include "tests/support/pulse_server.h"
#include "tests/support/xvfb_server.h"

#include <json/value.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace brelvantopc::testing {

// A layer of the scene Config.xml holds, in preview pixels (the canvas shown 720 wide).
struct e2e_layer {
    int type = 1;      // the saved source's type: 0 picture, 1 camera, 2 text, 3 screen
    std::string name = {};  // the camera's name or the picture's path
    int left = 0;
    int top = 0;
    int right = 0;
    int bottom = 0;
    bool visible = true;
};

// What the stand-in answers and what Config.xml holds.
struct e2e_setup {
    int durationLimit = 60;      // the account's duration limit in seconds (-1: none)
    bool windowManager = false;  // openbox on the display
    int frameWidth = 640;
    int frameHeight = 360;
    int bitrate = 800;
    int framerate = 25;
    // The saved scene, top layer first; empty: the first test camera filling the canvas.
    std::vector<e2e_layer> scene = {};
};

// The first test camera of the virtual devices.
inline constexpr const char* kFirstCamera = "Test Pattern Camera 1";

// The stream name nginx records the broadcast under (the Prepare reply's RTMP address ends in it).
inline constexpr const char* kStreamName = "e2e";
inline constexpr const char* kAccount = "presenter";
inline constexpr const char* kPassword = "s3cret pass";
// The two activities the stand-in lists, in order.
inline constexpr int kFirstActivityId = 31;
inline constexpr int kSecondActivityId = 32;
// The tone of the virtual microphone (the program's sound with BRELVANTO_VIRTUAL_DEVICES=1).
inline constexpr double kToneHz = 440.0;

// A picture of the screen: RGB rows, top-down.
struct screen_shot {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> rgb;
    std::string png;  // where the picture was saved

    bool valid() const { return width > 0 && height > 0 && rgb.size() == static_cast<size_t>(width) * height * 3; }
    // 0xRRGGBB; 0xFF000000 outside the picture.
    uint32_t pixel(int x, int y) const;
};

// A rectangle of pixels: of the preview (the canvas shown 720 wide), of a window's client area or
// of a recorded frame, placed on a shot by the origin its user gives.
struct pixel_rect {
    int left = 0;
    int top = 0;
    int right = 0;
    int bottom = 0;
    int width() const { return right - left; }
    int height() const { return bottom - top; }
};

// Whether each channel of the colour lies within `tolerance` of the wanted colour's.
bool near_colour(uint32_t rgb, uint32_t wanted, int tolerance);
// The largest of the colour's channels.
int brightest(uint32_t rgb);
// The share of the rectangle's pixels, with its origin at (originX, originY) of the shot, that pass the test.
double share_of(const screen_shot& shot, int originX, int originY, const pixel_rect& r,
                const std::function<bool(uint32_t)>& pixelTest);

// A window's place on the screen.
struct window_box {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};

// Every peer the program talks to, started in the constructor and stopped (the program first) in
// the destructor, whatever the test did.
class program_e2e {
public:
    explicit program_e2e(const e2e_setup& setup = {});
    ~program_e2e();
    program_e2e(const program_e2e&) = delete;
    program_e2e& operator=(const program_e2e&) = delete;

    // Empty when every peer runs; otherwise which did not start, with its log.
    std::string problem() const;

    // Starts brelvantopc (a second one while the first runs, when asked); false when it did not start.
    bool start_program();
    bool start_second_program();
    // The program's exit status once it ended within `limit`; -1 while it runs.
    int wait_for_program(std::chrono::milliseconds limit);
    int wait_for_second_program(std::chrono::milliseconds limit);
    pid_t program_pid() const;
    std::string program_log() const;
    std::string second_program_log() const;
    // For a failed test, on its error output: a screenshot (failure.png in the test's folder), the
    // program's log, the stand-in's when asked, and the running program's thread stacks (gdb).
    void report_failure(bool withServiceLog = false) const;

    // ---- the display ----
    const std::string& display() const { return xvfb_->display(); }
    // Characters xdotool cannot type from the display's keyboard put on keycodes of their own.
    bool add_to_keyboard(const std::vector<char32_t>& characters) const { return xvfb_->add_to_keyboard(characters); }
    // The first window that matches within `limit`, as xdotool's window id; empty when none came.
    // Each argument list is xdotool search's (for example {"--name", "^Ostravel直播$"}).
    std::string wait_for_window(const std::vector<std::string>& search, std::chrono::seconds limit) const;
    // The program's mapped top-level windows (by _NET_WM_PID), in the order xdotool lists them.
    std::vector<std::string> program_windows() const;
    // Waits until the program shows a window that is not in `known`; its id, or empty.
    std::string wait_for_new_window(const std::vector<std::string>& known, std::chrono::seconds limit) const;
    // Waits until the window is no longer mapped.
    bool wait_until_gone(const std::string& window, std::chrono::seconds limit) const;
    bool visible(const std::string& window) const;
    std::optional<window_box> geometry(const std::string& window) const;
    std::string title(const std::string& window) const;
    // Keyboard focus to the window (waiting until the server has it), then keys or text.
    void focus(const std::string& window) const;
    void type(const std::string& text) const;
    // Keys as xdotool names them, separated by spaces ("Tab", "ctrl+a Return").
    void key(const std::string& keys) const;
    // A left click at (x, y) of the window's client area.
    void click(const std::string& window, int x, int y) const;
    // The whole screen through ImageMagick's import, saved as <name>.png in the test's folder.
    screen_shot screenshot(const std::string& name) const;
    // Runs xdotool with these arguments (bounded by a time-out); its output.
    std::string xdotool(const std::vector<std::string>& arguments) const;

    // ---- the stand-in live service ----
    // Every request's operation name in arrival order ("GET" for a page).
    std::vector<std::string> operations() const;
    // The last request of an operation, byte for byte; empty when none came.
    std::string last_request(const std::string& operation) const;
    std::string service_log() const { return service_->log(); }
    std::string service_url() const { return service_->base_url(); }

    // ---- what the broadcast left ----
    const zorv::testing::nginx_rtmp_server& nginx() const { return *nginx_; }
    std::string server_recording() const { return nginx_->recording(kStreamName); }
    // The converted recordings (.mp4) under the configured save folder.
    std::vector<std::string> converted_recordings() const;
    // The program's own recordings still waiting for (or in) their conversion (.tmf).
    std::vector<std::string> unconverted_recordings() const;
    std::string recordings_folder() const { return root_.file("recordings"); }
    std::string config_file() const { return root_.file("config/brelvantopc/Config.xml"); }
    std::string folder() const { return root_.path(); }

    // The stand-in's scenario; tests may change an answer and apply it again.
    Json::Value scenario;
    void apply_scenario();

private:
    std::vector<std::string> program_argv() const;
    void write_config() const;

    e2e_setup setup_;
    zorv::testing::temp_folder root_;
    zorv::testing::temp_folder server_folder_;
    std::unique_ptr<zorv::testing::pulse_server> pulse_;
    std::unique_ptr<zorv::testing::stand_in_service> service_;
    std::unique_ptr<zorv::testing::nginx_rtmp_server> nginx_;
    std::unique_ptr<zorv::testing::xvfb_server> xvfb_;
    std::unique_ptr<zorv::testing::background_process> windowManager_;
    std::unique_ptr<zorv::testing::background_process> program_;
    std::unique_ptr<zorv::testing::background_process> second_;
};

// Waits until done() (asked every 200 ms: it may run X tools) or `limit` passed; done()'s last value.
bool within(std::chrono::milliseconds limit, const std::function<bool()>& done);

// Whether a list of names (operations the stand-in saw) holds one; a file's whole text.
bool contains(const std::vector<std::string>& list, const std::string& item);
std::string read_text(const std::string& path);

// Presses the left button at (x, y) of the window's client area, moves by (dx, dy) in ten steps and
// releases it.
void drag(const program_e2e& e2e, const std::string& window, int x, int y, int dx, int dy);

// The program's first window (the logon dialog) within `limit`; empty when none came.
std::string wait_for_logon_dialog(const program_e2e& e2e, std::chrono::seconds limit);
// Types the account, Tab, the password and Enter into the logon dialog; the main window once it came
// (empty otherwise).
std::string log_on_by_keyboard(const program_e2e& e2e, const std::string& logonDialog);
// A picture of one colour (0xRRGGBB) written by ImageMagick as a 24-bit PNG; false when it failed.
bool make_picture(const std::string& path, uint32_t rgb, int width, int height);
// The MD5 of the text's bytes in lower-case hexadecimal, as md5sum computes it.
std::string md5_of(const std::string& text);

// ---- the generated skin ----

// A picture of the skin table: its size and the row its marker carries.
struct skin_picture {
    int width = 0;
    int height = 0;
    int row = 0;  // 1-based among the table's pictures; 0 when the table has no such name
};
skin_picture skin_picture_of(const std::string& name);
// Where the marker of a picture placed at (left, top) lands, and its colour.
struct skin_marker {
    int x = 0;
    int y = 0;
    uint32_t rgb = 0;
};
skin_marker marker_of(const std::string& name, int left, int top);
// Whether the screenshot shows the marker's 2x2 block exactly there (not a pixel off).
bool marker_shown(const screen_shot& shot, const skin_marker& marker);
// Screenshots until one shows the marker (a window just mapped may not be painted yet) or `limit`
// passed; the last one.
screen_shot screenshot_showing(const program_e2e& e2e, const std::string& name, const skin_marker& marker,
                               std::chrono::seconds limit);

// Where the main window's layout puts its pictures (client pixels), from the skin's sizes and the
// frame size: the banner's, the bottom row's and the window's own rectangle.
struct placed_picture {
    std::string name;
    int left = 0;
    int top = 0;
};
struct main_window_layout {
    explicit main_window_layout(int frameWidth, int frameHeight);
    int banner = 0;   // B
    int bottom = 0;   // M
    int preview = 0;  // P
    int width = 0;
    int height = 0;
    placed_picture logo, setting, activity, user, close, minimise;
    placed_picture bannerPicture, bottomPicture;
    placed_picture screen, picture, camera, text, speaker, microphone, start, record;
    std::vector<placed_picture> separators;
    // The middle of a placed picture.
    static int centre_x(const placed_picture& p);
    static int centre_y(const placed_picture& p);
    // Account label (1080) and status label (1029) origins.
    int accountX = 0, accountY = 0, statusX = 0, statusY = 0;
};

// The logon dialog's controls, likewise.
struct logon_dialog_layout {
    logon_dialog_layout();
    placed_picture background, accountFrame, passwordFrame, logon, close, minimise, remember, autoLogon, offline,
        registration;
    int accountX = 0, accountY = 0, passwordX = 0, passwordY = 0;
};

// The exit dialog's controls.
struct exit_dialog_layout {
    exit_dialog_layout();
    placed_picture tray, exit, ok, cancel;
};

// Clicks the control strip beside the preview and waits until the main window has widened by the
// layer list's area, the pointer parked in the screen's corner after; empty when it did, else what
// went wrong.
std::string show_layer_list(const program_e2e& e2e, const std::string& mainWindow, const window_box& window,
                            const main_window_layout& layout);

// The main window's close button, the exit choice and OK: the program's exit status within
// `limit`, -1 while it runs, -2 when no exit dialog came.
int exit_through_dialog(program_e2e& e2e, const std::string& mainWindow, const main_window_layout& layout,
                        std::chrono::milliseconds limit);

// ---- what ffprobe and ffmpeg read in a recording ----

struct media_report {
    std::string videoCodec;
    std::string audioCodec;
    double duration = 0;  // seconds, the container's
    std::string decodeErrors;
    double blackSeconds = 0;  // how long ffmpeg's blackdetect found the picture black
    double toneLevel = 0;     // the tone's amplitude in the strongest second of the sound (full scale 1)
    double otherLevel = 0;    // the same for a frequency the tone does not have
};
media_report examine_recording(const std::string& path);
// The recording's picture shown at `seconds` from its start, as ffmpeg decodes it (invalid when
// there is none).
screen_shot recording_frame(const std::string& path, double seconds);

}  // namespace brelvantopc::testing
