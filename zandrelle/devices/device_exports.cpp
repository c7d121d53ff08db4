// The device-list and property-page exports.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/text/wide_text.h"
#include "zandrelle/base/export_guard.h"
#include "zandrelle/base/trace.h"
#include "zandrelle/devices/device_lists.h"
#include "zandrelle/devices/format_text.h"
#include "zandrelle/devices/media_types.h"
#include "zandrelle/devices/pin_probe.h"
#include "zorv.h"

using namespace zorv;
using namespace zorv::devices;

namespace {

// The video category is searched first because its devices may also deliver sound: with
// MEDIATYPE_Audio a name is added once per output pin currently set to audio. The audio category
// follows unfiltered. Both results are dropped, so a category that cannot be enumerated just adds
// nothing, and a name may occur twice.
std::vector<std::string> audio_source_names() {
    std::vector<std::string> names;
    enum_system_device(CLSID_VideoInputDeviceCategory, &names, nullptr, nullptr, &MEDIATYPE_Audio);
    enum_system_device(CLSID_AudioInputDeviceCategory, &names, nullptr, nullptr, nullptr);
    return names;
}

std::vector<std::string> video_source_names() {
    std::vector<std::string> names;
    enum_system_device(CLSID_VideoInputDeviceCategory, &names, nullptr, nullptr, nullptr);
    return names;
}

// The copy includes the terminating null, so "Mic" takes four bytes. The caller owns it and must
// release it with std::free; null means the allocation failed.
char* copy_text(const std::string& text) {
    auto* copy = static_cast<char*>(std::malloc(text.size() + 1));
    if (copy != nullptr) std::memcpy(copy, text.c_str(), text.size() + 1);
    return copy;
}

// Returns the array length, or 0 with *list untouched when there are no names or no memory, so the
// exports must null *list first.
int hand_out_names(const std::vector<std::string>& names, char*** list) {
    if (names.empty()) return 0;
    // calloc zeroes the slots, so a name that cannot be copied leaves a null entry and still
    // counts: with three names and a failed second copy the result is 3 and array[1] is null.
    auto** array = static_cast<char**>(std::calloc(names.size(), sizeof(char*)));
    if (array == nullptr) return 0;
    for (size_t i = 0; i < names.size(); ++i) {
        if (!names[i].empty()) array[i] = copy_text(names[i]);
    }
    *list = array;
    return static_cast<int>(names.size());
}

// Every capability of every output pin of the filter.
std::vector<AM_MEDIA_TYPE*> capabilities_of(IBaseFilter* filter) {
    std::vector<AM_MEDIA_TYPE*> caps;
    int count = 0;
    enum_pin_formats(filter, PINDIR_OUTPUT, nullptr, nullptr, &count, nullptr, &caps);
    return caps;
}

std::vector<video_caps_entry> video_entries(IBaseFilter* filter) {
    std::vector<video_caps_entry> entries;
    // Each type is owned here and deleted whether or not it matches. The numbers are copied out
    // first because info is obtained from the type.
    for (AM_MEDIA_TYPE* type : capabilities_of(filter)) {
        if (type->majortype == MEDIATYPE_Video) {
            if (const VIDEOINFOHEADER* info = video_info_of(*type)) {
                // Data1 is the first 32 bits of the subtype GUID; for FourCC subtypes it holds the
                // code itself, so YUY2 gives 0x32595559. biHeight is negative for top-down bitmaps
                // and is passed on as it stands.
                entries.push_back({type->subtype.Data1, info->bmiHeader.biWidth, info->bmiHeader.biHeight});
            }
        }
        DeleteMediaType(type);
    }
    return entries;
}

std::vector<audio_caps_entry> audio_entries(IBaseFilter* filter) {
    std::vector<audio_caps_entry> entries;
    for (AM_MEDIA_TYPE* type : capabilities_of(filter)) {
        if (type->majortype == MEDIATYPE_Audio) {
            if (const WAVEFORMATEX* format = wave_format_of(*type)) {
                entries.push_back({format->wBitsPerSample, format->nChannels, static_cast<int>(format->nSamplesPerSec)});
            }
        }
        DeleteMediaType(type);
    }
    return entries;
}

// Writes *out only when there is text and the copy succeeds; otherwise the caller's pointer keeps
// its former value.
void hand_out_text(const std::string& text, char** out) {
    if (out != nullptr && !text.empty()) {
        if (char* copy = copy_text(text)) *out = copy;
    }
}

// What differs between the two property exports. REFCLSID is a reference in C++, so category must
// be bound to a GUID that outlives the struct, as the global CLSIDs do.
struct prop_texts {
    REFCLSID category;
    const char* device;
    const char* create_enum_fail;
    const char* create_category_fail;
    const char* create_filter_fail;
};

const prop_texts audio_prop_texts{CLSID_AudioInputDeviceCategory, "zorv_audiodevice_prop::device=[",
                                  "zorv_audiodevice_prop::Create IID_ICreateDevEnum Fail, hr=",
                                  "zorv_audiodevice_prop::Create CLSID_AudioInputDeviceCategory Fail, hr=",
                                  "zorv_audiodevice_prop::Create IID_IBaseFilter Fail, hr="};
const prop_texts video_prop_texts{CLSID_VideoInputDeviceCategory, "zorv_videodevice_prop::device=[",
                                  "zorv_videodevice_prop::Create IID_ICreateDevEnum Fail, hr=",
                                  "zorv_videodevice_prop::Create CLSID_VideoInputDeviceCategory Fail, hr=",
                                  "zorv_videodevice_prop::Create IID_IBaseFilter Fail, hr="};

// The moniker of the last device of the category named `name` (one reference), or null; -1 with a
// traced failure when the enumerators cannot be had.
IMoniker* select_device(const prop_texts& texts, const char* name, int* result) {
    ICreateDevEnum* device_enum = nullptr;
    HRESULT hr = CoCreateInstance(CLSID_SystemDeviceEnum, nullptr, CLSCTX_INPROC_SERVER, IID_ICreateDevEnum,
                                  reinterpret_cast<void**>(&device_enum));
    if (FAILED(hr) || device_enum == nullptr) {
        trace::line(trace::detail, "%s%d", texts.create_enum_fail, static_cast<int>(hr));
        return nullptr;
    }
    IEnumMoniker* monikers = nullptr;
    hr = device_enum->CreateClassEnumerator(texts.category, &monikers, 0);
    device_enum->Release();
    if (FAILED(hr)) {
        trace::line(trace::detail, "%s%d", texts.create_category_fail, static_cast<int>(hr));
        return nullptr;
    }
    // A category without devices makes CreateClassEnumerator return S_FALSE with a null
    // enumerator; FAILED does not catch that, so the pointer is tested separately.
    if (monikers == nullptr) return nullptr;
    IMoniker* selected = nullptr;
    IMoniker* moniker = nullptr;
    monikers->Reset();
    while (monikers->Next(1, &moniker, nullptr) == S_OK && moniker != nullptr) {
        IPropertyBag* bag = nullptr;
        if (moniker->BindToStorage(nullptr, nullptr, IID_IPropertyBag, reinterpret_cast<void**>(&bag)) == S_OK) {
            VARIANT value;
            VariantInit(&value);
            value.vt = VT_BSTR;
            if (bag->Read(L"FriendlyName", &value, nullptr) == S_OK && value.vt == VT_BSTR) {
                // The same ANSI conversion is used when names are listed, so a string handed out
                // by the list exports compares equal here.
                const std::string device = platform::wide_to_ansi(value.bstrVal != nullptr ? value.bstrVal : L"");
                trace::line(trace::detail, "%s%s]", texts.device, device.c_str());
                if (device == name) {
                    // A later match replaces an earlier one, whose reference is dropped first; of
                    // two devices named "Mic" the second is chosen. AddRef is needed because the
                    // loop releases moniker at the end of each turn.
                    com::safe_release(selected);
                    moniker->AddRef();
                    selected = moniker;
                    trace::prefixed(trace::detail, "!selected");
                }
            }
            VariantClear(&value);
            bag->Release();
        }
        com::safe_release(moniker);
    }
    monikers->Release();
    *result = -1;
    return selected;
}

// Shows the filter's pages: 0 when the frame was shown, -1 when it has none or the frame failed.
int show_pages(HWND owner, IBaseFilter* filter) {
    ISpecifyPropertyPages* specify = nullptr;
    if (filter->QueryInterface(IID_ISpecifyPropertyPages, reinterpret_cast<void**>(&specify)) != S_OK) return -1;
    int result = -1;
    CAUUID pages{0, nullptr};
    if (specify->GetPages(&pages) == S_OK) {
        // The frame takes an array of objects, and the address of one pointer serves as an array
        // of length 1. The call is modal, so the caller must keep its filter reference until it
        // returns.
        IUnknown* object = filter;
        if (OleCreatePropertyFrame(owner, 30, 30, nullptr, 1, &object, pages.cElems, pages.pElems, 0, 0, nullptr) == S_OK) {
            result = 0;
        }
        // GetPages leaves the page array to its caller, so it is freed whether or not the frame
        // appeared.
        CoTaskMemFree(pages.pElems);
    }
    specify->Release();
    return result;
}

// Goes from name to moniker to filter to pages, releasing the moniker as soon as the bind has been
// tried, since a bound filter has its own reference.
int device_prop(const prop_texts& texts, uintptr_t owner, const char* name) {
    int result = -1;
    IMoniker* selected = select_device(texts, name, &result);
    if (selected == nullptr) return -1;
    IBaseFilter* filter = nullptr;
    const HRESULT hr = selected->BindToObject(nullptr, nullptr, IID_IBaseFilter, reinterpret_cast<void**>(&filter));
    selected->Release();
    if (FAILED(hr) || filter == nullptr) {
        trace::line(trace::detail, "%s%d", texts.create_filter_fail, static_cast<int>(hr));
        return -1;
    }
    result = show_pages(reinterpret_cast<HWND>(owner), filter);
    filter->Release();
    return result;
}

}  // namespace

