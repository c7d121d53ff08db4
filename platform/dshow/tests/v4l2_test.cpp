// The V4L2 backend over recorded device tables, and over a real node where the machine has one.
#include <gtest/gtest.h>
#include <linux/videodev2.h>

#include <cstdlib>
#include <filesystem>

#include "platform/dshow/dshow.h"
#include "platform/dshow/v4l2_port.h"
#include "platform/text/wide_text.h"
#include "test_sink.h"
#include "tests/support/peer_programs.h"

namespace dshow {
namespace {

using testing::test_sink;

// The byte at index i is the seed plus 7 times i, cut to eight bits: seed 1 gives 1, 8, 15 and
// seed 3 gives 3, 10, 17. Pictures of these seeds differ at each index, so an equality check tells
// which queued buffer a sample came from.
std::vector<uint8_t> picture(size_t size, uint8_t seed) {
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 7);
    return bytes;
}

// A webcam: YUYV at discrete sizes, MJPG only (compressed), an emulated RGB mode, and I420 over a
// stepwise range; its queue has stamps, an EAGAIN and a short buffer.
v4l2_recorded_device webcam() {
    v4l2_recorded_device d;
    d.node = "/dev/video0";
    d.card = "HD Webcam";
    d.bus_info = "usb-0000:00:14.0-1";
    // The six zeros are the fields of a stepwise range, which a discrete size leaves unused.
    // Intervals are seconds per frame as fractions, so {1, 15} is 15 frames a second and becomes
    // 666666 units of 100 ns.
    v4l2_recorded_size vga{false, 640, 480, 0, 0, 0, 0, 0, 0, {{1, 30}, {1, 15}}};
    v4l2_recorded_size qvga{false, 320, 240, 0, 0, 0, 0, 0, 0, {{1, 30}}};
    v4l2_recorded_size hd{false, 1280, 720, 0, 0, 0, 0, 0, 0, {{1, 10}}};
    d.formats.push_back({V4L2_PIX_FMT_YUYV, 0, "YUYV 4:2:2", {vga, qvga, hd}});
    d.formats.push_back({V4L2_PIX_FMT_MJPEG, V4L2_FMT_FLAG_COMPRESSED, "Motion-JPEG", {hd}});
    d.formats.push_back({V4L2_PIX_FMT_RGB24, V4L2_FMT_FLAG_EMULATED, "RGB3", {vga}});
    // 176x144 fits this range because 176 - 160 = 16 and 144 - 120 = 24 are whole steps, while
    // 800x600 lies outside. The largest size, 640x480, is also a usual one, so the range covers
    // the case where it must not be listed twice.
    v4l2_recorded_size range;
    range.stepwise = true;
    range.min_width = 160;
    range.max_width = 640;
    range.step_width = 16;
    range.min_height = 120;
    range.max_height = 480;
    range.step_height = 8;
    range.intervals = {{1, 30}};
    d.formats.push_back({V4L2_PIX_FMT_YUV420, 0, "Planar YUV 4:2:0", {range}});
    const size_t frame = 320 * 240 * 2;
    d.queue.push_back({picture(frame, 1), 5000000, 0});
    d.queue.push_back({{}, 0, EAGAIN});
    d.queue.push_back({picture(frame / 2, 2), 5033333, 0});  // short: dropped
    d.queue.push_back({picture(frame, 3), 5066666, 0});
    return d;
}

// The card name is the webcam's, but the capabilities lack video capture, so is_capture_device
// turns the node down. If it were listed, two devices would share one name.
v4l2_recorded_device metadata_node() {
    v4l2_recorded_device d;
    d.node = "/dev/video1";
    d.card = "HD Webcam";
    d.capabilities = 0x00800000 | 0x04000000;  // metadata capture, streaming
    return d;
}

// The rate 1001/30000 has no exact value in 100 ns units: 333666.67 is cut to 333666. That makes
// the card the case for recovering the device's own fraction, and its two inputs the case for a
// crossbar.
v4l2_recorded_device capture_card() {
    v4l2_recorded_device d;
    d.node = "/dev/video2";
    d.card = "USB Video Capture";
    d.formats.push_back({V4L2_PIX_FMT_YUYV, 0, "YUYV 4:2:2", {{false, 720, 480, 0, 0, 0, 0, 0, 0, {{1001, 30000}}}}});
    d.inputs = {{"Composite", 2}, {"S-Video", 2}};
    d.queue.push_back({picture(720 * 480 * 2, 9), 100, 0});
    return d;
}

class V4l2Backend : public ::testing::Test {
protected:
    void SetUp() override { ::unsetenv(virtual_devices_variable); }
    // Declared before port, whose initializer reads it, since members are built in declaration
    // order. GoogleTest makes a new fixture for each test, so one test's calls don't show up in
    // another's log.
    std::shared_ptr<v4l2_port_log> log = std::make_shared<v4l2_port_log>();
    scoped_v4l2_port port{make_table_port({webcam(), metadata_node(), capture_card()}, log)};
};

std::vector<std::string> caps_text(const device_description& d) {
    std::vector<std::string> lines;
    for (const media_type& cap : d.pins[0].caps) {
        const VIDEOINFOHEADER* vih = video_info(cap.get());
        // A named variable is needed because its address is taken below. On a little-endian
        // machine the lowest byte comes first in memory, so the four bytes read in order spell the
        // code.
        uint32_t f = subtype_fourcc(cap->subtype);
        lines.push_back(std::string(reinterpret_cast<const char*>(&f), 4) + " " + std::to_string(vih->bmiHeader.biWidth) + "x" +
                        std::to_string(vih->bmiHeader.biHeight) + " " + std::to_string(vih->AvgTimePerFrame));
    }
    return lines;
}

TEST_F(V4l2Backend, ListsCaptureNodesByCardName) {
    std::vector<device_entry> listed = list_devices(CLSID_VideoInputDeviceCategory);
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].friendly_name, L"HD Webcam");
    EXPECT_EQ(listed[0].device_path, L"/dev/video0");
    EXPECT_EQ(listed[0].backend, device_backend::v4l2);
    EXPECT_EQ(listed[1].friendly_name, L"USB Video Capture");
    EXPECT_TRUE(list_devices(CLSID_AudioInputDeviceCategory).empty());
    EXPECT_EQ(log->open_fds, 0);
}

