// Stand-ins for what the capture-device manager meets: a sysfs tree of video4linux nodes in a
// temporary folder, and a camera library that records its calls.
#pragma once

#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "brelvantopc/core/capture_device.h"
#include "tests/support/peer_programs.h"

// A sysfs tree: class/video4linux/<node> with its name and a device link into devices/.
class fake_sysfs {
public:
    std::string root() const { return folder_.path(); }

    // A node whose device is a PCI function with these identifiers (hex texts as sysfs writes them).
    void add_pci(const std::string& node, const std::string& name, const std::string& slot, const char* vendor,
                 const char* device, const char* sub_vendor, const char* sub_device, const char* revision) {
        const auto dir = devices() / "pci0000:00" / slot;
        std::filesystem::create_directories(dir);
        write(dir / "vendor", vendor);
        write(dir / "device", device);
        write(dir / "subsystem_vendor", sub_vendor);
        write(dir / "subsystem_device", sub_device);
        write(dir / "revision", revision);
        add_node(node, name, dir);
    }

    // A node whose device is interface `interface` of a USB device with its product text.
    void add_usb(const std::string& node, const std::string& name, const std::string& port, const char* id_vendor,
                 const char* id_product, const char* product, const char* interface_number) {
        const auto usb = devices() / "pci0000:00" / "0000:00:14.0" / "usb1" / port;
        const auto interface = usb / (port + ":1." + interface_number);
        std::filesystem::create_directories(interface);
        write(usb / "idVendor", id_vendor);
        write(usb / "idProduct", id_product);
        write(usb / "product", product);
        write(interface / "bInterfaceNumber", std::string("0") + interface_number);
        add_node(node, name, interface);
    }

    // A node without a device link (a virtual driver).
    void add_bare(const std::string& node, const std::string& name) {
        const auto dir = nodes() / node;
        std::filesystem::create_directories(dir);
        write(dir / "name", name);
    }

private:
    std::filesystem::path devices() const { return std::filesystem::path(folder_.path()) / "devices"; }
    std::filesystem::path nodes() const { return std::filesystem::path(folder_.path()) / "class" / "video4linux"; }

    void add_node(const std::string& node, const std::string& name, const std::filesystem::path& device) {
        const auto dir = nodes() / node;
        std::filesystem::create_directories(dir);
        write(dir / "name", name);
        std::filesystem::create_directory_symlink(std::filesystem::relative(device, dir), dir / "device");
    }
    static void write(const std::filesystem::path& file, const std::string& text) {
        std::ofstream(file) << text << "\n";
    }

    zorv::testing::temp_folder folder_;
};

// Records every call; Open hands out distinct non-null handles unless told to fail.
class recording_pellucor : public IPellucorVideo {
public:
    struct call {
        std::string what;  // "open", "start", "stop"
        std::string name;
        int width = 0, height = 0;
        float rate = 0;
        std::string format;
        int crossbar_pin = 0, crossbar_type = 0;
        media_callback callback = nullptr;
        void* user = nullptr;
        VideoDevice* device = nullptr;
    };

    VideoDevice* Open(const char* name, int32_t width, int32_t height, float rate, const char* format, int32_t pin,
                      int32_t type, media_callback callback, void* user) override {
        std::lock_guard<std::mutex> hold(lock_);
        VideoDevice* device = fail_opens ? nullptr : reinterpret_cast<VideoDevice*>(++next_);
        calls_.push_back({"open", name, width, height, rate, format, pin, type, callback, user, device});
        return device;
    }
    void Start(VideoDevice* device) override { record("start", device); }
    void Stop(VideoDevice* device) override {
        record("stop", device);
        if (on_stop) on_stop(device);
    }

    std::vector<call> take() {
        std::lock_guard<std::mutex> hold(lock_);
        return std::exchange(calls_, {});
    }
    // "open", "start", "stop" in call order.
    std::vector<std::string> take_kinds() {
        std::vector<std::string> kinds;
        for (const call& c : take()) kinds.push_back(c.what);
        return kinds;
    }

    bool fail_opens = false;
    std::function<void(VideoDevice*)> on_stop;

private:
    void record(const char* what, VideoDevice* device) {
        std::lock_guard<std::mutex> hold(lock_);
        call c;
        c.what = what;
        c.device = device;
        calls_.push_back(c);
    }

    std::mutex lock_;
    std::vector<call> calls_;
    uintptr_t next_ = 0x1000;
};
