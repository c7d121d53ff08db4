/*
 * Holds filters in a graph, connects their pins and drives them together between stopped, paused
 * and running; a capture graph builder sits on top and finds pins or interfaces by category and
 * major type. The graph owns a reference on each filter, while a filter learns of its graph
 * through JoinFilterGraph. A client adds filters, connects them while the graph is stopped, then
 * calls Run; the builder needs SetFiltergraph before RenderStream can connect anything. The create
 * functions are registered under their class ids by register_classes.
 */
#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/dshow/dshow.h"
#include "platform/dshow/enumerators.h"

namespace dshow {

extern std::atomic<int> g_streaming_threads;

namespace {

// A new object carries one reference from its creation. QueryInterface adds the caller's, and
// Release then drops the first; if the interface is not supported, that Release deletes the
// object, so nothing leaks.
template <class T>
HRESULT hand_out(T* object, REFIID riid, void** ppv) {
    HRESULT hr = object->QueryInterface(riid, ppv);
    object->Release();
    return hr;
}

class filter_graph final : public IGraphBuilder, public IMediaControl {
public:
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (riid == IID_IUnknown || riid == IID_IFilterGraph || riid == IID_IGraphBuilder) {
            *ppv = static_cast<IGraphBuilder*>(this);
        } else if (riid == IID_IMediaControl) {
            *ppv = static_cast<IMediaControl*>(this);
        } else {
            return E_NOINTERFACE;
        }
        AddRef();
        return S_OK;
    }
    ULONG AddRef() override { return count_.add(); }
    ULONG Release() override {
        ULONG left = count_.drop();
        if (left == 0) delete this;
        return left;
    }

    HRESULT AddFilter(IBaseFilter* filter, LPCWSTR name) override {
        if (!filter) return E_POINTER;
        std::lock_guard<std::recursive_mutex> guard(lock_);
        if (find(filter) != filters_.end()) return E_INVALIDARG;  // already in this graph
        std::wstring unique = name ? name : L"";
        HRESULT result = S_OK;
        // The number is added to the given name, not to the last attempt: with "Cam" and "Cam
        // 0001" taken, the result is "Cam 0002". The filter is still added, and the success code
        // VFW_S_DUPLICATE_NAME reports the changed name. A null name counts as empty.
        for (int n = 1; name_taken(unique); ++n) {
            wchar_t suffix[16];
            std::swprintf(suffix, 16, L" %04d", n);
            unique = std::wstring(name ? name : L"") + suffix;
            result = VFW_S_DUPLICATE_NAME;
        }
        // Joining comes first, so a filter that refuses leaves the list and its reference count
        // untouched.
        HRESULT hr = filter->JoinFilterGraph(static_cast<IGraphBuilder*>(this), unique.c_str());
        if (FAILED(hr)) return hr;
        filter->AddRef();
        filters_.push_back({filter, unique});
        return result;
    }

    HRESULT RemoveFilter(IBaseFilter* filter) override {
        std::lock_guard<std::recursive_mutex> guard(lock_);
        auto it = find(filter);
        if (it == filters_.end()) return VFW_E_NOT_FOUND;
        // The order matters: streaming ends before the pins are disconnected, and the graph's
        // reference is dropped last, since it may be the one that keeps the filter alive.
        if (state_ != State_Stopped) filter->Stop();
        disconnect_pins(filter);
        filter->JoinFilterGraph(nullptr, nullptr);
        filters_.erase(it);
        filter->Release();
        return S_OK;
    }

    // The enumerator works on a copy with references of its own, so a client may add or remove
    // filters while it walks the list.
    HRESULT EnumFilters(IEnumFilters** e) override {
        if (!e) return E_POINTER;
        std::lock_guard<std::recursive_mutex> guard(lock_);
        std::vector<IBaseFilter*> list;
        for (const entry& f : filters_) list.push_back(f.filter);
        *e = new item_enumerator<IEnumFilters, IBaseFilter>(IID_IEnumFilters, list, nullptr);
        return S_OK;
    }

    HRESULT FindFilterByName(LPCWSTR name, IBaseFilter** filter) override {
        if (!name || !filter) return E_POINTER;
        std::lock_guard<std::recursive_mutex> guard(lock_);
        *filter = nullptr;
        for (const entry& f : filters_) {
            if (f.name == name) {
                *filter = f.filter;
                f.filter->AddRef();
                return S_OK;
            }
        }
        return VFW_E_NOT_FOUND;
    }

