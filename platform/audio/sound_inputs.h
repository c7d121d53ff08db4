// The sound inputs a device list shows: every source of the sound system (monitors too, and the
// ALSA inputs a PulseAudio server owns) by its description, with the PCM formats it is offered in.
#pragma once

#include <string>
#include <vector>

#include "platform/audio/endpoint.h"

namespace platform::audio {

struct sound_input {
    std::string description;  // the name a person reads and a caller opens by
    std::string source;       // the backend's source name
    bool monitor = false;
    std::vector<pcm_spec> formats;
};

// The rates a sound input is offered at (the server resamples), each with 1 and 2 channels of 8 and
// 16 bits.
const std::vector<int>& usual_rates();
std::vector<pcm_spec> usual_formats();

// The inputs of the process's sound system (backend.h), in its order.
std::vector<sound_input> list_sound_inputs();

// The source whose description is `description` exactly (the last one when several share it);
// empty when none has it.
std::string source_for_description(const std::string& description);

}  // namespace platform::audio
