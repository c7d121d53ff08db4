/*
 * Copies, frees, compares and builds media type records. A record owns its format block, taken
 * from the task allocator, and one reference on pUnk; the free functions keep that rule for raw
 * records, and the media_type wrapper applies it through its constructors, assignments and
 * destructor. The readers video_info and wave_format check the format type and block length before
 * casting, and same_format relies on them to choose how to compare. The two make functions fill a
 * zeroed wrapper and attach the block last.
 */
#include "platform/dshow/media_types.h"

#include <cstring>

namespace dshow {

HRESULT media_type_copy(AM_MEDIA_TYPE* dst, const AM_MEDIA_TYPE* src) {
    if (!dst || !src) return E_POINTER;
    *dst = *src;
    // The struct assignment has just copied src's block pointer, so it is cleared before anything
    // can fail; otherwise both records would free the same block.
    dst->pbFormat = nullptr;
    if (src->cbFormat && src->pbFormat) {
        dst->pbFormat = static_cast<BYTE*>(CoTaskMemAlloc(src->cbFormat));
        if (!dst->pbFormat) {
            dst->cbFormat = 0;
            // No reference has been added yet, so the copied pUnk is dropped; a later
            // media_type_free on dst then releases nothing it doesn't own.
            dst->pUnk = nullptr;
            return E_OUTOFMEMORY;
        }
        std::memcpy(dst->pbFormat, src->pbFormat, src->cbFormat);
    } else {
        // A length without a block, or a block without a length, becomes an empty format in the
        // copy.
        dst->cbFormat = 0;
    }
    if (dst->pUnk) dst->pUnk->AddRef();
    return S_OK;
}

void media_type_free(AM_MEDIA_TYPE* mt) {
    if (!mt) return;
    if (mt->pbFormat) CoTaskMemFree(mt->pbFormat);
    // Clearing the fields as they are freed makes a second call on the same record do nothing.
    mt->pbFormat = nullptr;
    mt->cbFormat = 0;
    if (mt->pUnk) mt->pUnk->Release();
    mt->pUnk = nullptr;
}

AM_MEDIA_TYPE* media_type_create_copy(const AM_MEDIA_TYPE* src) {
    auto* mt = static_cast<AM_MEDIA_TYPE*>(CoTaskMemAlloc(sizeof(AM_MEDIA_TYPE)));
    if (!mt) return nullptr;
    // A null src also ends here, because media_type_copy refuses it, and the caller gets null.
    if (FAILED(media_type_copy(mt, src))) {
        CoTaskMemFree(mt);
        return nullptr;
    }
    return mt;
}

void media_type_delete(AM_MEDIA_TYPE* mt) {
    if (!mt) return;
    media_type_free(mt);
    CoTaskMemFree(mt);
}

const VIDEOINFOHEADER* video_info(const AM_MEDIA_TYPE& mt) {
    // A longer block passes too, since extra bytes may follow the header.
    if (mt.formattype != FORMAT_VideoInfo || !mt.pbFormat || mt.cbFormat < sizeof(VIDEOINFOHEADER)) return nullptr;
    return reinterpret_cast<const VIDEOINFOHEADER*>(mt.pbFormat);
}

VIDEOINFOHEADER* video_info(AM_MEDIA_TYPE& mt) {
    return const_cast<VIDEOINFOHEADER*>(video_info(static_cast<const AM_MEDIA_TYPE&>(mt)));
}

const WAVEFORMATEX* wave_format(const AM_MEDIA_TYPE& mt) {
    // 16 bytes is the structure without cbSize, so a caller may read cbSize only after checking
    // that cbFormat covers it.
    if (mt.formattype != FORMAT_WaveFormatEx || !mt.pbFormat || mt.cbFormat < 16) return nullptr;
    return reinterpret_cast<const WAVEFORMATEX*>(mt.pbFormat);
}

WORD bit_count(REFGUID subtype) {
    if (subtype == MEDIASUBTYPE_I420 || subtype == MEDIASUBTYPE_IYUV || subtype == MEDIASUBTYPE_YV12 ||
        subtype == MEDIASUBTYPE_NV12)
        return 12;
    if (subtype == MEDIASUBTYPE_YUY2 || subtype == MEDIASUBTYPE_UYVY || subtype == MEDIASUBTYPE_HDYC ||
        subtype == MEDIASUBTYPE_RGB565 || subtype == MEDIASUBTYPE_RGB555)
        return 16;
    if (subtype == MEDIASUBTYPE_RGB24) return 24;
    if (subtype == MEDIASUBTYPE_RGB32) return 32;
    return 0;
}

uint32_t image_size(REFGUID subtype, LONG width, LONG height) {
    // The value is widened before it is negated, because the lowest LONG has no positive
    // counterpart in 32 bits.
    const uint64_t w = static_cast<uint64_t>(width < 0 ? -static_cast<int64_t>(width) : width);
    const uint64_t h = static_cast<uint64_t>(height < 0 ? -static_cast<int64_t>(height) : height);
    const WORD bits = bit_count(subtype);
    if (bits == 0) return 0;
    // Each chroma plane rounds its halves up: 5x3 gives 15 luma bytes plus 2 * (3 * 2), 27 in all.
    if (bits == 12) return static_cast<uint32_t>(w * h + 2 * (((w + 1) / 2) * ((h + 1) / 2)));
    const bool rgb = subtype == MEDIASUBTYPE_RGB24 || subtype == MEDIASUBTYPE_RGB32 || subtype == MEDIASUBTYPE_RGB565 ||
                     subtype == MEDIASUBTYPE_RGB555;
    uint64_t row = w * bits / 8;
    // Rounds the row up to a multiple of four: an RGB24 row 5 pixels wide goes from 15 to 16
    // bytes.
    if (rgb) row = (row + 3) & ~uint64_t{3};
    return static_cast<uint32_t>(row * h);
}

bool same_format(const AM_MEDIA_TYPE& a, const AM_MEDIA_TYPE& b) {
    if (a.majortype != b.majortype || a.subtype != b.subtype || a.formattype != b.formattype) return false;
    const VIDEOINFOHEADER* va = video_info(a);
    const VIDEOINFOHEADER* vb = video_info(b);
    if (va || vb) {
        // Only one of the two has a readable header, so they can't describe the same format.
        if (!va || !vb) return false;
        // The sign of biHeight counts: 480 and -480 are different formats here.
        return va->bmiHeader.biWidth == vb->bmiHeader.biWidth && va->bmiHeader.biHeight == vb->bmiHeader.biHeight &&
               va->AvgTimePerFrame == vb->AvgTimePerFrame;
    }
    const WAVEFORMATEX* wa = wave_format(a);
    const WAVEFORMATEX* wb = wave_format(b);
    if (wa || wb) {
        if (!wa || !wb) return false;
        // Block alignment and byte rate are left out of the comparison, as is cbSize, which a
        // 16-byte block doesn't hold.
        return wa->wFormatTag == wb->wFormatTag && wa->nChannels == wb->nChannels &&
               wa->nSamplesPerSec == wb->nSamplesPerSec && wa->wBitsPerSample == wb->wBitsPerSample;
    }
    // Any other format is compared byte by byte; two empty blocks are equal without pbFormat being
    // read.
    return a.cbFormat == b.cbFormat && (a.cbFormat == 0 || std::memcmp(a.pbFormat, b.pbFormat, a.cbFormat) == 0);
}

media_type::media_type() { std::memset(&mt_, 0, sizeof mt_); }

media_type::media_type(const AM_MEDIA_TYPE& mt) {
    std::memset(&mt_, 0, sizeof mt_);
    media_type_copy(&mt_, &mt);  // refused by the task allocator: the copy has no format block
}

media_type::media_type(const media_type& other) : media_type(other.mt_) {}

media_type& media_type::operator=(const media_type& other) {
    if (this != &other) {
        // The copy is built first and then moved in, so the old block is freed only once the new
        // record exists.
        media_type copy(other);
        *this = std::move(copy);
    }
    return *this;
}

media_type::media_type(media_type&& other) noexcept : mt_(other.mt_) {
    // The source is zeroed so that its destructor frees nothing; the block and the pUnk reference
    // now belong to this object.
    std::memset(&other.mt_, 0, sizeof other.mt_);
}

media_type& media_type::operator=(media_type&& other) noexcept {
    if (this != &other) {
        media_type_free(&mt_);
        mt_ = other.mt_;
        std::memset(&other.mt_, 0, sizeof other.mt_);
    }
    return *this;
}

media_type::~media_type() { media_type_free(&mt_); }

namespace {

// Gives the record a task-memory copy of a format block.
void set_format_block(AM_MEDIA_TYPE& mt, REFGUID formattype, const void* block, ULONG size) {
    mt.formattype = formattype;
    mt.pbFormat = static_cast<BYTE*>(CoTaskMemAlloc(size));
    // cbFormat is set only after the copy, so on this path the caller's zeroed record keeps a
    // length of 0 beside its null block.
    if (!mt.pbFormat) return;  // refused by the task allocator: no format block
    std::memcpy(mt.pbFormat, block, size);
    mt.cbFormat = size;
}

}  // namespace

media_type make_video_type(REFGUID subtype, LONG width, LONG height, REFERENCE_TIME avg_time_per_frame) {
    media_type result;
    AM_MEDIA_TYPE& mt = result.get();
    mt.majortype = MEDIATYPE_Video;
    mt.subtype = subtype;
    mt.bFixedSizeSamples = 1;
    mt.lSampleSize = image_size(subtype, width, height);
    VIDEOINFOHEADER vih{};
    vih.AvgTimePerFrame = avg_time_per_frame;
    vih.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    vih.bmiHeader.biWidth = width;
    vih.bmiHeader.biHeight = height;
    vih.bmiHeader.biPlanes = 1;
    vih.bmiHeader.biBitCount = bit_count(subtype);
    // For a FOURCC subtype the code sits in the first GUID field, Data1.
    vih.bmiHeader.biCompression = is_fourcc_subtype(subtype) ? subtype.Data1 : BI_RGB;
    vih.bmiHeader.biSizeImage = mt.lSampleSize;
    if (avg_time_per_frame > 0) {
        // Bits per frame times frames per second, in 64 bits because the product outgrows 32:
        // 640x480 YUY2 is 614400 bytes, and at 400000 units per frame the rate is 122880000.
        vih.dwBitRate = static_cast<DWORD>(uint64_t{mt.lSampleSize} * 8 * 10000000 / static_cast<uint64_t>(avg_time_per_frame));
    }
    set_format_block(mt, FORMAT_VideoInfo, &vih, sizeof vih);
    return result;
}

media_type make_audio_type(DWORD samples_per_sec, WORD channels, WORD bits_per_sample) {
    media_type result;
    AM_MEDIA_TYPE& mt = result.get();
    mt.majortype = MEDIATYPE_Audio;
    mt.subtype = MEDIASUBTYPE_PCM;
    mt.bFixedSizeSamples = 1;
    WAVEFORMATEX wf{};
    wf.wFormatTag = WAVE_FORMAT_PCM;
    wf.nChannels = channels;
    wf.nSamplesPerSec = samples_per_sec;
    wf.wBitsPerSample = bits_per_sample;
    // Stereo at 16 bits gives a block of 4 bytes, and at 48000 samples per second 192000 bytes per
    // second. The sample size below is one such block, not a whole buffer.
    wf.nBlockAlign = static_cast<WORD>(channels * bits_per_sample / 8);
    wf.nAvgBytesPerSec = wf.nBlockAlign * samples_per_sec;
    mt.lSampleSize = wf.nBlockAlign;
    set_format_block(mt, FORMAT_WaveFormatEx, &wf, sizeof wf);
    return result;
}

}  // namespace dshow
