// The record channel of the audio device worker: PCM captured from a sound input through a capture
// graph of the device's source filter and the library's own sink filter, handed out in blocks.
// The graph is the capture's own, or that of an open video capture of the same device (a capture
// card's sound), joined through the video capture's graph link.
#pragma once

#include <cstdint>

#include "platform/dshow/dshow.h"
#include "zandrelle/base/pcm_buffer.h"
#include "zandrelle/devices/capture_graph_link.h"
#include "zandrelle/devices/capture_sink.h"
#include "zandrelle/devices/sound/ifsound_channel.h"

namespace zorv::devices {

class daudio_capture final : public ifsound_channel {
public:
    // How long a read waits for the next sample.
    static constexpr unsigned sample_wait_ms = 500;
    static constexpr int max_matching_types = 32;

    explicit daudio_capture(int direction);

    void set_buffer(int block_size, int block_count) override;
    // With a link, its references are taken over (the record is left empty) and the device is the
    // link's; without one, the named sound input (the last one for a null or empty name).
    bool init(const char* device, capture_graph_link* link, int channels, int samplerate, int bits) override;
    // True at once with a link: the video capture runs the shared graph.
    bool start() override;
    void pause() override {}
    void stop() override;
    bool write(const void*, int) override { return false; }
    // Exactly `size` bytes, the oldest held, and the stamp of the latest sample taken in. True at
    // once for 0 bytes; false at once for more than the ring holds, and when a wait for a sample
    // brings none (what the ring holds stays for the next read).
    bool read(void* buffer, int size, int64_t* stamp) override;

    bool predefined() const { return predefined_; }
    unsigned ring_size() const { return ring_.capacity; }
    dshow_capturefilter* sink_filter() const { return sink_; }

    // The format init asks the device for.
    static WAVEFORMATEX wanted_format(int channels, int samplerate, int bits);

private:
    ~daudio_capture() override;

    bool open_device(const char* name);
    bool find_source(const char* name);
    bool build_graph();
    bool connect_sink(const AM_MEDIA_TYPE* types, int count);
    void route_crossbar_audio();
    void release_graph();

    ICaptureGraphBuilder2* builder_ = nullptr;
    IGraphBuilder* graph_ = nullptr;
    IMediaControl* control_ = nullptr;
    IBaseFilter* source_ = nullptr;
    dshow_capturefilter* sink_ = nullptr;
    crossbar_route_list* routes_ = nullptr;  // the link's, for the audio pins of its hops
    bool predefined_ = false;
    int64_t last_stamp_ = 0;
    WAVEFORMATEX format_{};
    pcm_buffer ring_;
};

// The channel of a direction: this capture for record, DirectSound playback otherwise.
ifsound_channel* make_sound_channel(int direction);

}  // namespace zorv::devices
