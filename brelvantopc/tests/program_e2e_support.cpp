#include "program_e2e_support.h"

#include "tests/support/audio_signal.h"

#include <json/writer.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace brelvantopc::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zorv::testing::run_program;

namespace {

constexpr const char* kNamespace = "http://service.brelvantix.example/";
// An X tool that waits (xdotool search --sync) never waits longer than this.
constexpr int kToolSeconds = 30;

// An empty indentation makes jsoncpp write the whole value on one line.
std::string json_text(const Json::Value& value) {
    Json::StreamWriterBuilder writer;
    writer["indentation"] = "";
    return Json::writeString(writer, value);
}

// Strips newlines and spaces from the end only; leading ones stay.
std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

// Empty lines are dropped, so a command that printed nothing gives an empty list and not a list
// with one empty id.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty()) lines.push_back(line);
    }
    return lines;
}

// A program on the test's display, stopped after `seconds` at the latest.
int run_on_display(const std::string& display, int seconds, const std::vector<std::string>& argv,
                   std::string* output) {
    // timeout sends TERM at the limit and, with -k 2, KILL two seconds later, so a tool that
    // ignores TERM still ends. DISPLAY is set through env for this one command, which leaves the
    // test process's own environment alone.
    std::vector<std::string> full = {"timeout", "-k", "2", std::to_string(seconds), "env", "DISPLAY=" + display};
    full.insert(full.end(), argv.begin(), argv.end());
    std::string errors;  // a window gone meanwhile is an answer, not a fault
    return run_program(full, output, &errors);
}

// The result rests on chmod alone: it fails if the folder could not be created, so the error from
// create_directories needs no look. The mode is set explicitly because the umask may leave a new
// folder open to others, and XDG_RUNTIME_DIR has to be the owner's only. Parent folders keep their
// default mode.
bool make_private_folder(const std::string& path) {
    std::error_code error;
    fs::create_directories(path, error);
    return chmod(path.c_str(), 0700) == 0;
}

// The result always ends up as a string: a string value goes in as it is, so "ok" gains no quotes,
// while an object is first written out as JSON text.
Json::Value answer(const Json::Value& result) {
    Json::Value reply(Json::objectValue);
    reply["result"] = result.isString() ? result.asString() : json_text(result);
    return reply;
}

Json::Value activity(int id, const std::string& title, int cloudRecord) {
    Json::Value entry;
    entry["id"] = id;
    entry["title"] = title;
    entry["cloudRecord"] = cloudRecord;
    return entry;
}

}  // namespace

// Three bytes a pixel, row after row: in a shot 1280 wide, pixel (2, 1) starts at byte (1280 + 2)
// * 3 = 3846. Outside the shot, or without one, the answer has its top byte set, which a real
// pixel never has, so an exact comparison with a plain RGB colour fails. near_colour() and
// brightest() ignore that byte and take it for black.
uint32_t screen_shot::pixel(int x, int y) const {
    if (!valid() || x < 0 || y < 0 || x >= width || y >= height) return 0xFF000000u;
    const size_t at = (static_cast<size_t>(y) * width + x) * 3;
    return static_cast<uint32_t>(rgb[at]) << 16 | static_cast<uint32_t>(rgb[at + 1]) << 8 | rgb[at + 2];
}

// The tolerance holds for each channel by itself and includes its limit: 0x122030 is near 0x102030
// with a tolerance of 2, but not with 1.
bool near_colour(uint32_t rgb, uint32_t wanted, int tolerance) {
    for (int shift : {16, 8, 0}) {
        if (std::abs(int(rgb >> shift & 0xFF) - int(wanted >> shift & 0xFF)) > tolerance) return false;
    }
    return true;
}

// The largest of the three channels, 0 to 255: 0x102030 gives 0x30, that is 48.
int brightest(uint32_t rgb) { return int(std::max({rgb >> 16 & 0xFF, rgb >> 8 & 0xFF, rgb & 0xFF})); }

// The rectangle counts from the origin, usually a window's corner in a root screenshot, and leaves
// out its right and bottom edges. Pixels beyond the shot still reach the test, as pixel()'s
// out-of-range value, and still count in the divisor. The rectangle must not be empty, since its
// area is what the count is divided by.
double share_of(const screen_shot& shot, int originX, int originY, const pixel_rect& r,
                const std::function<bool(uint32_t)>& pixelTest) {
    int passed = 0;
    for (int y = r.top; y < r.bottom; ++y) {
        for (int x = r.left; x < r.right; ++x) passed += pixelTest(shot.pixel(originX + x, originY + y));
    }
    return static_cast<double>(passed) / (r.width() * r.height());
}

