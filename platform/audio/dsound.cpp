/*
 * Plays DirectSound-style buffers through the process's sound backend.
 * create_direct_sound_instance yields a device object, which Initialize must bind to a sink before
 * it can make buffers. The primary buffer only checks formats; secondary buffers do the playing.
 * Lock hands out a staging copy and Unlock writes it back to the buffer's memory, while a thread
 * started by Play passes pieces of that memory to a playback endpoint and signals notification
 * events. The objects count their references and delete themselves at zero. One process-wide
 * pending fault can make a chosen step fail once.
 */
#include "platform/audio/dsound.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "platform/audio/backend.h"

namespace platform::audio {

bool GUID::operator==(const GUID& other) const {
    return data1 == other.data1 && data2 == other.data2 && data3 == other.data3 &&
           std::memcmp(data4, other.data4, sizeof data4) == 0;
}

const GUID CLSID_DirectSound8 = {0x3901cc3f, 0x84b5, 0x4fa4, {0xba, 0x35, 0xaa, 0x81, 0x72, 0xb8, 0xa0, 0x9b}};
const GUID IID_IDirectSound8 = {0xc50a7e93, 0xf395, 0x4834, {0x9e, 0xf6, 0x7f, 0xa9, 0x9d, 0xe5, 0x09, 0x66}};
const GUID IID_IDirectSoundBuffer = {0x279afa85, 0x4981, 0x11ce, {0xa5, 0x21, 0x00, 0x20, 0xaf, 0x0b, 0xe5, 0x60}};
const GUID IID_IDirectSoundBuffer8 = {0x6825a449, 0x7524, 0x4d82, {0x92, 0x0f, 0x50, 0xe3, 0x6a, 0xb3, 0xab, 0x1e}};
const GUID IID_IDirectSoundNotify = {0xb0210783, 0x89cd, 0x11d0, {0xaf, 0x08, 0x00, 0xa0, 0xc9, 0x25, 0xcd, 0x16}};

namespace {

// Guards pending_fault(); step_fails and fail_next_dsound_step both hold it around their access.
std::mutex& faults_lock() {
    static std::mutex lock;
    return lock;
}

std::optional<dsound_step>& pending_fault() {
    static std::optional<dsound_step> step;
    return step;
}

// True (once) when the test switch asks this step to fail.
bool step_fails(dsound_step step) {
    std::lock_guard<std::mutex> hold(faults_lock());
    // An empty optional equals no step, and a fault meant for another step stays pending. Test and
    // reset share one lock, so two threads cannot both take the same fault.
    if (pending_fault() == step) {
        pending_fault().reset();
        return true;
    }
    return false;
}

// A device GUID: a fixed head and the FNV-1a hash of the sink's name.
GUID guid_of_sink(const std::string& name) {
    uint64_t hash = 14695981039346656037ull;
    // Read as unsigned char so that bytes above 127 enter the hash without sign extension.
    for (unsigned char c : name) {
        hash = (hash ^ c) * 1099511628211ull;
    }
    GUID guid{0x5a0d5e00, 0x6b12, 0x4c3a, {}};
    // The hash is stored lowest byte first by shifting, so a name gives the same GUID whatever the
    // byte order of the machine.
    for (int i = 0; i < 8; ++i) {
        guid.data4[i] = static_cast<uint8_t>(hash >> (8 * i));
    }
    return guid;
}

// Accepts a format only when its derived fields agree with its basic ones: 48000 Hz, two channels
// and 16 bits require a block alignment of 4 and 192000 bytes per second.
bool valid_pcm(const WAVEFORMATEX* format) {
    if (format == nullptr || format->wFormatTag != WAVE_FORMAT_PCM) {
        return false;
    }
    const pcm_spec spec{static_cast<int>(format->nSamplesPerSec), format->nChannels, format->wBitsPerSample};
    return spec.valid() && format->nBlockAlign == spec.frame_bytes() &&
           format->nAvgBytesPerSec == static_cast<uint32_t>(spec.byte_rate());
}

// Reference counting for the interfaces below. An object starts with one reference, which belongs
// to whoever created it, so it must be made with new and given up through Release.
template <typename Base>
class counted : public Base {
public:
    uint32_t AddRef() override { return ++references_; }
    uint32_t Release() override {
        // The count is kept in a local because the member no longer exists after the delete.
        const uint32_t left = --references_;
        if (left == 0) {
            delete this;
        }
        return left;
    }

private:
    std::atomic<uint32_t> references_{1};
};

class primary_buffer final : public counted<IDirectSoundBuffer> {
public:
    HRESULT QueryInterface(const GUID& iid, void** out) override {
        if (out == nullptr) {
            return DSERR_INVALIDPARAM;
        }
        *out = nullptr;
        if (!(iid == IID_IDirectSoundBuffer)) {
            return DSERR_NOINTERFACE;
        }
        AddRef();
        *out = static_cast<IDirectSoundBuffer*>(this);
        return DS_OK;
    }
    // The format is judged but not kept: the endpoint is opened with the format of the secondary
    // buffer that plays.
    HRESULT SetFormat(const WAVEFORMATEX* format) override {
        if (step_fails(dsound_step::set_format)) {
            return DSERR_GENERIC;
        }
        return valid_pcm(format) ? DS_OK : DSERR_BADFORMAT;
    }
    HRESULT Lock(uint32_t, uint32_t, void**, uint32_t*, void**, uint32_t*, uint32_t) override { return DSERR_GENERIC; }
    HRESULT Unlock(void*, uint32_t, void*, uint32_t) override { return DSERR_GENERIC; }
    HRESULT Play(uint32_t, uint32_t, uint32_t) override { return DS_OK; }
    HRESULT Stop() override { return DS_OK; }
    HRESULT GetCurrentPosition(uint32_t* play, uint32_t* write) override {
        if (play != nullptr) {
            *play = 0;
        }
        if (write != nullptr) {
            *write = 0;
        }
        return DS_OK;
    }
};

// A secondary buffer: `size` bytes, zeroed at creation, played in a loop by a thread that hands
// the bytes at the play cursor to the endpoint, at most 10 ms at a time and never past the next
// notification offset, so each offset is signalled as soon as the endpoint has taken it.
class secondary_buffer final : public counted<IDirectSoundBuffer8> {
public:
    // Copies what it needs from the format, so the caller's structure may go away afterwards. No
    // endpoint is opened until Play.
    secondary_buffer(std::string sink, const WAVEFORMATEX& format, uint32_t size)
        : sink_(std::move(sink)),
          spec_{static_cast<int>(format.nSamplesPerSec), format.nChannels, format.wBitsPerSample},
          memory_(size, 0) {}

