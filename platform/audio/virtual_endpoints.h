// Virtual audio endpoints on a chosen clock, for running without a sound server and for tests:
// capture endpoints and render endpoints whose loopback hands over what they "play". Each endpoint
// generates a tone (per-channel levels, optional markers at fixed true times), with a chosen device
// clock skew; tests add scripted packets with chosen stamps, gaps and silent flags, and make
// endpoints vanish.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/audio/audio_endpoints.h"

namespace platform::audio {

struct virtual_tone {
    bool playing = true;                 // a render endpoint that plays nothing hands silent packets
    double hz = 440.0;
    std::vector<double> channel_levels;  // of full scale; empty: 0.5 on every channel
    // A 1 ms burst at marker_level on every sounding channel whenever the true time passes a
    // multiple of marker_every_100ns (0: none).
    uint64_t marker_every_100ns = 0;
    double marker_level = 0.9;
};

struct virtual_endpoint_setup {
    endpoint_identity identity;
    endpoint_flow flow = endpoint_flow::capture;
    uint32_t rate = 48000;
    uint16_t channels = 2;
    sample_subformat subformat = sample_subformat::ieee_float;
    uint64_t period_100ns = 100'000;
    double clock_skew = 0.0;          // 0.001: the device's sample clock runs 0.1 % fast
    uint32_t frames_per_buffer = 0;   // 0: one period per packet
    bool generate = true;             // false: only scripted packets
    virtual_tone tone;
};

// A packet a test hands over as is. `value` fills every sample (of full scale).
struct scripted_packet {
    uint32_t frames = 0;
    bool silent = false;
    uint64_t stamp_100ns = 0;
    double value = 0.0;
};

class virtual_endpoint_system final : public audio_endpoint_system {
public:
    explicit virtual_endpoint_system(std::shared_ptr<audio_clock> clock);
    // A capture "Virtual Microphone" (440 Hz) and a render "Virtual Speaker" (playing 1000 Hz), the defaults.
    static std::shared_ptr<virtual_endpoint_system> make_default(std::shared_ptr<audio_clock> clock);

    void add(const virtual_endpoint_setup& setup);
    void set_default(endpoint_flow flow, const std::string& id);
    // Its streams report `gone` from now on; it leaves the enumeration.
    void vanish(const std::string& id);
    void script(const std::string& id, const scripted_packet& packet);
    void set_playing(const std::string& id, bool playing);
    // Streams started on the endpoint and silent render streams running on it.
    int started_captures(const std::string& id);
    int running_silent_renders(const std::string& id);

    const char* kind() const override { return "virtual"; }
    std::vector<endpoint_identity> endpoints(endpoint_flow flow) override;
    std::string default_endpoint(endpoint_flow flow) override;
    std::shared_ptr<audio_endpoint> open(endpoint_flow flow, const std::string& id) override;
    std::shared_ptr<audio_clock> clock() override { return clock_; }

    struct device;  // shared with its endpoint and streams

private:
    std::shared_ptr<audio_clock> clock_;
    std::mutex lock_;
    std::vector<std::shared_ptr<device>> devices_;
    std::map<endpoint_flow, std::string> defaults_;
    std::shared_ptr<device> find(const std::string& id);
};

}  // namespace platform::audio
