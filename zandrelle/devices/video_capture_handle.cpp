/*
 * Runs the capture thread behind the video capture exports. Opening a handle builds the channel,
 * starts the thread and then collects the graph references; the capture itself runs only once
 * start is called. The thread reads pictures from the channel, thins them to the requested frame
 * rate and passes them to the callback on its own thread. Teardown goes the other way: the thread
 * ends first, then the graph references go, and the base class closes the capture last.
 */
#include "zandrelle/devices/video_capture_handle.h"

#include <new>

#include "platform/clock/clock.h"
#include "zandrelle/base/export_guard.h"
#include "zandrelle/base/trace.h"
#include "zandrelle/devices/capture_graph_link.h"
#include "zandrelle/devices/video_formats.h"

namespace zorv::devices {

namespace {
// Limits each wait for a picture, so the loop gets back to testing running_ even when none
// arrives.
constexpr int read_timeout_ms = 1000;
constexpr unsigned idle_sleep_ms = 10;
}  // namespace

myVideoCap::myVideoCap(capture_factory make_capture, media_callback callback, void* user)
    : video_channel(make_capture), callback_(callback), user_(user) {
    trace::open_block(trace::detail, "new myVideoCap {");
    trace::close_block(trace::detail, "}");
}

myVideoCap::~myVideoCap() {
    trace::open_block(trace::detail, "del myVideoCap {");
    // The flag has to be cleared before the thread object is dropped, or the loop would have no
    // reason to end. Both come before the base destructor closes the capture that the thread reads
    // from.
    running_ = false;
    thread_.reset();
    if (link_ != nullptr) {
        release_graph_link(link_);
        delete link_;
        link_ = nullptr;
    }
    trace::close_block(trace::detail, "}");
}

myVideoCap* myVideoCap::open(const video_device_request& request, capture_factory make_capture) {
    myVideoCap* handle = new (std::nothrow) myVideoCap(make_capture, request.callback, request.user);
    if (handle == nullptr) return nullptr;
    handle->set_width(request.width);
    handle->set_height(request.height);
    handle->set_input(request.input_pin_index, request.input_pin_type);
    handle->frame_rate_ = request.frames;
    // The size code is -1 because the size was set in pixels above. The base class is named
    // because the static open of this class hides the channel's own.
    if (!handle->video_channel::open(-1, request.frames, fourcc_from_text(request.pixel_format), request.name)) {
        // Dropping the only reference destroys the handle, and with it whatever window or capture
        // the channel had already made.
        handle->Release();
        return nullptr;
    }
    handle->name_ = request.name != nullptr ? request.name : "";
    handle->info_[VIDEO_FRAME_INFO_WIDTH] = handle->width();
    handle->info_[VIDEO_FRAME_INFO_HEIGHT] = handle->height();
    handle->info_[VIDEO_FRAME_INFO_RESERVED] = 0;
    trace::prefixed(trace::detail, "myVideoCap::video=%dX%d", handle->width(), handle->height());
    // Set before the thread exists; otherwise its loop could find false and end at once.
    handle->running_ = true;
    const bool started = guard_export("myVideoCap::open", false, [&] {
        handle->thread_ = std::make_unique<tmc_thread_type>(&myVideoCap::capture_thread_entry, handle, 0, 0, 0, -1);
        return true;
    });
    if (!started) {
        handle->running_ = false;
        handle->Release();
        return nullptr;
    }
    // A failed allocation is tolerated: the handle still captures, but take_graph_link then
    // returns null.
    handle->link_ = new (std::nothrow) capture_graph_link{};
    if (handle->link_ != nullptr) handle->get_graph_link(handle->link_, true);
    return handle;
}

capture_graph_link* myVideoCap::take_graph_link() { return std::exchange(link_, nullptr); }

void myVideoCap::capture_thread_entry(void* self, std::atomic<unsigned>*, int) {
    static_cast<myVideoCap*>(self)->capture_thread();
}

void myVideoCap::capture_thread() {
    capture_pacing pacing(frame_rate_);
    while (running_) {
        av_picture picture;
        reset_av_picture(&picture);
        picture.width = width();
        picture.height = height();
        capture_read_request request{capture_request_picture, 0, &picture};
        int64_t stamp = 0;
        if (read(&request, read_timeout_ms, &stamp) == 0) {
            // Without a picture the thread pauses briefly, so a read that returns at once, as it
            // may before the start, does not keep a core busy.
            platform::sleep_ms(idle_sleep_ms);
            continue;
        }
        const uint32_t tick = tick_count_ms();
        // Pictures over the frame rate are not delivered but are still released below. A callback
        // that needs the bytes longer has to copy them.
        if (pacing.admit(tick)) deliver(&picture, stamp, tick);
        release_av_picture(&picture);
    }
}

void myVideoCap::deliver(av_picture* picture, int64_t stamp, uint32_t tick) {
    if (callback_ == nullptr) return;
    // The first delivered picture fixes the base pair, with -1 meaning not yet set. The stamp
    // passed on is the capture's own and is not made relative to it.
    if (basestamp_ < 0) {
        basestamp_ = stamp;
        basetimer_ = tick;
        trace::prefixed(trace::detail, "video::basestamp=%lld, basetimer=%u", static_cast<long long>(basestamp_),
                        basetimer_);
    }
    info_[VIDEO_FRAME_INFO_WIDTH] = picture->width;
    info_[VIDEO_FRAME_INFO_HEIGHT] = picture->height;
    info_[VIDEO_FRAME_INFO_STAMP_MS] = static_cast<zorv_word>(stamp);
    callback_(MEDIA_CALLBACK_CAPTURED_PICTURE, user_, 0, picture, info_);
}

}  // namespace zorv::devices
