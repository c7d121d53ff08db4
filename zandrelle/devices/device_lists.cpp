/*
 * Walks the devices of one system category and, in a single pass, appends their friendly names to
 * a list, binds a filter for a wanted name, or both. enum_system_device runs the loop: a moniker
 * whose name can be read is offered first to the name list, directly or once per output pin of a
 * given major type, and then to the filter slot. The list is only appended to, while the slot
 * holds one reference that a later match replaces. The calling thread must have COM initialised.
 */
#include "zandrelle/devices/device_lists.h"

#include <cstdlib>
#include <cstring>

#include "platform/text/wide_text.h"
#include "zandrelle/base/trace.h"

namespace zorv::devices {

oem_text::~oem_text() { std::free(text_); }

// The new copy is complete before the old text is freed, so a null argument or a failed allocation
// leaves the former text in place.
void oem_text::assign(const wchar_t* wide) {
    if (wide == nullptr) return;
    const std::string narrow = platform::wide_to_oem(wide);
    auto* copy = static_cast<char*>(std::malloc(narrow.size() + 1));
    if (copy == nullptr) return;
    std::memcpy(copy, narrow.c_str(), narrow.size() + 1);
    std::free(text_);
    text_ = copy;
}

namespace {

// The "FriendlyName" of a device as narrow text; false when the bag or the name cannot be had.
bool friendly_name(IMoniker* moniker, std::string* name) {
    IPropertyBag* bag = nullptr;
    if (moniker->BindToStorage(nullptr, nullptr, IID_IPropertyBag, reinterpret_cast<void**>(&bag)) != S_OK) return false;
    VARIANT value;
    VariantInit(&value);
    value.vt = VT_BSTR;
    const bool read = bag->Read(L"FriendlyName", &value, nullptr) == S_OK && value.vt == VT_BSTR;
    // A null BSTR is a valid empty string, so it counts as read and gives an empty name. The copy
    // must precede VariantClear, which frees the BSTR.
    if (read) *name = platform::wide_to_ansi(value.bstrVal != nullptr ? value.bstrVal : L"");
    VariantClear(&value);
    bag->Release();
    return read;
}

// One name per output pin whose current format has the major type.
void append_per_matching_pin(IMoniker* moniker, const std::string& name, const GUID& major_type,
                             std::vector<std::string>* names) {
    // Pins can only be asked through a bound filter, so a device that does not bind adds nothing.
    // One with two audio output pins adds its name twice for MEDIATYPE_Audio.
    IBaseFilter* filter = nullptr;
    if (moniker->BindToObject(nullptr, nullptr, IID_IBaseFilter, reinterpret_cast<void**>(&filter)) != S_OK) return;
    IEnumPins* pins = nullptr;
    if (filter->EnumPins(&pins) == S_OK && pins != nullptr) {
        pins->Reset();
        IPin* pin = nullptr;
        while (pins->Next(1, &pin, nullptr) == S_OK && pin != nullptr) {
            PIN_DIRECTION direction = PINDIR_INPUT;
            if (pin->QueryDirection(&direction) == S_OK && direction == PINDIR_OUTPUT) {
                PIN_INFO info{};
                oem_text pin_name;
                if (pin->QueryPinInfo(&info) == S_OK) {
                    pin_name.assign(info.achName);
                    // QueryPinInfo hands back a reference on the owning filter, which would leak
                    // if it were not released here.
                    com::safe_release(info.pFilter);
                }
                trace::prefixed(trace::detail, "Pin[%s]", pin_name.c_str());
                IAMStreamConfig* config = nullptr;
                if (pin->QueryInterface(IID_IAMStreamConfig, reinterpret_cast<void**>(&config)) == S_OK) {
                    AM_MEDIA_TYPE* current = nullptr;
                    if (config->GetFormat(&current) == S_OK && current != nullptr) {
                        // Only the format set at present is compared; a pin that could deliver the
                        // major type but is set to another does not count.
                        if (current->majortype == major_type) names->push_back(name);
                        dshow::media_type_delete(current);
                    }
                    config->Release();
                }
            }
            com::safe_release(pin);
        }
        pins->Release();
    }
    filter->Release();
}

// The new reference passes to *place, which must hold null or an owned reference on entry. A
// failed bind leaves an earlier match there.
void bind_filter(IMoniker* moniker, const std::string& name, IBaseFilter** place) {
    IBaseFilter* filter = nullptr;
    if (moniker->BindToObject(nullptr, nullptr, IID_IBaseFilter, reinterpret_cast<void**>(&filter)) == S_OK &&
        filter != nullptr) {
        com::safe_release(*place);
        *place = filter;
        trace::prefixed(trace::detail, "[%s] binded", name.c_str());
    } else {
        trace::prefixed(trace::detail, "[%s] bind to basefilter fail", name.c_str());
    }
}

}  // namespace

HRESULT enum_system_device(REFCLSID category, std::vector<std::string>* names, const char* wanted,
                           IBaseFilter** filter, const GUID* major_type) {
    ICreateDevEnum* device_enum = nullptr;
    HRESULT result = CoCreateInstance(CLSID_SystemDeviceEnum, nullptr, CLSCTX_INPROC_SERVER, IID_ICreateDevEnum,
                                      reinterpret_cast<void**>(&device_enum));
    if (result != S_OK || device_enum == nullptr) {
        trace::prefixed(trace::detail, "enum_system_device:Create ICreateDevEnum Fail");
        return result != S_OK ? result : E_FAIL;
    }
    IEnumMoniker* monikers = nullptr;
    result = device_enum->CreateClassEnumerator(category, &monikers, 0);
    // An empty category yields S_FALSE, which is returned unchanged; callers must compare with
    // S_OK, as SUCCEEDED would accept it. S_OK with a null enumerator becomes E_FAIL.
    if (result != S_OK || monikers == nullptr) {
        device_enum->Release();
        trace::prefixed(trace::detail, "enum_system_device::Create IEnumMoniker Fail1");
        return result != S_OK ? result : E_FAIL;
    }
    trace::prefixed(trace::detail, "=======enum system device=======");
    IMoniker* moniker = nullptr;
    while (monikers->Next(1, &moniker, nullptr) == S_OK && moniker != nullptr) {
        std::string name;
        if (friendly_name(moniker, &name)) {
            trace::prefixed(trace::detail, "[%s]", name.c_str());
            if (names != nullptr && !name.empty()) {
                if (major_type == nullptr) {
                    names->push_back(name);
                } else {
                    append_per_matching_pin(moniker, name, *major_type, names);
                }
            }
            // Without a wanted name every device matches, so a given filter slot ends up with the
            // last one that binds.
            const bool matches = wanted == nullptr || wanted[0] == '\0' || name == wanted;
            if (matches && filter != nullptr) bind_filter(moniker, name, filter);
        }
        com::safe_release(moniker);
    }
    trace::prefixed(trace::detail, "======over=======");
    monikers->Release();
    device_enum->Release();
    // S_OK says only that the walk ran; whether a wanted device was found shows in *filter.
    return S_OK;
}

}  // namespace zorv::devices
