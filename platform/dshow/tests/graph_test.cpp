// The graph: building, RenderStream, states, streaming threads, SetFormat, allocators.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/dshow/dshow.h"
#include "test_sink.h"

namespace dshow {
namespace {

using testing::test_sink;

// Creates an object through the class registry and hands its reference to the caller. A failure is
// recorded but does not end the test, and the pointer may then be null.
template <class T>
T* create(REFCLSID clsid, REFIID iid) {
    T* object = nullptr;
    EXPECT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC, iid, reinterpret_cast<void**>(&object)), S_OK);
    return object;
}

// The order matters to the tests: the first type is the one a sink without its own list connects
// with, and SetFormat takes the one at index 1. The interval of 200000 units of 100 ns is 20 ms,
// or 50 frames a second.
pin_description video_capture_pin() {
    pin_description pin;
    pin.name = L"Capture";
    pin.caps = {make_video_type(MEDIASUBTYPE_YUY2, 64, 48, 200000), make_video_type(MEDIASUBTYPE_YUY2, 32, 24, 200000),
                make_video_type(MEDIASUBTYPE_I420, 32, 24, 200000)};
    return pin;
}

// 8000 samples of 2 bytes make 16000 bytes a second, the rate behind the 320-byte, 20 ms figures
// in the allocator test.
pin_description audio_capture_pin() {
    pin_description pin;
    pin.name = L"Audio";
    pin.caps = {make_audio_type(8000, 1, 16)};
    return pin;
}

// Returns the pin at a zero-based index with a reference the caller must release. The enumerator
// can go first, as the pin's reference does not depend on it.
IPin* pin_of(IBaseFilter* filter, int index) {
    IEnumPins* e = nullptr;
    filter->EnumPins(&e);
    e->Skip(static_cast<ULONG>(index));
    IPin* pin = nullptr;
    ULONG got = 0;
    e->Next(1, &pin, &got);
    e->Release();
    return pin;
}

// One device filter and one sink in a graph, built through the class registry.
struct graph_fixture {
    explicit graph_fixture(device_description device, std::vector<media_type> sink_types = {}) {
        graph = create<IGraphBuilder>(CLSID_FilterGraph, IID_IGraphBuilder);
        builder = create<ICaptureGraphBuilder2>(CLSID_CaptureGraphBuilder2, IID_ICaptureGraphBuilder2);
        graph->QueryInterface(IID_IMediaControl, reinterpret_cast<void**>(&control));
        builder->SetFiltergraph(graph);
        create_device_filter(device, &source);
        // The reference the sink is born with belongs to the fixture; those the graph takes come
        // on top of it.
        sink = new test_sink(std::move(sink_types));
        EXPECT_EQ(graph->AddFilter(source, L"Video Capture"), S_OK);
        EXPECT_EQ(graph->AddFilter(sink, L"Capture Grabber"), S_OK);
    }
    // The graph and the source go before the sink's count is read, so whatever they held must have
    // been given back by then. The fixture's own reference is the one left, and it keeps the sink
    // alive for the check.
    ~graph_fixture() {
        control->Release();
        builder->Release();
        graph->Release();
        source->Release();
        EXPECT_EQ(sink->references(), 1) << "the graph dropped every reference it took";
        sink->Release();
    }
    // Connects the source's capture pin of the given major type straight to the sink, with no
    // filter between.
    HRESULT render(const GUID& type) { return builder->RenderStream(&PIN_CATEGORY_CAPTURE, &type, source, nullptr, sink); }

    IGraphBuilder* graph = nullptr;
    ICaptureGraphBuilder2* builder = nullptr;
    IMediaControl* control = nullptr;
    IBaseFilter* source = nullptr;
    test_sink* sink = nullptr;
};

device_description camera() {
    device_description d;
    d.friendly_name = L"Camera";
    d.pins = {video_capture_pin()};
    return d;
}

