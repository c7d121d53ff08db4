// Audio endpoints over PulseAudio's threaded main loop. Sources (monitors left out) are the capture
// endpoints, sinks the render endpoints; a sink's loopback is its monitor source. Record streams
// collect what arrives into packets of one period stamped on the process's monotonic clock. Streams
// never move: the server kills them with their device (rather than carrying them to another one), and
// a killed stream or a lost server makes the stream report `gone`.
#include <pulse/pulseaudio.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>

#include "platform/audio/audio_endpoints.h"

namespace platform::audio {
namespace {

// Times here count 100 ns units, so 10,000 of them are one millisecond: the period is 10 ms, and
// the limits below are 100 ms, 2 s and 0.2 ms.
constexpr uint64_t pulse_period_100ns = 100'000;  // 10 ms
constexpr uint64_t resync_limit_100ns = 1'000'000;  // an arrival this far before the running stamp starts anew
constexpr uint64_t overrun_limit_100ns = 20'000'000;  // and one this far after it (sound was lost, not delayed)
constexpr uint64_t slew_limit_100ns = 2'000;         // the most the running stamp moves per arrival

// list_devices fills this by position (identity, rate, channels, monitor, is_monitor), so a field
// added or moved here must be matched in both of its callbacks.
struct device_info {
    endpoint_identity identity;
    uint32_t rate = 0;
    uint8_t channels = 0;
    std::string monitor;  // a sink's monitor source
    bool is_monitor = false;
};

// One connection: a threaded main loop and its context. Callers hold the loop's lock around calls.
class pulse_loop {
public:
    // The loop's thread is stopped first, so no callback can run while the context is torn down
    // and no lock is needed for it. The loop is freed last because the context works through its
    // api. Each pointer is checked since connect can fail halfway. This must not run on the loop's
    // own thread or with its lock held, as stopping waits for that thread to end.
    ~pulse_loop() {
        if (loop_ != nullptr) pa_threaded_mainloop_stop(loop_);
        if (context_ != nullptr) {
            pa_context_disconnect(context_);
            pa_context_unref(context_);
        }
        if (loop_ != nullptr) pa_threaded_mainloop_free(loop_);
    }

    // Blocks until the server has accepted or refused the connection. On failure the members made
    // so far stay for the destructor to free; a second call would overwrite them.
    bool connect() {
        loop_ = pa_threaded_mainloop_new();
        if (loop_ == nullptr) return false;
        context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "brelvanto audio");
        if (context_ == nullptr) return false;
        pa_context_set_state_callback(context_, &pulse_loop::on_state, this);
        // Without autospawn a missing server is a failure here rather than a reason to start one.
        // The loop's thread does not run yet, so these calls need no lock.
        if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return false;
        if (pa_threaded_mainloop_start(loop_) < 0) return false;
        std::lock_guard<pulse_loop> hold(*this);
        // The state is read before each wait, under the lock the loop's thread holds while it runs
        // callbacks. A change that came before the first wait is therefore seen and not slept
        // through, and a wake-up meant for something else just leads to another look.
        for (;;) {
            const pa_context_state_t state = pa_context_get_state(context_);
            if (state == PA_CONTEXT_READY) return true;
            if (!PA_CONTEXT_IS_GOOD(state)) return false;
            pa_threaded_mainloop_wait(loop_);
        }
    }

    // These two names let std::lock_guard take the whole object as its lock.
    void lock() { pa_threaded_mainloop_lock(loop_); }
    void unlock() { pa_threaded_mainloop_unlock(loop_); }
    pa_context* context() { return context_; }
    void signal() { pa_threaded_mainloop_signal(loop_, 0); }
    void wait() { pa_threaded_mainloop_wait(loop_); }
    bool alive() { return PA_CONTEXT_IS_GOOD(pa_context_get_state(context_)); }

