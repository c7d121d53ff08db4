/*
 * Simulates capture and render endpoints whose packets depend on an injected clock and on packets
 * queued by the caller. The system keeps the device list and the default per flow; opening an
 * endpoint hands out an object that shares the device, and its streams share it too, so they can
 * outlive its removal and report it as gone. A capture stream delivers queued packets first and
 * otherwise generates buffers as the clock passes their end. The system's lock covers the list and
 * defaults, while each device has its own lock for its changing state; no method holds both at
 * once.
 */
#include "platform/audio/virtual_endpoints.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <numbers>

namespace platform::audio {

// Shared by the system, endpoints and streams. lock guards gone, scripted and the tone's playing
// flag; the rest of setup stays fixed once the device is listed and is read without it. The two
// counters are atomic so they can be read without the lock.
struct virtual_endpoint_system::device {
    virtual_endpoint_setup setup;
    std::mutex lock;
    bool gone = false;
    // One queue per device, not per stream: with two captures open, each packet goes to whichever
    // asks first.
    std::deque<scripted_packet> scripted;
    // Counts successful starts and does not go down on stop, unlike silent_renders, which follows
    // the number now running.
    std::atomic<int> started{0};
    std::atomic<int> silent_renders{0};
};

namespace {

constexpr double units_per_second = 10'000'000.0;
// 1 ms in units of 100 ns.
constexpr uint64_t marker_length_100ns = 10'000;

// A period of 100000 units at 48000 Hz gives 480 frames.
uint32_t period_frames(const virtual_endpoint_setup& setup) {
    return static_cast<uint32_t>(std::llround(setup.rate * static_cast<double>(setup.period_100ns) / units_per_second));
}

class virtual_capture final : public capture_stream {
public:
    virtual_capture(std::shared_ptr<virtual_endpoint_system::device> device, std::shared_ptr<audio_clock> clock,
                    bool loopback)
        : device_(std::move(device)), clock_(std::move(clock)), loopback_(loopback) {
        const auto& setup = device_->setup;
        buffer_frames_ = setup.frames_per_buffer != 0 ? setup.frames_per_buffer : period_frames(setup);
        // Clock units per frame. A positive skew makes the device run fast: at 48000 Hz a frame
        // lasts 208.33 units, with a skew of 0.01 about 206.27.
        frame_units_ = units_per_second / (setup.rate * (1.0 + setup.clock_skew));
        levels_ = setup.tone.channel_levels;
        // With no levels given, each channel gets 0.5. A list that is too short leaves the
        // remaining channels silent: {0.8} on stereo becomes 0.8 and 0.
        levels_.resize(setup.channels, setup.tone.channel_levels.empty() ? 0.5 : 0.0);
    }

    // Takes the current time as the new origin and restarts the buffer count, so stamps and tone
    // phase begin afresh on a restart too.
    bool start() override {
        std::lock_guard<std::mutex> hold(device_->lock);
        if (device_->gone) return false;
        start_ = clock_->now_100ns();
        next_buffer_ = 0;
        running_ = true;
        device_->started.fetch_add(1);
        return true;
    }
    void stop() override { running_ = false; }

    // Reports the size of the next packet without consuming it. Queued packets are ready at once,
    // whatever the clock says and even when generate is off.
    stream_status next_packet(uint32_t* frames) override {
        std::lock_guard<std::mutex> hold(device_->lock);
        *frames = 0;
        if (device_->gone) return stream_status::gone;
        if (!running_) return stream_status::empty;
        if (!device_->scripted.empty()) {
            *frames = device_->scripted.front().frames;
            return stream_status::ok;
        }
        // A buffer is ready once its end has passed, which is where the next one starts. With 480
        // frames at 48000 Hz and no skew, the first appears 100000 units after start but is
        // stamped with the start itself.
        if (!device_->setup.generate || clock_->now_100ns() < buffer_start(next_buffer_ + 1)) return stream_status::empty;
        *frames = buffer_frames_;
        return stream_status::ok;
    }