// The expected list also fixes the order: formats, within them sizes, within those intervals.
// 1/30, 1/15 and 1/10 of a second become 333333, 666666 and 1000000.
TEST_F(V4l2Backend, CapsAreTheModesThatOpenUnconverted) {
    device_description d;
    ASSERT_TRUE(describe_device(list_devices(CLSID_VideoInputDeviceCategory)[0], &d));
    // MJPG (compressed only) and the emulated RGB mode are left out; the stepwise range gives the
    // usual sizes inside it.
    EXPECT_EQ(caps_text(d), (std::vector<std::string>{
                                "YUY2 640x480 333333", "YUY2 640x480 666666", "YUY2 320x240 333333", "YUY2 1280x720 1000000",
                                "I420 160x120 333333", "I420 176x144 333333", "I420 320x240 333333", "I420 352x288 333333",
                                "I420 640x480 333333"}));
    EXPECT_TRUE(d.crossbars.empty()) << "one input: no crossbar";
    EXPECT_EQ(log->open_fds, 0);
}

// A capture graph of one device filter and a test_sink. Its scope decides when the references are
// given back, which is why the tests put it in an inner block and read the log after it.
struct graph_run {
    IGraphBuilder* graph = nullptr;
    ICaptureGraphBuilder2* builder = nullptr;
    IMediaControl* control = nullptr;
    IBaseFilter* source = nullptr;
    test_sink* sink = new test_sink();

    explicit graph_run(const device_entry& entry) {
        CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC, IID_IGraphBuilder, reinterpret_cast<void**>(&graph));
        CoCreateInstance(CLSID_CaptureGraphBuilder2, nullptr, CLSCTX_INPROC, IID_ICaptureGraphBuilder2,
                         reinterpret_cast<void**>(&builder));
        builder->SetFiltergraph(graph);
        graph->QueryInterface(IID_IMediaControl, reinterpret_cast<void**>(&control));
        device_description d;
        // EXPECT and not ASSERT, since GoogleTest's ASSERT macros return from the function and
        // can't be used in a constructor.
        EXPECT_TRUE(describe_device(entry, &d));
        create_device_filter(d, &source);
        graph->AddFilter(source, L"Video Capture");
        graph->AddFilter(sink, L"Capture Grabber");
    }
    ~graph_run() {
        control->Stop();
        control->Release();
        builder->Release();
        graph->Release();
        source->Release();
        sink->Release();
    }
    // Has to run before RenderStream, so that the pins connect in this format. SetFormat takes a
    // pointer to a non-const type, hence the copy.
    void set_format(const media_type& mt) {
        IPin* pin = nullptr;
        source->FindPin(L"Capture", &pin);
        IAMStreamConfig* config = nullptr;
        pin->QueryInterface(IID_IAMStreamConfig, reinterpret_cast<void**>(&config));
        media_type copy(mt);
        EXPECT_EQ(config->SetFormat(&copy.get()), S_OK);
        config->Release();
        pin->Release();
    }
};

