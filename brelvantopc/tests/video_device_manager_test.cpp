/*
 * Exercises the path from listed capture devices to pictures in a scene layer. Enumerating builds
 * device objects with increasing ids, and opening one hands its id to the capture library as the
 * callback's user pointer. OnDeviceFrame looks the device up by that id through global pointers,
 * pushes the picture to the layers named after the device, or posts a message once no layer uses
 * it any more. Most tests put a recording fake in the library's place and use a fixed device
 * table; others run virtual cameras through the library itself or compare with command-line tools.
 */
#include "brelvantopc/core/video_device_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "brelvantopc/core/scene_compositor.h"
#include "brelvantopc/tests/device_fakes.h"
#include "brelvantopc/tests/scene_fakes.h"
#include "platform/dshow/dshow.h"
#include "platform/text/wide_text.h"
#include "tests/support/eventually.h"
#include "tests/support/peer_programs.h"

namespace {

using zorv::testing::eventually;
using zorv::testing::run_program;

constexpr uint32_t kYuy2 = ZORV_FOURCC('Y', 'U', 'Y', '2');
constexpr uint32_t kRv24 = ZORV_FOURCC('R', 'V', '2', '4');
const char* const kCard = "AVerMedia C727 PCIe HD Capture Device";

// Must stay alive across each enumeration that should see the virtual devices, since the variable
// is unset again at the end of the scope.
class virtual_devices_listed {
public:
    virtual_devices_listed() { setenv(dshow::virtual_devices_variable, "1", 1); }
    ~virtual_devices_listed() { unsetenv(dshow::virtual_devices_variable); }
};

std::vector<std::string> names_of(const CVideoDeviceManager& manager) {
    std::vector<std::string> names;
    for (const auto& d : manager.Devices()) names.push_back(d->m_strName);
    return names;
}

// Gives the first device of that name, or null. The pointer belongs to the manager's list and must
// not be kept across another Enumerate or RemoveAll.
const CCaptureDevice* named(const CVideoDeviceManager& manager, const std::string& name) {
    for (const auto& d : manager.Devices()) {
        if (d->m_strName == name) return d.get();
    }
    return nullptr;
}

// Each entry is width, height and frame duration in units of 100 ns, so 333333 stands for about 30
// pictures a second. A format the device does not have gives an empty list.
std::vector<std::vector<int>> sizes_of(const CCaptureDevice& device, const std::string& format) {
    std::vector<std::vector<int>> sizes;
    for (const CaptureFormat& f : device.m_formats) {
        if (f.name != format) continue;
        for (const ResolutionFramerate& s : f.sizes) sizes.push_back({s.width, s.height, s.avgTimePerFrame});
    }
    return sizes;
}

std::vector<std::string> format_names(const CCaptureDevice& device) {
    std::vector<std::string> names;
    for (const CaptureFormat& f : device.m_formats) names.push_back(f.name);
    return names;
}

TEST(VideoDeviceManager, EnumeratesTheVirtualDevicesWithIdsFormatsAndCrossbar) {
    virtual_devices_listed listed;
    fake_sysfs empty;
    platform::window::target main_window;
    CVideoDeviceManager manager(main_window.id(), {.sysfsRoot = empty.root()});
    ASSERT_EQ(manager.Enumerate(), 0);
    const std::vector<std::string> names = names_of(manager);
    ASSERT_GE(names.size(), 3u);
    // Only the first three names are compared, so devices listed after them do not fail the test.
    EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 3),
              (std::vector<std::string>{"Test Pattern Camera 1", "Test Pattern Camera 2", "Test Capture Card"}));
    for (size_t i = 0; i < names.size(); ++i) {
        EXPECT_EQ(manager.Devices()[i]->m_nId, static_cast<int32_t>(100 + i));
        EXPECT_EQ(manager.Devices()[i]->m_strDescription, "") << "no media-class device";
    }

    const CCaptureDevice& camera = *manager.Devices()[0];
    EXPECT_EQ(camera.m_strDevicePath, "virtual:camera1");
    EXPECT_EQ(format_names(camera), (std::vector<std::string>{"YUY2", "I420", "YV12", "RGB24"}));
    // A size is listed once for each frame duration: 320x240 appears at 333333 and 666666, about
    // 30 and 15 pictures a second.
    EXPECT_EQ(sizes_of(camera, "YUY2"), (std::vector<std::vector<int>>{{160, 120, 333333},
                                                                     {176, 144, 333333},
                                                                     {320, 240, 333333},
                                                                     {320, 240, 666666},
                                                                     {352, 288, 333333},
                                                                     {640, 480, 333333},
                                                                     {640, 480, 666666},
                                                                     {800, 600, 666666},
                                                                     {1280, 720, 1000000},
                                                                     {1920, 1080, 2000000}}));
    EXPECT_EQ(sizes_of(camera, "RGB24"), (std::vector<std::vector<int>>{{320, 240, 333333}, {640, 480, 333333}}));
    // A value of -1 ends the list of inputs, so in the first place it means the device has none to
    // choose from.
    EXPECT_EQ(camera.m_inputTypes[0], -1);

    const CCaptureDevice& card = *manager.Devices()[2];
    // A subtype outside the table keeps its entry under a fallback name, which is compared letter
    // for letter.
    EXPECT_EQ(format_names(card), (std::vector<std::string>{"UYVY", "YUY2", "UNKNOWNTPYE"})) << "HDYC is not a table subtype";
    EXPECT_EQ(sizes_of(card, "YUY2"), (std::vector<std::vector<int>>{{640, 480, 333333}, {720, 480, 333667}, {720, 576, 400000}}));
    EXPECT_EQ(std::vector<int>(card.m_inputTypes, card.m_inputTypes + 3),
              (std::vector<int>{PhysConn_Video_Composite, PhysConn_Video_SVideo, -1}));

    // A new enumeration takes new identifiers.
    ASSERT_EQ(manager.Enumerate(), 0);
    // Numbering goes on instead of starting over: with three devices the first run uses 100 to
    // 102, the second starts at 103 and the capture card becomes 105. An old id therefore finds
    // nothing rather than a different device.
    EXPECT_EQ(manager.Devices()[0]->m_nId, static_cast<int32_t>(100 + names.size()));
    EXPECT_EQ(manager.FindById(100), nullptr);
    EXPECT_EQ(manager.FindById(static_cast<int32_t>(100 + names.size() + 2))->m_strName, "Test Capture Card");
}

