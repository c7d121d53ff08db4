// PulseAudio through libpulse's plain main loop: each connection owns its loop and its context and
// is driven by the thread that calls it, so no lock is needed. Contexts connect with
// PA_CONTEXT_NOAUTOSPAWN: a missing server is an answer, never a reason to start one.
#include <pulse/pulseaudio.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>

#include "platform/audio/backend.h"

namespace platform::audio {
namespace {

using clock_type = std::chrono::steady_clock;

// Bounds each handshake separately: connecting the context, finishing an operation and readying a
// stream.
constexpr auto connect_limit = std::chrono::milliseconds(1000);
// Applies to each single wait for room or data, so a long transfer may take more than this in
// total.
constexpr auto data_limit = std::chrono::milliseconds(2000);

class pulse_connection {
public:
    pulse_connection() = default;
    // The context goes first because it was built on the loop's API and still uses it while
    // disconnecting. Either pointer may be null after a connect() that failed early.
    ~pulse_connection() {
        if (context_ != nullptr) {
            pa_context_disconnect(context_);
            pa_context_unref(context_);
        }
        if (loop_ != nullptr) {
            pa_mainloop_free(loop_);
        }
    }
    // Copying is barred because two owners of the same raw pointers would release them twice.
    pulse_connection(const pulse_connection&) = delete;
    pulse_connection& operator=(const pulse_connection&) = delete;

    // Call it once per object, since it sets both pointers without releasing earlier ones. After a
    // failure, whatever was created stays in the members for the destructor.
    bool connect() {
        loop_ = pa_mainloop_new();
        if (loop_ == nullptr) {
            return false;
        }
        context_ = pa_context_new(pa_mainloop_get_api(loop_), "brelvanto");
        if (context_ == nullptr || pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
            return false;
        }
        // The wait also ends when the context fails, so the state is checked again to tell ready
        // from failed.
        return run_until([this] { return context_settled(); }, connect_limit) &&
               pa_context_get_state(context_) == PA_CONTEXT_READY;
    }

    // Runs the loop until done() holds, the context fails or the limit passes; true when done().
    bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
        // Fixed once, so wakeups that do not satisfy done() cannot stretch the wait.
        const auto deadline = clock_type::now() + limit;
        while (!done()) {
            if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context_))) {
                return false;
            }
            const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - clock_type::now());
            if (left.count() <= 0) {
                return false;
            }
            // One loop iteration, with its timeout in microseconds. The cap of 100000 keeps the
            // value within int and makes the loop recheck done() and the deadline at least every
            // 100 ms: with 1000000 left it sleeps at most 100000, with 30000 left at most 30000.
            if (pa_mainloop_prepare(loop_, static_cast<int>(std::min<int64_t>(left.count(), 100000))) < 0 ||
                pa_mainloop_poll(loop_) < 0 || pa_mainloop_dispatch(loop_) < 0) {
                return false;
            }
        }
        return true;
    }

    // Waits for an operation; false when it did not finish in time.
    bool finish(pa_operation* operation) {
        // libpulse returns a null operation when the request could not be issued.
        if (operation == nullptr) {
            return false;
        }
        const bool done = run_until([operation] { return pa_operation_get_state(operation) != PA_OPERATION_RUNNING; },
                                    connect_limit);
        if (!done) {
            // Cancelling keeps the callback from running later with a user pointer to a caller's
            // local that is already gone. The reference is dropped on both paths.
            pa_operation_cancel(operation);
        }
        pa_operation_unref(operation);
        return done;
    }

    pa_context* context() const { return context_; }

private:
    bool context_settled() const {
        const pa_context_state_t state = pa_context_get_state(context_);
        return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
    }

    pa_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
};

// Leaves `out` untouched when the spec is invalid; otherwise libpulse's own check has the last
// word.
bool to_sample_spec(const pcm_spec& spec, pa_sample_spec* out) {
    if (!spec.valid()) {
        return false;
    }
    out->format = spec.bits == 8 ? PA_SAMPLE_U8 : PA_SAMPLE_S16LE;
    out->rate = static_cast<uint32_t>(spec.rate);
    out->channels = static_cast<uint8_t>(spec.channels);
    return pa_sample_spec_valid(out) != 0;
}

// A stream on its own connection, ready once open() returned true.
class pulse_stream {
public:
    // This body runs before connection_ is destroyed, so the stream is released while its context
    // and loop still exist.
    ~pulse_stream() {
        if (stream_ != nullptr) {
            pa_stream_disconnect(stream_);
            pa_stream_unref(stream_);
        }
    }