    // The connection is started from the output side. The media type may be null, as it is when
    // the call comes through Connect, and goes to the output pin unchanged.
    HRESULT ConnectDirect(IPin* out, IPin* in, const AM_MEDIA_TYPE* mt) override {
        if (!out || !in) return E_POINTER;
        std::lock_guard<std::recursive_mutex> guard(lock_);
        if (state_ != State_Stopped) return VFW_E_NOT_STOPPED;
        return out->Connect(in, mt);
    }
    HRESULT Reconnect(IPin*) override { return E_NOTIMPL; }
    HRESULT Disconnect(IPin* pin) override {
        if (!pin) return E_POINTER;
        return pin->Disconnect();
    }
    HRESULT SetDefaultSyncSource() override { return S_OK; }
    HRESULT Connect(IPin* out, IPin* in) override { return ConnectDirect(out, in, nullptr); }
    HRESULT Render(IPin*) override { return E_NOTIMPL; }

    HRESULT Run() override {
        std::lock_guard<std::recursive_mutex> guard(lock_);
        if (state_ == State_Running) return S_OK;
        // From the stopped state all filters are paused before the first one runs. A paused graph
        // skips this step.
        if (state_ == State_Stopped) {
            for (const entry& f : filters_) f.filter->Pause();
        }
        for (const entry& f : filters_) {
            HRESULT hr = f.filter->Run(0);
            if (FAILED(hr)) {
                // One failure stops every filter, also those not yet started, so the graph is not
                // left half running.
                for (const entry& g : filters_) g.filter->Stop();
                state_ = State_Stopped;
                return hr;
            }
        }
        state_ = State_Running;
        return S_OK;
    }
    HRESULT Pause() override {
        std::lock_guard<std::recursive_mutex> guard(lock_);
        for (const entry& f : filters_) f.filter->Pause();
        state_ = State_Paused;
        return S_OK;
    }
    HRESULT Stop() override {
        std::lock_guard<std::recursive_mutex> guard(lock_);
        stop_all();
        return S_OK;
    }
    // Answers at once from the stored state; the timeout is not used.
    HRESULT GetState(LONG, OAFilterState* state) override {
        if (!state) return E_POINTER;
        std::lock_guard<std::recursive_mutex> guard(lock_);
        *state = state_;
        return S_OK;
    }
    HRESULT StopWhenReady() override { return Stop(); }

private:
    struct entry {
        IBaseFilter* filter;
        std::wstring name;
    };

    // All pins are disconnected in a pass of their own, before any filter is released, because
    // disconnecting also calls the peer pin, whose filter must still exist.
    ~filter_graph() {
        stop_all();
        for (const entry& f : filters_) disconnect_pins(f.filter);
        for (const entry& f : filters_) {
            f.filter->JoinFilterGraph(nullptr, nullptr);
            f.filter->Release();
        }
    }

    // Stops sources (filters with output pins) first, so their streaming threads end before the
    // filters they feed stop.
    void stop_all() {
        for (const entry& f : filters_) {
            if (has_output_pin(f.filter)) f.filter->Stop();
        }
        for (const entry& f : filters_) {
            if (!has_output_pin(f.filter)) f.filter->Stop();
        }
        state_ = State_Stopped;
    }

    // A filter with both inputs and outputs counts as a source here, so stop_all stops it in the
    // first pass.
    static bool has_output_pin(IBaseFilter* filter) {
        bool found = false;
        for_each_pin(filter, [&](IPin* pin) {
            PIN_DIRECTION dir = PINDIR_INPUT;
            if (SUCCEEDED(pin->QueryDirection(&dir)) && dir == PINDIR_OUTPUT) found = true;
        });
        return found;
    }

    // The pin is released right after f returns, so f must add a reference if it wants to keep it.
    // A filter that cannot enumerate its pins is treated as having none.
    template <class F>
    static void for_each_pin(IBaseFilter* filter, F f) {
        IEnumPins* e = nullptr;
        if (FAILED(filter->EnumPins(&e)) || !e) return;
        IPin* pin = nullptr;
        ULONG got = 0;
        while (e->Next(1, &pin, &got) == S_OK && got == 1) {
            f(pin);
            pin->Release();
        }
        e->Release();
    }

    // Breaks every connection of a filter's pins, on both sides.
    static void disconnect_pins(IBaseFilter* filter) {
        for_each_pin(filter, [](IPin* pin) {
            IPin* peer = nullptr;
            if (SUCCEEDED(pin->ConnectedTo(&peer)) && peer) {
                PIN_INFO info{};
                bool external = SUCCEEDED(peer->QueryPinInfo(&info));
                // A successful QueryPinInfo hands over a reference on the filter, which has to be
                // dropped; info starts zeroed so that the test also holds after a failure.
                if (info.pFilter) info.pFilter->Release();
                if (external) {
                    peer->Disconnect();
                    pin->Disconnect();
                }
                peer->Release();
            }
        });
    }