program_e2e::program_e2e(const e2e_setup& setup) : setup_(setup) {
    // A sound server of the test's own keeps the host's out of the program's device lists.
    pulse_ = std::make_unique<zorv::testing::pulse_server>();
    service_ = std::make_unique<zorv::testing::stand_in_service>();
    nginx_ = std::make_unique<zorv::testing::nginx_rtmp_server>(server_folder_);

    Json::Value logon;
    logon["code"] = 0;
    logon["msg"] = "ok";
    logon["maxStorage"] = "10737418240";
    logon["duration"] = setup_.durationLimit;
    logon["portrait"] = "";
    Json::Value list;
    list["activities"][0] = activity(kFirstActivityId, "First activity", 1);
    list["activities"][1] = activity(kSecondActivityId, "Second activity", 0);
    Json::Value prepared;
    prepared["succeed"] = true;
    prepared["protocol"] = "rtmp";
    prepared["server"] = "127.0.0.1";
    // Port and URL are those of the test's own nginx, so a program that follows this reply streams
    // to it.
    prepared["port"] = nginx_->port();
    prepared["tube"] = 77;
    prepared["rtmpURL"] = nginx_->url(kStreamName);
    prepared["canRecord"] = 1;
    prepared["storageUsed"] = 0;
    prepared["message"] = "";
    Json::Value version;
    version["version"] = "stand-in";
    // The replies stay in this member, so a test can change one of them and call apply_scenario()
    // again to hand over the whole set.
    scenario = Json::Value(Json::objectValue);
    scenario["Logon"] = answer(logon);
    scenario["Version"] = answer(version);
    scenario["ActivityList"] = answer(list);
    scenario["Prepare2"] = answer(prepared);
    scenario["StartLive2"] = answer(Json::Value("ok"));
    scenario["StopLive"] = answer(Json::Value("ok"));
    apply_scenario();

    // show_layer_list() parks the pointer at 1279, 799, the last pixel of this size; change the
    // two together.
    xvfb_ = std::make_unique<zorv::testing::xvfb_server>(1280, 800);
    if (setup_.windowManager && !xvfb_->display().empty()) {
        windowManager_ = std::make_unique<zorv::testing::background_process>(
            std::vector<std::string>{"env", "DISPLAY=" + xvfb_->display(), "openbox", "--sm-disable"});
        // openbox is up once it has said which window manager runs and has set the work area, near
        // the end of its start-up: a window mapped before then can stay unmanaged.
        for (int i = 0; i < 100; ++i) {
            // xprop also exits with 0 when a property is missing and only says so in its output,
            // hence the search for the text it prints once the values are set. After 100 tries the
            // constructor goes on regardless.
            std::string out;
            if (run_on_display(xvfb_->display(), 5, {"xprop", "-root", "_NET_SUPPORTING_WM_CHECK", "_NET_WORKAREA"},
                               &out) == 0 &&
                out.find("window id") != std::string::npos && out.find("_NET_WORKAREA(CARDINAL)") != std::string::npos) {
                break;
            }
            std::this_thread::sleep_for(100ms);
        }
    }
    // These are the folders program_argv() names as the XDG ones; they must exist before the
    // program starts.
    make_private_folder(root_.file("config/brelvantopc"));
    make_private_folder(root_.file("cache"));
    make_private_folder(root_.file("run"));
    fs::create_directories(recordings_folder());
    write_config();
}

program_e2e::~program_e2e() {
    // The program first, so it never sees its peers vanish under it.
    for (auto* process : {&second_, &program_}) {
        // The second program goes before the first, and each gets up to ten seconds to stop. The
        // loop takes addresses because a unique_ptr cannot be copied into the list.
        if (*process != nullptr) (*process)->stop(10s);
        process->reset();
    }
    // The rest goes in the reverse of the order it was started, so the window manager is gone
    // before its X server is.
    windowManager_.reset();
    xvfb_.reset();
    nginx_.reset();
    service_.reset();
    pulse_.reset();
}

// Empty text means that everything is up. The first failure found is the one named, and
// start_program() refuses to run while there is one.
std::string program_e2e::problem() const {
    if (!pulse_->ready()) return "the PulseAudio daemon did not start: " + pulse_->log();
    if (!service_->ready()) return "the stand-in live service did not start";
    if (!nginx_->ok()) return "nginx did not start: " + nginx_->log();
    if (xvfb_->display().empty()) return "Xvfb did not start: " + xvfb_->log();
    if (windowManager_ != nullptr && !windowManager_->started()) return "openbox did not start";
    return {};
}

void program_e2e::apply_scenario() { service_->set_scenario(scenario, kNamespace); }

