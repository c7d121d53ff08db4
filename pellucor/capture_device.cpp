/*
 * Reads packets from a libavdevice input on a thread of its own and passes them to a
 * media_callback as pictures or 20 ms blocks of sound. The context from open_input goes to a
 * handle, which closes it at the end; start launches read_packets, and that calls the derived
 * class's deliver for packets of stream 0. The callback therefore runs on the reader thread. The
 * picture, info words and pending bytes have no lock, since the reader is their only user while it
 * runs, and so the destructors join it before anything is freed.
 */
#include "pellucor/capture_device.h"

extern "C" {
#include <libavdevice/avdevice.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
}

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>

namespace pellucor {

namespace {

// Fills info words that have no value yet. The spare words keep it in every callback, while the
// audio duration is overwritten before each one.
constexpr zorv_word filler = static_cast<zorv_word>(0xBAADF00D);
// Sound servers stamp packets by the wall clock at the read, which wanders by a tenth of a second.
constexpr int64_t resync_ms = 500;

int64_t monotonic_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The low 32 bits of a stamp, as the records carry it.
zorv_word low_word(int64_t ms) { return static_cast<zorv_word>(static_cast<uint32_t>(ms)); }

}  // namespace

void report_open_failure() {
    std::fputs("Couldn't open input stream.\n", stdout);
    std::fflush(stdout);
}

AVFormatContext* open_input(const device_input& input) {
    avdevice_register_all();
    const AVInputFormat* format = av_find_input_format(input.format.c_str());
    AVFormatContext* context = format != nullptr ? avformat_alloc_context() : nullptr;
    if (context == nullptr) {
        report_open_failure();
        return nullptr;
    }
    // Lets av_read_frame return at once when there is no data, so the reader can notice that
    // running_ has turned false.
    context->flags |= AVFMT_FLAG_NONBLOCK;
    AVDictionary* options = nullptr;
    for (const auto& [key, value] : input.options) {
        av_dict_set(&options, key.c_str(), value.c_str(), 0);
    }
    // On failure the open frees the context and clears the one pointer that names it.
    const int result = avformat_open_input(&context, input.url.c_str(), format, &options);
    // The open leaves the options it did not use in the dictionary, so it is freed on success and
    // on failure alike.
    av_dict_free(&options);
    // An input without streams is refused because stamp_of reads streams[0]. After a failed open
    // the context is null, which avformat_close_input accepts.
    if (result < 0 || context->nb_streams == 0) {
        avformat_close_input(&context);
        report_open_failure();
        return nullptr;
    }
    return context;
}

capture_handle::capture_handle(AVFormatContext* input, media_callback callback, void* user, bool flip_rows)
    : input_(input), callback_(callback), user_(user), flip_rows_(flip_rows) {}

// The derived destructors have already called stop; a second call finds nothing to join. The input
// is closed only after the reader has ended, as the reader uses it without a lock.
capture_handle::~capture_handle() {
    stop();
    avformat_close_input(&input_);
}

void capture_handle::start() {
    if (running_ || reader_.joinable()) {
        return;
    }
    // Set before the thread exists, because the reader's loop tests it as soon as it begins.
    running_ = true;
    try {
        reader_ = std::thread([this] { read_packets(); });
    } catch (const std::system_error&) {
        running_ = false;
        return;
    }
    std::unique_lock<std::mutex> hold(started_lock_);
    // The predicate covers a reader that signals before this wait begins; the signal alone would
    // then be missed.
    started_signal_.wait(hold, [this] { return started_; });
}

// Must not be called on the reader thread, which cannot join itself.
void capture_handle::stop() {
    running_ = false;
    if (reader_.joinable()) {
        reader_.join();
    }
}

void capture_handle::read_packets() {
    {
        std::lock_guard<std::mutex> hold(started_lock_);
        started_ = true;
    }
    started_signal_.notify_all();
    packet_ = av_packet_alloc();
    while (packet_ != nullptr && running_) {
        // Every negative result is treated as no data yet, so once the packet is allocated only
        // running_ ends the loop.
        if (av_read_frame(input_, packet_) < 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        if (packet_->stream_index == 0) {
            deliver(packet_);
        }
        // Releases the packet's data, also for streams that are not delivered, so deliver must
        // copy whatever it needs later.
        av_packet_unref(packet_);
    }
    av_packet_free(&packet_);
}

// Call once per packet and in order: the clock fixes its offset at the first stamped packet and
// remembers the last stamp it gave.
int64_t capture_handle::stamp_of(const AVPacket* packet) {
    const AVRational base = input_->streams[0]->time_base;
    const std::optional<int64_t> pts =
        packet->pts != AV_NOPTS_VALUE ? std::optional<int64_t>(packet->pts) : std::nullopt;
    return clock_.place(pts, base.num, base.den, monotonic_ms());
}

}  // namespace pellucor

VideoDevice::VideoDevice(AVFormatContext* input, int width, int height, pellucor::pixel_choice pixels,
                         media_callback callback, void* user, bool flip_rows)
    : capture_handle(input, callback, user, flip_rows), line_size_(width * pixels.bytes_per_pixel) {
    std::memset(&picture_, 0, sizeof picture_);
    // Rows have no padding: 640 pixels of 3 bytes make 1920. The memory is zeroed, so parts that
    // no packet covers stay 0. A null plane is left for the code that opens the device to check.
    picture_.planes[0] = static_cast<uint8_t*>(std::calloc(static_cast<size_t>(line_size_), static_cast<size_t>(height)));
    picture_.strides[0] = line_size_;
    picture_.width = width;
    picture_.height = height;
    picture_.fourcc = pixels.fourcc;
    picture_.format = -1;
    picture_.owned = 1;
    picture_.single_block = 1;
    info_[VIDEO_FRAME_INFO_WIDTH] = width;
    info_[VIDEO_FRAME_INFO_HEIGHT] = height;
    info_[VIDEO_FRAME_INFO_RESERVED] = 0;
    info_[VIDEO_FRAME_INFO_SPARE_3] = pellucor::filler;
    info_[VIDEO_FRAME_INFO_STAMP_MS] = 0;
    info_[VIDEO_FRAME_INFO_SPARE_5] = pellucor::filler;
}

// The reader has to end here and not in the base destructor: by then the plane would be freed and
// deliver would no longer lead to this class.
VideoDevice::~VideoDevice() {
    stop();
    std::free(picture_.planes[0]);
}

// Each frame overwrites the same picture, so a receiver that wants to keep one must copy it during
// the callback.
void VideoDevice::deliver(AVPacket* packet) {
    pellucor::copy_rows(packet->data, static_cast<size_t>(packet->size), picture_.height, picture_.planes[0],
                        line_size_, flip_rows_);
    const int64_t ms = stamp_of(packet);
    picture_.stamp = static_cast<uint32_t>(ms);
    info_[VIDEO_FRAME_INFO_STAMP_MS] = pellucor::low_word(ms);
    callback_(MEDIA_CALLBACK_CAPTURED_PICTURE, user_, 0, &picture_, info_);
}

// The division by 50 comes first, so a block holds whole frames: 44100 Hz in stereo gives 882
// frames x 4 bytes = 3528 bytes.
AudioDevice::AudioDevice(AVFormatContext* input, int channels, int sample_rate, media_callback callback, void* user)
    : capture_handle(input, callback, user, false),
      block_bytes_(static_cast<size_t>(sample_rate / 50 * channels * 2)),
      frame_bytes_(channels * 2),
      sample_rate_(sample_rate) {
    pending_.reserve(block_bytes_);
    info_[AUDIO_FRAME_INFO_CHANNELS] = channels;
    info_[AUDIO_FRAME_INFO_SAMPLE_RATE] = sample_rate;
    info_[AUDIO_FRAME_INFO_RESERVED] = 0;
    info_[AUDIO_FRAME_INFO_STAMP_MS] = 0;
    info_[AUDIO_FRAME_INFO_DURATION_MS] = pellucor::filler;
    info_[AUDIO_FRAME_INFO_SPARE] = pellucor::filler;
}

AudioDevice::~AudioDevice() { stop(); }

// Packets become blocks of 20 ms. A block's stamp follows from the samples before it, counted from
// the time of the packet that held the first of them; a packet more than half a second away from where the
// count puts it (samples lost) starts the count again from its own time.
void AudioDevice::deliver(AVPacket* packet) {
    const int64_t placed = stamp_of(packet);
    // Where the packet's first sample should fall, counting frames already delivered and those
    // still pending. At 48000 Hz with base 1000, 4800 delivered and 480 pending give 1000 + 5280 x
    // 1000 / 48000 = 1110.
    const int64_t counted = base_ms_ + (frames_since_base_ + static_cast<int64_t>(pending_.size()) / frame_bytes_) *
                                           1000 / sample_rate_;
    if (!placed_ || std::llabs(placed - counted) > pellucor::resync_ms) {
        placed_ = true;
        // The pending bytes came before this packet and open the next block, so the base moves
        // back by their length: with 480 frames pending at 48000 Hz, a packet placed at 5000 gives
        // base 4990.
        base_ms_ = placed - static_cast<int64_t>(pending_.size()) / frame_bytes_ * 1000 / sample_rate_;
        frames_since_base_ = 0;
    }
    const uint8_t* data = packet->data;
    size_t left = static_cast<size_t>(packet->size);
    while (left > 0) {
        const size_t part = std::min(left, block_bytes_ - pending_.size());
        pending_.insert(pending_.end(), data, data + part);
        data += part;
        left -= part;
        if (pending_.size() == block_bytes_) {
            deliver_block(pending_.data());
            pending_.clear();
        }
    }
}

void AudioDevice::deliver_block(const uint8_t* block) {
    const int64_t frames = static_cast<int64_t>(block_bytes_) / frame_bytes_;
    // Computed from the total frame count, so rounding does not add up. At 11025 Hz a block of 220
    // frames reports 19 ms, yet after 50 blocks the stamp is base + 997, not base + 950.
    info_[AUDIO_FRAME_INFO_STAMP_MS] = pellucor::low_word(base_ms_ + frames_since_base_ * 1000 / sample_rate_);
    info_[AUDIO_FRAME_INFO_DURATION_MS] = pellucor::low_word(frames * 1000 / sample_rate_);
    frames_since_base_ += frames;
    callback_(MEDIA_CALLBACK_CAPTURED_AUDIO, user_, static_cast<int>(block_bytes_), const_cast<uint8_t*>(block), info_);
}