    // Waits for an operation whose callback signals, the lock held.
    bool finish(pa_operation* operation) {
        // The request could not be issued, so there is nothing to wait for or to release.
        if (operation == nullptr) return false;
        while (pa_operation_get_state(operation) == PA_OPERATION_RUNNING && alive()) pa_threaded_mainloop_wait(loop_);
        // A lost connection also ends the wait, since the callback that would signal may then
        // never come; the result is false in that case. The state has to be read before the
        // reference is given up.
        const bool done = pa_operation_get_state(operation) == PA_OPERATION_DONE;
        pa_operation_unref(operation);
        return done;
    }

private:
    // Runs on the loop's thread and wakes whoever waits in connect, finish or wait_ready; each of
    // them checks its own condition again.
    static void on_state(pa_context*, void* self) { static_cast<pulse_loop*>(self)->signal(); }
    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
};

// The user pointer of the list callbacks. It lives on the stack of list_devices, which stays in
// finish while the callbacks fill it.
struct listing {
    pulse_loop* loop;
    std::vector<device_info> found;
};

// Asks the server anew on each call and blocks for the answer, so it must not be called from a
// loop callback. A failed request is not told apart from a server without devices: what was found
// until then is returned, possibly nothing.
std::vector<device_info> list_devices(pulse_loop& loop, endpoint_flow flow) {
    listing result{&loop, {}};
    std::lock_guard<pulse_loop> hold(loop);
    if (flow == endpoint_flow::render) {
        loop.finish(pa_context_get_sink_info_list(
            loop.context(),
            [](pa_context*, const pa_sink_info* info, int eol, void* user) {
                auto* into = static_cast<listing*>(user);
                // The callback comes once per device and then once more with eol set, positive at
                // the end and negative on an error. Both end the list, so both must wake finish.
                if (eol != 0 || info == nullptr) {
                    into->loop->signal();
                    return;
                }
                // The description is for people and falls back to the name; the name is what
                // streams connect by. info and its strings last only as long as this callback.
                into->found.push_back({{info->description != nullptr ? info->description : info->name, info->name},
                                       info->sample_spec.rate, info->sample_spec.channels,
                                       info->monitor_source_name != nullptr ? info->monitor_source_name : "", false});
            },
            &result));
    } else {
        loop.finish(pa_context_get_source_info_list(
            loop.context(),
            [](pa_context*, const pa_source_info* info, int eol, void* user) {
                auto* into = static_cast<listing*>(user);
                if (eol != 0 || info == nullptr) {
                    into->loop->signal();
                    return;
                }
                into->found.push_back({{info->description != nullptr ? info->description : info->name, info->name},
                                       info->sample_spec.rate, info->sample_spec.channels, "",
                                       info->monitor_of_sink != PA_INVALID_INDEX});
            },
            &result));
        // The server lists a monitor source for a sink among the ordinary sources. They are
        // dropped after the whole list has come, so a monitor cannot be opened as a capture
        // endpoint; it is reached through its sink's loopback.
        result.found.erase(std::remove_if(result.found.begin(), result.found.end(),
                                          [](const device_info& d) { return d.is_monitor; }),
                           result.found.end());
    }
    return result.found;
}


// Waits, with the loop's lock held, until the stream is usable or has failed. The stream's state
// callback must signal the loop, or this would sleep through the change.
bool wait_ready(pulse_loop& loop, pa_stream* stream) {
    for (;;) {
        const pa_stream_state_t state = pa_stream_get_state(stream);
        if (state == PA_STREAM_READY) return true;
        if (!PA_STREAM_IS_GOOD(state) || !loop.alive()) return false;
        loop.wait();
    }
}

// The loop's lock must be held. The callbacks go first: disconnecting changes the state, and a
// callback that came later would mark a deliberate stop as `gone` or reach an owner already
// destroyed. The caller's pointer is cleared, so a second call does nothing.
void end_stream(pa_stream*& stream) {
    if (stream == nullptr) return;
    pa_stream_set_state_callback(stream, nullptr, nullptr);
    pa_stream_set_read_callback(stream, nullptr, nullptr);
    pa_stream_set_write_callback(stream, nullptr, nullptr);
    pa_stream_disconnect(stream);
    pa_stream_unref(stream);
    stream = nullptr;
}

// What a record stream collected: frames with the capture time of the first, and holes as silence.
class pulse_capture final : public capture_stream {
public:
    // Sizes come from the format: 48000 Hz stereo float gives frames of 8 bytes and periods of 480
    // frames, 3840 bytes. A rate that does not divide evenly is rounded, so 11025 Hz gives 110
    // frames for 110.25.
    pulse_capture(std::shared_ptr<pulse_loop> loop, std::shared_ptr<audio_clock> clock, std::string source,
                  const pa_sample_spec& spec)
        : loop_(std::move(loop)), clock_(std::move(clock)), source_(std::move(source)), spec_(spec) {
        frame_bytes_ = static_cast<uint32_t>(pa_frame_size(&spec_));
        period_frames_ = static_cast<uint32_t>(std::llround(spec_.rate * static_cast<double>(pulse_period_100ns) / 1e7));
    }
    ~pulse_capture() override { stop(); }

