/*
 * Finds a video capture device by name through DirectShow, collects what it can deliver, and runs
 * it through the IPellucorVideo interface. QueryCaps fills m_formats and m_inputTypes; Open calls
 * it when there are no formats yet, lets ChooseFormat and FrameRate pick the mode, and starts the
 * device. The chosen values are kept in the members so that a repeated Open with the same outcome
 * leaves the running device alone. CopyFrame and NoteDispatch serve the frames that arrive
 * afterwards, and share only atomics with the other methods for their switches.
 */
#include "brelvantopc/core/capture_device.h"

#include <algorithm>
#include <cstdlib>
#include <cwctype>
#include <strings.h>

#include "platform/dshow/dshow.h"
#include "platform/text/wide_text.h"

namespace {

// The RGB subtypes built here differ only in their first 32 bits.
constexpr GUID RgbSubtype(uint32_t first) {
    return {first, 0x524F, 0x11CE, {0x9F, 0x53, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70}};
}
constexpr GUID kSubtypeRgb1 = RgbSubtype(0xE436EB78);
constexpr GUID kSubtypeRgb4 = RgbSubtype(0xE436EB79);
constexpr GUID kSubtypeRgb8 = RgbSubtype(0xE436EB7A);
constexpr GUID kSubtypeArgb32 = {0x773C9AC0, 0x3274, 0x11D0, {0xB7, 0x24, 0x00, 0xAA, 0x00, 0x6C, 0x1A, 0x01}};

// One row ties a subtype GUID to two identities: the name, which Open hands to the camera library
// as pixel format, and the code, which m_nFormatCode and FindFormat use. They can differ, as with
// RGB24 and its code RV24.
struct SubtypeEntry {
    const GUID* rgbSubtype;  // null: the FOURCC subtype of code
    const char* name;
    uint32_t code;
};

const SubtypeEntry kSubtypes[] = {
    {&kSubtypeRgb1, "RGB1", ZORV_FOURCC('R', 'G', 'B', '1')},
    {&kSubtypeRgb4, "RGB4", ZORV_FOURCC('R', 'G', 'B', '4')},
    {&kSubtypeRgb8, "RGB8", ZORV_FOURCC('R', 'G', 'B', '8')},
    {&MEDIASUBTYPE_RGB565, "RGB565", ZORV_FOURCC('R', 'V', '1', '6')},
    {&MEDIASUBTYPE_RGB555, "RGB555", ZORV_FOURCC('R', 'V', '1', '5')},
    {&MEDIASUBTYPE_RGB24, "RGB24", ZORV_FOURCC('R', 'V', '2', '4')},
    {&MEDIASUBTYPE_RGB32, "RGB32", ZORV_FOURCC('R', 'V', '3', '2')},
    {&kSubtypeArgb32, "ARGB32", ZORV_FOURCC('R', 'G', 'B', 'A')},
    {nullptr, "AYUV", ZORV_FOURCC('A', 'Y', 'U', 'V')},
    {nullptr, "UYVY", ZORV_FOURCC('U', 'Y', 'V', 'Y')},
    {nullptr, "Y411", ZORV_FOURCC('Y', '4', '1', '1')},
    {nullptr, "Y41P", ZORV_FOURCC('Y', '4', '1', 'P')},
    {nullptr, "Y211", ZORV_FOURCC('Y', '2', '1', '1')},
    {nullptr, "YUY2", ZORV_FOURCC('Y', 'U', 'Y', '2')},
    {nullptr, "YVYU", ZORV_FOURCC('Y', 'V', 'Y', 'U')},
    {nullptr, "YUYV", ZORV_FOURCC('Y', 'U', 'Y', 'V')},
    {nullptr, "IF09", ZORV_FOURCC('I', 'F', '0', '9')},
    {nullptr, "IYUV", ZORV_FOURCC('I', 'Y', 'U', 'V')},
    {nullptr, "YV12", ZORV_FOURCC('Y', 'V', '1', '2')},
    {nullptr, "YVU9", ZORV_FOURCC('Y', 'V', 'U', '9')},
    {nullptr, "MPEG1Packet", ZORV_FOURCC('m', 'p', '1', 'v')},
    {nullptr, "dvsl", ZORV_FOURCC('d', 'v', 's', 'l')},
    {nullptr, "dvsd", ZORV_FOURCC('d', 'v', 's', 'd')},
    {nullptr, "dvhd", ZORV_FOURCC('d', 'v', 'h', 'd')},
    {nullptr, "I420", ZORV_FOURCC('I', '4', '2', '0')},
};

// QueryCaps compares the size a driver reports with this before GetStreamCaps writes into a
// VIDEO_STREAM_CONFIG_CAPS on the stack, so the constant and the struct have to agree.
constexpr int kVideoCapsSize = 128;
static_assert(sizeof(VIDEO_STREAM_CONFIG_CAPS) == kVideoCapsSize);

class CLibraryPellucor final : public IPellucorVideo {
public:
    VideoDevice* Open(const char* name, int32_t width, int32_t height, float frameRate, const char* pixelFormat,
                      int32_t crossbarPin, int32_t crossbarType, media_callback callback, void* user) override {
        return brelvanto_open_videodevice(name, width, height, frameRate, pixelFormat, crossbarPin, crossbarType,
                                          callback, user);
    }
    void Start(VideoDevice* device) override { brelvanto_start_videodevice(device); }
    void Stop(VideoDevice* device) override { brelvanto_stop_videodevice(device); }
};

// The sizes are compared first because std::equal reads as many characters from b as a has.
bool SameTextIgnoringCase(const std::wstring& a, const std::wstring& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](wchar_t x, wchar_t y) {
               return std::towlower(static_cast<wint_t>(x)) == std::towlower(static_cast<wint_t>(y));
           });
}