    bool name_taken(const std::wstring& name) const {
        return std::any_of(filters_.begin(), filters_.end(), [&](const entry& f) { return f.name == name; });
    }
    std::vector<entry>::iterator find(IBaseFilter* filter) {
        return std::find_if(filters_.begin(), filters_.end(), [&](const entry& f) { return f.filter == filter; });
    }

    // Recursive because filters are called with the lock held and may call back into the graph on
    // the same thread.
    std::recursive_mutex lock_;
    std::vector<entry> filters_;
    OAFilterState state_ = State_Stopped;
    com::ref_count count_;
};

// True when the pin reports the category through its property set.
bool pin_has_category(IPin* pin, const GUID* category) {
    // A null category matches any pin; a pin without the property set matches no category.
    if (!category) return true;
    IKsPropertySet* props = nullptr;
    if (FAILED(pin->QueryInterface(IID_IKsPropertySet, reinterpret_cast<void**>(&props))) || !props) return false;
    GUID got = GUID_NULL;
    DWORD returned = 0;
    HRESULT hr = props->Get(AMPROPSETID_Pin, AMPROPERTY_PIN_CATEGORY, nullptr, 0, &got, sizeof got, &returned);
    props->Release();
    return SUCCEEDED(hr) && got == *category;
}

// True when the pin's current format or one of its types has the major type.
bool pin_has_type(IPin* pin, const GUID* type) {
    if (!type) return true;
    IAMStreamConfig* config = nullptr;
    // The current format is tried first and the full list only when that does not match, so a pin
    // set to one type can still match by another that it offers.
    if (SUCCEEDED(pin->QueryInterface(IID_IAMStreamConfig, reinterpret_cast<void**>(&config))) && config) {
        AM_MEDIA_TYPE* mt = nullptr;
        bool match = SUCCEEDED(config->GetFormat(&mt)) && mt && mt->majortype == *type;
        media_type_delete(mt);
        config->Release();
        if (match) return true;
    }
    IEnumMediaTypes* e = nullptr;
    bool match = false;
    if (SUCCEEDED(pin->EnumMediaTypes(&e)) && e) {
        AM_MEDIA_TYPE* mt = nullptr;
        ULONG got = 0;
        // The comparison is made before the copy is deleted, and the loop ends at the first match.
        while (!match && e->Next(1, &mt, &got) == S_OK && got == 1) {
            match = mt->majortype == *type;
            media_type_delete(mt);
        }
        e->Release();
    }
    return match;
}

// ConnectedTo returns the peer with a reference, so it is released even though only its presence
// matters.
bool pin_is_connected(IPin* pin) {
    IPin* peer = nullptr;
    if (SUCCEEDED(pin->ConnectedTo(&peer)) && peer) {
        peer->Release();
        return true;
    }
    return false;
}

class capture_graph_builder final : public ICaptureGraphBuilder2 {
public:
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (riid != IID_IUnknown && riid != IID_ICaptureGraphBuilder2) return E_NOINTERFACE;
        *ppv = static_cast<ICaptureGraphBuilder2*>(this);
        AddRef();
        return S_OK;
    }
    ULONG AddRef() override { return count_.add(); }
    ULONG Release() override {
        ULONG left = count_.drop();
        if (left == 0) delete this;
        return left;
    }

    HRESULT SetFiltergraph(IGraphBuilder* graph) override {
        if (!graph) return E_POINTER;
        // A graph that is set stays for the builder's life; a second call fails and leaves it in
        // place.
        if (graph_) return E_UNEXPECTED;
        graph_ = graph;
        graph_->AddRef();
        return S_OK;
    }
    HRESULT GetFiltergraph(IGraphBuilder** graph) override {
        if (!graph) return E_POINTER;
        *graph = graph_;
        if (!graph_) return E_UNEXPECTED;
        graph_->AddRef();
        return S_OK;
    }

