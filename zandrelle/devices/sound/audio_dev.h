// The audio device worker: one sound channel driven by one thread at the highest priority. In the
// record direction it reads blocks from the channel and hands each, with its stamp, to every
// registered callback; in the playback direction it lets every callback fill a block and writes it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "zandrelle/base/threads.h"
#include "zandrelle/devices/sound/ifsound_channel.h"

namespace zorv::devices {

class audio_dev final : public virtual if_unknow {
public:
    static constexpr const char* interface_id = "{03067991-16F8-4FD2-A5E7-9D9E039E5687}";
    static constexpr int default_block_count = 4;
    static constexpr int default_block_size = 960;

    // Makes the channel of a direction (null when there is none); the device holds its reference.
    using channel_factory = std::function<ifsound_channel*(int direction)>;

    // The channels of the library: DirectSound playback for every direction but 0.
    audio_dev();
    explicit audio_dev(channel_factory factory);

    int AddRef() override;
    int Release() override;
    // 1 and the device (one reference added) for interface_id in any letter case; -2 and null for
    // another id; -1 for a null argument.
    int query(const char* id, if_unknow** out) override;

    void set_buffer(int block_size, int block_count);
    // Listed once, without a reference; never removed.
    void add_callback(ifaudio_callback* callback);

    // True when the channel is initialised and started and the worker runs. Every open, failed or
    // not, is matched by one stop.
    bool open(const char* device, capture_graph_link* link, int direction, int channels, int samplerate, int bits);
    // The last stop of the opens ends the worker and stops the channel; each stop drops one
    // channel reference.
    void stop();

    // The size, or -1 on failure or without a channel.
    int read(void* buffer, int size, int64_t* stamp);
    // The size, or 0 on failure or without a channel.
    int write(const void* data, int size);

    bool running() const { return running_.load(); }
    int open_count() const;

    static ifsound_channel* make_library_channel(int direction);

private:
    ~audio_dev() override;

    bool take_channel(int direction);
    bool start_worker(int direction);
    void end_worker();
    void mix(void* buffer, int size);
    void deliver(void* buffer, int length, int64_t stamp);
    void playback();
    void record();
    static void worker_routine(void* device, std::atomic<unsigned>* flags, int direction);

    std::atomic<int> life_{1};
    channel_factory factory_;
    mutable tmc_mutex_type control_;  // open and stop
    ifsound_channel* channel_ = nullptr;
    int opens_ = 0;
    std::vector<uint8_t> block_;
    int block_count_ = default_block_count;
    int block_size_ = default_block_size;
    tmc_mutex_type mutex_;  // the callback list
    std::vector<ifaudio_callback*> callbacks_;
    std::atomic<bool> running_{false};
    std::unique_ptr<tmc_thread_type> worker_;
};

}  // namespace zorv::devices
