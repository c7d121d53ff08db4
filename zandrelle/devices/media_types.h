// Copying, freeing and tracing media types.
#pragma once
#include "platform/dshow/dshow.h"

namespace zorv::devices {

// Copies the record and gives the destination its own format block (task memory) and a reference
// on pUnk: 0; 1 when either is null; E_OUTOFMEMORY when the block cannot be had (the destination
// then has no format block and format size 0).
HRESULT CopyMediaType(AM_MEDIA_TYPE* destination, const AM_MEDIA_TYPE* source);
// Frees the format block and releases pUnk; the record stays.
void FreeMediaType(AM_MEDIA_TYPE& type);
// FreeMediaType, then frees the record itself (task memory); null is ignored.
void DeleteMediaType(AM_MEDIA_TYPE* type);

// The format block as a VIDEOINFOHEADER when the type vouches for one (FORMAT_VideoInfo and a
// block at least that long), else null.
const VIDEOINFOHEADER* video_info_of(const AM_MEDIA_TYPE& type);
VIDEOINFOHEADER* video_info_of(AM_MEDIA_TYPE& type);
// The same for a WAVEFORMATEX (FORMAT_WaveFormatEx, at least its 16 fixed bytes).
const WAVEFORMATEX* wave_format_of(const AM_MEDIA_TYPE& type);
WAVEFORMATEX* wave_format_of(AM_MEDIA_TYPE& type);

// "%08X-%04X-%04X-%02X..." of a GUID, upper case, no braces.
std::string guid_text(const GUID& guid);
// Traces a subtype: video as its four characters, " {", the GUID text and "}"; audio as "{", the
// GUID text and "}".
void trace_subtype(const GUID& subtype, bool video);

}  // namespace zorv::devices