    // The player thread uses this object, so it has to be joined before the members go; destroying
    // a std::thread that is still joinable would also end the process.
    ~secondary_buffer() override { Stop(); }

    HRESULT QueryInterface(const GUID& iid, void** out) override;

    HRESULT SetFormat(const WAVEFORMATEX*) override { return DSERR_GENERIC; }

    HRESULT Lock(uint32_t offset, uint32_t bytes, void** first, uint32_t* first_bytes, void** second,
                 uint32_t* second_bytes, uint32_t flags) override {
        const auto size = static_cast<uint32_t>(memory_.size());
        if ((flags & DSBLOCK_ENTIREBUFFER) != 0) {
            offset = 0;
            bytes = size;
        }
        // With the offset inside the buffer and at most one buffer length requested, the region
        // wraps around the end at most once.
        if (first == nullptr || first_bytes == nullptr || offset >= size || bytes == 0 || bytes > size) {
            return DSERR_INVALIDPARAM;
        }
        std::lock_guard<std::mutex> hold(lock_);
        // Only one region can be locked at a time, as there is one staging area; resizing it for a
        // second lock could move the memory the first caller is writing to.
        if (locked_) {
            return DSERR_INVALIDPARAM;
        }
        locked_ = true;
        locked_offset_ = offset;
        staging_.resize(bytes);
        // The present contents are copied out first, so bytes the caller leaves alone go back as
        // they were read. The player goes on reading memory_ and gets the new bytes only after
        // Unlock.
        copy_out(offset, staging_.data(), bytes);
        // The first part runs to the end of the buffer and the second takes the rest: in a buffer
        // of 1000 bytes, 300 bytes at offset 900 give parts of 100 and 200.
        const uint32_t head = std::min(bytes, size - offset);
        *first = staging_.data();
        *first_bytes = head;
        if (second != nullptr) {
            *second = head < bytes ? staging_.data() + head : nullptr;
        }
        if (second_bytes != nullptr) {
            *second_bytes = bytes - head;
        }
        return DS_OK;
    }

