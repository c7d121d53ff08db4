// A video capture without a device: it records what the channel asked of it and hands out
// numbered YUY2 pictures at a given rate once started.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "zandrelle/devices/ifvideo_capture.h"
#include "zandrelle/devices/video_formats.h"

namespace zorv::devices::testing {

// State shared by a test and the captures it makes. The test owns it, and it must outlive each
// capture, because the capture's destructor still counts down live through a raw pointer. The
// plain fields from init_result on are read without the lock, so set them before a capture starts
// using them.
struct fake_capture_log {
    std::mutex lock;
    std::vector<std::string> calls;  // "set_input -1 -1", "set_size 640 480", "init cam YV12", "start"...
    std::atomic<int> live{0};        // captures not yet destroyed
    bool init_result = true;
    int interval_ms = 16;            // one picture per interval once started
    int width = 64;
    int height = 48;
    void add(std::string call) {
        std::lock_guard<std::mutex> guard(lock);
        calls.push_back(std::move(call));
    }
    // Gives a copy made under the lock, so a test can compare the calls while another thread is
    // still adding to them.
    std::vector<std::string> snapshot() {
        std::lock_guard<std::mutex> guard(lock);
        return calls;
    }
};

// The byte every pixel of picture n holds.
inline uint8_t fake_picture_byte(int n) { return static_cast<uint8_t>(n * 7 + 1); }

// Counts its own references, starting at one for the creator, and deletes itself when the last one
// goes, so it has to be made with new.
class fake_video_capture : public video_capture_device {
public:
    explicit fake_video_capture(fake_capture_log* log) : log_(log) { ++log_->live; }
    ~fake_video_capture() override { --log_->live; }

    int AddRef() override { return ++references_; }
    int Release() override {
        // The count is kept in a local because no member may be read after delete this.
        const int left = --references_;
        if (left == 0) delete this;
        return left;
    }
    int query(const char*, if_unknow**) override { return -1; }

    bool init(const char* name, uint32_t fourcc) override {
        log_->add(std::string("init ") + (name ? name : "NULL") + " " + fourcc_text(fourcc).text);
        // The log's size is only the default: a width stored earlier by set_size wins. With
        // neither changed by the test the pictures are 64 by 48.
        if (width_ == 0) {
            width_ = log_->width;
            height_ = log_->height;
        }
        return log_->init_result;
    }
    bool start() override {
        log_->add("start");
        // Stored before running_ turns true. A read on another thread looks at started_ only after
        // it has seen running_, so it finds a valid start time.
        started_ = std::chrono::steady_clock::now();
        running_ = true;
        return true;
    }
    void pause() override {}
    void stop() override { running_ = false; }
    // wait_ms limits only the wait for start, after which read gives 0. Once running, it sleeps
    // until the next picture is due, even if that is longer than wait_ms.
    int read(capture_read_request* request, int wait_ms, int64_t* stamp_ms) override {
        if (request == nullptr || request->kind != capture_request_picture || request->picture == nullptr) return 0;
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
        while (!running_) {
            if (std::chrono::steady_clock::now() >= give_up) return 0;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // Counted from the start, not from the last picture, so delays don't add up: at 16 ms
        // picture 3 is due 48 ms after start, and a late reader gets it at once.
        const auto due = started_ + std::chrono::milliseconds(static_cast<int64_t>(log_->interval_ms) * next_);
        std::this_thread::sleep_until(due);
        // YUY2 takes two bytes a pixel, so 64 by 48 gives 6144 bytes.
        const int bytes = width_ * height_ * 2;
        auto* block = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(bytes)));
        std::memset(block, fake_picture_byte(next_), static_cast<size_t>(bytes));
        av_picture* picture = request->picture;
        lay_out_planes(picture, block, fourcc_yuy2, width_, height_);
        picture->fourcc = fourcc_yuy2;
        picture->width = width_;
        picture->height = height_;
        picture->owned = 1;
        // The planned time, not a measured one, so tests can compare stamps exactly.
        if (stamp_ms != nullptr) *stamp_ms = next_ * log_->interval_ms;
        ++next_;
        return bytes;
    }

    void set_input(int index, int type) override {
        log_->add("set_input " + std::to_string(index) + " " + std::to_string(type));
    }
    void set_size(int width, int height) override {
        log_->add("set_size " + std::to_string(width) + " " + std::to_string(height));
        width_ = width;
        height_ = height;
    }
    int width() const override { return width_; }
    int height() const override { return height_; }
    void get_graph_link(capture_graph_link*, bool) override { log_->add("get_graph_link"); }

private:
    fake_capture_log* log_;
    std::atomic<int> references_{1};
    std::atomic<bool> running_{false};
    std::chrono::steady_clock::time_point started_;
    int next_ = 0;
    int width_ = 0;
    int height_ = 0;
};

}  // namespace zorv::devices::testing
