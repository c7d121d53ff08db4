/*
 * Checks how a capture device is found, queried, given a size and frame rate, opened, stopped and
 * used to de-interlace pictures, with described devices in place of hardware. The query tests put
 * descriptions into a scoped table that must be alive while QueryCaps fills m_formats,
 * m_inputTypes and the device path. The choice, rate and most open tests set m_formats directly
 * instead. The open tests hand the device a recording_pellucor and take its logged calls after
 * each step, which also clears the log, so the steps within a test depend on their order.
 */
#include "brelvantopc/core/capture_device.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "brelvantopc/tests/device_fakes.h"
#include "platform/dshow/dshow.h"

namespace {

constexpr uint32_t kYuy2 = ZORV_FOURCC('Y', 'U', 'Y', '2');
// The code differs from the name here: the subtype table pairs the name RGB24 with RV24. Formats
// are looked up by code, and the picture tests use the same codes as fourccs.
constexpr uint32_t kRv24 = ZORV_FOURCC('R', 'V', '2', '4');

// One capability of a fake camera. The interval is in units of 100 ns, so 333333 is about 30
// frames a second and 400000 is exactly 25.
struct mode {
    const GUID* subtype;
    LONG width;
    LONG height;
    REFERENCE_TIME interval;
};

dshow::device_description camera(const std::wstring& name, std::initializer_list<mode> modes) {
    dshow::device_description d;
    d.friendly_name = name;
    // The path ends in the name, so the path a query reports tells which device of the table was
    // opened.
    d.device_path = L"\\\\?\\usb#vid_046d&pid_0825&mi_00#" + name;
    dshow::pin_description pin;
    // Capabilities keep the listed order, which the query test relies on when two sizes have the
    // same area.
    for (const mode& m : modes) pin.caps.push_back(dshow::make_video_type(*m.subtype, m.width, m.height, m.interval));
    d.pins.push_back(pin);
    return d;
}

// Plain integers compare and print in gtest without help from the format types. Each entry is
// width, height, interval, in the device's own order.
std::vector<std::vector<int>> sizes_of(const CaptureFormat& format) {
    std::vector<std::vector<int>> sizes;
    for (const ResolutionFramerate& s : format.sizes) sizes.push_back({s.width, s.height, s.avgTimePerFrame});
    return sizes;
}

TEST(CaptureDeviceSubtypes, EveryTableEntryAndTheUnknownOnes) {
    struct row {
        GUID subtype;
        const char* name;
        uint32_t code;
    };
    // Name and code are separate columns because they often differ: RGB565 goes with RV16, ARGB32
    // with RGBA and MPEG1Packet with mp1v. A lookup that built one from the other would fail here.
    const row rows[] = {
        {{0xE436EB78, 0x524F, 0x11CE, {0x9F, 0x53, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70}}, "RGB1", ZORV_FOURCC('R', 'G', 'B', '1')},
        {{0xE436EB79, 0x524F, 0x11CE, {0x9F, 0x53, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70}}, "RGB4", ZORV_FOURCC('R', 'G', 'B', '4')},
        {{0xE436EB7A, 0x524F, 0x11CE, {0x9F, 0x53, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70}}, "RGB8", ZORV_FOURCC('R', 'G', 'B', '8')},
        {MEDIASUBTYPE_RGB565, "RGB565", ZORV_FOURCC('R', 'V', '1', '6')},
        {MEDIASUBTYPE_RGB555, "RGB555", ZORV_FOURCC('R', 'V', '1', '5')},
        {MEDIASUBTYPE_RGB24, "RGB24", kRv24},
        {MEDIASUBTYPE_RGB32, "RGB32", ZORV_FOURCC('R', 'V', '3', '2')},
        {{0x773C9AC0, 0x3274, 0x11D0, {0xB7, 0x24, 0x00, 0xAA, 0x00, 0x6C, 0x1A, 0x01}}, "ARGB32", ZORV_FOURCC('R', 'G', 'B', 'A')},
        {dshow::fourcc_subtype(ZORV_FOURCC('A', 'Y', 'U', 'V')), "AYUV", ZORV_FOURCC('A', 'Y', 'U', 'V')},
        {MEDIASUBTYPE_UYVY, "UYVY", ZORV_FOURCC('U', 'Y', 'V', 'Y')},
        {dshow::fourcc_subtype(ZORV_FOURCC('Y', '4', '1', '1')), "Y411", ZORV_FOURCC('Y', '4', '1', '1')},
        {dshow::fourcc_subtype(ZORV_FOURCC('Y', '4', '1', 'P')), "Y41P", ZORV_FOURCC('Y', '4', '1', 'P')},
        {dshow::fourcc_subtype(ZORV_FOURCC('Y', '2', '1', '1')), "Y211", ZORV_FOURCC('Y', '2', '1', '1')},
        {MEDIASUBTYPE_YUY2, "YUY2", kYuy2},
        {dshow::fourcc_subtype(ZORV_FOURCC('Y', 'V', 'Y', 'U')), "YVYU", ZORV_FOURCC('Y', 'V', 'Y', 'U')},
        {dshow::fourcc_subtype(ZORV_FOURCC('Y', 'U', 'Y', 'V')), "YUYV", ZORV_FOURCC('Y', 'U', 'Y', 'V')},
        {dshow::fourcc_subtype(ZORV_FOURCC('I', 'F', '0', '9')), "IF09", ZORV_FOURCC('I', 'F', '0', '9')},
        {MEDIASUBTYPE_IYUV, "IYUV", ZORV_FOURCC('I', 'Y', 'U', 'V')},
        {MEDIASUBTYPE_YV12, "YV12", ZORV_FOURCC('Y', 'V', '1', '2')},
        {dshow::fourcc_subtype(ZORV_FOURCC('Y', 'V', 'U', '9')), "YVU9", ZORV_FOURCC('Y', 'V', 'U', '9')},
        {dshow::fourcc_subtype(ZORV_FOURCC('m', 'p', '1', 'v')), "MPEG1Packet", ZORV_FOURCC('m', 'p', '1', 'v')},
        {dshow::fourcc_subtype(ZORV_FOURCC('d', 'v', 's', 'l')), "dvsl", ZORV_FOURCC('d', 'v', 's', 'l')},
        {dshow::fourcc_subtype(ZORV_FOURCC('d', 'v', 's', 'd')), "dvsd", ZORV_FOURCC('d', 'v', 's', 'd')},
        {dshow::fourcc_subtype(ZORV_FOURCC('d', 'v', 'h', 'd')), "dvhd", ZORV_FOURCC('d', 'v', 'h', 'd')},
        {MEDIASUBTYPE_I420, "I420", ZORV_FOURCC('I', '4', '2', '0')},
    };
    for (const row& r : rows) {
        const SubtypeName found = LookupSubtype(r.subtype);
        EXPECT_STREQ(found.name, r.name);
        EXPECT_EQ(found.code, r.code) << r.name;
        // Keeps the unknown code distinct from the table's codes, so a caller can test for it
        // alone.
        EXPECT_NE(found.code, kUnknownSubtypeCode) << r.name;
    }
    // MJPG and NV12 are real formats that cameras offer, yet they get the same answer as
    // GUID_NULL. The query test builds on this when both land in one format entry.
    for (const GUID& unknown : {MEDIASUBTYPE_MJPG, MEDIASUBTYPE_NV12, MEDIASUBTYPE_HDYC, GUID_NULL}) {
        EXPECT_STREQ(LookupSubtype(unknown).name, "UNKNOWNTPYE");
        EXPECT_EQ(LookupSubtype(unknown).code, kUnknownSubtypeCode);
    }
}

TEST(CaptureDeviceQuery, FormatsBySubtypeWithSizesInAreaOrderDuplicatesKept) {
    // The other camera comes first and offers just RGB24, so taking the first device instead of
    // matching the name would show up in the formats.
    dshow::scoped_device_table table({camera(L"Other Camera", {{&MEDIASUBTYPE_RGB24, 64, 48, 333333}}),
                                      camera(L"USB Camera", {{&MEDIASUBTYPE_YUY2, 1280, 720, 333333},
                                                             {&MEDIASUBTYPE_YUY2, 640, 480, 333333},
                                                             {&MEDIASUBTYPE_MJPG, 1920, 1080, 333333},
                                                             {&MEDIASUBTYPE_YUY2, 640, 480, 666666},
                                                             {&MEDIASUBTYPE_YUY2, 480, 640, 400000},
                                                             {&MEDIASUBTYPE_YUY2, 160, 120, 333333},
                                                             {&MEDIASUBTYPE_NV12, 320, 240, 333333},
                                                             {&MEDIASUBTYPE_YUY2, 320, -240, 333333}})});
    CCaptureDevice device("usb camera", 100);  // the query ignores case
    ASSERT_TRUE(device.QueryCaps());
    // Eight capabilities become two formats: five YUY2 sizes, two of unknown subtype, and one
    // dropped for its negative height. The formats stand in the order their subtypes first appear.
    ASSERT_EQ(device.m_formats.size(), 2u) << "MJPG and NV12 share the unknown format";
    EXPECT_EQ(device.m_formats[0].name, "YUY2");
    EXPECT_EQ(device.m_formats[0].code, kYuy2);
    // Equal areas stay in listed order; a negative height is not a size.
    EXPECT_EQ(sizes_of(device.m_formats[0]), (std::vector<std::vector<int>>{{160, 120, 333333},
                                                                          {640, 480, 333333},
                                                                          {640, 480, 666666},
                                                                          {480, 640, 400000},
                                                                          {1280, 720, 333333}}));
    EXPECT_EQ(device.m_formats[1].name, "UNKNOWNTPYE");
    EXPECT_EQ(device.m_formats[1].code, kUnknownSubtypeCode);
    // Sorting spans the merged subtypes: NV12's 320 x 240 comes before MJPG's 1920 x 1080, though
    // MJPG was listed first.
    EXPECT_EQ(sizes_of(device.m_formats[1]), (std::vector<std::vector<int>>{{320, 240, 333333}, {1920, 1080, 333333}}));
    EXPECT_EQ(device.m_strDevicePath, "\\\\?\\usb#vid_046d&pid_0825&mi_00#USB Camera");
    // The filter name keeps the spelling the device was created with, while the path comes from
    // the device that was found.
    EXPECT_EQ(device.m_strFilterName, L"usb camera");
    EXPECT_EQ(device.m_inputTypes[0], -1) << "no crossbar";

    // A second query replaces the formats.
    ASSERT_TRUE(device.QueryCaps());
    // Appending instead of replacing would leave ten YUY2 sizes after the second query.
    EXPECT_EQ(device.m_formats.size(), 2u);
    EXPECT_EQ(device.m_formats[0].sizes.size(), 5u);

    CCaptureDevice missing("No Such Camera", 101);
    EXPECT_FALSE(missing.QueryCaps());
    EXPECT_TRUE(missing.m_formats.empty());
    EXPECT_TRUE(missing.m_strDevicePath.empty());
}

TEST(CaptureDeviceQuery, PreviewPinWhenTheCapturePinHasNoStreamConfigAndLongNamesCut) {
    const std::wstring long_name(130, L'c');
    dshow::device_description d = camera(long_name, {{&MEDIASUBTYPE_RGB24, 64, 48, 333333}});
    // Without a stream configuration the capture pin's RGB24 size cannot be read, so a YUY2 result
    // shows that the preview pin was used.
    d.pins[0].stream_config = false;
    dshow::pin_description preview;
    preview.name = L"Preview";
    preview.category = PIN_CATEGORY_PREVIEW;
    preview.caps.push_back(dshow::make_video_type(MEDIASUBTYPE_YUY2, 320, 240, 333333));
    d.pins.push_back(preview);
    dshow::scoped_device_table table({d});
    // The full 130 characters still find the device, although the filter name kept afterwards is
    // cut to 119.
    CCaptureDevice device(std::string(130, 'c'), 100);
    ASSERT_TRUE(device.QueryCaps());
    ASSERT_EQ(device.m_formats.size(), 1u);
    EXPECT_EQ(device.m_formats[0].name, "YUY2");
    EXPECT_EQ(device.m_strFilterName, std::wstring(119, L'c')) << "119 characters and the terminator";
}

TEST(CaptureDeviceQuery, CrossbarVideoInputTypesOnceEach) {
    dshow::device_description d = camera(L"Card", {{&MEDIASUBTYPE_UYVY, 720, 576, 400000}});
    dshow::pin_description analog;
    analog.name = L"Analog Video In";
    analog.direction = PINDIR_INPUT;
    analog.category = PIN_CATEGORY_ANALOGVIDEOIN;
    analog.stream_config = analog.buffer_negotiation = false;
    d.pins.push_back(analog);
    dshow::crossbar_description x;
    // Nine inputs yield four types. The second composite input adds nothing, and the tuner, audio
    // line, USB and AUX inputs do not appear in the result, which follows the order of the inputs.
    x.inputs = {{PhysConn_Video_Tuner, -1},     {PhysConn_Video_Composite, -1}, {PhysConn_Video_SVideo, -1},
                {PhysConn_Video_Composite, -1}, {PhysConn_Audio_Line, -1},      {PhysConn_Video_1394, -1},
                {PhysConn_Video_USB, -1},       {PhysConn_Video_SCSI, -1},      {PhysConn_Video_AUX, -1}};
    x.outputs = {{PhysConn_Video_VideoDecoder, -1}};
    x.routes = {1};
    d.crossbars = {x};
    d.crossbar_links = {{0, 0, -1, 1}};
    dshow::scoped_device_table table({d});
    CCaptureDevice device("Card", 100);
    ASSERT_TRUE(device.QueryCaps());
    // Five entries are read to take in the -1 that ends the list after the four types.
    const std::vector<int> types(device.m_inputTypes, device.m_inputTypes + 5);
    EXPECT_EQ(types, (std::vector<int>{PhysConn_Video_Composite, PhysConn_Video_SVideo, PhysConn_Video_1394,
                                       PhysConn_Video_SCSI, -1}));
    ASSERT_TRUE(device.QueryCaps());
    EXPECT_EQ(device.m_inputTypes[4], -1) << "a second query adds no duplicates";
}

// A device whose formats a test sets directly.
std::unique_ptr<CCaptureDevice> with_formats(std::vector<CaptureFormat> formats,
                                             IPellucorVideo* pellucor = LibraryPellucor()) {
    // The name and the number 100 come back in the recorded open call, as its name and its user
    // pointer. No query runs here, so the formats are exactly those given.
    auto device = std::make_unique<CCaptureDevice>("Cam", 100, pellucor);
    device->m_formats = std::move(formats);
    return device;
}

CaptureFormat format(const char* name, uint32_t code, std::vector<ResolutionFramerate> sizes) {
    CaptureFormat f{name, code, {}};
    // Inserting one at a time gives the same area order a query produces, whatever order the test
    // lists: 640 x 480 before 320 x 240 ends up the other way round.
    for (const auto& s : sizes) f.InsertByArea(s);
    return f;
}

TEST(CaptureDeviceChooseFormat, Table) {
    const CaptureFormat yuy2_three = format("YUY2", kYuy2, {{640, 480, 333333}, {1280, 720, 333333}, {1920, 1080, 333333}});
    const CaptureFormat rgb24 = format("RGB24", kRv24, {{640, 480, 333333}, {320, 240, 333333}});
    // Rows put this unknown format first to show that a known one behind it is preferred. It is
    // chosen when nothing else is there.
    const CaptureFormat mjpg = format("UNKNOWNTPYE", kUnknownSubtypeCode, {{1920, 1080, 333333}, {1280, 720, 333333}});
    const CaptureFormat card = format("UYVY", ZORV_FOURCC('U', 'Y', 'V', 'Y'), {{1920, 1080, 333667}});
    struct row {
        const char* what;
        std::vector<CaptureFormat> formats;
        int width, height;
        bool keep_aspect;
        const char* name;
        int out_width, out_height;
    };
    // With several sizes, the smallest that covers both wanted sides wins: 1281 x 480 skips 1280 x
    // 720 for being one pixel too narrow. With one size, the wanted size is used and made even.
    // Keeping the aspect takes the height from the width: 642 * 1080 / 1920 is 361, made 360, and
    // the wanted height of 1 plays no part.
    const row rows[] = {
        {"exact size", {mjpg, yuy2_three}, 1280, 720, true, "YUY2", 1280, 720},
        {"larger than every size: the largest", {yuy2_three}, 2560, 1440, true, "YUY2", 1920, 1080},
        {"between sizes: the next larger", {yuy2_three}, 700, 400, false, "YUY2", 1280, 720},
        {"both sides must fit", {yuy2_three}, 1281, 480, false, "YUY2", 1920, 1080},
        {"RGB24 before the first", {mjpg, rgb24}, 320, 240, true, "RGB24", 320, 240},
        {"name ignores case", {mjpg, format("yuy2", kYuy2, {{320, 240, 1}, {640, 480, 1}})}, 1, 1, true, "yuy2", 320, 240},
        {"only an unknown subtype", {mjpg}, 1280, 720, true, "UNKNOWNTPYE", 1280, 720},
        {"one size, keep aspect", {card}, 1281, 720, true, "UYVY", 1280, 720},
        {"one size, stretched, made even", {card}, 1281, 719, false, "UYVY", 1280, 718},
        {"one size, keep aspect, odd result made even", {card}, 642, 1, true, "UYVY", 642, 360},
    };
    for (const row& r : rows) {
        const auto device = with_formats(r.formats);
        // ChooseFormat reads the wanted size from these and writes the chosen one back, so the
        // constant row is copied first.
        int width = r.width, height = r.height;
        uint32_t code = 0;
        std::string name;
        ASSERT_TRUE(device->ChooseFormat(&width, &height, &code, &name, r.keep_aspect)) << r.what;
        EXPECT_EQ(name, r.name) << r.what;
        EXPECT_EQ(width, r.out_width) << r.what;
        EXPECT_EQ(height, r.out_height) << r.what;
    }
    const auto none = with_formats({});
    int width = 640, height = 480;
    uint32_t code = 0;
    std::string name;
    // With no formats there is nothing to choose, which is reported by the return value.
    EXPECT_FALSE(none->ChooseFormat(&width, &height, &code, &name, true));
}

TEST(CaptureDeviceFrameRate, Table) {
    // Intervals turn into rates as 10000000 / interval: 200000 gives 50 and 666666 gives
    // 15.000015. Two heights have just an interval of 0, and 800 x 600 pairs -5 with a usable
    // value, so a plain minimum would pick the wrong one.
    const auto device = with_formats(
        {format("YUY2", kYuy2,
                {{640, 480, 400000}, {640, 480, 333333}, {1280, 720, 400000}, {1920, 1080, 0}, {800, 600, -5},
                 {800, 600, 666666}, {1024, 576, 0}}),
         format("RGB24", kRv24, {{640, 480, 200000}})});
    struct row {
        int width, height;
        uint32_t code;
        double rate;
    };
    // The rate is sought by code and height, and the result is 25 when no positive interval
    // matches. 1280 x 480 is not a listed size, yet it takes the rate of 640 x 480; a width of 0
    // gets 25 even though height 480 is listed.
    const row rows[] = {
        {640, 480, kYuy2, 30.00003},  // the smallest interval of the height
        {1280, 720, kYuy2, 25.0},
        {1280, 480, kYuy2, 30.00003},  // only the height has to match
        {1920, 1080, kYuy2, 25.0},     // an interval of 0 is no rate
        {800, 600, kYuy2, 15.000015},  // a negative one neither
        {1024, 576, kYuy2, 25.0},
        {640, 480, kRv24, 50.0},
        {320, 240, kYuy2, 25.0},   // no such size
        {640, 480, ZORV_FOURCC('U', 'Y', 'V', 'Y'), 25.0},  // no such format
        {0, 480, kYuy2, 25.0},     // no width
    };
    for (const row& r : rows) {
        EXPECT_NEAR(device->FrameRate(r.width, r.height, r.code), r.rate, 1e-6) << r.width << "x" << r.height;
    }
    EXPECT_DOUBLE_EQ(device->FrameRate(640, 480, kYuy2), 1000.0 / 33.3333);
}

// Never expected to do any work: the test compares its address with the callback the library was
// given.
int ignore_frames(int, void*, int, void*, void*) { return 0; }

TEST(CaptureDeviceOpen, OpensTheChoiceAndReopensOnlyWhenSomethingChanged) {
    recording_pellucor pellucor;
    const auto owned = with_formats(
        {format("YUY2", kYuy2, {{640, 480, 333333}, {1280, 720, 400000}}), format("RGB24", kRv24, {{640, 480, 200000}})},
        &pellucor);
    CCaptureDevice& device = *owned;
    device.m_inputTypes[0] = PhysConn_Video_Composite;

    // The 25 here is the frame-rate setting. The rate handed to the library is that of the chosen
    // size, about 30, because its interval is 333333.
    device.Open(25, true, ignore_frames, 640, 480);
    auto calls = pellucor.take();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].what, "open");
    EXPECT_EQ(calls[0].name, "Cam");
    EXPECT_EQ(calls[0].width, 640);
    EXPECT_EQ(calls[0].height, 480);
    // The expected value is narrowed to float in the same way as the recorded one, so exact
    // equality holds.
    EXPECT_EQ(calls[0].rate, static_cast<float>(1000.0 / 33.3333));
    EXPECT_EQ(calls[0].format, "YUY2");
    EXPECT_EQ(calls[0].crossbar_pin, -1);
    EXPECT_EQ(calls[0].crossbar_type, PhysConn_Video_Composite);
    EXPECT_EQ(calls[0].callback, &ignore_frames);
    // The device's number travels as the user pointer, so no object is pointed to and it must not
    // be dereferenced.
    EXPECT_EQ(calls[0].user, reinterpret_cast<void*>(100));
    EXPECT_EQ(calls[1].what, "start");
    EXPECT_EQ(calls[1].device, calls[0].device);
    EXPECT_TRUE(device.IsOpen());
    EXPECT_EQ(device.m_nCrossbarType, PhysConn_Video_Composite);
    EXPECT_NEAR(device.m_dFrameRate, 30.00003, 1e-6);

    // 600 × 400 chooses 640 × 480 too: the same choice, no restart.
    device.Open(25, true, ignore_frames, 600, 400);
    EXPECT_TRUE(pellucor.take().empty());

    using kinds = std::vector<std::string>;
    device.Open(25, true, ignore_frames, 1280, 720);  // size
    EXPECT_EQ(pellucor.take_kinds(), (kinds{"stop", "open", "start"}));
    // The chosen size runs at 25 frames a second under either setting, so the restart comes from
    // the changed setting itself, not from a new rate.
    device.Open(30, true, ignore_frames, 1280, 720);  // frame-rate setting
    EXPECT_EQ(pellucor.take_kinds(), (kinds{"stop", "open", "start"}));
    device.m_inputTypes[0] = PhysConn_Video_SVideo;  // crossbar type
    device.Open(30, true, ignore_frames, 1280, 720);
    calls = pellucor.take();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[1].crossbar_type, PhysConn_Video_SVideo);
    // Leaves RGB24 with its single size of 640 x 480. Wanting 1280 x 720 then gives 1280 * 480 /
    // 640 = 960 lines, and with no size of that height the rate falls back to 25, not to the
    // setting of 30.
    device.m_formats.erase(device.m_formats.begin());  // format: RGB24 now
    device.Open(30, true, ignore_frames, 1280, 720);
    calls = pellucor.take();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[1].format, "RGB24");
    EXPECT_EQ(calls[1].width, 1280) << "one size: the wanted width";
    EXPECT_EQ(calls[1].height, 960) << "in the size's aspect";
    EXPECT_EQ(calls[1].rate, 25.0f) << "no size of that height";

    device.Stop();
    EXPECT_EQ(pellucor.take_kinds(), (kinds{"stop"}));
    EXPECT_FALSE(device.IsOpen());
    // Stopping a closed device makes no library call, so Stop may be repeated.
    device.Stop();
    EXPECT_TRUE(pellucor.take().empty());
}

