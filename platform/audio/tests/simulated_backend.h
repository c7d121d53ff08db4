// A sound system for tests whose playback device takes bytes only when the test says so, so a
// buffer's play cursor moves exactly as far as the test lets it.
#pragma once

#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>

#include "platform/audio/backend.h"

namespace platform::audio::testing {

// Must be owned by a shared_ptr, because open_playback calls shared_from_this. One lock guards the
// credit, the free-run flag, the recorded bytes and the last opening's sink and format.
class simulated_backend final : public backend, public std::enable_shared_from_this<simulated_backend> {
public:
    explicit simulated_backend(std::vector<device_entry> sinks, std::string default_sink = "")
        : sinks_(std::move(sinks)), default_sink_(std::move(default_sink)) {}

    const char* kind() const override { return "simulated"; }
    std::vector<device_entry> sinks() override { return sinks_; }
    std::string default_sink() override { return default_sink_; }
    std::vector<device_entry> sources() override { return {}; }
    std::string loopback_source() override { return {}; }

    // Accepts whatever sink and format it is given and remembers just the latest pair. Endpoints
    // opened on one backend share its credit and its record of bytes.
    std::unique_ptr<playback_endpoint> open_playback(const std::string& sink, const pcm_spec& spec) override {
        std::lock_guard<std::mutex> hold(lock_);
        opened_sink_ = sink;
        spec_ = spec;
        return std::make_unique<endpoint>(shared_from_this());
    }
    std::unique_ptr<capture_endpoint> open_capture(const std::string&, const pcm_spec&) override { return nullptr; }

    // Lets the device take `bytes` more.
    void give(size_t bytes) {
        {
            std::lock_guard<std::mutex> hold(lock_);
            credit_ += bytes;
        }
        // Wakes each waiting writer, since writers may wait for different sizes and the new credit
        // may cover one but not another.
        changed_.notify_all();
    }
    // From now on the device takes everything at once.
    void free_run() {
        {
            std::lock_guard<std::mutex> hold(lock_);
            free_run_ = true;
        }
        changed_.notify_all();
    }
    // Returns a copy made under the lock, so a test can inspect it while a writer goes on
    // appending.
    std::vector<uint8_t> taken() {
        std::lock_guard<std::mutex> hold(lock_);
        return taken_;
    }
    size_t taken_size() {
        std::lock_guard<std::mutex> hold(lock_);
        return taken_.size();
    }
    std::string opened_sink() {
        std::lock_guard<std::mutex> hold(lock_);
        return opened_sink_;
    }
    pcm_spec opened_spec() {
        std::lock_guard<std::mutex> hold(lock_);
        return spec_;
    }

private:
    class endpoint final : public playback_endpoint {
    public:
        explicit endpoint(std::shared_ptr<simulated_backend> owner) : owner_(std::move(owner)) {}
        bool write(const uint8_t* data, size_t size) override { return owner_->take(data, size); }

    private:
        // Keeps the backend, and with it the lock and condition variable a writer may be waiting
        // on, alive as long as the endpoint.
        std::shared_ptr<simulated_backend> owner_;
    };

    // Blocks until the credit covers the whole block; a block is not split. With a credit of 100,
    // a write of 80 passes and leaves 20, and the next write of 80 waits until give(60) or more.
    // In free run the credit is neither checked nor spent.
    bool take(const uint8_t* data, size_t size) {
        std::unique_lock<std::mutex> hold(lock_);
        changed_.wait(hold, [&] { return free_run_ || credit_ >= size; });
        if (!free_run_) {
            credit_ -= size;
        }
        taken_.insert(taken_.end(), data, data + size);
        return true;
    }

    std::vector<device_entry> sinks_;
    std::string default_sink_;
    std::mutex lock_;
    std::condition_variable changed_;
    size_t credit_ = 0;
    bool free_run_ = false;
    std::vector<uint8_t> taken_;
    std::string opened_sink_;
    pcm_spec spec_;
};

}  // namespace platform::audio::testing
