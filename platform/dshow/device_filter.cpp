/*
 * Presents a capture device as a filter built from a device_description: its output pins stream
 * samples, its other pins are fixed, and the crossbars inside it are filters of their own that
 * share its reference count. Run, Pause and Stop start or stop the capture pins under a lock,
 * while state and routing are offered to the pins through pin_owner and stream_context. The
 * counting producer makes timed samples filled with a running number. Property frame requests go
 * to one global recorder, which a scoped object installs and later restores.
 */
#include <chrono>
#include <cstring>
#include <thread>

#include "platform/dshow/enumerators.h"
#include "platform/dshow/errors.h"
#include "platform/dshow/pins.h"

namespace dshow {
namespace {

// Truncates to capacity - 1 characters so the terminator fits: with a capacity of 4, "Camera"
// becomes "Cam". The capacity must be at least 1, because capacity - 1 wraps around at zero.
void copy_name(WCHAR* dst, size_t capacity, const std::wstring& name) {
    size_t n = name.size() < capacity - 1 ? name.size() : capacity - 1;
    std::wmemcpy(dst, name.data(), n);
    dst[n] = L'\0';
}

// The boundary itself counts as audio: 0x0FFF is not audio, 0x1000 is. CanRoute uses this to keep
// the two kinds apart.
bool is_audio_connector(LONG type) { return type >= 0x1000; }

class device_filter;

// A crossbar inside a device: its count is the device's, its pins list inputs then outputs.
class crossbar_filter final : public IBaseFilter, public IAMCrossbar, public pin_owner {
public:
    crossbar_filter(device_filter* device, const crossbar_description& description);
    ~crossbar_filter() override;

    HRESULT QueryInterface(REFIID riid, void** ppv) override;
    ULONG AddRef() override;
    ULONG Release() override;

    HRESULT GetClassID(CLSID*) override { return E_NOTIMPL; }
    HRESULT Stop() override { return S_OK; }
    HRESULT Pause() override { return S_OK; }
    HRESULT Run(REFERENCE_TIME) override { return S_OK; }
    HRESULT GetState(DWORD, FILTER_STATE* state) override;
    HRESULT SetSyncSource(IReferenceClock*) override { return S_OK; }
    HRESULT GetSyncSource(IReferenceClock** clock) override;
    HRESULT EnumPins(IEnumPins** e) override;
    HRESULT FindPin(LPCWSTR id, IPin** pin) override;
    HRESULT QueryFilterInfo(FILTER_INFO* info) override;
    HRESULT JoinFilterGraph(IFilterGraph*, LPCWSTR) override { return S_OK; }
    HRESULT QueryVendorInfo(LPWSTR*) override { return E_NOTIMPL; }

    HRESULT get_PinCounts(LONG* output_count, LONG* input_count) override;
    HRESULT CanRoute(LONG output_index, LONG input_index) override;
    HRESULT Route(LONG output_index, LONG input_index) override;
    HRESULT get_IsRoutedTo(LONG output_index, LONG* input_index) override;
    HRESULT get_CrossbarPinInfo(BOOL is_input, LONG index, LONG* related_index, LONG* physical_type) override;

    FILTER_STATE state() const override;
    const stream_context& context() const override;

    // Neither accessor checks its index, so callers compare it with get_PinCounts first. Outputs
    // sit behind all inputs in pins_: with three inputs, output 1 is pins_[4].
    pin_base* input_pin(LONG index) { return pins_[static_cast<size_t>(index)]; }
    pin_base* output_pin(LONG index) { return pins_[description_.inputs.size() + static_cast<size_t>(index)]; }
    LONG routed(LONG output) const;

private:
    // A plain pointer: the device owns its crossbars and deletes them, and a counted reference
    // here would keep the device alive for ever.
    device_filter* device_;
    crossbar_description description_;
    std::vector<pin_base*> pins_;
    // Guards routes_ alone; the description and the pin list do not change after construction and
    // are read without it.
    mutable std::mutex lock_;
    std::vector<LONG> routes_;
};

class device_filter final : public IBaseFilter, public ISpecifyPropertyPages, public pin_owner, public stream_context {
public:
    explicit device_filter(const device_description& description);

