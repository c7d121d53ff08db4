// The format texts of the device lists: one block per device, its name line, its format lines and
// an empty line, every line ending in "\r\n".
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace zorv::devices {

// What a format line needs of one video capability: the first 32 bits of its subtype (the FOURCC
// characters as they lie in memory) and its bitmap size as stored.
struct video_caps_entry {
    uint32_t subtype_head;
    int32_t width;
    int32_t height;
};

// What the sample-rate and channel lines need of one audio capability.
struct audio_caps_entry {
    int bits_per_sample;
    int channels;
    int samples_per_sec;
};

// The FOURCC text of a subtype head: its bytes up to the first zero. Empty when that text is empty
// or holds a byte that is not an ASCII letter or digit (the RGB subtypes).
std::string listable_fourcc(uint32_t subtype_head);

// "name\r\n", one "format=WxH:FOURCC\r\n" per distinct line in the order met, "\r\n". Without caps
// (the device's filter could not be had) only the name line and the empty line.
std::string video_device_block(const std::string& name, const std::vector<video_caps_entry>* caps);

// "name\r\n", one "samplerate=R\r\n" per distinct rate of a 16-bit capability, one "channels=N\r\n"
// per distinct count below 3 in the order met, "\r\n". Without caps, the name and the empty line.
std::string audio_device_block(const std::string& name, const std::vector<audio_caps_entry>* caps);

}  // namespace zorv::devices