    HRESULT Unlock(void* first, uint32_t first_bytes, void*, uint32_t second_bytes) override {
        std::lock_guard<std::mutex> hold(lock_);
        if (!locked_ || first != staging_.data() || first_bytes + second_bytes > staging_.size()) {
            return DSERR_INVALIDPARAM;
        }
        locked_ = false;
        // Both parts lie back to back in staging_, so with the lengths Lock returned one wrapping
        // copy restores them and the second pointer is not needed.
        copy_in(locked_offset_, staging_.data(), first_bytes + second_bytes);
        return DS_OK;
    }

    HRESULT Play(uint32_t, uint32_t, uint32_t flags) override {
        std::lock_guard<std::mutex> hold(control_);
        // Taken even when the buffer is already playing, so another Play can turn looping on or
        // off without a restart.
        looping_ = (flags & DSBPLAY_LOOPING) != 0;
        if (playing_) {
            return DS_OK;
        }
        // The endpoint is opened at the first Play and kept for later ones. When opening fails,
        // playing_ is still false and a later Play tries again.
        if (endpoint_ == nullptr) {
            endpoint_ = current_backend()->open_playback(sink_, spec_);
            if (endpoint_ == nullptr) {
                return DSERR_NODRIVER;
            }
        }
        // A thread that ended by itself, at the end of the buffer or on a failed write, is still
        // joinable, and assigning over a joinable std::thread ends the process.
        if (player_.joinable()) {
            player_.join();
        }
        // Set before the thread starts, since its loop tests the flag first.
        playing_ = true;
        player_ = std::thread([this] { play(); });
        return DS_OK;
    }

    // Waits for a write in progress to return. The player never takes control_, so joining while
    // holding it cannot deadlock. The cursor stays put, and the next Play goes on from there.
    HRESULT Stop() override {
        std::lock_guard<std::mutex> hold(control_);
        playing_ = false;
        if (player_.joinable()) {
            player_.join();
        }
        return DS_OK;
    }

    HRESULT GetCurrentPosition(uint32_t* play_cursor, uint32_t* write_cursor) override {
        std::lock_guard<std::mutex> hold(lock_);
        if (play_cursor != nullptr) {
            *play_cursor = cursor_;
        }
        // One chunk ahead of the play cursor, wrapped: with chunks of 1920 bytes in a buffer of
        // 19200, a play cursor of 18240 gives a write cursor of 960.
        if (write_cursor != nullptr) {
            *write_cursor = static_cast<uint32_t>((cursor_ + chunk_bytes()) % memory_.size());
        }
        return DS_OK;
    }

