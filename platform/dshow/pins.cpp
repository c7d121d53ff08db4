/*
 * Implements the pins of a capture filter: what they report about themselves, how an output pin
 * agrees on a type and an allocator with a receiver, and the thread that pushes samples. Connect
 * gathers candidate types and tries each in turn; success leaves peer_, input_, allocator_ and
 * connection_ set, which start_streaming then needs. The thread reads those members without lock_,
 * so Connect, Disconnect and SetFormat demand a stopped owner, and stop_streaming joins the thread
 * before they may be released. Elsewhere lock_ guards the connection and the chosen format.
 */
#include "platform/dshow/pins.h"

#include <cstdlib>
#include <cstring>

#include "platform/dshow/allocator.h"
#include "platform/dshow/enumerators.h"
#include "platform/dshow/errors.h"

namespace dshow {

// Counts streaming threads across all pins: raised before a thread is created and lowered as its
// last step, so it covers the whole run of stream().
std::atomic<int> g_streaming_threads{0};

namespace {

constexpr HRESULT E_PROP_SET_UNSUPPORTED = static_cast<HRESULT>(0x80070492u);
constexpr HRESULT E_PROP_ID_UNSUPPORTED = static_cast<HRESULT>(0x80070490u);

// Capacity includes the terminator, so a longer name is cut to capacity - 1 characters and the
// result always ends in a null.
void copy_name(WCHAR* dst, size_t capacity, const std::wstring& name) {
    size_t n = name.size() < capacity - 1 ? name.size() : capacity - 1;
    std::wmemcpy(dst, name.data(), n);
    dst[n] = L'\0';
}

// A type with any of these three fields null is only a filter for Connect, not something to offer
// a receiver.
bool is_complete(const AM_MEDIA_TYPE& mt) {
    return mt.majortype != GUID_NULL && mt.subtype != GUID_NULL && mt.formattype != GUID_NULL;
}

// A partial type (null fields) matches any type that agrees on the fields it gives.
bool matches_partial(const AM_MEDIA_TYPE* partial, const AM_MEDIA_TYPE& mt) {
    if (!partial) return true;
    if (partial->majortype != GUID_NULL && partial->majortype != mt.majortype) return false;
    if (partial->subtype != GUID_NULL && partial->subtype != mt.subtype) return false;
    if (partial->formattype != GUID_NULL && partial->formattype != mt.formattype) return false;
    return true;
}

}  // namespace

// ---- pin_base -----------------------------------------------------------------------------------

pin_base::pin_base(IUnknown* count_owner, IBaseFilter* info_filter, const pin_owner* owner, std::wstring name,
                   PIN_DIRECTION direction, GUID category)
    : count_owner_(count_owner),
      info_filter_(info_filter),
      owner_(owner),
      name_(std::move(name)),
      direction_(direction),
      category_(category) {}

pin_base::~pin_base() {
    if (peer_) peer_->Release();
}

HRESULT pin_base::QueryInterface(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (riid == IID_IUnknown || riid == IID_IPin) {
        *ppv = static_cast<IPin*>(this);
    } else if (riid == IID_IKsPropertySet && category_ != GUID_NULL) {
        *ppv = static_cast<IKsPropertySet*>(this);
    } else {
        *ppv = query_more(riid);
    }
    // The reference is added only once an interface was found, so a refusal leaves the count alone
    // and the caller's pointer null.
    if (!*ppv) return E_NOINTERFACE;
    AddRef();
    return S_OK;
}

HRESULT pin_base::ConnectedTo(IPin** pin) {
    if (!pin) return E_POINTER;
    std::lock_guard<std::mutex> guard(lock_);
    // A peer from Connect wins; internal_peer_ stands in when there is none. The caller gets its
    // own reference either way.
    IPin* peer = peer_ ? peer_ : static_cast<IPin*>(internal_peer_);
    *pin = peer;
    if (!peer) return VFW_E_NOT_CONNECTED;
    peer->AddRef();
    return S_OK;
}

HRESULT pin_base::ConnectionMediaType(AM_MEDIA_TYPE* mt) {
    if (!mt) return E_POINTER;
    std::lock_guard<std::mutex> guard(lock_);
    if (!peer_ && !internal_peer_) {
        // The record is zeroed so that a caller who frees it regardless of the result finds no
        // block or reference in it.
        std::memset(mt, 0, sizeof *mt);
        return VFW_E_NOT_CONNECTED;
    }
    return media_type_copy(mt, &connection_.get());
}

HRESULT pin_base::QueryPinInfo(PIN_INFO* info) {
    if (!info) return E_POINTER;
    info->pFilter = info_filter_;
    // The reference goes to the caller, who has to release info->pFilter.
    info_filter_->AddRef();
    info->dir = direction_;
    copy_name(info->achName, MAX_PIN_NAME, name_);
    return S_OK;
}

HRESULT pin_base::QueryDirection(PIN_DIRECTION* dir) {
    if (!dir) return E_POINTER;
    *dir = direction_;
    return S_OK;
}

HRESULT pin_base::QueryId(LPWSTR* id) {
    if (!id) return E_POINTER;
    *id = CoTaskMemDupString(name_.c_str());
    return *id ? S_OK : E_OUTOFMEMORY;
}

// The pin category is the one property offered and it can only be read, so every set and id is
// refused alike.
HRESULT pin_base::Set(REFGUID, DWORD, void*, DWORD, void*, DWORD) { return E_PROP_ID_UNSUPPORTED; }

// The set is checked before the id and the id before the buffer, so an unsupported query gets its
// own error even with a null buffer. A null buffer isn't a size query; it fails with E_POINTER.
HRESULT pin_base::Get(REFGUID set, DWORD id, void*, DWORD, void* data, DWORD data_length, DWORD* returned) {
    if (set != AMPROPSETID_Pin) return E_PROP_SET_UNSUPPORTED;
    if (id != AMPROPERTY_PIN_CATEGORY) return E_PROP_ID_UNSUPPORTED;
    if (!data) return E_POINTER;
    if (data_length < sizeof(GUID)) return E_UNEXPECTED;
    std::memcpy(data, &category_, sizeof(GUID));
    if (returned) *returned = sizeof(GUID);
    return S_OK;
}

HRESULT pin_base::QuerySupported(REFGUID set, DWORD id, DWORD* support) {
    if (set != AMPROPSETID_Pin) return E_PROP_SET_UNSUPPORTED;
    if (id != AMPROPERTY_PIN_CATEGORY) return E_PROP_ID_UNSUPPORTED;
    if (support) *support = KSPROPERTY_SUPPORT_GET;
    return S_OK;
}

HRESULT fixed_pin::EnumMediaTypes(IEnumMediaTypes** e) {
    if (!e) return E_POINTER;
    *e = new media_type_enumerator({}, static_cast<IPin*>(this));
    return S_OK;
}

// ---- capture_pin --------------------------------------------------------------------------------

capture_pin::capture_pin(IUnknown* count_owner, IBaseFilter* info_filter, const pin_owner* owner,
                         const pin_description& description)
    : pin_base(count_owner, info_filter, owner, description.name, PINDIR_OUTPUT, description.category),
      description_(description) {}

capture_pin::~capture_pin() {
    // The thread has to be joined first, since it uses input_ and allocator_ until it ends.
    stop_streaming();
    if (input_) input_->Release();
    if (allocator_) allocator_->Release();
}

void* capture_pin::query_more(REFIID riid) {
    // The description decides which optional interfaces exist; one that is switched off is
    // answered with E_NOINTERFACE by QueryInterface.
    if (riid == IID_IAMStreamConfig && description_.stream_config) return static_cast<IAMStreamConfig*>(this);
    if (riid == IID_IAMBufferNegotiation && description_.buffer_negotiation)
        return static_cast<IAMBufferNegotiation*>(this);
    return nullptr;
}

// A format chosen through SetFormat narrows the offer to that one type. Otherwise the media type
// list is offered, or the capabilities when that list is empty. Callers that share the pin with
// other threads hold lock_.
std::vector<media_type> capture_pin::offered() const {
    if (format_set_) return {format_};
    return description_.media_types.empty() ? description_.caps : description_.media_types;
}

// Takes no lock itself, because its callers already hold lock_ and the mutex isn't recursive.
bool capture_pin::accepts(const AM_MEDIA_TYPE& mt) const {
    if (format_set_) return same_format(mt, format_.get());
    for (const media_type& t : offered()) {
        if (same_format(mt, t.get())) return true;
    }
    return false;
}

HRESULT capture_pin::QueryAccept(const AM_MEDIA_TYPE* mt) {
    if (!mt) return E_POINTER;
    std::lock_guard<std::mutex> guard(lock_);
    return accepts(*mt) ? S_OK : S_FALSE;
}

HRESULT capture_pin::EnumMediaTypes(IEnumMediaTypes** e) {
    if (!e) return E_POINTER;
    std::lock_guard<std::mutex> guard(lock_);
    *e = new media_type_enumerator(offered(), static_cast<IPin*>(this));
    return S_OK;
}

HRESULT capture_pin::Connect(IPin* receive_pin, const AM_MEDIA_TYPE* mt) {
    if (!receive_pin) return E_POINTER;
    if (owner_->state() != State_Stopped) return VFW_E_NOT_STOPPED;
    std::vector<media_type> candidates;
    {
        // The lock covers only this pin's own state and is dropped before each call into the
        // receiver, which may call back into methods such as QueryAccept or ConnectedTo that take
        // it again.
        std::lock_guard<std::mutex> guard(lock_);
        if (peer_) return VFW_E_ALREADY_CONNECTED;
        if (mt && is_complete(*mt)) {
            if (!accepts(*mt)) return VFW_E_TYPE_NOT_ACCEPTED;
            // A complete type becomes the sole candidate, so the search below is skipped and no
            // other type is tried in its place.
            candidates.emplace_back(*mt);
        }
    }
    PIN_DIRECTION dir = PINDIR_OUTPUT;
    if (FAILED(receive_pin->QueryDirection(&dir)) || dir != PINDIR_INPUT) return VFW_E_INVALID_DIRECTION;
    if (candidates.empty()) {
        // The receiver's types first, then this pin's own.
        IEnumMediaTypes* e = nullptr;
        if (SUCCEEDED(receive_pin->EnumMediaTypes(&e)) && e) {
            AM_MEDIA_TYPE* t = nullptr;
            ULONG got = 0;
            while (e->Next(1, &t, &got) == S_OK && got == 1) {
                bool ok;
                {
                    std::lock_guard<std::mutex> guard(lock_);
                    // A receiver's type has to be complete, agree with the caller's partial type
                    // if there is one, and be one this pin accepts.
                    ok = is_complete(*t) && matches_partial(mt, *t) && accepts(*t);
                }
                if (ok) candidates.emplace_back(*t);
                // Each enumerated record belongs to this loop, and candidates holds its own copy,
                // so the record is freed whether or not it was taken.
                media_type_delete(t);
            }
            e->Release();
        }
        std::lock_guard<std::mutex> guard(lock_);
        for (const media_type& own : offered()) {
            // Types the receiver has listed already may be added again here; a duplicate only
            // costs a second attempt.
            if (matches_partial(mt, own.get())) candidates.push_back(own);
        }
    }
    HRESULT last = VFW_E_NO_ACCEPTABLE_TYPES;
    for (const media_type& c : candidates) {
        // The first candidate that connects wins. When all fail, the caller sees the error of the
        // last one tried.
        last = try_connection(receive_pin, c.get());
        if (SUCCEEDED(last)) return S_OK;
    }
    return candidates.empty() ? VFW_E_NO_ACCEPTABLE_TYPES : last;
}

HRESULT capture_pin::try_connection(IPin* receive_pin, const AM_MEDIA_TYPE& mt) {
    HRESULT hr = receive_pin->ReceiveConnection(static_cast<IPin*>(this), &mt);
    // Any success code other than S_OK also counts as a refusal, and is turned into an error so
    // that Connect moves on to the next candidate.
    if (hr != S_OK) return FAILED(hr) ? hr : VFW_E_TYPE_NOT_ACCEPTED;
    IMemInputPin* input = nullptr;
    if (FAILED(receive_pin->QueryInterface(IID_IMemInputPin, reinterpret_cast<void**>(&input))) || !input) {
        // The receiver already regards itself as connected after ReceiveConnection, so each later
        // failure has to disconnect it before the next candidate is tried.
        receive_pin->Disconnect();
        return E_NOINTERFACE;
    }
    {
        std::lock_guard<std::mutex> guard(lock_);
        // Peer and type are stored before the allocator is negotiated, because buffer_size reads
        // connection_ and the receiver may query this pin meanwhile.
        peer_ = receive_pin;
        peer_->AddRef();
        connection_ = media_type(mt);
    }
    hr = negotiate_allocator(input);
    if (FAILED(hr)) {
        input->Release();
        receive_pin->Disconnect();
        std::lock_guard<std::mutex> guard(lock_);
        // connection_ keeps the failed type, but with peer_ null it is no longer reported, and the
        // next attempt overwrites it.
        peer_->Release();
        peer_ = nullptr;
        return hr;
    }
    // Takes over the reference from QueryInterface; Disconnect or the destructor releases it.
    input_ = input;
    return S_OK;
}

LONG capture_pin::buffer_size() const {
    const AM_MEDIA_TYPE& mt = connection_.get();
    // A size suggested through SuggestAllocatorProperties overrides whatever the format would
    // give.
    if (suggested_.cbBuffer > 0) return suggested_.cbBuffer;
    if (const VIDEOINFOHEADER* vih = video_info(mt)) {
        uint32_t size = image_size(mt.subtype, vih->bmiHeader.biWidth, vih->bmiHeader.biHeight);
        if (size == 0) size = vih->bmiHeader.biSizeImage;
        // Compressed types have no computed size; if the header gives none either, four bytes per
        // pixel are reserved, which for 640x480 is 1228800.
        if (size == 0) size = static_cast<uint32_t>(std::abs(vih->bmiHeader.biWidth * vih->bmiHeader.biHeight) * 4);
        return static_cast<LONG>(size);
    }
    if (const WAVEFORMATEX* wf = wave_format(mt)) {
        LONG align = wf->nBlockAlign ? wf->nBlockAlign : 1;
        LONG bytes = static_cast<LONG>(wf->nAvgBytesPerSec / 25);  // 40 ms
        // Whole blocks only, so no audio frame is split across buffers: 48000 Hz stereo at 16 bits
        // gives 192000 / 25 = 7680 bytes, already a multiple of 4. A rate too low for one block
        // falls back to a single block.
        bytes -= bytes % align;
        return bytes > 0 ? bytes : align;
    }
    return mt.lSampleSize > 0 ? static_cast<LONG>(mt.lSampleSize) : 65536;
}

HRESULT capture_pin::negotiate_allocator(IMemInputPin* input) {
    IMemAllocator* allocator = nullptr;
    // The receiver's allocator is preferred, and a memory allocator is created only when it
    // provides none.
    if (FAILED(input->GetAllocator(&allocator)) || !allocator) allocator = create_memory_allocator();
    ALLOCATOR_PROPERTIES wanted{};
    // The result is ignored on purpose of the zeroed record: a receiver without requirements
    // leaves cBuffers at 0, and the choice below falls through to 4.
    input->GetAllocatorRequirements(&wanted);
    ALLOCATOR_PROPERTIES request{};
    // Buffer count by priority: the suggestion, then the receiver's wish, then 4. A suggested 0 or
    // negative value means no preference, as it does for alignment and prefix.
    request.cBuffers = suggested_.cBuffers > 0 ? suggested_.cBuffers : wanted.cBuffers > 0 ? wanted.cBuffers : 4;
    request.cbBuffer = buffer_size();
    request.cbAlign = suggested_.cbAlign > 0 ? suggested_.cbAlign : 1;
    request.cbPrefix = suggested_.cbPrefix > 0 ? suggested_.cbPrefix : 0;
    ALLOCATOR_PROPERTIES actual{};
    HRESULT hr = allocator->SetProperties(&request, &actual);
    // The receiver is told only after the properties were accepted; FALSE says the buffers aren't
    // read-only.
    if (SUCCEEDED(hr)) hr = input->NotifyAllocator(allocator, FALSE);
    if (FAILED(hr)) {
        allocator->Release();
        return hr;
    }
    // The reference obtained above passes to the pin.
    allocator_ = allocator;
    return S_OK;
}

HRESULT capture_pin::Disconnect() {
    if (owner_->state() != State_Stopped) return VFW_E_NOT_STOPPED;
    std::lock_guard<std::mutex> guard(lock_);
    // Disconnecting an unconnected pin isn't an error, so it reports S_FALSE.
    if (!peer_) return S_FALSE;
    peer_->Release();
    peer_ = nullptr;
    if (input_) input_->Release();
    input_ = nullptr;
    if (allocator_) allocator_->Release();
    allocator_ = nullptr;
    return S_OK;
}

HRESULT capture_pin::SetFormat(AM_MEDIA_TYPE* mt) {
    if (!mt) return E_POINTER;
    if (owner_->state() != State_Stopped) return VFW_E_NOT_STOPPED;
    std::lock_guard<std::mutex> guard(lock_);
    bool ok = false;
    switch (description_.set_format) {
        case set_format_rule::refuse:
            break;
        case set_format_rule::any:
            // Only the major type has to match that of the first capability; size, subtype and
            // rate are free. Without capabilities any non-null major type will do.
            ok = !description_.caps.empty() ? mt->majortype == description_.caps[0]->majortype
                                            : mt->majortype != GUID_NULL;
            break;
        case set_format_rule::capabilities:
            for (const media_type& cap : description_.caps) {
                if (same_format(*mt, cap.get())) ok = true;
            }
            break;
    }
    if (!ok) return VFW_E_INVALIDMEDIATYPE;
    // A connected pin can only confirm the format in use, since the receiver and the buffer size
    // were agreed for connection_.
    if (peer_ && !same_format(*mt, connection_.get())) return VFW_E_WRONG_STATE;
    format_ = media_type(*mt);
    format_set_ = true;
    return S_OK;
}

HRESULT capture_pin::GetFormat(AM_MEDIA_TYPE** mt) {
    if (!mt) return E_POINTER;
    *mt = nullptr;
    std::lock_guard<std::mutex> guard(lock_);
    const AM_MEDIA_TYPE* current = nullptr;
    // The order is the format set explicitly, then the connected type, then the description's
    // current capability. An out-of-range index, such as a negative one, means there is none and
    // gives E_FAIL.
    if (format_set_) {
        current = &format_.get();
    } else if (peer_) {
        current = &connection_.get();
    } else if (description_.current >= 0 && static_cast<size_t>(description_.current) < description_.caps.size()) {
        current = &description_.caps[static_cast<size_t>(description_.current)].get();
    }
    if (!current) return E_FAIL;
    *mt = media_type_create_copy(current);
    return *mt ? S_OK : E_OUTOFMEMORY;
}

namespace {

// The first entry decides for the whole pin, taken from the capabilities or, if there are none,
// from the media types; with both lists empty the pin counts as video.
bool is_audio_pin(const pin_description& d) {
    const std::vector<media_type>& list = d.caps.empty() ? d.media_types : d.caps;
    return !list.empty() && list[0]->majortype == MEDIATYPE_Audio;
}

}  // namespace

HRESULT capture_pin::GetNumberOfCapabilities(int* count, int* size) {
    if (!count || !size) return E_POINTER;
    *count = static_cast<int>(description_.caps.size());
    *size = is_audio_pin(description_) ? static_cast<int>(sizeof(AUDIO_STREAM_CONFIG_CAPS))
                                        : static_cast<int>(sizeof(VIDEO_STREAM_CONFIG_CAPS));
    return S_OK;
}

HRESULT capture_pin::GetStreamCaps(int index, AM_MEDIA_TYPE** mt, BYTE* caps) {
    if (!mt || !caps) return E_POINTER;
    *mt = nullptr;
    // Past the end is S_FALSE with a null type, so a caller can count upwards until the result is
    // no longer S_OK.
    if (index < 0 || static_cast<size_t>(index) >= description_.caps.size()) return S_FALSE;
    const AM_MEDIA_TYPE& cap = description_.caps[static_cast<size_t>(index)].get();
    *mt = media_type_create_copy(&cap);
    if (!*mt) return E_OUTOFMEMORY;
    if (const VIDEOINFOHEADER* vih = video_info(cap)) {
        VIDEO_STREAM_CONFIG_CAPS c{};
        c.guid = FORMAT_VideoInfo;
        SIZE size{vih->bmiHeader.biWidth, std::abs(vih->bmiHeader.biHeight)};
        // Each capability describes one exact format, so minimum and maximum coincide; the height
        // is given without its sign.
        c.InputSize = c.MinCroppingSize = c.MaxCroppingSize = c.MinOutputSize = c.MaxOutputSize = size;
        c.CropGranularityX = c.CropGranularityY = c.CropAlignX = c.CropAlignY = 1;
        c.OutputGranularityX = c.OutputGranularityY = 1;
        c.MinFrameInterval = c.MaxFrameInterval = vih->AvgTimePerFrame;
        c.MinBitsPerSecond = c.MaxBitsPerSecond = static_cast<LONG>(vih->dwBitRate);
        // caps is an untyped buffer, which the caller must have sized by GetNumberOfCapabilities;
        // the structure is built locally and copied in whole.
        std::memcpy(caps, &c, sizeof c);
    } else if (const WAVEFORMATEX* wf = wave_format(cap)) {
        AUDIO_STREAM_CONFIG_CAPS c{};
        c.guid = MEDIATYPE_Audio;
        c.MinimumChannels = c.MaximumChannels = wf->nChannels;
        c.ChannelsGranularity = 1;
        c.MinimumBitsPerSample = c.MaximumBitsPerSample = wf->wBitsPerSample;
        c.BitsPerSampleGranularity = 8;
        c.MinimumSampleFrequency = c.MaximumSampleFrequency = wf->nSamplesPerSec;
        c.SampleFrequencyGranularity = 1;
        std::memcpy(caps, &c, sizeof c);
    }
    return S_OK;
}

HRESULT capture_pin::SuggestAllocatorProperties(const ALLOCATOR_PROPERTIES* props) {
    if (!props) return E_POINTER;
    std::lock_guard<std::mutex> guard(lock_);
    // Suggestions are read only while a connection is negotiated, so one that arrives later is
    // refused rather than silently ignored.
    if (peer_) return VFW_E_ALREADY_CONNECTED;
    suggested_ = *props;
    return S_OK;
}

HRESULT capture_pin::GetAllocatorProperties(ALLOCATOR_PROPERTIES* props) {
    if (!props) return E_POINTER;
    std::lock_guard<std::mutex> guard(lock_);
    if (!allocator_) return E_FAIL;
    return allocator_->GetProperties(props);
}

void capture_pin::start_streaming() {
    // Does nothing without a finished connection or while a thread is held. A thread that ended by
    // itself still counts as held until stop_streaming joins it.
    if (thread_.joinable() || !input_ || !allocator_) return;
    if (FAILED(allocator_->Commit())) return;
    // Cleared before the thread exists, or a flag left over from the last stop would end the new
    // run at once.
    stopping_.store(false);
    g_streaming_threads.fetch_add(1);
    thread_ = std::thread([this] {
        stream();
        g_streaming_threads.fetch_sub(1);
    });
}

void capture_pin::stop_streaming() {
    if (!thread_.joinable()) return;
    // The order matters: the flag goes up first, then Decommit releases a thread waiting in
    // GetBuffer, which finds the flag set, and only then can join return. The streaming thread
    // itself must not call this, since it can't join itself.
    stopping_.store(true);
    allocator_->Decommit();
    thread_.join();
}

void capture_pin::stream() {
    // The producer is created on the streaming thread and destroyed there when the loop ends, so
    // each run starts with a fresh one.
    std::unique_ptr<sample_producer> producer = description_.producer ? description_.producer() : make_counting_producer();
    ALLOCATOR_PROPERTIES props{};
    // The producer is given the buffer size the allocator really settled on, which may differ from
    // the one requested.
    allocator_->GetProperties(&props);
    if (!producer || FAILED(producer->start(connection_.get(), props.cbBuffer, owner_->context()))) return;
    while (!stopping_.load()) {
        IMediaSample* sample = nullptr;
        if (FAILED(allocator_->GetBuffer(&sample, nullptr, nullptr, 0)) || !sample) break;
        BYTE* data = nullptr;
        sample->GetPointer(&data);
        LONG length = 0;
        REFERENCE_TIME start = 0, stop = 0;
        // The flag is passed along so that a producer waiting for its next sample time can give up
        // early.
        HRESULT hr = producer->next(data, sample->GetSize(), &length, &start, &stop, stopping_);
        if (stopping_.load() || hr != S_OK) {
            sample->Release();
            // S_FALSE is the producer's regular end and is announced to the peer; a stop or an
            // error ends the loop without that call.
            if (hr == S_FALSE && !stopping_.load()) peer_->EndOfStream();
            break;
        }
        sample->SetActualDataLength(length);
        sample->SetTime(&start, &stop);
        sample->SetSyncPoint(TRUE);
        hr = input_->Receive(sample);
        // This drops the pin's own reference whatever Receive returned; a receiver that keeps the
        // sample holds its own, and the buffer returns to the allocator once the last one is gone.
        sample->Release();
        // Any result but S_OK ends the stream, including S_FALSE, by which a receiver asks for no
        // more samples.
        if (hr != S_OK) break;
    }
}

}  // namespace dshow