    HRESULT FindInterface(const GUID* category, const GUID* type, IBaseFilter* filter, REFIID riid,
                          void** ppv) override {
        if (!filter || !ppv) return E_POINTER;
        *ppv = nullptr;
        // The filter itself is asked first, and category and type play no part in that; they only
        // choose among its pins.
        if (SUCCEEDED(filter->QueryInterface(riid, ppv)) && *ppv) return S_OK;
        HRESULT result = E_NOINTERFACE;
        IEnumPins* e = nullptr;
        if (FAILED(filter->EnumPins(&e)) || !e) return result;
        IPin* pin = nullptr;
        ULONG got = 0;
        while (result != S_OK && e->Next(1, &pin, &got) == S_OK && got == 1) {
            // A pin that matches but lacks the interface does not end the search, so a later pin
            // can still supply it.
            if (pin_has_category(pin, category) && pin_has_type(pin, type) && SUCCEEDED(pin->QueryInterface(riid, ppv)) &&
                *ppv)
                result = S_OK;
            pin->Release();
        }
        e->Release();
        return result;
    }

    HRESULT RenderStream(const GUID* category, const GUID* type, IUnknown* source, IBaseFilter* intermediate,
                         IBaseFilter* sink) override {
        if (!source || !sink) return E_POINTER;
        if (intermediate) return E_NOTIMPL;
        if (!graph_) return VFW_E_NOT_IN_GRAPH;
        IPin* out = nullptr;
        // For a filter, the first unconnected pin that matches is taken; a source that is itself a
        // pin is used as it is. On a sink filter no category or type is asked for.
        HRESULT hr = FindPin(source, PINDIR_OUTPUT, category, type, TRUE, 0, &out);
        if (FAILED(hr)) return E_FAIL;
        IPin* in = nullptr;
        hr = FindPin(sink, PINDIR_INPUT, nullptr, nullptr, TRUE, 0, &in);
        if (FAILED(hr)) {
            out->Release();
            return E_FAIL;
        }
        hr = graph_->ConnectDirect(out, in, nullptr);
        // Every connection failure becomes this one code, including the refusal of a graph that is
        // not stopped.
        if (FAILED(hr)) hr = VFW_E_CANNOT_CONNECT;
        out->Release();
        in->Release();
        return hr;
    }

    HRESULT FindPin(IUnknown* source, PIN_DIRECTION dir, const GUID* category, const GUID* type, BOOL unconnected,
                    int index, IPin** pin) override {
        if (!source || !pin) return E_POINTER;
        *pin = nullptr;
        IPin* given = nullptr;
        // A pin passes straight through, without tests of direction, category, type, connection or
        // index; the reference from QueryInterface goes to the caller.
        if (SUCCEEDED(source->QueryInterface(IID_IPin, reinterpret_cast<void**>(&given))) && given) {
            *pin = given;
            return S_OK;
        }
        IBaseFilter* filter = nullptr;
        if (FAILED(source->QueryInterface(IID_IBaseFilter, reinterpret_cast<void**>(&filter))) || !filter)
            return E_NOINTERFACE;
        IEnumPins* e = nullptr;
        HRESULT result = E_FAIL;
        if (SUCCEEDED(filter->EnumPins(&e)) && e) {
            IPin* p = nullptr;
            ULONG got = 0;
            while (result != S_OK && e->Next(1, &p, &got) == S_OK && got == 1) {
                PIN_DIRECTION d = PINDIR_INPUT;
                bool match = SUCCEEDED(p->QueryDirection(&d)) && d == dir && pin_has_category(p, category) &&
                             pin_has_type(p, type) && !(unconnected && pin_is_connected(p));
                // The index counts matching pins only, because && skips the decrement for others:
                // index 1 is 1 at the first match and 0 at the second, which is returned. That pin
                // keeps its reference for the caller; the rest are released.
                if (match && index-- == 0) {
                    *pin = p;
                    result = S_OK;
                } else {
                    p->Release();
                }
            }
            e->Release();
        }
        filter->Release();
        return result;
    }

private:
    ~capture_graph_builder() {
        if (graph_) graph_->Release();
    }

    IGraphBuilder* graph_ = nullptr;
    com::ref_count count_;
};

}  // namespace

HRESULT create_filter_graph(REFIID riid, void** ppv) { return hand_out(new filter_graph(), riid, ppv); }

HRESULT create_capture_graph_builder(REFIID riid, void** ppv) {
    return hand_out(new capture_graph_builder(), riid, ppv);
}

int streaming_threads_running() { return g_streaming_threads.load(); }

void register_classes() {
    com::register_class(CLSID_FilterGraph, create_filter_graph);
    com::register_class(CLSID_CaptureGraphBuilder2, create_capture_graph_builder);
    com::register_class(CLSID_SystemDeviceEnum, create_system_device_enum);
}

}  // namespace dshow
