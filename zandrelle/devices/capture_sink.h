// The library's own sink filter of a capture graph: one input pin that copies every sample it is
// given into a short queue, and the filter around it with its two enumerators. The pin offers the
// media types it was built with, accepts a connection of their major type while the filter is
// stopped, brings no allocator of its own and never blocks the streaming thread.
#pragma once
#include <atomic>
#include <memory>

#include "platform/dshow/dshow.h"
#include "zandrelle/base/byte_buffer.h"
#include "zandrelle/devices/sample_queue.h"

namespace zorv::devices {

class dshow_capturefilter;

class dshow_capturepin : public IPin {
public:
    static constexpr ULONG max_types = 32;

    // Copies the first `count` types (1 to 32); the caller keeps its array.
    dshow_capturepin(dshow_capturefilter* filter, const AM_MEDIA_TYPE* types, ULONG count);

    HRESULT QueryInterface(REFIID riid, void** ppv) override;
    ULONG AddRef() override;
    ULONG Release() override;
    HRESULT Connect(IPin* receive_pin, const AM_MEDIA_TYPE* pmt) override;
    HRESULT ReceiveConnection(IPin* connector, const AM_MEDIA_TYPE* pmt) override;
    HRESULT Disconnect() override;
    HRESULT ConnectedTo(IPin** pin) override;
    HRESULT ConnectionMediaType(AM_MEDIA_TYPE* pmt) override;
    HRESULT QueryPinInfo(PIN_INFO* info) override;
    HRESULT QueryDirection(PIN_DIRECTION* direction) override;
    HRESULT QueryId(LPWSTR* id) override;
    HRESULT QueryAccept(const AM_MEDIA_TYPE* pmt) override;
    HRESULT EnumMediaTypes(IEnumMediaTypes** enumerator) override;
    HRESULT QueryInternalConnections(IPin** pins, ULONG* count) override;
    HRESULT EndOfStream() override;
    HRESULT BeginFlush() override;
    HRESULT EndFlush() override;
    HRESULT NewSegment(REFERENCE_TIME start, REFERENCE_TIME stop, double rate) override;

    // The IMemInputPin face; its QueryInterface, AddRef and Release are the pin's.
    IMemInputPin* mem_input() { return &mem_input_; }
    HRESULT Receive(IMediaSample* sample);
    HRESULT ReceiveMultiple(IMediaSample** samples, LONG count, LONG* processed);

    // The oldest queued sample (the caller owns it), waiting at most wait_ms (0: no limit); null
    // when none came.
    std::unique_ptr<byte_buffer> pop_sample(unsigned wait_ms);

    // The offered types and the connection type, read by the media-type enumerator.
    ULONG type_count() const { return type_count_; }
    const AM_MEDIA_TYPE& offered_type(ULONG i) const { return types_[i]; }
    const AM_MEDIA_TYPE& connection_type() const { return connection_type_; }
    bool connected() const { return connected_ != nullptr; }
    // The filter is going: the pin, which enumerators may keep, reads it no more (stopped).
    void forget_filter() { filter_ = nullptr; }

private:
    ~dshow_capturepin();
    int filter_state() const;
    void replace_connection_type(const AM_MEDIA_TYPE* pmt);

    class mem_input_face : public IMemInputPin {
    public:
        explicit mem_input_face(dshow_capturepin* pin) : pin_(pin) {}
        HRESULT QueryInterface(REFIID riid, void** ppv) override { return pin_->QueryInterface(riid, ppv); }
        ULONG AddRef() override { return pin_->AddRef(); }
        ULONG Release() override { return pin_->Release(); }
        HRESULT GetAllocator(IMemAllocator** allocator) override;
        HRESULT NotifyAllocator(IMemAllocator* allocator, BOOL read_only) override;
        HRESULT GetAllocatorRequirements(ALLOCATOR_PROPERTIES* properties) override;
        HRESULT Receive(IMediaSample* sample) override { return pin_->Receive(sample); }
        HRESULT ReceiveMultiple(IMediaSample** samples, LONG count, LONG* processed) override {
            return pin_->ReceiveMultiple(samples, count, processed);
        }
        HRESULT ReceiveCanBlock() override;