// Follows one graph with two pins through stopped, running, stopped and running again, checking
// the thread count at each of the first three stages.
TEST(Graph, RunStartsOneStreamingThreadPerPinAndStopWaitsForThem) {
    device_description d = camera();
    d.pins.push_back(audio_capture_pin());
    graph_fixture f(d);
    // A second sink, because the fixture's own is taken by the video pin.
    auto* audio_sink = new test_sink();
    ASSERT_EQ(f.graph->AddFilter(audio_sink, L"Capture Filter"), S_OK);
    ASSERT_EQ(f.render(MEDIATYPE_Video), S_OK);
    ASSERT_EQ(f.builder->RenderStream(&PIN_CATEGORY_CAPTURE, &MEDIATYPE_Audio, f.source, nullptr, audio_sink), S_OK);
    EXPECT_EQ(f.render(MEDIATYPE_Video), E_FAIL) << "the capture pin is taken";

    OAFilterState state = -1;
    f.control->GetState(0, &state);
    EXPECT_EQ(state, State_Stopped);
    EXPECT_EQ(streaming_threads_running(), 0);
    ASSERT_EQ(f.control->Run(), S_OK);
    f.control->GetState(0, &state);
    EXPECT_EQ(state, State_Running);
    FILTER_STATE filter_state = State_Stopped;
    f.source->GetState(0, &filter_state);
    EXPECT_EQ(filter_state, State_Running);
    EXPECT_EQ(streaming_threads_running(), 2);
    auto video = f.sink->wait_for(3);
    auto audio = audio_sink->wait_for(3);
    ASSERT_GE(video.size(), 3u);
    ASSERT_GE(audio.size(), 3u);
    // The two pins deliver on different threads, and the video does not arrive on the thread that
    // called Run.
    EXPECT_NE(video[0].thread, audio[0].thread);
    EXPECT_NE(video[0].thread, std::this_thread::get_id());
    // Samples come in order, stamped by their index at the frame interval.
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(video[i].start, static_cast<REFERENCE_TIME>(i) * 200000);
        // A 64 x 48 YUY2 picture has 2 bytes a pixel, so 6144 bytes. The first byte of each
        // picture carries its index, which shows that none was skipped or repeated.
        EXPECT_EQ(video[i].bytes.size(), 64u * 48 * 2);
        EXPECT_EQ(video[i].bytes[0], static_cast<uint8_t>(i));
    }

    ASSERT_EQ(f.control->Stop(), S_OK);
    EXPECT_EQ(streaming_threads_running(), 0) << "Stop returned before its threads ended";
    const size_t after_stop = f.sink->count();
    // 300 ms is 15 frame intervals, long enough for a thread that outlived Stop to deliver
    // something and change the count.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(f.sink->count(), after_stop);
    f.control->GetState(0, &state);
    EXPECT_EQ(state, State_Stopped);

    // Runs again from the start of the stream.
    ASSERT_EQ(f.control->Run(), S_OK);
    // The sink keeps the samples of the first run, so the first one of the second run stands at
    // index after_stop.
    auto again = f.sink->wait_for(after_stop + 1);
    EXPECT_EQ(again[after_stop].start, 0);
    f.control->Stop();
    // Drops only the test's reference; the graph still holds the sink until the fixture is
    // destroyed.
    audio_sink->Release();
}

// Walks from the full list of three types, through choosing one, to the list and the connection
// that follow from it. The format has to be set before rendering, because the connection is made
// there.
TEST(Graph, SetFormatRestrictsWhatThePinListsAndConnects) {
    device_description d = camera();
    graph_fixture f(d, {make_video_type(MEDIASUBTYPE_YUY2, 64, 48, 200000), make_video_type(MEDIASUBTYPE_YUY2, 32, 24, 200000)});
    IPin* pin = pin_of(f.source, 0);
    IAMStreamConfig* config = nullptr;
    ASSERT_EQ(pin->QueryInterface(IID_IAMStreamConfig, reinterpret_cast<void**>(&config)), S_OK);
    int count = 0, size = 0;
    config->GetNumberOfCapabilities(&count, &size);
    EXPECT_EQ(count, 3);
    EXPECT_EQ(size, static_cast<int>(sizeof(VIDEO_STREAM_CONFIG_CAPS)));

    // Neither this size nor this interval is among the pin's types, so SetFormat must refuse it
    // and leave the choice open.
    media_type outside = make_video_type(MEDIASUBTYPE_YUY2, 640, 480, 333333);
    EXPECT_EQ(config->SetFormat(&outside.get()), VFW_E_INVALIDMEDIATYPE);
    AM_MEDIA_TYPE* cap = nullptr;
    VIDEO_STREAM_CONFIG_CAPS caps{};
    ASSERT_EQ(config->GetStreamCaps(1, &cap, reinterpret_cast<BYTE*>(&caps)), S_OK);
    EXPECT_EQ(caps.MaxOutputSize.cx, 32);
    EXPECT_EQ(caps.MinFrameInterval, 200000);
    AM_MEDIA_TYPE* past_end = nullptr;
    // The valid indexes are 0 to 2. S_FALSE is a success code, so a loop over the capabilities has
    // to compare with S_OK; a test for failure would not end it.
    EXPECT_EQ(config->GetStreamCaps(3, &past_end, reinterpret_cast<BYTE*>(&caps)), S_FALSE);
    EXPECT_EQ(past_end, nullptr);
    ASSERT_EQ(config->SetFormat(cap), S_OK);

    AM_MEDIA_TYPE* current = nullptr;
    ASSERT_EQ(config->GetFormat(&current), S_OK);
    EXPECT_TRUE(same_format(*current, *cap));
    media_type_delete(current);

    IEnumMediaTypes* e = nullptr;
    pin->EnumMediaTypes(&e);
    // Room for four types although one is expected: S_FALSE with a count of 1 proves that the list
    // ended there. With room for only one, further types would go unnoticed.
    AM_MEDIA_TYPE* listed[4] = {};
    ULONG got = 0;
    EXPECT_EQ(e->Next(4, listed, &got), S_FALSE);
    ASSERT_EQ(got, 1u);
    EXPECT_TRUE(same_format(*listed[0], *cap));
    media_type_delete(listed[0]);
    e->Release();

    // The sink offers 64 x 48 first; the pin still connects in the format set.
    ASSERT_EQ(f.render(MEDIATYPE_Video), S_OK);
    EXPECT_TRUE(same_format(f.sink->connection(), *cap));
    // 32 x 24 pixels of 2 bytes make 1536, so the buffers follow the format set and not the larger
    // first type.
    EXPECT_EQ(f.sink->allocator_props.cbBuffer, 32 * 24 * 2);
    // Freed this late because the checks on the current, listed and connected formats all compare
    // with it.
    media_type_delete(cap);
    config->Release();
    pin->Release();
}