// A result of 0 stands for no devices as well as for a failed array allocation, and *list is null
// in both cases.
ZORV_API int zorv_enum_audiodevice(char*** list) {
    if (list == nullptr) return -1;
    *list = nullptr;
    return guard_export("zorv_enum_audiodevice", 0, [&] { return hand_out_names(audio_source_names(), list); });
}

ZORV_API int zorv_enum_videodevice(char*** list) {
    if (list == nullptr) return -1;
    *list = nullptr;
    return guard_export("zorv_enum_videodevice", 0, [&] { return hand_out_names(video_source_names(), list); });
}

// count must be the value returned with this list: a smaller one leaks the remaining names, a
// larger one reads past the array. Null entries are harmless, as std::free ignores them.
ZORV_API void zorv_enum_devicefreeres(int count, char** list) {
    if (list == nullptr) return;
    for (int i = 0; i < count; ++i) std::free(list[i]);
    std::free(list);
}

ZORV_API void zorv_enum_audiodevice2(char** text) {
    guard_export("zorv_enum_audiodevice2", 0, [&] {
        std::string all;
        for (const std::string& name : audio_source_names()) {
            // An empty name must not reach the lookup below, where enum_system_device would take
            // it as matching every device.
            if (name.empty()) continue;
            IBaseFilter* filter = nullptr;
            // The audio category is tried first, although names from the video category lead the
            // list. A name present in both therefore gets the audio device's filter in each of its
            // blocks, provided that one binds.
            enum_system_device(CLSID_AudioInputDeviceCategory, nullptr, name.c_str(), &filter, nullptr);
            if (filter == nullptr) enum_system_device(CLSID_VideoInputDeviceCategory, nullptr, name.c_str(), &filter, nullptr);
            if (filter == nullptr) {
                // Null marks a device that could not be bound; one that was bound but has no audio
                // formats passes an empty vector instead.
                all += audio_device_block(name, nullptr);
                continue;
            }
            const std::vector<audio_caps_entry> entries = audio_entries(filter);
            filter->Release();
            all += audio_device_block(name, &entries);
        }
        hand_out_text(all, text);
        return 0;
    });
}