// A text property of a device's bag; false when it has none.
bool ReadBagText(IPropertyBag* bag, const wchar_t* property, std::wstring* text) {
    // Only S_OK with a string counts as read. On failure the caller's text is untouched, and a
    // null BSTR gives an empty string.
    VARIANT value;
    VariantInit(&value);
    value.vt = VT_BSTR;
    const bool read = bag->Read(property, &value, nullptr) == S_OK && value.vt == VT_BSTR;
    if (read) {
        *text = value.bstrVal != nullptr ? value.bstrVal : L"";
    }
    // Frees the BSTR, which is possible only now that the text has been copied out of it.
    VariantClear(&value);
    return read;
}

// The interfaces one capability query holds; released together.
struct QueryObjects {
    ICaptureGraphBuilder2* builder = nullptr;
    ICreateDevEnum* deviceEnum = nullptr;
    IEnumMoniker* monikers = nullptr;
    IBaseFilter* filter = nullptr;
    IAMStreamConfig* config = nullptr;
    IGraphBuilder* graph = nullptr;
    IAMCrossbar* crossbar = nullptr;

    // QueryCaps holds this as a local, so each of its returns cleans up here; pointers never
    // filled are still null. The filter leaves the graph while both are still referenced, and only
    // then are they released.
    ~QueryObjects() {
        com::safe_release(crossbar);
        if (graph != nullptr && filter != nullptr) {
            graph->RemoveFilter(filter);
        }
        com::safe_release(graph);
        com::safe_release(config);
        com::safe_release(filter);
        com::safe_release(monikers);
        com::safe_release(deviceEnum);
        com::safe_release(builder);
    }
};

