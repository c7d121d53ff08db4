// Which sound system the process uses, and the two that exist: PulseAudio over libpulse (connected
// without ever starting a server) and the virtual one (tone sources, a null sink, a WAV file sink).
#pragma once

#include <memory>
#include <string>

#include "platform/audio/endpoint.h"

namespace platform::audio {

// The PulseAudio server the environment names (PULSE_SERVER, or the user's runtime folder) when it
// answers within a second; null otherwise. A server is never started.
std::shared_ptr<backend> make_pulse_backend();

// Sources: "Tone 440 Hz" and "Tone 1000 Hz" (sines at half of full scale on every channel) and
// "Monitor of Null Output" (silence). Sinks: "Null Output", which takes bytes at the format's rate,
// and, when the environment variable BRELVANTO_WAV_SINK names a file, "WAV File", which also
// writes what it takes to that file (rewritten at each open, its header completed at each write).
std::shared_ptr<backend> make_virtual_backend();

// The process's sound system: the one set_backend gave, else PulseAudio when it answers, else the
// virtual one. Chosen once, at the first call.
std::shared_ptr<backend> current_backend();
// Replaces the process's sound system (tests: a simulated one); null chooses again at the next call.
void set_backend(std::shared_ptr<backend> replacement);

constexpr const char* wav_sink_variable = "BRELVANTO_WAV_SINK";

}  // namespace platform::audio