    bool open(bool playback, const std::string& device, const pcm_spec& spec) {
        pa_sample_spec sample_spec;
        if (!to_sample_spec(spec, &sample_spec) || !connection_.connect()) {
            return false;
        }
        stream_ = pa_stream_new(connection_.context(), playback ? "playback" : "capture", &sample_spec, nullptr);
        if (stream_ == nullptr) {
            return false;
        }
        // A short lead: 40 ms queued ahead of the device, 20 ms fragments when capturing.
        const auto bytes_of = [&](int ms) { return static_cast<uint32_t>(spec.byte_rate() / 1000 * ms); };
        pa_buffer_attr attributes;
        attributes.maxlength = static_cast<uint32_t>(-1);
        // At 48000 Hz, 2 channels and 16 bits, the byte rate 192000 gives 192 bytes per ms, so
        // 7680 here and 3840 for fragsize. Fields set to -1 are left to the server.
        attributes.tlength = bytes_of(40);
        attributes.prebuf = static_cast<uint32_t>(-1);
        attributes.minreq = static_cast<uint32_t>(-1);
        attributes.fragsize = bytes_of(20);
        // A null name makes the server choose its default device.
        const char* name = device.empty() ? nullptr : device.c_str();
        // Asks the server to adjust the device's own latency too, so that the sizes above govern
        // the overall delay and not just the stream's queue.
        const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY);
        const int result = playback ? pa_stream_connect_playback(stream_, name, &attributes, flags, nullptr, nullptr)
                                    : pa_stream_connect_record(stream_, name, &attributes, flags);
        if (result < 0) {
            return false;
        }
        return connection_.run_until([this] { return settled(); }, connect_limit) &&
               pa_stream_get_state(stream_) == PA_STREAM_READY;
    }

    // Sends the data in parts as room appears: with 7680 bytes free, a 10000-byte call queues
    // 7680, then waits to queue the other 2320. On false, some parts may already have been queued.
    bool write(const uint8_t* data, size_t size) {
        while (size > 0) {
            size_t room = 0;
            // A failed stream ends the wait as well. The size query reports an error as the
            // largest size_t, which passes the > 0 test and is sorted out right after.
            const bool ready = connection_.run_until(
                [&] { return !good() || (room = pa_stream_writable_size(stream_)) > 0; }, data_limit);
            if (!ready || !good() || room == static_cast<size_t>(-1)) {
                return false;
            }
            const size_t part = std::min(room, size);
            // With no free callback, libpulse copies the bytes, so the caller may reuse its buffer
            // once this returns.
            if (pa_stream_write(stream_, data, part, nullptr, 0, PA_SEEK_RELATIVE) < 0) {
                return false;
            }
            data += part;
            size -= part;
        }
        return true;
    }

    // Fragments rarely match the requested size, so pending_ carries the surplus between calls:
    // reading 1000 bytes from a 3840-byte fragment leaves 2840 for the next read.
    bool read(uint8_t* data, size_t size) {
        while (size > 0) {
            if (pending_.empty() && !fetch()) {
                return false;
            }
            const size_t part = std::min(pending_.size(), size);
            std::memcpy(data, pending_.data(), part);
            pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(part));
            data += part;
            size -= part;
        }
        return true;
    }

private:
    bool good() const { return PA_STREAM_IS_GOOD(pa_stream_get_state(stream_)); }
    bool settled() const {
        const pa_stream_state_t state = pa_stream_get_state(stream_);
        return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
    }

    // Takes the next captured fragment into pending_ (a hole becomes silence).
    bool fetch() {
        // Polls for data or a failed stream; an error from the size query also ends the wait and
        // is left for the peek to report.
        const bool ready =
            connection_.run_until([&] { return !good() || pa_stream_readable_size(stream_) > 0; }, data_limit);
        if (!ready || !good()) {
            return false;
        }
        const void* fragment = nullptr;
        size_t length = 0;
        if (pa_stream_peek(stream_, &fragment, &length) < 0) {
            return false;
        }
        // A null fragment with a length is a hole; with length 0 there is nothing to take, and
        // dropping would be an error. In that case pending_ stays empty and read() fetches again.
        if (length > 0) {
            const auto* bytes = static_cast<const uint8_t*>(fragment);
            if (bytes != nullptr) {
                // Copied because the fragment belongs to libpulse and is only valid until the drop
                // below. Overwriting loses nothing, as read() fetches only once pending_ is empty.
                pending_.assign(bytes, bytes + length);
            } else {
                pending_.assign(length, 0);
            }
            pa_stream_drop(stream_);
        }
        return true;
    }

    pulse_connection connection_;
    pa_stream* stream_ = nullptr;
    std::vector<uint8_t> pending_;
};

