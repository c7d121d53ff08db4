// The virtual devices deliver exactly what ffmpeg renders of the lavfi graph each format means.
#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/support/peer_programs.h"
#include "platform/dshow/dshow.h"
#include "test_sink.h"

namespace dshow {
namespace {

using testing::test_sink;

class VirtualDeviceFrames : public ::testing::Test {
protected:
    // The last argument makes setenv replace a value that is already there.
    void SetUp() override { ::setenv(virtual_devices_variable, "1", 1); }
};

// The filter of a listed device, bound through its moniker.
IBaseFilter* bind(REFCLSID category, const std::wstring& name) {
    // Walks the category's monikers until one has the wanted friendly name. A name that isn't
    // found gives null, which check_video_device and check_audio test for; otherwise the caller
    // owns the returned reference.
    ICreateDevEnum* devices = nullptr;
    CoCreateInstance(CLSID_SystemDeviceEnum, nullptr, CLSCTX_INPROC, IID_ICreateDevEnum, reinterpret_cast<void**>(&devices));
    IEnumMoniker* e = nullptr;
    devices->CreateClassEnumerator(category, &e, 0);
    devices->Release();
    IBaseFilter* filter = nullptr;
    IMoniker* m = nullptr;
    while (!filter && e->Next(1, &m, nullptr) == S_OK) {
        IPropertyBag* bag = nullptr;
        m->BindToStorage(nullptr, nullptr, IID_IPropertyBag, reinterpret_cast<void**>(&bag));
        VARIANT v;
        // VariantInit makes the VARIANT valid before Read fills it, and VariantClear frees the
        // string in each round, match or not.
        VariantInit(&v);
        if (bag->Read(L"FriendlyName", &v, nullptr) == S_OK && name == v.bstrVal)
            m->BindToObject(nullptr, nullptr, IID_IBaseFilter, reinterpret_cast<void**>(&filter));
        VariantClear(&v);
        bag->Release();
        m->Release();
    }
    e->Release();
    return filter;
}

IPin* find_pin(IBaseFilter* filter, const wchar_t* name) {
    IPin* pin = nullptr;
    filter->FindPin(name, &pin);
    return pin;
}

std::vector<media_type> caps_of(IPin* pin) {
    IAMStreamConfig* config = nullptr;
    pin->QueryInterface(IID_IAMStreamConfig, reinterpret_cast<void**>(&config));
    int count = 0, size = 0;
    config->GetNumberOfCapabilities(&count, &size);
    // GetStreamCaps writes a capability structure of this size along with each media type. Its
    // content isn't used here, but the space must be there.
    std::vector<BYTE> scratch(static_cast<size_t>(size));
    std::vector<media_type> caps;
    for (int i = 0; i < count; ++i) {
        AM_MEDIA_TYPE* mt = nullptr;
        config->GetStreamCaps(i, &mt, scratch.data());
        caps.emplace_back(*mt);
        // GetStreamCaps allocates the media type and leaves it to the caller to free; the vector
        // has its own copy by then.
        media_type_delete(mt);
    }
    config->Release();
    return caps;
}

// Captures `count` samples of one pin in one format.
std::vector<testing::received_sample> capture(IBaseFilter* source, const wchar_t* pin_name, const AM_MEDIA_TYPE& format,
                                              size_t count, LONG route = -1) {
    IGraphBuilder* graph = nullptr;
    CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC, IID_IGraphBuilder, reinterpret_cast<void**>(&graph));
    ICaptureGraphBuilder2* builder = nullptr;
    CoCreateInstance(CLSID_CaptureGraphBuilder2, nullptr, CLSCTX_INPROC, IID_ICaptureGraphBuilder2,
                     reinterpret_cast<void**>(&builder));
    builder->SetFiltergraph(graph);
    IMediaControl* control = nullptr;
    graph->QueryInterface(IID_IMediaControl, reinterpret_cast<void**>(&control));
    auto* sink = new test_sink();
    graph->AddFilter(source, L"Video Capture");
    graph->AddFilter(sink, L"Capture Grabber");
    IPin* pin = find_pin(source, pin_name);
    IAMStreamConfig* config = nullptr;
    pin->QueryInterface(IID_IAMStreamConfig, reinterpret_cast<void**>(&config));
    media_type wanted(format);
    EXPECT_EQ(config->SetFormat(&wanted.get()), S_OK);
    config->Release();
    // A negative route leaves the routing alone. Otherwise both outputs are switched together:
    // route 1 calls Route(0, 1) and Route(1, 3), as the second output's inputs lie two after the
    // first's.
    if (route >= 0) {
        IAMCrossbar* xbar = nullptr;
        IPin* analog = find_pin(source, L"Analog Video In");
        IPin* up = nullptr;
        analog->ConnectedTo(&up);
        PIN_INFO info{};
        up->QueryPinInfo(&info);
        info.pFilter->QueryInterface(IID_IAMCrossbar, reinterpret_cast<void**>(&xbar));
        EXPECT_EQ(xbar->Route(0, route), S_OK);
        EXPECT_EQ(xbar->Route(1, route + 2), S_OK);
        xbar->Release();
        info.pFilter->Release();
        up->Release();
        analog->Release();
    }
    // The pin is passed, not the filter, because a device can have several capture pins, as the
    // card has for picture and sound. Taking the major type from the format lets one function
    // serve both.
    EXPECT_EQ(builder->RenderStream(&PIN_CATEGORY_CAPTURE, &format.majortype, pin, nullptr, sink), S_OK);
    EXPECT_EQ(control->Run(), S_OK);
    auto samples = sink->wait_for(count);
    control->Stop();
    graph->RemoveFilter(sink);
    // The source belongs to the caller, who puts the same filter into a new graph for the next
    // format, so it must leave this one first.
    graph->RemoveFilter(source);
    pin->Release();
    control->Release();
    builder->Release();
    graph->Release();
    sink->Release();
    // Cuts a surplus. The min keeps resize from padding a short result with empty samples, which
    // would hide it from the callers' size checks.
    samples.resize(std::min(samples.size(), count));
    return samples;
}

// ffmpeg's bytes of the graph a format means.
std::vector<uint8_t> ffmpeg_render(REFCLSID category, const std::wstring& name, const device_format_request& request,
                                   const std::vector<std::string>& output_args, std::string* graph_text = nullptr) {
    // The expected bytes come from the same request as the capture: device_input_for turns it into
    // a lavfi graph, ffmpeg renders that graph to its standard output, and the bytes are returned
    // whole, zeros included.
    device_input input;
    EXPECT_TRUE(device_input_for(category, name, request, &input));
    EXPECT_EQ(input.format, "lavfi");
    if (graph_text) *graph_text = input.url;
    std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i", input.url};
    // ffmpeg applies options to the file named after them, so the output arguments must stand
    // before the final "-", which is standard output.
    argv.insert(argv.end(), output_args.begin(), output_args.end());
    argv.push_back("-");
    std::string out;
    EXPECT_EQ(zorv::testing::run_program(argv, &out), 0);
    return std::vector<uint8_t>(out.begin(), out.end());
}

// An input of -1 asks for no crossbar input. The height keeps the sign it has in the header.
device_format_request video_request(const AM_MEDIA_TYPE& mt, int input = -1) {
    const VIDEOINFOHEADER* vih = video_info(mt);
    device_format_request r;
    r.fourcc = subtype_fourcc(mt.subtype);
    r.width = vih->bmiHeader.biWidth;
    r.height = vih->bmiHeader.biHeight;
    r.avg_time_per_frame = vih->AvgTimePerFrame;
    r.crossbar_input = input;
    return r;
}

// Every format of a video device: three pictures equal to ffmpeg's first three, in order, stamped
// by their index.
void check_video_device(const std::wstring& name, const wchar_t* pin_name, LONG route = -1) {
    // The filter is bound once and used for all formats, but each format gets a capture of its
    // own. The first sample must then be the graph's first picture again, with start 0.
    IBaseFilter* source = bind(CLSID_VideoInputDeviceCategory, name);
    ASSERT_NE(source, nullptr);
    IPin* pin = find_pin(source, pin_name);
    std::vector<media_type> caps = caps_of(pin);
    pin->Release();
    ASSERT_FALSE(caps.empty());
    for (const media_type& cap : caps) {
        const VIDEOINFOHEADER* vih = video_info(cap.get());
        const size_t frame = image_size(cap->subtype, vih->bmiHeader.biWidth, vih->bmiHeader.biHeight);
        std::string graph;
        std::vector<uint8_t> expected = ffmpeg_render(CLSID_VideoInputDeviceCategory, name, video_request(cap.get(), route),
                                                      {"-frames:v", "3", "-f", "rawvideo"}, &graph);
        // Checked before the comparison, which reads up to three frames into expected.
        ASSERT_EQ(expected.size(), 3 * frame) << graph;
        auto samples = capture(source, pin_name, cap.get(), 3, route);
        ASSERT_EQ(samples.size(), 3u) << graph;
        for (size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(samples[i].start, static_cast<REFERENCE_TIME>(i) * vih->AvgTimePerFrame) << graph;
            ASSERT_EQ(samples[i].bytes.size(), frame) << graph;
            EXPECT_TRUE(std::equal(samples[i].bytes.begin(), samples[i].bytes.end(), expected.begin() + static_cast<std::ptrdiff_t>(i * frame)))
                << graph << " picture " << i;
        }
    }
    source->Release();
}

TEST_F(VirtualDeviceFrames, FirstCameraPicturesEqualFfmpegsInEveryFormat) {
    check_video_device(virtual_camera_names[0], L"Capture");
}

TEST_F(VirtualDeviceFrames, SecondCameraPicturesEqualFfmpegsInEveryFormat) {
    check_video_device(virtual_camera_names[1], L"Capture");
}

// check_video_device compares a capture with the graph for the same route, so it would pass if
// both ignored the route. The comparison of the two inputs below rules that out.
TEST_F(VirtualDeviceFrames, CardPicturesFollowTheRoutedInput) {
    check_video_device(virtual_card_name, L"Video Capture", 0);
    check_video_device(virtual_card_name, L"Video Capture", 1);
    // The two inputs show different patterns.
    media_type mode = make_video_type(MEDIASUBTYPE_UYVY, 640, 480, 333333);
    auto composite = ffmpeg_render(CLSID_VideoInputDeviceCategory, virtual_card_name, video_request(mode.get(), 0),
                                   {"-frames:v", "1", "-f", "rawvideo"});
    auto svideo = ffmpeg_render(CLSID_VideoInputDeviceCategory, virtual_card_name, video_request(mode.get(), 1),
                                {"-frames:v", "1", "-f", "rawvideo"});
    EXPECT_NE(composite, svideo);
}

TEST_F(VirtualDeviceFrames, CameraListsAWebcamsModesWithRgbBottomUp) {
    IBaseFilter* source = bind(CLSID_VideoInputDeviceCategory, virtual_camera_names[0]);
    IPin* pin = find_pin(source, L"Capture");
    std::vector<uint32_t> fourccs;
    bool rgb_bottom_up = false;
    for (const media_type& cap : caps_of(pin)) {
        uint32_t f = subtype_fourcc(cap->subtype);
        // A code is added when it differs from the one before, so a run of sizes counts once,
        // while a format listed in two separate runs would appear twice and fail the comparison.
        if (fourccs.empty() || fourccs.back() != f) fourccs.push_back(f);
        // A positive biHeight means that the bottom row is stored first. The flag starts false, so
        // a list without RGB24 fails too.
        if (cap->subtype == MEDIASUBTYPE_RGB24) rgb_bottom_up = video_info(cap.get())->bmiHeader.biHeight > 0;
    }
    EXPECT_EQ(fourccs, (std::vector<uint32_t>{make_fourcc('Y', 'U', 'Y', '2'), make_fourcc('I', '4', '2', '0'),
                                              make_fourcc('Y', 'V', '1', '2'), make_fourcc('R', 'V', '2', '4')}));
    EXPECT_TRUE(rgb_bottom_up);
    pin->Release();
    source->Release();
}

// PCM: the samples' bytes, joined, equal ffmpeg's first bytes of the same graph.
void check_audio(REFCLSID category, const std::wstring& name, const wchar_t* pin_name, const media_type& cap, LONG route = -1) {
    IBaseFilter* source = bind(category, name);
    ASSERT_NE(source, nullptr);
    const WAVEFORMATEX* wf = wave_format(cap.get());
    device_format_request r;
    r.sample_rate = wf->nSamplesPerSec;
    r.channels = wf->nChannels;
    r.bits_per_sample = wf->wBitsPerSample;
    r.crossbar_input = route;
    std::string graph;
    // One second of sound is rendered, 176400 bytes at 44100 Hz, two channels and 16 bits. In a
    // wave format 8-bit PCM is unsigned and 16-bit PCM is signed little-endian, hence the two
    // output formats.
    auto expected = ffmpeg_render(category, name, r, {"-t", "1", "-f", wf->wBitsPerSample == 8 ? "u8" : "s16le"}, &graph);
    auto samples = capture(source, pin_name, cap.get(), 5, route);
    ASSERT_EQ(samples.size(), 5u);
    std::vector<uint8_t> joined;
    REFERENCE_TIME expected_start = 0;
    for (const auto& s : samples) {
        EXPECT_EQ(s.start, expected_start) << graph;
        // The next start is worked out from the total of bytes so far, not by adding durations, so
        // rounding doesn't pile up. At 8000 bytes a second, a total of 400 bytes gives 500000,
        // which is 50 ms. This sample is counted here because it is joined just after.
        expected_start = static_cast<REFERENCE_TIME>(joined.size() + s.bytes.size()) * 10000000 / wf->nAvgBytesPerSec;
        joined.insert(joined.end(), s.bytes.begin(), s.bytes.end());
    }
    // The five samples together must fit into the rendered second; std::equal would otherwise read
    // past its end.
    ASSERT_LE(joined.size(), expected.size()) << graph;
    EXPECT_TRUE(std::equal(joined.begin(), joined.end(), expected.begin())) << graph;
    source->Release();
}

TEST_F(VirtualDeviceFrames, MicrophoneToneEqualsFfmpegsIn8And16Bits) {
    for (int mic = 0; mic < 2; ++mic) {
        check_audio(CLSID_AudioInputDeviceCategory, virtual_microphone_names[mic], L"Capture", make_audio_type(44100, 2, 16));
        check_audio(CLSID_AudioInputDeviceCategory, virtual_microphone_names[mic], L"Capture", make_audio_type(8000, 1, 8));
    }
    check_audio(CLSID_AudioInputDeviceCategory, virtual_microphone_names[0], L"Capture", make_audio_type(48000, 1, 16));
}

// The card's sound is a pin of the video device, so it is looked up in the video category.
TEST_F(VirtualDeviceFrames, CardAudioFollowsTheRoutedInput) {
    check_audio(CLSID_VideoInputDeviceCategory, virtual_card_name, L"Audio Capture", make_audio_type(48000, 2, 16), 0);
    check_audio(CLSID_VideoInputDeviceCategory, virtual_card_name, L"Audio Capture", make_audio_type(48000, 2, 16), 1);
}

TEST_F(VirtualDeviceFrames, UnknownNamesAndFormatsMeanNoInput) {
    device_input input;
    device_format_request r;
    r.fourcc = make_fourcc('Y', 'U', 'Y', '2');
    r.width = 640;
    r.height = 480;
    // This request is good, and the ones after it change one thing at a time, so each refusal has
    // a single cause: the width, the name, then the category.
    EXPECT_TRUE(device_input_for(CLSID_VideoInputDeviceCategory, std::string("Test Pattern Camera 1"), r, &input));
    EXPECT_EQ(input.url, "testsrc2=size=640x480:rate=30,format=yuyv422");
    r.width = 641;
    EXPECT_FALSE(device_input_for(CLSID_VideoInputDeviceCategory, std::string("Test Pattern Camera 1"), r, &input));
    r.width = 640;
    EXPECT_FALSE(device_input_for(CLSID_VideoInputDeviceCategory, std::string("No Such Camera"), r, &input));
    EXPECT_FALSE(device_input_for(CLSID_AudioInputDeviceCategory, std::string("Test Pattern Camera 1"), r, &input));
}

}  // namespace
}  // namespace dshow
