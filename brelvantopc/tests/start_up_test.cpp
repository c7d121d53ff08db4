#include "brelvantopc/core/config.h"
#include "brelvantopc/core/server_address.h"
#include "brelvantopc/core/start_up.h"

#include "platform/instance/instance.h"
#include "tests/live_service/stand_in_service.h"
#include "tests/support/background_process.h"
#include "tests/support/eventually.h"
#include "tests/support/peer_programs.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

using zorv::testing::temp_folder;
namespace fs = std::filesystem;

// A file that is missing or cannot be opened gives an empty string and no error, which lets a test
// poll a file that another process has yet to write.
std::string read_text(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// ---- the dialog loop over recording fakes ----

// What the fake dialogs were asked, in order, and the end codes they give.
struct dialog_script {
    std::vector<std::string> calls;
    // Codes are taken from the front, one for each dialog shown. When a list is empty the fake
    // answers IDCANCEL, so a loop that runs longer than expected still ends and shows up as extra
    // calls.
    std::vector<int> logon_codes;
    std::vector<int> main_codes;
    // Runs inside the main window's DoModal, before its code is taken, so a test can look at or
    // change state while the window counts as open.
    std::function<void()> while_main_runs;
};

class recording_logon : public ILogonDialog {
public:
    explicit recording_logon(dialog_script& script) : script_(script) {}
    int DoModal(const std::wstring& version, bool first) override {
        // Copies the version one character at a time, which keeps the text intact only for ASCII.
        // The suffix " first" records the flag, so the expected calls also check that it is set on
        // the first logon only.
        script_.calls.push_back("logon " + std::string(version.begin(), version.end()) + (first ? " first" : ""));
        const int code = script_.logon_codes.empty() ? IDCANCEL : script_.logon_codes.front();
        if (!script_.logon_codes.empty()) script_.logon_codes.erase(script_.logon_codes.begin());
        return code;
    }

private:
    // The loop may make a new dialog for each pass, so the remaining codes and the recorded calls
    // live in the script and not in the fake.
    dialog_script& script_;
};

class recording_main : public IMainWindow {
public:
    explicit recording_main(dialog_script& script) : script_(script) {}
    int DoModal() override {
        script_.calls.push_back("main");
        if (script_.while_main_runs) script_.while_main_runs();
        const int code = script_.main_codes.empty() ? IDCANCEL : script_.main_codes.front();
        if (!script_.main_codes.empty()) script_.main_codes.erase(script_.main_codes.begin());
        return code;
    }

private:
    dialog_script& script_;
};

// Both factories hold the script by reference, so it must outlive them and the dialogs they make.
DialogFactories recording_dialogs(dialog_script& script) {
    return {[&script] { return std::make_unique<recording_logon>(script); },
            [&script] { return std::make_unique<recording_main>(script); }};
}

TEST(DialogLoop, PassesOfLogonAndMainWindow) {
    struct row {
        const char* what;
        const wchar_t* address;
        std::vector<int> logon_codes;
        std::vector<int> main_codes;
        std::vector<std::string> calls;
    };
    // IDOK from the logon opens the main window, and IDOK from the main window goes back to the
    // logon. In the "log off once" row the codes are IDOK, IDOK, IDOK, 7: logon, main, logon
    // without the first flag, main, and 7 ends the loop just as IDCANCEL does. With a push address
    // there is no logon, and the main window's IDOK does not repeat it.
    const row rows[] = {
        {"logon cancelled", L"", {IDCANCEL}, {}, {"logon V1.2.3.4 first"}},
        {"logon, then the main window closed", L"", {IDOK}, {IDCANCEL}, {"logon V1.2.3.4 first", "main"}},
        {"log off once",
         L"http://other.example/",
         {IDOK, IDOK},
         {IDOK, 7},
         {"logon V1.2.3.4 first", "main", "logon V1.2.3.4", "main"}},
        {"log off, then cancel", L"", {IDOK, IDCANCEL}, {IDOK}, {"logon V1.2.3.4 first", "main", "logon V1.2.3.4"}},
        {"push address: the main window once, even after IDOK", L"rtmp://h.example/live/1", {IDOK}, {IDOK}, {"main"}},
    };
    for (const row& r : rows) {
        CServerSession session(L"http://live.brelvantix.example/");
        session.SetServerURL(r.address);
        dialog_script script;
        script.logon_codes = r.logon_codes;
        script.main_codes = r.main_codes;
        // The version is passed without a prefix. The "V" in the expected calls is added by the
        // loop.
        RunDialogLoop(session, recording_dialogs(script), L"1.2.3.4");
        EXPECT_EQ(script.calls, r.calls) << r.what;
    }
}

TEST(DialogLoop, AnAddressChangedInTheMainWindowDecidesTheNextPass) {
    CServerSession session(L"http://live.brelvantix.example/");
    session.SetServerURL(L"http://other.example/");
    dialog_script script;
    script.logon_codes = {IDOK};
    script.main_codes = {IDOK, IDOK};
    // The first pass starts with an http address, so it shows the logon. This hook then makes it a
    // push address, and the main window's IDOK starts a second pass that goes straight to the main
    // window. That pass is a push pass, so its own IDOK ends the loop after three calls.
    script.while_main_runs = [&session] { session.SetServerURL(L"rtsp://h.example:8554"); };
    RunDialogLoop(session, recording_dialogs(script), L"1.0");
    EXPECT_EQ(script.calls, (std::vector<std::string>{"logon V1.0 first", "main", "main"}));
}

// ---- InitInstance in this process ----

// Environment variables set for the scope.
class scoped_env {
public:
    // The old value is copied into a string before setenv, because the pointer from getenv may no
    // longer hold it afterwards. An empty optional means that the variable was not set at all,
    // which differs from being set to an empty text.
    void set(const char* name, const std::string& value) {
        saved_.emplace_back(name, std::getenv(name) ? std::optional<std::string>(std::getenv(name)) : std::nullopt);
        setenv(name, value.c_str(), 1);
    }
    // Goes backwards, so a variable that was set twice in the scope ends with the value it had
    // before the first change.
    ~scoped_env() {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            it->second ? setenv(it->first, it->second->c_str(), 1) : unsetenv(it->first);
        }
    }

private:
    // Only the pointer to each name is kept, so the names must live at least as long as this
    // object.
    std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

// A private runtime folder, cache and configuration folders, and a server address nobody answers.
class StartUp : public ::testing::Test {
protected:
    void SetUp() override {
        // The runtime folder must be open to its owner only, as the XDG rules ask. The cache and
        // configuration folders are only named here and not created.
        ASSERT_EQ(mkdir(runtime().c_str(), 0700), 0);
        env_.set("XDG_RUNTIME_DIR", runtime());
        env_.set("XDG_CACHE_HOME", folder_.file("cache"));
        env_.set("XDG_CONFIG_HOME", folder_.file("config"));
        // Becomes the default server for InitInstance. Requests to it stay on this machine and
        // find no listener, so the tests need no network.
        env_.set(kServerAddressVariable, "http://127.0.0.1:" + std::to_string(closed_.number()) + "/");
    }
    std::string runtime() const { return folder_.file("run"); }
    // Must be called before InitInstance, which reads the file. The folders are made first because
    // an ofstream does not create them.
    void write_config(const std::string& text) const {
        fs::create_directories(folder_.file("config/brelvantopc"));
        std::ofstream(folder_.file("config/brelvantopc/Config.xml")) << text;
    }

    // Members are destroyed in reverse order, so the environment is restored while the folder and
    // the reserved port still exist.
    temp_folder folder_;
    zorv::testing::reserved_loopback_port closed_;
    scoped_env env_;
};

// The address in Config.xml must win over the one in the environment. It is a push address, so the
// single main window and no logon also show that the session was classified before the loop began.
TEST_F(StartUp, RunsTheDialogsOverTheConfiguredAddressAndTearsDown) {
    write_config("<Config><ServerURL>rtmp://push.example/live/3</ServerURL></Config>");
    dialog_script script;
    script.main_codes = {IDOK};
    ServerType seen = ServerTypeOffline;
    std::wstring address, portrait;
    // The values are copied out while the main window runs, because both globals are null again
    // once InitInstance returns.
    script.while_main_runs = [&] {
        seen = g_pServerSession->Type();
        address = g_pServerSession->ServerAddress();
        portrait = g_pServerSession->PortraitPath();
        EXPECT_NE(g_pConfig, nullptr);
    };
    StartUpParts parts;
    parts.dialogs = recording_dialogs(script);
    EXPECT_EQ(InitInstance(parts), StartUpOutcome::ran);
    EXPECT_EQ(script.calls, std::vector<std::string>{"main"});
    EXPECT_EQ(seen, ServerTypePush);
    EXPECT_EQ(address, L"rtmp://push.example/live/3");
    const std::string cache = folder_.file("cache");
    // The portrait path must follow XDG_CACHE_HOME. The folder name is widened one character at a
    // time, which is enough for an ASCII path.
    EXPECT_EQ(portrait, std::wstring(cache.begin(), cache.end()) + L"/brelvantopc/portrait.png");
    EXPECT_EQ(g_pServerSession, nullptr);
    EXPECT_EQ(g_pConfig, nullptr);
    EXPECT_FALSE(g_strAppFolder.empty());
}

TEST_F(StartUp, WithoutAConfigurationTheDefaultServerIsTheService) {
    dialog_script script;
    ServerType seen = ServerTypeOffline;
    std::string version;
    StartUpParts parts;
    // Written out instead of using recording_dialogs, because the script has no hook that runs
    // during the logon. The type is read when the dialog is made, while the session still exists.
    parts.dialogs.makeLogonDialog = [&] {
        seen = g_pServerSession->Type();
        return std::make_unique<recording_logon>(script);
    };
    parts.dialogs.makeMainWindow = [&script] { return std::make_unique<recording_main>(script); };
    EXPECT_EQ(InitInstance(parts), StartUpOutcome::ran);
    EXPECT_EQ(seen, ServerTypeService);
    // The script has no logon codes, so the logon is cancelled and the main window is never asked
    // for. The version macro must be a string literal, since it is joined to its neighbours at
    // compile time.
    EXPECT_EQ(script.calls, std::vector<std::string>{"logon V" BRELVANTOPC_FILE_VERSION " first"});
}

TEST_F(StartUp, ASecondStartAsksTheFirstToRaiseAndSetsNothingUp) {
    std::atomic<int> raises{0};
    // Takes the instance name in the same runtime folder that InitInstance will use, and holds it
    // until the test ends. The counter is atomic because the callback may run on another thread.
    platform::instance::single_instance first(runtime(), kInstanceName, [&raises] { ++raises; });
    ASSERT_EQ(first.result(), platform::instance::outcome::first);
    dialog_script script;
    StartUpParts parts;
    parts.dialogs = recording_dialogs(script);
    EXPECT_EQ(InitInstance(parts), StartUpOutcome::secondInstance);
    // The request reaches the first instance on its own time, so the test waits for it instead of
    // reading the counter at once.
    EXPECT_TRUE(zorv::testing::eventually([&raises] { return raises.load() == 1; }));
    EXPECT_TRUE(script.calls.empty());
    EXPECT_EQ(g_pConfig, nullptr);
}

TEST_F(StartUp, WithoutDialogsTheStartUpEndsAfterSettingUp) {
    // Both factories are left empty. The outcome must be reported after the set-up, and the
    // globals must be torn down here just as after a normal run.
    StartUpParts parts;
    EXPECT_EQ(InitInstance(parts), StartUpOutcome::noDialogs);
    EXPECT_EQ(g_pServerSession, nullptr);
    EXPECT_EQ(g_pConfig, nullptr);
}

// ---- the program itself ----

// What the program says, and its status, when it reaches its windows without a display.
constexpr const char* kNoDisplay = "brelvantopc: no X display";
// Differs from 0, the status after a hand-over to the updater, so the tests can tell the two
// endings apart by status as well as by text.
constexpr int kNoDisplayStatus = 2;

// The program copied into a folder of its own, run with private XDG folders and the stand-in live
// service as its server; the service's version page says what the test publishes.
class Program : public ::testing::Test {
protected:
    // The program gets a folder of its own because the updater is looked up beside it, and because
    // app_files can then show everything a run leaves there. Only the app and run folders are
    // made, which expect_nothing_written depends on.
    void SetUp() override {
        ASSERT_TRUE(service_.ready());
        ASSERT_EQ(mkdir(app_folder().c_str(), 0755), 0);
        ASSERT_EQ(mkdir(folder_.file("run").c_str(), 0700), 0);
        fs::copy_file(BRELVANTOPC_PROGRAM, program());
    }
    std::string app_folder() const { return folder_.file("app"); }
    std::string program() const { return app_folder() + "/brelvantopc"; }
    // The same text is expected as the updater's first argument, so it must match the address the
    // program builds, including the query. The base address already ends with a slash.
    std::string version_page() const {
        return service_.base_url() + "pages/version/getVersion.jsp?type=client";
    }
    // Call it before run. The stream is a temporary and closes at the end of its statement, so the
    // page is complete when the program asks for it.
    void publish_version(const std::string& version) {
        fs::create_directories(service_.folder() + "/files/pages/version");
        std::ofstream(service_.folder() + "/files/pages/version/getVersion.jsp") << "{\"version\":\"" << version << "\"}";
    }
    // A stand-in updater that records its arguments, one a line.
    void install_recording_updater() {
        // The script writes to args.new and then renames it. Therefore updater_args.txt is either
        // absent or complete, and waiting for it to exist is enough before reading it.
        const std::string path = app_folder() + "/Tarnoway";
        std::ofstream(path) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$(dirname \"$0\")/args.new\"\n"
                               "mv \"$(dirname \"$0\")/args.new\" \"$(dirname \"$0\")/updater_args.txt\"\n";
        chmod(path.c_str(), 0755);
    }
    // Runs the program without a shell and without a display; its exit status, and what it wrote
    // to both streams in *output.
    int run(std::string* output) {
        std::string errors;
        // env removes DISPLAY and points every XDG folder and HOME into the temporary folder, so
        // neither the user's settings nor an instance already running on the desktop can affect
        // the result.
        const int status = zorv::testing::run_program(
            {"env", "-u", "DISPLAY", "XDG_RUNTIME_DIR=" + folder_.file("run"), "XDG_CONFIG_HOME=" + folder_.file("config"),
             "XDG_CACHE_HOME=" + folder_.file("cache"), "HOME=" + folder_.file("home"),
             std::string(kServerAddressVariable) + "=" + service_.base_url(), "BRELVANTO_VIRTUAL_DEVICES=1",
             program()},
            output, &errors);
        *output += errors;
        return status;
    }
    std::vector<std::string> app_files() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(app_folder())) names.push_back(entry.path().filename());
        // Directory order is unspecified, so the names are sorted to compare them with a fixed
        // list. Capitals sort first: "Tarnoway" comes before "brelvantopc".
        std::sort(names.begin(), names.end());
        return names;
    }
    // SetUp creates none of these three folders, so if one exists, the program made it.
    void expect_nothing_written() const {
        for (const char* folder : {"config", "cache", "home"}) {
            EXPECT_FALSE(fs::exists(folder_.file(folder))) << folder;
        }
    }

    zorv::testing::stand_in_service service_;
    temp_folder folder_;
};