// Tells two failures apart: a pin of the right kind that shares no type with the sink gives
// VFW_E_CANNOT_CONNECT, while a source with no matching pin gives E_FAIL.
TEST(Graph, NoTypeBothSidesAcceptFailsToConnect) {
    graph_fixture f(camera(), {make_video_type(MEDIASUBTYPE_UYVY, 64, 48, 200000)});
    EXPECT_EQ(f.render(MEDIATYPE_Video), VFW_E_CANNOT_CONNECT);
    EXPECT_FALSE(f.sink->connected());
    EXPECT_EQ(f.render(MEDIATYPE_Audio), E_FAIL) << "no audio capture pin";
}

// The sink leaves the graph and joins it again, so the fixture's final count also covers the
// references taken and dropped by removal.
TEST(Graph, RemoveFilterDisconnectsAndRefusesStrangers) {
    graph_fixture f(camera());
    ASSERT_EQ(f.render(MEDIATYPE_Video), S_OK);
    ASSERT_TRUE(f.sink->connected());
    ASSERT_EQ(f.graph->RemoveFilter(f.sink), S_OK);
    EXPECT_FALSE(f.sink->connected());
    // Removing it twice is an error, and so is looking up its old name; the filter left behind is
    // still found.
    EXPECT_EQ(f.graph->RemoveFilter(f.sink), VFW_E_NOT_FOUND);
    IBaseFilter* found = nullptr;
    EXPECT_EQ(f.graph->FindFilterByName(L"Capture Grabber", &found), VFW_E_NOT_FOUND);
    ASSERT_EQ(f.graph->FindFilterByName(L"Video Capture", &found), S_OK);
    EXPECT_EQ(found, f.source);
    found->Release();
    // The same name again gets a number.
    ASSERT_EQ(f.graph->AddFilter(f.sink, L"Video Capture"), VFW_S_DUPLICATE_NAME);
}

// The builder is never given a graph here, so no call can get as far as connecting.
TEST(Graph, RenderStreamNeedsAGraphAndRefusesIntermediates) {
    auto* builder = create<ICaptureGraphBuilder2>(CLSID_CaptureGraphBuilder2, IID_ICaptureGraphBuilder2);
    IBaseFilter* source = nullptr;
    create_device_filter(camera(), &source);
    auto* sink = new test_sink();
    EXPECT_EQ(builder->RenderStream(&PIN_CATEGORY_CAPTURE, &MEDIATYPE_Video, source, nullptr, sink), VFW_E_NOT_IN_GRAPH);
    // The intermediate filter is refused before the missing graph is noticed, hence a different
    // code from the calls around it. The sink stands in merely as a non-null argument.
    EXPECT_EQ(builder->RenderStream(&PIN_CATEGORY_CAPTURE, &MEDIATYPE_Video, source, sink, sink), E_NOTIMPL);
    EXPECT_EQ(builder->RenderStream(&PIN_CATEGORY_PREVIEW, &MEDIATYPE_Video, source, nullptr, sink), VFW_E_NOT_IN_GRAPH);
    builder->Release();
    source->Release();
    sink->Release();
}

