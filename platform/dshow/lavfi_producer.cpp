/*
 * Feeds capture samples from an ffmpeg lavfi graph at real-time speed. A chooser turns the media
 * type into a graph description; start opens that graph and fixes the time origin, and next then
 * pulls frames from it as packed bytes. Video hands out one picture per sample, while audio is
 * re-cut into chunks of a set size. Both stamp from zero in 100 ns units and sleep until the
 * sample's start is due. start has to succeed before next is called, since the sink exists only
 * from then on.
 */
#include "platform/dshow/lavfi_producer.h"

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

extern "C" {
#include <libavfilter/avfilter.h>
#include <libavfilter/buffersink.h>
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libavutil/samplefmt.h>
}

namespace dshow {
namespace {

// One lavfi graph description, run single-threaded into a buffer sink (the same graph ffmpeg's lavfi
// input builds, so the bytes are those `ffmpeg -f lavfi` writes).
class lavfi_graph {
public:
    ~lavfi_graph() {
        // sink_ is not freed here: it belongs to the graph and goes with it.
        if (frame_) av_frame_free(&frame_);
        if (graph_) avfilter_graph_free(&graph_);
    }

    bool open(const std::string& description, bool audio) {
        graph_ = avfilter_graph_alloc();
        frame_ = av_frame_alloc();
        if (!graph_ || !frame_) return false;
        graph_->nb_threads = 1;
        AVFilterInOut* inputs = nullptr;
        AVFilterInOut* outputs = nullptr;
        // The description must leave no open input and exactly one open output: "testsrc" passes,
        // "testsrc,split" leaves two outputs and is refused.
        bool ok = avfilter_graph_parse2(graph_, description.c_str(), &inputs, &outputs) >= 0 && !inputs && outputs &&
                  !outputs->next;
        ok = ok && avfilter_graph_create_filter(&sink_, avfilter_get_by_name(audio ? "abuffersink" : "buffersink"), "out",
                                                nullptr, nullptr, graph_) >= 0;
        ok = ok && avfilter_link(outputs->filter_ctx, static_cast<unsigned>(outputs->pad_idx), sink_, 0) >= 0;
        // Reached on failure too, so the lists the parser allocated are released on both paths.
        avfilter_inout_free(&inputs);
        avfilter_inout_free(&outputs);
        return ok && avfilter_graph_config(graph_, nullptr) >= 0;
    }

    // The next frame's bytes, packed; false at the end of the graph or on an error.
    bool next(std::vector<uint8_t>* bytes) {
        // The end of the graph and an error both come back negative, so callers cannot tell them
        // apart.
        if (av_buffersink_get_frame(sink_, frame_) < 0) return false;
        bool ok = true;
        // Only audio frames carry a sample count; pictures have 0 here.
        if (frame_->nb_samples > 0) {
            const auto format = static_cast<AVSampleFormat>(frame_->format);
            const int size = av_samples_get_buffer_size(nullptr, frame_->ch_layout.nb_channels, frame_->nb_samples, format, 1);
            // Planar audio is refused because only the first plane is copied below.
            ok = size > 0 && !av_sample_fmt_is_planar(format);
            if (ok) bytes->assign(frame_->data[0], frame_->data[0] + size);
        } else {
            const auto format = static_cast<AVPixelFormat>(frame_->format);
            // Alignment 1 drops the row padding: a 320x240 yuv420p picture gives 115200 bytes.
            const int size = av_image_get_buffer_size(format, frame_->width, frame_->height, 1);
            ok = size > 0;
            if (ok) {
                bytes->resize(static_cast<size_t>(size));
                ok = av_image_copy_to_buffer(bytes->data(), size, frame_->data, frame_->linesize, format, frame_->width,
                                             frame_->height, 1) >= 0;
            }
        }
        av_frame_unref(frame_);
        return ok;
    }

private:
    AVFilterGraph* graph_ = nullptr;
    AVFilterContext* sink_ = nullptr;
    AVFrame* frame_ = nullptr;
};

// Holds no lock, so calls must come one at a time; only the stopping flag may change from another
// thread meanwhile.
class lavfi_producer final : public sample_producer {
public:
    explicit lavfi_producer(lavfi_graph_chooser chooser) : chooser_(std::move(chooser)) {}