    // Tests the device state again, since it may have changed since next_packet. The packet points
    // into data_, which the next call refills, so its bytes must be used before then.
    stream_status get_packet(capture_packet* packet) override {
        std::lock_guard<std::mutex> hold(device_->lock);
        if (device_->gone) return stream_status::gone;
        if (!device_->scripted.empty()) {
            // A queued packet does not advance next_buffer_. Generated buffers that fell due
            // meanwhile follow later with their own stamps.
            held_ = device_->scripted.front();
            device_->scripted.pop_front();
            fill_constant(held_.frames, held_.silent ? 0.0 : held_.value);
            *packet = {data_.data(), held_.frames, held_.silent, held_.stamp_100ns};
            return stream_status::ok;
        }
        if (!device_->setup.generate || clock_->now_100ns() < buffer_start(next_buffer_ + 1)) return stream_status::empty;
        // The playing flag matters just for loopback; a microphone keeps giving its tone.
        const bool silent = loopback_ && !device_->setup.tone.playing;
        const uint64_t first = next_buffer_ * buffer_frames_;
        if (silent) {
            fill_constant(buffer_frames_, 0.0);
        } else {
            fill_tone(first, buffer_frames_);
        }
        *packet = {data_.data(), buffer_frames_, silent, buffer_start(next_buffer_)};
        // Silent buffers count as well, so when playing resumes the tone has the phase it would
        // have had without the pause.
        ++next_buffer_;
        return stream_status::ok;
    }
    void release_packet() override {}

private:
    // Worked out from the total frame count, so rounding does not build up. With 100 frames at
    // 48000 Hz, buffer 3 starts at 62500, while three rounded steps of 20833 would give 62499.
    uint64_t buffer_start(uint64_t buffer) const {
        return start_ + static_cast<uint64_t>(std::llround(static_cast<double>(buffer * buffer_frames_) * frame_units_));
    }
    // index counts samples across channels, not frames or bytes. Clamping comes first so that the
    // 16-bit conversion cannot overflow; 2.0 is stored as 32767.
    void put(size_t index, double value) {
        const auto& setup = device_->setup;
        value = std::clamp(value, -1.0, 1.0);
        if (setup.subformat == sample_subformat::ieee_float) {
            const float f = static_cast<float>(value);
            std::memcpy(data_.data() + index * 4, &f, 4);
        } else {
            const auto s = static_cast<int16_t>(std::lround(value * 32767.0));
            std::memcpy(data_.data() + index * 2, &s, 2);
        }
    }
    size_t sample_bytes() const { return device_->setup.subformat == sample_subformat::ieee_float ? 4 : 2; }
    void fill_constant(uint32_t frames, double value) {
        const size_t samples = size_t{frames} * device_->setup.channels;
        data_.assign(samples * sample_bytes(), 0);
        // assign has already zeroed the buffer, and zero bytes are silence in both sample types.
        if (value != 0.0) {
            for (size_t i = 0; i < samples; ++i) put(i, value);
        }
    }
    void fill_tone(uint64_t firstFrame, uint32_t frames) {
        const auto& setup = device_->setup;
        data_.assign(size_t{frames} * setup.channels * sample_bytes(), 0);
        for (uint32_t i = 0; i < frames; ++i) {
            const uint64_t frame = firstFrame + i;
            const uint64_t when = start_ + static_cast<uint64_t>(static_cast<double>(frame) * frame_units_);
            // Markers follow the clock's time rather than the stream's, so devices on one clock
            // mark the same moments even if started apart. An interval of 10000000 marks the first
            // 1 ms of each second. Zero turns markers off, and testing it first avoids a modulo by
            // zero.
            const bool marker = setup.tone.marker_every_100ns != 0 && when % setup.tone.marker_every_100ns < marker_length_100ns;
            // Uses the nominal rate, so skew changes how fast the frames arrive but not the
            // samples in them.
            const double wave = std::sin(2.0 * std::numbers::pi * setup.tone.hz * static_cast<double>(frame) / setup.rate);
            for (uint16_t c = 0; c < setup.channels; ++c) {
                const double level = levels_[c];
                // The marker replaces the wave at its own level, not scaled by the channel's. A
                // channel at level 0 stays silent even then.
                put(size_t{i} * setup.channels + c, level == 0.0 ? 0.0 : marker ? setup.tone.marker_level : level * wave);
            }
        }
    }

