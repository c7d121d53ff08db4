// The handles of open devices and their reader threads. A handle owns its input, its packet, its
// info block and (a camera) its picture; its reader thread reads packets until it is told to stop,
// polling every millisecond while the input has none.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "pellucor/device_inputs.h"
#include "pellucor/frame_copy.h"
#include "pellucor/include/pellucor.h"

struct AVFormatContext;
struct AVPacket;

namespace pellucor {

class capture_handle {
public:
    // Every handle stops its reader in its own destructor, before its members go.
    virtual ~capture_handle();
    capture_handle(const capture_handle&) = delete;
    capture_handle& operator=(const capture_handle&) = delete;

    // Starts the reader and returns once it runs; a second start, or a thread that cannot be
    // made, changes nothing.
    void start();
    // Ends and joins the reader (when started).
    void stop();
    bool running() const { return running_.load(); }

protected:
    capture_handle(AVFormatContext* input, media_callback callback, void* user, bool flip_rows);
    virtual void deliver(AVPacket* packet) = 0;

    int64_t stamp_of(const AVPacket* packet);

    AVFormatContext* input_;
    media_callback callback_;
    void* user_;
    bool flip_rows_;

private:
    void read_packets();

    AVPacket* packet_ = nullptr;
    stamp_clock clock_;
    std::atomic<bool> running_{false};
    std::thread reader_;
    std::mutex started_lock_;
    std::condition_variable started_signal_;
    bool started_ = false;
};

// Opens the input; null (with the failure text on the standard output) when it cannot be opened.
AVFormatContext* open_input(const device_input& input);
void report_open_failure();

}  // namespace pellucor

struct VideoDevice final : pellucor::capture_handle {
    VideoDevice(AVFormatContext* input, int width, int height, pellucor::pixel_choice pixels, media_callback callback,
                void* user, bool flip_rows);
    ~VideoDevice() override;

    av_picture* picture() { return &picture_; }

private:
    void deliver(AVPacket* packet) override;

    zorv_word info_[VIDEO_FRAME_INFO_WORDS];
    av_picture picture_;
    int line_size_;
};

struct AudioDevice final : pellucor::capture_handle {
    AudioDevice(AVFormatContext* input, int channels, int sample_rate, media_callback callback, void* user);
    ~AudioDevice() override;

private:
    void deliver(AVPacket* packet) override;
    void deliver_block(const uint8_t* block);

    zorv_word info_[AUDIO_FRAME_INFO_WORDS];
    size_t block_bytes_;  // 20 ms
    int frame_bytes_;
    int sample_rate_;
    std::vector<uint8_t> pending_;  // bytes of the next block
    int64_t base_ms_ = 0;           // stamp of the first sample since the last resync
    int64_t frames_since_base_ = 0;
    bool placed_ = false;
};