TEST(CaptureDeviceOpen, FailedOpenLeavesItClosedAndNoFormatsOpenNothing) {
    // Declared before the device so that it is destroyed after it: the device is still open at the
    // end of the test and calls stop on this object from its destructor.
    recording_pellucor pellucor;
    const auto owned = with_formats({format("YUY2", kYuy2, {{640, 480, 333333}})}, &pellucor);
    CCaptureDevice& device = *owned;
    pellucor.fail_opens = true;
    device.Open(25, true, ignore_frames, 640, 480);
    // A failed open is followed by neither start nor stop, as there is no running device to act
    // on.
    EXPECT_EQ(pellucor.take_kinds(), std::vector<std::string>{"open"});
    EXPECT_FALSE(device.IsOpen());
    pellucor.fail_opens = false;
    // The same arguments as the failed call. If the failure had been remembered as the current
    // choice, this would count as unchanged and open nothing.
    device.Open(25, true, ignore_frames, 640, 480);
    EXPECT_EQ(pellucor.take_kinds(), (std::vector<std::string>{"open", "start"})) << "closed: opened again";

    // With an empty table the name cannot be found, so the device stays without formats.
    dshow::scoped_device_table table({});
    CCaptureDevice nothing("Gone", 101, &pellucor);
    nothing.Open(25, true, ignore_frames, 640, 480);
    EXPECT_TRUE(pellucor.take().empty());
    EXPECT_FALSE(nothing.IsOpen());
}