// A crossbar on the filter or its capture pins, else on a filter feeding one of its input pins.
IAMCrossbar* FindCrossbar(ICaptureGraphBuilder2* builder, IBaseFilter* filter) {
    IAMCrossbar* crossbar = nullptr;
    // The builder's own search comes first. The pin walk below is the fallback for a card whose
    // crossbar is a separate filter connected upstream. The caller owns the reference returned
    // either way.
    if (builder->FindInterface(&PIN_CATEGORY_CAPTURE, &MEDIATYPE_Video, filter, IID_IAMCrossbar,
                               reinterpret_cast<void**>(&crossbar)) == S_OK &&
        crossbar != nullptr) {
        return crossbar;
    }
    IEnumPins* pins = nullptr;
    if (filter->EnumPins(&pins) != S_OK || pins == nullptr) {
        return nullptr;
    }
    IPin* pin = nullptr;
    // Stops at the first crossbar found. The test stands in the loop condition, so the current pin
    // is still released at the end of the pass.
    while (crossbar == nullptr && pins->Next(1, &pin, nullptr) == S_OK && pin != nullptr) {
        PIN_DIRECTION direction = PINDIR_OUTPUT;
        IPin* upstream = nullptr;
        if (pin->QueryDirection(&direction) == S_OK && direction == PINDIR_INPUT && pin->ConnectedTo(&upstream) == S_OK &&
            upstream != nullptr) {
            PIN_INFO info{};
            if (upstream->QueryPinInfo(&info) == S_OK && info.pFilter != nullptr) {
                info.pFilter->QueryInterface(IID_IAMCrossbar, reinterpret_cast<void**>(&crossbar));
                // QueryPinInfo hands out a counted reference to the filter, and ConnectedTo one to
                // the pin, so both are given back here.
                com::safe_release(info.pFilter);
            }
            upstream->Release();
        }
        com::safe_release(pin);
    }
    pins->Release();
    return crossbar;
}

// Accepts 2 to 8 and 10; 1, 9 and anything above 10 are not added to the input list.
bool IsVideoInputType(LONG type) { return (type >= 2 && type <= 8) || type == 10; }

}  // namespace

void CaptureFormat::InsertByArea(const ResolutionFramerate& size) {
    // Widened to 64 bits before multiplying, so large sizes cannot overflow. With 640x480 (307200)
    // and 1280x720 (921600) stored, a new 800x600 (480000) goes between them. ChooseFormat relies
    // on this ascending order.
    const int64_t area = static_cast<int64_t>(size.width) * size.height;
    auto larger = std::find_if(sizes.begin(), sizes.end(), [area](const ResolutionFramerate& s) {
        return static_cast<int64_t>(s.width) * s.height > area;
    });
    sizes.insert(larger, size);
}

// The first matching row wins, and the returned name points to a string literal, so it stays
// valid. All subtypes outside the table get the same name and code, which makes QueryCaps gather
// them in one CaptureFormat.
SubtypeName LookupSubtype(const GUID& subtype) {
    for (const SubtypeEntry& entry : kSubtypes) {
        const GUID guid = entry.rgbSubtype != nullptr ? *entry.rgbSubtype : dshow::fourcc_subtype(entry.code);
        if (guid == subtype) {
            return {entry.name, entry.code};
        }
    }
    return {"UNKNOWNTPYE", kUnknownSubtypeCode};
}

IPellucorVideo* LibraryPellucor() {
    // Built on first use and kept until the program ends; callers share the one object and must
    // not delete it.
    static CLibraryPellucor library;
    return &library;
}

// m_strName is declared before m_strWideName and so is initialised first; the wide name is made
// from the member because the parameter has already been moved from. The value -1 marks a free
// input slot.
CCaptureDevice::CCaptureDevice(std::string name, int32_t id, IPellucorVideo* pellucor)
    : m_strName(std::move(name)), m_strWideName(platform::widen(m_strName)), m_nId(id), pellucor_(pellucor) {
    std::fill(std::begin(m_inputTypes), std::end(m_inputTypes), -1);
}

CCaptureDevice::~CCaptureDevice() {
    // The device is stopped before the picture that CopyFrame hands out is freed.
    Stop();
    if (m_pDeinterlaced != nullptr) {
        release_av_picture(m_pDeinterlaced);
        std::free(m_pDeinterlaced);
    }
}

