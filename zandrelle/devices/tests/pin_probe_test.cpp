/*
 * Runs the pin probe and the media type helpers against filters built from device descriptions. A
 * test describes pins by their capabilities, the types they list and the rule by which they accept
 * SetFormat, then mostly goes through select, which probes for one wanted type and notes the
 * trace, the collected types and the frame time left on the pin. The collected types still own
 * their format blocks, so a test ends by freeing them. Listing mode, pin lookup and the copy and
 * free helpers are called directly.
 */
#include "zandrelle/devices/pin_probe.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "zandrelle/base/tests/trace_capture.h"
#include "zandrelle/devices/media_types.h"

namespace zorv::devices {
namespace {

using dshow::device_description;
using dshow::make_audio_type;
using dshow::make_video_type;
using dshow::media_type;
using dshow::pin_description;

// A REFERENCE_TIME counts units of 100 ns, so 10,000,000 / 30 gives 333333 for one frame at 30 a
// second.
constexpr REFERENCE_TIME fps30 = 333333;

// The caller gets the reference and must release it. A failed creation is reported by EXPECT,
// since ASSERT can't be used in a function that returns a value.
IBaseFilter* filter_of(const device_description& device) {
    IBaseFilter* filter = nullptr;
    EXPECT_EQ(dshow::create_device_filter(device, &filter), S_OK);
    return filter;
}

pin_description video_pin(std::vector<media_type> caps, dshow::set_format_rule rule) {
    pin_description pin;
    pin.caps = std::move(caps);
    pin.set_format = rule;
    return pin;
}

struct selection {
    int count = 0;
    // Plain struct copies that share the format blocks the probe allocated. They stay valid after
    // select returns and must be freed once, with free_selection.
    std::vector<AM_MEDIA_TYPE> types;
    std::string trace;
    // Stays -1 when the pin, its stream configuration, its format or a video header can't be had,
    // which keeps that case apart from a frame time of 0.
    REFERENCE_TIME current_interval = -1;
};

// Runs the probe in selection mode and frees what it collected after noting it.
selection select(const device_description& device, AM_MEDIA_TYPE* wanted) {
    selection out;
    IBaseFilter* filter = filter_of(device);
    AM_MEDIA_TYPE matching[max_matching_types] = {};
    // Goes in as the room in the array and comes back as the number of types filled in.
    int count = max_matching_types;
    {
        zorv::testing::trace_capture trace(3);
        enum_pin_formats(filter, PINDIR_OUTPUT, wanted, matching, &count, nullptr, nullptr);
        // Copied inside the block because the trace capture ends with it.
        out.trace = trace.text();
    }
    out.count = count;
    for (int i = 0; i < count; ++i) {
        out.types.push_back(matching[i]);
    }
    // Asks the first output pin for its format after the probe, which shows what the probe really
    // set and not only what it traced.
    IPin* pin = nullptr;
    if (get_filter_pin(filter, PINDIR_OUTPUT, 0, &pin) == S_OK) {
        IAMStreamConfig* config = nullptr;
        if (pin->QueryInterface(IID_IAMStreamConfig, reinterpret_cast<void**>(&config)) == S_OK) {
            AM_MEDIA_TYPE* current = nullptr;
            if (config->GetFormat(&current) == S_OK) {
                if (const VIDEOINFOHEADER* info = video_info_of(*current)) out.current_interval = info->AvgTimePerFrame;
                // GetFormat allocates both the struct and its format block, so both are deleted
                // here, unlike the types in the array.
                DeleteMediaType(current);
            }
            config->Release();
        }
        pin->Release();
    }
    filter->Release();
    return out;
}

// Frees only the format blocks, as the structs themselves live in the vector.
void free_selection(selection& s) {
    for (AM_MEDIA_TYPE& t : s.types) FreeMediaType(t);
}

bool has(const std::string& text, const std::string& line) { return text.find(line) != std::string::npos; }

// The pin takes any format, so the wanted one is set at once and no capability is traced. The
// wanted frame time is 0, which is why the trace shows the zero-frame-time flag as 1. The probe
// also writes the image size back into the wanted type.
TEST(PinProbe, WantedFormatTakenDirectlyCollectsTheTypesOfItsSize) {
    device_description device;
    device.pins.push_back(video_pin({make_video_type(MEDIASUBTYPE_YUY2, 640, 480, fps30),
                                     make_video_type(MEDIASUBTYPE_I420, 640, 480, fps30),
                                     make_video_type(MEDIASUBTYPE_YUY2, 320, 240, fps30)},
                                    dshow::set_format_rule::any));
    media_type wanted = make_video_type(MEDIASUBTYPE_YUY2, 640, 480, 0);
    selection s = select(device, &wanted.get());
    EXPECT_TRUE(has(s.trace, "SetFormat Success\n"));
    EXPECT_FALSE(has(s.trace, "--------CAP["));
    EXPECT_TRUE(has(s.trace, "allowZeorAvgTimePerFrame=1\n"));
    EXPECT_TRUE(has(s.trace, "Pin[Capture]\n"));
    // After SetFormat the pin lists that format only.
    ASSERT_EQ(s.count, 1);
    EXPECT_EQ(s.types[0].subtype, MEDIASUBTYPE_YUY2);
    // The image size is by FOURCC: 640 x 480 x 2.
    EXPECT_EQ(wanted->lSampleSize, 614400u);
    free_selection(s);
}

// The wanted frame time of 666666 is in no capability, so this pin refuses the type as it stands.
// The probe then walks the capabilities, passes over 320 by 240 at index 0, and sets index 1 with
// that capability's own 333333.
TEST(PinProbe, ARefusedFormatFallsBackToTheCapabilityWithItsOwnFrameTime) {
    device_description device;
    device.pins.push_back(video_pin({make_video_type(MEDIASUBTYPE_YUY2, 320, 240, fps30),
                                     make_video_type(MEDIASUBTYPE_YUY2, 640, 480, fps30)},
                                    dshow::set_format_rule::capabilities));
    media_type wanted = make_video_type(MEDIASUBTYPE_YUY2, 640, 480, 666666);
    selection s = select(device, &wanted.get());
    EXPECT_FALSE(has(s.trace, "SetFormat Success"));
    EXPECT_TRUE(has(s.trace, "--------CAP[1]--------\n"));
    EXPECT_TRUE(has(s.trace, "!selected\n"));
    EXPECT_TRUE(has(s.trace, "allowZeorAvgTimePerFrame=0\n"));
    EXPECT_EQ(s.current_interval, fps30);
    ASSERT_EQ(s.count, 1);
    EXPECT_EQ(video_info_of(s.types[0])->AvgTimePerFrame, fps30);
    free_selection(s);
}

// With no capabilities and SetFormat refused, the probe can only go by the types the pin lists.
// Both have the wanted size and subtype and differ only in frame time.
TEST(PinProbe, APinWithoutCapabilitiesCountsAsUsable) {
    device_description device;
    pin_description pin = video_pin({}, dshow::set_format_rule::refuse);
    pin.media_types.push_back(make_video_type(MEDIASUBTYPE_UYVY, 640, 480, fps30));
    pin.media_types.push_back(make_video_type(MEDIASUBTYPE_UYVY, 640, 480, 0));
    pin.current = -1;
    device.pins.push_back(std::move(pin));
    media_type wanted = make_video_type(MEDIASUBTYPE_UYVY, 640, 480, fps30);
    selection s = select(device, &wanted.get());
    EXPECT_TRUE(has(s.trace, "caps=0\n"));
    EXPECT_TRUE(has(s.trace, "!selected\n"));
    // The zero-frame-time type goes only with a zero-frame-time selection.
    EXPECT_EQ(s.count, 1);
    free_selection(s);
}

TEST(PinProbe, FortyMatchingTypesFillThirtyTwoAndTheRestAreFreed) {
    device_description device;
    // No capabilities and SetFormat refused: the pin lists its own 40 types, all of the wanted size.
    pin_description pin = video_pin({}, dshow::set_format_rule::refuse);
    // Each type gets its own frame time, so the loop below can prove that the first 32 were kept
    // in the pin's order.
    for (int i = 0; i < 40; ++i) pin.media_types.push_back(make_video_type(MEDIASUBTYPE_YUY2, 160, 120, fps30 + i));
    device.pins.push_back(std::move(pin));
    media_type wanted = make_video_type(MEDIASUBTYPE_YUY2, 160, 120, fps30);
    selection s = select(device, &wanted.get());
    EXPECT_EQ(s.count, 32);
    for (int i = 0; i < s.count; ++i) EXPECT_EQ(video_info_of(s.types[i])->AvgTimePerFrame, fps30 + i);
    free_selection(s);
}

TEST(PinProbe, AnEightBitCapabilityNeverMatchesASixteenBitRequest) {
    device_description device;
    pin_description pin;
    // The two capabilities differ only in bits per sample, so nothing else can explain which one
    // is collected.
    pin.caps = {make_audio_type(44100, 2, 8), make_audio_type(44100, 2, 16)};
    device.pins.push_back(std::move(pin));
    media_type wanted = make_audio_type(44100, 2, 16);
    wanted.get().formattype = FORMAT_WaveFormatEx;
    selection s = select(device, &wanted.get());
    // SetFormat of the wanted type succeeds (it equals capability 1): only the 16-bit type is collected.
    ASSERT_EQ(s.count, 1);
    EXPECT_EQ(wave_format_of(s.types[0])->wBitsPerSample, 16);
    free_selection(s);
}

// Without a wanted type the probe selects nothing: it appends the capabilities to the vector, pin
// by pin, and count stays 0. RGB24 is included here, although the device text blocks leave it out.
TEST(PinProbe, ListingModeGivesTheCapabilitiesOfEveryOutputPin) {
    device_description device;
    device.pins.push_back(video_pin({make_video_type(MEDIASUBTYPE_YUY2, 640, 480, fps30),
                                     make_video_type(MEDIASUBTYPE_RGB24, 640, 480, fps30)},
                                    dshow::set_format_rule::capabilities));
    pin_description second = video_pin({make_video_type(MEDIASUBTYPE_UYVY, 720, 576, 400000)},
                                       dshow::set_format_rule::capabilities);
    second.name = L"Second";
    device.pins.push_back(std::move(second));
    IBaseFilter* filter = filter_of(device);
    std::vector<AM_MEDIA_TYPE*> caps;
    int count = 0;
    enum_pin_formats(filter, PINDIR_OUTPUT, nullptr, nullptr, &count, nullptr, &caps);
    ASSERT_EQ(caps.size(), 3u);
    EXPECT_EQ(caps[0]->subtype, MEDIASUBTYPE_YUY2);
    EXPECT_EQ(caps[1]->subtype, MEDIASUBTYPE_RGB24);
    EXPECT_EQ(caps[2]->subtype, MEDIASUBTYPE_UYVY);
    EXPECT_EQ(count, 0);
    // These are pointers to allocated structs, so DeleteMediaType must free the struct along with
    // its format block.
    for (AM_MEDIA_TYPE* t : caps) DeleteMediaType(t);
    // A null filter is reported by an error code of its own, not by an empty list.
    EXPECT_EQ(enum_pin_formats(nullptr, PINDIR_OUTPUT, nullptr, nullptr, &count, nullptr, &caps), E_NOINTERFACE);
    filter->Release();
}

// The index counts only pins of the asked direction: the input pin is the second on the filter but
// has index 0 among the inputs.
TEST(PinProbe, FilterPins) {
    device_description device;
    device.pins.push_back(video_pin({make_video_type(MEDIASUBTYPE_YUY2, 64, 48, fps30)}, dshow::set_format_rule::any));
    pin_description input;
    input.direction = PINDIR_INPUT;
    input.name = L"In";
    input.stream_config = false;
    device.pins.push_back(input);
    IBaseFilter* filter = filter_of(device);
    // A non-null start value makes sure that the lookup itself writes the pointer.
    IPin* pin = reinterpret_cast<IPin*>(1);
    EXPECT_EQ(get_filter_pin(filter, PINDIR_INPUT, 0, &pin), S_OK);
    PIN_INFO info{};
    pin->QueryPinInfo(&info);
    EXPECT_STREQ(info.achName, L"In");
    // QueryPinInfo hands out a reference to the owning filter, which would otherwise keep the
    // filter alive.
    com::safe_release(info.pFilter);
    pin->Release();
    // pin still holds the address released above, so the null check that follows proves that a
    // failed lookup clears it.
    EXPECT_EQ(get_filter_pin(filter, PINDIR_INPUT, 1, &pin), E_FAIL);
    EXPECT_EQ(pin, nullptr);
    EXPECT_EQ(get_filter_pin(nullptr, PINDIR_INPUT, 0, &pin), E_POINTER);
    filter->Release();
}

TEST(MediaTypes, CopyFreeAndTrace) {
    media_type source = make_video_type(MEDIASUBTYPE_YUY2, 64, 48, fps30);
    AM_MEDIA_TYPE copy{};
    EXPECT_EQ(CopyMediaType(&copy, &source.get()), S_OK);
    // The copy needs a format block of its own with equal bytes; a shared block would be freed
    // twice.
    EXPECT_NE(copy.pbFormat, source->pbFormat);
    EXPECT_EQ(std::memcmp(copy.pbFormat, source->pbFormat, copy.cbFormat), 0);
    FreeMediaType(copy);
    EXPECT_EQ(copy.pbFormat, nullptr);
    EXPECT_EQ(copy.cbFormat, 0u);
    // The result for a null target is 1, which the SUCCEEDED macro takes as success, so callers
    // have to compare with S_OK.
    EXPECT_EQ(CopyMediaType(nullptr, &source.get()), 1);
    {
        // Makes the allocation fail while in scope. The copy must then come out with no block and
        // a length of 0, not with the source's pointer.
        com::scoped_task_alloc_failure no_memory;
        EXPECT_EQ(CopyMediaType(&copy, &source.get()), E_OUTOFMEMORY);
        EXPECT_EQ(copy.pbFormat, nullptr);
        EXPECT_EQ(copy.cbFormat, 0u);
    }
    // Deleting null must simply return.
    DeleteMediaType(nullptr);
    zorv::testing::trace_capture trace(3);
    // True puts the subtype's name before the GUID, false gives the GUID alone.
    trace_subtype(MEDIASUBTYPE_YUY2, true);
    trace_subtype(MEDIASUBTYPE_YUY2, false);
    EXPECT_EQ(trace.text(), "YUY2 {32595559-0000-0010-800000AA00389B71}\n{32595559-0000-0010-800000AA00389B71}\n");
}

}  // namespace
}  // namespace zorv::devices
