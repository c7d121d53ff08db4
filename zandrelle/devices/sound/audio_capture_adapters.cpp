/*
 * Moves PCM blocks between audio devices and the users of the capture and playback handles. On
 * capture, the device calls audio_source::on_audio, which configures each attached renderer before
 * its first block and then renders the block; myAudioCap passes it to the user's callback. On
 * playback, audio_sink::render queues PCM in a ring and audio_sink::on_audio drains it for the
 * device, with one mutex guarding the ring between the two. Source and capture handle hold counted
 * references to each other, so close_source has to run before the handle's last Release.
 */
#include "zandrelle/devices/sound/audio_capture_adapters.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>

#include "platform/clock/clock.h"
#include "zandrelle/base/trace.h"
#include "zandrelle/codec/pcm_ring.h"
#include "zandrelle/devices/sound/audio_dev.h"
#include "zandrelle/devices/sound/daudio_capture.h"

namespace zorv::devices {

namespace {

constexpr int blocks_per_device = 4;
constexpr int threshold_blocks = 8;
constexpr int ring_thresholds = 4;

struct rate_value {
    int samplerate;
    int value;
};

constexpr rate_value block_values[] = {{8000, 240},  {11025, 441}, {16000, 480}, {22050, 882},
                                       {24000, 720}, {32000, 960}, {48000, 1440}};
constexpr int other_rate_value = 1764;

// The lock of a tmc_mutex_type for a scope.
class held {
public:
    explicit held(tmc_mutex_type& mutex) : mutex_(mutex) { mutex_.lock(); }
    ~held() { mutex_.unlock(); }
    held(const held&) = delete;
    held& operator=(const held&) = delete;

private:
    tmc_mutex_type& mutex_;
};

// Ends an open device: its last stop, then its reference.
void stop_and_release(audio_dev*& device) {
    if (device == nullptr) {
        return;
    }
    device->stop();
    device->Release();
    device = nullptr;
}

}  // namespace

// The values are samples per block, and the shift turns them into bytes of 16-bit PCM: 16000 Hz
// mono gives 480 << 1 = 960 bytes, stereo 480 << 2 = 1920, both 30 ms. 44100 Hz is not in the
// table and takes 1764, in mono 3528 bytes or 40 ms. The shift matches the frame size for 1 or 2
// channels only, the range audio_format_accepted allows.
int audio_block_size(int samplerate, int channels) {
    int value = other_rate_value;
    for (const rate_value& entry : block_values) {
        if (entry.samplerate == samplerate) {
            value = entry.value;
        }
    }
    return value << channels;
}

bool audio_format_accepted(int channels, int samplerate) { return channels >= 1 && channels <= 2 && samplerate > 0; }

// ifrender

ifrender::~ifrender() { release_renderers(); }

void ifrender::attach(ifrender* renderer) {
    if (renderer == nullptr) {
        return;
    }
    renderer->AddRef();
    renderers_.push_back(renderer);
}

void ifrender::release_renderers() {
    std::vector<ifrender*> listed;
    // The list is emptied before the releases, so a Release that deletes a renderer cannot meet a
    // half-released list, and a second call, as from the base destructor after a derived one,
    // finds nothing.
    listed.swap(renderers_);
    for (ifrender* renderer : listed) {
        renderer->Release();
    }
}

int counted_render::AddRef() { return ++references_; }

int counted_render::Release() {
    const int left = --references_;
    if (left == 0) {
        delete this;
    }
    return left;
}

int counted_render::query(const char* id, if_unknow** out) {
    if (id == nullptr || out == nullptr) {
        return -1;
    }
    AddRef();
    *out = this;
    return 1;
}

// audio_source

audio_source::audio_source() {
    trace::open_block(trace::detail, "new audio_source {");
    trace::close_block(trace::detail, "}");
}

audio_source::~audio_source() {
    trace::open_block(trace::detail, "del audio_source {");
    stop_and_release(device_);
    release_renderers();
    trace::close_block(trace::detail, "}");
}

bool audio_source::open(int channels, int samplerate, int bits, const char* device, capture_graph_link* link,
                        int block_size) {
    if (device_ != nullptr) {
        return true;
    }
    // Format, callback and block size are set before the device opens, because on_audio hands
    // block_size_ and format_ to the renderers with the first block.
    format_ = {channels, samplerate, bits};
    device_ = new (std::nothrow) audio_dev(make_sound_channel);
    if (device_ == nullptr) {
        return false;
    }
    device_->add_callback(this);
    block_size_ = block_size != 0 ? block_size : audio_block_size(samplerate, channels);
    device_->set_buffer(block_size_, blocks_per_device);
    return device_->open(device, link, ifsound_channel::record, channels, samplerate, bits);
}

void audio_source::stop_device() {
    if (device_ != nullptr) {
        device_->stop();
    }
}

int audio_source::on_audio(void* buffer, int length, int64_t stamp, int) {
    for (ifrender* renderer : renderers_) {
        renderer->AddRef();
        if (renderer->delivered() == 0) {
            renderer->render(op_configure, 1, block_size_, &format_);
        }
        renderer->count_delivered();
        // render has no stamp argument, so the stamp is left here for myAudioCap::render to fetch
        // through current_stamp during the call.
        current_stamp_ = stamp;
        renderer->render(op_data, 1, length, buffer);
        renderer->Release();
    }
    return length;
}

// myAudioCap

myAudioCap::myAudioCap(media_callback callback, void* user) : callback_(callback), user_(user) {
    trace::open_block(trace::detail, "new myAudioCap {");
    trace::close_block(trace::detail, "}");
}

myAudioCap::~myAudioCap() {
    trace::open_block(trace::detail, "del myAudioCap {");
    close_source();
    trace::close_block(trace::detail, "}");
}

void myAudioCap::close_source() {
    if (source_ == nullptr) {
        return;
    }
    // The worker's last block still reads the source's stamp.
    source_->stop_device();
    // Deleting the source releases the handle it lists as a renderer, so source_ is cleared first,
    // and the caller needs a reference of its own to go on using the handle.
    std::exchange(source_, nullptr)->Release();
}

int myAudioCap::render(int op, int count, int length, void* data) {
    if (op == op_configure && count == 1 && data != nullptr) {
        const auto* format = static_cast<const audio_format_record*>(data);
        info_[AUDIO_FRAME_INFO_CHANNELS] = format->channels;
        info_[AUDIO_FRAME_INFO_SAMPLE_RATE] = format->samplerate;
        trace::prefixed(trace::detail, "myAudioCap::channels=%d, samplerate=%d", format->channels, format->samplerate);
    } else if (op == op_data && count == 1 && callback_ != nullptr) {
        const int64_t stamp = source_ != nullptr ? source_->current_stamp() : 0;
        // A negative base marks that no block has come yet. The base pair goes to the trace only;
        // the callback gets the stamp as the source reports it.
        if (basestamp_ < 0) {
            basestamp_ = stamp;
            basetimer_ = platform::monotonic_ms();
            trace::prefixed(trace::detail, "audio::basestamp=%lld, basetimer=%llu", static_cast<long long>(basestamp_),
                            static_cast<unsigned long long>(basetimer_));
        }
        info_[AUDIO_FRAME_INFO_STAMP_MS] = static_cast<zorv_word>(stamp);
        callback_(MEDIA_CALLBACK_CAPTURED_AUDIO, user_, length, data, info_);
    }
    return 0;
}

// audio_sink

audio_sink::audio_sink() {
    trace::open_block(trace::detail, "new audio_sink {");
    trace::close_block(trace::detail, "}");
}

audio_sink::~audio_sink() {
    trace::open_block(trace::detail, "del audio_sink {");
    // The device is stopped while ring_ and mutex_ still exist, because its on_audio calls use
    // both.
    release_device();
    release_renderers();
    trace::close_block(trace::detail, "}");
}

void audio_sink::release_device() { stop_and_release(device_); }

bool audio_sink::open(int channels, int samplerate, int bits, int pcmunit, int threshold, int buffersize,
                      const char* device) {
    if (device_ != nullptr) {
        return true;
    }
    pcmunit_ = pcmunit != 0 ? pcmunit : audio_block_size(samplerate, channels);
    // A computed threshold never falls below the value already held, 9600 at first. At 16000 Hz
    // mono the unit is 960 and eight units make 7680, so 9600 stands and the ring gets 38400
    // bytes; at 48000 Hz stereo the unit is 5760, the threshold 46080 and the ring 184320.
    pcm_threshold_ = threshold != 0 ? threshold : std::max(pcm_threshold_, threshold_blocks * pcmunit_);
    if (pcm_buffersize_ == 0) {
        pcm_buffersize_ = buffersize != 0 ? buffersize : ring_thresholds * pcm_threshold_;
    }
    trace::prefixed(trace::detail, "audio_sink::pcmunit=%d, pcm_threshold=%d, pcm_buffersize=%dK", pcmunit_,
                    pcm_threshold_, pcm_buffersize_ / 1024);
    {
        held hold(mutex_);
        ring_.reset(static_cast<unsigned>(pcm_buffersize_));
    }
    device_ = new (std::nothrow) audio_dev(make_sound_channel);
    if (device_ == nullptr) {
        return false;
    }
    device_->add_callback(this);
    device_->set_buffer(pcmunit_, blocks_per_device);
    if (!device_->open(device != nullptr ? device : "", nullptr, ifsound_channel::playback, channels, samplerate,
                       bits)) {
        release_device();
        return false;
    }
    return true;
}

int audio_sink::render(int op, int count, int length, void* data) {
    switch (op) {
    case op_data:
        return count == 1 ? queue(static_cast<const uint8_t*>(data), length) : 0;
    case op_close:
        release_device();
        return 0;
    case op_configure: {
        if (count != 1 || data == nullptr) {
            return -1;
        }
        const auto* format = static_cast<const audio_format_record*>(data);
        // The record's bits are not used: the sink opens with 16, the sample size audio_block_size
        // reckons with.
        return open(format->channels, format->samplerate, 16, 0, 0, 0, "") ? 0 : -1;
    }
    case op_above_threshold:
        return above_threshold();
    default:
        return device_ != nullptr ? 0 : -1;
    }
}

int audio_sink::queue(const uint8_t* data, int length) {
    if (device_ == nullptr) {
        return -1;
    }
    if (length <= 0 || data == nullptr) {
        return 0;
    }
    held hold(mutex_);
    ring_write(ring_, data, static_cast<unsigned>(length));
    if (buffering_) {
        if (ring_.fill >= pcm_threshold_) {
            buffering_ = false;
            trace::prefixed(trace::dump, "audio_sink::playing...");
        }
    } else if (ring_.fill + pcmunit_ >= pcm_buffersize_) {
        // At most one unit of room is left: with a unit of 960 and a ring of 38400, from a fill of
        // 37440 on. The block was already written, so 1 asks for a pause and not for a resend.
        trace::prefixed(trace::dump, "[AB]");
        return 1;
    }
    return 0;
}

int audio_sink::above_threshold() {
    bool above = false;
    {
        held hold(mutex_);
        above = ring_.fill > pcm_threshold_;
    }
    if (!above) {
        return 0;
    }
    // The sleep comes after the lock is given up, so the playback worker can go on draining the
    // ring meanwhile.
    platform::sleep_ms(full_sleep_ms);
    return 1;
}

int audio_sink::on_audio(void* buffer, int length, int64_t, int) {
    if (buffering_ || length <= 0) {
        return 0;
    }
    held hold(mutex_);
    // A short ring is not read in part: its bytes stay, and buffering lasts until queue sees the
    // full threshold. With a threshold of 9600 and 500 bytes left, 9100 more must come before
    // playback resumes.
    if (ring_.data == nullptr || ring_.fill < length) {
        buffering_ = true;
        trace::prefixed(trace::dump, "audio_sink::buffering...");
        return 0;
    }
    ring_read(ring_, static_cast<uint8_t*>(buffer), static_cast<unsigned>(length));
    return length;
}

}  // namespace zorv::devices