bool CCaptureDevice::QueryCaps() {
    QueryObjects q;
    // Emptied before anything can fail, so after a failed query ChooseFormat returns false instead
    // of offering old formats.
    m_formats.clear();
    if (CoCreateInstance(CLSID_CaptureGraphBuilder2, nullptr, CLSCTX_INPROC_SERVER, IID_ICaptureGraphBuilder2,
                         reinterpret_cast<void**>(&q.builder)) != S_OK ||
        CoCreateInstance(CLSID_SystemDeviceEnum, nullptr, CLSCTX_INPROC_SERVER, IID_ICreateDevEnum,
                         reinterpret_cast<void**>(&q.deviceEnum)) != S_OK) {
        return false;
    }
    // For an empty category this call succeeds with S_FALSE and no enumerator, so the test is for
    // S_OK and not for success in general.
    if (q.deviceEnum->CreateClassEnumerator(CLSID_VideoInputDeviceCategory, &q.monikers, 0) != S_OK ||
        q.monikers == nullptr) {
        return false;
    }
    IMoniker* moniker = nullptr;
    // Runs until a filter has been created. If a device has the right name but its filter cannot
    // be bound, the search goes on with the next one.
    while (q.filter == nullptr && q.monikers->Next(1, &moniker, nullptr) == S_OK && moniker != nullptr) {
        IPropertyBag* bag = nullptr;
        std::wstring friendly;
        if (moniker->BindToStorage(nullptr, nullptr, IID_IPropertyBag, reinterpret_cast<void**>(&bag)) == S_OK &&
            bag != nullptr) {
            const bool named = ReadBagText(bag, L"FriendlyName", &friendly) || ReadBagText(bag, L"Description", &friendly);
            if (named && SameTextIgnoringCase(friendly, m_strWideName)) {
                // Cut to 119 characters. This is the name under which the filter is added to the
                // graph further down.
                m_strFilterName = m_strWideName.substr(0, kFilterNameChars - 1);
                std::wstring path;
                if (ReadBagText(bag, L"DevicePath", &path)) {
                    m_strDevicePath = platform::narrow(path);
                }
                moniker->BindToObject(nullptr, nullptr, IID_IBaseFilter, reinterpret_cast<void**>(&q.filter));
            }
            bag->Release();
        }
        com::safe_release(moniker);
    }
    if (q.filter == nullptr) {
        return false;
    }
    // The capture pin is asked first; the preview pin is tried only when that gives no stream
    // configuration.
    if (q.builder->FindInterface(&PIN_CATEGORY_CAPTURE, &MEDIATYPE_Video, q.filter, IID_IAMStreamConfig,
                                 reinterpret_cast<void**>(&q.config)) != S_OK) {
        q.builder->FindInterface(&PIN_CATEGORY_PREVIEW, &MEDIATYPE_Video, q.filter, IID_IAMStreamConfig,
                                 reinterpret_cast<void**>(&q.config));
    }
    if (q.config == nullptr) {
        return false;
    }
    int count = 0, size = 0;
    // A different structure size skips the whole list, since GetStreamCaps fills the buffer
    // without being told its length. The query can then still succeed with no formats.
    if (q.config->GetNumberOfCapabilities(&count, &size) == S_OK && size == kVideoCapsSize) {
        for (int i = 0; i < count; ++i) {
            AM_MEDIA_TYPE* mt = nullptr;
            VIDEO_STREAM_CONFIG_CAPS caps{};
            if (q.config->GetStreamCaps(i, &mt, reinterpret_cast<BYTE*>(&caps)) != S_OK || mt == nullptr) {
                continue;
            }
            const SubtypeName subtype = LookupSubtype(mt->subtype);
            auto format = std::find_if(m_formats.begin(), m_formats.end(), [&](const CaptureFormat& f) {
                return strcasecmp(f.name.c_str(), subtype.name) == 0;
            });
            // The format is entered before its size is known, so it may end up without any sizes;
            // ChooseFormat allows for that. New formats are appended, so front() is the first one
            // the device listed.
            if (format == m_formats.end()) {
                format = m_formats.insert(m_formats.end(), CaptureFormat{subtype.name, subtype.code, {}});
            }
            if (const VIDEOINFOHEADER* vih = dshow::video_info(*mt)) {
                const ResolutionFramerate entry{vih->bmiHeader.biWidth, vih->bmiHeader.biHeight,
                                                static_cast<int32_t>(vih->AvgTimePerFrame)};
                // A negative biHeight means a top-down image; such entries are left out along with
                // zero sizes. ChooseFormat divides by a stored width and needs it to be positive.
                if (entry.width > 0 && entry.height > 0) {
                    format->InsertByArea(entry);
                }
            }
            // GetStreamCaps allocates the media type for the caller, so each pass has to free its
            // own.
            dshow::media_type_delete(mt);
        }
    }
    // The crossbar search needs the filter inside a graph the builder knows. This part is
    // optional: a failure here leaves the formats in place and the query still returns true.
    // AddFilter is tested with SUCCEEDED because it can report a duplicate name with a success
    // code other than S_OK.
    if (CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                         reinterpret_cast<void**>(&q.graph)) == S_OK &&
        q.builder->SetFiltergraph(q.graph) == S_OK && SUCCEEDED(q.graph->AddFilter(q.filter, m_strFilterName.c_str()))) {
        q.crossbar = FindCrossbar(q.builder, q.filter);
    }
    if (q.crossbar != nullptr) {
        LONG outputs = 0, inputs = 0;
        if (q.crossbar->get_PinCounts(&outputs, &inputs) == S_OK) {
            for (LONG i = 0; i < inputs; ++i) {
                LONG related = 0, type = 0;
                // TRUE asks about input pins, so i counts inputs here.
                if (q.crossbar->get_CrossbarPinInfo(TRUE, i, &related, &type) == S_OK && IsVideoInputType(type)) {
                    AddInputType(type);
                }
            }
        }
    }
    return true;
}

