// Media type records as the capture object model lays them out, and an owning wrapper for them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/com/com.h"
#include "platform/dshow/guids.h"

using BYTE = uint8_t;
using WORD = uint16_t;
using LONGLONG = int64_t;
// Time in 100-nanosecond units.
using REFERENCE_TIME = int64_t;

struct RECT {
    LONG left;
    LONG top;
    LONG right;
    LONG bottom;
};

struct SIZE {
    LONG cx;
    LONG cy;
};

struct AM_MEDIA_TYPE {
    GUID majortype;
    GUID subtype;
    BOOL bFixedSizeSamples;
    BOOL bTemporalCompression;
    ULONG lSampleSize;
    GUID formattype;
    IUnknown* pUnk;    // a reference held by the record, or null
    ULONG cbFormat;
    BYTE* pbFormat;    // cbFormat bytes from CoTaskMemAlloc, or null
};

struct BITMAPINFOHEADER {
    DWORD biSize;
    LONG biWidth;
    LONG biHeight;      // positive: rows bottom-up for RGB; YUV formats are top-down either way
    WORD biPlanes;
    WORD biBitCount;
    DWORD biCompression; // BI_RGB (0) or the FOURCC
    DWORD biSizeImage;
    LONG biXPelsPerMeter;
    LONG biYPelsPerMeter;
    DWORD biClrUsed;
    DWORD biClrImportant;
};
static_assert(sizeof(BITMAPINFOHEADER) == 40, "the bitmap header is 40 bytes");

constexpr DWORD BI_RGB = 0;

struct VIDEOINFOHEADER {
    RECT rcSource;
    RECT rcTarget;
    DWORD dwBitRate;
    DWORD dwBitErrorRate;
    REFERENCE_TIME AvgTimePerFrame;
    BITMAPINFOHEADER bmiHeader;
};
static_assert(sizeof(VIDEOINFOHEADER) == 88, "the video info header is 88 bytes");

constexpr WORD WAVE_FORMAT_PCM = 1;

#pragma pack(push, 2)
struct WAVEFORMATEX {
    WORD wFormatTag;
    WORD nChannels;
    DWORD nSamplesPerSec;
    DWORD nAvgBytesPerSec;
    WORD nBlockAlign;
    WORD wBitsPerSample;
    WORD cbSize;
};
#pragma pack(pop)
static_assert(sizeof(WAVEFORMATEX) == 18, "the wave format is 18 bytes");

struct ALLOCATOR_PROPERTIES {
    LONG cBuffers;
    LONG cbBuffer;
    LONG cbAlign;
    LONG cbPrefix;
};

// The capability structure GetStreamCaps fills for a video pin.
struct VIDEO_STREAM_CONFIG_CAPS {
    GUID guid;
    ULONG VideoStandard;
    SIZE InputSize;
    SIZE MinCroppingSize;
    SIZE MaxCroppingSize;
    int CropGranularityX;
    int CropGranularityY;
    int CropAlignX;
    int CropAlignY;
    SIZE MinOutputSize;
    SIZE MaxOutputSize;
    int OutputGranularityX;
    int OutputGranularityY;
    int StretchTapsX;
    int StretchTapsY;
    int ShrinkTapsX;
    int ShrinkTapsY;
    LONGLONG MinFrameInterval;
    LONGLONG MaxFrameInterval;
    LONG MinBitsPerSecond;
    LONG MaxBitsPerSecond;
};

// The capability structure GetStreamCaps fills for an audio pin.
struct AUDIO_STREAM_CONFIG_CAPS {
    GUID guid;
    ULONG MinimumChannels;
    ULONG MaximumChannels;
    ULONG ChannelsGranularity;
    ULONG MinimumBitsPerSample;
    ULONG MaximumBitsPerSample;
    ULONG BitsPerSampleGranularity;
    ULONG MinimumSampleFrequency;
    ULONG MaximumSampleFrequency;
    ULONG SampleFrequencyGranularity;
};

namespace dshow {

// The platform's own copy and free of a media type record (the capture Parts keep their own).
// Copy: 0, or E_OUTOFMEMORY with no format block when the task allocator refuses.
HRESULT media_type_copy(AM_MEDIA_TYPE* dst, const AM_MEDIA_TYPE* src);
// Frees the format block and the pUnk reference; the record stays.
void media_type_free(AM_MEDIA_TYPE* mt);
// A task-memory copy of the record and its block (the caller frees both); null when out of memory.
AM_MEDIA_TYPE* media_type_create_copy(const AM_MEDIA_TYPE* src);
// Frees the block, then the record itself (from CoTaskMemAlloc); null is fine.
void media_type_delete(AM_MEDIA_TYPE* mt);

// The video info header of a type, or null unless the format type is FORMAT_VideoInfo and the block
// holds one.
const VIDEOINFOHEADER* video_info(const AM_MEDIA_TYPE& mt);
VIDEOINFOHEADER* video_info(AM_MEDIA_TYPE& mt);
// The wave format of a type, or null unless the format type is FORMAT_WaveFormatEx and the block holds
// at least its 16 leading bytes.
const WAVEFORMATEX* wave_format(const AM_MEDIA_TYPE& mt);

// Bytes of one picture: by FOURCC (12-bit planar 4:2:0, 16-bit packed 4:2:2, RGB rows padded to four
// bytes), height taken as its absolute value. 0 for compressed or unknown subtypes.
uint32_t image_size(REFGUID subtype, LONG width, LONG height);
// Bits per pixel of a subtype: 12, 16, 24, 32; 0 for compressed or unknown ones.
WORD bit_count(REFGUID subtype);

// Equal records: major type, subtype, format type and format block; for video the sizes and frame
// interval, ignoring the bitrate fields and the rectangles.
bool same_format(const AM_MEDIA_TYPE& a, const AM_MEDIA_TYPE& b);

// An owning media type: copies its block on copy, frees it on destruction.
class media_type {
public:
    media_type();
    explicit media_type(const AM_MEDIA_TYPE& mt);
    media_type(const media_type& other);
    media_type& operator=(const media_type& other);
    media_type(media_type&& other) noexcept;
    media_type& operator=(media_type&& other) noexcept;
    ~media_type();

    const AM_MEDIA_TYPE& get() const { return mt_; }
    AM_MEDIA_TYPE& get() { return mt_; }
    const AM_MEDIA_TYPE* operator->() const { return &mt_; }

private:
    AM_MEDIA_TYPE mt_;
};

// A FORMAT_VideoInfo type: the image size and bit count by subtype, biHeight as given (negative:
// top-down), frame interval in 100 ns.
media_type make_video_type(REFGUID subtype, LONG width, LONG height, REFERENCE_TIME avg_time_per_frame);
// A FORMAT_WaveFormatEx PCM type.
media_type make_audio_type(DWORD samples_per_sec, WORD channels, WORD bits_per_sample);

}  // namespace dshow
