// A V4L2 port that answers from recorded device tables and logs the calls that change state.
#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/mman.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <cstring>
#include <map>
#include <mutex>

#include "platform/dshow/media_types.h"
#include "platform/dshow/v4l2_port.h"

namespace dshow {
namespace {

// Plays recorded devices back from memory as if they were V4L2 nodes. open gives each descriptor
// its own open_node, which ioctl, mmap and wait_readable find again by number. For frames to flow,
// S_FMT must come before REQBUFS, which sizes its buffers from the format, and STREAMON before
// DQBUF. dequeue copies the next recorded entry into a queued buffer, the same memory that mmap
// hands out. One mutex guards the open nodes and the port's writes to the shared log.
std::string fourcc_text(uint32_t f) {
    std::string s(4, ' ');
    // The first character sits in the lowest byte, so V4L2_PIX_FMT_YUYV reads "YUYV".
    for (int i = 0; i < 4; ++i) s[static_cast<size_t>(i)] = static_cast<char>((f >> (8 * i)) & 0xFF);
    return s;
}

// Image size in bytes: 12 bits a pixel for the 4:2:0 formats, 3 bytes for RGB and BGR, 2 for
// everything else, compressed formats included. 640x480 gives 460800, 921600 and 614400. S_FMT
// reports this figure and REQBUFS allocates by it, so the two agree.
uint32_t size_of(uint32_t pixelformat, uint32_t w, uint32_t h) {
    switch (pixelformat) {
        case V4L2_PIX_FMT_YUV420:
        case V4L2_PIX_FMT_YVU420:
        case V4L2_PIX_FMT_NV12:
            return w * h * 3 / 2;
        case V4L2_PIX_FMT_BGR24:
        case V4L2_PIX_FMT_RGB24:
            return w * h * 3;
        default:
            return w * h * 2;
    }
}

// What one descriptor has set up. Opening a node twice gives two of these, each with its own
// format, buffers and place in the recording.
struct open_node {
    // Points into table_port::devices_, which must not be resized or reordered while a node is
    // open.
    const v4l2_recorded_device* device;
    // pixelformat stays 0 until S_FMT succeeds; REQBUFS tests it to refuse a call that comes too
    // early.
    uint32_t pixelformat = 0, width = 0, height = 0;
    int input = 0;
    // mmap returns pointers into these vectors, so a mapping holds until the next REQBUFS or close
    // on the descriptor.
    std::vector<std::vector<uint8_t>> buffers;
    // Parallel to buffers: set by QBUF, cleared when dequeue hands the buffer back.
    std::vector<bool> queued;
    // Next entry of device->queue. STREAMOFF does not reset it, so a second STREAMON goes on with
    // the recording where it stopped.
    size_t next_recorded = 0;
    bool streaming = false;
};

class table_port final : public v4l2_port {
public:
    // A null log is replaced by a private one, so the methods can write to it without a check.
    table_port(std::vector<v4l2_recorded_device> devices, std::shared_ptr<v4l2_port_log> log)
        : devices_(std::move(devices)), log_(log ? std::move(log) : std::make_shared<v4l2_port_log>()) {}

    std::vector<std::string> nodes() override {
        // Needs no lock, as devices_ does not change after construction.
        std::vector<std::string> list;
        for (const v4l2_recorded_device& d : devices_) list.push_back(d.node);
        return list;
    }

    int open(const std::string& node, int) override {
        std::lock_guard<std::mutex> guard(lock_);
        for (const v4l2_recorded_device& d : devices_) {
            if (d.node != node) continue;
            // Descriptors are made-up numbers that count up and are not reused, so a closed one
            // keeps failing with EBADF instead of reaching a later node.
            int fd = next_fd_++;
            open_[fd].device = &d;
            ++log_->open_fds;
            return fd;
        }
        errno = ENOENT;
        return -1;
    }

    int close(int fd) override {
        std::lock_guard<std::mutex> guard(lock_);
        // Erasing the node frees its buffers but leaves log_->mapped alone, so a missing munmap
        // still shows in the log.
        if (open_.erase(fd) == 0) return fail(EBADF);
        --log_->open_fds;
        return 0;
    }