void CCaptureDevice::AddInputType(int32_t physicalType) {
    // Keeps distinct types in the order first seen: adding 2, 3 and 2 leaves 2, 3, -1. Slot 0
    // matters most, because Open uses it as the crossbar type. When all slots are taken, a further
    // type is dropped.
    for (int32_t& slot : m_inputTypes) {
        if (slot == physicalType) {
            return;
        }
        if (slot < 1) {
            slot = physicalType;
            return;
        }
    }
}

bool CCaptureDevice::ChooseFormat(int* width, int* height, uint32_t* code, std::string* formatName,
                                  bool keepAspect) const {
    if (m_formats.empty()) {
        return false;
    }
    auto named = [this](const char* name) -> const CaptureFormat* {
        for (const CaptureFormat& f : m_formats) {
            if (strcasecmp(f.name.c_str(), name) == 0) {
                return &f;
            }
        }
        return nullptr;
    };
    // Names are compared without regard to case, as they are when QueryCaps groups the formats.
    const CaptureFormat* format = named("YUY2");
    if (format == nullptr) {
        format = named("RGB24");
    }
    if (format == nullptr) {
        format = &m_formats.front();
    }
    *code = format->code;
    *formatName = format->name;
    // With one listed size the wanted size is kept, rounded down to even numbers, and the listed
    // size supplies only the aspect. For a listed 640x480 and a wanted width of 801, the width
    // becomes 800 and, with keepAspect, the height 480 * 800 / 640 = 600.
    if (format->sizes.size() == 1) {
        const ResolutionFramerate& only = format->sizes.front();
        *width = *width / 2 * 2;
        *height = keepAspect ? static_cast<int>(static_cast<int64_t>(only.height) * *width / only.width) / 2 * 2
                             : *height / 2 * 2;
    } else if (!format->sizes.empty()) {
        // The list ascends by area, so the first size that covers both dimensions is the smallest
        // that does. With 320x240, 640x480 and 1280x720 listed, a wanted 800x600 gives 1280x720; a
        // wanted 1920x1080 is covered by none and gets the last, 1280x720. A format without sizes
        // leaves width and height as they came.
        auto big = std::find_if(format->sizes.begin(), format->sizes.end(), [&](const ResolutionFramerate& s) {
            return s.width >= *width && s.height >= *height;
        });
        const ResolutionFramerate& chosen = big != format->sizes.end() ? *big : format->sizes.back();
        *width = chosen.width;
        *height = chosen.height;
    }
    return true;
}

const CaptureFormat* CCaptureDevice::FindFormat(uint32_t code) const {
    // The pointer leads into m_formats and is valid only until QueryCaps rebuilds the list.
    for (const CaptureFormat& f : m_formats) {
        if (f.code == code) {
            return &f;
        }
    }
    return nullptr;
}

