/*
 * Runs one sound channel from one worker thread and lets several opens share both. An open makes
 * the channel on first use or adds a reference to it, initialises and starts it, then starts the
 * worker, whose direction picks the playback or the record loop. Those loops reach the channel
 * through read and write, and the callbacks through mix and deliver. control_ guards the open
 * count, the buffer sizes and the set-up, while mutex_ guards the callback list. The worker uses
 * the channel without control_, so stop ends the worker before it stops the channel.
 */
#include "zandrelle/devices/sound/audio_dev.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <new>
#include <string>

#include "platform/clock/clock.h"
#include "zandrelle/base/trace.h"
#include "zandrelle/devices/sound/dsound_channel.h"

namespace zorv::devices {

namespace {

constexpr int worker_priority = 15;
constexpr unsigned retry_sleep_ms = 20;

class held {
public:
    explicit held(tmc_mutex_type& mutex) : mutex_(mutex) { mutex_.lock(); }
    ~held() { mutex_.unlock(); }
    held(const held&) = delete;
    held& operator=(const held&) = delete;

private:
    tmc_mutex_type& mutex_;
};

bool same_id(const char* id) {
    std::string upper(id);
    // Only the argument is folded, because interface_id is already in upper case. The unsigned
    // char parameter keeps negative char values away from toupper, which is undefined for them.
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return upper == audio_dev::interface_id;
}

}  // namespace

ifsound_channel* audio_dev::make_library_channel(int direction) {
    if (direction == ifsound_channel::record) {
        trace::prefixed(trace::detail, "audio_dev::open::no record channel");
        return nullptr;
    }
    // A failed allocation gives null instead of an exception, and take_channel turns that into a
    // failed open.
    return new (std::nothrow) dsound_channel(direction);
}

audio_dev::audio_dev() : audio_dev(make_library_channel) {}

audio_dev::audio_dev(channel_factory factory) : factory_(std::move(factory)) {
    trace::block lifetime(trace::lifecycle, "new audio_dev {");
}

audio_dev::~audio_dev() {
    trace::block lifetime(trace::lifecycle, "del audio_dev {");
    if (worker_ != nullptr) {
        end_worker();
    }
}

int audio_dev::AddRef() { return ++life_; }

int audio_dev::Release() {
    // The count is kept in a local because life_ no longer exists once the object has deleted
    // itself.
    const int left = --life_;
    if (left == 0) {
        delete this;
    }
    return left;
}

int audio_dev::query(const char* id, if_unknow** out) {
    if (id == nullptr || out == nullptr) {
        return -1;
    }
    if (!same_id(id)) {
        *out = nullptr;
        return -2;
    }
    AddRef();
    *out = this;
    return 1;
}

void audio_dev::set_buffer(int block_size, int block_count) {
    held hold(control_);
    // New sizes reach the channel only when take_channel makes one, and the worker's block only
    // when start_worker runs.
    block_size_ = block_size;
    block_count_ = block_count;
}

void audio_dev::add_callback(ifaudio_callback* callback) {
    held hold(mutex_);
    if (std::find(callbacks_.begin(), callbacks_.end(), callback) == callbacks_.end()) {
        callbacks_.push_back(callback);
    }
}

int audio_dev::open_count() const {
    held hold(control_);
    return opens_;
}

bool audio_dev::take_channel(int direction) {
    // A later open shares the channel, so the factory is not asked again. The reference added here
    // is the one its stop drops.
    if (channel_ != nullptr) {
        channel_->AddRef();
        return true;
    }
    channel_ = factory_(direction);
    if (channel_ == nullptr) {
        return false;
    }
    // The channel derives its buffers from these sizes during init, so they have to be set first.
    channel_->set_buffer(block_size_, block_count_);
    return true;
}

bool audio_dev::open(const char* device, capture_graph_link* link, int direction, int channels, int samplerate,
                     int bits) {
    held hold(control_);
    if (!take_channel(direction)) {
        return false;
    }
    // Counted before init and start, so that the stop after a failure in either one takes back
    // this open.
    ++opens_;
    if (!channel_->init(device, link, channels, samplerate, bits) || !channel_->start()) {
        return false;
    }
    // A worker that already runs is kept, with the direction it was started in.
    return worker_ != nullptr || start_worker(direction);
}

bool audio_dev::start_worker(int direction) {
    if (block_size_ <= 0) {
        return false;
    }
    block_.assign(static_cast<size_t>(block_size_), 0);
    // Set before the thread exists, because the loops test it at once and a worker that saw false
    // would return immediately.
    running_ = true;
    try {
        worker_ = std::make_unique<tmc_thread_type>(worker_routine, this, direction, worker_priority, 0, -1);
    } catch (const std::exception&) {
        running_ = false;
        block_.clear();
        return false;
    }
    return true;
}

void audio_dev::end_worker() {
    trace::block joining(trace::detail, "del audio_dev::th {");
    // The flag goes down before the thread object is destroyed, so the loop finds it false at its
    // next turn and returns.
    running_ = false;
    worker_.reset();
}

void audio_dev::stop() {
    held hold(control_);
    trace::prefixed(trace::detail, "audio_dev::stop::life=%d", life_.load());
    if (opens_ > 0) {
        --opens_;
    }
    // With two opens, the first stop brings the count to 1 and only drops a reference; the second
    // brings it to 0 and shuts the worker and the channel down.
    if (opens_ == 0) {
        if (worker_ != nullptr) {
            end_worker();
        }
        if (channel_ != nullptr) {
            channel_->stop();
        }
    }
    if (channel_ != nullptr && channel_->Release() == 0) {
        channel_ = nullptr;
    }
}

int audio_dev::read(void* buffer, int size, int64_t* stamp) {
    if (channel_ == nullptr || !channel_->read(buffer, size, stamp)) {
        return -1;
    }
    return size;
}

int audio_dev::write(const void* data, int size) {
    if (channel_ == nullptr || !channel_->write(data, size)) {
        return 0;
    }
    return size;
}

void audio_dev::mix(void* buffer, int size) {
    held hold(mutex_);
    // The callbacks get the same buffer one after another in the order they were added, so each
    // finds what the earlier ones left in it.
    for (ifaudio_callback* callback : callbacks_) {
        callback->on_audio(buffer, size, 0, 0);
    }
}

void audio_dev::deliver(void* buffer, int length, int64_t stamp) {
    held hold(mutex_);
    for (ifaudio_callback* callback : callbacks_) {
        callback->on_audio(buffer, length, stamp, 0);
    }
}

void audio_dev::playback() {
    const int size = static_cast<int>(block_.size());
    while (running_) {
        // Cleared every turn, so the callbacks never mix into the samples of the previous block.
        std::fill(block_.begin(), block_.end(), 0);
        mix(block_.data(), size);
        if (write(block_.data(), size) == 0) {
            trace::prefixed(trace::detail, "[audio_dev::playback BLOCK]");
            // A successful write goes straight on to the next block; only a failed one sleeps,
            // which keeps the loop from spinning on a channel that refuses data.
            platform::sleep_ms(retry_sleep_ms);
        }
    }
}

void audio_dev::record() {
    const int size = static_cast<int>(block_.size());
    while (running_) {
        std::fill(block_.begin(), block_.end(), 0);
        int64_t stamp = 0;
        const int n = read(block_.data(), size, &stamp);
        if (n > 0) {
            deliver(block_.data(), n, stamp);
        } else if (n < 0) {
            // Sleeps only on failure; a result of 0 is neither delivered nor delayed.
            platform::sleep_ms(retry_sleep_ms);
        }
    }
}

void audio_dev::worker_routine(void* device, std::atomic<unsigned>*, int direction) {
    auto* self = static_cast<audio_dev*>(device);
    if (direction == ifsound_channel::playback) {
        self->playback();
    } else {
        self->record();
    }
}

}  // namespace zorv::devices