    int ioctl(int fd, unsigned long request, void* arg) override {
        std::lock_guard<std::mutex> guard(lock_);
        auto it = open_.find(fd);
        if (it == open_.end()) return fail(EBADF);
        return answer(it->second, request, arg);
    }

    void* mmap(void*, size_t length, int, int, int fd, int64_t offset) override {
        std::lock_guard<std::mutex> guard(lock_);
        auto it = open_.find(fd);
        // The offset is a key, not a distance: QUERYBUF gives buffer 2 the offset 8192, and 8192 /
        // 4096 brings back 2. A negative offset turns into a huge index and fails the bounds test.
        size_t index = static_cast<size_t>(offset) / 4096;
        if (it == open_.end() || index >= it->second.buffers.size() || length > it->second.buffers[index].size()) {
            errno = EINVAL;
            return MAP_FAILED;
        }
        ++log_->mapped;
        return it->second.buffers[index].data();
    }

    int munmap(void*, size_t) override {
        std::lock_guard<std::mutex> guard(lock_);
        // The address is not looked up. The memory stays with the node and just the count drops,
        // back to 0 when calls are paired.
        --log_->mapped;
        return 0;
    }

    // Ready while recorded buffers remain; otherwise waits out a short time-out.
    int wait_readable(int fd, int timeout_ms) override {
        {
            // The lock ends with this block, so other threads can use the port during the sleep
            // below.
            std::lock_guard<std::mutex> guard(lock_);
            auto it = open_.find(fd);
            if (it == open_.end()) return fail(EBADF);
            const open_node& n = it->second;
            // An error entry counts as ready too, which leads the caller on to DQBUF, where it
            // meets the recorded errno.
            if (n.streaming && n.next_recorded < n.device->queue.size()) return 1;
        }
        // A time-out of 500 sleeps 10 ms, one of 5 sleeps 5 ms, and a negative one does not sleep.
        std::this_thread::sleep_for(std::chrono::milliseconds(timeout_ms < 10 ? timeout_ms : 10));
        return 0;
    }

private:
    static int fail(int error) {
        errno = error;
        return -1;
    }

    const v4l2_recorded_format* format_of(const open_node& n, uint32_t pixelformat) const {
        for (const v4l2_recorded_format& f : n.device->formats) {
            if (f.pixelformat == pixelformat) return &f;
        }
        return nullptr;
    }

    // Discrete entries one by one; a stepwise size is one entry.
    const v4l2_recorded_size* size_of_format(const v4l2_recorded_format& f, uint32_t w, uint32_t h) const {
        for (const v4l2_recorded_size& s : f.sizes) {
            if (!s.stepwise && s.width == w && s.height == h) return &s;
            // The lower bounds are tested first, so the unsigned subtractions cannot wrap. With a
            // minimum of 160 and a step of 16, width 176 fits and 170 does not. A step of 0 allows
            // any size in the range and must be tested before the modulo.
            if (s.stepwise && w >= s.min_width && w <= s.max_width && h >= s.min_height && h <= s.max_height &&
                (s.step_width == 0 || (w - s.min_width) % s.step_width == 0) &&
                (s.step_height == 0 || (h - s.min_height) % s.step_height == 0))
                return &s;
        }
        return nullptr;
    }