TEST(Graph, SuggestedAllocatorPropertiesSizeTheAudioBuffers) {
    device_description d;
    d.category = CLSID_AudioInputDeviceCategory;
    d.pins = {audio_capture_pin()};
    graph_fixture f(d);
    IPin* pin = pin_of(f.source, 0);
    IAMBufferNegotiation* negotiation = nullptr;
    ASSERT_EQ(pin->QueryInterface(IID_IAMBufferNegotiation, reinterpret_cast<void**>(&negotiation)), S_OK);
    // Only the buffer size is asked for; -1 leaves the other properties to the pin. The suggestion
    // must come before rendering, since the allocator is settled while connecting.
    ALLOCATOR_PROPERTIES props{-1, 320, -1, -1};
    negotiation->SuggestAllocatorProperties(&props);
    ASSERT_EQ(f.render(MEDIATYPE_Audio), S_OK);
    EXPECT_EQ(f.sink->allocator_props.cbBuffer, 320);
    ASSERT_EQ(f.control->Run(), S_OK);
    auto samples = f.sink->wait_for(3);
    f.control->Stop();
    ASSERT_GE(samples.size(), 3u);
    EXPECT_EQ(samples[1].bytes.size(), 320u);
    // The second sample starts where the first ends: 320 of 16000 bytes a second is a fiftieth of
    // a second, or 200000 units.
    EXPECT_EQ(samples[1].start, 200000) << "320 bytes of 8 kHz 16-bit mono last 20 ms";
    negotiation->Release();
    pin->Release();
}

TEST(Graph, StateChangesWhileRunningAreRefused) {
    graph_fixture f(camera());
    ASSERT_EQ(f.render(MEDIATYPE_Video), S_OK);
    ASSERT_EQ(f.control->Run(), S_OK);
    IPin* pin = pin_of(f.source, 0);
    IAMStreamConfig* config = nullptr;
    pin->QueryInterface(IID_IAMStreamConfig, reinterpret_cast<void**>(&config));
    // The pin does offer this type, so the refusal can come only from the running state.
    media_type t = make_video_type(MEDIASUBTYPE_YUY2, 32, 24, 200000);
    EXPECT_EQ(config->SetFormat(&t.get()), VFW_E_NOT_STOPPED);
    EXPECT_EQ(pin->Disconnect(), VFW_E_NOT_STOPPED);
    auto* other = new test_sink();
    // Adding a filter is allowed while the graph runs; connecting it is not. Its pin is
    // unconnected, so the attempt below is turned down for the state.
    EXPECT_EQ(f.graph->AddFilter(other, L"Other"), S_OK);
    IPin* other_pin = nullptr;
    other->QueryInterface(IID_IPin, reinterpret_cast<void**>(&other_pin));
    EXPECT_EQ(f.graph->ConnectDirect(pin, other_pin, nullptr), VFW_E_NOT_STOPPED);
    other_pin->Release();
    f.control->Stop();
    other->Release();
    config->Release();
    pin->Release();
}

// Many open/run/stop cycles with threads coming and going (for the sanitizers).
TEST(Graph, RepeatedCyclesLeaveNothingBehind) {
    // Nine of ten rounds stop right after Run, perhaps before a first sample exists; each tenth
    // waits for one, so both early and later stops are exercised. The fixture checks the sink's
    // references in every round.
    for (int i = 0; i < 100; ++i) {
        graph_fixture f(camera());
        ASSERT_EQ(f.render(MEDIATYPE_Video), S_OK);
        ASSERT_EQ(f.control->Run(), S_OK);
        if (i % 10 == 0) f.sink->wait_for(1);
        f.control->Stop();
    }
    EXPECT_EQ(streaming_threads_running(), 0);
}

// The result is the number of characters written without the terminator. Text that does not fit is
// cut and still terminated: 8 bytes hold 7 characters of the message. A null buffer gives 0.
TEST(ErrorText, KnownAndUnknownCodes) {
    char text[1024];
    DWORD n = AMGetErrorTextA(VFW_E_NOT_CONNECTED, text, sizeof text);
    EXPECT_STREQ(text, "The operation cannot be performed because the pins are not connected.");
    EXPECT_EQ(n, std::strlen(text));
    AMGetErrorTextA(static_cast<HRESULT>(0x80041234u), text, sizeof text);
    EXPECT_STREQ(text, "Unknown error 0x80041234.");
    char small[8];
    EXPECT_EQ(AMGetErrorTextA(E_FAIL, small, sizeof small), 7u);
    EXPECT_STREQ(small, "Unspeci");
    EXPECT_EQ(AMGetErrorTextA(E_FAIL, nullptr, 10), 0u);
}

}  // namespace
}  // namespace dshow