// Without a display the start-up runs up to the windows, then the program says it needs one.
TEST_F(Program, StartsUpAndWithoutADisplayEndsSayingWhatItNeeds) {
    std::string output;
    EXPECT_EQ(run(&output), kNoDisplayStatus);
    EXPECT_NE(output.find(kNoDisplay), std::string::npos) << output;
    EXPECT_NE(output.find("scripts/run.sh"), std::string::npos) << output;
    // A start must not leave files beside the program.
    EXPECT_EQ(app_files(), std::vector<std::string>{"brelvantopc"});
    const auto requests = service_.requests();
    ASSERT_FALSE(requests.empty());
    // Keeps only the request line, up to the first line break. The version page must be the first
    // thing asked for, before any other request to the service.
    EXPECT_EQ(requests[0].substr(0, requests[0].find("\r\n")),
              "GET /pages/version/getVersion.jsp?type=client HTTP/1.1");
}

TEST_F(Program, ANewerVersionHandsOverToTheUpdater) {
    publish_version("99.0.0.0");
    install_recording_updater();
    std::string output;
    EXPECT_EQ(run(&output), 0);
    EXPECT_NE(output.find("the updater was started"), std::string::npos) << output;
    EXPECT_EQ(output.find(kNoDisplay), std::string::npos) << output;
    const std::string args = app_folder() + "/updater_args.txt";
    EXPECT_TRUE(zorv::testing::eventually([&args] { return fs::exists(args); }));
    // The updater gets two arguments, the address of the version page and the name
    // OstravelLive.exe, each on its own line.
    EXPECT_EQ(read_text(args), version_page() + "\nOstravelLive.exe\n");
    EXPECT_EQ(app_files(), (std::vector<std::string>{"Tarnoway", "brelvantopc", "updater_args.txt"}));
    // The hand-over has to come before anything is stored, so no configuration, cache or home
    // folder may appear.
    expect_nothing_written();
    EXPECT_EQ(service_.requests().size(), 1u) << "the version page only";
}

