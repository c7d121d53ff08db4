/*
 * Keeps the list of capture devices and routes their pictures. Enumerate builds the list and the
 * two open calls give a device the frame callback, which later finds that device by id through the
 * global manager pointer and passes its picture to the compositor under the device's wide name.
 * The callback walks the list without a lock, so devices are stopped before they leave it.
 */
#include "brelvantopc/core/video_device_manager.h"

#include <algorithm>

#include "brelvantopc/core/device_path.h"
#include "brelvantopc/core/scene_compositor.h"

std::atomic<CVideoDeviceManager*> g_pVideoDeviceManager{nullptr};

namespace {

constexpr int32_t kFirstDeviceId = 100;

bool IsDroppedDuplicate(const CCaptureDevice& device) {
    // Both conditions must hold, so the card's other entries stay, as does a device for which no
    // description was found.
    return device.m_strDescription == kDuplicateCardDescription && device.m_strName.find("SD") != std::string::npos;
}

}  // namespace

std::vector<std::string> ListVideoDeviceNames() {
    char** list = nullptr;
    const int count = zorv_enum_videodevice(&list);
    std::vector<std::string> names;
    for (int i = 0; i < count && list != nullptr; ++i) {
        if (list[i] != nullptr) {
            names.emplace_back(list[i]);
        }
    }
    // The names were copied into strings above, so the library's list can go back to it here.
    zorv_enum_devicefreeres(count, list);
    return names;
}

int OnDeviceFrame(int type, void* user, int /*length*/, void* data, void* /*info*/) {
    if (type != MEDIA_CALLBACK_CAPTURED_PICTURE || user == nullptr) {
        return 0;
    }
    CVideoDeviceManager* manager = g_pVideoDeviceManager.load();
    CSceneCompositor* compositor = g_pSceneCompositor;
    if (manager == nullptr || compositor == nullptr) {
        return 0;
    }
    // The user value is the id itself, not a pointer, so an id that is no longer listed ends in a
    // failed lookup instead of a dangling access.
    const auto id = static_cast<int32_t>(reinterpret_cast<intptr_t>(user));
    CCaptureDevice* device = manager->FindById(id);
    if (device == nullptr) {
        return 0;
    }
    const av_picture* picture = device->CopyFrame(static_cast<av_picture*>(data));
    if (picture == nullptr) {
        return 0;
    }
    const int reached = compositor->DispatchDeviceFrame(device->m_strWideName, picture);
    if (device->NoteDispatch(reached)) {
        platform::window::post_message(manager->MainWindow(), WM_DEVICE_UNUSED, id, 0);
    }
    return 0;
}

CVideoDeviceManager::CVideoDeviceManager(platform::window::handle mainWindow, VideoDeviceManagerSeams seams)
    : m_hMainWnd(mainWindow), seams_(std::move(seams)) {}

CVideoDeviceManager::~CVideoDeviceManager() { RemoveAll(); }

int CVideoDeviceManager::Enumerate() {
    const std::vector<std::string> names = seams_.listNames();
    RemoveAll();
    for (const std::string& name : names) {
        // The counter is not reset between calls, so ids are not reused: three devices get 100 to
        // 102, and the next enumeration starts at 103.
        m_devices.push_back(std::make_unique<CCaptureDevice>(name, kFirstDeviceId + m_nCounter, seams_.pellucor));
        ++m_nCounter;
    }
    const std::vector<MediaClassDevice> present = ListMediaClassDevices(seams_.sysfsRoot);
    for (const auto& device : m_devices) {
        Describe(device.get(), present);
    }
    // This runs after Describe because the test needs the description. Each duplicate is stopped
    // before erase_if destroys it.
    for (auto& device : m_devices) {
        if (IsDroppedDuplicate(*device)) {
            device->Stop();
        }
    }
    std::erase_if(m_devices, [](const std::unique_ptr<CCaptureDevice>& d) { return IsDroppedDuplicate(*d); });
    return 0;
}

void CVideoDeviceManager::Describe(CCaptureDevice* device, const std::vector<MediaClassDevice>& present) {
    if (device->m_strDevicePath.empty()) {
        device->QueryCaps();
    }
    // QueryCaps may have filled in the path; without one there is nothing to match, and the
    // description stays as it was.
    if (device->m_strDevicePath.empty()) {
        return;
    }
    const std::string path = DeviceInterfacePath(seams_.sysfsRoot, device->m_strDevicePath);
    for (const MediaClassDevice& candidate : present) {
        if (MatchDevicePath(path, candidate.instanceId)) {
            device->m_strDescription = candidate.description;
            return;
        }
    }
}

void CVideoDeviceManager::RemoveAll() {
    // All devices are stopped before any is destroyed, since a frame callback could still be
    // looking through the list.
    for (auto& device : m_devices) {
        device->Stop();
    }
    m_devices.clear();
}

CCaptureDevice* CVideoDeviceManager::FindById(int32_t id) const {
    for (const auto& device : m_devices) {
        if (device->m_nId == id) {
            return device.get();
        }
    }
    return nullptr;
}

CCaptureDevice* CVideoDeviceManager::OpenDevice(const std::string& name, int frameRateSetting, bool keepAspect,
                                                int width, int height) {
    for (const auto& device : m_devices) {
        if (device->m_strName == name) {
            // A non-null result means the name was found; it does not tell whether opening
            // succeeded.
            device->Open(frameRateSetting, keepAspect, m_frameCallback, width, height);
            return device.get();
        }
    }
    return nullptr;
}

CCaptureDevice* CVideoDeviceManager::OpenDeviceById(int32_t id, int frameRateSetting, bool keepAspect, int width,
                                                    int height) {
    CCaptureDevice* device = FindById(id);
    if (device != nullptr) {
        device->Open(frameRateSetting, keepAspect, m_frameCallback, width, height);
    }
    return device;
}

void CVideoDeviceManager::SetDeinterlaceDevices(const std::vector<std::string>& names) {
    // Devices missing from the names are set to 0, so each call replaces the earlier choice for
    // the devices now listed.
    for (const auto& device : m_devices) {
        const bool listed = std::find(names.begin(), names.end(), device->m_strName) != names.end();
        device->m_bDeinterlace.store(listed ? 1 : 0);
    }
}
