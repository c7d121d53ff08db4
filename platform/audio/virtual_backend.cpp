// The sound system used when no PulseAudio server answers: endpoints paced by the monotonic clock.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <numbers>
#include <thread>

#include "platform/audio/backend.h"

namespace platform::audio {

// Both open calls of the virtual backend refuse a format that fails this, so the endpoints below
// can count on a positive rate, one or two channels and samples of one or two bytes.
bool pcm_spec::valid() const {
    return rate > 0 && rate <= 384000 && (channels == 1 || channels == 2) && (bits == 8 || bits == 16);
}

namespace {

using clock_type = std::chrono::steady_clock;

constexpr const char* null_sink_name = "virtual_null";
constexpr const char* wav_sink_name = "virtual_wav";
constexpr const char* monitor_name = "virtual_null.monitor";
constexpr const char* tone_440_name = "virtual_tone_440";
constexpr const char* tone_1000_name = "virtual_tone_1000";

// Holds its caller to the device's pace: bytes are taken no earlier than their play time, less a
// lead of 20 ms.
class pacer {
public:
    // Time runs from the opening of the endpoint, not from its first transfer, so a caller that
    // starts late is not held back until it has caught up.
    explicit pacer(const pcm_spec& spec) : byte_rate_(spec.byte_rate()), start_(clock_type::now()) {}

    // The due time comes from the total taken since the start, so oversleeping in one call does
    // not add up over many. At 192000 bytes a second, a total of 19200 bytes is due at 100 ms and
    // the call returns at 80 ms. A due time already past means no sleep.
    void take(size_t size) {
        taken_ += size;
        const auto due = start_ + std::chrono::microseconds(static_cast<int64_t>(taken_ * 1000000 / byte_rate_)) -
                         std::chrono::milliseconds(20);
        std::this_thread::sleep_until(due);
    }

private:
    uint64_t byte_rate_;
    clock_type::time_point start_;
    uint64_t taken_ = 0;
};

// Writes the low byte first whatever the host's byte order: 44100, which is 0xAC44, becomes 44 AC.
void put_le(std::FILE* file, uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) {
        std::fputc(static_cast<int>((value >> (8 * i)) & 0xFF), file);
    }
}

// A RIFF WAVE file of PCM whose sizes are brought up to date after every write.
class wav_file {
public:
    // Replaces an existing file and writes a header for zero data bytes at once, so a file that
    // gets no sound still has one. Check ok() before append, which uses the handle without testing
    // it.
    wav_file(const std::string& path, const pcm_spec& spec) : spec_(spec), file_(std::fopen(path.c_str(), "wb")) {
        if (file_ != nullptr) {
            write_header();
        }
    }
    ~wav_file() {
        if (file_ != nullptr) {
            std::fclose(file_);
        }
    }
    // A copy would close the same handle twice.
    wav_file(const wav_file&) = delete;
    wav_file& operator=(const wav_file&) = delete;

    bool ok() const { return file_ != nullptr; }

    bool append(const uint8_t* data, size_t size) {
        // write_header leaves the position just behind the header, so without this seek a later
        // block would overwrite the first.
        std::fseek(file_, 0, SEEK_END);
        if (std::fwrite(data, 1, size, file_) != size) {
            return false;
        }
        data_bytes_ += static_cast<uint32_t>(size);
        write_header();
        return std::fflush(file_) == 0;
    }

private:
    // Rewrites the 44 header bytes in place. The RIFF size leaves out its own 8-byte prefix, hence
    // 36 plus the data: 44100 data bytes give 44136 in a file of 44144.
    void write_header() {
        std::fseek(file_, 0, SEEK_SET);
        std::fwrite("RIFF", 1, 4, file_);
        put_le(file_, 36 + data_bytes_, 4);
        std::fwrite("WAVEfmt ", 1, 8, file_);
        put_le(file_, 16, 4);
        put_le(file_, 1, 2);  // PCM
        put_le(file_, static_cast<uint32_t>(spec_.channels), 2);
        put_le(file_, static_cast<uint32_t>(spec_.rate), 4);
        put_le(file_, static_cast<uint32_t>(spec_.byte_rate()), 4);
        put_le(file_, static_cast<uint32_t>(spec_.frame_bytes()), 2);
        put_le(file_, static_cast<uint32_t>(spec_.bits), 2);
        std::fwrite("data", 1, 4, file_);
        put_le(file_, data_bytes_, 4);
    }

    pcm_spec spec_;
    std::FILE* file_;
    uint32_t data_bytes_ = 0;
};

class virtual_playback final : public playback_endpoint {
public:
    // A null file means sound is discarded but still paced, as for the null sink.
    virtual_playback(const pcm_spec& spec, std::unique_ptr<wav_file> file) : pacer_(spec), file_(std::move(file)) {}

    // Stores the block before waiting for its play time. A failed append returns at once, and the
    // block is not counted by the pacer.
    bool write(const uint8_t* data, size_t size) override {
        if (file_ != nullptr && !file_->append(data, size)) {
            return false;
        }
        pacer_.take(size);
        return true;
    }

private:
    pacer pacer_;
    std::unique_ptr<wav_file> file_;
};

// Produces a sine at half scale on each channel, or silence when hz is 0.
class virtual_capture final : public capture_endpoint {
public:
    virtual_capture(const pcm_spec& spec, double hz) : spec_(spec), pacer_(spec), hz_(hz) {}

