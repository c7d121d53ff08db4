// The device-list and property-page exports over device tables.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/dshow/dshow.h"
#include "zandrelle/base/tests/trace_capture.h"
#include "zandrelle/devices/device_lists.h"
#include "zorv.h"

namespace zorv::devices {
namespace {

using dshow::device_description;
using dshow::make_audio_type;
using dshow::make_video_type;
using dshow::media_type;

// REFERENCE_TIME counts units of 100 ns, so 30 frames a second is 10,000,000 / 30 = 333333 after
// rounding down.
constexpr REFERENCE_TIME fps30 = 333333;

// The category keeps its default, under which the video exports find the device; microphone()
// changes just that. An empty caps list is allowed and serves the tests that need a device for its
// name alone.
device_description video_device(const std::wstring& name, std::vector<media_type> caps) {
    device_description device;
    device.friendly_name = name;
    dshow::pin_description pin;
    pin.caps = std::move(caps);
    device.pins.push_back(std::move(pin));
    return device;
}

device_description microphone(const std::wstring& name, std::vector<media_type> caps) {
    device_description device = video_device(name, std::move(caps));
    device.category = CLSID_AudioInputDeviceCategory;
    return device;
}

// A card whose two output pins both have an audio current format.
device_description card_with_two_audio_pins(const std::wstring& name) {
    // The frame time of 400000 is 25 frames a second (10,000,000 / 400000). The device stays in
    // the video category, yet its two audio pins also bring it into the audio lists, one entry for
    // each pin.
    device_description device = video_device(name, {make_video_type(MEDIASUBTYPE_UYVY, 720, 576, 400000)});
    for (const wchar_t* pin_name : {L"Audio 1", L"Audio 2"}) {
        dshow::pin_description audio;
        audio.name = pin_name;
        audio.caps = {make_audio_type(48000, 2, 16)};
        device.pins.push_back(std::move(audio));
    }
    return device;
}

std::vector<std::string> names_of(int (*list_export)(char***)) {
    // The pointer starts as a bogus non-null value, so an export must write it before the names
    // can be read. A count of 0 or -1 skips the loop and gives an empty vector. A null entry
    // becomes "(null)" because a std::string must not be built from a null pointer.
    char** list = reinterpret_cast<char**>(1);
    const int count = list_export(&list);
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i) out.emplace_back(list[i] != nullptr ? list[i] : "(null)");
    // The names have been copied into strings by now, so the result outlives the list that is
    // freed here with the count it came with.
    zorv_enum_devicefreeres(count, list);
    return out;
}

std::string text_of(void (*text_export)(char**)) {
    // Starting from null lets "(none)" tell an export that wrote nothing from one that wrote an
    // empty text. The text is copied before it is freed, and the free call takes the address of
    // the pointer, not the pointer.
    char* text = nullptr;
    text_export(&text);
    std::string out = text != nullptr ? text : "(none)";
    zorv_enum_devicefreeres2(&text);
    return out;
}

TEST(DeviceExports, NameListsKeepDuplicatesInOrder) {
    std::vector<device_description> devices;
    devices.push_back(video_device(L"Cam", {make_video_type(MEDIASUBTYPE_YUY2, 640, 480, fps30)}));
    devices.push_back(card_with_two_audio_pins(L"Card"));
    devices.push_back(microphone(L"Mic", {make_audio_type(44100, 2, 16)}));
    devices.push_back(video_device(L"Cam", {make_video_type(MEDIASUBTYPE_YUY2, 320, 240, fps30)}));
    device_description nameless = video_device(L"Nameless", {});
    // A device without a readable name is left out of the list altogether: the video export counts
    // three entries, not four.
    nameless.has_name = false;
    devices.push_back(std::move(nameless));
    dshow::scoped_device_table table(std::move(devices));
    EXPECT_EQ(names_of(&zorv_enum_videodevice), (std::vector<std::string>{"Cam", "Card", "Cam"}));
    // "Card" comes twice because of its two audio pins, not because the table holds two cards.
    EXPECT_EQ(names_of(&zorv_enum_audiodevice), (std::vector<std::string>{"Card", "Card", "Mic"}));
    // A null out pointer gives -1, which stays distinct from the 0 of an empty device table.
    EXPECT_EQ(zorv_enum_videodevice(nullptr), -1);
    EXPECT_EQ(zorv_enum_audiodevice(nullptr), -1);
}

TEST(DeviceExports, NoDevice) {
    dshow::scoped_device_table table({});
    // With no devices the list exports must replace this bogus pointer by null. The text exports
    // behave differently: they leave the caller's pointer as it was, which "kept" proves. That
    // text is a literal, so it must not be handed to the free function.
    char** list = reinterpret_cast<char**>(1);
    EXPECT_EQ(zorv_enum_videodevice(&list), 0);
    EXPECT_EQ(list, nullptr);
    // Callers may pass the result of an empty enumeration straight on, so both free functions have
    // to accept null.
    zorv_enum_devicefreeres(0, nullptr);
    char* text = const_cast<char*>("kept");
    zorv_enum_audiodevice2(&text);
    zorv_enum_videodevice2(&text);
    EXPECT_STREQ(text, "kept");
    zorv_enum_devicefreeres2(nullptr);
}

TEST(DeviceExports, FormatTextsByteForByte) {
    std::vector<device_description> devices;
    // None of these four formats reaches the expected text. The export looks a device up again by
    // its name, and the later "Cam" answers for this one too.
    devices.push_back(video_device(L"Cam", {make_video_type(MEDIASUBTYPE_YUY2, 640, 480, fps30),
                                            make_video_type(MEDIASUBTYPE_YUY2, 640, 480, 666666),
                                            make_video_type(MEDIASUBTYPE_RGB24, 640, 480, fps30),
                                            make_video_type(MEDIASUBTYPE_I420, 320, 240, fps30)}));
    device_description two_pins = video_device(L"Two", {make_video_type(MEDIASUBTYPE_YUY2, 640, 480, fps30)});
    dshow::pin_description second;
    second.name = L"Second";
    // The first format repeats that of the other pin. The expected text has 640X480:YUY2 once, so
    // duplicates are dropped across the pins of a device, not just within one pin.
    second.caps = {make_video_type(MEDIASUBTYPE_YUY2, 640, 480, fps30), make_video_type(MEDIASUBTYPE_UYVY, 160, 120, fps30)};
    two_pins.pins.push_back(std::move(second));
    devices.push_back(std::move(two_pins));
    device_description unbindable = video_device(L"Broken", {make_video_type(MEDIASUBTYPE_YUY2, 640, 480, fps30)});
    // A device that cannot be bound keeps its name in the text, followed directly by the blank
    // line, with no format lines.
    unbindable.bind_fails = true;
    devices.push_back(std::move(unbindable));
    devices.push_back(video_device(L"Cam", {make_video_type(MEDIASUBTYPE_UYVY, 176, 144, fps30)}));
    // Sample rates and channel counts are written as two separate lists without repeats, not as
    // pairs: 44100 occurs in two types but is printed once. The 8000 Hz, 8-bit type adds no
    // samplerate line.
    devices.push_back(microphone(L"Mic", {make_audio_type(8000, 1, 8), make_audio_type(44100, 2, 16),
                                          make_audio_type(44100, 1, 16), make_audio_type(48000, 2, 16)}));
    devices.push_back(card_with_two_audio_pins(L"Card"));
    dshow::scoped_device_table table(std::move(devices));
    // "Cam" twice: the name finds the later device both times.
    EXPECT_EQ(text_of(&zorv_enum_videodevice2),
              "Cam\r\nformat=176X144:UYVY\r\n\r\n"
              "Two\r\nformat=640X480:YUY2\r\nformat=160X120:UYVY\r\n\r\n"
              "Broken\r\n\r\n"
              "Cam\r\nformat=176X144:UYVY\r\n\r\n"
              "Card\r\nformat=720X576:UYVY\r\n\r\n");
    EXPECT_EQ(text_of(&zorv_enum_audiodevice2),
              "Card\r\nsamplerate=48000\r\nchannels=2\r\n\r\n"
              "Card\r\nsamplerate=48000\r\nchannels=2\r\n\r\n"
              "Mic\r\nsamplerate=44100\r\nsamplerate=48000\r\nchannels=1\r\nchannels=2\r\n\r\n");
}

TEST(DeviceExports, TheLaterOfTwoSameNamedDevicesIsBoundAndNothingLeaks) {
    std::vector<device_description> devices;
    devices.push_back(video_device(L"Cam", {make_video_type(MEDIASUBTYPE_YUY2, 640, 480, fps30)}));
    devices.push_back(video_device(L"Cam", {make_video_type(MEDIASUBTYPE_UYVY, 320, 240, fps30)}));
    dshow::scoped_device_table table(std::move(devices));
    IBaseFilter* filter = nullptr;
    {
        zorv::testing::trace_capture trace(3);
        // Without a name to select by, the call binds both devices in turn into the same pointer,
        // as the two "binded" lines show. The one bound last is what the caller gets and must
        // release.
        EXPECT_EQ(enum_system_device(CLSID_VideoInputDeviceCategory, nullptr, nullptr, &filter, nullptr), S_OK);
        EXPECT_EQ(trace.text(), "=======enum system device=======\n[Cam]\n[Cam] binded\n[Cam]\n[Cam] binded\n======over=======\n");
    }
    ASSERT_NE(filter, nullptr);
    IEnumPins* pins = nullptr;
    filter->EnumPins(&pins);
    IPin* pin = nullptr;
    pins->Next(1, &pin, nullptr);
    IAMStreamConfig* config = nullptr;
    pin->QueryInterface(IID_IAMStreamConfig, reinterpret_cast<void**>(&config));
    AM_MEDIA_TYPE* current = nullptr;
    config->GetFormat(&current);
    // UYVY belongs to the second device alone, so the current format tells which of the two equal
    // names is behind the filter.
    EXPECT_EQ(current->subtype, MEDIASUBTYPE_UYVY);
    // GetFormat hands the media type over to the caller, who has to free it. The config, pin and
    // enumerator go next, so that no reference obtained through the filter is left when its own
    // count is checked.
    dshow::media_type_delete(current);
    config->Release();
    pin->Release();
    pins->Release();
    // The earlier device's filter was released when the later one replaced it: this is the last.
    EXPECT_EQ(filter->Release(), 0u);
}

TEST(DeviceExports, EnumerationFailures) {
    std::vector<device_description> devices;
    dshow::scoped_device_table table(std::move(devices));
    zorv::testing::trace_capture trace(3);
    // An empty category is reported as S_FALSE, which is a success code: a caller testing with
    // SUCCEEDED alone would take it for a found device.
    EXPECT_EQ(enum_system_device(CLSID_VideoInputDeviceCategory, nullptr, nullptr, nullptr, nullptr), S_FALSE);
    EXPECT_EQ(trace.text(), "enum_system_device::Create IEnumMoniker Fail1\n");
    // The failure lasts until the end of the scope, so it has to come after the call that needs a
    // working enumerator. The trace goes on collecting, hence the search below instead of a
    // comparison of the whole text.
    com::scoped_creation_failure failure(CLSID_SystemDeviceEnum, E_OUTOFMEMORY);
    EXPECT_EQ(enum_system_device(CLSID_VideoInputDeviceCategory, nullptr, nullptr, nullptr, nullptr), E_OUTOFMEMORY);
    EXPECT_NE(trace.text().find("enum_system_device:Create ICreateDevEnum Fail\n"), std::string::npos);
}

TEST(DeviceExports, PropertyPages) {
    std::vector<device_description> devices;
    devices.push_back(video_device(L"Cam", {make_video_type(MEDIASUBTYPE_YUY2, 640, 480, fps30)}));
    device_description with_pages = video_device(L"Paged", {make_video_type(MEDIASUBTYPE_YUY2, 640, 480, fps30)});
    // The ids serve only as recognisable values: the test compares them, in order, with the pages
    // passed to the frame.
    with_pages.property_pages = {CLSID_FilterGraph, CLSID_CaptureGraphBuilder2};
    devices.push_back(std::move(with_pages));
    devices.push_back(microphone(L"Mic", {make_audio_type(44100, 2, 16)}));
    dshow::scoped_device_table table(std::move(devices));
    std::vector<dshow::property_frame_call> frames;
    HRESULT frame_result = S_OK;
    // The lambda holds frame_result by reference, so changing the variable later changes what the
    // next frame call returns.
    dshow::scoped_property_frame_recorder recorder([&](const dshow::property_frame_call& call) {
        frames.push_back(call);
        return frame_result;
    });
    struct row {
        const char* what;
        int (*prop)(uintptr_t, int, const char*);
        int kind;
        const char* name;
        int result;
    };
    // The two exports number their errors differently: -1000 is a wrong kind for audio but an
    // empty name for video, where a wrong kind is -1001. A name that is not found and a device
    // without pages both give -1. The last row has pages, but under the video category, so the
    // audio export must not find it.
    const row rows[] = {
        {"audio, empty name", &zorv_audiodevice_prop, 1, "", -1},
        {"audio, null name", &zorv_audiodevice_prop, 1, nullptr, -1},
        {"audio, kind 2", &zorv_audiodevice_prop, 2, "Mic", -1000},
        {"video, empty name", &zorv_videodevice_prop, 1, "", -1000},
        {"video, kind 2", &zorv_videodevice_prop, 2, "Cam", -1001},
        {"video, no such device", &zorv_videodevice_prop, 1, "Nobody", -1},
        {"video, no pages", &zorv_videodevice_prop, 1, "Cam", -1},
        {"audio, no pages", &zorv_audiodevice_prop, 1, "Mic", -1},
        {"audio, a video device's name", &zorv_audiodevice_prop, 1, "Paged", -1},
    };
    for (const row& r : rows) EXPECT_EQ(r.prop(7, r.kind, r.name), r.result) << r.what;
    EXPECT_TRUE(frames.empty());

    {
        zorv::testing::trace_capture trace(3);
        EXPECT_EQ(zorv_videodevice_prop(7, 1, "Paged"), 0);
        EXPECT_NE(trace.text().find("zorv_videodevice_prop::device=[Paged]\n"), std::string::npos);
        EXPECT_NE(trace.text().find("!selected\n"), std::string::npos);
    }
    ASSERT_EQ(frames.size(), 1u);
    // The window handle is passed through as a plain number, so 7 needs no real window behind it.
    EXPECT_EQ(frames[0].owner, reinterpret_cast<HWND>(7));
    EXPECT_EQ(frames[0].x, 30u);
    EXPECT_EQ(frames[0].y, 30u);
    EXPECT_EQ(frames[0].objects.size(), 1u);
    EXPECT_EQ(frames[0].pages, (std::vector<CLSID>{CLSID_FilterGraph, CLSID_CaptureGraphBuilder2}));
    frame_result = E_FAIL;  // a frame that was not shown is no success
    EXPECT_EQ(zorv_videodevice_prop(7, 1, "Paged"), -1);

    zorv::testing::trace_capture trace(3);
    // E_FAIL is 0x80004005, which reads as -2147467259 when printed as a signed 32-bit number.
    com::scoped_creation_failure failure(CLSID_SystemDeviceEnum, E_FAIL);
    EXPECT_EQ(zorv_audiodevice_prop(0, 1, "Mic"), -1);
    EXPECT_EQ(trace.text(), "zorv_audiodevice_prop::Create IID_ICreateDevEnum Fail, hr=-2147467259\n");
}

TEST(DeviceExports, AnUnbindableSelectedDevice) {
    std::vector<device_description> devices;
    device_description broken = video_device(L"Broken", {});
    broken.bind_fails = true;
    devices.push_back(std::move(broken));
    dshow::scoped_device_table table(std::move(devices));
    zorv::testing::trace_capture trace(3);
    // The name is found but binding fails. The result is the same -1 as for an unknown device, so
    // the trace line is what tells the two apart.
    EXPECT_EQ(zorv_videodevice_prop(0, 1, "Broken"), -1);
    EXPECT_NE(trace.text().find("zorv_videodevice_prop::Create IID_IBaseFilter Fail, hr=-2147467259\n"), std::string::npos);
}

// Before the first assign get() gives null. A later assign replaces the text, while a null
// argument leaves the previous one in place instead of clearing it.
TEST(OemText, AssignKeepsTheLastAndIgnoresNull) {
    oem_text text;
    EXPECT_EQ(text.get(), nullptr);
    text.assign(L"Caméra");
    EXPECT_STREQ(text.c_str(), "Caméra");
    text.assign(nullptr);
    EXPECT_STREQ(text.c_str(), "Caméra");
    text.assign(L"Pin");
    EXPECT_STREQ(text.c_str(), "Pin");
}

}  // namespace
}  // namespace zorv::devices