TEST(VideoDeviceManager, VirtualPathsCarryNoIdentifiersSoTheFirstMediaDeviceDescribesThem) {
    virtual_devices_listed listed;
    fake_sysfs sysfs;
    // The order matters: with no identifiers in the virtual paths, all three devices take the
    // description of video0, and video1 is never used.
    sysfs.add_pci("video0", kCard, "0000:03:00.0", "0x1461", "0x0054", "0x1461", "0x0054", "0x01");
    sysfs.add_bare("video1", "Dummy video device");
    platform::window::target main_window;
    CVideoDeviceManager manager(main_window.id(), {.sysfsRoot = sysfs.root()});
    manager.Enumerate();
    ASSERT_NE(named(manager, "Test Capture Card"), nullptr) << "no name with SD: nothing dropped";
    for (const char* name : {"Test Pattern Camera 1", "Test Pattern Camera 2", "Test Capture Card"}) {
        EXPECT_EQ(named(manager, name)->m_strDescription, kCard) << name;
    }
}

// The device names of the registry's table, as the multimedia library would list them.
std::vector<std::string> table_names() {
    std::vector<std::string> names;
    for (const auto& entry : dshow::list_devices(CLSID_VideoInputDeviceCategory)) {
        names.push_back(platform::narrow(entry.friendly_name));
    }
    return names;
}

// Builds a device with one pin that offers 640x480 and 1280x720, the sizes the opening tests ask
// for.
dshow::device_description table_camera(const std::wstring& name, const std::wstring& path,
                                       REFGUID subtype = MEDIASUBTYPE_YUY2) {
    dshow::device_description d;
    d.friendly_name = name;
    d.device_path = path;
    dshow::pin_description pin;
    pin.caps.push_back(dshow::make_video_type(subtype, 640, 480, 333333));
    pin.caps.push_back(dshow::make_video_type(subtype, 1280, 720, 333333));
    d.pins.push_back(pin);
    return d;
}

