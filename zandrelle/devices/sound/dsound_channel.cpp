/*
 * Plays PCM through a looping DirectSound buffer divided into block_count_ equal blocks. init
 * describes the format, and open creates the device, the silenced buffer and one event for each
 * block, signalled when playback reaches the block's last byte. The first writes fill blocks
 * without waiting, and playback starts once prefill_blocks of them are in. From then on a write
 * waits for the event of the next block in ring order and refills that block, so playback sets the
 * writer's pace. set_buffer has to come before init, because the buffer and event layout follow
 * from its sizes.
 */
#include "zandrelle/devices/sound/dsound_channel.h"

#include <cstring>

#include "zandrelle/base/trace.h"

namespace zorv::devices {

namespace ds = platform::audio;

namespace {

// Position notification is required for the block events, global focus keeps the sound audible
// while another window is active, and the deferred location leaves the choice of hardware or
// software mixing until the buffer plays.
constexpr uint32_t secondary_flags = ds::DSBCAPS_CTRLPOSITIONNOTIFY | ds::DSBCAPS_GLOBALFOCUS | ds::DSBCAPS_LOCDEFER;

// Carries the wanted name into the enumeration callback and the result out. `found` is separate
// from `guid` because a device can match and still have no GUID.
struct device_search {
    const char* name;
    bool found = false;
    std::optional<ds::GUID> guid;
};

template <typename T>
void release(T*& object) {
    if (object != nullptr) {
        object->Release();
        object = nullptr;
    }
}

// True means failure, which lets the callers chain steps with || and stop at the first one that
// fails.
bool failed(ds::HRESULT result, const char* text) {
    if (ds::FAILED(result)) {
        trace::prefixed(trace::detail, "%s", text);
        return true;
    }
    return false;
}

}  // namespace

dsound_channel::dsound_channel(int direction) : ifsound_channel(direction) {
    if (direction == playback) {
        // DirectSound needs a window handle for its cooperative level, so playback gets a hidden
        // window; open refuses to go on without one.
        window_ = platform::window::create_hidden_window("DSOUND_WND");
        if (window_ == platform::window::no_window) {
            trace::prefixed(trace::detail, "Create DSound Window Fail");
        }
    }
}

dsound_channel::~dsound_channel() {
    trace::block lifetime(trace::detail, "del dsound_channel(PLY) {");
    // The sound object was given the window for its cooperative level, so it is released before
    // the window is destroyed.
    close();
    if (window_ != platform::window::no_window) {
        platform::window::destroy_hidden_window(window_);
    }
}

void dsound_channel::set_buffer(int block_size, int block_count) {
    // The first setting with a count other than 0 stays, so the block layout cannot change under a
    // buffer built from it.
    if (block_count_ != 0) {
        return;
    }
    block_size_ = block_size;
    block_count_ = block_count;
    trace::prefixed(trace::detail, "dsound_channel::bufunit=%d, bufnumb=%d", block_size, block_count);
}

bool dsound_channel::init(const char* device, capture_graph_link*, int channels, int samplerate, int bits) {
    trace::prefixed(trace::detail, "dsound_channel::init::channels=%d, samplerate=%d", channels, samplerate);
    if (device != nullptr && device[0] != '\0') {
        trace::prefixed(trace::detail, "dsound_channel::init::device=[%s]", device);
    }
    ds::WAVEFORMATEX format{};
    format.wFormatTag = ds::WAVE_FORMAT_PCM;
    format.nChannels = static_cast<uint16_t>(channels);
    format.nSamplesPerSec = static_cast<uint32_t>(samplerate);
    // Bytes of one sample over all channels: 16 * 2 / 8 = 4, which at 48000 samples per second
    // makes 192000 bytes per second.
    format.nBlockAlign = static_cast<uint16_t>(bits * channels / 8);
    format.nAvgBytesPerSec = format.nBlockAlign * format.nSamplesPerSec;
    format.wBitsPerSample = static_cast<uint16_t>(bits);
    format.cbSize = 0;
    return open(device, format);
}

bool dsound_channel::open(const char* device, const ds::WAVEFORMATEX& format) {
    // With a second holder the channel counts as open already: the existing buffer keeps playing,
    // and the new device and format are ignored.
    if (references() >= 2) {
        trace::prefixed(trace::detail, "dsound_channel::init::dir=%d, ref=%d", direction_, references());
        return true;
    }
    if (device != nullptr && device[0] != '\0') {
        const auto found = GetAudioDeviceGUID(device);
        // The outer optional tells whether the name was found, the inner one whether that device
        // has a GUID. Either one being empty leaves device_ empty, which selects the default
        // device.
        device_ = found.has_value() ? *found : std::nullopt;
    }
    // Four blocks of 960 bytes make a buffer of 3840 bytes.
    total_size_ = static_cast<uint32_t>(block_count_) * static_cast<uint32_t>(block_size_);
    position_ = 0;
    next_block_ = 0;
    prefill_ = 0;
    started_ = false;
    format_ = format;
    if (window_ == platform::window::no_window) {
        trace::prefixed(trace::detail, "No Wnd Created");
        return false;
    }
    if (block_count_ <= 0 || block_size_ <= 0 || !create_objects() || !create_notifications()) {
        return false;
    }
    // Set only after every step has succeeded; write refuses data until then.
    opened_ = true;
    trace::prefixed(trace::detail, "dsound_channel::init::open success");
    return true;
}

bool dsound_channel::create_objects() {
    // The order is fixed: an object made through COM must be initialised before other use, and the
    // cooperative level comes before any buffer. Priority level is needed for the SetFormat call
    // on the primary buffer.
    if (failed(ds::create_direct_sound_instance(ds::CLSID_DirectSound8, nullptr, ds::CLSCTX_INPROC_SERVER,
                                                ds::IID_IDirectSound8, reinterpret_cast<void**>(&sound_)),
               "dsound_channel::init::DirectSoundCreate Fail") ||
        failed(sound_->Initialize(device_.has_value() ? &*device_ : nullptr),
               "dsound_channel::init::Initialize IDirectSound8 Fail") ||
        failed(sound_->SetCooperativeLevel(reinterpret_cast<void*>(window_), ds::DSSCL_PRIORITY),
               "dsound_channel::init::SetCooperativeLevel Fail")) {
        return false;
    }
    ds::DSBUFFERDESC primary_description{};
    primary_description.dwSize = sizeof(ds::DSBUFFERDESC);
    // The size and format stay zero in this description, as DirectSound requires for a primary
    // buffer; the format is set by a separate call.
    primary_description.dwFlags = ds::DSBCAPS_PRIMARYBUFFER;
    ds::IDirectSoundBuffer* primary = nullptr;
    if (failed(sound_->CreateSoundBuffer(&primary_description, &primary, nullptr),
               "dsound_channel::init::CreateSoundBuffer Fail1")) {
        return false;
    }
    const bool format_set = !failed(primary->SetFormat(&format_), "dsound_channel::init::SetFormat Fail");
    // The primary buffer is needed only to set the output format, so it is released whether or not
    // that worked.
    primary->Release();
    return format_set && create_secondary() && clear_buffer();
}

bool dsound_channel::create_secondary() {
    ds::DSBUFFERDESC description{};
    description.dwSize = sizeof(ds::DSBUFFERDESC);
    description.dwFlags = secondary_flags;
    description.dwBufferBytes = total_size_;
    description.lpwfxFormat = &format_;
    ds::IDirectSoundBuffer* first = nullptr;
    if (failed(sound_->CreateSoundBuffer(&description, &first, nullptr),
               "dsound_channel::init::CreateSoundBuffer Fail2")) {
        return false;
    }
    const ds::HRESULT result = first->QueryInterface(ds::IID_IDirectSoundBuffer8, reinterpret_cast<void**>(&buffer_));
    // The query gives buffer_ a reference of its own, so the first interface is dropped on success
    // and on failure alike.
    first->Release();
    return !failed(result, "dsound_channel::init::Query IDirectSoundBuffer8 Fail");
}

// Every block silent until written, so the block not pre-filled plays silence.
bool dsound_channel::clear_buffer() {
    void* first = nullptr;
    void* second = nullptr;
    uint32_t first_bytes = 0, second_bytes = 0;
    if (failed(buffer_->Lock(0, total_size_, &first, &first_bytes, &second, &second_bytes, ds::DSBLOCK_ENTIREBUFFER),
               "dsound_channel::init::Lock Fail")) {
        return false;
    }
    std::memset(first, 0, first_bytes);
    // A lock comes back in two parts only when it wraps past the end of the buffer; otherwise the
    // second pointer is null.
    if (second != nullptr) {
        std::memset(second, 0, second_bytes);
    }
    return !failed(buffer_->Unlock(first, first_bytes, second, second_bytes), "dsound_channel::init::unLock Fail");
}

bool dsound_channel::create_notifications() {
    ds::IDirectSoundNotify* notify = nullptr;
    if (failed(buffer_->QueryInterface(ds::IID_IDirectSoundNotify, reinterpret_cast<void**>(&notify)),
               "dsound_channel::init::Query LPDIRECTSOUNDNOTIFY8 Fail")) {
        return false;
    }
    for (int i = 0; i < block_count_; ++i) {
        ds::event_handle event = ds::create_event(false, false);
        if (event == nullptr) {
            trace::prefixed(trace::detail, "CreateEvent Fail");
            notify->Release();
            return false;
        }
        // The event's index equals its block's index, which next_offset relies on. Storing it at
        // once also lets close free it if a later step fails.
        events_.push_back(event);
        // The position is the last byte of the block: for blocks of 960 bytes 959, 1919, 2879 and
        // so on. Its event therefore says that the block has been played and may be refilled.
        notifications_.push_back({static_cast<uint32_t>(block_size_) * static_cast<uint32_t>(i + 1) - 1, event});
    }
    // DirectSound accepts notification positions only while the buffer is stopped, so this has to
    // happen before write starts playback.
    notify->SetNotificationPositions(static_cast<uint32_t>(notifications_.size()), notifications_.data());
    notify->Release();
    return true;
}

int64_t dsound_channel::next_offset() {
    if (!started_) {
        // Before playback the blocks are filled in order without waiting, at offsets 0, 960, 1920
        // for blocks of 960 bytes.
        return static_cast<int64_t>(block_size_) * prefill_++;
    }
    // The next block in ring order, even when a later one has ended too (a late writer).
    const uint32_t woken = ds::wait_for_multiple_objects(1, &events_[static_cast<size_t>(next_block_)], false,
                                                         write_wait_ms);
    // next_block_ does not move on a timeout, so the next write waits for the same block again.
    if (woken == ds::wait_timeout) {
        trace::prefixed(trace::detail, "dsound_channel::write::WaitForMultipleObjects fail");
        return -1;
    }
    const int64_t offset = woken == ds::wait_object_0 ? static_cast<int64_t>(block_size_) * next_block_ : -1;
    // Keeps a whole block inside the buffer: with 3840 bytes in blocks of 960, the last valid
    // start is 2880.
    if (offset < 0 || offset > static_cast<int64_t>(total_size_) - block_size_) {
        trace::prefixed(trace::detail, "dsound_channel::write::Playback Fail");
        return -1;
    }
    // Wraps at the end of the ring: with 4 blocks, block 3 is followed by block 0.
    next_block_ = (next_block_ + 1) % block_count_;
    return offset;
}

bool dsound_channel::copy_block(uint32_t offset, const void* data, int length) {
    void* first = nullptr;
    void* second = nullptr;
    uint32_t first_bytes = 0, second_bytes = 0;
    if (ds::FAILED(buffer_->Lock(offset, static_cast<uint32_t>(length), &first, &first_bytes, &second, &second_bytes,
                                 0))) {
        trace::prefixed(trace::detail, "dsound_channel::write::Lock Fail, pos=%u", offset);
        return false;
    }
    std::memcpy(first, data, first_bytes);
    if (second != nullptr) {
        // The second part continues the data where the first one ended.
        std::memcpy(second, static_cast<const uint8_t*>(data) + first_bytes, second_bytes);
    }
    if (ds::FAILED(buffer_->Unlock(first, first_bytes, second, second_bytes))) {
        trace::prefixed(trace::detail, "dsound_channel::write::unLock Fail");
        return false;
    }
    return true;
}

bool dsound_channel::write(const void* data, int length) {
    // A length above the block size would run into the neighbouring block, which may be playing. A
    // shorter one is accepted and leaves the rest of the block as it was.
    if (direction_ != playback || !opened_ || data == nullptr || length <= 0 || length > block_size_) {
        return false;
    }
    const int64_t offset = next_offset();
    if (offset < 0) {
        return false;
    }
    position_ = static_cast<uint32_t>(offset);
    if (!copy_block(position_, data, length)) {
        return false;
    }
    // Reached by the write that completes the pre-fill. Clearing the counter keeps later writes
    // out of this branch, since next_offset stops counting once started_ is set.
    if (prefill_ == prefill_blocks) {
        prefill_ = 0;
        started_ = true;
        // Looping makes the buffer repeat as a ring until close stops it.
        if (ds::FAILED(buffer_->Play(0, 0xFFFFFFFF, ds::DSBPLAY_LOOPING))) {
            trace::prefixed(trace::failure, "dsound_channel::write::Start Playing Fail");
            return false;
        }
    }
    return true;
}

bool dsound_channel::enum_callback(const ds::GUID* guid, const char* description, const char*, void* context) {
    auto* search = static_cast<device_search*>(context);
    if (search == nullptr || description == nullptr) {
        return true;
    }
    trace::prefixed(trace::detail, "dsound_channel::enum device: [%s]", description);
    if (std::strcmp(description, search->name) == 0) {
        search->found = true;
        // The primary sound driver is enumerated with a null GUID, which is kept as a found device
        // without one.
        search->guid = guid != nullptr ? std::optional<ds::GUID>(*guid) : std::nullopt;
        trace::prefixed(trace::detail, "dsound_channel::found device: [%s]", description);
    }
    // True keeps the enumeration going even after a match, so among devices with equal
    // descriptions the last one wins.
    return true;
}

std::optional<std::optional<ds::GUID>> dsound_channel::GetAudioDeviceGUID(const char* name) {
    if (name == nullptr) {
        return std::nullopt;
    }
    trace::prefixed(trace::detail, "dsound_channel::GetAudioDeviceGUID::dev=[%s]", name);
    device_search search{name, false, std::nullopt};
    // The callback runs before this call returns, so the search record can live on the stack.
    ds::DirectSoundEnumerateA(enum_callback, &search);
    if (!search.found) {
        trace::prefixed(trace::detail, "dsound_channel::GetAudioDeviceGUID::no device found");
        return std::nullopt;
    }
    return search.guid;
}

void dsound_channel::close() {
    if (buffer_ != nullptr) {
        // Playback stops before the buffer is released and the events are closed, because the
        // notification positions refer to those events. With the pointers null and the lists empty
        // afterwards, a second call has nothing left to do.
        buffer_->Stop();
    }
    release(buffer_);
    release(sound_);
    for (ds::event_handle event : events_) {
        ds::close_event(event);
    }
    events_.clear();
    notifications_.clear();
}

}  // namespace zorv::devices
