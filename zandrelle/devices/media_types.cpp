/*
 * Manages the ownership inside media type records and gives checked access to their format blocks.
 * A copy gets its own block and its own reference on pUnk, which is what lets the free functions
 * be applied to source and copy independently. The header accessors return pointers into the
 * record's block, so they hold only until that block is freed.
 */
#include "zandrelle/devices/media_types.h"

#include <cstdio>
#include <cstring>

#include "zandrelle/base/trace.h"

namespace zorv::devices {

// The destination's old contents are overwritten without being freed, so it must own nothing on
// entry.
HRESULT CopyMediaType(AM_MEDIA_TYPE* destination, const AM_MEDIA_TYPE* source) {
    if (destination == nullptr || source == nullptr) return 1;
    *destination = *source;
    // The assignment above also copied the source's block pointer. Clearing it before the
    // allocation keeps the two records from sharing one block if memory runs out.
    destination->cbFormat = 0;
    destination->pbFormat = nullptr;
    HRESULT result = S_OK;
    if (source->cbFormat != 0 && source->pbFormat != nullptr) {
        auto* block = static_cast<BYTE*>(CoTaskMemAlloc(source->cbFormat));
        if (block == nullptr) {
            result = E_OUTOFMEMORY;
        } else {
            std::memcpy(block, source->pbFormat, source->cbFormat);
            destination->pbFormat = block;
            destination->cbFormat = source->cbFormat;
        }
    }
    if (destination->pUnk != nullptr) destination->pUnk->AddRef();
    return result;
}

// The fields are cleared after freeing, so a second call on the same record finds nothing left to
// release.
void FreeMediaType(AM_MEDIA_TYPE& type) {
    if (type.cbFormat != 0) {
        CoTaskMemFree(type.pbFormat);
        type.cbFormat = 0;
        type.pbFormat = nullptr;
    }
    if (type.pUnk != nullptr) {
        type.pUnk->Release();
        type.pUnk = nullptr;
    }
}

void DeleteMediaType(AM_MEDIA_TYPE* type) {
    if (type == nullptr) return;
    FreeMediaType(*type);
    CoTaskMemFree(type);
}

const VIDEOINFOHEADER* video_info_of(const AM_MEDIA_TYPE& type) {
    if (type.formattype != FORMAT_VideoInfo || type.pbFormat == nullptr || type.cbFormat < sizeof(VIDEOINFOHEADER)) {
        return nullptr;
    }
    return reinterpret_cast<const VIDEOINFOHEADER*>(type.pbFormat);
}

VIDEOINFOHEADER* video_info_of(AM_MEDIA_TYPE& type) {
    return const_cast<VIDEOINFOHEADER*>(video_info_of(static_cast<const AM_MEDIA_TYPE&>(type)));
}

const WAVEFORMATEX* wave_format_of(const AM_MEDIA_TYPE& type) {
    // The bound is 16 and not sizeof(WAVEFORMATEX), because a plain PCM block may end before
    // cbSize. Check cbFormat before reading that field through the result.
    if (type.formattype != FORMAT_WaveFormatEx || type.pbFormat == nullptr || type.cbFormat < 16) return nullptr;
    return reinterpret_cast<const WAVEFORMATEX*>(type.pbFormat);
}

WAVEFORMATEX* wave_format_of(AM_MEDIA_TYPE& type) {
    return const_cast<WAVEFORMATEX*>(wave_format_of(static_cast<const AM_MEDIA_TYPE&>(type)));
}

std::string guid_text(const GUID& guid) {
    // The text takes 8+1+4+1+4+1+16 = 35 characters and a terminator.
    char text[40];
    std::snprintf(text, sizeof text, "%08X-%04X-%04X-%02X%02X%02X%02X%02X%02X%02X%02X",
                  static_cast<unsigned>(guid.Data1), guid.Data2, guid.Data3, guid.Data4[0], guid.Data4[1],
                  guid.Data4[2], guid.Data4[3], guid.Data4[4], guid.Data4[5], guid.Data4[6], guid.Data4[7]);
    return text;
}

void trace_subtype(const GUID& subtype, bool video) {
    if (!trace::enabled(trace::detail)) return;
    if (video) {
        // The fifth byte stays zero and ends the string after the four copied ones.
        char head[5] = {};
        std::memcpy(head, &subtype.Data1, 4);
        trace::prefixed(trace::detail, "%s {%s}", head, guid_text(subtype).c_str());
    } else {
        trace::prefixed(trace::detail, "{%s}", guid_text(subtype).c_str());
    }
}

}  // namespace zorv::devices