    bool start() override {
        // Ends an earlier run and clears its bytes, stamp and `gone` mark, so start also serves as
        // a restart. It takes the loop's lock itself and therefore comes before the guard.
        stop();
        std::lock_guard<pulse_loop> hold(*loop_);
        stream_ = pa_stream_new(loop_->context(), "brelvanto capture", &spec_, nullptr);
        if (stream_ == nullptr) return false;
        pa_stream_set_state_callback(stream_, &pulse_capture::on_state, this);
        pa_stream_set_read_callback(stream_, &pulse_capture::on_read, this);
        pa_buffer_attr attr{};
        // The largest value leaves the buffer's limit to the server. fragsize asks for pieces of
        // one period, and with the adjust-latency flag the server sets the device's latency to
        // suit it.
        attr.maxlength = static_cast<uint32_t>(-1);
        attr.fragsize = period_frames_ * frame_bytes_;
        if (pa_stream_connect_record(stream_, source_.c_str(), &attr,
                                     static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE)) < 0 ||
            !wait_ready(*loop_, stream_)) {
            end_stream(stream_);
            return false;
        }
        return true;
    }
    void stop() override {
        std::lock_guard<pulse_loop> hold(*loop_);
        end_stream(stream_);
        // The lock order is the loop's lock, then data_lock_, the same as in the callbacks, which
        // run with the loop's lock held. Taking them the other way round could deadlock. The
        // stream has already ended here, so no late bytes can follow the clearing.
        std::lock_guard<std::mutex> held(data_lock_);
        pending_.clear();
        gone_ = false;
        first_stamp_ = 0;
    }

    // Tells whether a whole period is waiting, without taking it. It uses data_lock_ alone, so a
    // reader does not wait for the loop's thread to finish its other work. A dead stream reports
    // `gone` even when bytes are still pending.
    stream_status next_packet(uint32_t* frames) override {
        std::lock_guard<std::mutex> hold(data_lock_);
        *frames = 0;
        if (gone_) return stream_status::gone;
        if (pending_.size() < size_t{period_frames_} * frame_bytes_) return stream_status::empty;
        *frames = period_frames_;
        return stream_status::ok;
    }
    stream_status get_packet(capture_packet* packet) override {
        std::lock_guard<std::mutex> hold(data_lock_);
        if (gone_) return stream_status::gone;
        const size_t bytes = size_t{period_frames_} * frame_bytes_;
        if (pending_.size() < bytes) return stream_status::empty;
        // The period is copied out because pending_ may move its memory when more sound arrives.
        // The packet points into handed_ and stays valid until the next get_packet, which is why
        // release_packet has nothing to do.
        handed_.assign(pending_.begin(), pending_.begin() + static_cast<long>(bytes));
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<long>(bytes));
        const bool silent = std::all_of(handed_.begin(), handed_.end(), [](uint8_t b) { return b == 0; });
        *packet = {handed_.data(), period_frames_, silent, first_stamp_};
        // The stamp belongs to the first byte in pending_, so it moves on by exactly what was
        // removed: 480 frames at 48000 Hz add 100,000, which is 10 ms.
        first_stamp_ += duration(period_frames_);
        return stream_status::ok;
    }
    void release_packet() override {}