    // Runs with lock_ already held by ioctl; std::mutex is not recursive, so nothing called from
    // here may lock it again.
    int answer(open_node& n, unsigned long request, void* arg) {
        switch (request) {
            case VIDIOC_QUERYCAP: {
                auto* cap = static_cast<v4l2_capability*>(arg);
                std::memset(cap, 0, sizeof *cap);
                // Copies at most one character less than the field holds. The memset above leaves
                // the last byte zero, so a long name is cut but still terminated.
                std::strncpy(reinterpret_cast<char*>(cap->card), n.device->card.c_str(), sizeof cap->card - 1);
                std::strncpy(reinterpret_cast<char*>(cap->bus_info), n.device->bus_info.c_str(), sizeof cap->bus_info - 1);
                std::strncpy(reinterpret_cast<char*>(cap->driver), "recorded", sizeof cap->driver - 1);
                // V4L2_CAP_DEVICE_CAPS tells the caller that device_caps is filled in.
                cap->capabilities = n.device->capabilities | V4L2_CAP_DEVICE_CAPS;
                cap->device_caps = n.device->capabilities;
                return 0;
            }
            case VIDIOC_ENUM_FMT: {
                auto* d = static_cast<v4l2_fmtdesc*>(arg);
                // Callers count index up from 0 until EINVAL, so an empty table ends the list at
                // once.
                if (d->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || d->index >= n.device->formats.size()) return fail(EINVAL);
                const v4l2_recorded_format& f = n.device->formats[d->index];
                d->pixelformat = f.pixelformat;
                d->flags = f.flags;
                std::strncpy(reinterpret_cast<char*>(d->description), f.description.c_str(), sizeof d->description - 1);
                return 0;
            }
            case VIDIOC_ENUM_FRAMESIZES: {
                auto* e = static_cast<v4l2_frmsizeenum*>(arg);
                const v4l2_recorded_format* f = format_of(n, e->pixel_format);
                if (!f || e->index >= f->sizes.size()) return fail(EINVAL);
                const v4l2_recorded_size& s = f->sizes[e->index];
                if (s.stepwise) {
                    e->type = V4L2_FRMSIZE_TYPE_STEPWISE;
                    e->stepwise = {s.min_width, s.max_width, s.step_width, s.min_height, s.max_height, s.step_height};
                } else {
                    e->type = V4L2_FRMSIZE_TYPE_DISCRETE;
                    e->discrete = {s.width, s.height};
                }
                return 0;
            }
            case VIDIOC_ENUM_FRAMEINTERVALS: {
                auto* e = static_cast<v4l2_frmivalenum*>(arg);
                const v4l2_recorded_format* f = format_of(n, e->pixel_format);
                // An unknown format or size leaves s null and gives EINVAL. A size that fits a
                // stepwise entry gets that entry's intervals.
                const v4l2_recorded_size* s = f ? size_of_format(*f, e->width, e->height) : nullptr;
                if (!s || e->index >= s->intervals.size()) return fail(EINVAL);
                e->type = V4L2_FRMIVAL_TYPE_DISCRETE;
                e->discrete = {s->intervals[e->index].first, s->intervals[e->index].second};
                return 0;
            }
            case VIDIOC_ENUMINPUT: {
                auto* in = static_cast<v4l2_input*>(arg);
                if (in->index >= n.device->inputs.size()) return fail(EINVAL);
                const v4l2_recorded_input& r = n.device->inputs[in->index];
                std::strncpy(reinterpret_cast<char*>(in->name), r.name.c_str(), sizeof in->name - 1);
                in->type = r.type;
                return 0;
            }
            case VIDIOC_G_INPUT:
                *static_cast<int*>(arg) = n.input;
                return 0;
            case VIDIOC_S_INPUT: {
                int index = *static_cast<int*>(arg);
                // The sign is tested before the cast, which would turn -1 into a large index.
                if (index < 0 || static_cast<size_t>(index) >= n.device->inputs.size()) return fail(EINVAL);
                n.input = index;
                log_->calls.push_back("S_INPUT " + std::to_string(index));
                return 0;
            }
            case VIDIOC_S_FMT: {
                auto* fmt = static_cast<v4l2_format*>(arg);
                if (n.streaming) return fail(EBUSY);
                const v4l2_recorded_format* f = format_of(n, fmt->fmt.pix.pixelformat);
                // A size that is not recorded is refused, where a real driver may adjust it.
                // Emulated formats appear in ENUM_FMT but cannot be set. The node changes after
                // these tests, so a refused call keeps the earlier format.
                if (!f || (f->flags & V4L2_FMT_FLAG_EMULATED) ||
                    !size_of_format(*f, fmt->fmt.pix.width, fmt->fmt.pix.height))
                    return fail(EINVAL);
                n.pixelformat = f->pixelformat;
                n.width = fmt->fmt.pix.width;
                n.height = fmt->fmt.pix.height;
                fmt->fmt.pix.sizeimage = size_of(n.pixelformat, n.width, n.height);
                fmt->fmt.pix.bytesperline = n.pixelformat == V4L2_PIX_FMT_YUV420 || n.pixelformat == V4L2_PIX_FMT_NV12
                                                ? n.width
                                                : fmt->fmt.pix.sizeimage / n.height;
                log_->calls.push_back("S_FMT " + fourcc_text(n.pixelformat) + " " + std::to_string(n.width) + "x" +
                                      std::to_string(n.height));
                return 0;
            }
            case VIDIOC_S_PARM: {
                auto* p = static_cast<v4l2_streamparm*>(arg);
                // The interval is logged but neither stored nor checked; frames keep their
                // recorded stamps.
                log_->calls.push_back("S_PARM " + std::to_string(p->parm.capture.timeperframe.numerator) + "/" +
                                      std::to_string(p->parm.capture.timeperframe.denominator));
                return 0;
            }
            case VIDIOC_REQBUFS: {
                auto* r = static_cast<v4l2_requestbuffers*>(arg);
                if (r->memory != V4L2_MEMORY_MMAP || n.pixelformat == 0) return fail(EINVAL);
                // Drops the earlier buffers and makes exactly the count asked for, zero-filled,
                // one image each. A count of 0 just frees them.
                n.buffers.assign(r->count, std::vector<uint8_t>(size_of(n.pixelformat, n.width, n.height)));
                n.queued.assign(r->count, false);
                log_->calls.push_back("REQBUFS " + std::to_string(r->count));
                return 0;
            }
            case VIDIOC_QUERYBUF: {
                auto* b = static_cast<v4l2_buffer*>(arg);
                if (b->index >= n.buffers.size()) return fail(EINVAL);
                b->length = static_cast<uint32_t>(n.buffers[b->index].size());
                b->m.offset = b->index * 4096;
                return 0;
            }
            case VIDIOC_QBUF: {
                auto* b = static_cast<v4l2_buffer*>(arg);
                if (b->index >= n.buffers.size()) return fail(EINVAL);
                n.queued[b->index] = true;
                return 0;
            }
            case VIDIOC_DQBUF:
                return dequeue(n, static_cast<v4l2_buffer*>(arg));
            case VIDIOC_STREAMON:
                n.streaming = true;
                log_->calls.push_back("STREAMON");
                return 0;
            case VIDIOC_STREAMOFF:
                n.streaming = false;
                log_->calls.push_back("STREAMOFF");
                return 0;
            default:
                // The errno the kernel uses for a request that a device does not implement.
                return fail(ENOTTY);
        }
    }

