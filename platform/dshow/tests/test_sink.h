// A sink filter for the graph tests: one input pin that offers given types, accepts what matches
// them (or anything when it offers none) and keeps every sample's bytes and times.
#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/dshow/dshow.h"

namespace dshow::testing {

// One Receive call, copied out of the sample so that it outlives the buffer. The stop time is read
// but not kept; thread is the one that delivered, so a test can tell a streaming thread from its
// own.
struct received_sample {
    std::vector<uint8_t> bytes;
    REFERENCE_TIME start = 0;
    std::thread::id thread;
};

// Filter, pin and input pin are one object with one reference count, so a reference to any of the
// three interfaces keeps the whole sink alive. ReceiveConnection fixes the type, NotifyAllocator
// notes the buffer numbers and Receive stores the data; the results are read through connection,
// allocator_props and wait_for. The destructor is private, so a sink has to be made with new and
// ends in Release.
class test_sink final : public IBaseFilter, public IPin, public IMemInputPin {
public:
    explicit test_sink(std::vector<media_type> offered = {}) : offered_(std::move(offered)) {}

    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        // Each of the three bases carries an IUnknown; the one of IBaseFilter is given every time,
        // which COM needs for comparing identities.
        if (riid == IID_IUnknown || riid == IID_IBaseFilter || riid == IID_IMediaFilter || riid == IID_IPersist)
            *ppv = static_cast<IBaseFilter*>(this);
        else if (riid == IID_IPin)
            *ppv = static_cast<IPin*>(this);
        else if (riid == IID_IMemInputPin)
            *ppv = static_cast<IMemInputPin*>(this);
        else
            return E_NOINTERFACE;
        AddRef();
        return S_OK;
    }
    ULONG AddRef() override { return count_.add(); }
    ULONG Release() override {
        // Kept in a local because count_ is gone after the delete.
        ULONG left = count_.drop();
        if (left == 0) delete this;
        return left;
    }
    LONG references() const { return count_.value(); }

    // IBaseFilter
    HRESULT GetClassID(CLSID*) override { return E_NOTIMPL; }
    HRESULT Stop() override {
        state_ = State_Stopped;
        return S_OK;
    }
    HRESULT Pause() override {
        state_ = State_Paused;
        return S_OK;
    }
    HRESULT Run(REFERENCE_TIME) override {
        state_ = State_Running;
        return S_OK;
    }
    HRESULT GetState(DWORD, FILTER_STATE* state) override {
        *state = state_;
        return S_OK;
    }
    HRESULT SetSyncSource(IReferenceClock*) override { return S_OK; }
    HRESULT GetSyncSource(IReferenceClock** clock) override {
        *clock = nullptr;
        return S_OK;
    }
    HRESULT EnumPins(IEnumPins** e) override;
    HRESULT FindPin(LPCWSTR, IPin**) override { return E_NOTIMPL; }
    HRESULT QueryFilterInfo(FILTER_INFO* info) override {
        std::wcscpy(info->achName, L"Test Sink");
        info->pGraph = nullptr;
        return S_OK;
    }
    HRESULT JoinFilterGraph(IFilterGraph* graph, LPCWSTR) override {
        // Not counted: a graph holds its filters, and a counted pointer back would keep both
        // alive.
        graph_ = graph;
        return S_OK;
    }
    HRESULT QueryVendorInfo(LPWSTR*) override { return E_NOTIMPL; }

