// The system device enumerator over the registry: monikers, property bags, binding, crossbars,
// property pages, and creations made to fail through the class registry.
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/dshow/dshow.h"

namespace dshow {
namespace {

struct moniker_entry {
    std::wstring name;  // L"<none>" when the bag has no name
    HRESULT bag;
};

// Walks a category as the device lists do.
std::vector<moniker_entry> walk(REFCLSID category, HRESULT* result = nullptr) {
    std::vector<moniker_entry> seen;
    ICreateDevEnum* devices = nullptr;
    EXPECT_EQ(CoCreateInstance(CLSID_SystemDeviceEnum, nullptr, CLSCTX_INPROC_SERVER, IID_ICreateDevEnum,
                               reinterpret_cast<void**>(&devices)),
              S_OK);
    IEnumMoniker* e = nullptr;
    HRESULT hr = devices->CreateClassEnumerator(category, &e, 0);
    devices->Release();
    if (result) *result = hr;
    // An empty category answers S_FALSE, a success code, with a null enumerator; testing for S_OK
    // keeps the loop from using it.
    if (hr != S_OK) {
        EXPECT_EQ(e, nullptr);
        return seen;
    }
    IMoniker* m = nullptr;
    ULONG got = 0;
    while (e->Next(1, &m, &got) == S_OK) {
        IPropertyBag* bag = nullptr;
        moniker_entry entry{L"", m->BindToStorage(nullptr, nullptr, IID_IPropertyBag, reinterpret_cast<void**>(&bag))};
        if (bag) {
            VARIANT v;
            VariantInit(&v);
            if (bag->Read(L"FriendlyName", &v, nullptr) == S_OK) {
                entry.name = v.bstrVal;
            } else {
                entry.name = L"<none>";
            }
            // entry.name has its own copy of the text by now, so the BSTR can go. Clearing a
            // variant that is still empty does nothing.
            VariantClear(&v);
            bag->Release();
        }
        seen.push_back(entry);
        m->Release();
    }
    e->Release();
    return seen;
}

// Gives the moniker at a zero-based place in the category. Nothing is checked on the way, so the
// category must have a device at that place. The caller owns the reference.
IMoniker* moniker_at(REFCLSID category, ULONG index) {
    ICreateDevEnum* devices = nullptr;
    create_system_device_enum(IID_ICreateDevEnum, reinterpret_cast<void**>(&devices));
    IEnumMoniker* e = nullptr;
    devices->CreateClassEnumerator(category, &e, 0);
    devices->Release();
    e->Skip(index);
    IMoniker* m = nullptr;
    ULONG got = 0;
    e->Next(1, &m, &got);
    e->Release();
    return m;
}

// The small device these tests start from: one YUY2 pin, and a path made of table: and the name,
// so Cam gets table:Cam. The pin keeps its default name and direction, which the tests below see
// as Capture and output.
device_description named(const wchar_t* name, const GUID& category = CLSID_VideoInputDeviceCategory) {
    device_description d;
    d.category = category;
    d.friendly_name = name;
    d.device_path = std::wstring(L"table:") + name;
    pin_description pin;
    pin.caps = {make_video_type(MEDIASUBTYPE_YUY2, 32, 24, 333333)};
    d.pins = {pin};
    return d;
}

TEST(DeviceEnumerator, ListsATableInOrderWithItsBagsAndFailures) {
    device_description nameless = named(L"x");
    nameless.has_name = false;
    device_description no_bag = named(L"y");
    no_bag.bag_fails = true;
    // Four of the five are video inputs; the two called Cam differ in nothing, so the list must
    // not merge equal names or paths.
    scoped_device_table table({named(L"Cam"), named(L"Mic", CLSID_AudioInputDeviceCategory), named(L"Cam"), nameless,
                               no_bag});
    auto video = walk(CLSID_VideoInputDeviceCategory);
    ASSERT_EQ(video.size(), 4u);
    EXPECT_EQ(video[0].name, L"Cam");
    EXPECT_EQ(video[1].name, L"Cam");
    EXPECT_EQ(video[2].name, L"<none>");
    // A device whose bag fails still takes its place in the list; only the bag request reports the
    // error.
    EXPECT_EQ(video[3].bag, E_FAIL);
    auto audio = walk(CLSID_AudioInputDeviceCategory);
    ASSERT_EQ(audio.size(), 1u);
    EXPECT_EQ(audio[0].name, L"Mic");

    IMoniker* m = moniker_at(CLSID_VideoInputDeviceCategory, 0);
    IPropertyBag* bag = nullptr;
    m->BindToStorage(nullptr, nullptr, IID_IPropertyBag, reinterpret_cast<void**>(&bag));
    VARIANT v;
    VariantInit(&v);
    ASSERT_EQ(bag->Read(L"DevicePath", &v, nullptr), S_OK);
    EXPECT_STREQ(v.bstrVal, L"table:Cam");
    VariantClear(&v);
    EXPECT_EQ(bag->Read(L"Description", &v, nullptr), E_INVALIDARG);
    // The type in the variant on entry is the type asked for; an integer is refused rather than
    // converted.
    v.vt = VT_I4;
    EXPECT_EQ(bag->Read(L"FriendlyName", &v, nullptr), E_FAIL) << "a name is text only";
    bag->Release();
    m->Release();
}

TEST(DeviceEnumerator, AnEmptyCategoryGivesSFalseAndNoEnumerator) {
    scoped_device_table table({named(L"Cam")});
    // Starts at S_OK so that the S_FALSE below must have come from the enumerator.
    HRESULT hr = S_OK;
    EXPECT_TRUE(walk(CLSID_AudioInputDeviceCategory, &hr).empty());
    EXPECT_EQ(hr, S_FALSE);
}

TEST(DeviceEnumerator, BindingMakesAFreshFilterOrFails) {
    device_description unbindable = named(L"Broken");
    unbindable.bind_fails = true;
    scoped_device_table table({named(L"Cam"), unbindable});
    IMoniker* m = moniker_at(CLSID_VideoInputDeviceCategory, 0);
    IBaseFilter* a = nullptr;
    IBaseFilter* b = nullptr;
    ASSERT_EQ(m->BindToObject(nullptr, nullptr, IID_IBaseFilter, reinterpret_cast<void**>(&a)), S_OK);
    ASSERT_EQ(m->BindToObject(nullptr, nullptr, IID_IBaseFilter, reinterpret_cast<void**>(&b)), S_OK);
    EXPECT_NE(a, b);
    FILTER_INFO info{};
    a->QueryFilterInfo(&info);
    EXPECT_STREQ(info.achName, L"Cam");
    EXPECT_EQ(info.pGraph, nullptr);
    ISpecifyPropertyPages* pages = nullptr;
    // The description lists no property pages, and the filter then does not offer the interface at
    // all; the PropertyPages test below has the other case.
    EXPECT_EQ(a->QueryInterface(IID_ISpecifyPropertyPages, reinterpret_cast<void**>(&pages)), E_NOINTERFACE);
    a->Release();
    b->Release();
    wchar_t* display = nullptr;
    ASSERT_EQ(m->GetDisplayName(nullptr, nullptr, &display), S_OK);
    EXPECT_STREQ(display, L"table:Cam");
    CoTaskMemFree(display);
    m->Release();

    IMoniker* broken = moniker_at(CLSID_VideoInputDeviceCategory, 1);
    // A non-null start value shows that a failed bind writes null and does not just leave the
    // pointer alone.
    IBaseFilter* none = reinterpret_cast<IBaseFilter*>(1);
    EXPECT_EQ(broken->BindToObject(nullptr, nullptr, IID_IBaseFilter, reinterpret_cast<void**>(&none)), E_FAIL);
    EXPECT_EQ(none, nullptr);
    broken->Release();
}

TEST(DeviceEnumerator, PinsEnumerateWithNextSkipResetClone) {
    device_description d = named(L"Card");
    d.pins.push_back(d.pins[0]);
    d.pins[1].name = L"Preview";
    d.pins[1].category = PIN_CATEGORY_PREVIEW;
    IBaseFilter* filter = nullptr;
    create_device_filter(d, &filter);
    IEnumPins* e = nullptr;
    ASSERT_EQ(filter->EnumPins(&e), S_OK);
    IPin* pins[3] = {};
    ULONG got = 0;
    EXPECT_EQ(e->Next(1, pins, &got), S_OK);
    EXPECT_EQ(got, 1u);
    IEnumPins* clone = nullptr;
    // Cloned after one pin, so clone and original both stand at the second; moving the original on
    // must leave the clone there.
    e->Clone(&clone);
    // Two asked for, one left: the pin is delivered, got says 1 and S_FALSE reports the shortfall.
    EXPECT_EQ(e->Next(2, pins + 1, &got), S_FALSE);
    EXPECT_EQ(got, 1u);
    // The count may be left out only when a single pin is asked for; otherwise the caller could
    // not tell how many it got.
    EXPECT_EQ(e->Next(2, pins, nullptr), E_POINTER);
    IPin* from_clone = nullptr;
    EXPECT_EQ(clone->Next(1, &from_clone, nullptr), S_OK);
    EXPECT_EQ(from_clone, pins[1]) << "a clone goes on from the same place";
    PIN_INFO info{};
    pins[1]->QueryPinInfo(&info);
    EXPECT_STREQ(info.achName, L"Preview");
    EXPECT_EQ(info.dir, PINDIR_OUTPUT);
    EXPECT_EQ(info.pFilter, filter);
    // QueryPinInfo hands out a counted filter reference, which would upset the counts checked at
    // the end if it were kept.
    info.pFilter->Release();
    IKsPropertySet* props = nullptr;
    ASSERT_EQ(pins[1]->QueryInterface(IID_IKsPropertySet, reinterpret_cast<void**>(&props)), S_OK);
    GUID category{};
    DWORD returned = 0;
    EXPECT_EQ(props->Get(AMPROPSETID_Pin, AMPROPERTY_PIN_CATEGORY, nullptr, 0, &category, sizeof category, &returned), S_OK);
    EXPECT_EQ(category, PIN_CATEGORY_PREVIEW);
    EXPECT_EQ(returned, sizeof(GUID));
    props->Release();
    // The original is at its end, so it cannot skip one; after Reset both pins lie ahead and
    // Skip(2) just fits.
    EXPECT_EQ(e->Skip(1), S_FALSE);
    EXPECT_EQ(e->Reset(), S_OK);
    EXPECT_EQ(e->Skip(2), S_OK);
    e->Release();
    clone->Release();
    from_clone->Release();
    pins[0]->Release();
    pins[1]->Release();
    // The pins hold their filter: the last pin reference ends it.
    IPin* last = nullptr;
    filter->FindPin(L"Capture", &last);
    // The remaining 1 is the reference held through last. Pins count on their filter, so the
    // filter lives until that one goes too.
    EXPECT_EQ(filter->Release(), 1u);
    EXPECT_EQ(last->Release(), 0u);
}

// A card with two crossbars in a row: far feeds the S-Video input of near, and near feeds the
// analog input added here, which is pin 1 of the device.
device_description chained_card() {
    device_description d = named(L"Card");
    pin_description in;
    in.name = L"Analog Video In";
    in.direction = PINDIR_INPUT;
    in.category = PIN_CATEGORY_ANALOGVIDEOIN;
    d.pins.push_back(in);
    crossbar_description near;
    near.inputs = {{PhysConn_Video_Composite, -1}, {PhysConn_Video_SVideo, -1}, {PhysConn_Audio_Line, -1}};
    near.outputs = {{PhysConn_Video_VideoDecoder, -1}};
    near.routes = {0};
    crossbar_description far;
    far.inputs = {{PhysConn_Video_Tuner, -1}};
    far.outputs = {{PhysConn_Video_SVideo, -1}};
    d.crossbars = {near, far};
    // Each link reads as crossbar, its output, target, pin on the target, where target -1 is the
    // device's own filter. {1, 0, 0, 1} joins output 0 of far to input 1 of near.
    d.crossbar_links = {{0, 0, -1, 1}, {1, 0, 0, 1}};
    return d;
}

TEST(Crossbar, SitsUpstreamOfTheAnalogInputAndRoutes) {
    IBaseFilter* filter = nullptr;
    create_device_filter(chained_card(), &filter);
    IPin* analog = nullptr;
    ASSERT_EQ(filter->FindPin(L"Analog Video In", &analog), S_OK);
    IPin* upstream = nullptr;
    ASSERT_EQ(analog->ConnectedTo(&upstream), S_OK);
    PIN_INFO info{};
    upstream->QueryPinInfo(&info);
    EXPECT_EQ(info.dir, PINDIR_OUTPUT);
    IAMCrossbar* xbar = nullptr;
    // The crossbar is reached from the pin on the other side: its QueryPinInfo gives the filter,
    // and that gives IAMCrossbar.
    ASSERT_EQ(info.pFilter->QueryInterface(IID_IAMCrossbar, reinterpret_cast<void**>(&xbar)), S_OK);
    LONG outputs = 0, inputs = 0;
    xbar->get_PinCounts(&outputs, &inputs);
    EXPECT_EQ(outputs, 1);
    EXPECT_EQ(inputs, 3);
    // A value that names no input, so the 0 expected below must have been written by the call.
    LONG routed = -2;
    xbar->get_IsRoutedTo(0, &routed);
    EXPECT_EQ(routed, 0);
    EXPECT_EQ(xbar->CanRoute(0, 1), S_OK);
    EXPECT_EQ(xbar->CanRoute(0, 2), S_FALSE) << "audio never feeds the video decoder";
    // CanRoute answers a mismatch of kinds with S_FALSE, while Route refuses it with an error. An
    // input number past the last, 3 here, is an error even for CanRoute.
    EXPECT_EQ(xbar->Route(0, 2), E_INVALIDARG);
    EXPECT_EQ(xbar->CanRoute(0, 3), E_INVALIDARG);
    ASSERT_EQ(xbar->Route(0, 1), S_OK);
    xbar->get_IsRoutedTo(0, &routed);
    EXPECT_EQ(routed, 1);
    LONG related = 0, type = 0;
    xbar->get_CrossbarPinInfo(TRUE, 1, &related, &type);
    EXPECT_EQ(type, PhysConn_Video_SVideo);

    // Input 1 of the near crossbar is fed by the far one.
    IEnumPins* e = nullptr;
    info.pFilter->EnumPins(&e);
    // The crossbar lists its inputs before its output, so skipping one arrives at input 1.
    e->Skip(1);
    IPin* svideo = nullptr;
    e->Next(1, &svideo, nullptr);
    e->Release();
    IPin* far_out = nullptr;
    ASSERT_EQ(svideo->ConnectedTo(&far_out), S_OK);
    PIN_INFO far_info{};
    far_out->QueryPinInfo(&far_info);
    EXPECT_NE(far_info.pFilter, info.pFilter);
    IAMCrossbar* far = nullptr;
    EXPECT_EQ(far_info.pFilter->QueryInterface(IID_IAMCrossbar, reinterpret_cast<void**>(&far)), S_OK);
    // Eight references were taken along the way. All go before the last Release, which can only
    // return 0 if none was missed, because both crossbars count on the device filter.
    for (IUnknown* u : std::initializer_list<IUnknown*>{far, far_info.pFilter, far_out, svideo, xbar, info.pFilter,
                                                        upstream, analog})
        u->Release();
    EXPECT_EQ(filter->Release(), 0u) << "crossbars share the device's count";
}

TEST(PropertyPages, AreListedAndTheFrameIsRecorded) {
    device_description d = named(L"Cam");
    const CLSID page = {0x71F96464, 0x78F3, 0x11D0, {0xA1, 0x8C, 0x00, 0xA0, 0xC9, 0x11, 0x89, 0x56}};
    d.property_pages = {page};
    IBaseFilter* filter = nullptr;
    create_device_filter(d, &filter);
    ISpecifyPropertyPages* pages = nullptr;
    ASSERT_EQ(filter->QueryInterface(IID_ISpecifyPropertyPages, reinterpret_cast<void**>(&pages)), S_OK);
    CAUUID list{};
    ASSERT_EQ(pages->GetPages(&list), S_OK);
    ASSERT_EQ(list.cElems, 1u);
    EXPECT_EQ(list.pElems[0], page);

    std::vector<property_frame_call> calls;
    {
        scoped_property_frame_recorder recorder([&](const property_frame_call& c) {
            calls.push_back(c);
            return S_OK;
        });
        IUnknown* objects[] = {filter};
        int window = 0;
        EXPECT_EQ(OleCreatePropertyFrame(&window, 30, 30, nullptr, 1, objects, list.cElems, list.pElems, 0, 0, nullptr), S_OK);
    }
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].x, 30u);
    EXPECT_EQ(calls[0].objects[0], filter);
    EXPECT_EQ(calls[0].pages, std::vector<CLSID>{page});
    EXPECT_EQ(OleCreatePropertyFrame(nullptr, 0, 0, nullptr, 0, nullptr, 0, nullptr, 0, 0, nullptr), S_OK);
    EXPECT_EQ(calls.size(), 1u) << "the recorder left with its scope";
    CoTaskMemFree(list.pElems);
    pages->Release();
    filter->Release();
}