    private:
        dshow_capturepin* pin_;
    };

    std::atomic<LONG> references_{1};
    dshow_capturefilter* filter_;  // the owner; no reference held
    IPin* connected_ = nullptr;    // one reference while connected
    ULONG type_count_;
    AM_MEDIA_TYPE types_[max_types] = {};
    AM_MEDIA_TYPE connection_type_ = {};
    sample_queue queue_;
    mem_input_face mem_input_{this};
};

class dshow_capturefilter : public IBaseFilter {
public:
    // A filter whose pin offers the given types (1 to 32), copied.
    dshow_capturefilter(const AM_MEDIA_TYPE* types, ULONG count);

    HRESULT QueryInterface(REFIID riid, void** ppv) override;
    ULONG AddRef() override;
    ULONG Release() override;
    HRESULT GetClassID(CLSID* id) override;
    HRESULT Stop() override;
    HRESULT Pause() override;
    HRESULT Run(REFERENCE_TIME start) override;
    HRESULT GetState(DWORD timeout_ms, FILTER_STATE* state) override;
    HRESULT SetSyncSource(IReferenceClock* clock) override;
    HRESULT GetSyncSource(IReferenceClock** clock) override;
    HRESULT EnumPins(IEnumPins** enumerator) override;
    HRESULT FindPin(LPCWSTR id, IPin** pin) override;
    HRESULT QueryFilterInfo(FILTER_INFO* info) override;
    HRESULT JoinFilterGraph(IFilterGraph* graph, LPCWSTR name) override;
    HRESULT QueryVendorInfo(LPWSTR* info) override;

    dshow_capturepin* pin() const { return pin_; }
    int state() const { return state_.load(); }

private:
    ~dshow_capturefilter();

    std::atomic<LONG> references_{1};
    std::atomic<int> state_{0};  // 0 stopped, 1 paused, 2 running
    IFilterGraph* graph_ = nullptr;  // no reference held
    dshow_capturepin* pin_ = nullptr;
};

class dshow_capture_enumpins : public IEnumPins {
public:
    dshow_capture_enumpins(dshow_capturefilter* filter, const dshow_capture_enumpins* source);

    HRESULT QueryInterface(REFIID riid, void** ppv) override;
    ULONG AddRef() override;
    ULONG Release() override;
    HRESULT Next(ULONG count, IPin** pins, ULONG* fetched) override;
    HRESULT Skip(ULONG count) override;
    HRESULT Reset() override;
    HRESULT Clone(IEnumPins** enumerator) override;

private:
    ~dshow_capture_enumpins();

    dshow_capturefilter* filter_;  // one reference
    LONG position_;
    std::atomic<LONG> references_{1};
};

class dshow_capture_enummts : public IEnumMediaTypes {
public:
    // Over the pin's offered types while it has taken no type with a subtype; once it has, the
    // snapshot of that type stands alone.
    dshow_capture_enummts(dshow_capturepin* pin, const dshow_capture_enummts* source);

    HRESULT QueryInterface(REFIID riid, void** ppv) override;
    ULONG AddRef() override;
    ULONG Release() override;
    HRESULT Next(ULONG count, AM_MEDIA_TYPE** types, ULONG* fetched) override;
    HRESULT Skip(ULONG count) override;
    HRESULT Reset() override;
    HRESULT Clone(IEnumMediaTypes** enumerator) override;

private:
    ~dshow_capture_enummts();
    ULONG length() const;

    dshow_capturepin* pin_;  // one reference
    AM_MEDIA_TYPE snapshot_ = {};
    ULONG position_;
    std::atomic<LONG> references_{1};
};

}  // namespace zorv::devices