// Four queue entries give two samples: the first buffer, then an EAGAIN that is waited out, a
// half-size buffer that is dropped, and the last buffer. The inner block destroys the graph before
// the log is checked for STREAMOFF, open descriptors and mappings.
TEST_F(V4l2Backend, StreamsByMmapWithStampsAndDropsShortBuffers) {
    {
        graph_run run(list_devices(CLSID_VideoInputDeviceCategory)[0]);
        run.set_format(make_video_type(MEDIASUBTYPE_YUY2, 320, 240, 333333));
        ASSERT_EQ(run.builder->RenderStream(&PIN_CATEGORY_CAPTURE, &MEDIATYPE_Video, run.source, nullptr, run.sink), S_OK);
        ASSERT_EQ(run.control->Run(), S_OK);
        auto samples = run.sink->wait_for(2);
        ASSERT_EQ(samples.size(), 2u);
        EXPECT_EQ(samples[0].bytes, picture(320 * 240 * 2, 1));
        EXPECT_EQ(samples[0].start, 0);
        EXPECT_EQ(samples[1].bytes, picture(320 * 240 * 2, 3));
        // The stamps differ by 5066666 - 5000000 = 66666 microseconds, which is 666660 in 100 ns
        // units. Counting frames at 333333 would give 666666 instead, so the value shows that the
        // driver's stamps are used.
        EXPECT_EQ(samples[1].start, 666660) << "stamps count from the first buffer's";
        EXPECT_GT(log->mapped, 0);
        run.control->Stop();
        EXPECT_EQ(run.sink->count(), 2u);
    }
    // The whole list is compared, so it also shows that a device with one input gets no S_INPUT
    // call.
    EXPECT_EQ(log->calls, (std::vector<std::string>{"S_FMT YUYV 320x240", "S_PARM 1/30", "REQBUFS 4", "STREAMON",
                                                    "STREAMOFF"}));
    EXPECT_EQ(log->open_fds, 0);
    EXPECT_EQ(log->mapped, 0);
}

TEST_F(V4l2Backend, InputsAreACrossbarThatSelectsTheInputAtRun) {
    device_entry card = list_devices(CLSID_VideoInputDeviceCategory)[1];
    device_description d;
    ASSERT_TRUE(describe_device(card, &d));
    ASSERT_EQ(d.crossbars.size(), 1u);
    ASSERT_EQ(d.crossbars[0].inputs.size(), 2u);
    EXPECT_EQ(d.crossbars[0].inputs[0].physical_type, PhysConn_Video_Composite);
    EXPECT_EQ(d.crossbars[0].inputs[1].physical_type, PhysConn_Video_SVideo);
    {
        graph_run run(card);
        IPin* analog = nullptr;
        ASSERT_EQ(run.source->FindPin(L"Analog Video In", &analog), S_OK);
        IPin* up = nullptr;
        ASSERT_EQ(analog->ConnectedTo(&up), S_OK);
        PIN_INFO info{};
        // QueryPinInfo returns pFilter with a reference added, so it is released with the other
        // interfaces below.
        up->QueryPinInfo(&info);
        IAMCrossbar* xbar = nullptr;
        ASSERT_EQ(info.pFilter->QueryInterface(IID_IAMCrossbar, reinterpret_cast<void**>(&xbar)), S_OK);
        ASSERT_EQ(xbar->Route(0, 1), S_OK);
        ASSERT_EQ(run.builder->RenderStream(&PIN_CATEGORY_CAPTURE, &MEDIATYPE_Video, run.source, nullptr, run.sink), S_OK);
        ASSERT_EQ(run.control->Run(), S_OK);
        auto samples = run.sink->wait_for(1);
        ASSERT_EQ(samples.size(), 1u);
        EXPECT_EQ(samples[0].bytes, picture(720 * 480 * 2, 9));
        for (IUnknown* u : std::initializer_list<IUnknown*>{xbar, info.pFilter, up, analog}) u->Release();
    }
    // The input has to come first because a driver may reset its format when the input changes.
    // 1001/30000 shows that the fraction was found again from 333666; reducing 333666/10000000
    // would have given 166833/5000000.
    ASSERT_GE(log->calls.size(), 3u);
    EXPECT_EQ(log->calls[0], "S_INPUT 1");
    EXPECT_EQ(log->calls[1], "S_FMT YUYV 720x480");
    EXPECT_EQ(log->calls[2], "S_PARM 1001/30000");
}

