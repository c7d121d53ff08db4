// The video capture of one device: a capture graph of the device's source filter and the library's
// own sink filter, a pixel format chosen by the fallback chain, the device's crossbar routed to the
// wanted input, and pictures handed out straight from the sink's sample queue.
#pragma once
#include <atomic>
#include <cstdint>

#include "platform/dshow/dshow.h"
#include "platform/window/window.h"
#include "zandrelle/devices/capture_sink.h"
#include "zandrelle/devices/ifvideo_capture.h"
#include "zandrelle/devices/pin_probe.h"
#include "zandrelle/devices/video_formats.h"

namespace zorv::devices {

class dvideo_capture : public video_capture_device {
public:
    // Size code as in size_for_code; a frame rate of 0 or less becomes 10.
    dvideo_capture(platform::window::handle owner, int size_code, int frame_rate);

    int AddRef() override;
    int Release() override;
    int query(const char* id, if_unknow** out) override;

    bool init(const char* device_name, uint32_t fourcc) override;
    bool start() override;
    void pause() override {}
    void stop() override;
    int read(capture_read_request* request, int wait_ms, int64_t* stamp_ms) override;

    void set_input(int input_pin_index, int input_pin_type) override;
    void set_size(int width, int height) override;
    int width() const override { return width_; }
    int height() const override { return height_; }
    void get_graph_link(capture_graph_link* link, bool add_ref) override;

    // One attempt at one pixel format (fourcc_none: the device's first subtype); the FOURCC used,
    // or fourcc_none.
    uint32_t createfilter(uint32_t fourcc);

    int frame_rate() const { return frame_rate_; }
    uint32_t selected_fourcc() const { return selected_fourcc_; }
    const crossbar_route_list* routes() const { return routes_; }
    IBaseFilter* sink_filter() const { return sink_; }

    // The template of an attempt: a FORMAT_VideoInfo type of the size and rate (frame interval
    // 10,000,000 / rate), its image size and bit count by format. The caller frees it.
    static dshow::media_type make_template(const GUID& subtype, int width, int height, int frame_rate);

private:
    ~dvideo_capture() override;

    bool build_graph(const char* device_name);
    bool choose_format();
    void use_current_size();
    void label_by_connection();
    void config_crossbar();
    void apply_routes();
    void remove_sink();

    int frame_rate_;
    int width_;
    int height_;
    uint32_t selected_fourcc_ = fourcc_none;
    std::atomic<int> references_{1};
    platform::window::handle owner_;
    av_picture template_{};
    ICaptureGraphBuilder2* builder_ = nullptr;
    IGraphBuilder* graph_ = nullptr;
    IMediaControl* control_ = nullptr;
    IBaseFilter* source_ = nullptr;
    dshow_capturefilter* sink_ = nullptr;
    int input_pin_index_ = -1;
    int input_pin_type_ = -1;
    uint32_t requested_fourcc_ = fourcc_none;
    crossbar_route_list* routes_ = nullptr;  // this device's own routes
    // What the connection delivers: pictures are labelled by it, and shorter samples dropped.
    int connected_width_ = 0;
    int connected_height_ = 0;
    int64_t picture_bytes_ = 0;
};

// The capture factory of the video channel: a dvideo_capture.
video_capture_device* make_dvideo_capture(platform::window::handle owner, int size_code, int frame_rate);

}  // namespace zorv::devices
