// A PulseAudio daemon of a test's own: a temporary runtime, home and state folder, a null sink
// "zorv_null" (48000 Hz, 2 channels; its monitor is "Monitor of Null Output") and an anonymous
// native socket. While the object lives, the process's environment (HOME, XDG_RUNTIME_DIR,
// PULSE_RUNTIME_PATH, PULSE_STATE_PATH, PULSE_SERVER) points every client, in the process and in
// the programs it starts, at that daemon; the old values come back at the end, after SIGTERM.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/background_process.h"
#include "tests/support/peer_programs.h"

namespace zorv::testing {

class pulse_server {
public:
    pulse_server();
    ~pulse_server();
    pulse_server(const pulse_server&) = delete;
    pulse_server& operator=(const pulse_server&) = delete;

    // True once `pactl info` answered.
    bool ready() const { return ready_; }
    // "unix:<folder>/run/pulse/native"
    const std::string& server() const { return server_; }
    std::string log() const;

    static constexpr const char* null_sink = "zorv_null";
    static constexpr const char* null_monitor = "zorv_null.monitor";
    static constexpr const char* monitor_description = "Monitor of Null Output";

private:
    void set_variable(const std::string& name, const std::string& value);

    temp_folder folder_;
    std::string server_;
    std::map<std::string, std::optional<std::string>> saved_;
    std::unique_ptr<background_process> daemon_;
    bool ready_ = false;
};

// Plays `seconds` of a sine of `hz` at `amplitude` (of full scale) through paplay into the sink,
// as sox makes it (48000 Hz, 2 channels, 16 bits), with 50 ms of latency (unless told otherwise) so
// the sink (and its monitor) runs in small steps. Returns once started; the player stops with
// the object.
class tone_player {
public:
    tone_player(const std::string& sink, double hz, double amplitude, double seconds, int latency_ms = 50);
    // Plays the WAV file `wav` with `latency_ms` of latency.
    tone_player(const std::string& sink, const std::string& wav, int latency_ms);
    ~tone_player();
    tone_player(const tone_player&) = delete;
    tone_player& operator=(const tone_player&) = delete;
    bool started() const;

private:
    temp_folder folder_;
    std::unique_ptr<background_process> player_;
};

// pactl load-module with these arguments: the new module's index, empty on failure.
std::string pulse_load_module(const std::vector<std::string>& arguments);
// The index of the first loaded module whose arguments contain `arguments`; empty when none does.
std::string pulse_module_index(const std::string& arguments);
// pactl unload-module: true when the module went.
bool pulse_unload_module(const std::string& index);

}  // namespace zorv::testing