private:
    // The division rounds down to whole 100 ns units.
    uint64_t duration(uint64_t frames) const { return frames * 10'000'000 / spec_.rate; }

    static void on_state(pa_stream* stream, void* self) {
        auto* capture = static_cast<pulse_capture*>(self);
        if (!PA_STREAM_IS_GOOD(pa_stream_get_state(stream))) {
            // Readers look at gone_ without the loop's lock, so it is guarded by data_lock_.
            // end_stream removes this callback before disconnecting, which leaves failures and
            // kills as what gets here.
            std::lock_guard<std::mutex> hold(capture->data_lock_);
            capture->gone_ = true;
        }
        capture->loop_->signal();
    }
    static void on_read(pa_stream* stream, size_t, void* self) {
        auto* capture = static_cast<pulse_capture*>(self);
        const void* data = nullptr;
        size_t length = 0;
        // Drains everything the server has delivered. A length of zero means the buffer is empty,
        // and then nothing may be dropped; a null pointer with a length is a hole, which take
        // turns into silence and which must be dropped like data.
        while (pa_stream_peek(stream, &data, &length) == 0 && length > 0) {
            capture->take(static_cast<const uint8_t*>(data), length);
            pa_stream_drop(stream);
        }
    }
    // Bytes that arrive now were captured at the latest just before. The running stamp counts the
    // stream's frames and leans slowly towards the arrivals, never jumping: fragments come in bursts
    // and late under load (the server holds the sound while this process stalls; holes come as
    // silence, so the count stays true), and a stamp that followed them would move the sound in the
    // mix. Only an arrival well before the stamp, or seconds after it, starts it anew.
    void take(const uint8_t* data, size_t length) {
        const uint64_t now = clock_->now_100ns();
        std::lock_guard<std::mutex> hold(data_lock_);
        // Bytes still pending were captured before the new ones, so the estimate for the first
        // pending frame goes back over both. With 240 frames held and 480 arriving at 48000 Hz,
        // latest is now less 150,000, or 15 ms. The min keeps the unsigned result from wrapping
        // below zero.
        const uint64_t held = pending_.size() / frame_bytes_;
        const uint64_t arriving = length / frame_bytes_;
        const uint64_t latest = now - std::min(now, duration(held + arriving));
        // Zero means no stamp yet, as after stop. The limits are added rather than the times
        // subtracted, because an unsigned difference would wrap when the other side is the larger.
        if (first_stamp_ == 0 || first_stamp_ > latest + resync_limit_100ns || latest > first_stamp_ + overrun_limit_100ns) {
            first_stamp_ = latest;
        } else if (latest < first_stamp_) {
            // Captured earlier than the stamp says: the stamp was taken from a late arrival.
            first_stamp_ -= std::min(first_stamp_ - latest, slew_limit_100ns);
        } else {
            // Later arrivals are mostly delay; only a lasting lag (a slow device clock) moves the stamp.
            first_stamp_ += std::min((latest - first_stamp_) / 64, slew_limit_100ns);
        }
        if (data == nullptr) {
            pending_.insert(pending_.end(), length, 0);  // a hole: silence
        } else {
            pending_.insert(pending_.end(), data, data + length);
        }
    }

    std::shared_ptr<pulse_loop> loop_;
    std::shared_ptr<audio_clock> clock_;
    std::string source_;
    pa_sample_spec spec_;
    uint32_t frame_bytes_ = 0;
    uint32_t period_frames_ = 0;
    pa_stream* stream_ = nullptr;
    // Guards pending_, first_stamp_ and gone_, which the loop's thread and the reader share.
    // stream_ is guarded by the loop's lock instead.
    std::mutex data_lock_;
    std::vector<uint8_t> pending_;
    std::vector<uint8_t> handed_;
    uint64_t first_stamp_ = 0;
    bool gone_ = false;
};

// Plays zeros on a sink from start until stop. There is no thread or timer of its own: the server
// asks for bytes and the write callback supplies them on the loop's thread.
class pulse_silent_render final : public render_stream {
public:
    pulse_silent_render(std::shared_ptr<pulse_loop> loop, std::string sink, const pa_sample_spec& spec)
        : loop_(std::move(loop)), sink_(std::move(sink)), spec_(spec) {}
    ~pulse_silent_render() override { stop(); }
    bool start() override {
        stop();
        std::lock_guard<pulse_loop> hold(*loop_);
        stream_ = pa_stream_new(loop_->context(), "brelvanto silence", &spec_, nullptr);
        if (stream_ == nullptr) return false;
        pa_stream_set_state_callback(stream_, [](pa_stream*, void* self) { static_cast<pulse_silent_render*>(self)->loop_->signal(); }, this);
        pa_stream_set_write_callback(stream_, [](pa_stream* s, size_t length, void*) {
            void* buffer = nullptr;
            size_t size = length;
            // begin_write lends a buffer of the library's and may lower size below what was asked,
            // so size and not length is what gets cleared and written. Zero bytes are silence in
            // the float format used here.
            if (pa_stream_begin_write(s, &buffer, &size) == 0 && buffer != nullptr) {
                std::memset(buffer, 0, size);
                pa_stream_write(s, buffer, size, nullptr, 0, PA_SEEK_RELATIVE);
            }
        }, this);
        if (pa_stream_connect_playback(stream_, sink_.c_str(), nullptr, PA_STREAM_DONT_MOVE, nullptr, nullptr) < 0 ||
            !wait_ready(*loop_, stream_)) {
            end_stream(stream_);
            return false;
        }
        return true;
    }
    void stop() override {
        std::lock_guard<pulse_loop> hold(*loop_);
        end_stream(stream_);
    }

private:
    std::shared_ptr<pulse_loop> loop_;
    std::string sink_;
    pa_sample_spec spec_;
    pa_stream* stream_ = nullptr;
};

