// The list of video capture devices the scene can show: names from the multimedia library's device
// list, formats from the capture object model, descriptions from the hardware identifiers. The
// frame callback hands each device's pictures to the compositor and tells the main window when a
// device's pictures no longer reach any layer. Names are UTF-8.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "brelvantopc/core/capture_device.h"
#include "brelvantopc/core/device_path.h"
#include "platform/window/window.h"

// To the main window: wParam the device id, lParam 0. The window stops that device.
inline constexpr unsigned WM_DEVICE_UNUSED = platform::window::user_message_base + 66;  // 1090

// The capture card whose duplicate "SD" entry is dropped from the list.
inline constexpr const char* kDuplicateCardDescription = "AVerMedia C727 PCIe HD Capture Device";

// The names of the video input devices, as zorv_enum_videodevice lists them.
std::vector<std::string> ListVideoDeviceNames();

// Pellucor's media_callback for every open device: the user value is the device id.
int OnDeviceFrame(int type, void* user, int length, void* data, void* info);

struct VideoDeviceManagerSeams {
    std::function<std::vector<std::string>()> listNames = ListVideoDeviceNames;
    IPellucorVideo* pellucor = LibraryPellucor();
    std::string sysfsRoot = "/sys";
};

class CVideoDeviceManager {
public:
    // mainWindow receives WM_DEVICE_UNUSED.
    explicit CVideoDeviceManager(platform::window::handle mainWindow, VideoDeviceManagerSeams seams = {});
    ~CVideoDeviceManager();
    CVideoDeviceManager(const CVideoDeviceManager&) = delete;
    CVideoDeviceManager& operator=(const CVideoDeviceManager&) = delete;

    // Rebuilds the list: every device queried, described and the card's duplicate dropped. 0.
    // User-interface thread, while no device delivers pictures.
    int Enumerate();
    // Stops every device, then deletes them all.
    void RemoveAll();
    // Reader threads too: the list does not change while devices deliver.
    CCaptureDevice* FindById(int32_t id) const;
    // The first device of that name (exact), opened with the frame callback; null when none has it.
    CCaptureDevice* OpenDevice(const std::string& name, int frameRateSetting, bool keepAspect, int width,
                               int height);
    // The device of that id, opened the same way; null when the list has no such id.
    CCaptureDevice* OpenDeviceById(int32_t id, int frameRateSetting, bool keepAspect, int width, int height);
    // deinterlace = 1 for the devices named in the list (exact), 0 for the others.
    void SetDeinterlaceDevices(const std::vector<std::string>& names);

    const std::vector<std::unique_ptr<CCaptureDevice>>& Devices() const { return m_devices; }
    platform::window::handle MainWindow() const { return m_hMainWnd; }

    media_callback m_frameCallback = OnDeviceFrame;

private:
    void Describe(CCaptureDevice* device, const std::vector<MediaClassDevice>& present);

    std::vector<std::unique_ptr<CCaptureDevice>> m_devices;
    int32_t m_nCounter = 0;
    platform::window::handle m_hMainWnd;
    VideoDeviceManagerSeams seams_;
};

extern std::atomic<CVideoDeviceManager*> g_pVideoDeviceManager;