    std::shared_ptr<virtual_endpoint_system::device> device_;
    std::shared_ptr<audio_clock> clock_;
    bool loopback_;
    uint32_t buffer_frames_ = 0;
    double frame_units_ = 0;
    std::vector<double> levels_;
    uint64_t start_ = 0;
    uint64_t next_buffer_ = 0;
    bool running_ = false;
    scripted_packet held_;
    std::vector<uint8_t> data_;
};

class virtual_silent_render final : public render_stream {
public:
    explicit virtual_silent_render(std::shared_ptr<virtual_endpoint_system::device> device) : device_(std::move(device)) {}
    // A stream dropped while running must still leave the device's count.
    ~virtual_silent_render() override { stop(); }
    bool start() override {
        std::lock_guard<std::mutex> hold(device_->lock);
        // A second start while running succeeds without being counted again; a vanished device
        // gives false in either state.
        if (device_->gone || running_) return !device_->gone;
        running_ = true;
        device_->silent_renders.fetch_add(1);
        return true;
    }
    void stop() override {
        // The running_ test keeps repeated stops, including the one from the destructor, from
        // subtracting twice.
        if (running_) device_->silent_renders.fetch_sub(1);
        running_ = false;
    }

private:
    std::shared_ptr<virtual_endpoint_system::device> device_;
    bool running_ = false;
};

class virtual_endpoint final : public audio_endpoint {
public:
    virtual_endpoint(std::shared_ptr<virtual_endpoint_system::device> device, std::shared_ptr<audio_clock> clock)
        : device_(std::move(device)), clock_(std::move(clock)) {}
    const endpoint_identity& identity() const override { return device_->setup.identity; }
    endpoint_flow flow() const override { return device_->setup.flow; }
    wave_format_extensible mix_format() override {
        const auto& setup = device_->setup;
        const uint16_t bits = setup.subformat == sample_subformat::ieee_float ? 32 : 16;
        // For stereo, 3 sets the front left and front right bits. With more channels the mask is 0
        // and names no positions.
        const uint32_t mask = setup.channels == 1 ? speaker_front_center : setup.channels == 2 ? 3u : 0u;
        return make_extensible_format(setup.subformat, setup.rate, setup.channels, bits, mask);
    }
    uint64_t default_period_100ns() override { return device_->setup.period_100ns; }
    std::unique_ptr<capture_stream> open_capture(bool loopback) override {
        // A render device can be captured just as loopback, and a capture device just directly; a
        // mismatch gives null.
        if (loopback != (device_->setup.flow == endpoint_flow::render)) return nullptr;
        return std::make_unique<virtual_capture>(device_, clock_, loopback);
    }
    std::unique_ptr<render_stream> open_silent_render() override {
        if (device_->setup.flow != endpoint_flow::render) return nullptr;
        return std::make_unique<virtual_silent_render>(device_);
    }

private:
    std::shared_ptr<virtual_endpoint_system::device> device_;
    std::shared_ptr<audio_clock> clock_;
};

}  // namespace

virtual_endpoint_system::virtual_endpoint_system(std::shared_ptr<audio_clock> clock) : clock_(std::move(clock)) {}

// The microphone leaves flow at its default from the setup type. As the first device of its flow,
// each of the two also becomes that flow's default in add.
std::shared_ptr<virtual_endpoint_system> virtual_endpoint_system::make_default(std::shared_ptr<audio_clock> clock) {
    auto system = std::make_shared<virtual_endpoint_system>(std::move(clock));
    virtual_endpoint_setup microphone;
    microphone.identity = {"Virtual Microphone", "virtual:capture:0"};
    microphone.tone.hz = 440.0;
    system->add(microphone);
    virtual_endpoint_setup speaker;
    speaker.identity = {"Virtual Speaker", "virtual:render:0"};
    speaker.flow = endpoint_flow::render;
    speaker.tone.hz = 1000.0;
    system->add(speaker);
    return system;
}

void virtual_endpoint_system::add(const virtual_endpoint_setup& setup) {
    auto created = std::make_shared<device>();
    created->setup = setup;
    std::lock_guard<std::mutex> hold(lock_);
    devices_.push_back(created);
    // The first device of a flow becomes its default. One added after the default has vanished
    // takes its place in the same way.
    if (defaults_[setup.flow].empty()) defaults_[setup.flow] = setup.identity.id;
}

// The id is stored unchecked, so it may name a device that is not listed.
void virtual_endpoint_system::set_default(endpoint_flow flow, const std::string& id) {
    std::lock_guard<std::mutex> hold(lock_);
    defaults_[flow] = id;
}

// Lets go of the list lock on return. The shared_ptr keeps the device valid for the caller even if
// vanish removes it right after.
std::shared_ptr<virtual_endpoint_system::device> virtual_endpoint_system::find(const std::string& id) {
    std::lock_guard<std::mutex> hold(lock_);
    for (auto& d : devices_) {
        if (d->setup.identity.id == id) return d;
    }
    return nullptr;
}

// Marks the device first, so streams already open report it as gone, then takes it off the list. A
// default that named it is cleared, not moved to another device.
void virtual_endpoint_system::vanish(const std::string& id) {
    auto d = find(id);
    if (d == nullptr) return;
    {
        std::lock_guard<std::mutex> hold(d->lock);
        d->gone = true;
    }
    std::lock_guard<std::mutex> hold(lock_);
    devices_.erase(std::remove(devices_.begin(), devices_.end(), d), devices_.end());
    for (auto& [flow, chosen] : defaults_) {
        if (chosen == id) chosen.clear();
    }
}

// Queues a packet for the device's captures in the order given; an unknown id is ignored.
void virtual_endpoint_system::script(const std::string& id, const scripted_packet& packet) {
    auto d = find(id);
    if (d == nullptr) return;
    std::lock_guard<std::mutex> hold(d->lock);
    d->scripted.push_back(packet);
}

void virtual_endpoint_system::set_playing(const std::string& id, bool playing) {
    auto d = find(id);
    if (d == nullptr) return;
    std::lock_guard<std::mutex> hold(d->lock);
    d->setup.tone.playing = playing;
}

// Gives 0 for an unknown id, and so also for a device that has vanished, whatever its count was.
int virtual_endpoint_system::started_captures(const std::string& id) {
    auto d = find(id);
    return d == nullptr ? 0 : d->started.load();
}

int virtual_endpoint_system::running_silent_renders(const std::string& id) {
    auto d = find(id);
    return d == nullptr ? 0 : d->silent_renders.load();
}

std::vector<endpoint_identity> virtual_endpoint_system::endpoints(endpoint_flow flow) {
    std::lock_guard<std::mutex> hold(lock_);
    std::vector<endpoint_identity> listed;
    for (auto& d : devices_) {
        if (d->setup.flow == flow) listed.push_back(d->setup.identity);
    }
    return listed;
}

std::string virtual_endpoint_system::default_endpoint(endpoint_flow flow) {
    std::lock_guard<std::mutex> hold(lock_);
    // Indexing adds an empty entry for a flow not seen before, so even this lookup needs the lock.
    // An empty result means there is no default.
    return defaults_[flow];
}

// The id must match a listed device of the same flow. Defaults are not resolved here: pass the
// result of default_endpoint to open one.
std::shared_ptr<audio_endpoint> virtual_endpoint_system::open(endpoint_flow flow, const std::string& id) {
    auto d = find(id);
    if (d == nullptr || d->setup.flow != flow) return nullptr;
    return std::make_shared<virtual_endpoint>(d, clock_);
}

}  // namespace platform::audio
