// Shared-mode audio endpoints as the audio engine uses them: capture and render endpoints by name
// and id, the defaults, an endpoint opened by its id, its mix format and default period, capture
// streams (a microphone, or a render endpoint's loopback) that hand over packets of one period with
// a silent flag and a 100-ns stamp on the clock's base, and a silent render stream that keeps a
// render endpoint running.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/audio/audio_clock.h"
#include "platform/audio/mix_format.h"

namespace platform::audio {

enum class endpoint_flow { render = 0, capture = 1 };

struct endpoint_identity {
    std::string name;  // what a person reads
    std::string id;    // stable across enumerations while the device exists
};

struct capture_packet {
    const uint8_t* data = nullptr;  // frames × the mix format's block alignment bytes
    uint32_t frames = 0;
    bool silent = false;            // the data is to be taken as silence
    uint64_t stamp_100ns = 0;       // capture time of the first frame
};

enum class stream_status { ok, empty, gone };

class capture_stream {
public:
    virtual ~capture_stream() = default;
    virtual bool start() = 0;
    virtual void stop() = 0;
    // ok with *frames of the next packet, empty when none waits, gone when the device vanished.
    virtual stream_status next_packet(uint32_t* frames) = 0;
    // The packet next_packet announced; valid until release_packet.
    virtual stream_status get_packet(capture_packet* packet) = 0;
    virtual void release_packet() = 0;
};

class render_stream {
public:
    virtual ~render_stream() = default;
    virtual bool start() = 0;
    virtual void stop() = 0;
};

class audio_endpoint {
public:
    virtual ~audio_endpoint() = default;
    virtual const endpoint_identity& identity() const = 0;
    virtual endpoint_flow flow() const = 0;
    // Float or 16-bit PCM, extensible; the format every stream of the endpoint uses.
    virtual wave_format_extensible mix_format() = 0;
    virtual uint64_t default_period_100ns() = 0;
    // A capture endpoint's own capture, or (loopback) what a render endpoint plays.
    virtual std::unique_ptr<capture_stream> open_capture(bool loopback) = 0;
    // A render endpoint's stream that plays silence.
    virtual std::unique_ptr<render_stream> open_silent_render() = 0;
};

class audio_endpoint_system {
public:
    virtual ~audio_endpoint_system() = default;
    virtual const char* kind() const = 0;
    virtual std::vector<endpoint_identity> endpoints(endpoint_flow flow) = 0;
    // The default endpoint's id; empty when there is none.
    virtual std::string default_endpoint(endpoint_flow flow) = 0;
    // Null when no active endpoint of that flow has the id.
    virtual std::shared_ptr<audio_endpoint> open(endpoint_flow flow, const std::string& id) = 0;
    virtual std::shared_ptr<audio_clock> clock() = 0;
};

// PulseAudio over its threaded main loop, when a server answers within a second (never started);
// null otherwise.
std::shared_ptr<audio_endpoint_system> make_pulse_endpoint_system();

}  // namespace platform::audio