// The identifiers in this path agree with the ones the drop test gives its PCI card: vendor 1461,
// device 0054, subsystem 00541461 (device before vendor) and revision 01.
const wchar_t* const kCardPath = L"\\\\?\\pci#ven_1461&dev_0054&subsys_00541461&rev_01#4&2a6e8c1&0&00e0#{65e8773d}";

// An entry goes only when its name contains "SD" and its description is the card's. Dropped
// entries still use up their ids: the second and sixth take 101 and 105 with them, which leaves
// 100, 102, 103, 104 and 106.
TEST(VideoDeviceManager, DropsTheCardsSdEntryByItsDescription) {
    fake_sysfs sysfs;
    // The webcam has to come first. Paths without identifiers fall back to the first media device,
    // so with the card in this place "Webcam SD" would get the card's description and be dropped.
    sysfs.add_usb("video0", "UVC Camera", "1-1", "046d", "0825", "HD Webcam C270", "0");
    sysfs.add_pci("video1", kCard, "0000:03:00.0", "0x1461", "0x0054", "0x1461", "0x0054", "0x01");
    sysfs.add_pci("video2", "Other card", "0000:04:00.0", "0x14f1", "0x8852", "0x0070", "0x2259", "0x04");
    dshow::scoped_device_table table({
        table_camera(L"C727 HD", kCardPath),
        table_camera(L"C727 SD", kCardPath),
        table_camera(L"Webcam SD", L"\\\\?\\usb#vid_046d&pid_0825&mi_00#6&1d2b9c4&0&0000#{65e8773d}"),
        table_camera(L"Card SD", L"\\\\?\\pci#ven_1461&dev_0099&subsys_00991461&rev_01#5&1#{65e8773d}"),
        table_camera(L"C727 sd node", L"/dev/video1"),
        table_camera(L"C727 SD node", L"/dev/video1"),
        table_camera(L"Other SD node", L"/dev/video2"),
    });
    recording_pellucor pellucor;
    platform::window::target main_window;
    CVideoDeviceManager manager(main_window.id(), {table_names, &pellucor, sysfs.root()});
    manager.Enumerate();
    EXPECT_EQ(names_of(manager),
              (std::vector<std::string>{"C727 HD", "Webcam SD", "Card SD", "C727 sd node", "Other SD node"}));
    struct row {
        const char* name;
        int id;
        const char* description;
    };
    const row rows[] = {
        {"C727 HD", 100, kCard},
        {"Webcam SD", 102, "HD Webcam C270"},  // no identifiers in a USB path: the first device
        {"Card SD", 103, ""},                  // no device has its identifiers
        {"C727 sd node", 104, kCard},          // "SD" is matched with its case
        {"Other SD node", 106, "Other card"},
    };
    for (const row& r : rows) {
        const CCaptureDevice* device = named(manager, r.name);
        ASSERT_NE(device, nullptr) << r.name;
        EXPECT_EQ(device->m_nId, r.id) << r.name;
        EXPECT_EQ(device->m_strDescription, r.description) << r.name;
        EXPECT_FALSE(device->m_formats.empty()) << r.name;
    }
    EXPECT_TRUE(pellucor.take().empty()) << "nothing was open";
}

// Only its address is of interest: the opening test compares it with the callback that reaches the
// library.
int count_frames(int, void*, int, void*, void*) { return 0; }