    HRESULT set_notifications(uint32_t count, const DSBPOSITIONNOTIFY* positions) {
        if (count > 0 && positions == nullptr) {
            return DSERR_INVALIDPARAM;
        }
        std::lock_guard<std::mutex> hold(lock_);
        if (playing_) {
            return DSERR_INVALIDPARAM;
        }
        // A new list replaces the old one, so a count of zero removes the notifications.
        notifications_.clear();
        for (uint32_t i = 0; i < count; ++i) {
            if (positions[i].dwOffset >= memory_.size() || positions[i].hEventNotify == nullptr) {
                return DSERR_INVALIDPARAM;
            }
            notifications_.push_back(positions[i]);
        }
        return DS_OK;
    }

private:
    uint32_t chunk_bytes() const {
        const uint32_t frame = static_cast<uint32_t>(spec_.frame_bytes());
        // A hundredth of a second rounded down to whole frames, but at least one frame so that
        // playback advances: at 44100 bytes per second and 4 bytes per frame, 441 becomes 440.
        return std::max(frame, static_cast<uint32_t>(spec_.byte_rate() / 100) / frame * frame);
    }

    // Bytes from the cursor to the end of the next piece: 10 ms, the buffer's end or just past the
    // next notification offset, whichever comes first.
    uint32_t next_piece() const {
        const auto size = static_cast<uint32_t>(memory_.size());
        uint32_t piece = std::min(chunk_bytes(), size - cursor_);
        for (const DSBPOSITIONNOTIFY& notify : notifications_) {
            if (notify.dwOffset >= cursor_) {
                // The added one takes in the byte at the offset itself, because advance signals
                // only offsets below the new cursor. From cursor 0, an offset of 959 gives a piece
                // of 960. Offsets behind the cursor wait for the next round.
                piece = std::min(piece, notify.dwOffset - cursor_ + 1);
            }
        }
        return piece;
    }

    void play() {
        std::vector<uint8_t> piece;
        while (playing_) {
            {
                // The piece is copied under the lock but written without it, so Lock, Unlock and
                // GetCurrentPosition need not wait for the endpoint. Only this thread moves the
                // cursor, so it cannot change in between.
                std::lock_guard<std::mutex> hold(lock_);
                piece.resize(next_piece());
                std::memcpy(piece.data(), memory_.data() + cursor_, piece.size());
            }
            if (!endpoint_->write(piece.data(), piece.size())) {
                break;
            }
            if (!advance(static_cast<uint32_t>(piece.size()))) {
                break;
            }
        }
        // Also reached when the thread ends on its own, so that the next Play starts a new one.
        playing_ = false;
    }

    // Moves the cursor past bytes the endpoint took and signals the offsets passed; false when a
    // buffer that does not loop reached its end.
    bool advance(uint32_t taken) {
        std::lock_guard<std::mutex> hold(lock_);
        const uint32_t from = cursor_;
        cursor_ += taken;
        for (const DSBPOSITIONNOTIFY& notify : notifications_) {
            // The range includes its start and excludes its end, so adjoining pieces do not signal
            // the same offset twice.
            if (notify.dwOffset >= from && notify.dwOffset < cursor_) {
                set_event(notify.hEventNotify);
            }
        }
        // Equality is enough because a piece stops at the buffer's end at the latest. The cursor
        // returns to 0 even without looping, so the next Play begins at the start.
        if (cursor_ == memory_.size()) {
            cursor_ = 0;
            return looping_;
        }
        return true;
    }

    // This and copy_in wrap at the buffer's end, and both are called with lock_ held.
    void copy_out(uint32_t offset, uint8_t* to, uint32_t bytes) const {
        for (uint32_t i = 0; i < bytes; ++i) {
            to[i] = memory_[(offset + i) % memory_.size()];
        }
    }

    void copy_in(uint32_t offset, const uint8_t* from, uint32_t bytes) {
        for (uint32_t i = 0; i < bytes; ++i) {
            memory_[(offset + i) % memory_.size()] = from[i];
        }
    }