    HRESULT QueryInterface(REFIID riid, void** ppv) override;
    ULONG AddRef() override { return count_.add(); }
    ULONG Release() override {
        ULONG left = count_.drop();
        if (left == 0) delete this;
        return left;
    }

    HRESULT GetClassID(CLSID*) override { return E_NOTIMPL; }
    HRESULT Stop() override;
    HRESULT Pause() override;
    HRESULT Run(REFERENCE_TIME start) override;
    HRESULT GetState(DWORD, FILTER_STATE* state) override;
    HRESULT SetSyncSource(IReferenceClock*) override { return S_OK; }
    HRESULT GetSyncSource(IReferenceClock** clock) override;
    HRESULT EnumPins(IEnumPins** e) override;
    HRESULT FindPin(LPCWSTR id, IPin** pin) override;
    HRESULT QueryFilterInfo(FILTER_INFO* info) override;
    HRESULT JoinFilterGraph(IFilterGraph* graph, LPCWSTR name) override;
    HRESULT QueryVendorInfo(LPWSTR*) override { return E_NOTIMPL; }

    HRESULT GetPages(CAUUID* pages) override;

    FILTER_STATE state() const override { return state_.load(); }
    const stream_context& context() const override { return *this; }
    LONG routed_input(int crossbar, LONG output) const override;

private:
    ~device_filter() override;
    void start_pins();
    void stop_pins();