    HRESULT start(const AM_MEDIA_TYPE& mt, LONG buffer_size, const stream_context& context) override {
        std::string description = chooser_(mt, context);
        if (description.empty()) return E_FAIL;
        if (const VIDEOINFOHEADER* vih = video_info(mt)) {
            // Without a frame time in the header, about 30 pictures a second.
            interval_ = vih->AvgTimePerFrame > 0 ? vih->AvgTimePerFrame : 333333;
        } else if (const WAVEFORMATEX* wf = wave_format(mt)) {
            audio_ = true;
            // Never 0, because the audio stamps divide by it.
            byte_rate_ = wf->nAvgBytesPerSec ? wf->nAvgBytesPerSec : 1;
            // Without a buffer size, 40 ms of sound: 192000 bytes a second gives 7680.
            chunk_ = buffer_size > 0 ? buffer_size : static_cast<LONG>(byte_rate_ / 25);
            // Rounds down to whole blocks so that no sample frame is split: 4410 with a block of 4
            // becomes 4408.
            if (wf->nBlockAlign > 1) chunk_ -= chunk_ % wf->nBlockAlign;
            if (chunk_ <= 0) chunk_ = wf->nBlockAlign ? wf->nBlockAlign : 1;
        } else {
            return E_FAIL;
        }
        if (!graph_.open(description, audio_)) return E_FAIL;
        // Taken after the graph is open, so setup time does not make the first samples late.
        origin_ = std::chrono::steady_clock::now();
        return S_OK;
    }

    HRESULT next(BYTE* data, LONG capacity, LONG* length, REFERENCE_TIME* start, REFERENCE_TIME* stop,
                 const std::atomic<bool>& stopping) override {
        return audio_ ? next_audio(data, capacity, length, start, stop, stopping)
                      : next_video(data, capacity, length, start, stop, stopping);
    }

private:
    // Sleeps until `stamp` after the start, waking for a stop.
    void pace(REFERENCE_TIME stamp, const std::atomic<bool>& stopping) {
        const auto due = origin_ + std::chrono::microseconds(stamp / 10);
        while (!stopping.load()) {
            auto now = std::chrono::steady_clock::now();
            if (now >= due) return;
            // Naps of at most 20 ms keep the wait for a stop short.
            std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(due - now, std::chrono::milliseconds(20)));
        }
    }

    HRESULT next_video(BYTE* data, LONG capacity, LONG* length, REFERENCE_TIME* start, REFERENCE_TIME* stop,
                       const std::atomic<bool>& stopping) {
        if (!graph_.next(&picture_)) return S_FALSE;
        // A graph whose pictures do not fit the connection's buffers is a fault of the table.
        if (picture_.size() > static_cast<size_t>(capacity)) return E_FAIL;
        std::memcpy(data, picture_.data(), picture_.size());
        *start = index_ * interval_;
        *stop = *start + interval_;
        *length = static_cast<LONG>(picture_.size());
        ++index_;
        // When the picture is already late this returns at once, so the stream catches up without
        // dropping any.
        pace(*start, stopping);
        return S_OK;
    }

    HRESULT next_audio(BYTE* data, LONG capacity, LONG* length, REFERENCE_TIME* start, REFERENCE_TIME* stop,
                       const std::atomic<bool>& stopping) {
        const size_t want = static_cast<size_t>(chunk_ < capacity ? chunk_ : capacity);
        // Graph frames rarely match the chunk: with 4096-byte frames and a chunk of 7680, two are
        // pulled and 512 bytes stay for the next call.
        while (pending_.size() < want) {
            if (!graph_.next(&picture_)) return S_FALSE;
            pending_.insert(pending_.end(), picture_.begin(), picture_.end());
        }
        std::memcpy(data, pending_.data(), want);
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(want));
        *start = bytes_sent_ * 10000000 / byte_rate_;
        // Stamps come from the running total, so rounding does not add up and each stop equals the
        // next start.
        bytes_sent_ += static_cast<int64_t>(want);
        *stop = bytes_sent_ * 10000000 / byte_rate_;
        *length = static_cast<LONG>(want);
        pace(*start, stopping);
        return S_OK;
    }

    lavfi_graph_chooser chooser_;
    lavfi_graph graph_;
    // The last frame pulled from the graph, sound as well as pictures.
    std::vector<uint8_t> picture_;
    bool audio_ = false;
    REFERENCE_TIME interval_ = 0;
    int64_t index_ = 0;
    int64_t byte_rate_ = 1;
    LONG chunk_ = 0;
    int64_t bytes_sent_ = 0;
    std::vector<uint8_t> pending_;
    std::chrono::steady_clock::time_point origin_;
};

}  // namespace

// The chooser is kept and not called until start.
std::unique_ptr<sample_producer> make_lavfi_producer(lavfi_graph_chooser chooser) {
    return std::make_unique<lavfi_producer>(std::move(chooser));
}

}  // namespace dshow