TEST(ClassRegistry, EveryCreationOfTheLayerCanBeMadeToFail) {
    for (const CLSID* clsid : {&CLSID_SystemDeviceEnum, &CLSID_FilterGraph, &CLSID_CaptureGraphBuilder2}) {
        // Lives for one turn of the loop, so each class fails in its own turn; the filter graph
        // created below shows that the failure ends with the scope.
        com::scoped_creation_failure failing(*clsid, E_OUTOFMEMORY);
        IUnknown* object = nullptr;
        EXPECT_EQ(CoCreateInstance(*clsid, nullptr, CLSCTX_INPROC, IID_IUnknown, reinterpret_cast<void**>(&object)),
                  E_OUTOFMEMORY);
        EXPECT_EQ(object, nullptr);
    }
    IUnknown* object = nullptr;
    ASSERT_EQ(CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC, IID_IMediaControl, reinterpret_cast<void**>(&object)),
              S_OK);
    object->Release();
    // A stand-in class takes over for a test and goes with it.
    {
        // The factory has to clear ppv itself: object still holds the pointer released above.
        com::scoped_class_override fake(CLSID_FilterGraph, [](REFIID, void** ppv) {
            *ppv = nullptr;
            return E_NOINTERFACE;
        });
        EXPECT_EQ(CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC, IID_IUnknown, reinterpret_cast<void**>(&object)),
                  E_NOINTERFACE);
    }
    ASSERT_EQ(CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC, IID_IUnknown, reinterpret_cast<void**>(&object)), S_OK);
    object->Release();
}

