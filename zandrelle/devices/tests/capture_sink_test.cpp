/*
 * Drives a capture filter and its single input pin through direct COM calls, without a filter
 * graph. The fixture builds two filters from the same type list: one is under test, and the pin of
 * the other serves as the peer in connections. Samples come from a memory allocator, go in through
 * IMemInputPin and come out as byte_buffer records from pop_sample. The remaining tests cover
 * states, fixed answers and the enumerators, and the last one reads the trace to see when filter
 * and pin are destroyed.
 */
#include "zandrelle/devices/capture_sink.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <cwchar>
#include <thread>
#include <vector>

#include "zandrelle/base/tests/trace_capture.h"
#include "platform/dshow/allocator.h"
#include "zandrelle/devices/media_types.h"

namespace zorv::devices {
namespace {

dshow::media_type video_type(REFGUID subtype, LONG width, LONG height) {
    return dshow::make_video_type(subtype, width, height, 333333);
}

// A filter whose pin offers YUY2 640x480, I420 640x480 and YUY2 320x240.
class CaptureSinkTest : public ::testing::Test {
protected:
    CaptureSinkTest() {
        offered.push_back(video_type(MEDIASUBTYPE_YUY2, 640, 480));
        offered.push_back(video_type(MEDIASUBTYPE_I420, 640, 480));
        offered.push_back(video_type(MEDIASUBTYPE_YUY2, 320, 240));
        std::vector<AM_MEDIA_TYPE> raw;
        // A shallow copy: pbFormat still points to the block owned by the entry in `offered`, so
        // these structures must not be freed on their own.
        for (const auto& t : offered) raw.push_back(t.get());
        filter = new dshow_capturefilter(raw.data(), static_cast<ULONG>(raw.size()));
        upstream = new dshow_capturefilter(raw.data(), 1);
    }
    ~CaptureSinkTest() override {
        // Both objects are reference counted, so the fixture gives up its reference instead of
        // deleting them.
        filter->Release();
        upstream->Release();
    }
    dshow_capturepin* pin() { return filter->pin(); }
    IPin* connector() { return upstream->pin(); }