// Must run after the service has started, since its address goes into the file, and before the
// program reads it. The stream is flushed and closed when the function returns.
void program_e2e::write_config() const {
    const int width = 720;
    // Layers are placed on a preview 720 wide, not in frame pixels. A frame of 1280 by 720 gives
    // 720 * 720 / 1280 = 405. main_window_layout works out its preview height with the same
    // formula, and the two must agree.
    const int height = width * setup_.frameHeight / setup_.frameWidth;
    std::ofstream out(config_file());
    out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Config>\n"
        << "\t<ServerURL>" << service_->base_url() << "</ServerURL>\n"
        << "\t<Account></Account>\n\t<EncPassword></EncPassword>\n\t<AutoPWD>0</AutoPWD>\n\t<AutoLogon>0</AutoLogon>\n"
        << "\t<LocalSaveFolder>" << recordings_folder() << "</LocalSaveFolder>\n"
        << "\t<FrameSizeCX>" << setup_.frameWidth << "</FrameSizeCX>\n"
        << "\t<FrameSizeCY>" << setup_.frameHeight << "</FrameSizeCY>\n"
        << "\t<Bitrate>" << setup_.bitrate << "</Bitrate>\n"
        << "\t<Framerate>" << setup_.framerate << "</Framerate>\n"
        << "\t<KeyframeInterval>2</KeyframeInterval>\n\t<UseIpp>0</UseIpp>\n\t<CloseAero>0</CloseAero>\n"
        << "\t<MicAudioDevice></MicAudioDevice>\n\t<SpkAudioDevice></SpkAudioDevice>\n"
        << "\t<MicGain>1.000000</MicGain>\n\t<SpkGain>0.200000</SpkGain>\n"
        << "\t<Scene>\n";
    std::vector<e2e_layer> scene = setup_.scene;
    // Without a scene from the test, one visible camera layer fills the whole preview.
    if (scene.empty()) scene.push_back(e2e_layer{1, kFirstCamera, 0, 0, width, height, true});
    for (const e2e_layer& layer : scene) {
        out << "\t\t<SceneSource>\n\t\t\t<type>" << layer.type << "</type>\n"
            << "\t\t\t<SourceName>" << layer.name << "</SourceName>\n"
            << "\t\t\t<Left>" << layer.left << "</Left>\n\t\t\t<Top>" << layer.top << "</Top>\n"
            << "\t\t\t<Right>" << layer.right << "</Right>\n\t\t\t<Bottom>" << layer.bottom << "</Bottom>\n"
            << "\t\t\t<KeepRatio>0</KeepRatio>\n\t\t\t<Visible>" << (layer.visible ? 1 : 0) << "</Visible>\n";
        // Only layers of type 0 get an Alpha element.
        if (layer.type == 0) out << "\t\t\t<Alpha>255</Alpha>\n";
        out << "\t\t</SceneSource>\n";
    }
    out << "\t</Scene>\n"
        << "</Config>\n";
}

// env sets the variables and then becomes the program by exec, so the process started keeps its
// pid; the window search by pid and gdb both rely on that. Both programs get the same arguments
// and so share one config, cache and runtime folder.
std::vector<std::string> program_e2e::program_argv() const {
    return {"env",
            "DISPLAY=" + xvfb_->display(),
            "XDG_CONFIG_HOME=" + root_.file("config"),
            "XDG_CACHE_HOME=" + root_.file("cache"),
            "XDG_RUNTIME_DIR=" + root_.file("run"),
            "BRELVANTO_SERVER_URL=" + service_->base_url(),
            "BRELVANTO_VIRTUAL_DEVICES=1",
            // GTK without an OpenGL probe, an accessibility bus or a settings daemon.
            "GDK_GL=disable",
            "NO_AT_BRIDGE=1",
            "GSETTINGS_BACKEND=memory",
            BRELVANTOPC_PROGRAM};
}

bool program_e2e::start_program() {
    if (!problem().empty()) return false;
    program_ = std::make_unique<zorv::testing::background_process>(program_argv());
    return program_->started();
}

// Needs the first program's object to exist. start_program() creates it only once problem() is
// empty, so that check is not repeated here.
bool program_e2e::start_second_program() {
    if (program_ == nullptr) return false;
    second_ = std::make_unique<zorv::testing::background_process>(program_argv());
    return second_->started();
}

// Gives -1 when no program was started. report_failure() reads -1 from the same wait as a program
// that is still running.
int program_e2e::wait_for_program(std::chrono::milliseconds limit) {
    return program_ != nullptr ? program_->wait(limit) : -1;
}

int program_e2e::wait_for_second_program(std::chrono::milliseconds limit) {
    return second_ != nullptr ? second_->wait(limit) : -1;
}

pid_t program_e2e::program_pid() const { return program_ != nullptr ? program_->pid() : 0; }

std::string program_e2e::program_log() const { return program_ != nullptr ? program_->log() : std::string(); }

void program_e2e::report_failure(bool withServiceLog) const {
    // Taken first, so the picture shows the display as it was at the failure and not after gdb has
    // halted the program.
    screenshot("failure");
    std::fprintf(stderr, "program log:\n%s\nscreenshot: %s/failure.png\n", program_log().c_str(), folder().c_str());
    if (withServiceLog) std::fprintf(stderr, "stand-in: %s\n", service_log().c_str());
    // A program that stopped answering shows where each of its threads waits.
    if (program_ == nullptr || program_->wait(0ms) != -1) return;
    std::string stacks;
    // gdb opens no window; run_on_display() gives it its limit of 60 seconds. The -iex command
    // runs before gdb attaches, so the thread messages of the attach itself are already off.
    run_on_display(xvfb_->display(), 60,
                   {"gdb", "-iex", "set print thread-events off", "-p", std::to_string(program_->pid()), "-batch", "-ex",
                    "thread apply all bt"}, &stacks);
    std::fprintf(stderr, "program threads:\n%s\n", stacks.c_str());
}

std::string program_e2e::second_program_log() const { return second_ != nullptr ? second_->log() : std::string(); }

// ---- the display ----