    device_description description_;
    std::vector<pin_base*> pins_;
    // The streaming subset of pins_, used by start_pins and stop_pins. These are the same objects,
    // so only pins_ is used to delete them.
    std::vector<capture_pin*> capture_pins_;
    std::vector<crossbar_filter*> crossbars_;
    // Atomic so that state() can answer without lock_; a thread that asks while Stop holds the
    // lock does not have to wait for it.
    std::atomic<FILTER_STATE> state_{State_Stopped};
    std::mutex lock_;
    IFilterGraph* graph_ = nullptr;  // not referenced
    std::wstring name_;
    com::ref_count count_;
};

// ---- crossbar_filter ----------------------------------------------------------------------------

crossbar_filter::crossbar_filter(device_filter* device, const crossbar_description& description)
    : device_(device), description_(description), routes_(description.outputs.size(), -1) {
    // Outputs beyond the route table keep -1, meaning no route, and surplus routes are ignored:
    // two outputs with routes {3} give {3, -1}.
    for (size_t i = 0; i < description_.routes.size() && i < routes_.size(); ++i) routes_[i] = description_.routes[i];
    for (size_t i = 0; i < description_.inputs.size(); ++i) {
        pins_.push_back(new fixed_pin(static_cast<IBaseFilter*>(this), this, this, L"Input " + std::to_wstring(i), PINDIR_INPUT, GUID_NULL));
    }
    for (size_t i = 0; i < description_.outputs.size(); ++i) {
        pins_.push_back(new fixed_pin(static_cast<IBaseFilter*>(this), this, this, L"Output " + std::to_wstring(i), PINDIR_OUTPUT, GUID_NULL));
    }
}

crossbar_filter::~crossbar_filter() {
    for (pin_base* p : pins_) delete p;
}

HRESULT crossbar_filter::QueryInterface(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    // IUnknown is reachable through more than one base, so it is always given out through
    // IBaseFilter; COM clients compare IUnknown pointers to tell whether two interfaces belong to
    // one object.
    if (riid == IID_IUnknown || riid == IID_IPersist || riid == IID_IMediaFilter || riid == IID_IBaseFilter) {
        *ppv = static_cast<IBaseFilter*>(this);
    } else if (riid == IID_IAMCrossbar) {
        *ppv = static_cast<IAMCrossbar*>(this);
    } else {
        return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
}

HRESULT crossbar_filter::GetState(DWORD, FILTER_STATE* state) {
    if (!state) return E_POINTER;
    *state = device_->state();
    return S_OK;
}

HRESULT crossbar_filter::GetSyncSource(IReferenceClock** clock) {
    if (!clock) return E_POINTER;
    *clock = nullptr;
    return S_OK;
}

HRESULT crossbar_filter::EnumPins(IEnumPins** e) {
    if (!e) return E_POINTER;
    std::vector<IPin*> pins(pins_.begin(), pins_.end());
    *e = new item_enumerator<IEnumPins, IPin>(IID_IEnumPins, pins, nullptr);
    return S_OK;
}

HRESULT crossbar_filter::FindPin(LPCWSTR id, IPin** pin) {
    if (!id || !pin) return E_POINTER;
    *pin = nullptr;
    for (pin_base* p : pins_) {
        if (p->name() == id) {
            *pin = p;
            p->AddRef();
            return S_OK;
        }
    }
    return VFW_E_NOT_FOUND;
}

HRESULT crossbar_filter::QueryFilterInfo(FILTER_INFO* info) {
    if (!info) return E_POINTER;
    copy_name(info->achName, MAX_FILTER_NAME, L"Crossbar");
    info->pGraph = nullptr;
    return S_OK;
}

HRESULT crossbar_filter::get_PinCounts(LONG* output_count, LONG* input_count) {
    if (!output_count || !input_count) return E_POINTER;
    *output_count = static_cast<LONG>(description_.outputs.size());
    *input_count = static_cast<LONG>(description_.inputs.size());
    return S_OK;
}

// Tells a bad index, which is E_INVALIDARG, from a pair that exists but mixes audio with
// non-audio, which is S_FALSE. S_FALSE passes SUCCEEDED, so callers must compare with S_OK, as
// Route does.
HRESULT crossbar_filter::CanRoute(LONG output_index, LONG input_index) {
    if (output_index < 0 || static_cast<size_t>(output_index) >= description_.outputs.size()) return E_INVALIDARG;
    if (input_index < 0 || static_cast<size_t>(input_index) >= description_.inputs.size()) return E_INVALIDARG;
    bool out_audio = is_audio_connector(description_.outputs[static_cast<size_t>(output_index)].physical_type);
    bool in_audio = is_audio_connector(description_.inputs[static_cast<size_t>(input_index)].physical_type);
    return out_audio == in_audio ? S_OK : S_FALSE;
}

// Replaces the output's earlier input; several outputs may share one input. Both refusals of
// CanRoute become E_INVALIDARG here, and since an input of -1 is refused too, a route can be
// changed but not cleared.
HRESULT crossbar_filter::Route(LONG output_index, LONG input_index) {
    if (CanRoute(output_index, input_index) != S_OK) return E_INVALIDARG;
    std::lock_guard<std::mutex> guard(lock_);
    routes_[static_cast<size_t>(output_index)] = input_index;
    return S_OK;
}

// Succeeds for an output without a route as well and then stores -1, so the caller has to test the
// value, not only the result.
HRESULT crossbar_filter::get_IsRoutedTo(LONG output_index, LONG* input_index) {
    if (!input_index) return E_POINTER;
    if (output_index < 0 || static_cast<size_t>(output_index) >= description_.outputs.size()) return E_INVALIDARG;
    *input_index = routed(output_index);
    return S_OK;
}

LONG crossbar_filter::routed(LONG output) const {
    std::lock_guard<std::mutex> guard(lock_);
    return routes_[static_cast<size_t>(output)];
}

HRESULT crossbar_filter::get_CrossbarPinInfo(BOOL is_input, LONG index, LONG* related_index, LONG* physical_type) {
    if (!related_index || !physical_type) return E_POINTER;
    const std::vector<crossbar_pin>& list = is_input ? description_.inputs : description_.outputs;
    if (index < 0 || static_cast<size_t>(index) >= list.size()) return E_INVALIDARG;
    *related_index = list[static_cast<size_t>(index)].related;
    *physical_type = list[static_cast<size_t>(index)].physical_type;
    return S_OK;
}

FILTER_STATE crossbar_filter::state() const { return device_->state(); }
const stream_context& crossbar_filter::context() const { return device_->context(); }

// ---- device_filter ------------------------------------------------------------------------------

device_filter::device_filter(const device_description& description)
    : description_(description), name_(description.friendly_name) {
    // pins_ keeps the order of the description, which the links below rely on when they name a
    // device pin by its index.
    for (const pin_description& pin : description_.pins) {
        if (pin.direction == PINDIR_OUTPUT) {
            auto* p = new capture_pin(static_cast<IBaseFilter*>(this), this, this, pin);
            capture_pins_.push_back(p);
            pins_.push_back(p);
        } else {
            pins_.push_back(new fixed_pin(static_cast<IBaseFilter*>(this), this, this, pin.name, PINDIR_INPUT, pin.category));
        }
    }
    for (const crossbar_description& x : description_.crossbars) crossbars_.push_back(new crossbar_filter(this, x));
    // All crossbars must exist before this loop, as a link may lead to a later one. Output 1 of
    // crossbar 0 with to_crossbar 1 and to_input 2 is joined to input 2 of the second crossbar.
    // With a negative to_crossbar it is joined to pins_[2] of the device, an index that counts
    // outputs too. A link with an index out of range is skipped and the others still apply.
    for (const crossbar_link& link : description_.crossbar_links) {
        if (link.crossbar < 0 || static_cast<size_t>(link.crossbar) >= crossbars_.size()) continue;
        crossbar_filter* from = crossbars_[static_cast<size_t>(link.crossbar)];
        LONG outputs = 0, inputs = 0;
        from->get_PinCounts(&outputs, &inputs);
        if (link.output < 0 || link.output >= outputs) continue;
        pin_base* out = from->output_pin(link.output);
        pin_base* in = nullptr;
        if (link.to_crossbar < 0) {
            if (link.to_input >= 0 && static_cast<size_t>(link.to_input) < pins_.size()) in = pins_[static_cast<size_t>(link.to_input)];
        } else if (static_cast<size_t>(link.to_crossbar) < crossbars_.size()) {
            crossbar_filter* to = crossbars_[static_cast<size_t>(link.to_crossbar)];
            LONG to_outputs = 0, to_inputs = 0;
            to->get_PinCounts(&to_outputs, &to_inputs);
            if (link.to_input >= 0 && link.to_input < to_inputs) in = to->input_pin(link.to_input);
        }
        if (!in) continue;
        out->link_internally(in);
        in->link_internally(out);
    }
}

device_filter::~device_filter() {
    // The capture pins are stopped before they are deleted, as the last reference may go while the
    // device is still running.
    stop_pins();
    for (pin_base* p : pins_) delete p;
    for (crossbar_filter* x : crossbars_) delete x;
}

HRESULT device_filter::QueryInterface(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (riid == IID_IUnknown || riid == IID_IPersist || riid == IID_IMediaFilter || riid == IID_IBaseFilter) {
        *ppv = static_cast<IBaseFilter*>(this);
    } else if (riid == IID_ISpecifyPropertyPages && !description_.property_pages.empty()) {
        *ppv = static_cast<ISpecifyPropertyPages*>(this);
    } else {
        return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
}

void device_filter::start_pins() {
    for (capture_pin* p : capture_pins_) p->start_streaming();
}

void device_filter::stop_pins() {
    for (capture_pin* p : capture_pins_) p->stop_streaming();
}

// The pins are stopped before the state changes, and lock_ is held throughout, so a Run on another
// thread cannot start pins halfway through.
HRESULT device_filter::Stop() {
    std::lock_guard<std::mutex> guard(lock_);
    stop_pins();
    state_.store(State_Stopped);
    return S_OK;
}

HRESULT device_filter::Pause() {
    std::lock_guard<std::mutex> guard(lock_);
    stop_pins();  // a live source delivers nothing while paused
    state_.store(State_Paused);
    return S_OK;
}

HRESULT device_filter::Run(REFERENCE_TIME) {
    std::lock_guard<std::mutex> guard(lock_);
    if (state_.load() == State_Running) return S_OK;
    // Set before the pins start, so that whatever they start sees State_Running from its first
    // look at state().
    state_.store(State_Running);
    start_pins();
    return S_OK;
}

HRESULT device_filter::GetState(DWORD, FILTER_STATE* state) {
    if (!state) return E_POINTER;
    *state = state_.load();
    return S_OK;
}

HRESULT device_filter::GetSyncSource(IReferenceClock** clock) {
    if (!clock) return E_POINTER;
    *clock = nullptr;
    return S_OK;
}

HRESULT device_filter::EnumPins(IEnumPins** e) {
    if (!e) return E_POINTER;
    std::vector<IPin*> pins(pins_.begin(), pins_.end());
    *e = new item_enumerator<IEnumPins, IPin>(IID_IEnumPins, pins, nullptr);
    return S_OK;
}

HRESULT device_filter::FindPin(LPCWSTR id, IPin** pin) {
    if (!id || !pin) return E_POINTER;
    *pin = nullptr;
    for (pin_base* p : pins_) {
        if (p->name() == id) {
            *pin = p;
            p->AddRef();
            return S_OK;
        }
    }
    return VFW_E_NOT_FOUND;
}

// The caller gets a reference on the graph and has to release it, though the filter itself holds
// none.
HRESULT device_filter::QueryFilterInfo(FILTER_INFO* info) {
    if (!info) return E_POINTER;
    std::lock_guard<std::mutex> guard(lock_);
    copy_name(info->achName, MAX_FILTER_NAME, name_);
    info->pGraph = graph_;
    if (graph_) graph_->AddRef();
    return S_OK;
}

// A null graph means the filter leaves, and it then keeps its last name. The graph holds a
// reference on the filter, so counting one back would keep both alive.
HRESULT device_filter::JoinFilterGraph(IFilterGraph* graph, LPCWSTR name) {
    std::lock_guard<std::mutex> guard(lock_);
    graph_ = graph;
    if (graph && name) name_ = name;
    return S_OK;
}

// The array comes from CoTaskMemAlloc and belongs to the caller, who frees pElems with
// CoTaskMemFree.
HRESULT device_filter::GetPages(CAUUID* pages) {
    if (!pages) return E_POINTER;
    const auto& list = description_.property_pages;
    pages->pElems = static_cast<GUID*>(CoTaskMemAlloc(sizeof(GUID) * list.size()));
    if (!pages->pElems) {
        pages->cElems = 0;
        return E_OUTOFMEMORY;
    }
    for (size_t i = 0; i < list.size(); ++i) pages->pElems[i] = list[i];
    pages->cElems = static_cast<ULONG>(list.size());
    return S_OK;
}

// Gives -1 for an unknown crossbar or output as well as for an output without a route, so callers
// cannot tell these apart. The range test has to come before routed, which does not check its
// index.
LONG device_filter::routed_input(int crossbar, LONG output) const {
    if (crossbar < 0 || static_cast<size_t>(crossbar) >= crossbars_.size()) return -1;
    crossbar_filter* x = crossbars_[static_cast<size_t>(crossbar)];
    LONG outputs = 0, inputs = 0;
    x->get_PinCounts(&outputs, &inputs);
    if (output < 0 || output >= outputs) return -1;
    return x->routed(output);
}

// A reference on a crossbar is a reference on its device, so holding either keeps both alive.
// Releasing the last one through a crossbar deletes the device and the crossbar with it.
ULONG crossbar_filter::AddRef() { return device_->AddRef(); }
ULONG crossbar_filter::Release() { return device_->Release(); }

// ---- the counting producer ----------------------------------------------------------------------

class counting_producer final : public sample_producer {
public:
    // Works out sample length and duration from the format, with durations in units of 100 ns.
    // Video without a positive AvgTimePerFrame gets 333333, about 30 frames a second, and uses the
    // buffer size when image_size gives 0.
    HRESULT start(const AM_MEDIA_TYPE& mt, LONG buffer_size, const stream_context&) override {
        if (const VIDEOINFOHEADER* vih = video_info(mt)) {
            interval_ = vih->AvgTimePerFrame > 0 ? vih->AvgTimePerFrame : 333333;
            length_ = static_cast<LONG>(image_size(mt.subtype, vih->bmiHeader.biWidth, vih->bmiHeader.biHeight));
            if (length_ == 0) length_ = buffer_size;
        } else if (const WAVEFORMATEX* wf = wave_format(mt)) {
            length_ = buffer_size;
            // The duration is the time the buffer takes to play: 17640 bytes at 176400 bytes a
            // second give 1000000, which is 100 ms. Widening buffer_size first makes the product
            // 64 bits wide.
            interval_ = wf->nAvgBytesPerSec ? REFERENCE_TIME{buffer_size} * 10000000 / wf->nAvgBytesPerSec : 100000;
        } else {
            length_ = buffer_size;
            interval_ = 100000;
        }
        origin_ = std::chrono::steady_clock::now();
        return S_OK;
    }

    // Waits until the sample is due, then fills it with the low byte of its number, so a receiver
    // can spot lost or repeated samples: sample 257 is filled with 0x01.
    HRESULT next(BYTE* data, LONG capacity, LONG* length, REFERENCE_TIME* start, REFERENCE_TIME* stop,
                 const std::atomic<bool>& stopping) override {
        // Times come from the index rather than from adding up sleeps, so delays do not
        // accumulate. Sample 3 at an interval of 333333 begins at 999999 and is due 99999
        // microseconds after origin_.
        const REFERENCE_TIME begin = index_ * interval_;
        const auto due = origin_ + std::chrono::microseconds(begin / 10);
        while (!stopping.load() && std::chrono::steady_clock::now() < due) {
            // Sleeps in slices of at most 20 ms so that a stop request is noticed soon even with
            // long intervals. After a stop the sample is still filled and returned, only early.
            std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
                due - std::chrono::steady_clock::now(), std::chrono::milliseconds(20)));
        }
        LONG n = length_ < capacity ? length_ : capacity;
        std::memset(data, static_cast<int>(index_ & 0xFF), static_cast<size_t>(n));
        *length = n;
        *start = begin;
        *stop = begin + interval_;
        ++index_;
        return S_OK;
    }

private:
    REFERENCE_TIME interval_ = 0;
    LONG length_ = 0;
    int64_t index_ = 0;
    std::chrono::steady_clock::time_point origin_;
};

std::mutex g_recorder_lock;
property_frame_recorder g_recorder;

}  // namespace

std::unique_ptr<sample_producer> make_counting_producer() { return std::make_unique<counting_producer>(); }

HRESULT create_device_filter(const device_description& device, IBaseFilter** filter) {
    if (!filter) return E_POINTER;
    *filter = new device_filter(device);
    return S_OK;
}

// Keeps the earlier recorder for the destructor to put back. Nested scopes must end in reverse
// order, or an earlier recorder returns while an inner scope is still alive.
scoped_property_frame_recorder::scoped_property_frame_recorder(property_frame_recorder recorder) {
    std::lock_guard<std::mutex> guard(g_recorder_lock);
    previous_ = std::move(g_recorder);
    g_recorder = std::move(recorder);
}

scoped_property_frame_recorder::~scoped_property_frame_recorder() {
    std::lock_guard<std::mutex> guard(g_recorder_lock);
    g_recorder = std::move(previous_);
}

}  // namespace dshow

HRESULT OleCreatePropertyFrame(HWND owner, UINT x, UINT y, LPCOLESTR caption, ULONG object_count, IUnknown** objects,
                               ULONG page_count, const CLSID* pages, LCID, DWORD, void*) {
    // Copied under the lock and called without it, so a recorder may install another one or open a
    // further frame without deadlock.
    dshow::property_frame_recorder recorder;
    {
        std::lock_guard<std::mutex> guard(dshow::g_recorder_lock);
        recorder = dshow::g_recorder;
    }
    if (!recorder) return S_OK;
    dshow::property_frame_call call{owner, x, y, caption ? caption : L"", {}, {}};
    // A null array counts as empty whatever its count says.
    for (ULONG i = 0; objects && i < object_count; ++i) call.objects.push_back(objects[i]);
    for (ULONG i = 0; pages && i < page_count; ++i) call.pages.push_back(pages[i]);
    return recorder(call);
}