// A child process can inherit open descriptors, and a lock held through one would outlast the
// program. The updater here keeps running while the program starts again, and the second start
// must not take it for a running instance.
TEST_F(Program, TheUpdaterHoldsNoLockOfTheProgram) {
    publish_version("99.0.0.0");
    const std::string path = app_folder() + "/Tarnoway";
    // The shell records its process id and then becomes the sleep through exec, so the recorded id
    // is the one to kill. The redirections keep the sleep from holding the program's output
    // streams open after the program has ended.
    std::ofstream(path) << "#!/bin/sh\necho $$ > \"$(dirname \"$0\")/updater.pid\"\nexec sleep 30 </dev/null >/dev/null 2>&1\n";
    chmod(path.c_str(), 0755);
    std::string output;
    EXPECT_EQ(run(&output), 0);
    const std::string pid_file = app_folder() + "/updater.pid";
    // The file can exist before its text is written, so the test waits for the newline that ends
    // the number. This also keeps stoi from getting an empty text.
    ASSERT_TRUE(zorv::testing::eventually([&pid_file] { return read_text(pid_file).find('\n') != std::string::npos; }));
    const pid_t updater = std::stoi(read_text(pid_file));

    // Without the page the second run finds no newer version and goes on past the hand-over to the
    // instance check.
    fs::remove(service_.folder() + "/files/pages/version/getVersion.jsp");
    EXPECT_EQ(run(&output), kNoDisplayStatus);
    EXPECT_NE(output.find(kNoDisplay), std::string::npos) << "the running updater counted as an instance: " << output;
    // The checks above are EXPECT, which does not leave the test, so the updater is ended even
    // when they fail.
    kill(updater, SIGKILL);
}