TEST(VideoDeviceManager, OpensByNameOrIdAndSetsDeinterlaceByExactName) {
    // Ids follow the table: the two "Cam" entries get 100 and 101, "cam" 102 and "Card" 103.
    dshow::scoped_device_table table({table_camera(L"Cam", L"a"), table_camera(L"Cam", L"b"), table_camera(L"cam", L"c"),
                                      table_camera(L"Card", L"d", MEDIASUBTYPE_UYVY)});
    recording_pellucor pellucor;
    platform::window::target main_window;
    CVideoDeviceManager manager(main_window.id(), {table_names, &pellucor, "/nonexistent"});
    // Set before any device is opened, because the callback is handed over in the open call.
    manager.m_frameCallback = count_frames;
    manager.Enumerate();
    ASSERT_EQ(names_of(manager).size(), 4u);

    CCaptureDevice* first = manager.OpenDevice("Cam", 25, true, 1280, 720);
    ASSERT_EQ(first, manager.FindById(100)) << "the first of that name";
    auto calls = pellucor.take();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].name, "Cam");
    EXPECT_EQ(calls[0].width, 1280);
    EXPECT_EQ(calls[0].callback, &count_frames);
    // The user value is the id itself cast to a pointer, not an address. The callback has to look
    // the device up, so a device that is gone is simply not found.
    EXPECT_EQ(calls[0].user, reinterpret_cast<void*>(100));
    EXPECT_EQ(manager.OpenDevice("Cam", 25, true, 1280, 720), first);
    EXPECT_TRUE(pellucor.take().empty()) << "open with the same choice";
    EXPECT_EQ(manager.OpenDevice("CAM", 25, true, 1280, 720), nullptr) << "names compare exactly";
    EXPECT_EQ(manager.OpenDevice("Nobody", 25, true, 1280, 720), nullptr);

    // The second "Cam" is reachable by its id.
    CCaptureDevice* second = manager.OpenDeviceById(101, 25, true, 640, 480);
    ASSERT_EQ(second, manager.FindById(101));
    calls = pellucor.take();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].user, reinterpret_cast<void*>(101));
    EXPECT_EQ(calls[0].width, 640);
    EXPECT_EQ(manager.OpenDeviceById(99, 25, true, 640, 480), nullptr);
    EXPECT_EQ(manager.FindById(104), nullptr);

    // Both devices named "Cam" are flagged. "Card " with its trailing blank does not match "Card",
    // nor does "Cam" match "cam".
    manager.SetDeinterlaceDevices({"Cam", "Card ", "Nobody"});
    std::vector<int> flags;
    for (const auto& d : manager.Devices()) flags.push_back(d->m_bDeinterlace.load());
    EXPECT_EQ(flags, (std::vector<int>{1, 1, 0, 0}));
    // A new list replaces the old one, so devices it does not name lose their flag.
    manager.SetDeinterlaceDevices({"Card"});
    flags.clear();
    for (const auto& d : manager.Devices()) flags.push_back(d->m_bDeinterlace.load());
    EXPECT_EQ(flags, (std::vector<int>{0, 0, 0, 1}));
}

TEST(VideoDeviceManager, RemoveAllStopsEveryDeviceBeforeDeletingAny) {
    dshow::scoped_device_table table({table_camera(L"A", L"a"), table_camera(L"B", L"b"), table_camera(L"C", L"c")});
    recording_pellucor pellucor;
    platform::window::target main_window;
    CVideoDeviceManager manager(main_window.id(), {table_names, &pellucor, "/nonexistent"});
    manager.Enumerate();
    for (int id : {100, 101, 102}) manager.OpenDeviceById(id, 25, true, 640, 480);
    // Throws away the calls recorded while opening, so that only the stops are left to compare.
    pellucor.take();
    // While a device stops, another device's reader thread may still look its own device up.
    std::vector<std::string> seen_while_stopping;
    // Runs inside each stop and looks up all three ids, which makes nine names for three stops.
    // Deleting each device straight after its own stop would put "gone" in the second round.
    pellucor.on_stop = [&](VideoDevice*) {
        for (int id : {100, 101, 102}) {
            const CCaptureDevice* d = manager.FindById(id);
            seen_while_stopping.push_back(d != nullptr ? d->m_strName : "gone");
        }
    };
    manager.RemoveAll();
    EXPECT_EQ(pellucor.take_kinds(), (std::vector<std::string>{"stop", "stop", "stop"}));
    EXPECT_EQ(seen_while_stopping, (std::vector<std::string>{"A", "B", "C", "A", "B", "C", "A", "B", "C"}));
    EXPECT_TRUE(manager.Devices().empty());
    // The hook refers to local variables that are destroyed before the manager is, so it must not
    // be left in place for the manager's destructor.
    pellucor.on_stop = nullptr;
}