// Holds a copy of what the listing said about one device and makes streams from it. The streams
// share the loop and outlive this object if need be; a device that has vanished since then shows
// up when a stream starts.
class pulse_endpoint final : public audio_endpoint {
public:
    pulse_endpoint(std::shared_ptr<pulse_loop> loop, std::shared_ptr<audio_clock> clock, device_info info, endpoint_flow flow)
        : loop_(std::move(loop)), clock_(std::move(clock)), info_(std::move(info)), flow_(flow) {
        spec_.format = PA_SAMPLE_FLOAT32LE;
        spec_.rate = info_.rate;
        spec_.channels = info_.channels;
    }
    const endpoint_identity& identity() const override { return info_.identity; }
    endpoint_flow flow() const override { return flow_; }
    wave_format_extensible mix_format() override {
        // Mono is the front centre and stereo the front pair; with more channels the mask is 0,
        // which names no speaker positions.
        const uint32_t mask = spec_.channels == 1 ? speaker_front_center : spec_.channels == 2 ? 3u : 0u;
        return make_extensible_format(sample_subformat::ieee_float, spec_.rate, spec_.channels, 32, mask);
    }
    uint64_t default_period_100ns() override { return pulse_period_100ns; }
    std::unique_ptr<capture_stream> open_capture(bool loopback) override {
        // A sink can be captured through loopback alone and a source without it alone; the two
        // mixed combinations give null.
        if (loopback != (flow_ == endpoint_flow::render)) return nullptr;
        const std::string source = loopback ? info_.monitor : info_.identity.id;
        // The server named no monitor for this sink, so there is nothing to record from.
        if (source.empty()) return nullptr;
        return std::make_unique<pulse_capture>(loop_, clock_, source, spec_);
    }
    std::unique_ptr<render_stream> open_silent_render() override {
        if (flow_ != endpoint_flow::render) return nullptr;
        return std::make_unique<pulse_silent_render>(loop_, info_.identity.id, spec_);
    }

private:
    std::shared_ptr<pulse_loop> loop_;
    std::shared_ptr<audio_clock> clock_;
    device_info info_;
    endpoint_flow flow_;
    pa_sample_spec spec_{};
};

class pulse_endpoint_system final : public audio_endpoint_system {
public:
    explicit pulse_endpoint_system(std::shared_ptr<pulse_loop> loop) : loop_(std::move(loop)) {}
    const char* kind() const override { return "pulseaudio"; }
    std::vector<endpoint_identity> endpoints(endpoint_flow flow) override {
        std::vector<endpoint_identity> listed;
        for (auto& d : list_devices(*loop_, flow)) listed.push_back(d.identity);
        return listed;
    }
    std::string default_endpoint(endpoint_flow flow) override {
        // Lives on this stack frame while finish waits. The name stays empty when the request
        // fails or the server has no default.
        struct query {
            pulse_loop* loop;
            endpoint_flow flow;
            std::string name;
        } q{loop_.get(), flow, {}};
        std::lock_guard<pulse_loop> hold(*loop_);
        loop_->finish(pa_context_get_server_info(
            loop_->context(),
            [](pa_context*, const pa_server_info* info, void* user) {
                auto* into = static_cast<query*>(user);
                const char* name = info == nullptr ? nullptr
                                   : into->flow == endpoint_flow::render ? info->default_sink_name
                                                                         : info->default_source_name;
                if (name != nullptr) into->name = name;
                into->loop->signal();
            },
            &q));
        return q.name;
    }
    std::shared_ptr<audio_endpoint> open(endpoint_flow flow, const std::string& id) override {
        // Looks the id up in a fresh list, so an id from an older listing gives null once its
        // device is gone. Ids are compared within one flow, and a monitor's name is not found
        // among the sources.
        for (auto& d : list_devices(*loop_, flow)) {
            if (d.identity.id == id) return std::make_shared<pulse_endpoint>(loop_, clock_, d, flow);
        }
        return nullptr;
    }
    std::shared_ptr<audio_clock> clock() override { return clock_; }

private:
    std::shared_ptr<pulse_loop> loop_;
    // One clock for all endpoints opened here, so the stamps of their streams can be compared.
    std::shared_ptr<audio_clock> clock_ = system_audio_clock();
};

}  // namespace

// Null when no server can be reached. The loop is shared with every endpoint and stream, so the
// connection closes when the last of them is gone.
std::shared_ptr<audio_endpoint_system> make_pulse_endpoint_system() {
    auto loop = std::make_shared<pulse_loop>();
    if (!loop->connect()) return nullptr;
    return std::make_shared<pulse_endpoint_system>(std::move(loop));
}

}  // namespace platform::audio
