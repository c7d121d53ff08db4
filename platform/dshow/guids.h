// The published identifiers of the capture object model: classes, categories, interfaces, media
// major types, subtypes and format types.
#pragma once

#include <cstdint>

#include "platform/com/com.h"

// Classes and device categories.
extern const CLSID CLSID_SystemDeviceEnum;
extern const CLSID CLSID_VideoInputDeviceCategory;
extern const CLSID CLSID_AudioInputDeviceCategory;
extern const CLSID CLSID_CaptureGraphBuilder2;
extern const CLSID CLSID_FilterGraph;

// Interfaces.
extern const IID IID_IPersist;
extern const IID IID_IMediaFilter;
extern const IID IID_IBaseFilter;
extern const IID IID_IPin;
extern const IID IID_IEnumPins;
extern const IID IID_IEnumMediaTypes;
extern const IID IID_IEnumFilters;
extern const IID IID_IReferenceClock;
extern const IID IID_IMediaSample;
extern const IID IID_IMemAllocator;
extern const IID IID_IMemInputPin;
extern const IID IID_IFilterGraph;
extern const IID IID_IGraphBuilder;
extern const IID IID_IMediaControl;
extern const IID IID_ICaptureGraphBuilder2;
extern const IID IID_IAMStreamConfig;
extern const IID IID_IAMBufferNegotiation;
extern const IID IID_IAMCrossbar;
extern const IID IID_IKsPropertySet;
extern const IID IID_ISpecifyPropertyPages;
extern const IID IID_ICreateDevEnum;
extern const IID IID_IEnumMoniker;
extern const IID IID_IMoniker;
extern const IID IID_IBindCtx;

// Major types.
extern const GUID MEDIATYPE_Video;
extern const GUID MEDIATYPE_Audio;

// Subtypes. The FOURCC ones are {XXXXXXXX-0000-0010-8000-00AA00389B71}.
extern const GUID MEDIASUBTYPE_YUY2;
extern const GUID MEDIASUBTYPE_UYVY;
extern const GUID MEDIASUBTYPE_HDYC;
extern const GUID MEDIASUBTYPE_I420;
extern const GUID MEDIASUBTYPE_IYUV;
extern const GUID MEDIASUBTYPE_YV12;
extern const GUID MEDIASUBTYPE_NV12;
extern const GUID MEDIASUBTYPE_MJPG;
extern const GUID MEDIASUBTYPE_RGB24;
extern const GUID MEDIASUBTYPE_RGB32;
extern const GUID MEDIASUBTYPE_RGB565;
extern const GUID MEDIASUBTYPE_RGB555;
extern const GUID MEDIASUBTYPE_PCM;

// Format types.
extern const GUID FORMAT_None;
extern const GUID FORMAT_VideoInfo;
extern const GUID FORMAT_VideoInfo2;
extern const GUID FORMAT_WaveFormatEx;

// Pin categories, read through IKsPropertySet under AMPROPSETID_Pin.
extern const GUID AMPROPSETID_Pin;
constexpr uint32_t AMPROPERTY_PIN_CATEGORY = 0;
constexpr uint32_t AMPROPERTY_PIN_MEDIUM = 1;
extern const GUID PIN_CATEGORY_CAPTURE;
extern const GUID PIN_CATEGORY_PREVIEW;
extern const GUID PIN_CATEGORY_ANALOGVIDEOIN;
extern const GUID PIN_CATEGORY_VBI;

// Look-up directions of ICaptureGraphBuilder2::FindInterface.
extern const GUID LOOK_UPSTREAM_ONLY;
extern const GUID LOOK_DOWNSTREAM_ONLY;

namespace dshow {

// Four characters as a 32-bit value, the first in the lowest byte.
constexpr uint32_t make_fourcc(char a, char b, char c, char d) {
    return static_cast<uint32_t>(static_cast<uint8_t>(a)) | static_cast<uint32_t>(static_cast<uint8_t>(b)) << 8 |
           static_cast<uint32_t>(static_cast<uint8_t>(c)) << 16 | static_cast<uint32_t>(static_cast<uint8_t>(d)) << 24;
}

// The FOURCC subtype {fourcc-0000-0010-8000-00AA00389B71}.
GUID fourcc_subtype(uint32_t fourcc);
// True when the subtype has the FOURCC form (any first word).
bool is_fourcc_subtype(REFGUID subtype);
// The FOURCC a subtype stands for: its first word for the FOURCC form, 'RV24' / 'RV32' / 'RV16' /
// 'RV15' for the RGB subtypes, 0 otherwise.
uint32_t subtype_fourcc(REFGUID subtype);
// The subtype a FOURCC names ('RV24' gives MEDIASUBTYPE_RGB24 and so on; others the FOURCC form).
GUID subtype_for_fourcc(uint32_t fourcc);

}  // namespace dshow