// A capture-device layer that notes what reaches it.
struct noting_layer : CBaseLayer {
    // Pictures may arrive on a device's reader thread while the test reads the counters, hence the
    // lock. A null picture is counted too but leaves the noted size and format as they were.
    void PushFrame(const av_picture* picture) override {
        std::lock_guard<std::mutex> hold(lock);
        ++pushed;
        // Kept only to compare addresses; the picture still belongs to the caller and must not be
        // read through this pointer later.
        last = picture;
        if (picture != nullptr) {
            width = picture->width;
            height = picture->height;
            fourcc = picture->fourcc;
        }
    }
    int pushes() {
        std::lock_guard<std::mutex> hold(lock);
        return pushed;
    }
    std::mutex lock;
    int pushed = 0;
    const av_picture* last = nullptr;
    int width = 0, height = 0;
    uint32_t fourcc = 0;
};

struct noting_factory : test_factory {
    // Other kinds of layer go to the base factory. The list holds plain pointers for the test to
    // look at, while the layer itself is handed to the caller.
    CBaseLayer* MakeLayer(int kind, const std::wstring& name, intptr_t p1, intptr_t p2, uint32_t fourcc) override {
        if (kind != LAYER_KIND_DEVICE) return test_factory::MakeLayer(kind, name, p1, p2, fourcc);
        auto* layer = new noting_layer;
        layer->name = name;
        layers.push_back(layer);
        return layer;
    }
    std::vector<noting_layer*> layers;
};

// The main window, the compositor and the manager as the frame callback finds them.
struct device_scene {
    explicit device_scene(VideoDeviceManagerSeams seams)
        : compositor(main_window.id(), nullptr, &factory), manager(main_window.id(), std::move(seams)) {
        compositor.Init(320, 240, 0);
        g_pSceneCompositor = &compositor;
        g_pVideoDeviceManager = &manager;
    }
    ~device_scene() {
        // Stops the devices while the global pointers are still set, since a callback that is
        // running may be using them.
        manager.RemoveAll();
        g_pVideoDeviceManager = nullptr;
        g_pSceneCompositor = nullptr;
    }
    noting_layer* add_layer(const std::wstring& name) {
        // Read before the layer is added: a count taken afterwards could already include the
        // message, and the wait would then never end in success.
        const uint64_t handled = compositor.HandledMessages();
        LayerNode* node = compositor.AddLayer(LAYER_KIND_DEVICE, name, 64, 48);
        EXPECT_NE(node, nullptr);
        EXPECT_TRUE(eventually([&] { return compositor.HandledMessages() > handled; }));
        nodes.push_back(node);
        return factory.layers.back();
    }
    void delete_layers() {
        const uint64_t handled = compositor.HandledMessages();
        for (LayerNode* node : nodes) compositor.DeleteLayer(node);
        // Waits for one handled message per deleted layer. The lists are cleared only afterwards,
        // and layer pointers obtained earlier must not be used from then on.
        EXPECT_TRUE(eventually([&] { return compositor.HandledMessages() >= handled + nodes.size(); }));
        nodes.clear();
        factory.layers.clear();
    }

    platform::window::target main_window;
    noting_factory factory;
    CSceneCompositor compositor;
    CVideoDeviceManager manager;
    std::vector<LayerNode*> nodes;
};

struct picture_deleter {
    // Two steps, because release_av_picture leaves the structure itself allocated and free then
    // returns it.
    void operator()(av_picture* p) const {
        release_av_picture(p);
        std::free(p);
    }
};