TEST_F(Program, AnUpdaterThatCannotStartLeavesANormalStart) {
    publish_version("99.0.0.0");
    // The first pass has no updater file at all. The second finds a file without the execute bit.
    // Both must print the failure and then go on to the windows, so a broken updater never blocks
    // the program.
    for (const char* kind : {"missing", "not executable"}) {
        if (std::string(kind) == "not executable") {
            std::ofstream(app_folder() + "/Tarnoway") << "#!/bin/sh\ntouch ran\n";
            chmod((app_folder() + "/Tarnoway").c_str(), 0644);
        }
        std::string output;
        EXPECT_EQ(run(&output), kNoDisplayStatus) << kind;
        EXPECT_NE(output.find("the updater could not be started"), std::string::npos) << kind << ": " << output;
        EXPECT_NE(output.find(kNoDisplay), std::string::npos) << kind << ": " << output;
    }
}

TEST_F(Program, AnEqualOrOlderPublishedVersionStartsNormally) {
    // The updater is present and works, so the missing arguments file at the end means that it was
    // not called, and not that it failed to start.
    install_recording_updater();
    for (const std::string& version : {std::string(BRELVANTOPC_FILE_VERSION), std::string("0.9"), std::string("")}) {
        publish_version(version);
        std::string output;
        EXPECT_EQ(run(&output), kNoDisplayStatus);
        EXPECT_NE(output.find(kNoDisplay), std::string::npos) << version << ": " << output;
    }
    EXPECT_FALSE(fs::exists(app_folder() + "/updater_args.txt"));
}

}  // namespace
