// The V4L2 cameras: listing, description, the input they mean and the producer that reads them,
// over a v4l2_port.
#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstring>
#include <numeric>

#include "platform/dshow/registry_internal.h"
#include "platform/text/wide_text.h"

namespace dshow {
namespace {

// The V4L2 formats a capture pin lists: those libavdevice's v4l2 input opens as they are.
struct format_map {
    uint32_t pixelformat;
    const GUID* subtype;
    const char* input_format;  // libavdevice's name
};

// Read in both directions: find_format by pixel format when modes are listed, find_subtype by
// media subtype when a stream starts. Both return the first match, so a second row with the same
// key would not be found.
const format_map formats[] = {
    {V4L2_PIX_FMT_YUYV, &MEDIASUBTYPE_YUY2, "yuyv422"},
    {V4L2_PIX_FMT_UYVY, &MEDIASUBTYPE_UYVY, "uyvy422"},
    {V4L2_PIX_FMT_YUV420, &MEDIASUBTYPE_I420, "yuv420p"},
    {V4L2_PIX_FMT_NV12, &MEDIASUBTYPE_NV12, "nv12"},
    {V4L2_PIX_FMT_BGR24, &MEDIASUBTYPE_RGB24, "bgr24"},  // the pin turns its rows bottom-up
};

const format_map* find_format(uint32_t pixelformat) {
    for (const format_map& f : formats) {
        if (f.pixelformat == pixelformat) return &f;
    }
    return nullptr;
}

const format_map* find_subtype(REFGUID subtype) {
    for (const format_map& f : formats) {
        if (*f.subtype == subtype) return &f;
    }
    return nullptr;
}

// Sizes offered from a stepwise range: the usual ones inside it, and its largest.
const std::pair<uint32_t, uint32_t> usual_sizes[] = {{160, 120}, {176, 144}, {320, 240}, {352, 288}, {640, 480},
                                                     {800, 600}, {1024, 768}, {1280, 720}, {1280, 960}, {1920, 1080}};

// Steps count from the minimum, not from 0: with a minimum of 120 and a step of 16, 136 fits and
// 128 doesn't. The bounds are tested first so that value - min can't wrap, and a step of 0 never
// reaches the division.
bool fits_step(uint32_t value, uint32_t min, uint32_t max, uint32_t step) {
    return value >= min && value <= max && (step == 0 || (value - min) % step == 0);
}

// A file descriptor of the port, closed on scope exit.
class port_fd {
public:
    // A failed open leaves fd_ negative, so callers ask ok() before the first ioctl. The port is
    // held by reference and must outlive this object.
    port_fd(v4l2_port& port, const std::string& node) : port_(port), fd_(port.open(node, O_RDWR | O_NONBLOCK)) {}
    ~port_fd() {
        if (fd_ >= 0) port_.close(fd_);
    }
    port_fd(const port_fd&) = delete;
    port_fd& operator=(const port_fd&) = delete;
    int get() const { return fd_; }
    bool ok() const { return fd_ >= 0; }
    int ioctl(unsigned long request, void* arg) { return port_.ioctl(fd_, request, arg); }

private:
    v4l2_port& port_;
    int fd_;
};

bool is_capture_device(port_fd& fd, std::string* card) {
    v4l2_capability cap{};
    if (fd.ioctl(VIDIOC_QUERYCAP, &cap) < 0) return false;
    // capabilities covers the whole physical device and device_caps this node alone. Without the
    // choice, a webcam's metadata node could pass for its capture node.
    uint32_t caps = (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
    // Streaming is required because v4l2_producer reads through mapped buffers and has no other
    // way to get pictures.
    if (!(caps & V4L2_CAP_VIDEO_CAPTURE) || !(caps & V4L2_CAP_STREAMING)) return false;
    *card = std::string(reinterpret_cast<const char*>(cap.card), strnlen(reinterpret_cast<const char*>(cap.card), sizeof cap.card));
    return true;
}

// The result is cut, not rounded: 1/30 gives 333333. The product needs 64 bits, as 1001 * 10000000
// is already more than 32 bits hold. A zero denominator gives 0 instead of a division by zero.
REFERENCE_TIME interval_of(const v4l2_fract& f) {
    if (f.denominator == 0) return 0;
    return static_cast<REFERENCE_TIME>(uint64_t{f.numerator} * 10000000 / f.denominator);
}

std::vector<REFERENCE_TIME> intervals_for(port_fd& fd, uint32_t pixelformat, uint32_t width, uint32_t height) {
    std::vector<REFERENCE_TIME> intervals;
    for (uint32_t i = 0;; ++i) {
        v4l2_frmivalenum e{};
        e.index = i;
        e.pixel_format = pixelformat;
        e.width = width;
        e.height = height;
        if (fd.ioctl(VIDIOC_ENUM_FRAMEINTERVALS, &e) < 0) break;
        if (e.type == V4L2_FRMIVAL_TYPE_DISCRETE) {
            intervals.push_back(interval_of(e.discrete));
            continue;
        }
        // A range: its shortest interval, a 30 fps one when inside, its longest.
        REFERENCE_TIME shortest = interval_of(e.stepwise.min);
        REFERENCE_TIME longest = interval_of(e.stepwise.max);
        intervals.push_back(shortest);
        // Strictly inside, so that neither end is listed twice. A range from 1/60 to 1/5 of a
        // second gives 166666, 333333 and 2000000.
        if (333333 > shortest && 333333 < longest) intervals.push_back(333333);
        if (longest != shortest) intervals.push_back(longest);
        break;
    }
    // A driver may list no intervals; without this value the size would get no mode at all in
    // capture_caps.
    if (intervals.empty()) intervals.push_back(333333);
    return intervals;
}

// The device's own fraction for an interval it lists; else the interval in 100 ns units, reduced.
v4l2_fract exact_interval(v4l2_port& port, int fd, uint32_t pixelformat, uint32_t width, uint32_t height,
                          REFERENCE_TIME interval) {
    // The listed interval was cut by interval_of, so candidates go through the same function and
    // can be compared exactly: 333666 finds 1001/30000. A range has no list to search and goes to
    // the fallback.
    for (uint32_t i = 0;; ++i) {
        v4l2_frmivalenum e{};
        e.index = i;
        e.pixel_format = pixelformat;
        e.width = width;
        e.height = height;
        if (port.ioctl(fd, VIDIOC_ENUM_FRAMEINTERVALS, &e) < 0 || e.type != V4L2_FRMIVAL_TYPE_DISCRETE) break;
        if (interval_of(e.discrete) == interval) return e.discrete;
    }
    // An interval of 400000 shares the divisor 400000 with 10000000 and becomes 1/25, while 333333
    // shares none but 1 and stays 333333/10000000. Zero or less is taken as 333333.
    uint64_t num = static_cast<uint64_t>(interval > 0 ? interval : 333333), den = 10000000;
    uint64_t g = std::gcd(num, den);
    return v4l2_fract{static_cast<uint32_t>(num / g), static_cast<uint32_t>(den / g)};
}

std::vector<std::pair<uint32_t, uint32_t>> sizes_for(port_fd& fd, uint32_t pixelformat) {
    std::vector<std::pair<uint32_t, uint32_t>> sizes;
    for (uint32_t i = 0;; ++i) {
        v4l2_frmsizeenum e{};
        e.index = i;
        e.pixel_format = pixelformat;
        if (fd.ioctl(VIDIOC_ENUM_FRAMESIZES, &e) < 0) break;
        if (e.type == V4L2_FRMSIZE_TYPE_DISCRETE) {
            sizes.emplace_back(e.discrete.width, e.discrete.height);
            continue;
        }
        const v4l2_frmsize_stepwise& s = e.stepwise;
        for (const auto& [w, h] : usual_sizes) {
            if (fits_step(w, s.min_width, s.max_width, s.step_width) && fits_step(h, s.min_height, s.max_height, s.step_height))
                sizes.emplace_back(w, h);
        }
        // Looking at the last entry is enough: in usual_sizes an entry is wider or higher than
        // those before it, so a maximum that is a usual size was the last to fit. Reordering that
        // table could list the maximum twice.
        if (sizes.empty() || sizes.back() != std::make_pair(s.max_width, s.max_height))
            sizes.emplace_back(s.max_width, s.max_height);
        break;
    }
    return sizes;
}

// v4l2_records, describe_v4l2 and v4l2_input_for all take their modes from here, so a device is
// listed, described and opened by the same rules.
std::vector<media_type> capture_caps(port_fd& fd) {
    std::vector<media_type> caps;
    for (uint32_t i = 0;; ++i) {
        v4l2_fmtdesc d{};
        d.index = i;
        d.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        if (fd.ioctl(VIDIOC_ENUM_FMT, &d) < 0) break;
        // Compressed data would need a decoder and an emulated format is converted in software,
        // while the producer copies pictures without converting them.
        if (d.flags & (V4L2_FMT_FLAG_COMPRESSED | V4L2_FMT_FLAG_EMULATED)) continue;
        const format_map* f = find_format(d.pixelformat);
        if (!f) continue;
        for (const auto& [w, h] : sizes_for(fd, d.pixelformat)) {
            for (REFERENCE_TIME interval : intervals_for(fd, d.pixelformat, w, h)) {
                // The height is positive for all formats. For RGB24 this means bottom-up rows, and
                // it is what makes the producer turn the picture.
                caps.push_back(make_video_type(*f->subtype, static_cast<LONG>(w), static_cast<LONG>(h), interval));
            }
        }
    }
    return caps;
}

// The tuner is known by its type, the others by name, because the video inputs of a capture card
// can carry the camera type too. A name that fits nothing, such as "Composite", ends at the last
// return.
LONG connector_of(const v4l2_input& input) {
    const char* name = reinterpret_cast<const char*>(input.name);
    if (input.type == V4L2_INPUT_TYPE_TUNER) return PhysConn_Video_Tuner;
    if (std::strstr(name, "S-Video") || std::strstr(name, "SVideo") || std::strstr(name, "S-video")) return PhysConn_Video_SVideo;
    if (std::strstr(name, "HDMI")) return PhysConn_Video_SerialDigital;
    if (input.type == V4L2_INPUT_TYPE_CAMERA && std::strstr(name, "Camera")) return PhysConn_Video_USB;
    return PhysConn_Video_Composite;
}

// Two or more inputs become a crossbar in front of an analog input pin.
void describe_inputs(port_fd& fd, device_description* d) {
    std::vector<v4l2_input> inputs;
    for (uint32_t i = 0;; ++i) {
        v4l2_input in{};
        in.index = i;
        if (fd.ioctl(VIDIOC_ENUMINPUT, &in) < 0) break;
        inputs.push_back(in);
    }
    if (inputs.size() < 2) return;
    int current = 0;
    if (fd.ioctl(VIDIOC_G_INPUT, &current) < 0) current = 0;
    pin_description analog;
    analog.name = L"Analog Video In";
    analog.direction = PINDIR_INPUT;
    analog.category = PIN_CATEGORY_ANALOGVIDEOIN;
    analog.stream_config = analog.buffer_negotiation = false;
    d->pins.push_back(analog);
    crossbar_description x;
    // Crossbar inputs keep the driver's enumeration order, so the routed number can go to
    // VIDIOC_S_INPUT as it is. Sorting or skipping inputs here would select the wrong one.
    for (const v4l2_input& in : inputs) x.inputs.push_back({connector_of(in), -1});
    x.outputs.push_back({PhysConn_Video_VideoDecoder, -1});
    x.routes.push_back(current);
    d->crossbars.push_back(x);
    // The last number is the index of the analog pin just added: 1, since describe_v4l2 has
    // already put Capture at 0.
    d->crossbar_links.push_back({0, 0, -1, static_cast<LONG>(d->pins.size() - 1)});
}

struct mapped_buffer {
    void* address = nullptr;
    size_t length = 0;
};

// Reads a node by mmap streaming from Run to Stop.
class v4l2_producer final : public sample_producer {
public:
    v4l2_producer(std::shared_ptr<v4l2_port> port, std::string node) : port_(std::move(port)), node_(std::move(node)) {}
    ~v4l2_producer() override { close_stream(); }

    // The order of the steps matters. The input comes before the format, which a driver may reset
    // when the input changes; the format comes before the buffers, whose size it sets; and the
    // buffers are queued before STREAMON. A failure returns at once and leaves the descriptor and
    // mappings to close_stream in the destructor.
    HRESULT start(const AM_MEDIA_TYPE& mt, LONG, const stream_context& context) override {
        const VIDEOINFOHEADER* vih = video_info(mt);
        const format_map* f = find_subtype(mt.subtype);
        if (!vih || !f) return E_FAIL;
        fd_ = port_->open(node_, O_RDWR | O_NONBLOCK);
        if (fd_ < 0) return E_FAIL;
        // A negative number means that no input is routed, and the device's current one stays.
        LONG input = context.routed_input(0, 0);
        if (input >= 0) {
            int index = input;
            if (port_->ioctl(fd_, VIDIOC_S_INPUT, &index) < 0) return E_FAIL;
        }
        width_ = vih->bmiHeader.biWidth;
        height_ = std::abs(vih->bmiHeader.biHeight);
        // V4L2 delivers BGR24 from the top row down, while a positive RGB height promises the
        // bottom row first.
        flip_ = mt.subtype == MEDIASUBTYPE_RGB24 && vih->bmiHeader.biHeight > 0;
        if (!set_format(f->pixelformat) || !set_interval(f->pixelformat, vih->AvgTimePerFrame) || !map_buffers())
            return E_FAIL;
        image_size_ = image_size(mt.subtype, width_, height_);
        const WORD bits = bit_count(mt.subtype);
        // The 12-bit formats, I420 and NV12, hold separate planes and have no single row length,
        // so 0 marks them for one whole copy. YUY2 at 320 pixels gives 320 * 16 / 8 = 640 bytes.
        row_bytes_ = bits == 12 ? 0 : static_cast<size_t>(width_) * bits / 8;
        v4l2_buf_type type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        if (port_->ioctl(fd_, VIDIOC_STREAMON, &type) < 0) return E_FAIL;
        // Set after STREAMON has succeeded, so close_stream sends STREAMOFF just for a stream that
        // was started.
        streaming_ = true;
        return S_OK;
    }

    HRESULT next(BYTE* data, LONG capacity, LONG* length, REFERENCE_TIME* start, REFERENCE_TIME* stop,
                 const std::atomic<bool>& stopping) override {
        while (!stopping.load()) {
            // The wait is bounded so that the loop comes back to look at stopping even when the
            // device sends nothing.
            int ready = port_->wait_readable(fd_, 100);
            if (ready < 0 && errno != EINTR) return E_FAIL;
            if (ready <= 0) continue;
            v4l2_buffer b{};
            b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            b.memory = V4L2_MEMORY_MMAP;
            if (port_->ioctl(fd_, VIDIOC_DQBUF, &b) < 0) {
                // The descriptor is non-blocking, so DQBUF can find no buffer after the wait; that
                // calls for another try and is not a failure.
                if (errno == EAGAIN || errno == EINTR) continue;
                return E_FAIL;
            }
            // The index is checked against the mappings, the filled size against a full picture,
            // and the picture against the caller's space. At 320x240 in YUY2 a picture is 153600
            // bytes, so a buffer of 76800 is dropped.
            bool whole = b.index < buffers_.size() && b.bytesused >= image_size_ && static_cast<LONG>(image_size_) <= capacity;
            if (whole) {
                copy_picture(static_cast<const BYTE*>(buffers_[b.index].address), data);
                int64_t stamp_us = int64_t{b.timestamp.tv_sec} * 1000000 + b.timestamp.tv_usec;
                // Set by the first whole picture, so a dropped buffer ahead of it doesn't shift
                // time zero. Microseconds times 10 give the 100 ns units of start.
                if (first_stamp_us_ < 0) first_stamp_us_ = stamp_us;
                *start = (stamp_us - first_stamp_us_) * 10;
                *stop = *start + interval_;
                *length = static_cast<LONG>(image_size_);
            }
            // Comes after the copy, because the driver may write into the buffer once it is
            // queued. Dropped buffers go back too; otherwise the driver would run out of them.
            if (port_->ioctl(fd_, VIDIOC_QBUF, &b) < 0) return E_FAIL;
            if (whole) return S_OK;  // a short buffer is dropped
        }
        return S_FALSE;
    }

private:
    // S_FMT can succeed with other values than those asked for and writes them into the same
    // structure, so the result is compared with the request.
    bool set_format(uint32_t pixelformat) {
        v4l2_format fmt{};
        fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        fmt.fmt.pix.width = static_cast<uint32_t>(width_);
        fmt.fmt.pix.height = static_cast<uint32_t>(height_);
        fmt.fmt.pix.pixelformat = pixelformat;
        fmt.fmt.pix.field = V4L2_FIELD_ANY;
        if (port_->ioctl(fd_, VIDIOC_S_FMT, &fmt) < 0) return false;
        // The driver may pick another size or pad rows: only the exact layout is taken.
        bytes_per_line_ = fmt.fmt.pix.bytesperline;
        return fmt.fmt.pix.pixelformat == pixelformat && fmt.fmt.pix.width == static_cast<uint32_t>(width_) &&
               fmt.fmt.pix.height == static_cast<uint32_t>(height_);
    }

    // Doesn't fail; the bool lets it stand in start's chain of conditions. interval_ is also the
    // duration that next gives to each sample.
    bool set_interval(uint32_t pixelformat, REFERENCE_TIME interval) {
        interval_ = interval > 0 ? interval : 333333;
        v4l2_streamparm parm{};
        parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        parm.parm.capture.timeperframe = exact_interval(*port_, fd_, pixelformat, static_cast<uint32_t>(width_),
                                                        static_cast<uint32_t>(height_), interval_);
        port_->ioctl(fd_, VIDIOC_S_PARM, &parm);  // a fixed-rate device refuses; its rate stands
        return true;
    }

    bool map_buffers() {
        v4l2_requestbuffers req{};
        req.count = 4;
        req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        req.memory = V4L2_MEMORY_MMAP;
        if (port_->ioctl(fd_, VIDIOC_REQBUFS, &req) < 0 || req.count == 0) return false;
        // The driver may grant another number than 4, and req.count then holds what it gave.
        for (uint32_t i = 0; i < req.count; ++i) {
            v4l2_buffer b{};
            b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            b.memory = V4L2_MEMORY_MMAP;
            b.index = i;
            if (port_->ioctl(fd_, VIDIOC_QUERYBUF, &b) < 0) return false;
            void* address = port_->mmap(nullptr, b.length, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, b.m.offset);
            if (address == MAP_FAILED) return false;
            // Stored before the buffer is queued, so that close_stream unmaps it if queuing fails.
            // The position in buffers_ equals the driver's index, which next relies on.
            buffers_.push_back({address, b.length});
            if (port_->ioctl(fd_, VIDIOC_QBUF, &b) < 0) return false;
        }
        return true;
    }

    // Copies one picture, dropping the driver's row padding of packed formats and turning RGB rows
    // bottom-up.
    void copy_picture(const BYTE* from, BYTE* to) const {
        const bool packed = row_bytes_ != 0;
        // A driver that reports 0 bytes per line is taken to have no padding.
        const size_t pitch = bytes_per_line_ ? bytes_per_line_ : row_bytes_;
        if (!packed || (!flip_ && pitch == row_bytes_)) {
            std::memcpy(to, from, image_size_);
            return;
        }
        // When flipping at a height of 480, row 0 goes to row 479. Source rows lie pitch apart and
        // target rows row_bytes_, so with rows of 1440 bytes and a pitch of 1472 the last 32 bytes
        // of each source row are left behind.
        for (LONG y = 0; y < height_; ++y) {
            const LONG target = flip_ ? height_ - 1 - y : y;
            std::memcpy(to + static_cast<size_t>(target) * row_bytes_, from + static_cast<size_t>(y) * pitch, row_bytes_);
        }
    }

    // Stops the stream, unmaps the buffers, then closes the node. Setting fd_ to -1 makes a second
    // call do nothing.
    void close_stream() {
        if (fd_ < 0) return;
        if (streaming_) {
            v4l2_buf_type type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            port_->ioctl(fd_, VIDIOC_STREAMOFF, &type);
        }
        for (const mapped_buffer& b : buffers_) port_->munmap(b.address, b.length);
        buffers_.clear();
        port_->close(fd_);
        fd_ = -1;
    }

    std::shared_ptr<v4l2_port> port_;
    std::string node_;
    int fd_ = -1;
    bool streaming_ = false;
    LONG width_ = 0;
    LONG height_ = 0;
    bool flip_ = false;
    uint32_t bytes_per_line_ = 0;
    size_t row_bytes_ = 0;  // packed formats; 0 for planar ones
    uint32_t image_size_ = 0;
    REFERENCE_TIME interval_ = 333333;
    int64_t first_stamp_us_ = -1;
    std::vector<mapped_buffer> buffers_;
};

}  // namespace

std::vector<device_record> v4l2_records(v4l2_port& port) {
    std::vector<device_record> records;
    for (const std::string& node : port.nodes()) {
        port_fd fd(port, node);
        std::string card;
        // A node that can't be opened, doesn't capture or has no mode to offer is passed over and
        // doesn't end the listing.
        if (!fd.ok() || !is_capture_device(fd, &card) || capture_caps(fd).empty()) continue;
        device_record r;
        r.entry = {CLSID_VideoInputDeviceCategory, platform::widen(card), platform::widen(node), device_backend::v4l2, node};
        records.push_back(std::move(r));
    }
    return records;
}

bool describe_v4l2(const std::shared_ptr<v4l2_port>& port, const std::string& node, device_description* d) {
    if (!port) return false;
    port_fd fd(*port, node);
    std::string card;
    if (!fd.ok() || !is_capture_device(fd, &card)) return false;
    *d = device_description{};
    d->category = CLSID_VideoInputDeviceCategory;
    d->friendly_name = platform::widen(card);
    d->device_path = platform::widen(node);
    pin_description pin;
    pin.name = L"Capture";
    pin.caps = capture_caps(fd);
    if (pin.caps.empty()) return false;
    // The producer opens the node itself when it starts, as fd is closed on return. The lambda
    // holds the port and the node name by value, so they last as long as it does.
    pin.producer = [port, node] { return std::make_unique<v4l2_producer>(port, node); };
    d->pins.push_back(std::move(pin));
    describe_inputs(fd, d);
    return true;
}

bool v4l2_input_for(v4l2_port& port, const std::string& node, const device_format_request& format, device_input* input) {
    port_fd fd(port, node);
    std::string card;
    if (!fd.ok() || !is_capture_device(fd, &card)) return false;
    for (const media_type& cap : capture_caps(fd)) {
        const VIDEOINFOHEADER* vih = video_info(cap.get());
        // The caps carry positive heights, so the requested height is compared without its sign. A
        // requested interval of 0 takes the first one listed for the size.
        if (!vih || subtype_fourcc(cap->subtype) != format.fourcc || vih->bmiHeader.biWidth != format.width ||
            vih->bmiHeader.biHeight != std::abs(format.height) ||
            (format.avg_time_per_frame != 0 && vih->AvgTimePerFrame != format.avg_time_per_frame))
            continue;
        // Can't be null: the caps were built from the same table.
        const format_map* f = find_subtype(cap->subtype);
        // The frame rate is the interval turned over, so 1001/30000 becomes 30000/1001.
        const v4l2_fract t = exact_interval(port, fd.get(), f->pixelformat, static_cast<uint32_t>(format.width),
                                            static_cast<uint32_t>(std::abs(format.height)), vih->AvgTimePerFrame);
        input->format = "v4l2";
        input->url = node;
        input->options = {{"video_size", std::to_string(format.width) + "x" + std::to_string(std::abs(format.height))},
                          {"framerate", std::to_string(t.denominator) + "/" + std::to_string(t.numerator)},
                          {"input_format", f->input_format}};
        if (format.crossbar_input >= 0) input->options.emplace_back("channel", std::to_string(format.crossbar_input));
        return true;
    }
    return false;
}

}  // namespace dshow
