/*
 * Translates a device name and a wanted format into the format, URL and options that libavdevice
 * is opened with. Cameras and sound inputs are both looked up in the device registry first; a
 * camera is tried with several roundings of its frame interval, and a sound input can fall back to
 * a PulseAudio source. An empty optional means that nothing matched. The length check on the name
 * is separate, and callers make it before the lookup.
 */
#include "pellucor/device_inputs.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "platform/audio/backend.h"
#include "platform/audio/sound_inputs.h"
#include "platform/dshow/guids.h"
#include "platform/dshow/registry.h"

namespace pellucor {

namespace {

constexpr size_t address_limit = 100;
constexpr int packets_per_second = 50;  // 20 ms audio packets

// Leaves flip_rows false; video_input_for decides it afterwards, once it knows the input's format.
std::optional<device_input> from_registry(REFCLSID category, const std::string& name,
                                          const dshow::device_format_request& request) {
    dshow::device_input found;
    if (!dshow::device_input_for(category, name, request, &found)) {
        return std::nullopt;
    }
    return device_input{found.format, found.url, found.options, false};
}

}  // namespace

bool address_fits(const char* prefix, const char* name) {
    char address[address_limit];
    // snprintf returns the length the whole text needs, even when it was cut. With "video=" taking
    // 6 bytes, a name of 93 bytes still fits and one of 94 does not.
    const int length = std::snprintf(address, sizeof address, "%s%s", prefix, name);
    return length >= 0 && static_cast<size_t>(length) < sizeof address;
}

std::optional<device_input> video_input_for(const std::string& name, int width, int height, float frame_rate,
                                            uint32_t fourcc, int crossbar_pin) {
    dshow::device_format_request request;
    // Any code other than RV24 asks for YUY2, the same two-way choice that choose_pixels makes.
    request.fourcc = fourcc == dshow::make_fourcc('R', 'V', '2', '4')
                         ? dshow::subtype_fourcc(MEDIASUBTYPE_RGB24)
                         : dshow::subtype_fourcc(MEDIASUBTYPE_YUY2);
    request.width = width;
    request.height = height;
    request.crossbar_input = crossbar_pin;
    // A listed interval is the rate's 100 ns period rounded either way (15 fps: 666666).
    const double period = 10000000.0 / frame_rate;
    std::optional<device_input> input;
    // The first interval that matches is kept. At 30 fps the period is 333333.33, so 333333 is
    // tried twice and then 333334. Intervals that round to 0 are skipped.
    for (double interval : {std::round(period), std::floor(period), std::ceil(period)}) {
        request.avg_time_per_frame = static_cast<int64_t>(interval);
        if (request.avg_time_per_frame > 0 && !input.has_value()) {
            input = from_registry(CLSID_VideoInputDeviceCategory, name, request);
        }
    }
    if (!input.has_value()) {
        return std::nullopt;
    }
    if (input->format == "lavfi") {
        input->url += ",realtime";  // delivered at the device's rate; RGB rows already bottom-up
    } else {
        // Only RGB rows need turning over, since RV24 pictures are delivered bottom row first;
        // YUY2 keeps its order.
        input->flip_rows = request.fourcc == dshow::subtype_fourcc(MEDIASUBTYPE_RGB24);
    }
    return input;
}

std::optional<device_input> audio_input_for(const std::string& name, int channels, int sample_rate) {
    dshow::device_format_request request;
    request.sample_rate = static_cast<uint32_t>(sample_rate);
    request.channels = static_cast<uint16_t>(channels);
    request.bits_per_sample = 16;
    // Samples per channel in 20 ms: 48000 / 50 = 960. In the filter below, p=0 leaves a short last
    // packet unpadded.
    const std::string packet_frames = std::to_string(sample_rate / packets_per_second);
    if (auto input = from_registry(CLSID_AudioInputDeviceCategory, name, request)) {
        input->url += ",asetnsamples=n=" + packet_frames + ":p=0,arealtime";
        return input;
    }
    // The fallback needs a PulseAudio backend; with any other, a name the registry did not match
    // is refused.
    if (std::strcmp(platform::audio::current_backend()->kind(), "pulse") != 0) {
        return std::nullopt;
    }
    const std::string source = platform::audio::source_for_description(name);
    if (source.empty()) {
        return std::nullopt;
    }
    // Here the size is in bytes: 48000 Hz in stereo gives 960 x 2 x 2 = 3840, the amount
    // AudioDevice gathers for one block.
    const std::string packet_bytes = std::to_string(sample_rate / packets_per_second * channels * 2);
    return device_input{"pulse",
                        source,
                        {{"sample_rate", std::to_string(sample_rate)},
                         {"channels", std::to_string(channels)},
                         {"fragment_size", packet_bytes}},
                        false};
}

}  // namespace pellucor
