/*
 * Runs dvideo_capture over device tables built in memory, from finding the device and choosing a
 * format to reading pictures and routing a crossbar. Many checks rest on the exact trace text:
 * init_capture returns it with the outcome of one init, and attempts() takes from it the order in
 * which formats were tried. failing_graph is put in place of the filter graph to make single steps
 * fail and to count the graphs still alive. The reading tests follow the order the class needs:
 * size, init, start, read, stop, release. A graph link taken from a capture is released
 * separately, after the capture.
 */
#include "zandrelle/devices/dvideo_capture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "zandrelle/base/tests/trace_capture.h"
#include "zandrelle/devices/capture_graph_link.h"
#include "zandrelle/devices/media_types.h"

namespace zorv::devices {
namespace {

using dshow::device_description;
using dshow::make_video_type;
using dshow::media_type;

// One pin is enough for a webcam. Tests that need more change the result, by replacing the
// producer of pins[0] or by adding pins and a crossbar as card() does.
device_description camera(const std::wstring& name, std::vector<media_type> caps) {
    device_description device;
    device.friendly_name = name;
    dshow::pin_description pin;
    pin.caps = std::move(caps);
    device.pins.push_back(std::move(pin));
    return device;
}

// A copy of what one init left behind, taken while the capture still exists, so it can be checked
// after the capture and the device table are gone.
struct init_result {
    bool ok;
    uint32_t selected;
    std::string trace;
};

// With the default size code of 16, the rows below connect to caps of 640x480 and fail on caps of
// 320x240. The table lives as long as this call, so nothing in the result may refer to a device.
init_result init_capture(std::vector<device_description> devices, const char* name, uint32_t fourcc, int size_code = 16,
                         int rate = 30) {
    dshow::scoped_device_table table(std::move(devices));
    auto* capture = new dvideo_capture(platform::window::no_window, size_code, rate);
    init_result out;
    {
        zorv::testing::trace_capture trace(3);
        out.ok = capture->init(name, fourcc);
        out.trace = trace.text();
    }
    out.selected = capture->selected_fourcc();
    // The capture was created here with a single reference, so a count other than 0 would mean
    // that init, successful or not, left one behind.
    EXPECT_EQ(capture->Release(), 0);
    return out;
}

bool has(const std::string& text, const std::string& line) { return text.find(line) != std::string::npos; }

// The order in which the chain tried its formats, from the trace.
std::vector<std::string> attempts(const std::string& trace) {
    std::vector<std::string> out;
    const std::string key = "dvideo_capture::createfilter::chroma=";
    // The four characters after the key are taken as they are, so a format code of unprintable
    // bytes can be compared as well. The search resumes one character after the last match, which
    // keeps the attempts in trace order.
    for (size_t at = trace.find(key); at != std::string::npos; at = trace.find(key, at + 1)) {
        out.push_back(trace.substr(at + key.size(), 4));
    }
    return out;
}

// The chain starts with the requested format, goes on with HDYC, UYVY, YV12 and RV24, and ends
// with the first subtype the device offers. It stops at the first format that connects and is
// accepted, so the length of each expected list shows where it ended.
TEST(DvideoCapture, FormatChain) {
    constexpr REFERENCE_TIME fps30 = 333333;
    struct row {
        const char* what;
        std::vector<media_type> caps;
        uint32_t requested;
        bool ok;
        uint32_t selected;
        std::vector<std::string> tried;
    };
    std::vector<row> rows;
    // The device has UYVY alone: YUY2 fails, HDYC fails, and the third attempt connects, so three
    // entries are expected and the last one is the selected format.
    rows.push_back({"YUY2 asked of a UYVY-only device", {make_video_type(MEDIASUBTYPE_UYVY, 640, 480, fps30)}, fourcc_yuy2,
                    true, fourcc_uyvy, {"YUY2", "HDYC", "UYVY"}});
    rows.push_back({"I420 asked of an HDYC device", {make_video_type(MEDIASUBTYPE_HDYC, 640, 480, fps30)}, fourcc_i420,
                    true, fourcc_hdyc, {"I420", "HDYC"}});
    rows.push_back({"the asked format itself", {make_video_type(MEDIASUBTYPE_I420, 640, 480, fps30),
                                                make_video_type(MEDIASUBTYPE_YUY2, 640, 480, fps30)},
                    fourcc_i420, true, fourcc_i420, {"I420"}});
    // The request is replaced before the first attempt, so "NV12" does not appear in the trace,
    // and the selected code is fourcc_rv24 instead of the one asked for.
    rows.push_back({"NV12 is asked for as RGB24 and labelled so", {make_video_type(MEDIASUBTYPE_RGB24, 640, 480, fps30)},
                    ZORV_FOURCC('N', 'V', '1', '2'), true, fourcc_rv24, {"RV24"}});
    // Its first subtype's first word, 0xE436EB7E, is negative: connected, then refused.
    rows.push_back({"an RGB32-first device refusing every FOURCC", {make_video_type(MEDIASUBTYPE_RGB32, 640, 480, fps30)},
                    fourcc_yuy2, false, fourcc_none, {"YUY2", "HDYC", "UYVY", "YV12", "RV24", "\x7E\xEB\x36\xE4"}});
    // MJPG is tried last, as the device's own first subtype, and is still no success: a connection
    // in a compressed format is not accepted.
    rows.push_back({"a compressed-only device", {make_video_type(MEDIASUBTYPE_MJPG, 640, 480, fps30)}, fourcc_yuy2, false,
                    fourcc_none, {"YUY2", "HDYC", "UYVY", "YV12", "RV24", "MJPG"}});
    // There is no sixth attempt here, because the device's first subtype is YUY2, the format
    // already requested and tried.
    rows.push_back({"another size only", {make_video_type(MEDIASUBTYPE_YUY2, 320, 240, fps30)}, fourcc_yuy2, false,
                    fourcc_none, {"YUY2", "HDYC", "UYVY", "YV12", "RV24"}});
    for (row& r : rows) {
        std::vector<device_description> devices;
        // The caps are moved out of the row, so a row can be used once, and the loop needs a
        // non-const reference.
        devices.push_back(camera(L"cam", std::move(r.caps)));
        const init_result result = init_capture(std::move(devices), "cam", r.requested);
        EXPECT_EQ(result.ok, r.ok) << r.what;
        if (r.ok) {
            EXPECT_EQ(result.selected, r.selected) << r.what;
        }
        EXPECT_EQ(attempts(result.trace), r.tried) << r.what << "\n" << result.trace;
    }
}

TEST(DvideoCapture, TheDevicesFirstSubtypeEqualToTheRequestFails) {
    std::vector<device_description> devices;
    devices.push_back(camera(L"cam", {make_video_type(MEDIASUBTYPE_NV12, 320, 240, 333333)}));
    // The request is tried as RV24, but the device's first subtype is compared with the original
    // NV12. They are equal, so the last step gives up with its own trace line instead of trying
    // NV12.
    const init_result result = init_capture(std::move(devices), "cam", ZORV_FOURCC('N', 'V', '1', '2'));
    EXPECT_FALSE(result.ok);
    EXPECT_TRUE(has(result.trace, "!dvideo_capture::createfilter::subtypelist=1\n"));
    EXPECT_TRUE(has(result.trace, "dvideo_capture::same with input mediasubtype\n"));
}

TEST(DvideoCapture, TemplateAndConstruction) {
    const media_type t = dvideo_capture::make_template(MEDIASUBTYPE_I420, 640, 480, 30);
    const VIDEOINFOHEADER* info = video_info_of(t.get());
    ASSERT_NE(info, nullptr);
    // One frame at 30 a second lasts 10,000,000 / 30 = 333333 units of 100 ns.
    EXPECT_EQ(info->AvgTimePerFrame, 333333);
    // I420 has a full brightness plane and two quarter-size colour planes, 12 bits a pixel on
    // average: 640 * 480 * 12 / 8 = 460800 bytes.
    EXPECT_EQ(info->bmiHeader.biBitCount, 12);
    EXPECT_EQ(info->bmiHeader.biSizeImage, 460800u);
    EXPECT_EQ(info->dwBitRate, 30u * 460800u * 8u);
    EXPECT_EQ(t->lSampleSize, 460800u);
    EXPECT_EQ(t->bFixedSizeSamples, TRUE);
    // A rate of 0 is accepted by the template and gives a frame time of 0, where a plain division
    // would fail. The constructor treats the same value differently, as the loop below shows.
    const media_type rgb = dvideo_capture::make_template(MEDIASUBTYPE_RGB24, 640, 480, 0);
    EXPECT_EQ(video_info_of(rgb.get())->AvgTimePerFrame, 0);
    EXPECT_EQ(video_info_of(rgb.get())->bmiHeader.biBitCount, 24);

    // Zero and negative rates both become 10 frames a second in the constructor. Size code 19
    // stands for 480x352, which is known before any device is opened.
    for (int rate : {0, -5}) {
        auto* capture = new dvideo_capture(platform::window::no_window, 19, rate);
        EXPECT_EQ(capture->frame_rate(), 10);
        EXPECT_EQ(capture->width(), 480);
        EXPECT_EQ(capture->height(), 352);
        // Without an init there is no graph to run, so start has to report failure.
        EXPECT_FALSE(capture->start());
        av_picture picture;
        capture_read_request request{capture_request_picture, 0, &picture};
        EXPECT_EQ(capture->read(&request, 0, nullptr), 0);  // no graph: at once, never waiting
        capture->Release();
    }
}

// A graph that passes everything to the layer's own and fails what a test asks it to.
class failing_graph : public IGraphBuilder {
public:
    // The wrapper owns the real graph it creates here and counts itself in *live, which must
    // outlive it. A test that finds the count back at 0 knows that the last reference to the
    // wrapper was released.
    failing_graph(bool fail_control, bool fail_add, std::atomic<int>* live, bool fail_connect = false)
        : fail_control_(fail_control), fail_add_(fail_add), fail_connect_(fail_connect), live_(live) {
        dshow::create_filter_graph(IID_IGraphBuilder, reinterpret_cast<void**>(&inner_));
        ++*live_;
    }
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        // These three interfaces are answered with the wrapper itself. If they were passed on, the
        // caller would get the inner graph and go round the failures set up here. Other interfaces
        // come from the inner graph.
        if (riid == IID_IUnknown || riid == IID_IFilterGraph || riid == IID_IGraphBuilder) {
            *ppv = static_cast<IGraphBuilder*>(this);
            AddRef();
            return S_OK;
        }
        if (riid == IID_IMediaControl && fail_control_) {
            *ppv = nullptr;
            return E_NOINTERFACE;
        }
        return inner_->QueryInterface(riid, ppv);
    }
    ULONG AddRef() override { return references_.add(); }
    ULONG Release() override {
        // The count is kept in a local variable because the object, with its members, is gone
        // after delete.
        const ULONG left = references_.drop();
        if (left == 0) delete this;
        return left;
    }
    HRESULT AddFilter(IBaseFilter* filter, LPCWSTR name) override {
        // The failure comes before the inner graph sees the filter, so that graph stays unchanged.
        if (fail_add_) return E_FAIL;
        return inner_->AddFilter(filter, name);
    }
    HRESULT RemoveFilter(IBaseFilter* filter) override { return inner_->RemoveFilter(filter); }
    HRESULT EnumFilters(IEnumFilters** e) override { return inner_->EnumFilters(e); }
    HRESULT FindFilterByName(LPCWSTR name, IBaseFilter** filter) override { return inner_->FindFilterByName(name, filter); }
    HRESULT ConnectDirect(IPin* out, IPin* in, const AM_MEDIA_TYPE* mt) override {
        // Only ConnectDirect is made to fail; Connect and Render still reach the inner graph. A
        // capture that connected its pins in one of those ways would not be stopped by this flag.
        if (fail_connect_) return VFW_E_CANNOT_CONNECT;
        return inner_->ConnectDirect(out, in, mt);
    }
    HRESULT Reconnect(IPin* pin) override { return inner_->Reconnect(pin); }
    HRESULT Disconnect(IPin* pin) override { return inner_->Disconnect(pin); }
    HRESULT SetDefaultSyncSource() override { return inner_->SetDefaultSyncSource(); }
    HRESULT Connect(IPin* out, IPin* in) override { return inner_->Connect(out, in); }
    HRESULT Render(IPin* out) override { return inner_->Render(out); }

private:
    // The destructor is private, so the object cannot be put on the stack or deleted from outside:
    // Release is the way to end it.
    ~failing_graph() override {
        inner_->Release();
        --*live_;
    }
    bool fail_control_;
    bool fail_add_;
    bool fail_connect_;
    std::atomic<int>* live_;
    com::ref_count references_;
    IGraphBuilder* inner_ = nullptr;
};

TEST(DvideoCapture, EachStepMadeToFail) {
    std::atomic<int> live{0};
    auto with_graph = [&live](bool fail_control, bool fail_add) {
        // The returned factory runs after with_graph has returned, so it holds the two flags by
        // value. The counter is held by reference, as it belongs to the test.
        return [&live, fail_control, fail_add](REFIID riid, void** ppv) {
            auto* graph = new failing_graph(fail_control, fail_add, &live);
            const HRESULT hr = graph->QueryInterface(riid, ppv);
            // This drops the reference that came with new. After a successful query the caller
            // holds the one left; after a failed query the graph is destroyed here.
            graph->Release();
            return hr;
        };
    };
    struct row {
        const char* what;
        std::function<void()> arrange;
        const char* name;
        const char* line;
    };
    // The rows' lambdas store the injected failure in these two pointers, so it stays in force
    // from arrange() until the resets after init. They are declared before the rows because the
    // lambdas refer to them.
    std::unique_ptr<com::scoped_creation_failure> failure;
    std::unique_ptr<com::scoped_class_override> override_graph;
    const std::vector<row> rows = {
        {"builder", [&] { failure = std::make_unique<com::scoped_creation_failure>(CLSID_CaptureGraphBuilder2, E_FAIL); },
         "cam", "dvideo_capture::init::Create IID_ICaptureGraphBuilder2 Fail, hr=-2147467259\n"},
        {"graph", [&] { failure = std::make_unique<com::scoped_creation_failure>(CLSID_FilterGraph, E_OUTOFMEMORY); },
         "cam", "dvideo_capture::init::Create IID_IGraphBuilder Fail\n"},
        {"media control", [&] { override_graph = std::make_unique<com::scoped_class_override>(CLSID_FilterGraph, with_graph(true, false)); },
         "cam", "dvideo_capture::init::QueryInterface IID_IMediaControl Fail\n"},
        {"device enumerator", [&] { failure = std::make_unique<com::scoped_creation_failure>(CLSID_SystemDeviceEnum, E_FAIL); },
         "cam", "enum_system_device:Create ICreateDevEnum Fail\n"},
        {"no such device", [] {}, "webcam", "dvideo_capture::init::select device fail\n"},
        {"unbindable device", [] {}, "unbindable", "[unbindable] bind to basefilter fail\n"},
        {"source filter added", [&] { override_graph = std::make_unique<com::scoped_class_override>(CLSID_FilterGraph, with_graph(false, true)); },
         "cam", "dvideo_capture::init::Add Soruce Filter Fail\n"},
    };
    for (const row& r : rows) {
        // Counted before the devices of this row exist and compared once the capture and the table
        // are gone, so a block that init allocated and did not free on its way out shows as a
        // difference.
        const long blocks = com::task_blocks_outstanding();
        std::vector<device_description> devices;
        devices.push_back(camera(L"cam", {make_video_type(MEDIASUBTYPE_YUY2, 640, 480, 333333)}));
        // Both devices are in the table for each row, and the row's name picks one. "webcam"
        // matches neither, which gives the row for a device that is not found.
        devices.push_back(camera(L"unbindable", {make_video_type(MEDIASUBTYPE_YUY2, 640, 480, 333333)}));
        devices.back().bind_fails = true;
        r.arrange();
        const init_result result = init_capture(std::move(devices), r.name, fourcc_yuy2);
        // The injected failure must end here, or it would still be active for the next row.
        // Resetting the pointer the row did not use does nothing.
        failure.reset();
        override_graph.reset();
        EXPECT_FALSE(result.ok) << r.what;
        EXPECT_TRUE(has(result.trace, r.line)) << r.what << "\n" << result.trace;
        // Rows that do not replace the graph leave the counter at 0 from the start; in the others
        // it shows that a half-built capture lets go of its graph.
        EXPECT_EQ(live.load(), 0) << r.what << ": the fake graph is released";
        EXPECT_EQ(com::task_blocks_outstanding(), blocks) << r.what;
    }
    // And the way through binds the device.
    std::vector<device_description> devices;
    devices.push_back(camera(L"cam", {make_video_type(MEDIASUBTYPE_YUY2, 640, 480, 333333)}));
    // The same wrapper with no failure switched on must succeed. This proves that the rows above
    // failed because of their flags and not because of the wrapper.
    override_graph = std::make_unique<com::scoped_class_override>(CLSID_FilterGraph, with_graph(false, false));
    const init_result result = init_capture(std::move(devices), "cam", fourcc_yuy2);
    override_graph.reset();
    EXPECT_TRUE(result.ok);
    EXPECT_TRUE(has(result.trace, "[cam] binded\n"));
    EXPECT_TRUE(has(result.trace, "dvideo_capture::init::selected chroma=YUY2\n"));
    EXPECT_EQ(live.load(), 0);
}

int filters_in(IGraphBuilder* graph) {
    IEnumFilters* filters = nullptr;
    // A failed enumeration gives -1, so that it cannot pass for an empty graph.
    if (graph->EnumFilters(&filters) != S_OK) return -1;
    int n = 0;
    IBaseFilter* filter = nullptr;
    // Next returns S_OK while it delivers the one filter asked for and adds a reference to it,
    // which is dropped again at once. At the end it returns S_FALSE and the loop stops.
    while (filters->Next(1, &filter, nullptr) == S_OK) {
        ++n;
        filter->Release();
    }
    filters->Release();
    return n;
}

TEST(DvideoCapture, AFailedAttemptsSinkLeavesTheGraphAndReadsLabelByTheConnection) {
    std::vector<device_description> devices;
    devices.push_back(camera(L"cam", {make_video_type(MEDIASUBTYPE_I420, 64, 48, 333333)}));
    dshow::scoped_device_table table(std::move(devices));
    auto* capture = new dvideo_capture(platform::window::no_window, -1, 30);
    // The size has to be set before init, which looks for a format of exactly that size; the
    // camera offers 64x48 alone.
    capture->set_size(64, 48);
    ASSERT_TRUE(capture->init("cam", fourcc_i420));
    capture_graph_link link;
    capture->get_graph_link(&link, true);
    // One filter is the camera and the other the sink of the attempt that connected.
    EXPECT_EQ(filters_in(link.graph), 2);
    EXPECT_EQ(link.routes, nullptr);
    av_picture picture;
    reset_av_picture(&picture);
    // A request of another kind, or one without a picture, gives 0 and must leave the arguments
    // alone.
    capture_read_request wrong_kind{1, 0, &picture};
    EXPECT_EQ(capture->read(&wrong_kind, 0, nullptr), 0);
    capture_read_request no_picture{capture_request_picture, 0, nullptr};
    EXPECT_EQ(capture->read(&no_picture, 0, nullptr), 0);
    ASSERT_TRUE(capture->start());
    capture_read_request request{capture_request_picture, 0, &picture};
    int64_t stamp = -1;
    // The return value is the number of bytes in the picture: 64 * 48 * 3 / 2 = 4608 for I420.
    EXPECT_EQ(capture->read(&request, 0, &stamp), 64 * 48 * 3 / 2);
    EXPECT_EQ(stamp, 0);
    EXPECT_EQ(picture.fourcc, fourcc_i420);
    EXPECT_EQ(picture.width, 64);
    EXPECT_EQ(picture.height, 48);
    EXPECT_EQ(picture.strides[0], 64);
    EXPECT_EQ(picture.strides[1], 32);
    EXPECT_EQ(picture.strides[2], 32);
    // The three planes lie one after another in one block. The brightness plane takes 64 * 48 =
    // 3072 bytes, so the second plane starts at 3072 and the third at 3072 + 32 * 24 = 3840,
    // ending at 4608.
    EXPECT_EQ(picture.planes[1], picture.planes[0] + 64 * 48);
    EXPECT_EQ(picture.planes[2], picture.planes[1] + 32 * 24);
    EXPECT_EQ(picture.owned, 1);
    EXPECT_EQ(picture.single_block, 1);
    EXPECT_EQ(picture.planes[0][0], 0);  // the counting producer's first sample
    // A picture that was read belongs to the caller, who releases it before using the same
    // structure for the next read.
    release_av_picture(&picture);
    // The next read brings the sample with first byte 1: the two reads return successive samples,
    // with none skipped or repeated.
    EXPECT_EQ(capture->read(&request, 1000, &stamp), 64 * 48 * 3 / 2);
    EXPECT_EQ(picture.planes[0][0], 1);
    release_av_picture(&picture);
    capture->stop();
    capture->Release();
    // The link is released after the capture, so it has to stay valid without it.
    release_graph_link(&link);
}

// Samples of a whole picture and of half a picture in turn; each one's first byte is its index.
class half_and_whole_producer : public dshow::sample_producer {
public:
    HRESULT start(const AM_MEDIA_TYPE&, LONG, const dshow::stream_context&) override { return S_OK; }
    HRESULT next(BYTE* data, LONG capacity, LONG* length, REFERENCE_TIME* start, REFERENCE_TIME* stop,
                 const std::atomic<bool>& stopping) override {
        // The stop flag is looked at before any work, so a stopping stream ends with S_FALSE and
        // no further sample.
        if (stopping) return S_FALSE;
        // The pause gives the reader time to take one sample before the next one arrives.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        *length = index_ % 2 == 0 ? capacity : capacity / 2;
        // The whole sample is filled with its index, so the first byte names it. For 64x48 YUY2
        // the even samples have 6144 bytes and the odd ones 3072.
        std::memset(data, index_, static_cast<size_t>(*length));
        *start = index_ * 333333LL;
        *stop = *start + 333333;
        ++index_;
        return S_OK;
    }

private:
    int index_ = 0;
};

TEST(DvideoCapture, SamplesShorterThanAPictureAreDropped) {
    device_description device = camera(L"cam", {make_video_type(MEDIASUBTYPE_YUY2, 64, 48, 333333)});
    // The pin is given a factory rather than a producer, so a new one, counting from 0, is made
    // when it is called.
    device.pins[0].producer = [] { return std::make_unique<half_and_whole_producer>(); };
    std::vector<device_description> devices;
    devices.push_back(std::move(device));
    dshow::scoped_device_table table(std::move(devices));
    auto* capture = new dvideo_capture(platform::window::no_window, -1, 30);
    capture->set_size(64, 48);
    ASSERT_TRUE(capture->init("cam", fourcc_yuy2));
    ASSERT_TRUE(capture->start());
    av_picture picture;
    reset_av_picture(&picture);
    capture_read_request request{capture_request_picture, 0, &picture};
    std::vector<int> whole;
    int dropped = 0;
    // A short sample makes read return 0, just as a read without a picture does. The limit of 50
    // keeps the loop from running on if whole pictures stop coming.
    while (whole.size() < 4) {
        const int bytes = capture->read(&request, 1000, nullptr);
        if (bytes == 0) {
            ++dropped;
            ASSERT_LT(dropped, 50);
            continue;
        }
        EXPECT_EQ(bytes, 64 * 48 * 2);
        whole.push_back(picture.planes[0][0]);
        release_av_picture(&picture);
    }
    capture->stop();
    capture->Release();
    // Whole pictures have even indexes, so four of them are 0, 2, 4 and 6, with the short samples
    // 1, 3 and 5 in between. The check asks for at least three because the loop counts each result
    // of 0, whatever its cause.
    EXPECT_EQ(whole, (std::vector<int>{0, 2, 4, 6}));
    EXPECT_GE(dropped, 3);
}

TEST(DvideoCapture, EveryFailedAttemptsSinkIsRemovedFromTheGraph) {
    std::atomic<int> live{0};
    com::scoped_class_override graphs(CLSID_FilterGraph, [&live](REFIID riid, void** ppv) {
        // The last flag makes direct connections fail although the camera offers fitting formats,
        // so each attempt gets as far as adding its sink and then has to take it out again.
        auto* graph = new failing_graph(false, false, &live, true);
        const HRESULT hr = graph->QueryInterface(riid, ppv);
        graph->Release();
        return hr;
    });
    std::vector<device_description> devices;
    devices.push_back(camera(L"cam", {make_video_type(MEDIASUBTYPE_YUY2, 640, 480, 333333),
                                      make_video_type(MEDIASUBTYPE_UYVY, 640, 480, 333333)}));
    dshow::scoped_device_table table(std::move(devices));
    auto* capture = new dvideo_capture(platform::window::no_window, 16, 30);
    std::string text;
    {
        zorv::testing::trace_capture trace(3);
        EXPECT_FALSE(capture->init("cam", fourcc_yuy2));
        text = trace.text();
    }
    // Five attempts, not six: the camera's first subtype is YUY2, which was the request, so it is
    // not tried again.
    EXPECT_EQ(attempts(text), (std::vector<std::string>{"YUY2", "HDYC", "UYVY", "YV12", "RV24"}));
    char error_text[1024] = {};
    // The wording of the error comes from the system and can depend on its language, so the
    // expected text is fetched here instead of being written out.
    AMGetErrorTextA(VFW_E_CANNOT_CONNECT, error_text, sizeof error_text);
    EXPECT_TRUE(has(text, std::string(error_text) + "\n} fail\n")) << text;
    EXPECT_EQ(capture->sink_filter(), nullptr);
    capture_graph_link link;
    capture->get_graph_link(&link, true);
    EXPECT_EQ(filters_in(link.graph), 1);  // the source alone
    capture->Release();
    release_graph_link(&link);
    // The graph is counted only after both the capture and the link are released, because the link
    // refers to it as well.
    EXPECT_EQ(live.load(), 0);
}

device_description card(const std::wstring& name) {
    device_description device = camera(name, {make_video_type(MEDIASUBTYPE_YUY2, 640, 480, 333333)});
    dshow::pin_description analog;
    analog.name = L"Analog Video In";
    analog.direction = PINDIR_INPUT;
    analog.category = PIN_CATEGORY_ANALOGVIDEOIN;
    // The analog input delivers no media stream to the sink, so it offers neither stream
    // configuration nor buffer negotiation.
    analog.stream_config = analog.buffer_negotiation = false;
    device.pins.push_back(std::move(analog));
    dshow::crossbar_description x;
    // Input 0 is composite and input 1 is S-Video. The output starts routed to input 0, so a
    // switch to S-Video can be seen as a change from 0 to 1.
    x.inputs = {{PhysConn_Video_Composite, -1}, {PhysConn_Video_SVideo, -1}};
    x.outputs = {{PhysConn_Video_VideoDecoder, -1}};
    x.routes = {0};
    device.crossbars.push_back(x);
    device.crossbar_links = {{0, 0, -1, 1}};
    return device;
}

LONG routed_input(const crossbar_route_list* routes) {
    // -2 is no pin index and also differs from the -1 used where there is no pin, so a call that
    // writes nothing cannot pass for a result. The list must have at least one hop.
    LONG input = -2;
    routes->hops[0].crossbar->get_IsRoutedTo(0, &input);
    return input;
}

TEST(DvideoCapture, RoutesApplyOnlyToTheDeviceTheyWereFoundOn) {
    std::vector<device_description> devices;
    devices.push_back(card(L"card"));
    devices.push_back(camera(L"cam", {make_video_type(MEDIASUBTYPE_YUY2, 640, 480, 333333)}));
    dshow::scoped_device_table table(std::move(devices));
    auto* card_capture = new dvideo_capture(platform::window::no_window, 16, 30);
    card_capture->set_input(-1, -1);  // type 3 (S-Video) when none is given
    std::string trace_text;
    {
        zorv::testing::trace_capture trace(3);
        ASSERT_TRUE(card_capture->init("card", fourcc_yuy2));
        trace_text = trace.text();
    }
    ASSERT_NE(card_capture->routes(), nullptr);
    EXPECT_EQ(card_capture->routes()->count, 1);
    // The card started on input 0, so the 1 read here shows that init itself switched the
    // crossbar.
    EXPECT_EQ(routed_input(card_capture->routes()), 1);
    EXPECT_TRUE(has(trace_text, "!create crossbar\n"));
    // The numbers can be read off card(): input 1 is the S-Video entry, output 0 is the decoder,
    // and each -1 is the second value given for that pin. Types 3 and 12 are the values of the
    // PhysConn constants used there.
    EXPECT_TRUE(has(trace_text, "route input 1/-1 (type 3) --> output 0/-1 (type 12)\n")) << trace_text;
    EXPECT_TRUE(has(trace_text, "-->Pin[Analog Video In]\n"));

    // Route the card elsewhere by hand: a webcam's init must not route it back.
    card_capture->routes()->hops[0].crossbar->Route(0, 0);
    auto* camera_capture = new dvideo_capture(platform::window::no_window, 16, 30);
    ASSERT_TRUE(camera_capture->init("cam", fourcc_yuy2));
    // A webcam has no crossbar, so its list of routes is null, not empty. The card's crossbar must
    // still be on the input chosen by hand.
    EXPECT_EQ(camera_capture->routes(), nullptr);
    EXPECT_EQ(routed_input(card_capture->routes()), 0);

    capture_graph_link link;
    // The link carries the card's routes along with the graph. It is released last, after both
    // captures, so its routes must not depend on the capture still being there.
    card_capture->get_graph_link(&link, true);
    ASSERT_NE(link.routes, nullptr);
    EXPECT_EQ(link.routes->count, 1);
    camera_capture->Release();
    card_capture->Release();
    release_graph_link(&link);
}

}  // namespace
}  // namespace zorv::devices
