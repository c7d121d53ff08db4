// One video capture device (camera or capture card): its formats, sizes and frame rates as the
// capture object model lists them, the crossbar's input types, the choice of a format for a wanted
// size, and the open through the camera library. Names are UTF-8.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "pellucor.h"
#include "platform/com/com.h"
#include "zorv.h"

struct ResolutionFramerate {
    int32_t width = 0;
    int32_t height = 0;
    int32_t avgTimePerFrame = 0;  // 100 ns units
};

// One subtype a device offers, with its sizes in ascending order of width x height.
struct CaptureFormat {
    std::string name;
    uint32_t code = 0;
    std::vector<ResolutionFramerate> sizes;

    // Before the first size of larger area, after equal ones (duplicates stay).
    void InsertByArea(const ResolutionFramerate& size);
};

// The name and code of a video subtype in the subtype table; "UNKNOWNTPYE" and kUnknownSubtypeCode
// for a subtype that is not in it.
struct SubtypeName {
    const char* name;
    uint32_t code;
};
inline constexpr uint32_t kUnknownSubtypeCode = 0;
SubtypeName LookupSubtype(const GUID& subtype);

// The camera library's video calls; tests put a recording fake in its place.
class IPellucorVideo {
public:
    virtual ~IPellucorVideo() = default;
    virtual VideoDevice* Open(const char* name, int32_t width, int32_t height, float frameRate,
                              const char* pixelFormat, int32_t crossbarPin, int32_t crossbarType,
                              media_callback callback, void* user) = 0;
    virtual void Start(VideoDevice* device) = 0;
    virtual void Stop(VideoDevice* device) = 0;
};
// libpellucor.so's exports.
IPellucorVideo* LibraryPellucor();

inline constexpr int kCrossbarSlots = 25;
inline constexpr size_t kFilterNameChars = 120;

class CCaptureDevice {
public:
    CCaptureDevice(std::string name, int32_t id, IPellucorVideo* pellucor = LibraryPellucor());
    // Stops the device.
    ~CCaptureDevice();
    CCaptureDevice(const CCaptureDevice&) = delete;
    CCaptureDevice& operator=(const CCaptureDevice&) = delete;

    // Rebuilds the formats, the device path and the crossbar's input types from the device of this
    // name (case-insensitive). False when no such device or no stream configuration was found.
    bool QueryCaps();
    // YUY2, else RGB24, else the first format, and a size for the wanted one (made even). False
    // without formats.
    bool ChooseFormat(int* width, int* height, uint32_t* code, std::string* formatName, bool keepAspect) const;
    // Frames per second of the smallest positive frame interval among the format's sizes of that
    // height; 25.0 when there is none.
    double FrameRate(int width, int height, uint32_t code) const;
    // Opens and starts the device in the chosen format, unless it is open with the same choice.
    void Open(int frameRateSetting, bool keepAspect, media_callback callback, int width, int height);
    // Stops and closes the device; nothing when it is closed.
    void Stop();
    bool IsOpen() const { return m_hDevice != nullptr; }
    // The picture to show: itself, or its de-interlaced copy when the device is set to de-interlace.
    // Reader thread only.
    av_picture* CopyFrame(av_picture* picture);

    // Frame delivery (reader thread): a dispatch that reached count layers. True when the device
    // has become unused: no layer took the picture although one took an earlier picture since the
    // last open. Reported once until a layer takes a picture again.
    bool NoteDispatch(int count);

    const std::string m_strName;
    const std::wstring m_strWideName;  // for the compositor's dispatch by name
    std::string m_strDescription;
    std::string m_strDevicePath;
    const int32_t m_nId;
    VideoDevice* m_hDevice = nullptr;
    uint32_t m_nFormatCode = 0;
    int32_t m_nWidth = 0;
    int32_t m_nHeight = 0;
    int32_t m_nFrameRateSetting = 0;
    double m_dFrameRate = 0;
    std::vector<CaptureFormat> m_formats;
    std::wstring m_strFilterName;
    int32_t m_inputTypes[kCrossbarSlots];
    int32_t m_nCrossbarType = -1;
    av_picture* m_pDeinterlaced = nullptr;
    std::atomic<uint8_t> m_bDeinterlace{0};

private:
    const CaptureFormat* FindFormat(uint32_t code) const;
    void AddInputType(int32_t physicalType);

    IPellucorVideo* pellucor_;
    std::atomic<bool> reachedLayer_{false};
};