    std::vector<dshow::media_type> offered;
    dshow_capturefilter* filter;
    dshow_capturefilter* upstream;  // its pin stands in for an upstream output pin
};

// The numbers are those of FILTER_STATE: 0 stopped, 1 paused, 2 running. Another value leaves the
// filter as it is.
void set_state(dshow_capturefilter* filter, int state) {
    if (state == 0) filter->Stop();
    if (state == 1) filter->Pause();
    if (state == 2) filter->Run(0);
}

// Connect only answers whether it would agree and makes no connection; ReceiveConnection makes it.
// The two also differ in strictness: Connect accepts a height of 0, a null type and a paused
// filter, all of which ReceiveConnection refuses.
TEST_F(CaptureSinkTest, ConnectionResultsByFilterStateAndType) {
    const dshow::media_type audio = dshow::make_audio_type(44100, 2, 16);
    const dshow::media_type other_subtype = video_type(MEDIASUBTYPE_UYVY, 800, 600);
    const dshow::media_type no_height = video_type(MEDIASUBTYPE_UYVY, 800, 0);
    AM_MEDIA_TYPE null_major = offered[0].get();
    // Changes the copy alone; its format block is still the one of offered[0].
    null_major.majortype = GUID_NULL;
    struct row {
        const char* what;
        int state;
        const AM_MEDIA_TYPE* pmt;
        HRESULT connect;
        HRESULT receive;
    };
    const row rows[] = {
        {"stopped, offered type", 0, &offered[0].get(), S_OK, S_OK},
        {"stopped, another subtype and size", 0, &other_subtype.get(), S_OK, S_OK},
        {"stopped, height 0", 0, &no_height.get(), S_OK, VFW_E_TYPE_NOT_ACCEPTED},
        {"stopped, audio", 0, &audio.get(), S_FALSE, VFW_E_TYPE_NOT_ACCEPTED},
        {"stopped, null major type", 0, &null_major, S_OK, VFW_E_TYPE_NOT_ACCEPTED},
        {"stopped, no type", 0, nullptr, S_OK, E_POINTER},
        {"paused, offered type", 1, &offered[0].get(), S_OK, VFW_E_NOT_STOPPED},
        {"paused, no type", 1, nullptr, S_OK, VFW_E_NOT_STOPPED},
        {"running, offered type", 2, &offered[0].get(), VFW_E_NOT_STOPPED, VFW_E_NOT_STOPPED},
    };
    // The rows share one filter, so each must end disconnected, or the next would get
    // VFW_E_ALREADY_CONNECTED instead of its own result.
    for (const row& r : rows) {
        set_state(filter, r.state);
        EXPECT_EQ(pin()->Connect(connector(), r.pmt), r.connect) << r.what;
        EXPECT_EQ(pin()->ReceiveConnection(connector(), r.pmt), r.receive) << r.what;
        if (r.receive == S_OK) {
            EXPECT_TRUE(pin()->connected()) << r.what;
            EXPECT_EQ(pin()->ReceiveConnection(connector(), r.pmt), VFW_E_ALREADY_CONNECTED) << r.what;
            EXPECT_EQ(pin()->Connect(connector(), r.pmt), VFW_E_ALREADY_CONNECTED) << r.what;
            EXPECT_EQ(pin()->Disconnect(), S_OK) << r.what;
        }
        // Runs for refused rows too. There, S_FALSE shows that a successful Connect left nothing
        // connected; after an accepted row it shows that the first Disconnect took effect.
        EXPECT_EQ(pin()->Disconnect(), S_FALSE) << r.what;
    }
    // The last row leaves the filter running.
    filter->Stop();
}

// QueryAccept is more than a question on a connected pin: an accepted type becomes the connection
// type at once, here YUY2 640 wide turning into UYVY 800 wide, while the peer stays the same.
TEST_F(CaptureSinkTest, QueryAcceptOnAConnectedPinReplacesTheConnectionType) {
    ASSERT_EQ(pin()->ReceiveConnection(connector(), &offered[0].get()), S_OK);
    AM_MEDIA_TYPE current{};
    ASSERT_EQ(pin()->ConnectionMediaType(&current), S_OK);
    EXPECT_EQ(current.subtype, MEDIASUBTYPE_YUY2);
    // ConnectionMediaType hands out a format block that the caller owns, so it is freed before
    // `current` is filled again.
    FreeMediaType(current);
    const dshow::media_type other = video_type(MEDIASUBTYPE_UYVY, 800, 600);
    EXPECT_EQ(pin()->QueryAccept(&other.get()), S_OK);
    ASSERT_EQ(pin()->ConnectionMediaType(&current), S_OK);
    EXPECT_EQ(current.subtype, MEDIASUBTYPE_UYVY);
    EXPECT_EQ(video_info_of(current)->bmiHeader.biWidth, 800);
    FreeMediaType(current);
    IPin* up = nullptr;
    ASSERT_EQ(pin()->ConnectedTo(&up), S_OK);
    EXPECT_EQ(up, connector());
    // ConnectedTo added a reference for the caller.
    up->Release();
    EXPECT_EQ(pin()->Disconnect(), S_OK);
    EXPECT_EQ(pin()->ConnectionMediaType(&current), VFW_E_NOT_CONNECTED);
    EXPECT_EQ(pin()->ConnectedTo(&up), VFW_E_NOT_CONNECTED);
}

TEST_F(CaptureSinkTest, FormatBlocksAreReadOnlyWhereTheTypeVouchesForThem) {
    // A block too short for a video info header, and a VIDEOINFOHEADER2 type, are accepted unread.
    dshow::media_type short_block = video_type(MEDIASUBTYPE_YUY2, 0, 0);
    // A VIDEOINFOHEADER takes 88 bytes, so 40 cannot hold one. The width and height of 0 in the
    // block would be refused if they were read, as the last check of this test shows.
    short_block.get().cbFormat = 40;
    EXPECT_EQ(pin()->QueryAccept(&short_block.get()), S_OK);
    dshow::media_type other_format = video_type(MEDIASUBTYPE_YUY2, 0, 0);
    other_format.get().formattype = FORMAT_VideoInfo2;
    EXPECT_EQ(pin()->QueryAccept(&other_format.get()), S_OK);
    AM_MEDIA_TYPE no_block = offered[0].get();
    no_block.cbFormat = 0;
    // Only the copy loses its pointer; offered[0] still owns and later frees the block.
    no_block.pbFormat = nullptr;
    EXPECT_EQ(pin()->QueryAccept(&no_block), S_OK);
    // The same sizes in a block that vouches for them are refused.
    const dshow::media_type zero = video_type(MEDIASUBTYPE_YUY2, 0, 0);
    EXPECT_EQ(pin()->QueryAccept(&zero.get()), S_FALSE);
}

// Returns a sample holding one reference, which the caller releases, or null when the allocator
// gives no buffer. `bytes` must fit the allocator's buffer size. With a null `start` both times
// are passed as null, which marks the sample as having no time; otherwise it ends one unit after
// it starts.
IMediaSample* make_sample(IMemAllocator* allocator, const std::vector<uint8_t>& bytes, REFERENCE_TIME* start) {
    IMediaSample* sample = nullptr;
    if (FAILED(allocator->GetBuffer(&sample, nullptr, nullptr, 0))) return nullptr;
    BYTE* data = nullptr;
    sample->GetPointer(&data);
    if (!bytes.empty()) std::memcpy(data, bytes.data(), bytes.size());
    sample->SetActualDataLength(static_cast<LONG>(bytes.size()));
    REFERENCE_TIME stop = start != nullptr ? *start + 1 : 0;
    sample->SetTime(start, start != nullptr ? &stop : nullptr);
    return sample;
}

// Owns a committed memory allocator for one test. GetBuffer fails before Commit, hence the call in
// the constructor. `count` limits how many samples can be out at once; a further GetBuffer would
// wait until one is released.
class SampleAllocator {
public:
    explicit SampleAllocator(LONG size, LONG count = 4) : allocator_(dshow::create_memory_allocator()) {
        // The order is buffer count, buffer size, alignment, prefix.
        ALLOCATOR_PROPERTIES want{count, size, 1, 0};
        ALLOCATOR_PROPERTIES got{};
        allocator_->SetProperties(&want, &got);
        allocator_->Commit();
    }
    ~SampleAllocator() {
        allocator_->Decommit();
        allocator_->Release();
    }
    IMemAllocator* get() { return allocator_; }

private:
    IMemAllocator* allocator_;
};

// Receives one sample of `bytes` stamped at `start` (null: no time) and gives it back.
void receive(IMemInputPin* input, IMemAllocator* allocator, const std::vector<uint8_t>& bytes, REFERENCE_TIME* start) {
    IMediaSample* sample = make_sample(allocator, bytes, start);
    // Leaves this helper only; the calling test goes on, with nothing received for this sample.
    ASSERT_NE(sample, nullptr);
    EXPECT_EQ(input->Receive(sample), S_OK);
    sample->Release();
}

// Seven samples go in before any is read. The queue holds six and drops the oldest, so reading
// starts at sample 2.
TEST_F(CaptureSinkTest, ReceiveCopiesAndStampsAndKeepsTheNewestSix) {
    IMemInputPin* input = nullptr;
    ASSERT_EQ(pin()->QueryInterface(IID_IMemInputPin, reinterpret_cast<void**>(&input)), S_OK);
    SampleAllocator allocator(64);
    for (int i = 1; i <= 7; ++i) {
        // Reference time counts units of 100 ns, so sample i starts at i seconds and its record
        // must carry i * 1000 milliseconds. It also has i bytes of value i, which lets length,
        // content and stamp each identify it.
        REFERENCE_TIME start = i * 10000000LL;
        receive(input, allocator.get(), std::vector<uint8_t>(static_cast<size_t>(i), static_cast<uint8_t>(i)), &start);
    }
    for (int expected = 2; expected <= 7; ++expected) {
        std::unique_ptr<byte_buffer> record = pin()->pop_sample(10);
        ASSERT_NE(record, nullptr);
        EXPECT_EQ(record->length, expected);
        EXPECT_EQ(record->data[0], expected);
        EXPECT_EQ(record->value, expected * 1000);
    }
    struct row {
        bool timed;
        REFERENCE_TIME start;
        int stamp;
    };
    // 12345678 / 10000 is 1234.5678, cut to 1234. A missing time, a time of zero and a negative
    // time all give 0.
    for (const row& r : {row{true, 12345678, 1234}, row{false, 0, 0}, row{true, 0, 0}, row{true, -500000, 0}}) {
        REFERENCE_TIME start = r.start;
        receive(input, allocator.get(), {9, 9}, r.timed ? &start : nullptr);
        std::unique_ptr<byte_buffer> record = pin()->pop_sample(10);
        ASSERT_NE(record, nullptr);
        EXPECT_EQ(record->value, r.stamp) << r.start;
    }
    receive(input, allocator.get(), {}, nullptr);
    EXPECT_EQ(pin()->pop_sample(50), nullptr);  // an empty sample queues nothing
    input->Release();
}

TEST_F(CaptureSinkTest, ReceiveMultipleCountsEverySampleAndTheAllocatorAnswers) {
    // This pointer is used without a Release, unlike the one QueryInterface returned in the test
    // above.
    IMemInputPin* input = pin()->mem_input();
    SampleAllocator allocator(16);
    REFERENCE_TIME start = 0;
    IMediaSample* samples[2] = {make_sample(allocator.get(), {1}, &start), make_sample(allocator.get(), {2}, &start)};
    // Starts at a value no count can have, so the check shows that the call wrote it.
    LONG processed = -1;
    EXPECT_EQ(input->ReceiveMultiple(samples, 2, &processed), S_OK);
    EXPECT_EQ(processed, 2);
    // The samples are released before the records are read, so the values 1 and 2 below must come
    // from the pin's own copies.
    for (IMediaSample* s : samples) s->Release();
    EXPECT_EQ(input->ReceiveCanBlock(), S_FALSE);
    IMemAllocator* none = nullptr;
    EXPECT_EQ(input->GetAllocator(&none), VFW_E_NO_ALLOCATOR);
    EXPECT_EQ(input->GetAllocatorRequirements(nullptr), E_NOTIMPL);
    EXPECT_EQ(pin()->pop_sample(10)->data[0], 1);
    EXPECT_EQ(pin()->pop_sample(10)->data[0], 2);
}

// The writer sends a picture about every 16 ms and the reader takes at most one per 50 ms, so the
// queue overflows and pictures are lost. What is read must still be whole, in rising order, and
// end with the newest.
TEST_F(CaptureSinkTest, SixtyReceivesASecondAgainstASlowReader) {
    IMemInputPin* input = pin()->mem_input();
    std::atomic<bool> done{false};
    std::thread streaming([&] {
        SampleAllocator allocator(640 * 480 * 2, 2);
        // YUY2 takes two bytes per pixel. The whole picture is filled with its number i, from 1 to
        // 60, which fits in a byte.
        std::vector<uint8_t> picture(640 * 480 * 2);
        for (int i = 1; i <= 60; ++i) {
            std::memset(picture.data(), i, picture.size());
            REFERENCE_TIME start = i * 166666LL;
            receive(input, allocator.get(), picture, &start);
            std::this_thread::sleep_for(std::chrono::milliseconds(16));
        }
        done = true;
    });
    int last = 0;
    while (!done) {
        std::unique_ptr<byte_buffer> record = pin()->pop_sample(100);
        // Nothing arrived in time; go back and look at `done` again.
        if (record == nullptr) continue;
        EXPECT_GT(record->data[0], last);
        // Equal first and last bytes show that the record does not mix two pictures.
        EXPECT_EQ(record->data[record->length - 1], record->data[0]);
        last = record->data[0];
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Records can still be queued when `done` turns true. With the writer finished, draining them
    // must end at picture 60, since overflow drops old pictures and not new ones.
    streaming.join();
    while (std::unique_ptr<byte_buffer> record = pin()->pop_sample(1)) last = record->data[0];
    EXPECT_EQ(last, 60);
}

TEST_F(CaptureSinkTest, FilterStatesAndFixedAnswers) {
    FILTER_STATE state = State_Running;
    EXPECT_EQ(filter->GetState(0, &state), S_OK);
    EXPECT_EQ(state, State_Stopped);
    filter->Run(0);
    EXPECT_EQ(filter->GetState(0xFFFFFFFFu, &state), S_OK);
    EXPECT_EQ(state, State_Running);
    filter->Pause();
    filter->GetState(0, &state);
    EXPECT_EQ(state, State_Paused);
    filter->Stop();
    filter->GetState(0, &state);
    EXPECT_EQ(state, State_Stopped);

    for (const IID* iid : {&IID_IUnknown, &IID_IPersist, &IID_IMediaFilter, &IID_IBaseFilter}) {
        IUnknown* face = nullptr;
        EXPECT_EQ(filter->QueryInterface(*iid, reinterpret_cast<void**>(&face)), S_OK);
        face->Release();
    }
    // Starts non-null so that the test can see a failed QueryInterface clear it.
    void* none = reinterpret_cast<void*>(1);
    EXPECT_EQ(filter->QueryInterface(IID_IPin, &none), E_NOINTERFACE);
    EXPECT_EQ(none, nullptr);
    CLSID id;
    EXPECT_EQ(filter->GetClassID(&id), E_NOTIMPL);
    IPin* found = nullptr;
    EXPECT_EQ(filter->FindPin(L"Capture", &found), E_NOTIMPL);
    EXPECT_EQ(filter->QueryVendorInfo(nullptr), E_NOTIMPL);
    // The name given here does not come back: QueryFilterInfo reports the filter's fixed name.
    filter->JoinFilterGraph(nullptr, L"Capture Grabber");
    FILTER_INFO info{};
    EXPECT_EQ(filter->QueryFilterInfo(&info), S_OK);
    EXPECT_STREQ(info.achName, L"DShow Capture Filter by QEL");
    EXPECT_EQ(info.pGraph, nullptr);

    PIN_INFO pin_info{};
    EXPECT_EQ(pin()->QueryPinInfo(&pin_info), S_OK);
    EXPECT_EQ(pin_info.pFilter, filter);
    EXPECT_EQ(pin_info.dir, PINDIR_INPUT);
    EXPECT_STREQ(pin_info.achName, L"Capture");
    // QueryPinInfo added a reference to the filter; without this the filter would outlive the
    // fixture.
    pin_info.pFilter->Release();
    LPWSTR pin_id = nullptr;
    EXPECT_EQ(pin()->QueryId(&pin_id), S_OK);
    EXPECT_STREQ(pin_id, L"DShow Capture Pin by QEL");
    CoTaskMemFree(pin_id);
    EXPECT_EQ(pin()->QueryInternalConnections(nullptr, nullptr), E_NOTIMPL);
}

TEST_F(CaptureSinkTest, PinEnumerator) {
    IEnumPins* pins = nullptr;
    ASSERT_EQ(filter->EnumPins(&pins), S_OK);
    IPin* got[2] = {};
    ULONG fetched = 9;
    EXPECT_EQ(pins->Next(1, got, &fetched), S_OK);
    EXPECT_EQ(fetched, 1u);
    EXPECT_EQ(got[0], static_cast<IPin*>(pin()));
    got[0]->Release();
    EXPECT_EQ(pins->Next(1, got, &fetched), S_FALSE);
    EXPECT_EQ(fetched, 0u);
    pins->Reset();
    // Asking for two of one pin still delivers that pin, with a reference to release, though the
    // result is S_FALSE.
    EXPECT_EQ(pins->Next(2, got, &fetched), S_FALSE);
    EXPECT_EQ(fetched, 1u);
    got[0]->Release();
    pins->Reset();
    EXPECT_EQ(pins->Skip(1), S_OK);
    // Skip moves the position as Next does, so each case starts from a Reset.
    pins->Reset();
    EXPECT_EQ(pins->Skip(2), S_FALSE);
    pins->Reset();
    IEnumPins* clone = nullptr;
    ASSERT_EQ(pins->Clone(&clone), S_OK);
    // A null count is accepted when a single pin is asked for. The clone was made just after a
    // Reset, so it starts at the first pin.
    EXPECT_EQ(clone->Next(1, got, nullptr), S_OK);
    got[0]->Release();
    EXPECT_EQ(clone->Next(1, got, nullptr), S_FALSE);
    clone->Release();
    pins->Release();
}

// Asks for up to `count` types and returns the subtypes of those delivered, in order. Each
// delivered type belongs to the caller and is freed here; the HRESULT goes out through `result`,
// since a short read is S_FALSE and not an error.
std::vector<GUID> subtypes(IEnumMediaTypes* types, ULONG count, HRESULT* result) {
    std::vector<AM_MEDIA_TYPE*> got(count);
    ULONG fetched = 0;
    *result = types->Next(count, got.data(), &fetched);
    std::vector<GUID> out;
    for (ULONG i = 0; i < fetched; ++i) {
        out.push_back(got[i]->subtype);
        DeleteMediaType(got[i]);
    }
    return out;
}

TEST_F(CaptureSinkTest, MediaTypeEnumeratorBeforeAndAfterAConnection) {
    IEnumMediaTypes* types = nullptr;
    ASSERT_EQ(pin()->EnumMediaTypes(&types), S_OK);
    HRESULT result = E_FAIL;
    EXPECT_EQ(subtypes(types, 3, &result), (std::vector<GUID>{MEDIASUBTYPE_YUY2, MEDIASUBTYPE_I420, MEDIASUBTYPE_YUY2}));
    EXPECT_EQ(result, S_OK);
    EXPECT_TRUE(subtypes(types, 1, &result).empty());
    EXPECT_EQ(result, S_FALSE);
    AM_MEDIA_TYPE* two[2];
    // Without a count the caller could not tell how many entries were filled, so more than one
    // type needs the pointer. `two` stays unread.
    EXPECT_EQ(types->Next(2, two, nullptr), E_POINTER);
    types->Reset();
    EXPECT_EQ(types->Skip(3), S_OK);
    types->Reset();
    EXPECT_EQ(types->Skip(4), S_FALSE);
    types->Release();

    // Once connected, the snapshot of the connection type stands alone, for Next and Skip alike.
    const dshow::media_type uyvy = video_type(MEDIASUBTYPE_UYVY, 800, 600);
    ASSERT_EQ(pin()->ReceiveConnection(connector(), &uyvy.get()), S_OK);
    // A new enumerator, since the first was released above.
    ASSERT_EQ(pin()->EnumMediaTypes(&types), S_OK);
    EXPECT_EQ(subtypes(types, 4, &result), (std::vector<GUID>{MEDIASUBTYPE_UYVY}));
    EXPECT_EQ(result, S_FALSE);
    types->Reset();
    EXPECT_EQ(types->Skip(1), S_OK);
    types->Reset();
    EXPECT_EQ(types->Skip(2), S_FALSE);
    // Disconnect keeps the subtype: the snapshot still stands alone.
    pin()->Disconnect();
    types->Reset();
    EXPECT_EQ(subtypes(types, 2, &result), (std::vector<GUID>{MEDIASUBTYPE_UYVY}));
    types->Release();
}

// The pin enumerator holds the filter and the type enumerator holds the pin, so the pin can
// outlive its filter. The trace lines written on destruction show the moment each one goes.
TEST(CaptureSink, EnumeratorsKeepTheirFilterAndPinAlive) {
    const dshow::media_type type = dshow::make_video_type(MEDIASUBTYPE_YUY2, 64, 48, 333333);
    auto* filter = new dshow_capturefilter(&type.get(), 1);
    IEnumPins* pins = nullptr;
    IEnumMediaTypes* types = nullptr;
    ASSERT_EQ(filter->EnumPins(&pins), S_OK);
    ASSERT_EQ(filter->pin()->EnumMediaTypes(&types), S_OK);
    // Begins after construction, so the text holds only what the releases below write.
    zorv::testing::trace_capture trace(3);
    filter->Release();
    EXPECT_EQ(trace.text(), "");
    pins->Release();
    EXPECT_EQ(trace.text(), "del dshow_capturefilter {\n} f\n");
    AM_MEDIA_TYPE* got = nullptr;
    ULONG fetched = 0;
    // The filter is already gone, yet the enumerator still delivers, because its reference keeps
    // the pin and the offered types usable.
    EXPECT_EQ(types->Next(1, &got, &fetched), S_OK);
    DeleteMediaType(got);
    types->Release();
    EXPECT_EQ(trace.text(), "del dshow_capturefilter {\n} f\ndel dshow_capturepin {\n} p\n");
}

}  // namespace
}  // namespace zorv::devices
