// Sound endpoints: where played bytes go and where captured bytes come from. An endpoint paces its
// caller as the device does: a write returns once the device has taken the bytes (at most a short
// lead ahead of what it has played), a read once the bytes were captured.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace platform::audio {

// Interleaved PCM, little-endian; 8-bit samples are unsigned, 16-bit signed.
struct pcm_spec {
    int rate = 0;
    int channels = 0;
    int bits = 0;

    int frame_bytes() const { return channels * bits / 8; }
    int byte_rate() const { return frame_bytes() * rate; }
    // Rates 1..384000, 1 or 2 channels, 8 or 16 bits.
    bool valid() const;
};

class playback_endpoint {
public:
    virtual ~playback_endpoint() = default;
    // Blocks until the device has taken all `size` bytes; false when it failed or went away.
    virtual bool write(const uint8_t* data, size_t size) = 0;
};

class capture_endpoint {
public:
    virtual ~capture_endpoint() = default;
    // Blocks until `size` bytes were captured; false when the device failed or stopped answering.
    virtual bool read(uint8_t* data, size_t size) = 0;
};

// One sink or source of a backend. `name` opens it; `description` is what a person reads.
struct device_entry {
    std::string name;
    std::string description;
    bool monitor = false;  // a sink's monitor source
};

// A sound system: PulseAudio when its server answers, else the virtual one (backend.h).
class backend {
public:
    virtual ~backend() = default;
    virtual const char* kind() const = 0;
    // Sinks in the server's order; the default sink's name (empty when there is none).
    virtual std::vector<device_entry> sinks() = 0;
    virtual std::string default_sink() = 0;
    // Sources, monitors included.
    virtual std::vector<device_entry> sources() = 0;
    // The source that captures what the default sink plays (empty when there is none).
    virtual std::string loopback_source() = 0;
    // An empty name opens the default device. Null when the device or the format is refused.
    virtual std::unique_ptr<playback_endpoint> open_playback(const std::string& sink, const pcm_spec& spec) = 0;
    virtual std::unique_ptr<capture_endpoint> open_capture(const std::string& source, const pcm_spec& spec) = 0;
};

}  // namespace platform::audio