// Sole owner of its stream, so destroying the endpoint disconnects it and closes its connection.
class pulse_playback final : public playback_endpoint {
public:
    explicit pulse_playback(std::unique_ptr<pulse_stream> stream) : stream_(std::move(stream)) {}
    bool write(const uint8_t* data, size_t size) override { return stream_->write(data, size); }

private:
    std::unique_ptr<pulse_stream> stream_;
};

class pulse_capture final : public capture_endpoint {
public:
    explicit pulse_capture(std::unique_ptr<pulse_stream> stream) : stream_(std::move(stream)) {}
    bool read(uint8_t* data, size_t size) override { return stream_->read(data, size); }

private:
    std::unique_ptr<pulse_stream> stream_;
};

// Collects entries across callbacks, which reach it through their user pointer.
struct listing {
    std::vector<device_entry> entries;
};

// Called once per sink with end 0, then a last time with a nonzero end and no info. The strings
// are copied, since info lives only for the call.
void add_sink(pa_context*, const pa_sink_info* info, int end, void* user) {
    if (end == 0 && info != nullptr) {
        static_cast<listing*>(user)->entries.push_back({info->name, info->description ? info->description : "", false});
    }
}

void add_source(pa_context*, const pa_source_info* info, int end, void* user) {
    if (end == 0 && info != nullptr) {
        // A source that is not a monitor carries PA_INVALID_INDEX here.
        const bool monitor = info->monitor_of_sink != PA_INVALID_INDEX;
        static_cast<listing*>(user)->entries.push_back(
            {info->name, info->description ? info->description : "", monitor});
    }
}

// Without an answer or a default sink the string stays empty, which callers read as none.
void take_default_sink(pa_context*, const pa_server_info* info, void* user) {
    if (info != nullptr && info->default_sink_name != nullptr) {
        *static_cast<std::string*>(user) = info->default_sink_name;
    }
}

class pulse_backend final : public backend {
public:
    const char* kind() const override { return "pulse"; }

    // Opens a connection for this one query and returns an empty list if that fails. `found` is
    // declared before `connection`, so it outlives the context whose callbacks write to it.
    std::vector<device_entry> sinks() override {
        listing found;
        pulse_connection connection;
        if (connection.connect()) {
            connection.finish(pa_context_get_sink_info_list(connection.context(), add_sink, &found));
        }
        return found.entries;
    }

    std::string default_sink() override {
        std::string name;
        pulse_connection connection;
        if (connection.connect()) {
            connection.finish(pa_context_get_server_info(connection.context(), take_default_sink, &name));
        }
        return name;
    }

    std::vector<device_entry> sources() override {
        listing found;
        pulse_connection connection;
        if (connection.connect()) {
            connection.finish(pa_context_get_source_info_list(connection.context(), add_source, &found));
        }
        return found.entries;
    }

    // PulseAudio names a sink's monitor after the sink, so "speakers" gives "speakers.monitor".
    // The empty case is kept apart, or the result would be a bare ".monitor".
    std::string loopback_source() override {
        const std::string sink = default_sink();
        return sink.empty() ? std::string() : sink + ".monitor";
    }

    // On failure the half-opened stream is released here by its unique_ptr, and the caller gets
    // null.
    std::unique_ptr<playback_endpoint> open_playback(const std::string& sink, const pcm_spec& spec) override {
        auto stream = std::make_unique<pulse_stream>();
        if (!stream->open(true, sink, spec)) {
            return nullptr;
        }
        return std::make_unique<pulse_playback>(std::move(stream));
    }

    std::unique_ptr<capture_endpoint> open_capture(const std::string& source, const pcm_spec& spec) override {
        auto stream = std::make_unique<pulse_stream>();
        if (!stream->open(false, source, spec)) {
            return nullptr;
        }
        return std::make_unique<pulse_capture>(std::move(stream));
    }
};

}  // namespace

// The probe only tests whether a server answers and is closed on return. The backend keeps no
// connection: each query and each stream makes its own, and so can still fail later.
std::shared_ptr<backend> make_pulse_backend() {
    pulse_connection probe;
    if (!probe.connect()) {
        return nullptr;
    }
    return std::make_shared<pulse_backend>();
}

}  // namespace platform::audio