    const std::string sink_;
    const pcm_spec spec_;
    std::mutex control_;  // Play and Stop
    std::mutex lock_;     // memory, cursor, notifications, lock state
    std::vector<uint8_t> memory_;
    std::vector<uint8_t> staging_;
    bool locked_ = false;
    uint32_t locked_offset_ = 0;
    // The next byte to hand to the endpoint; below the buffer size whenever lock_ is free.
    uint32_t cursor_ = 0;
    std::vector<DSBPOSITIONNOTIFY> notifications_;
    std::unique_ptr<playback_endpoint> endpoint_;
    std::thread player_;
    std::atomic<bool> playing_{false};
    std::atomic<bool> looping_{false};
};

// The notification interface of a secondary buffer; holds a reference to it.
class buffer_notify final : public counted<IDirectSoundNotify> {
public:
    // The reference keeps the buffer alive for as long as the notification object exists, even
    // after the caller has released the buffer.
    explicit buffer_notify(secondary_buffer* buffer) : buffer_(buffer) { buffer_->AddRef(); }
    ~buffer_notify() override { buffer_->Release(); }

    HRESULT QueryInterface(const GUID& iid, void** out) override { return buffer_->QueryInterface(iid, out); }
    HRESULT SetNotificationPositions(uint32_t count, const DSBPOSITIONNOTIFY* positions) override {
        return buffer_->set_notifications(count, positions);
    }

private:
    secondary_buffer* buffer_;
};

HRESULT secondary_buffer::QueryInterface(const GUID& iid, void** out) {
    if (out == nullptr) {
        return DSERR_INVALIDPARAM;
    }
    *out = nullptr;
    if (iid == IID_IDirectSoundBuffer || iid == IID_IDirectSoundBuffer8) {
        // The interface is compared first, so a query for the plain buffer interface does not use
        // up the pending fault.
        if (iid == IID_IDirectSoundBuffer8 && step_fails(dsound_step::query_buffer8)) {
            return DSERR_NOINTERFACE;
        }
        AddRef();
        *out = static_cast<IDirectSoundBuffer8*>(this);
        return DS_OK;
    }
    if (iid == IID_IDirectSoundNotify) {
        if (step_fails(dsound_step::query_notify)) {
            return DSERR_NOINTERFACE;
        }
        // A new object already has the one reference the caller receives, so no AddRef follows,
        // unlike the branch above. Each successful query makes a separate object.
        auto* notify = new (std::nothrow) buffer_notify(this);
        if (notify == nullptr) {
            return DSERR_OUTOFMEMORY;
        }
        *out = static_cast<IDirectSoundNotify*>(notify);
        return DS_OK;
    }
    return DSERR_NOINTERFACE;
}

class direct_sound final : public counted<IDirectSound8> {
public:
    HRESULT QueryInterface(const GUID& iid, void** out) override {
        if (out == nullptr) {
            return DSERR_INVALIDPARAM;
        }
        *out = nullptr;
        if (!(iid == IID_IDirectSound8)) {
            return DSERR_NOINTERFACE;
        }
        AddRef();
        *out = static_cast<IDirectSound8*>(this);
        return DS_OK;
    }

    HRESULT Initialize(const GUID* device) override {
        if (step_fails(dsound_step::initialize)) {
            return DSERR_GENERIC;
        }
        if (initialized_) {
            return DSERR_ALREADYINITIALIZED;
        }
        const auto sound = current_backend();
        if (device == nullptr) {
            // The default sink is looked up once, here; a later change of the default does not
            // move this device.
            sink_ = sound->default_sink();
            initialized_ = true;
            return DS_OK;
        }
        for (const device_entry& sink : sound->sinks()) {
            // No table of GUIDs is kept: the names of the present sinks are hashed again until one
            // matches.
            if (guid_of_sink(sink.name) == *device) {
                sink_ = sink.name;
                initialized_ = true;
                return DS_OK;
            }
        }
        // The object stays uninitialized, so Initialize may be called again with another device.
        return DSERR_NODRIVER;
    }

    HRESULT SetCooperativeLevel(void* window, uint32_t) override {
        if (step_fails(dsound_step::cooperative_level)) {
            return DSERR_GENERIC;
        }
        if (!initialized_) {
            return DSERR_UNINITIALIZED;
        }
        // The level is ignored; only a window handle that is not null is required.
        return window != nullptr ? DS_OK : DSERR_INVALIDPARAM;
    }