std::string program_e2e::xdotool(const std::vector<std::string>& arguments) const {
    std::vector<std::string> argv = {"xdotool"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::string output;
    // The exit status is dropped: a command that failed or ran out of time shows only in what it
    // printed, mostly nothing.
    run_on_display(xvfb_->display(), kToolSeconds, argv, &output);
    return trimmed(output);
}

// xdotool itself waits until a window matches, and the time limit ends that wait. Gives the first
// match, or empty text if none came.
std::string program_e2e::wait_for_window(const std::vector<std::string>& search, std::chrono::seconds limit) const {
    std::vector<std::string> argv = {"xdotool", "search", "--sync", "--onlyvisible"};
    argv.insert(argv.end(), search.begin(), search.end());
    std::string output;
    // The limit must be at least one second, since timeout takes 0 as no limit at all.
    run_on_display(xvfb_->display(), static_cast<int>(limit.count()), argv, &output);
    const auto found = lines_of(output);
    return found.empty() ? std::string() : found.front();
}

// Ids of the visible windows that carry the program's pid; windows of the second program are not
// among them.
std::vector<std::string> program_e2e::program_windows() const {
    if (program_ == nullptr) return {};
    return lines_of(xdotool({"search", "--onlyvisible", "--pid", std::to_string(program_->pid())}));
}

// The caller must take the known list before the action that opens the window, or the new window
// may already be in it. With an empty list any visible window of the program counts as new.
std::string program_e2e::wait_for_new_window(const std::vector<std::string>& known, std::chrono::seconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // The clock is read between looks only, so a slow search can overrun the limit, and a limit of
    // zero gives up without looking.
    while (std::chrono::steady_clock::now() < deadline) {
        for (const std::string& window : program_windows()) {
            if (std::find(known.begin(), known.end(), window) == known.end()) return window;
        }
        std::this_thread::sleep_for(100ms);
    }
    return {};
}

// For a window that no longer exists xwininfo prints no map state, so destroyed and merely hidden
// windows both count as not visible.
bool program_e2e::visible(const std::string& window) const {
    std::string output;
    run_on_display(xvfb_->display(), kToolSeconds, {"xwininfo", "-id", window}, &output);
    return output.find("Map State: IsViewable") != std::string::npos;
}

// Gone means not visible: a window that was hidden but still exists ends the wait too.
bool program_e2e::wait_until_gone(const std::string& window, std::chrono::seconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (!visible(window)) return true;
        std::this_thread::sleep_for(100ms);
    }
    return false;
}

std::optional<window_box> program_e2e::geometry(const std::string& window) const {
    std::string output;
    if (run_on_display(xvfb_->display(), kToolSeconds, {"xwininfo", "-id", window}, &output) != 0) return std::nullopt;
    // Takes the first place where the label stands, capitals included, so "Width:" does not hit
    // xwininfo's "Border width:". stoi skips the blanks after the label and stops at the end of
    // the number.
    auto value = [&output](const std::string& label) -> std::optional<int> {
        const size_t at = output.find(label);
        if (at == std::string::npos) return std::nullopt;
        return std::stoi(output.substr(at + label.size()));
    };
    // The absolute position counts from the root window's corner, which makes it comparable with
    // other windows and usable as an origin in a root screenshot.
    const auto x = value("Absolute upper-left X:");
    const auto y = value("Absolute upper-left Y:");
    const auto width = value("Width:");
    const auto height = value("Height:");
    if (!x || !y || !width || !height) return std::nullopt;
    return window_box{*x, *y, *width, *height};
}

std::string program_e2e::title(const std::string& window) const { return xdotool({"getwindowname", window}); }

// type() and key() name no window and go to whichever has the focus, so this has to come first.
// With --sync it returns once the focus has moved, and the first keys are not lost.
void program_e2e::focus(const std::string& window) const {
    xdotool({"windowraise", window});
    xdotool({"windowfocus", "--sync", window});
}

void program_e2e::type(const std::string& text) const { xdotool({"type", "--delay", "40", text}); }

// Key names are split at blanks and sent by one command in order: "ctrl+a Tab" is two presses, the
// first a combination.
void program_e2e::key(const std::string& keys) const {
    std::vector<std::string> argv = {"key", "--delay", "40"};
    std::istringstream names(keys);
    for (std::string name; names >> name;) argv.push_back(name);
    xdotool(argv);
}

void program_e2e::click(const std::string& window, int x, int y) const {
    // Moved there first, so the window sees the pointer enter (and hover) before the press.
    xdotool({"mousemove", "--window", window, std::to_string(x), std::to_string(y)});
    std::this_thread::sleep_for(150ms);
    xdotool({"click", "1"});
}

// Captures the root window, reads its size, then converts it to raw RGB. Any failed step returns
// early with the pixels unfilled but the png path set. The same name overwrites the earlier file.
screen_shot program_e2e::screenshot(const std::string& name) const {
    screen_shot shot;
    shot.png = root_.file(name + ".png");
    std::string ignored;
    if (run_on_display(xvfb_->display(), kToolSeconds, {"import", "-window", "root", shot.png}, &ignored) != 0) {
        return shot;
    }
    std::string size;
    if (run_program({"identify", "-format", "%w %h", shot.png}, &size) != 0) return shot;
    std::istringstream(size) >> shot.width >> shot.height;
    std::string rgb;
    // Eight bits a channel is what pixel() counts on; a deeper image would otherwise give two
    // bytes for each.
    if (run_program({"convert", shot.png, "-depth", "8", "rgb:-"}, &rgb) != 0) return shot;
    shot.rgb.assign(rgb.begin(), rgb.end());
    return shot;
}

