// The libavdevice input behind a device name: only names the device registry lists open, each as
// the registry maps it (a virtual device's lavfi graph, a V4L2 node) or, for a sound input of a
// PulseAudio server, that server's source. A name never becomes a path, a URL or a graph itself.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace pellucor {

struct device_input {
    std::string format;  // "lavfi", "v4l2" or "pulse"
    std::string url;
    std::vector<std::pair<std::string, std::string>> options;
    bool flip_rows = false;  // the input's RV24 rows come top row first
};

// The address the device is named by ("video=<name>", "audio=<name>") fits 100 bytes with its end.
bool address_fits(const char* prefix, const char* name);

// A camera in a format: size, rate (frames a second, one listed for that size), 'RV24' or 'YUY2',
// crossbar input (-1 none). Nothing for a name the registry does not list or a format it lacks.
std::optional<device_input> video_input_for(const std::string& name, int width, int height, float frame_rate,
                                            uint32_t fourcc, int crossbar_pin);

// A sound input giving 16-bit PCM in 20 ms packets.
std::optional<device_input> audio_input_for(const std::string& name, int channels, int sample_rate);

}  // namespace pellucor
