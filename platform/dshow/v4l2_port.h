// The calls the V4L2 backend makes on a device node, behind one port so that tests feed it recorded
// tables. The real port goes through libv4l2 (v4l2_open, v4l2_ioctl, v4l2_mmap...).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace dshow {

class v4l2_port {
public:
    virtual ~v4l2_port() = default;
    // The nodes to look at, in order ("/dev/video0", ...).
    virtual std::vector<std::string> nodes() = 0;
    // As open(2), ioctl(2), mmap(2), munmap(2), close(2): -1 (MAP_FAILED) and errno on failure.
    virtual int open(const std::string& node, int flags) = 0;
    virtual int close(int fd) = 0;
    virtual int ioctl(int fd, unsigned long request, void* arg) = 0;
    virtual void* mmap(void* address, size_t length, int protection, int flags, int fd, int64_t offset) = 0;
    virtual int munmap(void* address, size_t length) = 0;
    // Waits until the node has a buffer to dequeue: 1 ready, 0 time-out, -1 error.
    virtual int wait_readable(int fd, int timeout_ms) = 0;
};

// The port over libv4l2 and /dev/video*.
std::unique_ptr<v4l2_port> make_libv4l2_port();

// For a test's lifetime, the registry's V4L2 backend uses this port in place of libv4l2 (a
// scoped_device_table still hides every device but its own).
class scoped_v4l2_port {
public:
    explicit scoped_v4l2_port(std::shared_ptr<v4l2_port> port);
    ~scoped_v4l2_port();
    scoped_v4l2_port(const scoped_v4l2_port&) = delete;
    scoped_v4l2_port& operator=(const scoped_v4l2_port&) = delete;

private:
    std::shared_ptr<v4l2_port> previous_;
};

// A recorded device for a table port.
struct v4l2_recorded_size {
    bool stepwise = false;
    uint32_t width = 0, height = 0;            // discrete
    uint32_t min_width = 0, max_width = 0, step_width = 0;    // stepwise
    uint32_t min_height = 0, max_height = 0, step_height = 0;
    // Discrete intervals as numerator/denominator seconds.
    std::vector<std::pair<uint32_t, uint32_t>> intervals;
};

struct v4l2_recorded_format {
    uint32_t pixelformat;  // V4L2_PIX_FMT_*
    uint32_t flags = 0;    // V4L2_FMT_FLAG_COMPRESSED, V4L2_FMT_FLAG_EMULATED
    std::string description;
    std::vector<v4l2_recorded_size> sizes;
};

struct v4l2_recorded_input {
    std::string name;
    uint32_t type = 2;  // V4L2_INPUT_TYPE_CAMERA
};

// One dequeue of the recorded queue: a frame's bytes and stamp, or an error.
struct v4l2_recorded_buffer {
    std::vector<uint8_t> bytes;  // shorter than the format's image size: a short buffer
    int64_t stamp_us = 0;
    int error = 0;               // nonzero: VIDIOC_DQBUF fails with this errno (EAGAIN...)
};

struct v4l2_recorded_device {
    std::string node;     // "/dev/video0"
    std::string card;     // VIDIOC_QUERYCAP card
    std::string bus_info;
    uint32_t capabilities = 0x04000001;  // V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING
    std::vector<v4l2_recorded_format> formats;
    std::vector<v4l2_recorded_input> inputs;
    std::vector<v4l2_recorded_buffer> queue;  // dequeued in order, then EAGAIN
};

// What the table port saw, for tests to check.
struct v4l2_port_log {
    std::vector<std::string> calls;  // "S_FMT YUYV 640x480", "S_PARM 1/30", "S_INPUT 1", "STREAMON"...
    int open_fds = 0;
    int mapped = 0;
};

// A port that answers from recorded devices and logs the calls that change state.
std::shared_ptr<v4l2_port> make_table_port(std::vector<v4l2_recorded_device> devices,
                                           std::shared_ptr<v4l2_port_log> log);

}  // namespace dshow