    HRESULT CreateSoundBuffer(const DSBUFFERDESC* description, IDirectSoundBuffer** out, void* outer) override {
        if (out == nullptr || description == nullptr || outer != nullptr ||
            description->dwSize != sizeof(DSBUFFERDESC)) {
            return DSERR_INVALIDPARAM;
        }
        *out = nullptr;
        if (!initialized_) {
            return DSERR_UNINITIALIZED;
        }
        const bool primary = (description->dwFlags & DSBCAPS_PRIMARYBUFFER) != 0;
        // Tested after the check for initialization, so a call made too early leaves the fault
        // pending.
        if (step_fails(primary ? dsound_step::create_primary : dsound_step::create_secondary)) {
            return DSERR_GENERIC;
        }
        if (primary) {
            // A primary buffer takes neither size nor format from the description; a format is
            // offered to it through SetFormat.
            if (description->dwBufferBytes != 0 || description->lpwfxFormat != nullptr) {
                return DSERR_INVALIDPARAM;
            }
            *out = new (std::nothrow) primary_buffer();
            return *out != nullptr ? DS_OK : DSERR_OUTOFMEMORY;
        }
        const WAVEFORMATEX* format = description->lpwfxFormat;
        // valid_pcm runs first because it also rejects a null format, which the modulus would
        // dereference. The size must be whole frames: with a block alignment of 4, 1000 bytes pass
        // and 1002 do not.
        if (!valid_pcm(format) || description->dwBufferBytes == 0 ||
            description->dwBufferBytes % format->nBlockAlign != 0) {
            return DSERR_INVALIDPARAM;
        }
        *out = new (std::nothrow) secondary_buffer(sink_, *format, description->dwBufferBytes);
        return *out != nullptr ? DS_OK : DSERR_OUTOFMEMORY;
    }

private:
    bool initialized_ = false;
    std::string sink_;
};

}  // namespace

HRESULT create_direct_sound_instance(const GUID& clsid, void* outer, uint32_t, const GUID& iid, void** out) {
    if (out == nullptr) {
        return DSERR_INVALIDPARAM;
    }
    *out = nullptr;
    if (!(clsid == CLSID_DirectSound8) || outer != nullptr) {
        return DSERR_NOINTERFACE;
    }
    if (step_fails(dsound_step::create_instance)) {
        return DSERR_GENERIC;
    }
    auto* sound = new (std::nothrow) direct_sound();
    if (sound == nullptr) {
        return DSERR_OUTOFMEMORY;
    }
    // The query adds the caller's reference and the Release drops the one from creation. After
    // success the caller holds the only reference; after a failed query the Release deletes the
    // object.
    const HRESULT result = sound->QueryInterface(iid, out);
    sound->Release();
    return result;
}

HRESULT DirectSoundEnumerateA(LPDSENUMCALLBACKA callback, void* context) {
    if (callback == nullptr) {
        return DSERR_INVALIDPARAM;
    }
    // The default device comes first, with a null GUID, which Initialize also takes to mean the
    // default. A callback that returns false ends the enumeration, and the result is still DS_OK.
    if (!callback(nullptr, "Primary Sound Driver", "", context)) {
        return DS_OK;
    }
    for (const device_entry& sink : current_backend()->sinks()) {
        // The same hash Initialize compares with, so the GUID can be passed to it. It is a local:
        // a callback that wants to keep it must copy the value, not the pointer.
        const GUID guid = guid_of_sink(sink.name);
        if (!callback(&guid, sink.description.c_str(), sink.name.c_str(), context)) {
            break;
        }
    }
    return DS_OK;
}

void fail_next_dsound_step(std::optional<dsound_step> step) {
    std::lock_guard<std::mutex> hold(faults_lock());
    // Replaces a fault still pending; an empty value cancels it.
    pending_fault() = step;
}

}  // namespace platform::audio
