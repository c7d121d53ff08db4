// A sound channel: one device direction (record or playback) that the audio device worker reads
// fixed-size blocks from or writes them to. Channels wait for their data themselves, which paces
// the worker.
#pragma once

#include <atomic>
#include <cstdint>

#include "zandrelle/base/if_unknow.h"

namespace zorv::devices {

// The DirectShow references of an open video capture through which an audio capture of the same
// device joins its graph (defined by the video capture).
struct capture_graph_link;

class ifsound_channel : public virtual if_unknow {
public:
    enum direction_code : int { record = 0, playback = 1 };

    int AddRef() override;
    int Release() override;
    // Stores the channel itself (one reference added) whatever the id; -1 for a null argument.
    int query(const char* id, if_unknow** out) override;

    // True when the device is open. The name may be null or empty (the default device).
    virtual bool init(const char* device, capture_graph_link* link, int channels, int samplerate, int bits) = 0;
    virtual bool start() = 0;
    virtual void pause() = 0;
    virtual void stop() = 0;
    // The first call fixes the block size (bytes) and count; later calls change nothing.
    virtual void set_buffer(int block_size, int block_count);
    // True when the block was accepted.
    virtual bool write(const void* data, int length) = 0;
    // True when the buffer was filled; *stamp the block's stamp in milliseconds.
    virtual bool read(void* buffer, int size, int64_t* stamp) = 0;

    int direction() const { return direction_; }
    int block_size() const { return block_size_; }
    int block_count() const { return block_count_; }
    int references() const { return references_.load(); }

protected:
    explicit ifsound_channel(int direction) : direction_(direction) {}
    ~ifsound_channel() override = default;

    const int direction_;
    int block_size_ = 0;
    int block_count_ = 0;

private:
    std::atomic<int> references_{1};
};

// What the worker hands every block to (capture) or asks to fill it (playback).
class ifaudio_callback {
public:
    virtual ~ifaudio_callback() = default;
    virtual int on_audio(void* buffer, int length, int64_t stamp, int reserved) = 0;
};

}  // namespace zorv::devices