// Calls the callback directly on this thread, so its effects can be checked as soon as it returns.
// The steps build on each other: whether a device counts as unused depends on what its earlier
// pictures reached.
TEST(OnDeviceFrame, Table) {
    dshow::scoped_device_table table({table_camera(L"Cam", L"a"), table_camera(L"Other", L"b")});
    recording_pellucor pellucor;
    device_scene s({table_names, &pellucor, "/nonexistent"});
    s.manager.Enumerate();
    ASSERT_NE(s.manager.OpenDevice("Cam", 25, true, 640, 480), nullptr);
    std::unique_ptr<av_picture, picture_deleter> picture(create_av_picture(64, 48, kYuy2));
    av_picture* data = picture.get();
    void* const cam = reinterpret_cast<void*>(100);
    using posts = std::vector<platform::window::posted_message>;
    const posts none;
    const posts unused{{WM_DEVICE_UNUSED, 100, 0}};

    EXPECT_EQ(OnDeviceFrame(2, cam, 0, data, nullptr), 0);
    EXPECT_EQ(s.main_window.take_all(), none) << "no layer has taken a picture since the open yet";

    noting_layer* layer = s.add_layer(L"Cam");
    // A second layer with another device's name shows that pictures go by name: it must end with
    // no pushes at all.
    noting_layer* other = s.add_layer(L"Other");
    struct row {
        const char* what;
        int type;
        void* user;
        bool lock_held;
        int pushes;
        posts expected;
    };
    const row rows[] = {
        {"audio type", 1, cam, false, 0, none},
        {"user 0", 2, nullptr, false, 0, none},
        {"unknown id", 2, reinterpret_cast<void*>(99), false, 0, none},
        {"reaches the layer", 2, cam, false, 1, none},
        {"compositor busy", 2, cam, true, 0, none},
    };
    for (const row& r : rows) {
        const int before = layer->pushes();
        // This thread holds the write lock during the call, so the callback may only try for the
        // lock; waiting would hang here. The picture is dropped, and a busy compositor is not
        // mistaken for a device without layers.
        if (r.lock_held) s.compositor.ListLock().WriteLock();
        EXPECT_EQ(OnDeviceFrame(r.type, r.user, 0, data, nullptr), 0) << r.what;
        if (r.lock_held) s.compositor.ListLock().Unlock();
        EXPECT_EQ(layer->pushes() - before, r.pushes) << r.what;
        EXPECT_EQ(s.main_window.take_all(), r.expected) << r.what;
    }
    EXPECT_EQ(layer->last, data) << "not de-interlaced: the picture itself";
    EXPECT_EQ(other->pushes(), 0);

    // Every layer of the device deleted: told once.
    s.delete_layers();
    EXPECT_EQ(OnDeviceFrame(2, cam, 0, data, nullptr), 0);
    EXPECT_EQ(s.main_window.take_all(), unused);
    // The first picture without a layer has used up the notice, so the next one posts nothing.
    EXPECT_EQ(OnDeviceFrame(2, cam, 0, data, nullptr), 0);
    EXPECT_EQ(s.main_window.take_all(), none);

    // A layer again, then none: told again.
    layer = s.add_layer(L"Cam");
    // This picture has to reach the new layer, which is what allows a second notice after the
    // deletion.
    OnDeviceFrame(2, cam, 0, data, nullptr);
    s.delete_layers();
    OnDeviceFrame(2, cam, 0, data, nullptr);
    EXPECT_EQ(s.main_window.take_all(), unused);

    // Reopened: its pictures must reach a layer again before it can be unused.
    layer = s.add_layer(L"Cam");
    OnDeviceFrame(2, cam, 0, data, nullptr);
    // The frame rate changes from 25 to 30 because opening with the same choice does nothing. Only
    // a real reopen forgets that a layer had taken a picture.
    s.manager.OpenDevice("Cam", 30, true, 640, 480);
    s.delete_layers();
    OnDeviceFrame(2, cam, 0, data, nullptr);
    EXPECT_EQ(s.main_window.take_all(), none);

    // De-interlaced: the layer gets the device's copy.
    s.manager.SetDeinterlaceDevices({"Cam"});
    layer = s.add_layer(L"Cam");
    OnDeviceFrame(2, cam, 0, data, nullptr);
    EXPECT_EQ(layer->pushes(), 1);
    // The address shows that the layer gets the picture owned by the device, while size and format
    // stay those of the source.
    EXPECT_EQ(layer->last, s.manager.FindById(100)->m_pDeinterlaced);
    EXPECT_NE(layer->last, data);
    EXPECT_EQ(layer->width, 64);
    EXPECT_EQ(layer->fourcc, kYuy2);
}

// Counts every picture the library delivers, then hands it on.
std::atomic<int> g_delivered{0};
// The count goes up before the picture is passed on, so a count of 5 does not yet mean that the
// fifth picture has been dealt with. It is atomic because pictures arrive while the test thread
// reads it.
int counting_on_device_frame(int type, void* user, int length, void* data, void* info) {
    if (type == MEDIA_CALLBACK_CAPTURED_PICTURE) g_delivered.fetch_add(1);
    return OnDeviceFrame(type, user, length, data, info);
}

