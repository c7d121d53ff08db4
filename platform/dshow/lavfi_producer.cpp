#include "platform/dshow/lavfi_producer.h"

#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

extern "C" {
#include <libavdevice/avdevice.h>
#include <libavformat/avformat.h>
}

namespace dshow {
namespace {

void register_devices_once() {
    static std::once_flag once;
    std::call_once(once, [] { avdevice_register_all(); });
}

class lavfi_producer final : public sample_producer {
public:
    explicit lavfi_producer(lavfi_graph_chooser chooser) : chooser_(std::move(chooser)) {}
    ~lavfi_producer() override {
        if (packet_) av_packet_free(&packet_);
        if (input_) avformat_close_input(&input_);
    }

    HRESULT start(const AM_MEDIA_TYPE& mt, LONG buffer_size, const stream_context& context) override {
        std::string graph = chooser_(mt, context);
        if (graph.empty()) return E_FAIL;
        register_devices_once();
        const AVInputFormat* lavfi = av_find_input_format("lavfi");
        if (!lavfi || avformat_open_input(&input_, graph.c_str(), lavfi, nullptr) < 0) return E_FAIL;
        packet_ = av_packet_alloc();
        if (!packet_) return E_OUTOFMEMORY;
        if (const VIDEOINFOHEADER* vih = video_info(mt)) {
            interval_ = vih->AvgTimePerFrame > 0 ? vih->AvgTimePerFrame : 333333;
        } else if (const WAVEFORMATEX* wf = wave_format(mt)) {
            audio_ = true;
            byte_rate_ = wf->nAvgBytesPerSec ? wf->nAvgBytesPerSec : 1;
            chunk_ = buffer_size > 0 ? buffer_size : static_cast<LONG>(byte_rate_ / 25);
            if (wf->nBlockAlign > 1) chunk_ -= chunk_ % wf->nBlockAlign;
            if (chunk_ <= 0) chunk_ = wf->nBlockAlign ? wf->nBlockAlign : 1;
        } else {
            return E_FAIL;
        }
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
            std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(due - now, std::chrono::milliseconds(20)));
        }
    }

    HRESULT next_video(BYTE* data, LONG capacity, LONG* length, REFERENCE_TIME* start, REFERENCE_TIME* stop,
                       const std::atomic<bool>& stopping) {
        if (av_read_frame(input_, packet_) < 0) return S_FALSE;
        if (packet_->size > capacity) {  // the graph does not give the connection's pictures
            av_packet_unref(packet_);
            return E_FAIL;
        }
        LONG n = packet_->size;
        std::memcpy(data, packet_->data, static_cast<size_t>(n));
        av_packet_unref(packet_);
        *start = index_ * interval_;
        *stop = *start + interval_;
        *length = n;
        ++index_;
        pace(*start, stopping);
        return S_OK;
    }

    HRESULT next_audio(BYTE* data, LONG capacity, LONG* length, REFERENCE_TIME* start, REFERENCE_TIME* stop,
                       const std::atomic<bool>& stopping) {
        const size_t want = static_cast<size_t>(chunk_ < capacity ? chunk_ : capacity);
        while (pending_.size() < want) {
            if (av_read_frame(input_, packet_) < 0) return S_FALSE;
            pending_.insert(pending_.end(), packet_->data, packet_->data + packet_->size);
            av_packet_unref(packet_);
        }
        std::memcpy(data, pending_.data(), want);
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(want));
        *start = bytes_sent_ * 10000000 / byte_rate_;
        bytes_sent_ += static_cast<int64_t>(want);
        *stop = bytes_sent_ * 10000000 / byte_rate_;
        *length = static_cast<LONG>(want);
        pace(*start, stopping);
        return S_OK;
    }

    lavfi_graph_chooser chooser_;
    AVFormatContext* input_ = nullptr;
    AVPacket* packet_ = nullptr;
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

std::unique_ptr<sample_producer> make_lavfi_producer(lavfi_graph_chooser chooser) {
    return std::make_unique<lavfi_producer>(std::move(chooser));
}

}  // namespace dshow
