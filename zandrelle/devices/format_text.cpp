/*
 * Turns the capabilities of one device into the text block that stands for it in a device list.
 * Each usable capability yields a candidate line, repeats are dropped while the order of first
 * appearance is kept, and the video and audio builders both finish through one helper, which gives
 * their blocks the same frame. Nothing is kept between calls.
 */
#include "zandrelle/devices/format_text.h"

#include <algorithm>

namespace zorv::devices {

namespace {

bool is_ascii_alnum(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

void append_once(std::vector<std::string>& lines, std::string line) {
    if (std::find(lines.begin(), lines.end(), line) == lines.end()) lines.push_back(std::move(line));
}

std::string device_block(const std::string& name, const std::vector<std::string>& lines) {
    std::string text = name + "\r\n";
    for (const std::string& line : lines) text += line + "\r\n";
    return text + "\r\n";
}

}  // namespace

// The lowest byte is taken first, so 0x32595559 gives 0x59, 0x55, 0x59, 0x32, which is "YUY2". One
// unlistable byte discards the characters already gathered.
std::string listable_fourcc(uint32_t subtype_head) {
    std::string text;
    for (int i = 0; i < 4; ++i) {
        const auto c = static_cast<unsigned char>((subtype_head >> (8 * i)) & 0xFF);
        if (c == 0) break;
        if (!is_ascii_alnum(c)) return {};
        text.push_back(static_cast<char>(c));
    }
    return text;
}

std::string video_device_block(const std::string& name, const std::vector<video_caps_entry>* caps) {
    std::vector<std::string> lines;
    if (caps != nullptr) {
        for (const video_caps_entry& entry : *caps) {
            const std::string fourcc = listable_fourcc(entry.subtype_head);
            if (fourcc.empty()) continue;
            append_once(lines, "format=" + std::to_string(entry.width) + "X" + std::to_string(entry.height) + ":" + fourcc);
        }
    }
    return device_block(name, lines);
}

std::string audio_device_block(const std::string& name, const std::vector<audio_caps_entry>* caps) {
    std::vector<std::string> lines;
    std::vector<int> channel_counts;
    if (caps != nullptr) {
        for (const audio_caps_entry& entry : *caps) {
            if (entry.bits_per_sample == 16) append_once(lines, "samplerate=" + std::to_string(entry.samples_per_sec));
            // The 16-bit test does not cover this one: an 8-bit mono capability adds no rate but
            // still adds "channels=1". Counts are held back until the loop ends so that the rate
            // lines come first.
            if (entry.channels < 3 &&
                std::find(channel_counts.begin(), channel_counts.end(), entry.channels) == channel_counts.end()) {
                channel_counts.push_back(entry.channels);
            }
        }
    }
    for (int count : channel_counts) lines.push_back("channels=" + std::to_string(count));
    return device_block(name, lines);
}

}  // namespace zorv::devices