TEST(VideoDeviceManager, VirtualCameraThroughPellucorReachesItsLayerAndIsStoppedWhenUnused) {
    virtual_devices_listed listed;
    // Only the sysfs folder is replaced; device names and capture calls use the manager's
    // defaults.
    device_scene s({.sysfsRoot = "/nonexistent"});
    s.manager.m_frameCallback = counting_on_device_frame;
    s.manager.Enumerate();
    g_delivered = 0;
    CCaptureDevice* camera = s.manager.OpenDevice("Test Pattern Camera 1", 25, true, 320, 240);
    ASSERT_NE(camera, nullptr);
    ASSERT_TRUE(camera->IsOpen());
    EXPECT_EQ(camera->m_nFormatCode, kYuy2);
    // 25 pictures a second were asked for, but at this size the camera offers durations 333333 and
    // 666666. The first one is taken: 10000000 / 333333 = 30.00003.
    EXPECT_NEAR(camera->m_dFrameRate, 30.00003, 1e-6);

    // Pictures before the layer exists do not make the device unused.
    ASSERT_TRUE(eventually([] { return g_delivered.load() >= 5; }));
    EXPECT_EQ(s.main_window.take_all().size(), 0u);

    noting_layer* layer = s.add_layer(L"Test Pattern Camera 1");
    ASSERT_TRUE(eventually([&] { return layer->pushes() >= 3; }));
    {
        // The camera is still running and may push during these checks, so the fields are read
        // under the layer's lock.
        std::lock_guard<std::mutex> hold(layer->lock);
        EXPECT_EQ(layer->width, 320);
        EXPECT_EQ(layer->height, 240);
        EXPECT_EQ(layer->fourcc, kYuy2);
    }
    s.delete_layers();
    const auto message = s.main_window.wait(std::chrono::milliseconds(5000));
    ASSERT_TRUE(message.has_value());
    EXPECT_EQ(*message, (platform::window::posted_message{WM_DEVICE_UNUSED, camera->m_nId, 0}));
    // What the main window does with it.
    s.manager.FindById(static_cast<int32_t>(message->wparam))->Stop();
    EXPECT_FALSE(camera->IsOpen());
    EXPECT_EQ(s.main_window.take_all().size(), 0u) << "told once";
}

TEST(VideoDeviceManager, PellucorDeliversRv24BottomRowFirst) {
    virtual_devices_listed listed;
    struct first_picture {
        std::mutex lock;
        std::vector<uint8_t> bytes;
        int stride = 0;
        uint32_t fourcc = 0;
    } got;
    // A lambda without captures converts to the plain function pointer the library takes; the
    // place to store the picture travels in the user argument.
    auto keep_first = [](int type, void* user, int, void* data, void*) {
        auto* into = static_cast<first_picture*>(user);
        const auto* p = static_cast<const av_picture*>(data);
        std::lock_guard<std::mutex> hold(into->lock);
        // Only the first picture is kept, because it is compared with the first frame of a
        // separate rendering.
        if (type == MEDIA_CALLBACK_CAPTURED_PICTURE && into->bytes.empty()) {
            into->stride = p->strides[0];
            into->fourcc = p->fourcc;
            into->bytes.assign(p->planes[0], p->planes[0] + static_cast<size_t>(p->strides[0]) * p->height);
        }
        return 0;
    };
    VideoDevice* device =
        brelvanto_open_videodevice("Test Pattern Camera 1", 320, 240, 30, "RGB24", -1, 0, keep_first, &got);
    ASSERT_NE(device, nullptr);
    brelvanto_start_videodevice(device);
    ASSERT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> hold(got.lock);
        return !got.bytes.empty();
    }));
    brelvanto_stop_videodevice(device);
    // Read without the lock from here on: once bytes is filled, the callback writes nothing more.
    EXPECT_EQ(got.fourcc, kRv24);
    // Rows of exactly 960 bytes mean no padding, which the comparison with the tightly packed
    // ffmpeg output depends on.
    ASSERT_EQ(got.stride, 320 * 3);

    // The camera's own picture, top row first: its YUY2 graph rendered by ffmpeg as bgr24.
    dshow::device_format_request request;
    // Asks for the YUY2 input although RGB24 was captured, because the replacement below looks for
    // yuyv422 in the graph.
    request.fourcc = kYuy2;
    request.width = 320;
    request.height = 240;
    request.avg_time_per_frame = 333333;
    dshow::device_input input;
    ASSERT_TRUE(dshow::device_input_for(CLSID_VideoInputDeviceCategory, std::string("Test Pattern Camera 1"), request,
                                        &input));
    const std::string graph = std::regex_replace(input.url, std::regex("format=yuyv422"), "format=bgr24");
    // If the pattern were not found, the graph would stay unchanged and ffmpeg would render the
    // wrong pixel format.
    ASSERT_NE(graph, input.url);
    zorv::testing::temp_folder folder;
    ASSERT_EQ(run_program({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", graph, "-frames:v", "1", "-f", "rawvideo",
                           "-y", folder.file("top_down.raw")},
                          nullptr),
              0);
    const std::vector<uint8_t> top_down = zorv::testing::read_file(folder.file("top_down.raw"));
    ASSERT_EQ(top_down.size(), got.bytes.size());
    const size_t row = 320 * 3;
    int rows_flipped = 0, rows_straight = 0;
    for (size_t y = 0; y < 240; ++y) {
        const uint8_t* top = top_down.data() + y * row;
        // Row 0 of the rendering is compared with row 239 of the capture, row 1 with row 238, and
        // so on; each equal row adds one.
        rows_flipped += std::memcmp(got.bytes.data() + (239 - y) * row, top, row) == 0;
        rows_straight += std::memcmp(got.bytes.data() + y * row, top, row) == 0;
    }
    EXPECT_EQ(rows_flipped, 240) << "the picture's last row is the camera's top row";
    // Some rows must differ when compared straight, or the picture would be symmetrical and the
    // flipped match would prove nothing.
    EXPECT_LT(rows_straight, 240);
}

