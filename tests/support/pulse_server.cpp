/*
 * Starts a private PulseAudio daemon, points this process's environment at it, and plays tones
 * into its sinks. The pulse_server constructor sets the variables before it starts anything, so
 * the daemon and each later pactl or paplay inherit them, then polls until pactl gets an answer.
 * The destructor stops the daemon first and restores the variables after. The players and module
 * helpers take no server argument: they reach whichever daemon the environment names at that
 * moment.
 */
#include "tests/support/pulse_server.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <thread>

namespace zorv::testing {

pulse_server::pulse_server() {
    if (!folder_.ok()) {
        return;
    }
    const std::string run = folder_.file("run");
    if (mkdir(run.c_str(), 0700) != 0 || mkdir(folder_.file("home").c_str(), 0700) != 0 ||
        mkdir(folder_.file("state").c_str(), 0700) != 0) {
        return;
    }
    const std::string socket = run + "/pulse/native";
    server_ = "unix:" + socket;
    set_variable("HOME", folder_.file("home"));
    set_variable("XDG_RUNTIME_DIR", run);
    set_variable("PULSE_RUNTIME_PATH", run + "/pulse");
    set_variable("PULSE_STATE_PATH", folder_.file("state"));
    set_variable("PULSE_SERVER", server_);
    // -n skips the default start-up script, so just the two -L modules are loaded, and an idle
    // time of -1 keeps the daemon from quitting while it has no clients.
    daemon_ = std::make_unique<background_process>(std::vector<std::string>{
        "pulseaudio", "--daemonize=no", "--exit-idle-time=-1", "--system=false", "-n", "--use-pid-file=no",
        "--log-target=stderr", "-L", "module-native-protocol-unix auth-anonymous=1 socket=" + socket, "-L",
        std::string("module-null-sink sink_name=") + null_sink + " rate=48000 channels=2"});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Polling ends early when wait gives anything but -1, so a daemon that died does not cost the
    // full 10 seconds; ready_ then stays false.
    while (daemon_->started() && daemon_->wait(std::chrono::milliseconds(0)) == -1 &&
           std::chrono::steady_clock::now() < deadline) {
        std::string output;
        // Both streams go into one string to keep pactl's refusals out of the test's output; the
        // text itself is not used.
        if (run_program({"pactl", "info"}, &output, &output) == 0) {
            ready_ = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

pulse_server::~pulse_server() {
    if (daemon_ != nullptr) {
        // folder_ is destroyed after this body, so the socket and state files outlast the daemon.
        daemon_->stop(std::chrono::milliseconds(3000));
    }
    for (const auto& [name, value] : saved_) {
        if (value.has_value()) {
            setenv(name.c_str(), value->c_str(), 1);
        } else {
            // An empty optional means the variable did not exist before, which differs from one
            // set to an empty value.
            unsetenv(name.c_str());
        }
    }
}

std::string pulse_server::log() const { return daemon_ != nullptr ? daemon_->log() : std::string(); }

void pulse_server::set_variable(const std::string& name, const std::string& value) {
    // Just the first call for a name records the old value; a later one would save the test's own
    // setting.
    if (saved_.count(name) == 0) {
        const char* old = std::getenv(name.c_str());
        saved_[name] = old != nullptr ? std::optional<std::string>(old) : std::nullopt;
    }
    setenv(name.c_str(), value.c_str(), 1);
}

tone_player::tone_player(const std::string& sink, double hz, double amplitude, double seconds, int latency_ms) {
    if (!folder_.ok()) {
        return;
    }
    const std::string wav = folder_.file("tone.wav");
    // For 2 s of 440 Hz at 0.5, sox gets "synth 2.000000 sine 440.000000 vol 0.500000".
    if (run_program({"sox", "-n", "-r", "48000", "-c", "2", "-b", "16", wav, "synth", std::to_string(seconds), "sine",
                     std::to_string(hz), "vol", std::to_string(amplitude)},
                    nullptr) != 0) {
        return;
    }
    player_ = std::make_unique<background_process>(
        std::vector<std::string>{"paplay", "--latency-msec=" + std::to_string(latency_ms), "-d", sink, wav});
}

tone_player::tone_player(const std::string& sink, const std::string& wav, int latency_ms) {
    player_ = std::make_unique<background_process>(
        std::vector<std::string>{"paplay", "--latency-msec=" + std::to_string(latency_ms), "-d", sink, wav});
}

tone_player::~tone_player() {
    if (player_ != nullptr) {
        player_->stop(std::chrono::milliseconds(2000));
    }
}

bool tone_player::started() const { return player_ != nullptr && player_->started(); }

std::string pulse_load_module(const std::vector<std::string>& arguments) {
    std::vector<std::string> argv{"pactl", "load-module"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::string output;
    if (run_program(argv, &output) != 0) {
        return {};
    }
    return output.substr(0, output.find('\n'));
}

std::string pulse_module_index(const std::string& arguments) {
    std::string listing;
    run_program({"pactl", "list", "short", "modules"}, &listing);
    std::istringstream lines(listing);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.find(arguments) != std::string::npos) {
            // Fields are split by tabs, so a matching line starting "23<tab>module-null-sink"
            // gives "23".
            return line.substr(0, line.find('\t'));
        }
    }
    return {};
}

bool pulse_unload_module(const std::string& index) {
    // An empty index, as a failed load returns, is refused without running pactl.
    return !index.empty() && run_program({"pactl", "unload-module", index}, nullptr) == 0;
}

}  // namespace zorv::testing
