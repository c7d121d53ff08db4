/*
 * Forms the receiving end of a DirectShow graph: a filter with a single input pin that queues
 * samples for a reader instead of rendering them. An upstream pin connects through
 * ReceiveConnection, which has QueryAccept check the type and keeps a copy; after that Receive
 * copies each sample's bytes and stamp into the queue, and pop_sample takes them out. The pin asks
 * its filter for the state, because a connection is accepted only while stopped. The filter owns a
 * reference to the pin, while the pin points back without one. The enumerators hold references to
 * the object they list, and all four classes delete themselves on the last Release.
 */
#include "zandrelle/devices/capture_sink.h"

#include <cstdio>
#include <cstring>
#include <cwchar>
#include <new>

#include "zandrelle/base/trace.h"
#include "zandrelle/devices/media_types.h"

namespace zorv::devices {

namespace {

constexpr wchar_t pin_name[] = L"Capture";
constexpr wchar_t pin_id[] = L"DShow Capture Pin by QEL";
constexpr wchar_t filter_name[] = L"DShow Capture Filter by QEL";

// The three values equal DirectShow's FILTER_STATE, which is why GetState can cast the number
// straight to it.
constexpr int state_stopped = 0;
constexpr int state_paused = 1;
constexpr int state_running = 2;

// A sample's start time in milliseconds: start / 10,000 when above 0, else 0.
int stamp_ms_of(REFERENCE_TIME start) { return start > 0 ? static_cast<int>(start / 10000) : 0; }

void report_video_size(const VIDEOINFOHEADER& info) {
    const double fps = info.AvgTimePerFrame > 0 ? 10000000.0 / static_cast<double>(info.AvgTimePerFrame) : 0.0;
    std::printf("dshow_capturepin::QueryAccept::width=%ld, height=%ld, fps=%.2f\n", static_cast<long>(info.bmiHeader.biWidth),
                static_cast<long>(info.bmiHeader.biHeight), fps);
}

void report_audio_format(const WAVEFORMATEX& format) {
    std::printf("dshow_capturepin::QueryAccept::channels=%d, samples/sec=%lu, bits/samples=%d\n", format.nChannels,
                static_cast<unsigned long>(format.nSamplesPerSec), format.wBitsPerSample);
}

}  // namespace

// ---- dshow_capturepin ------------------------------------------------------------------------------

dshow_capturepin::dshow_capturepin(dshow_capturefilter* filter, const AM_MEDIA_TYPE* types, ULONG count)
    : filter_(filter), type_count_(count > max_types ? max_types : count) {
    trace::open_block(trace::detail, "new dshow_capturepin::size=%lu {", static_cast<unsigned long>(type_count_));
    // CopyMediaType duplicates the format block too, so the caller still owns and frees its own
    // types. Types beyond max_types are left out.
    for (ULONG i = 0; i < type_count_; ++i) CopyMediaType(&types_[i], &types[i]);
    // Only the major type is filled in: the type enumerator takes an empty subtype as the sign
    // that no type has been agreed yet.
    if (type_count_ > 0) connection_type_.majortype = types_[0].majortype;
    trace::close_block(trace::detail, "}");
}

dshow_capturepin::~dshow_capturepin() {
    trace::open_block(trace::detail, "del dshow_capturepin {");
    for (ULONG i = 0; i < type_count_; ++i) FreeMediaType(types_[i]);
    FreeMediaType(connection_type_);
    // A pin can go away while still connected, so the reference taken in ReceiveConnection is
    // given back here.
    if (connected_ != nullptr) connected_->Release();
    trace::close_block(trace::detail, "} p");
}

// A pin without a filter counts as stopped, as can happen when someone still holds the pin after
// the filter is gone.
int dshow_capturepin::filter_state() const { return filter_ != nullptr ? filter_->state() : state_stopped; }

// IMemInputPin is answered with the member mem_input_, not with the pin itself. The reference is
// counted on the pin, and mem_input_ lives exactly as long as the pin does.
HRESULT dshow_capturepin::QueryInterface(REFIID riid, void** ppv) {
    if (ppv == nullptr) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IPin) {
        *ppv = static_cast<IPin*>(this);
    } else if (riid == IID_IMemInputPin) {
        *ppv = &mem_input_;
    } else {
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
}

ULONG dshow_capturepin::AddRef() { return static_cast<ULONG>(references_.fetch_add(1) + 1); }

ULONG dshow_capturepin::Release() {
    // The count is kept in a local because the member is gone after the delete.
    const LONG left = references_.fetch_sub(1) - 1;
    if (left == 0) delete this;
    return static_cast<ULONG>(left);
}

// Makes no connection and ignores the peer; it only checks the state, an existing connection and
// the major type. An input pin is really connected by the output pin calling ReceiveConnection.
// Only the running state is refused here, so a paused filter passes.
HRESULT dshow_capturepin::Connect(IPin*, const AM_MEDIA_TYPE* pmt) {
    if (filter_state() == state_running) {
        trace::prefixed(trace::detail, "dshow_capturepin::Connect::is running");
        return VFW_E_NOT_STOPPED;
    }
    if (connected_ != nullptr) {
        trace::prefixed(trace::detail, "dshow_capturepin::Connect::already connected");
        return VFW_E_ALREADY_CONNECTED;
    }
    // GUID_NULL is DirectShow's wildcard for a major type and matches whatever the pin offers.
    if (pmt != nullptr && pmt->majortype != GUID_NULL && pmt->majortype != types_[0].majortype) {
        trace::prefixed(trace::detail, "dshow_capturepin::Connect::media major type mismatch");
        return S_FALSE;
    }
    if (pmt != nullptr) trace::prefixed(trace::detail, "dshow_capturepin::Connect::success");
    return S_OK;
}

// All checks come before the first change, so a refused connection leaves the pin as it was.
HRESULT dshow_capturepin::ReceiveConnection(IPin* connector, const AM_MEDIA_TYPE* pmt) {
    if (filter_state() != state_stopped) {
        trace::prefixed(trace::detail, "dshow_capturepin::ReceiveConnection::not stopped");
        return VFW_E_NOT_STOPPED;
    }
    if (connector == nullptr || pmt == nullptr) return E_POINTER;
    if (connected_ != nullptr) {
        trace::prefixed(trace::detail, "dshow_capturepin::ReceiveConnection::already connected");
        return VFW_E_ALREADY_CONNECTED;
    }
    // connected_ is still null at this point, so QueryAccept only judges the type and does not
    // store it.
    if (QueryAccept(pmt) != S_OK) {
        trace::prefixed(trace::detail, "dshow_capturepin::ReceiveConnection::media type not accepted");
        return VFW_E_TYPE_NOT_ACCEPTED;
    }
    trace::prefixed(trace::detail, "dshow_capturepin::ReceiveConnection::success");
    // The pin holds its own reference to the peer until Disconnect or its destructor.
    connector->AddRef();
    connected_ = connector;
    // Frees the format block of the former type, which the copy below would otherwise overwrite
    // and leak.
    FreeMediaType(connection_type_);
    return CopyMediaType(&connection_type_, pmt);
}

// Works in any state of the filter. Samples already in the queue are not touched.
HRESULT dshow_capturepin::Disconnect() {
    if (connected_ == nullptr) {
        trace::prefixed(trace::detail, "dshow_capturepin::Disconnect::not connected");
        return S_FALSE;
    }
    trace::prefixed(trace::detail, "dshow_capturepin::Disconnect::success");
    connected_->Release();
    connected_ = nullptr;
    FreeMediaType(connection_type_);
    return S_OK;
}

HRESULT dshow_capturepin::ConnectedTo(IPin** pin) {
    if (connected_ == nullptr) {
        trace::prefixed(trace::detail, "dshow_capturepin::ConnectedTo::not connected");
        return VFW_E_NOT_CONNECTED;
    }
    if (pin == nullptr) return E_POINTER;
    trace::prefixed(trace::detail, "dshow_capturepin::ConnectedTo::success");
    // The caller receives its own reference and has to release it.
    connected_->AddRef();
    *pin = connected_;
    return S_OK;
}

HRESULT dshow_capturepin::ConnectionMediaType(AM_MEDIA_TYPE* pmt) {
    trace::prefixed(trace::dump, "dshow_capturepin::ConnectionMediaType");
    if (connected_ == nullptr) {
        std::printf("dshow_capturepin::ConnectionMediaType::not connected\n");
        return VFW_E_NOT_CONNECTED;
    }
    if (pmt == nullptr) return S_FALSE;
    // A deep copy: the caller must free the format block with FreeMediaType.
    return CopyMediaType(pmt, &connection_type_);
}

HRESULT dshow_capturepin::QueryPinInfo(PIN_INFO* info) {
    trace::prefixed(trace::dump, "dshow_capturepin::QueryPinInfo");
    if (info == nullptr) return E_POINTER;
    info->pFilter = filter_;
    // By DirectShow's rules the filter pointer in PIN_INFO carries a reference that the caller
    // releases.
    if (filter_ != nullptr) filter_->AddRef();
    info->dir = PINDIR_INPUT;
    std::wcsncpy(info->achName, pin_name, sizeof info->achName / sizeof info->achName[0]);
    return S_OK;
}

HRESULT dshow_capturepin::QueryDirection(PIN_DIRECTION* direction) {
    trace::prefixed(trace::dump, "dshow_capturepin::QueryDirection");
    if (direction == nullptr) return E_POINTER;
    *direction = PINDIR_INPUT;
    return S_OK;
}

HRESULT dshow_capturepin::QueryId(LPWSTR* id) {
    if (id == nullptr) return E_POINTER;
    // sizeof the array counts bytes and includes the terminating zero, so the copy is a complete
    // string. The caller frees it with CoTaskMemFree.
    auto* copy = static_cast<wchar_t*>(CoTaskMemAlloc(sizeof pin_id));
    if (copy == nullptr) return E_OUTOFMEMORY;
    std::memcpy(copy, pin_id, sizeof pin_id);
    *id = copy;
    return S_OK;
}

// Compares only the major type, and only with the first offered type, so every subtype of it gets
// through. On a connected pin this is more than a question: an accepted type becomes the
// connection type, which is how upstream changes the format while the filter is stopped.
HRESULT dshow_capturepin::QueryAccept(const AM_MEDIA_TYPE* pmt) {
    if (filter_state() != state_stopped) {
        trace::prefixed(trace::detail, "dshow_capturepin::QueryAccept::not stopped");
        return S_FALSE;
    }
    if (pmt == nullptr || type_count_ == 0 || pmt->majortype != types_[0].majortype) {
        trace::prefixed(trace::detail, "dshow_capturepin::QueryAccept::media type mismatch");
        return S_FALSE;
    }
    if (pmt->majortype == MEDIATYPE_Video) {
        // A type for which video_info_of gives null skips the size check and the report but is
        // still accepted.
        if (const VIDEOINFOHEADER* info = video_info_of(*pmt)) {
            // Only zero is refused. A negative height, which marks a top-down bitmap, passes.
            if (info->bmiHeader.biWidth == 0 || info->bmiHeader.biHeight == 0) {
                trace::prefixed(trace::detail, "dshow_capturepin::QueryAccept::video size error");
                return S_FALSE;
            }
            report_video_size(*info);
        }
    } else if (pmt->majortype == MEDIATYPE_Audio) {
        if (const WAVEFORMATEX* format = wave_format_of(*pmt)) report_audio_format(*format);
    }
    if (connected_ != nullptr) replace_connection_type(pmt);
    return S_OK;
}

void dshow_capturepin::replace_connection_type(const AM_MEDIA_TYPE* pmt) {
    // The caller may hand in the pin's own type; freeing it first would destroy the source of the
    // copy.
    if (pmt == &connection_type_) return;
    FreeMediaType(connection_type_);
    CopyMediaType(&connection_type_, pmt);
}

HRESULT dshow_capturepin::EnumMediaTypes(IEnumMediaTypes** enumerator) {
    trace::prefixed(trace::dump, "dshow_capturepin::EnumMediaTypes");
    if (enumerator == nullptr) return E_POINTER;
    *enumerator = new (std::nothrow) dshow_capture_enummts(this, nullptr);
    return *enumerator != nullptr ? S_OK : E_OUTOFMEMORY;
}

// To DirectShow E_NOTIMPL means that there is no special routing between input and output pins;
// this filter lists no output pin at all.
HRESULT dshow_capturepin::QueryInternalConnections(IPin**, ULONG*) { return E_NOTIMPL; }

// Accepted without a trace in the queue, so the reader does not learn of the end of the stream
// from here.
HRESULT dshow_capturepin::EndOfStream() { return S_OK; }

// Flushing leaves the queue alone: samples taken in before it can still be popped.
HRESULT dshow_capturepin::BeginFlush() {
    trace::prefixed(trace::dump, "dshow_capturepin::BeginFlush");
    return S_OK;
}

HRESULT dshow_capturepin::EndFlush() {
    trace::prefixed(trace::dump, "dshow_capturepin::EndFlush");
    return S_OK;
}

HRESULT dshow_capturepin::NewSegment(REFERENCE_TIME, REFERENCE_TIME, double) {
    trace::prefixed(trace::dump, "dshow_capturepin::NewSegment");
    return S_OK;
}

// Copies the bytes out because upstream may reuse the sample's buffer once the call has returned.
// The result is S_OK in every case, so a sample without data or with a failing pointer is skipped
// and the stream goes on. The filter's state is not consulted.
HRESULT dshow_capturepin::Receive(IMediaSample* sample) {
    if (sample == nullptr) return S_OK;
    sample->AddRef();
    BYTE* data = nullptr;
    if (SUCCEEDED(sample->GetPointer(&data)) && data != nullptr) {
        const LONG length = sample->GetActualDataLength();
        REFERENCE_TIME start = 0;
        REFERENCE_TIME stop = 0;
        // A sample without times gets stamp 0. With a start of 1234567, in units of 100 ns, the
        // stamp is 123 ms.
        if (FAILED(sample->GetTime(&start, &stop))) start = 0;
        if (length > 0) queue_.push(sample_queue::copy_sample(data, static_cast<int>(length), stamp_ms_of(start)));
    }
    sample->Release();
    return S_OK;
}

// Stops at the first sample that does not return S_OK; *processed then tells how many were taken
// before it. processed may be null.
HRESULT dshow_capturepin::ReceiveMultiple(IMediaSample** samples, LONG count, LONG* processed) {
    if (processed != nullptr) *processed = 0;
    if (samples == nullptr) return E_POINTER;
    for (LONG i = 0; i < count; ++i) {
        const HRESULT result = mem_input_.Receive(samples[i]);
        if (result != S_OK) return result;
        if (processed != nullptr) ++*processed;
    }
    return S_OK;
}

// Ownership of the buffer moves to the caller, and wait_ms is handed on to the queue.
std::unique_ptr<byte_buffer> dshow_capturepin::pop_sample(unsigned wait_ms) { return queue_.pop(wait_ms); }

HRESULT dshow_capturepin::mem_input_face::GetAllocator(IMemAllocator**) {
    trace::prefixed(trace::dump, "dshow_capturepin::GetAllocator");
    // Offers no allocator, so the upstream pin has to bring its own.
    return VFW_E_NO_ALLOCATOR;
}

HRESULT dshow_capturepin::mem_input_face::NotifyAllocator(IMemAllocator*, BOOL) {
    trace::prefixed(trace::dump, "dshow_capturepin::NotifyAllocator");
    // Any allocator will do, since Receive copies the data and does not keep the sample.
    return S_OK;
}

HRESULT dshow_capturepin::mem_input_face::GetAllocatorRequirements(ALLOCATOR_PROPERTIES*) {
    trace::prefixed(trace::dump, "dshow_capturepin::GetAllocatorRequirements");
    // In DirectShow this answer means that the pin has no wishes about buffer count, size or
    // alignment.
    return E_NOTIMPL;
}

HRESULT dshow_capturepin::mem_input_face::ReceiveCanBlock() {
    trace::prefixed(trace::dump, "dshow_capturepin::ReceiveCanBlock");
    // S_FALSE states that Receive does not block, so upstream may deliver directly from its
    // streaming thread.
    return S_FALSE;
}

// ---- dshow_capturefilter ---------------------------------------------------------------------------

dshow_capturefilter::dshow_capturefilter(const AM_MEDIA_TYPE* types, ULONG count) {
    trace::open_block(trace::detail, "new dshow_capturefilter {");
    // The pin stores this pointer without counting a reference. A counted one would form a cycle
    // in which neither object ever reached zero.
    pin_ = new dshow_capturepin(this, types, count);
    trace::close_block(trace::detail, "}");
}

dshow_capturefilter::~dshow_capturefilter() {
    trace::open_block(trace::detail, "del dshow_capturefilter {");
    // Has to come before the Release: if someone else still holds the pin, it lives on and must
    // not reach for a deleted filter.
    pin_->forget_filter();
    pin_->Release();
    trace::close_block(trace::detail, "} f");
}

HRESULT dshow_capturefilter::QueryInterface(REFIID riid, void** ppv) {
    if (ppv == nullptr) return E_POINTER;
    // One pointer answers all four, because these interfaces derive from one another in a single
    // line.
    if (riid == IID_IUnknown || riid == IID_IPersist || riid == IID_IMediaFilter || riid == IID_IBaseFilter) {
        *ppv = static_cast<IBaseFilter*>(this);
        AddRef();
        return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

ULONG dshow_capturefilter::AddRef() { return static_cast<ULONG>(references_.fetch_add(1) + 1); }

ULONG dshow_capturefilter::Release() {
    const LONG left = references_.fetch_sub(1) - 1;
    if (left == 0) delete this;
    return static_cast<ULONG>(left);
}

HRESULT dshow_capturefilter::GetClassID(CLSID*) { return E_NOTIMPL; }

// The pin's EndFlush only writes a trace line. Setting the state is what lets the pin accept
// connections again.
HRESULT dshow_capturefilter::Stop() {
    trace::prefixed(trace::detail, "dshow_capturefilter::Stop");
    pin_->EndFlush();
    state_ = state_stopped;
    return S_OK;
}

// Complete at once, without waiting for a first sample as a renderer would.
HRESULT dshow_capturefilter::Pause() {
    trace::prefixed(trace::detail, "dshow_capturefilter::Pause");
    state_ = state_paused;
    return S_OK;
}

HRESULT dshow_capturefilter::Run(REFERENCE_TIME) {
    trace::prefixed(trace::detail, "dshow_capturefilter::Run");
    state_ = state_running;
    return S_OK;
}

// The timeout is ignored because the state changes take effect immediately and there is never one
// to wait for.
HRESULT dshow_capturefilter::GetState(DWORD, FILTER_STATE* state) {
    // Read once, so that the trace line and the answer agree even if another thread changes the
    // state in between.
    const int now = state_.load();
    trace::prefixed(trace::dump, "dshow_capturefilter::GetState::state=%d", now);
    if (state == nullptr) return E_POINTER;
    *state = static_cast<FILTER_STATE>(now);
    return S_OK;
}

// The clock is accepted but not kept, as samples are queued on arrival and not held for their
// start time. GetSyncSource therefore reports none.
HRESULT dshow_capturefilter::SetSyncSource(IReferenceClock*) { return S_OK; }

HRESULT dshow_capturefilter::GetSyncSource(IReferenceClock** clock) {
    if (clock != nullptr) *clock = nullptr;
    return S_OK;
}

HRESULT dshow_capturefilter::EnumPins(IEnumPins** enumerator) {
    trace::prefixed(trace::dump, "dshow_capturefilter::EnumPins");
    if (enumerator == nullptr) return E_POINTER;
    *enumerator = new (std::nothrow) dshow_capture_enumpins(this, nullptr);
    return *enumerator != nullptr ? S_OK : E_OUTOFMEMORY;
}

HRESULT dshow_capturefilter::FindPin(LPCWSTR, IPin**) {
    trace::prefixed(trace::dump, "dshow_capturefilter::FindPin");
    return E_NOTIMPL;
}

HRESULT dshow_capturefilter::QueryFilterInfo(FILTER_INFO* info) {
    trace::prefixed(trace::dump, "dshow_capturefilter::QueryFilterInfo");
    if (info == nullptr) return E_POINTER;
    std::wcsncpy(info->achName, filter_name, sizeof info->achName / sizeof info->achName[0]);
    info->pGraph = graph_;
    // The caller of QueryFilterInfo has to release the graph pointer it is given.
    if (graph_ != nullptr) graph_->AddRef();
    return S_OK;
}

HRESULT dshow_capturefilter::JoinFilterGraph(IFilterGraph* graph, LPCWSTR) {
    trace::prefixed(trace::dump, "dshow_capturefilter::JoinFilterGraph");
    // Kept without a reference, as DirectShow requires: the graph owns its filters, and counting
    // back would tie both in a cycle. The graph passes null when the filter leaves.
    graph_ = graph;
    return S_OK;
}

HRESULT dshow_capturefilter::QueryVendorInfo(LPWSTR*) { return E_NOTIMPL; }

// ---- dshow_capture_enumpins ------------------------------------------------------------------------

dshow_capture_enumpins::dshow_capture_enumpins(dshow_capturefilter* filter, const dshow_capture_enumpins* source)
    : filter_(filter), position_(source != nullptr ? source->position_ : 0) {
    // Keeps the filter, and with it the pin, alive for as long as the enumerator exists.
    filter_->AddRef();
}

dshow_capture_enumpins::~dshow_capture_enumpins() { filter_->Release(); }

HRESULT dshow_capture_enumpins::QueryInterface(REFIID riid, void** ppv) {
    if (ppv == nullptr) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IEnumPins) {
        *ppv = static_cast<IEnumPins*>(this);
        AddRef();
        return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

ULONG dshow_capture_enumpins::AddRef() { return static_cast<ULONG>(references_.fetch_add(1) + 1); }

ULONG dshow_capture_enumpins::Release() {
    const LONG left = references_.fetch_sub(1) - 1;
    if (left == 0) delete this;
    return static_cast<ULONG>(left);
}

// There is one pin to give, at position 0. A request for 2 pins on a fresh enumerator stores one,
// sets *fetched to 1 and returns S_FALSE; the next call returns none.
HRESULT dshow_capture_enumpins::Next(ULONG count, IPin** pins, ULONG* fetched) {
    ULONG got = 0;
    if (position_ < 1 && count >= 1 && pins != nullptr) {
        pins[0] = filter_->pin();
        // Each pin handed out carries a reference for the caller.
        pins[0]->AddRef();
        ++position_;
        got = 1;
    }
    if (fetched != nullptr) *fetched = got;
    return got == count ? S_OK : S_FALSE;
}

HRESULT dshow_capture_enumpins::Skip(ULONG count) {
    position_ += static_cast<LONG>(count);
    // Standing just behind the only pin (position 1) is still a success; going further is not.
    return position_ > 1 ? S_FALSE : S_OK;
}

HRESULT dshow_capture_enumpins::Reset() {
    position_ = 0;
    return S_OK;
}

HRESULT dshow_capture_enumpins::Clone(IEnumPins** enumerator) {
    if (enumerator == nullptr) return E_POINTER;
    *enumerator = new (std::nothrow) dshow_capture_enumpins(filter_, this);
    return *enumerator != nullptr ? S_OK : E_OUTOFMEMORY;
}

// ---- dshow_capture_enummts -------------------------------------------------------------------------

dshow_capture_enummts::dshow_capture_enummts(dshow_capturepin* pin, const dshow_capture_enummts* source)
    : pin_(pin), position_(source != nullptr ? source->position_ : 0) {
    pin_->AddRef();
    // Works on its own copy of the connection type, so a change on the pin does not disturb a
    // running enumeration. A clone takes over the snapshot of its source, not the pin's current
    // type.
    CopyMediaType(&snapshot_, source != nullptr ? &source->snapshot_ : &pin_->connection_type());
}

dshow_capture_enummts::~dshow_capture_enummts() {
    FreeMediaType(snapshot_);
    pin_->Release();
}

HRESULT dshow_capture_enummts::QueryInterface(REFIID riid, void** ppv) {
    if (ppv == nullptr) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IEnumMediaTypes) {
        *ppv = static_cast<IEnumMediaTypes*>(this);
        AddRef();
        return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

ULONG dshow_capture_enummts::AddRef() { return static_cast<ULONG>(references_.fetch_add(1) + 1); }

ULONG dshow_capture_enummts::Release() {
    const LONG left = references_.fetch_sub(1) - 1;
    if (left == 0) delete this;
    return static_cast<ULONG>(left);
}

// The offered types until the pin has taken a type with a subtype; then the snapshot alone.
ULONG dshow_capture_enummts::length() const { return snapshot_.subtype == GUID_NULL ? pin_->type_count() : 1; }

// Hands out separately allocated types, each to be freed by the caller with DeleteMediaType.
// fetched may be null only for a count of at most 1. With three offered types and position 2, a
// request for 2 yields one type and S_FALSE.
HRESULT dshow_capture_enummts::Next(ULONG count, AM_MEDIA_TYPE** types, ULONG* fetched) {
    if (types == nullptr || (fetched == nullptr && count > 1)) return E_POINTER;
    ULONG got = 0;
    // The same test as in length(), so position_ stays within the list that is being read: the
    // pin's offered types, or the snapshot as the only entry.
    const bool offered = snapshot_.subtype == GUID_NULL;
    while (got < count && position_ < length()) {
        auto* copy = static_cast<AM_MEDIA_TYPE*>(CoTaskMemAlloc(sizeof(AM_MEDIA_TYPE)));
        if (copy == nullptr) return E_OUTOFMEMORY;
        // Zeroed so that DeleteMediaType finds no stray pointers if the copy below fails.
        std::memset(copy, 0, sizeof *copy);
        const AM_MEDIA_TYPE& from = offered ? pin_->offered_type(position_) : snapshot_;
        if (CopyMediaType(copy, &from) != S_OK) {
            DeleteMediaType(copy);
            return E_OUTOFMEMORY;
        }
        types[got++] = copy;
        ++position_;
    }
    if (fetched != nullptr) *fetched = got;
    return got == count ? S_OK : S_FALSE;
}

HRESULT dshow_capture_enummts::Skip(ULONG count) {
    position_ += count;
    // Landing exactly on the end is a success; only a position beyond it returns S_FALSE.
    return position_ > length() ? S_FALSE : S_OK;
}

// Takes a fresh snapshot as well as going back to the start. If the pin has agreed on a type
// since, the enumeration shrinks from the offered list to that one type.
HRESULT dshow_capture_enummts::Reset() {
    FreeMediaType(snapshot_);
    CopyMediaType(&snapshot_, &pin_->connection_type());
    position_ = 0;
    return S_OK;
}

HRESULT dshow_capture_enummts::Clone(IEnumMediaTypes** enumerator) {
    if (enumerator == nullptr) return E_POINTER;
    *enumerator = new (std::nothrow) dshow_capture_enummts(pin_, this);
    return *enumerator != nullptr ? S_OK : E_OUTOFMEMORY;
}

}  // namespace zorv::devices