TEST(VirtualDevices, AreListedOnlyWhenTheEnvironmentAsks) {
    ::unsetenv(virtual_devices_variable);
    for (const device_entry& e : list_devices(CLSID_VideoInputDeviceCategory)) EXPECT_NE(e.backend, device_backend::lavfi);
    ::setenv(virtual_devices_variable, "yes", 1);
    // The value "yes" does not count as asking; "1" does.
    for (const device_entry& e : list_devices(CLSID_VideoInputDeviceCategory)) EXPECT_NE(e.backend, device_backend::lavfi);
    ::setenv(virtual_devices_variable, "1", 1);
    std::vector<std::wstring> video, audio;
    for (const device_entry& e : list_devices(CLSID_VideoInputDeviceCategory)) {
        if (e.backend == device_backend::lavfi) video.push_back(e.friendly_name);
    }
    // Not filtered by backend, unlike the video names, so the comparison below is with the whole
    // audio list.
    for (const device_entry& e : list_devices(CLSID_AudioInputDeviceCategory)) audio.push_back(e.friendly_name);
    EXPECT_EQ(video, (std::vector<std::wstring>{virtual_camera_names[0], virtual_camera_names[1], virtual_card_name}));
    EXPECT_EQ(audio, (std::vector<std::wstring>{virtual_microphone_names[0], virtual_microphone_names[1]}));
    {
        // The variable is still "1" here, so the empty list is the table's doing.
        scoped_device_table table({});
        EXPECT_TRUE(list_devices(CLSID_VideoInputDeviceCategory).empty()) << "a table hides every other device";
    }
}

}  // namespace
}  // namespace dshow