ZORV_API void zorv_enum_videodevice2(char** text) {
    guard_export("zorv_enum_videodevice2", 0, [&] {
        std::string all;
        for (const std::string& name : video_source_names()) {
            if (name.empty()) continue;
            IBaseFilter* filter = nullptr;
            // There is no second category to try here. A name shared by two devices is listed
            // twice, and both blocks describe the last of them that binds.
            enum_system_device(CLSID_VideoInputDeviceCategory, nullptr, name.c_str(), &filter, nullptr);
            if (filter == nullptr) {
                all += video_device_block(name, nullptr);
                continue;
            }
            const std::vector<video_caps_entry> entries = video_entries(filter);
            filter->Release();
            all += video_device_block(name, &entries);
        }
        hand_out_text(all, text);
        return 0;
    });
}

// The caller's pointer is not reset, so the same value must not be passed twice.
ZORV_API void zorv_enum_devicefreeres2(char** text) {
    if (text != nullptr) std::free(*text);
}

// The name is tested before the page kind, so a missing name with page_kind 2 gives -1, the code a
// failed lookup gives too, and not -1000.
ZORV_API int zorv_audiodevice_prop(uintptr_t owner, int page_kind, const char* name) {
    if (name == nullptr || name[0] == '\0') return -1;
    if (page_kind != 1) return -1000;
    return guard_export("zorv_audiodevice_prop", -1, [&] { return device_prop(audio_prop_texts, owner, name); });
}

// The codes differ from the audio export: -1000 for a missing or empty name, -1001 for a page_kind
// other than 1. A device not found, not bound or without pages gives -1.
ZORV_API int zorv_videodevice_prop(uintptr_t owner, int page_kind, const char* name) {
    if (name == nullptr || name[0] == '\0') return -1000;
    if (page_kind != 1) return -1001;
    return guard_export("zorv_videodevice_prop", -1, [&] { return device_prop(video_prop_texts, owner, name); });
}
