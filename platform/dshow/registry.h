// The device registry: the one list of capture devices behind the system device enumerator, the
// library's format queries and the camera library's open by name.
//
// It lists, in this order:
//  - the virtual devices, only when the environment has BRELVANTO_VIRTUAL_DEVICES=1: two test-pattern
//    cameras, a capture card with a crossbar and an audio pin, two tone microphones. Each runs a lavfi
//    graph through libavfilter (single-threaded); device_input_for() gives that graph for a format;
//  - the V4L2 cameras (/dev/video* nodes that capture), read through libv4l2: one per node;
//  - the inputs of the PulseAudio server, when the process's sound system is one (platform/audio),
//    whether or not the virtual devices are listed: every source by its description (monitors too,
//    and the ALSA inputs the server owns), one capture pin in PCM at the usual rates, 1-2 channels,
//    8 and 16 bits, each sample one allocator buffer.
// While a scoped_device_table lives, the registry lists that table instead.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/dshow/device.h"

namespace dshow {

// The variable that makes the virtual devices appear, and the value it needs.
constexpr const char* virtual_devices_variable = "BRELVANTO_VIRTUAL_DEVICES";

// Names of the virtual devices (the "FriendlyName" they list under).
extern const wchar_t* const virtual_camera_names[2];
extern const wchar_t* const virtual_card_name;
extern const wchar_t* const virtual_microphone_names[2];

enum class device_backend {
    table,  // a test's table
    lavfi,  // a virtual device
    v4l2,   // a V4L2 node
    sound   // an input of the sound server
};

struct device_entry {
    GUID category;               // CLSID_VideoInputDeviceCategory or CLSID_AudioInputDeviceCategory
    std::wstring friendly_name;  // "FriendlyName"
    std::wstring device_path;    // "DevicePath": "/dev/videoN", "virtual:<id>" or "pulse:<source>"
    device_backend backend;
    std::string node;            // v4l2: the device node; lavfi: the device's id; sound: the source; table: empty
};

// The devices of a category, in enumeration order (names may repeat).
std::vector<device_entry> list_devices(REFCLSID category);

// The full table of a listed device (caps, crossbars, producers), as the moniker binds it. False for
// an entry the registry no longer has or a V4L2 node that cannot be opened.
bool describe_device(const device_entry& entry, device_description* description);

// What a format of a device is, for a reader that opens it through libavdevice.
struct device_format_request {
    uint32_t fourcc = 0;         // video: 'YUY2', 'I420', 'YV12', 'RV24', 'UYVY', 'HDYC'...
    int32_t width = 0;
    int32_t height = 0;
    REFERENCE_TIME avg_time_per_frame = 0;  // 0: the device's first interval for the size
    int32_t crossbar_input = -1;  // the card's routed video input index (0 composite, 1 S-Video); -1: default
    uint32_t sample_rate = 0;     // audio
    uint16_t channels = 0;
    uint16_t bits_per_sample = 0;
};

struct device_input {
    std::string format;  // libavdevice input: "lavfi" or "v4l2"
    std::string url;     // the lavfi graph, or the device node
    // Input options in order: for v4l2 "video_size", "framerate", "input_format"; for lavfi none.
    std::vector<std::pair<std::string, std::string>> options;
};

// The input a device name and format mean. The lavfi graph ends in the exact pixel or sample format
// the filter delivers (an RGB24 picture bottom-up, as the subtype lays it out), so the bytes that
// `ffmpeg -f lavfi -i <url> -f rawvideo -` writes are the samples' bytes. False for an unknown name
// or a format the device does not list, and for a sound server's input (its reader names the source
// to libavdevice's pulse input itself).
bool device_input_for(REFCLSID category, const std::wstring& friendly_name, const device_format_request& format,
                      device_input* input);
// The same for narrow (UTF-8) names.
bool device_input_for(REFCLSID category, const std::string& friendly_name, const device_format_request& format,
                      device_input* input);

// For a test's lifetime, the registry lists exactly these devices (no virtual or V4L2 device).
class scoped_device_table {
public:
    explicit scoped_device_table(std::vector<device_description> devices);
    ~scoped_device_table();
    scoped_device_table(const scoped_device_table&) = delete;
    scoped_device_table& operator=(const scoped_device_table&) = delete;
};

}  // namespace dshow
