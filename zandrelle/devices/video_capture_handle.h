// The handle of the video capture exports: a video channel plus the thread that reads its pictures
// and hands each to the caller's callback (type 2), and the graph references an audio capture of
// the same device takes.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "zandrelle/base/threads.h"
#include "zandrelle/devices/capture_pacing.h"
#include "zandrelle/devices/video_channel.h"
#include "zorv.h"

namespace zorv::devices {

struct video_device_request {
    const char* name;
    int width;   // 0: the device's
    int height;
    int frames;  // frame rate
    const char* pixel_format;  // four characters, or YUY2
    int input_pin_index;       // crossbar input, -1 for none
    int input_pin_type;
    media_callback callback;
    void* user;
};

class myVideoCap : public video_channel {
public:
    // A handle whose capture is built and not running, or null; make_capture makes its capture.
    static myVideoCap* open(const video_device_request& request, capture_factory make_capture);

    // The graph references, taken by an audio capture of the same device: null once taken. The
    // taker owns the record and its three references.
    capture_graph_link* take_graph_link();

    const std::string& device_name() const { return name_; }
    const zorv_word* info() const { return info_; }

private:
    myVideoCap(capture_factory make_capture, media_callback callback, void* user);
    ~myVideoCap() override;

    static void capture_thread_entry(void* self, std::atomic<unsigned>* flags, int value);
    void capture_thread();
    void deliver(av_picture* picture, int64_t stamp, uint32_t tick);

    int frame_rate_ = 0;
    media_callback callback_;
    void* user_;
    capture_graph_link* link_ = nullptr;
    zorv_word info_[VIDEO_FRAME_INFO_WORDS] = {};
    int64_t basestamp_ = -1;
    uint32_t basetimer_ = 0;
    std::string name_;
    std::atomic<bool> running_{false};
    std::unique_ptr<tmc_thread_type> thread_;
};

}  // namespace zorv::devices