// The sizes v4l2-ctl lists for a node's pixel format ("YUYV").
std::set<std::pair<int, int>> v4l2_ctl_sizes(const std::string& node, const std::string& pixel_format) {
    std::string out;
    std::set<std::pair<int, int>> sizes;
    // A failed run gives an empty set, which the caller sees as a mismatch because it compares
    // only formats with at least one size.
    if (run_program({"v4l2-ctl", "-d", node, "--list-formats-ext"}, &out) != 0) return sizes;
    const std::regex format_line(R"(\[\d+\]: '(\w+)')");
    const std::regex size_line(R"(Size: Discrete (\d+)x(\d+))");
    std::string current;
    std::smatch m;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        // The format stays current until the next format line, so the size lines that follow are
        // credited to it.
        if (std::regex_search(line, m, format_line)) current = m[1];
        if (current == pixel_format && std::regex_search(line, m, size_line)) {
            sizes.insert({std::stoi(m[1]), std::stoi(m[2])});
        }
    }
    return sizes;
}

TEST(VideoDeviceManager, V4l2CameraFormatsAgreeWithV4l2Ctl) {
    platform::window::target main_window;
    CVideoDeviceManager manager(main_window.id());
    manager.Enumerate();
    int compared = 0;
    for (const auto& device : manager.Devices()) {
        // Searching backwards from position 0 can match only at the start, so this keeps just the
        // paths that begin with /dev/video.
        if (device->m_strDevicePath.rfind("/dev/video", 0) != 0) continue;
        // The tool uses V4L2 codes: the format called RGB24 here stores its bytes as blue, green,
        // red and is listed there as BGR3.
        for (const auto& [ours, theirs] : {std::pair{"YUY2", "YUYV"}, std::pair{"RGB24", "BGR3"}}) {
            std::set<std::pair<int, int>> listed;
            // Leaves out the frame duration, so a size offered at several rates counts once, as in
            // the tool's set.
            for (const auto& size : sizes_of(*device, ours)) listed.insert({size[0], size[1]});
            if (listed.empty()) continue;
            EXPECT_EQ(listed, v4l2_ctl_sizes(device->m_strDevicePath, theirs)) << device->m_strName << " " << ours;
            ++compared;
        }
    }
    // Without a suitable camera nothing has been compared, so the test is reported as skipped and
    // not as passed.
    if (compared == 0) GTEST_SKIP() << "no V4L2 camera with YUYV or BGR3 formats";
}

}  // namespace