double CCaptureDevice::FrameRate(int width, int height, uint32_t code) const {
    constexpr double kDefaultRate = 25.0;
    const CaptureFormat* format = FindFormat(code);
    if (format == nullptr || width == 0) {
        return kDefaultRate;
    }
    int32_t smallest = 0;
    // Only the height is matched, and the shortest interval means the highest rate. A height that
    // ChooseFormat derived from a single listed size may match no entry, and then the default
    // applies.
    for (const ResolutionFramerate& s : format->sizes) {
        if (s.height == height && s.avgTimePerFrame > 0 && (smallest == 0 || s.avgTimePerFrame < smallest)) {
            smallest = s.avgTimePerFrame;
        }
    }
    // The interval is in 100 ns units, so dividing by 10000 gives milliseconds: 400000 is 40 ms,
    // or 25 frames per second.
    return smallest > 0 ? 1000.0 / (smallest / 10000.0) : kDefaultRate;
}

void CCaptureDevice::Open(int frameRateSetting, bool keepAspect, media_callback callback, int width, int height) {
    if (m_formats.empty()) {
        QueryCaps();
    }
    uint32_t code = 0;
    std::string formatName;
    if (!ChooseFormat(&width, &height, &code, &formatName, keepAspect)) {
        return;
    }
    // ChooseFormat has already replaced width and height, so the comparison is between chosen
    // sizes: two different requests that lead to the same mode do not restart the device.
    if (IsOpen()) {
        if (width == m_nWidth && height == m_nHeight && code == m_nFormatCode &&
            frameRateSetting == m_nFrameRateSetting && m_inputTypes[0] == m_nCrossbarType) {
            return;
        }
        Stop();
    }
    m_nWidth = width;
    m_nHeight = height;
    m_nFormatCode = code;
    m_nFrameRateSetting = frameRateSetting;
    m_nCrossbarType = m_inputTypes[0];
    m_dFrameRate = FrameRate(width, height, code);
    // Cleared before the device opens, so that a layer reached in an earlier run does not count
    // and a frame of the new run is not forgotten.
    reachedLayer_.store(false);
    // The callback's user value carries the device id as a pointer-sized integer, not an address.
    // If the open fails, the handle stays null and the next Open tries again.
    m_hDevice = pellucor_->Open(m_strName.c_str(), width, height, static_cast<float>(m_dFrameRate), formatName.c_str(),
                                -1, m_nCrossbarType, callback,
                                reinterpret_cast<void*>(static_cast<intptr_t>(m_nId)));
    if (m_hDevice != nullptr) {
        pellucor_->Start(m_hDevice);
    }
}

void CCaptureDevice::Stop() {
    if (m_hDevice != nullptr) {
        pellucor_->Stop(m_hDevice);
        // Clearing the handle makes a second Stop, such as the one in the destructor, do nothing.
        m_hDevice = nullptr;
    }
}

av_picture* CCaptureDevice::CopyFrame(av_picture* picture) {
    if (picture == nullptr || m_bDeinterlace.load(std::memory_order_relaxed) == 0) {
        return picture;
    }
    // The copy is reused from frame to frame and replaced only when size or format changes. It
    // belongs to the device: callers must not free it, and the next frame overwrites it.
    if (m_pDeinterlaced != nullptr &&
        (m_pDeinterlaced->width != picture->width || m_pDeinterlaced->height != picture->height ||
         m_pDeinterlaced->fourcc != picture->fourcc)) {
        release_av_picture(m_pDeinterlaced);
        std::free(m_pDeinterlaced);
        m_pDeinterlaced = nullptr;
    }
    if (m_pDeinterlaced == nullptr) {
        m_pDeinterlaced = create_av_picture(picture->width, picture->height, picture->fourcc);
    }
    if (m_pDeinterlaced == nullptr) {
        return picture;
    }
    // Any failure, here or in the allocation above, falls back to the interlaced original, so a
    // picture is still shown.
    if (zorv_miscopera(ZORV_MISC_PICTURE, ZORV_MISC_PICTURE_DEINTERLACE, 0, picture, m_pDeinterlaced) != 0) {
        return picture;
    }
    return m_pDeinterlaced;
}

bool CCaptureDevice::NoteDispatch(int count) {
    if (count > 0) {
        reachedLayer_.store(true, std::memory_order_relaxed);
        return false;
    }
    // The exchange makes the report one-time: counts of 2, 0, 0 return false, true, false. A
    // negative count returns false and leaves the flag as it was, because the exchange is not
    // reached.
    return count == 0 && reachedLayer_.exchange(false, std::memory_order_relaxed);
}