bool contains(const std::vector<std::string>& list, const std::string& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

// A file that is missing or cannot be opened reads as empty text.
std::string read_text(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The check runs at least once, even with a limit of zero, and once more after the deadline, so a
// change during the last pause still counts. With a limit of 500 ms and a quick check it runs at
// about 0, 200, 400 and 600 ms, then again at once. The check must therefore bear being repeated.
bool within(std::chrono::milliseconds limit, const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return done();
        std::this_thread::sleep_for(200ms);
    }
    return true;
}

// The pauses around press and release, and the steps between, let the program see a press, a
// series of moves and a release instead of one jump. Points count from the window's corner as it
// stands at each step.
void drag(const program_e2e& e2e, const std::string& window, int x, int y, int dx, int dy) {
    auto point_at = [&](int px, int py) {
        e2e.xdotool({"mousemove", "--window", window, std::to_string(px), std::to_string(py)});
    };
    point_at(x, y);
    std::this_thread::sleep_for(300ms);
    e2e.xdotool({"mousedown", "1"});
    std::this_thread::sleep_for(300ms);
    constexpr int kSteps = 10;
    for (int i = 1; i <= kSteps; ++i) {
        // Each point is worked out from the start, so rounding does not add up and the last one is
        // exactly x + dx, y + dy. A dx of 25 gives offsets 2, 5, 7, 10 and so on to 25.
        point_at(x + dx * i / kSteps, y + dy * i / kSteps);
        std::this_thread::sleep_for(100ms);
    }
    std::this_thread::sleep_for(300ms);
    e2e.xdotool({"mouseup", "1"});
}

// Nothing is known yet, so the program's first visible window is taken for the dialog; call this
// before any other window can be open.
std::string wait_for_logon_dialog(const program_e2e& e2e, std::chrono::seconds limit) {
    return e2e.wait_for_new_window({}, limit);
}

// Relies on the account field having the keyboard focus once the dialog does, and on one Tab
// leading to the password.
std::string log_on_by_keyboard(const program_e2e& e2e, const std::string& logonDialog) {
    e2e.focus(logonDialog);
    // A remembered account or password is replaced, not added to.
    e2e.key("ctrl+a");
    e2e.type(kAccount);
    e2e.key("Tab");
    e2e.key("ctrl+a");
    e2e.type(kPassword);
    e2e.key("Return");
    // The name is a regular expression, anchored so that only this exact title matches. Empty text
    // means that no such window came within 30 seconds.
    return e2e.wait_for_window({"--name", "^Ostravel直播$"}, 30s);
}

bool make_picture(const std::string& path, uint32_t rgb, int width, int height) {
    char colour[16];
    // The mask keeps the colour to six digits, so the text is 10 characters and a terminator,
    // which fits the buffer: 0x00FF80 becomes xc:#00FF80.
    std::snprintf(colour, sizeof colour, "xc:#%06X", rgb & 0xFFFFFFu);
    std::string errors;
    // The PNG24 prefix forces plain RGB; ImageMagick would otherwise be free to store a picture of
    // one colour as a palette or grey image.
    return run_program({"convert", "-size", std::to_string(width) + "x" + std::to_string(height), colour,
                        "PNG24:" + path},
                       nullptr, &errors) == 0;
}

std::string md5_of(const std::string& text) {
    zorv::testing::temp_folder folder;
    const std::string file = folder.file("text");
    zorv::testing::write_file(file, std::vector<uint8_t>(text.begin(), text.end()));
    std::string output;
    run_program({"md5sum", file}, &output);
    // md5sum prints the digest, blanks and the file name; only the part before the first blank is
    // kept. Without output the result is empty.
    return output.substr(0, output.find(' '));
}

// ---- the stand-in ----

std::vector<std::string> program_e2e::operations() const {
    // One name for each request, in the order the service lists them, so tests can check the
    // sequence as well as the presence of calls.
    std::vector<std::string> names;
    for (const std::string& request : service_->requests()) {
        if (request.rfind("GET ", 0) == 0) {
            names.push_back("GET");
            continue;
        }
        const size_t at = request.find("<snp:");
        // The name runs from behind the five characters of the prefix to the next blank or
        // bracket: "<snp:Prepare2 xmlns" gives Prepare2. A request without the prefix is listed as
        // "?" to keep its place.
        const size_t end = at == std::string::npos ? at : request.find_first_of(" >", at);
        names.push_back(at == std::string::npos ? std::string("?") : request.substr(at + 5, end - at - 5));
    }
    return names;
}

std::string program_e2e::last_request(const std::string& operation) const {
    std::string last;
    for (const std::string& request : service_->requests()) {
        // The blank after the name keeps StartLive from matching StartLive2. Later matches
        // overwrite earlier ones, and no match leaves the text empty.
        if (request.find("<snp:" + operation + " ") != std::string::npos) last = request;
    }
    return last;
}

namespace {

std::vector<std::string> files_under(const std::string& folder, const std::string& extension) {
    std::vector<std::string> found;
    std::error_code error;
    // With the error code given, a folder that does not exist yields no entries instead of
    // throwing.
    for (const auto& entry : fs::recursive_directory_iterator(folder, error)) {
        if (entry.path().extension() == extension) found.push_back(entry.path());
    }
    // Directory order is unspecified; sorting gives tests a stable list.
    std::sort(found.begin(), found.end());
    return found;
}

}  // namespace

std::vector<std::string> program_e2e::converted_recordings() const { return files_under(recordings_folder(), ".mp4"); }

std::vector<std::string> program_e2e::unconverted_recordings() const {
    return files_under(recordings_folder(), ".tmf");
}

// ---- the skin ----

skin_picture skin_picture_of(const std::string& name) {
    std::ifstream table(BRELVANTOPC_SKIN_TABLE);
    int row = 0;
    for (std::string line; std::getline(table, line);) {
        if (line.empty() || line[0] == '#') continue;
        // Rows count from 1 and leave out blank and comment lines, so adding a comment to the
        // table shifts no number. marker_of() turns the number into a colour, so the order of the
        // rows matters.
        ++row;
        std::istringstream fields(line);
        std::string field;
        std::getline(fields, field, ',');
        if (field != name) continue;
        skin_picture picture;
        std::getline(fields, field, ',');
        picture.width = std::stoi(field);
        std::getline(fields, field, ',');
        picture.height = std::stoi(field);
        picture.row = row;
        return picture;
    }
    return {};
}

// Finds the top left pixel of the 2 by 2 marker near the picture's bottom right corner. A 40 by 30
// picture at 100, 50 has an inset of 3, so its marker is at 100 + 35, 50 + 25. With a side under
// 24 the inset is 0. The row is the green channel: row 5 gives 0xE00540. Rows must stay below 256,
// or they spill into red.
skin_marker marker_of(const std::string& name, int left, int top) {
    const skin_picture picture = skin_picture_of(name);
    const int inset = picture.width >= 24 && picture.height >= 24 ? 3 : 0;
    return skin_marker{left + std::max(0, picture.width - 2 - inset), top + std::max(0, picture.height - 2 - inset),
                       0xE00040u | static_cast<uint32_t>(picture.row) << 8};
}

namespace {

placed_picture place(const std::string& name, int left, int top) { return placed_picture{name, left, top}; }
int width_of(const std::string& name) { return skin_picture_of(name).width; }
int height_of(const std::string& name) { return skin_picture_of(name).height; }

}  // namespace

// Positions are chained from left to right, each built on the widths before it, so a changed skin
// picture moves all that follows. Everything is offset by a border of one pixel. With a banner of
// 60, a bottom of 80 and a 1280 by 720 frame, the preview is 405 high, the bottom picture starts
// at 466 and the window is 547 high.
main_window_layout::main_window_layout(int frameWidth, int frameHeight) {
    banner = height_of("banner");
    bottom = height_of("bottom");
    preview = frameHeight * 720 / frameWidth;
    const int separator = width_of("bmline");
    const int B = banner;
    const int P = preview;
    const int M = bottom;
    bannerPicture = place("banner", 1, 1);
    logo = place("logo", 1, 1);
    const int x1 = width_of("logo") + 9;
    setting = place("setting", x1, (B - height_of("setting")) / 2 + 1);
    const int x2 = x1 + width_of("setting") + 8;
    activity = place("active", x2, (B - height_of("active")) / 2 + 1);
    user = place("user", x2 + width_of("active") + 10, (B - height_of("user")) / 2 + 1);
    accountX = x2 + width_of("active") + width_of("user") + 15;
    accountY = B / 2 - 7;
    // These two are set from the right: close ends at 711, and minimise ends 12 pixels before
    // close begins.
    close = place("close", 711 - width_of("close"), 11);
    minimise = place("minisize", 711 - width_of("close") - width_of("minisize") - 12, 11);
    bottomPicture = place("bottom", 1, B + P + 1);
    const int y0 = B + P + 2;
    screen = place("screen", 1, y0);
    picture = place("image", screen.left + width_of("screen") + separator, y0);
    camera = place("camera", picture.left + width_of("image") + separator, y0);
    text = place("font", camera.left + width_of("camera") + separator, y0);
    speaker = place("spk", text.left + width_of("font") + separator + 12, (M - height_of("spk")) / 2 + B + P + 3);
    microphone = place("mic", speaker.left + width_of("spk") + 10, speaker.top);
    start = place("start", microphone.left + width_of("mic") + 10, (M - height_of("start")) / 2 + B + P + 3);
    record = place("record_d", start.left + width_of("start") + 10, start.top + 5);
    statusX = record.left;
    statusY = start.top + height_of("record") + 5;
    for (int i = 0; i < 4; ++i) {
        // Each separator follows directly on its button, counting all four as wide as the first.
        // With buttons of 60 and separators of 2 they stand at 61, 123, 185 and 247.
        separators.push_back(place("bmline", i * (width_of("screen") + separator) + width_of("screen") + 1, B + P + 3));
    }
    // The 720 of the preview and one pixel of border on each side; the height adds its two border
    // pixels likewise.
    width = 722;
    height = M + B + P + 2;
}

int main_window_layout::centre_x(const placed_picture& p) { return p.left + width_of(p.name) / 2; }
int main_window_layout::centre_y(const placed_picture& p) { return p.top + height_of(p.name) / 2; }

logon_dialog_layout::logon_dialog_layout() {
    const int bgW = width_of("logonbg");
    // Centres the logon button on the background; the input frames and the first check box share
    // its left edge.
    const int x0 = (bgW - width_of("logon")) / 2 + 1;
    background = place("logonbg", 1, 1);
    accountFrame = place("logonedit", x0, 178);
    passwordFrame = place("logonedit", x0, 213);
    close = place("logonclose", bgW - width_of("logonclose") - 4, 6);
    minimise = place("logonmini", bgW - width_of("logonclose") - width_of("logonmini") - 9, 6);
    logon = place("logon", x0, 284);
    remember = place("logoncheck", x0, height_of("logon") + 213);
    autoLogon = place("logoncheck", x0 + width_of("logoncheck"), height_of("logon") + 213);
    offline = place("logonwhite", 344 - width_of("logonwhite"), height_of("logon") + 213);
    registration = place("logonwhite", 350, 178 - (height_of("logonwhite") - height_of("logon")) / 2);
    // Text starts 4 pixels right of and 5 below its frame's corner, so these must follow the
    // frames at 178 and 213.
    accountX = x0 + 4;
    accountY = 183;
    passwordX = x0 + 4;
    passwordY = 218;
}

exit_dialog_layout::exit_dialog_layout() {
    const int bgH = height_of("exitbg");
    tray = place("exitmini_d", 48, 76);
    // The exit choice sits directly below the tray choice, so its top depends on that picture's
    // height.
    exit = place("exitexit", 48, 76 + height_of("exitmini"));
    ok = place("ok", 87, bgH - 31);
    // The left edge leaves a gap of 12 after ok: 87 + its width + 12.
    cancel = place("cancel", width_of("ok") + 99, bgH - 31);
}

// Opens the area right of the preview by clicking the control strip. Gives empty text on success,
// otherwise what went wrong.
std::string show_layer_list(const program_e2e& e2e, const std::string& mainWindow, const window_box& window,
                            const main_window_layout& layout) {
    const int stripWidth = skin_picture_of("panel_s").width;
    std::string strip;
    const bool found = within(20s, [&] {
        for (const std::string& w : e2e.program_windows()) {
            const auto box = e2e.geometry(w);
            // The strip is a window of its own, known by its width and by ending at 721, just
            // inside the right border of the 722 wide main window.
            if (box && box->x == window.x + 721 - stripWidth && box->width == stripWidth) strip = w;
        }
        return !strip.empty();
    });
    if (!found) return "no control strip beside the preview";
    // Asked again because the strip may have closed since the search found it.
    const auto box = e2e.geometry(strip);
    if (!box) return "the control strip went";
    e2e.click(strip, box->width / 2, box->height / 2);
    // The main window growing by the width of the right area is the sign that the click took
    // effect.
    const int wider = layout.width + skin_picture_of("right").width;
    const bool widened = within(20s, [&] {
        const auto now = e2e.geometry(mainWindow);
        return now && now->width == wider;
    });
    // Parks the pointer in the display's far corner, so that no hover picture shows in later
    // screenshots.
    e2e.xdotool({"mousemove", "1279", "799"});
    return widened ? "" : "the strip's toggle did not show the right area";
}

// Returns the program's exit status, -2 if the exit dialog never came, or what wait_for_program()
// gives if the program does not end in time.
int exit_through_dialog(program_e2e& e2e, const std::string& mainWindow, const main_window_layout& layout,
                        std::chrono::milliseconds limit) {
    const exit_dialog_layout exitLayout;
    // Listed before the click, so the dialog is the only window that can count as new.
    const auto shown = e2e.program_windows();
    e2e.click(mainWindow, main_window_layout::centre_x(layout.close), main_window_layout::centre_y(layout.close));
    const std::string exitDialog = e2e.wait_for_new_window(shown, 30s);
    if (exitDialog.empty()) return -2;
    e2e.click(exitDialog, main_window_layout::centre_x(exitLayout.exit), main_window_layout::centre_y(exitLayout.exit));
    e2e.click(exitDialog, main_window_layout::centre_x(exitLayout.ok), main_window_layout::centre_y(exitLayout.ok));
    return e2e.wait_for_program(limit);
}

// Looks at a 4 by 4 area: the inner 2 by 2 must have exactly the marker's colour and the 12 pixels
// around it must not. A marker shifted by one pixel, scaled or lying in a larger patch of its
// colour therefore fails, as does a failed screenshot.
bool marker_shown(const screen_shot& shot, const skin_marker& m) {
    for (int dy = -1; dy <= 2; ++dy) {
        for (int dx = -1; dx <= 2; ++dx) {
            const bool inside = dx >= 0 && dx < 2 && dy >= 0 && dy < 2;
            if ((shot.pixel(m.x + dx, m.y + dy) == m.rgb) != inside) return false;
        }
    }
    return true;
}

// Returns the last shot taken even when the marker never showed, so the caller still has to check
// it. Every try overwrites the same file.
screen_shot screenshot_showing(const program_e2e& e2e, const std::string& name, const skin_marker& marker,
                               std::chrono::seconds limit) {
    screen_shot shot;
    within(limit, [&] {
        shot = e2e.screenshot(name);
        return marker_shown(shot, marker);
    });
    return shot;
}

// ---- recordings ----

namespace {

std::string stream_codec(const std::string& path, const char* selector) {
    const Json::Value probe = zorv::testing::ffprobe_json({"-select_streams", selector, "-show_streams"}, path);
    // Exactly one stream must match the selector; none or several both give empty text.
    return probe["streams"].size() == 1 ? probe["streams"][0]["codec_name"].asString() : std::string();
}

// What ffmpeg says while it decodes every stream to nothing. The encoder keeps the demuxer's time
// base: the scene's pictures carry their real capture times (about 26 a second, whatever rate the
// stream's metadata names), and rounding them onto a constant rate guessed from the metadata makes
// ffmpeg complain of its own collisions, not of the file.
std::string decode_errors(const std::string& path) {
    std::string output;
    std::string messages;
    const int status = run_program(
        {"ffmpeg", "-nostdin", "-v", "error", "-i", path, "-enc_time_base", "-1", "-f", "null", "-"}, &output, &messages);
    // Empty text means that ffmpeg exited with 0 and had no complaint. A failure is never empty,
    // even when ffmpeg said nothing.
    return status == 0 ? messages : "ffmpeg exited with " + std::to_string(status) + ": " + messages;
}

double black_seconds(const std::string& path) {
    std::string output;
    std::string messages;
    // blackdetect reports through ffmpeg's log at its normal level, so the level must not be
    // lowered to errors here. Black stretches shorter than 0.1 seconds are not reported.
    run_program({"ffmpeg", "-hide_banner", "-nostats", "-i", path, "-an", "-vf", "blackdetect=d=0.1:pix_th=0.10",
                 "-f", "null", "-"},
                &output, &messages);
    double total = 0;
    const std::string label = "black_duration:";
    for (size_t at = messages.find(label); at != std::string::npos; at = messages.find(label, at + 1)) {
        // stod stops at the first character after the number, so stretches of 0.5 and 1.25 seconds
        // add up to 1.75.
        total += std::stod(messages.substr(at + label.size()));
    }
    return total;
}

}  // namespace

media_report examine_recording(const std::string& path) {
    media_report report;
    report.videoCodec = stream_codec(path, "v");
    report.audioCodec = stream_codec(path, "a");
    const Json::Value format = zorv::testing::ffprobe_json({"-show_format"}, path);
    // ffprobe writes the duration as text; a file without one counts as 0 seconds long.
    report.duration = format["format"]["duration"].isString() ? std::stod(format["format"]["duration"].asString()) : 0;
    report.decodeErrors = decode_errors(path);
    report.blackSeconds = black_seconds(path);
    std::string pcm;
    constexpr unsigned kRate = 48000;
    // Mixes the sound down to one channel of 16 bit samples. A second is 2 * 48000 = 96000 bytes;
    // with less than that the two levels keep their initial values, since the measurement needs a
    // full window.
    if (run_program({"ffmpeg", "-v", "error", "-i", path, "-vn", "-ac", "1", "-ar", std::to_string(kRate), "-f",
                     "s16le", "-"},
                    &pcm) == 0 &&
        pcm.size() >= 2 * kRate) {
        std::vector<int16_t> samples(pcm.size() / 2);
        // Copied as bytes into real samples, which avoids reading the string at a wrong alignment.
        // The bytes are little endian, as the host must be.
        std::copy_n(pcm.data(), samples.size() * 2, reinterpret_cast<char*>(samples.data()));
        const auto window = zorv::testing::strongest_window(samples, 1, 0, kToneHz, kRate, kRate);
        report.toneLevel = zorv::testing::tone_amplitude(window, kToneHz, kRate) / 32768.0;
        // Measured in the same window as the tone, so the two levels compare directly. The
        // frequency lies 170 Hz above the tone's third harmonic, so that distortion of the tone
        // does not count as other sound. Dividing by 32768 makes full scale 1.
        report.otherLevel = zorv::testing::tone_amplitude(window, 3 * kToneHz + 170, kRate) / 32768.0;
    }
    return report;
}

screen_shot recording_frame(const std::string& path, double seconds) {
    screen_shot frame;
    const Json::Value probe = zorv::testing::ffprobe_json({"-select_streams", "v", "-show_streams"}, path);
    if (probe["streams"].size() != 1) return frame;
    const int width = probe["streams"][0]["width"].asInt();
    const int height = probe["streams"][0]["height"].asInt();
    std::string rgb;
    std::string errors;
    // With -ss ahead of -i ffmpeg seeks in the input instead of decoding up to that time. rgb24
    // gives the three bytes a pixel that pixel() expects.
    if (run_program({"ffmpeg", "-nostdin", "-v", "error", "-ss", std::to_string(seconds), "-i", path, "-frames:v", "1",
                     "-f", "rawvideo", "-pix_fmt", "rgb24", "-"},
                    &rgb, &errors) != 0) {
        return frame;
    }
    frame.width = width;
    frame.height = height;
    frame.rgb.assign(rgb.begin(), rgb.end());
    // There is no picture file here; the field holds a description for messages.
    frame.png = path + " at " + std::to_string(seconds) + " s";
    return frame;
}

}  // namespace brelvantopc::testing
