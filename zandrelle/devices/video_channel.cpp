/*
 * Ties a reference-counted capture to a hidden window and forwards reads, starts and size queries
 * to it. The size and crossbar input are only stored until open hands them to a new capture, so
 * they have to be set first. Closing releases the capture before its window, and the last Release
 * does this through the destructor.
 */
#include "zandrelle/devices/video_channel.h"

#include "zandrelle/base/trace.h"
#include "zandrelle/devices/video_formats.h"

namespace zorv::devices {

video_channel::video_channel(capture_factory make_capture) : make_capture_(make_capture) {}

video_channel::~video_channel() {
    trace::open_block(trace::detail, "del video_channel {");
    close();
    trace::close_block(trace::detail, "}");
}

int video_channel::AddRef() { return references_.fetch_add(1, std::memory_order_relaxed) + 1; }

// fetch_sub returns the count before the subtraction, so an old value of 1 leaves 0 and deletes
// the object. The acquire and release ordering makes other threads' earlier work on the object
// visible to the one that deletes it.
int video_channel::Release() {
    const int left = references_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) delete this;
    return left;
}

// Any non-null id gets this same object. The reference added here belongs to the caller, who must
// release it.
int video_channel::query(const char* id, if_unknow** out) {
    if (id == nullptr || out == nullptr) return -1;
    AddRef();
    *out = this;
    return 1;
}

bool video_channel::open(int size_code, int frame_rate, uint32_t chroma, const char* device_name) {
    const int references = reference_count();
    if (references > 1) {
        trace::prefixed(trace::detail, "video_channel::open::dir=enc, fmt=%d, ref=%d", size_code, references);
        return true;
    }
    size_code_ = size_code;
    chroma_ = chroma;
    trace::prefixed(trace::detail, "video_channel::open::as recoder, fmt=%d, frames=%d, chroma=%s", size_code, frame_rate,
                    chroma == fourcc_none ? "" : fourcc_text(chroma).text);
    window_ = platform::window::create_hidden_window("Static");
    if (window_ == platform::window::no_window) {
        trace::prefixed(trace::detail, "create video capture window fail");
        // The failure returns leave what has been made so far in place, and close, reached from
        // the destructor, takes it down.
        return false;
    }
    window_owned_ = true;
    trace::prefixed(trace::detail, "create video capture window");
    capture_ = make_capture_(window_, size_code, frame_rate);
    if (capture_ == nullptr) {
        trace::prefixed(trace::lifecycle, "video_channel::open::init capture fail");
        return false;
    }
    // Input and size go in before init, which opens the named device using them. A width of 0
    // skips set_size and leaves the choice to the capture.
    capture_->set_input(input_pin_index_, input_pin_type_);
    if (requested_width_ > 0) capture_->set_size(requested_width_, requested_height_);
    if (!capture_->init(device_name, chroma)) {
        trace::prefixed(trace::lifecycle, "video_channel::open::init capture fail");
        return false;
    }
    return true;
}

// The capture goes first because it was created with this window. Resetting the members makes a
// second close harmless, which matters as the destructor calls it again.
void video_channel::close() {
    if (capture_ != nullptr) {
        capture_->Release();
        capture_ = nullptr;
    }
    if (window_owned_) platform::window::destroy_hidden_window(window_);
    window_owned_ = false;
    window_ = platform::window::no_window;
}

int video_channel::read(capture_read_request* request, int wait_ms, int64_t* stamp_ms) {
    if (capture_ == nullptr) return 0;
    return capture_->read(request, wait_ms, stamp_ms);
}

bool video_channel::start() { return capture_ != nullptr && capture_->start(); }

// After init this can differ from the request, for instance when 0 was asked for, so the handle
// reads the size back once the channel is open.
int video_channel::width() const { return capture_ != nullptr ? capture_->width() : requested_width_; }

int video_channel::height() const { return capture_ != nullptr ? capture_->height() : requested_height_; }

void video_channel::set_input(int input_pin_index, int input_pin_type) {
    input_pin_index_ = input_pin_index;
    input_pin_type_ = input_pin_type;
}

void video_channel::get_graph_link(capture_graph_link* link, bool add_ref) {
    if (capture_ != nullptr) capture_->get_graph_link(link, add_ref);
}

}  // namespace zorv::devices