// One request is changed step by step and keeps its other fields. YUY2 at 666666 finds the 1/15
// mode, and the frame rate is that fraction turned over, 15/1.
TEST_F(V4l2Backend, ANameMeansItsNodeWithSizeRateAndFormat) {
    device_format_request r;
    r.fourcc = make_fourcc('Y', 'U', 'Y', '2');
    r.width = 640;
    r.height = 480;
    r.avg_time_per_frame = 666666;
    device_input input;
    ASSERT_TRUE(device_input_for(CLSID_VideoInputDeviceCategory, std::string("HD Webcam"), r, &input));
    EXPECT_EQ(input.format, "v4l2");
    EXPECT_EQ(input.url, "/dev/video0");
    using option = std::pair<std::string, std::string>;
    EXPECT_EQ(input.options, (std::vector<option>{{"video_size", "640x480"}, {"framerate", "15/1"},
                                                  {"input_format", "yuyv422"}}));
    r.fourcc = make_fourcc('M', 'J', 'P', 'G');
    r.width = 1280;
    r.height = 720;
    // Zero accepts any rate, so the refusal is due to the format: the webcam has 1280x720 in MJPG,
    // but compressed formats are not offered.
    r.avg_time_per_frame = 0;
    EXPECT_FALSE(device_input_for(CLSID_VideoInputDeviceCategory, std::string("HD Webcam"), r, &input));
    r.fourcc = make_fourcc('Y', 'U', 'Y', '2');
    r.width = 720;
    r.height = 480;
    r.crossbar_input = 1;
    ASSERT_TRUE(device_input_for(CLSID_VideoInputDeviceCategory, std::string("USB Video Capture"), r, &input));
    EXPECT_EQ(input.options.back(), (option{"channel", "1"}));
}

// Four characters of a V4L2 format for v4l2-ctl's listing.
std::string v4l2_name(uint32_t fourcc) {
    // The quotes are part of v4l2-ctl's output and keep the search from matching bare letters
    // elsewhere. Some codes differ between the two sides: I420 is YU12 in V4L2 and RV24 is BGR3.
    if (fourcc == make_fourcc('Y', 'U', 'Y', '2')) return "'YUYV'";
    if (fourcc == make_fourcc('U', 'Y', 'V', 'Y')) return "'UYVY'";
    if (fourcc == make_fourcc('I', '4', '2', '0')) return "'YU12'";
    if (fourcc == make_fourcc('N', 'V', '1', '2')) return "'NV12'";
    if (fourcc == make_fourcc('R', 'V', '2', '4')) return "'BGR3'";
    return "?";
}

// The check goes one way: what the backend offers must be in v4l2-ctl's listing, while formats
// that the backend leaves out are not reported.
TEST(V4l2RealDevices, ListedFormatsAreThoseV4l2CtlLists) {
    bool any = false;
    for (const auto& e : std::filesystem::directory_iterator("/dev")) {
        if (e.path().filename().string().rfind("video", 0) == 0) any = true;
    }
    if (!any) GTEST_SKIP() << "no /dev/video* node on this machine; the V4L2 backend is checked on recorded tables only";
    ::unsetenv(virtual_devices_variable);
    for (const device_entry& entry : list_devices(CLSID_VideoInputDeviceCategory)) {
        std::string listing;
        ASSERT_EQ(zorv::testing::run_program({"v4l2-ctl", "-d", entry.node, "--list-formats-ext"}, &listing), 0);
        device_description d;
        ASSERT_TRUE(describe_device(entry, &d));
        for (const media_type& cap : d.pins[0].caps) {
            const VIDEOINFOHEADER* vih = video_info(cap.get());
            EXPECT_NE(listing.find(v4l2_name(subtype_fourcc(cap->subtype))), std::string::npos) << entry.node;
            const std::string size = std::to_string(vih->bmiHeader.biWidth) + "x" + std::to_string(vih->bmiHeader.biHeight);
            // A range is printed by its bounds and not size by size, so where the listing has one,
            // a size not printed as discrete is accepted.
            EXPECT_TRUE(listing.find("Discrete " + size) != std::string::npos || listing.find("Stepwise") != std::string::npos ||
                        listing.find("Continuous") != std::string::npos)
                << entry.node << " " << size;
        }
    }
}

}  // namespace
}  // namespace dshow
