// The DirectSound 8 subset a playback channel uses, over the process's sound system (backend.h):
// enumeration of the playback devices, the device object, a primary buffer that takes a format, and
// looping secondary buffers with position notifications. A playing buffer's cursor moves as the
// endpoint takes its bytes; every notification offset it passes signals its event.
#pragma once

#include <cstdint>
#include <optional>

#include "platform/audio/sync_events.h"

namespace platform::audio {

using HRESULT = int32_t;
constexpr HRESULT DS_OK = 0;
constexpr HRESULT DSERR_GENERIC = static_cast<HRESULT>(0x80004005);
constexpr HRESULT DSERR_NOINTERFACE = static_cast<HRESULT>(0x80004002);
constexpr HRESULT DSERR_INVALIDPARAM = static_cast<HRESULT>(0x80070057);
constexpr HRESULT DSERR_OUTOFMEMORY = static_cast<HRESULT>(0x8007000E);
constexpr HRESULT DSERR_UNINITIALIZED = static_cast<HRESULT>(0x889000AA);
constexpr HRESULT DSERR_ALREADYINITIALIZED = static_cast<HRESULT>(0x88780082);
constexpr HRESULT DSERR_NODRIVER = static_cast<HRESULT>(0x88780078);
constexpr HRESULT DSERR_BADFORMAT = static_cast<HRESULT>(0x88780064);
inline bool FAILED(HRESULT result) { return result < 0; }

struct GUID {
    uint32_t data1;
    uint16_t data2;
    uint16_t data3;
    uint8_t data4[8];
    bool operator==(const GUID& other) const;
};

extern const GUID CLSID_DirectSound8;
extern const GUID IID_IDirectSound8;
extern const GUID IID_IDirectSoundBuffer;
extern const GUID IID_IDirectSoundBuffer8;
extern const GUID IID_IDirectSoundNotify;

constexpr uint16_t WAVE_FORMAT_PCM = 1;

struct WAVEFORMATEX {
    uint16_t wFormatTag;
    uint16_t nChannels;
    uint32_t nSamplesPerSec;
    uint32_t nAvgBytesPerSec;
    uint16_t nBlockAlign;
    uint16_t wBitsPerSample;
    uint16_t cbSize;
};

constexpr uint32_t DSBCAPS_PRIMARYBUFFER = 0x1;
constexpr uint32_t DSBCAPS_CTRLPOSITIONNOTIFY = 0x100;
constexpr uint32_t DSBCAPS_GLOBALFOCUS = 0x8000;
constexpr uint32_t DSBCAPS_LOCDEFER = 0x40000;
constexpr uint32_t DSSCL_PRIORITY = 2;
constexpr uint32_t DSBPLAY_LOOPING = 1;
constexpr uint32_t DSBLOCK_ENTIREBUFFER = 2;
constexpr uint32_t CLSCTX_INPROC_SERVER = 1;

struct DSBUFFERDESC {
    uint32_t dwSize;
    uint32_t dwFlags;
    uint32_t dwBufferBytes;
    uint32_t dwReserved;
    const WAVEFORMATEX* lpwfxFormat;
    GUID guid3DAlgorithm;
};

struct DSBPOSITIONNOTIFY {
    uint32_t dwOffset;
    event_handle hEventNotify;
};

class ds_unknown {
public:
    virtual HRESULT QueryInterface(const GUID& iid, void** out) = 0;
    virtual uint32_t AddRef() = 0;
    virtual uint32_t Release() = 0;

protected:
    virtual ~ds_unknown() = default;
};

class IDirectSoundBuffer : public ds_unknown {
public:
    virtual HRESULT SetFormat(const WAVEFORMATEX* format) = 0;
    // Up to two regions covering `bytes` from `offset` (the second when the range wraps); the data
    // reach the buffer at Unlock.
    virtual HRESULT Lock(uint32_t offset, uint32_t bytes, void** first, uint32_t* first_bytes, void** second,
                         uint32_t* second_bytes, uint32_t flags) = 0;
    virtual HRESULT Unlock(void* first, uint32_t first_bytes, void* second, uint32_t second_bytes) = 0;
    virtual HRESULT Play(uint32_t reserved, uint32_t priority, uint32_t flags) = 0;
    virtual HRESULT Stop() = 0;
    virtual HRESULT GetCurrentPosition(uint32_t* play_cursor, uint32_t* write_cursor) = 0;
};

class IDirectSoundBuffer8 : public IDirectSoundBuffer {};

class IDirectSoundNotify : public ds_unknown {
public:
    virtual HRESULT SetNotificationPositions(uint32_t count, const DSBPOSITIONNOTIFY* positions) = 0;
};

class IDirectSound8 : public ds_unknown {
public:
    // Null: the default playback device.
    virtual HRESULT Initialize(const GUID* device) = 0;
    virtual HRESULT SetCooperativeLevel(void* window, uint32_t level) = 0;
    virtual HRESULT CreateSoundBuffer(const DSBUFFERDESC* description, IDirectSoundBuffer** out, void* outer) = 0;
};

// CoCreateInstance for the one class this layer serves (CLSID_DirectSound8 with IID_IDirectSound8).
HRESULT create_direct_sound_instance(const GUID& clsid, void* outer, uint32_t context, const GUID& iid, void** out);

// Called first with a null GUID for the default device ("Primary Sound Driver"), then once per
// playback device with its GUID and description (module: the sink's name). Returning false stops.
using LPDSENUMCALLBACKA = bool (*)(const GUID* guid, const char* description, const char* module, void* context);
HRESULT DirectSoundEnumerateA(LPDSENUMCALLBACKA callback, void* context);

// Test switch: the set-up step that fails next (once) with DSERR_GENERIC.
enum class dsound_step {
    create_instance,
    initialize,
    cooperative_level,
    create_primary,
    set_format,
    create_secondary,
    query_buffer8,
    query_notify,
};
void fail_next_dsound_step(std::optional<dsound_step> step);

}  // namespace platform::audio