TEST(CaptureDeviceOpen, DestructionStops) {
    recording_pellucor pellucor;
    {
        const auto device = with_formats({format("YUY2", kYuy2, {{640, 480, 333333}})}, &pellucor);
        device->Open(25, true, ignore_frames, 640, 480);
        // Clears the open and start calls, leaving the destructor's stop as the one call to find
        // after the block.
        pellucor.take();
    }
    EXPECT_EQ(pellucor.take_kinds(), std::vector<std::string>{"stop"});
}

struct picture_deleter {
    void operator()(av_picture* p) const {
        // The picture's contents are released first, while the structure that points to them is
        // still valid; the structure itself is then freed separately.
        release_av_picture(p);
        std::free(p);
    }
};
using picture_ptr = std::unique_ptr<av_picture, picture_deleter>;

picture_ptr striped(int width, int height, uint32_t fourcc) {
    picture_ptr p(create_av_picture(width, height, fourcc));
    for (int y = 0; y < height; ++y) {
        std::memset(p->planes[0] + static_cast<ptrdiff_t>(y) * p->strides[0], (y % 2) != 0 ? 200 : 40,
                    static_cast<size_t>(p->strides[0]));
    }
    return p;
}

TEST(CaptureDeviceCopyFrame, DeinterlacedCopyOnlyWhenSet) {
    CCaptureDevice device("Cam", 100);
    EXPECT_EQ(device.CopyFrame(nullptr), nullptr);
    picture_ptr picture = striped(64, 32, kYuy2);
    // With de-interlacing off the caller's own picture comes back, so the result lives no longer
    // than the input.
    EXPECT_EQ(device.CopyFrame(picture.get()), picture.get());

    device.m_bDeinterlace = 1;
    EXPECT_EQ(device.CopyFrame(nullptr), nullptr);
    // What the library's de-interlacer makes of the same picture.
    picture_ptr expected = striped(64, 32, kYuy2);
    picture_ptr work(create_av_picture(64, 32, kYuy2));
    // The blended picture lands in work, which is the reference for the device's copy below.
    ASSERT_EQ(zorv_miscopera(ZORV_MISC_PICTURE, ZORV_MISC_PICTURE_DEINTERLACE, 0, expected.get(), work.get()), 0);

    // Held as a plain pointer because the device keeps this picture and hands it out again;
    // wrapping it in picture_ptr would free it under the device.
    av_picture* copy = device.CopyFrame(picture.get());
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy, picture.get());
    EXPECT_EQ(copy->width, 64);
    EXPECT_EQ(copy->height, 32);
    EXPECT_EQ(copy->fourcc, kYuy2);
    EXPECT_EQ(std::memcmp(copy->planes[0], work->planes[0], static_cast<size_t>(work->strides[0]) * 32), 0);
    // Guards against a reference that was itself just a copy: the result must differ from the
    // untouched stripes.
    picture_ptr stripes = striped(64, 32, kYuy2);
    EXPECT_NE(std::memcmp(copy->planes[0], stripes->planes[0], static_cast<size_t>(work->strides[0]) * 32), 0)
        << "the lines are blended";

    picture_ptr again = striped(64, 32, kYuy2);
    EXPECT_EQ(device.CopyFrame(again.get()), copy) << "kept while the picture's form stays";
    // A new width needs a new picture, so the earlier pointer is not used from here on.
    picture_ptr larger = striped(128, 32, kYuy2);
    av_picture* remade = device.CopyFrame(larger.get());
    ASSERT_NE(remade, nullptr);
    EXPECT_EQ(remade->width, 128);
    // Same size as the last picture and a different fourcc, which shows that the pixel format
    // counts as part of the form as well.
    picture_ptr rgb = striped(128, 32, kRv24);
    EXPECT_EQ(device.CopyFrame(rgb.get())->fourcc, kRv24);
}

}  // namespace
