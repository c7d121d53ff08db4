// The playback channel over DirectSound: one looping secondary buffer split into equal blocks with
// a notification event at the last byte of each. The first three writes fill blocks 0-2 and start
// the buffer; every later write waits (at most 500 ms) for the end of the next block in ring order
// and refills it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/audio/dsound.h"
#include "platform/window/window.h"
#include "zandrelle/devices/sound/ifsound_channel.h"

namespace zorv::devices {

class dsound_channel final : public ifsound_channel {
public:
    static constexpr int prefill_blocks = 3;
    static constexpr uint32_t write_wait_ms = 500;

    // Direction 1 gets its hidden window; any other direction has none, so its set-up fails.
    explicit dsound_channel(int direction);

    bool init(const char* device, capture_graph_link* link, int channels, int samplerate, int bits) override;
    bool start() override { return true; }
    void pause() override {}
    void stop() override {}
    void set_buffer(int block_size, int block_count) override;
    bool write(const void* data, int length) override;
    bool read(void*, int, int64_t*) override { return false; }

    // The device whose description is `name` exactly, the last one when several share it; nullopt
    // inside the result for the default device. No value when none matches.
    static std::optional<std::optional<platform::audio::GUID>> GetAudioDeviceGUID(const char* name);

    bool started() const { return started_; }

private:
    ~dsound_channel() override;

    bool open(const char* device, const platform::audio::WAVEFORMATEX& format);
    bool create_objects();
    bool create_secondary();
    bool clear_buffer();
    bool create_notifications();
    // The offset of the block this write fills, or -1 after a failed wait.
    int64_t next_offset();
    bool copy_block(uint32_t offset, const void* data, int length);
    void close();
    static bool enum_callback(const platform::audio::GUID* guid, const char* description, const char* module,
                              void* context);

    platform::window::handle window_ = platform::window::no_window;
    bool opened_ = false;  // set up completely
    int prefill_ = 0;
    bool started_ = false;
    uint32_t total_size_ = 0;
    uint32_t position_ = 0;
    int next_block_ = 0;
    platform::audio::WAVEFORMATEX format_{};
    std::vector<platform::audio::event_handle> events_;
    std::vector<platform::audio::DSBPOSITIONNOTIFY> notifications_;
    std::optional<platform::audio::GUID> device_;  // none: the default device
    platform::audio::IDirectSound8* sound_ = nullptr;
    platform::audio::IDirectSoundBuffer8* buffer_ = nullptr;
};

}  // namespace zorv::devices
