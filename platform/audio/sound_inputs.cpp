/*
 * Turns the current backend's list of sources into entries for a device list and finds a source
 * name from a description, asking the backend anew on each call.
 */
#include "platform/audio/sound_inputs.h"

#include "platform/audio/backend.h"

namespace platform::audio {

const std::vector<int>& usual_rates() {
    static const std::vector<int> rates{8000, 11025, 16000, 22050, 32000, 44100, 48000};
    return rates;
}

std::vector<pcm_spec> usual_formats() {
    std::vector<pcm_spec> formats;
    for (int rate : usual_rates()) {
        // Rates vary slowest and bits fastest: 7 rates, 2 channel counts and 2 sample sizes make
        // 28 formats, starting with 8000 Hz mono in 8 and then 16 bits.
        for (int channels : {1, 2}) {
            for (int bits : {8, 16}) {
                formats.push_back({rate, channels, bits});
            }
        }
    }
    return formats;
}

std::vector<sound_input> list_sound_inputs() {
    std::vector<sound_input> inputs;
    for (const device_entry& entry : current_backend()->sources()) {
        inputs.push_back({entry.description, entry.name, entry.monitor, usual_formats()});
    }
    return inputs;
}

std::string source_for_description(const std::string& description) {
    std::string found;
    for (const device_entry& entry : current_backend()->sources()) {
        if (entry.description == description) {
            found = entry.name;
        }
    }
    return found;
}

}  // namespace platform::audio