    bool read(uint8_t* data, size_t size) override {
        const size_t frame = static_cast<size_t>(spec_.frame_bytes());
        // The phase follows from the running frame count, so a tone goes on unbroken from one read
        // to the next.
        for (size_t at = 0; at + frame <= size; at += frame, ++frames_) {
            const double value = hz_ == 0 ? 0 : 0.5 * std::sin(2 * std::numbers::pi * hz_ * frames_ / spec_.rate);
            for (int c = 0; c < spec_.channels; ++c) {
                put_sample(data + at + static_cast<size_t>(c * spec_.bits / 8), value);
            }
        }
        // Bytes beyond the last whole frame are zeroed. For 16-bit stereo a read of 10 bytes gets
        // two frames of 4 and 2 zero bytes.
        std::memset(data + size / frame * frame, 0, size % frame);
        pacer_.take(size);
        return true;
    }

private:
    void put_sample(uint8_t* to, double value) const {
        // 8-bit samples are unsigned around 128: 0 gives 128 and 0.5 gives 192.
        if (spec_.bits == 8) {
            *to = static_cast<uint8_t>(std::lround(128 + value * 127));
            return;
        }
        // The step through int16_t keeps the two's complement pattern of negative values: -0.5
        // becomes -16384, stored as 00 C0.
        const auto sample = static_cast<uint16_t>(static_cast<int16_t>(std::lround(value * 32767)));
        to[0] = static_cast<uint8_t>(sample & 0xFF);
        to[1] = static_cast<uint8_t>(sample >> 8);
    }

    pcm_spec spec_;
    pacer pacer_;
    double hz_;
    uint64_t frames_ = 0;
};

// Read afresh on each call, so a change of the variable takes effect without a new backend. Unset
// and empty both mean there is no WAV sink.
std::string wav_sink_path() {
    const char* path = std::getenv(wav_sink_variable);
    return path != nullptr ? std::string(path) : std::string();
}

class virtual_backend final : public backend {
public:
    const char* kind() const override { return "virtual"; }

    std::vector<device_entry> sinks() override {
        std::vector<device_entry> list{{null_sink_name, "Null Output", false}};
        if (!wav_sink_path().empty()) {
            list.push_back({wav_sink_name, "WAV File", false});
        }
        return list;
    }

    std::string default_sink() override { return null_sink_name; }

    std::vector<device_entry> sources() override {
        return {{monitor_name, "Monitor of Null Output", true},
                {tone_440_name, "Tone 440 Hz", false},
                {tone_1000_name, "Tone 1000 Hz", false}};
    }

    std::string loopback_source() override { return monitor_name; }

    // An empty name selects the null sink. The WAV path is fetched once, so the check and the
    // opening use the same value. A bad format, an unknown name or a file that cannot be opened
    // gives null.
    std::unique_ptr<playback_endpoint> open_playback(const std::string& sink, const pcm_spec& spec) override {
        if (!spec.valid()) {
            return nullptr;
        }
        if (sink.empty() || sink == null_sink_name) {
            return std::make_unique<virtual_playback>(spec, nullptr);
        }
        const std::string path = wav_sink_path();
        if (sink != wav_sink_name || path.empty()) {
            return nullptr;
        }
        auto file = std::make_unique<wav_file>(path, spec);
        if (!file->ok()) {
            return nullptr;
        }
        return std::make_unique<virtual_playback>(spec, std::move(file));
    }

    // An empty name selects the monitor, which delivers silence here: sound played to the null
    // sink is not passed on to it.
    std::unique_ptr<capture_endpoint> open_capture(const std::string& source, const pcm_spec& spec) override {
        if (!spec.valid()) {
            return nullptr;
        }
        if (source.empty() || source == monitor_name) {
            return std::make_unique<virtual_capture>(spec, 0);
        }
        if (source == tone_440_name || source == tone_1000_name) {
            return std::make_unique<virtual_capture>(spec, source == tone_440_name ? 440 : 1000);
        }
        return nullptr;
    }
};

// Function-local statics are built on first use, so callers running during static initialisation
// find them ready. Hold this lock while touching chosen_backend().
std::mutex& backend_lock() {
    static std::mutex lock;
    return lock;
}

std::shared_ptr<backend>& chosen_backend() {
    static std::shared_ptr<backend> chosen;
    return chosen;
}

}  // namespace

std::shared_ptr<backend> make_virtual_backend() { return std::make_shared<virtual_backend>(); }

// Probes for PulseAudio once and keeps the result; a server that appears later is not noticed
// until set_backend(nullptr) clears the choice. The lock is held during the probe, so two threads
// cannot each make a backend. It is not recursive: make_pulse_backend must not call back into
// here.
std::shared_ptr<backend> current_backend() {
    std::lock_guard<std::mutex> hold(backend_lock());
    auto& chosen = chosen_backend();
    if (chosen == nullptr) {
        chosen = make_pulse_backend();
    }
    if (chosen == nullptr) {
        chosen = make_virtual_backend();
    }
    return chosen;
}

// Null makes the next current_backend call choose again. Code still holding the earlier shared_ptr
// keeps using that backend.
void set_backend(std::shared_ptr<backend> replacement) {
    std::lock_guard<std::mutex> hold(backend_lock());
    chosen_backend() = std::move(replacement);
}

}  // namespace platform::audio
