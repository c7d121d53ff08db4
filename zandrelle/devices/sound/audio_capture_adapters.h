// What sits between the audio exports and the audio device worker: renderers (objects that take
// rendered PCM blocks and operations), the capture source that hands the worker's blocks to its
// renderers, the capture handle that hands them to the caller's callback, and the playback sink
// that keeps the caller's PCM in a ring for the playback worker.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "zandrelle/base/pcm_buffer.h"
#include "zandrelle/base/threads.h"
#include "zandrelle/devices/sound/ifsound_channel.h"
#include "zorv.h"

namespace zorv::devices {

class audio_dev;

// The format of the blocks that follow a configure operation.
struct audio_format_record {
    int32_t channels;
    int32_t samplerate;
    int32_t bits;
};

// Bytes of one block: 30 ms of 16-bit PCM (40 ms at rates that are no multiple of 8000 Hz) for one
// or two channels, by the table of the rate shifted left by the channel count.
int audio_block_size(int samplerate, int channels);
// The formats the exports open: 1 or 2 channels at a rate above 0.
bool audio_format_accepted(int channels, int samplerate);

class ifrender : public virtual if_unknow {
public:
    enum op_code : int { op_data = 0, op_close = 2, op_configure = 3, op_above_threshold = 4 };

    virtual int render(int op, int count, int length, void* data) = 0;

    // Lists a renderer with one reference of its own.
    void attach(ifrender* renderer);
    // Blocks rendered to this object so far.
    int delivered() const { return delivered_; }
    void count_delivered() { ++delivered_; }

protected:
    ~ifrender() override;
    // Releases every listed renderer.
    void release_renderers();

    std::vector<ifrender*> renderers_;

private:
    int delivered_ = 0;
};

// The reference count and query the three renderers share: a count of 1 at construction, the object
// itself for any identifier.
class counted_render : public ifrender {
public:
    int AddRef() override;
    int Release() override;
    int query(const char* id, if_unknow** out) override;
    int references() const { return references_.load(); }

protected:
    counted_render() = default;
    ~counted_render() override = default;

private:
    std::atomic<int> references_{1};
};

// Opens an audio device for recording and renders every block it records to its renderers,
// preceded by a configure at the first block each renderer gets.
class audio_source final : public counted_render, public ifaudio_callback {
public:
    audio_source();

    int render(int, int, int, void*) override { return -1; }
    int on_audio(void* buffer, int length, int64_t stamp, int reserved) override;

    // False when the device did not open; the device stays for stop_device and the destructor.
    // A block size of 0 takes the table's.
    bool open(int channels, int samplerate, int bits, const char* device, capture_graph_link* link, int block_size);
    void stop_device();

    int64_t current_stamp() const { return current_stamp_; }
    int block_size() const { return block_size_; }

private:
    ~audio_source() override;

    audio_dev* device_ = nullptr;
    int block_size_ = 0;
    int64_t current_stamp_ = 0;
    audio_format_record format_{};
};

// The capture handle: every block goes to the caller's callback as type 1 with an audio_frame_info.
class myAudioCap final : public counted_render {
public:
    myAudioCap(media_callback callback, void* user);

    int render(int op, int count, int length, void* data) override;

    // The source the handle holds (its one reference), or null.
    audio_source* source() const { return source_; }
    void set_source(audio_source* source) { source_ = source; }
    // Stops the source's device, then releases the source.
    void close_source();

private:
    ~myAudioCap() override;

    media_callback callback_;
    void* user_;
    audio_source* source_ = nullptr;
    zorv_word info_[AUDIO_FRAME_INFO_WORDS] = {};
    int64_t basestamp_ = -1;
    uint64_t basetimer_ = 0;
};

// The playback handle: the caller's PCM in a ring, given block by block to the playback worker
// once the threshold is buffered, silence while it buffers.
class audio_sink final : public counted_render, public ifaudio_callback {
public:
    static constexpr int initial_threshold = 9600;
    static constexpr unsigned full_sleep_ms = 10;

    audio_sink();

    // 0 queue (count 1): 0, 1 when the caller should slow down, -1 without a device; 2 close;
    // 3 configure (count 1, a format record): opens the device once, -1 for another count or when
    // it failed; 4: 1 (after 10 ms) while more than the threshold is buffered, else 0.
    int render(int op, int count, int length, void* data) override;
    int on_audio(void* buffer, int length, int64_t stamp, int reserved) override;

    // Sizes of 0 are computed; false when the device did not open (no device is kept then).
    bool open(int channels, int samplerate, int bits, int pcmunit, int threshold, int buffersize, const char* device);

    bool has_device() const { return device_ != nullptr; }
    bool buffering() const { return buffering_.load(); }
    int pcmunit() const { return pcmunit_; }
    int pcm_threshold() const { return pcm_threshold_; }
    int pcm_buffersize() const { return pcm_buffersize_; }

private:
    ~audio_sink() override;

    int queue(const uint8_t* data, int length);
    int above_threshold();
    void release_device();

    audio_dev* device_ = nullptr;
    int pcmunit_ = 0;
    int pcm_threshold_ = initial_threshold;
    int pcm_buffersize_ = 0;
    std::atomic<bool> buffering_{true};
    pcm_buffer ring_;
    tmc_mutex_type mutex_;  // the ring and every change of the buffering flag
};

}  // namespace zorv::devices