    // IPin
    HRESULT Connect(IPin*, const AM_MEDIA_TYPE*) override { return E_UNEXPECTED; }
    // Refuses in a fixed order and changes nothing until the checks have passed: null, already
    // connected, type. On success it holds a reference to the other pin and its own copy of the
    // type.
    HRESULT ReceiveConnection(IPin* connector, const AM_MEDIA_TYPE* mt) override {
        if (!connector || !mt) return E_POINTER;
        if (peer_) return VFW_E_ALREADY_CONNECTED;
        // S_FALSE is the refusal of QueryAccept and yet a success code, so the test is against
        // S_OK.
        if (QueryAccept(mt) != S_OK) return VFW_E_TYPE_NOT_ACCEPTED;
        peer_ = connector;
        peer_->AddRef();
        connection_ = media_type(*mt);
        return S_OK;
    }
    HRESULT Disconnect() override {
        if (!peer_) return S_FALSE;
        peer_->Release();
        // connection_ keeps the last type; peer_ alone decides whether the pin counts as
        // connected.
        peer_ = nullptr;
        return S_OK;
    }
    HRESULT ConnectedTo(IPin** pin) override {
        *pin = peer_;
        if (!peer_) return VFW_E_NOT_CONNECTED;
        peer_->AddRef();
        return S_OK;
    }
    HRESULT ConnectionMediaType(AM_MEDIA_TYPE* mt) override {
        if (!peer_) return VFW_E_NOT_CONNECTED;
        return media_type_copy(mt, &connection_.get());
    }
    HRESULT QueryPinInfo(PIN_INFO* info) override {
        info->pFilter = this;
        // The caller gets a counted pFilter and must release it.
        AddRef();
        info->dir = PINDIR_INPUT;
        std::wcscpy(info->achName, L"In");
        return S_OK;
    }
    HRESULT QueryDirection(PIN_DIRECTION* dir) override {
        *dir = PINDIR_INPUT;
        return S_OK;
    }
    HRESULT QueryId(LPWSTR* id) override {
        *id = CoTaskMemDupString(L"In");
        return S_OK;
    }
    HRESULT QueryAccept(const AM_MEDIA_TYPE* mt) override {
        if (offered_.empty()) return S_OK;
        for (const media_type& t : offered_) {
            if (same_format(*mt, t.get())) return S_OK;
        }
        return S_FALSE;
    }
    HRESULT EnumMediaTypes(IEnumMediaTypes** e) override;
    HRESULT QueryInternalConnections(IPin**, ULONG*) override { return E_NOTIMPL; }
    HRESULT EndOfStream() override { return S_OK; }
    HRESULT BeginFlush() override { return S_OK; }
    HRESULT EndFlush() override { return S_OK; }
    HRESULT NewSegment(REFERENCE_TIME, REFERENCE_TIME, double) override { return S_OK; }

    // IMemInputPin
    HRESULT GetAllocator(IMemAllocator**) override { return VFW_E_NO_ALLOCATOR; }
    HRESULT NotifyAllocator(IMemAllocator* allocator, BOOL) override {
        ALLOCATOR_PROPERTIES p{};
        allocator->GetProperties(&p);
        // The allocator itself is not kept, just its numbers at this moment.
        allocator_props = p;
        return S_OK;
    }
    HRESULT GetAllocatorRequirements(ALLOCATOR_PROPERTIES*) override { return E_NOTIMPL; }
    HRESULT Receive(IMediaSample* sample) override {
        BYTE* data = nullptr;
        sample->GetPointer(&data);
        received_sample r;
        // Takes the valid length, not the buffer size: 60 bytes set in a buffer of 100 give 60.
        r.bytes.assign(data, data + sample->GetActualDataLength());
        REFERENCE_TIME stop = 0;
        sample->GetTime(&r.start, &stop);
        r.thread = std::this_thread::get_id();
        // The lock is taken after the copying, so a reader waits only for the push.
        std::lock_guard<std::mutex> guard(lock_);
        samples_.push_back(std::move(r));
        arrived_.notify_all();
        return S_OK;
    }
    HRESULT ReceiveMultiple(IMediaSample** samples, LONG count, LONG* done) override {
        *done = 0;
        // done goes up after each sample; Receive always returns S_OK here, so its result needs no
        // look.
        for (LONG i = 0; i < count; ++i, ++*done) Receive(samples[i]);
        return S_OK;
    }
    HRESULT ReceiveCanBlock() override { return S_FALSE; }

    // Waits until n samples arrived (at most 10 s); a copy of what arrived.
    std::vector<received_sample> wait_for(size_t n) {
        std::unique_lock<std::mutex> guard(lock_);
        // The predicate also covers samples that came before the call. On timeout the result is
        // shorter than n, so callers have to check its size before indexing.
        arrived_.wait_for(guard, std::chrono::seconds(10), [&] { return samples_.size() >= n; });
        return samples_;
    }
    size_t count() {
        std::lock_guard<std::mutex> guard(lock_);
        return samples_.size();
    }
    // Refers into the sink: valid while the sink lives, and overwritten by the next connection.
    const AM_MEDIA_TYPE& connection() const { return connection_.get(); }
    bool connected() const { return peer_ != nullptr; }

    ALLOCATOR_PROPERTIES allocator_props{};

private:
    ~test_sink() override {
        if (peer_) peer_->Release();
    }

    std::vector<media_type> offered_;
    FILTER_STATE state_ = State_Stopped;
    IFilterGraph* graph_ = nullptr;
    // Counted while connected; null means not connected.
    IPin* peer_ = nullptr;
    media_type connection_;
    std::mutex lock_;
    std::condition_variable arrived_;
    std::vector<received_sample> samples_;
    com::ref_count count_;
};

}  // namespace dshow::testing