    int dequeue(open_node& n, v4l2_buffer* b) {
        if (!n.streaming || n.next_recorded >= n.device->queue.size()) return fail(EAGAIN);
        // Moves on before looking at the entry, so a recorded error is met once and the next call
        // gets the entry after it. A frame that finds no queued buffer is used up too.
        const v4l2_recorded_buffer& r = n.device->queue[n.next_recorded++];
        if (r.error) return fail(r.error);
        // Takes the lowest-numbered queued buffer, whatever order they were queued in.
        for (size_t i = 0; i < n.queued.size(); ++i) {
            if (!n.queued[i]) continue;
            n.queued[i] = false;
            // A short frame sets bytesused to its own size and leaves older bytes after it; a long
            // one is cut to the buffer.
            size_t bytes = std::min(r.bytes.size(), n.buffers[i].size());
            std::memcpy(n.buffers[i].data(), r.bytes.data(), bytes);
            b->index = static_cast<uint32_t>(i);
            b->bytesused = static_cast<uint32_t>(bytes);
            // A stamp of 1500000 becomes 1 s and 500000 us.
            b->timestamp.tv_sec = r.stamp_us / 1000000;
            b->timestamp.tv_usec = r.stamp_us % 1000000;
            return 0;
        }
        return fail(EAGAIN);
    }

    std::mutex lock_;
    std::vector<v4l2_recorded_device> devices_;
    std::shared_ptr<v4l2_port_log> log_;
    std::map<int, open_node> open_;
    int next_fd_ = 100;
};

}  // namespace

std::shared_ptr<v4l2_port> make_table_port(std::vector<v4l2_recorded_device> devices, std::shared_ptr<v4l2_port_log> log) {
    return std::make_shared<table_port>(std::move(devices), std::move(log));
}

}  // namespace dshow
