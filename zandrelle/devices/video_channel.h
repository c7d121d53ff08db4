// The library's video capture endpoint: a capture bound to a hidden window of its own, given its
// picture size and crossbar input before it is built, read on the capture thread.
#pragma once
#include <atomic>
#include <cstdint>

#include "platform/window/window.h"
#include "zandrelle/devices/ifvideo_capture.h"

namespace zorv::devices {

// Makes the capture of a channel: (owner window, size code, frame rate) -> a capture holding one
// reference, or null.
using capture_factory = video_capture_device* (*)(platform::window::handle window, int size_code, int frame_rate);

class video_channel : public virtual if_unknow {
public:
    explicit video_channel(capture_factory make_capture);

    int AddRef() override;
    int Release() override;
    int query(const char* id, if_unknow** out) override;

    // Makes the window and the capture and initialises the capture for the named device; true on
    // success. A channel that another user holds (more than one reference) is left as it is: true.
    bool open(int size_code, int frame_rate, uint32_t chroma, const char* device_name);
    void close();
    // Bytes of the picture read into the request, 0 without a capture or picture.
    int read(capture_read_request* request, int wait_ms, int64_t* stamp_ms);
    bool start();

    // The capture's size once it exists, else the requested one.
    int width() const;
    int height() const;
    void set_width(int width) { requested_width_ = width; }
    void set_height(int height) { requested_height_ = height; }
    // The crossbar input the capture of the next open routes to.
    void set_input(int input_pin_index, int input_pin_type);
    void get_graph_link(capture_graph_link* link, bool add_ref);

    int reference_count() const { return references_.load(); }
    platform::window::handle window() const { return window_; }
    uint32_t chroma() const { return chroma_; }

protected:
    ~video_channel() override;

private:
    std::atomic<int> references_{1};
    capture_factory make_capture_;
    platform::window::handle window_ = platform::window::no_window;
    bool window_owned_ = false;
    video_capture_device* capture_ = nullptr;  // one reference
    int size_code_ = -1;
    int requested_width_ = 0;
    int requested_height_ = 0;
    uint32_t chroma_ = 0xFFFFFFFFu;
    int input_pin_index_ = -1;
    int input_pin_type_ = -1;
};

}  // namespace zorv::devices
