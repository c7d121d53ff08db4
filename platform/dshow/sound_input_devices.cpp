// The sound server's inputs (monitors too) as audio capture devices: one capture pin offered in the
// usual PCM formats, whose samples come from a capture endpoint of the input.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "platform/audio/backend.h"
#include "platform/audio/sound_inputs.h"
#include "platform/dshow/media_types.h"
#include "platform/dshow/registry_internal.h"
#include "platform/text/wide_text.h"

namespace dshow {
namespace {

constexpr LONG default_sample_ms = 10;
constexpr const char* sound_path_prefix = "pulse:";

// Reads the connection's format from the input, one allocator buffer (whole frames) a sample,
// stamped by the bytes captured before it.
class sound_input_producer final : public sample_producer {
public:
    explicit sound_input_producer(std::string source) : source_(std::move(source)) {}

    // Must succeed before next() is called, since it opens the endpoint and sets the sizes that
    // next() relies on. A type without a wave format, or with values the spec rejects, fails
    // before anything is opened.
    HRESULT start(const AM_MEDIA_TYPE& mt, LONG buffer_size, const stream_context&) override {
        const WAVEFORMATEX* format = wave_format(mt);
        if (format == nullptr) {
            return E_FAIL;
        }
        const platform::audio::pcm_spec spec{static_cast<int>(format->nSamplesPerSec), format->nChannels,
                                             format->wBitsPerSample};
        if (!spec.valid()) {
            return E_FAIL;
        }
        frame_bytes_ = spec.frame_bytes();
        byte_rate_ = spec.byte_rate();
        // Rounds the buffer down to whole frames: 1001 bytes with 4-byte frames give 1000.
        sample_bytes_ = buffer_size - buffer_size % frame_bytes_;
        if (sample_bytes_ <= 0) {
            sample_bytes_ = byte_rate_ * default_sample_ms / 1000;
        }
        endpoint_ = platform::audio::current_backend()->open_capture(source_, spec);
        return endpoint_ != nullptr ? S_OK : E_FAIL;
    }

    HRESULT next(BYTE* data, LONG capacity, LONG* length, REFERENCE_TIME* start, REFERENCE_TIME* stop,
                 const std::atomic<bool>& stopping) override {
        // The capacity is cut to whole frames too: with 4-byte frames, 130 bytes of room allow
        // 128. Room for less than one frame ends in S_FALSE without a read, as does a stop
        // request.
        const LONG bytes = std::min(sample_bytes_, capacity - capacity % frame_bytes_);
        if (bytes <= 0 || stopping) {
            return S_FALSE;
        }
        if (!endpoint_->read(data, static_cast<size_t>(bytes))) {
            return E_FAIL;
        }
        *length = bytes;
        *start = captured_ * 10000000 / byte_rate_;
        // Both stamps come from the running byte total, so rounding does not add up and each stop
        // equals the next start. At 16000 bytes a second, 320-byte samples run from 0 to 200000,
        // then to 400000.
        captured_ += bytes;
        *stop = captured_ * 10000000 / byte_rate_;
        return S_OK;
    }

private:
    std::string source_;
    std::unique_ptr<platform::audio::capture_endpoint> endpoint_;
    // Frame size and byte rate start at 1 because next() divides by them.
    LONG frame_bytes_ = 1;
    LONG byte_rate_ = 1;
    LONG sample_bytes_ = 0;
    // 64 bits wide because it is multiplied by 10000000 for the stamps; in 32 bits that product
    // would overflow from 215 bytes on.
    int64_t captured_ = 0;
};

bool server_present() { return std::strcmp(platform::audio::current_backend()->kind(), "pulse") == 0; }

}  // namespace

std::vector<device_record> sound_input_records() {
    std::vector<device_record> records;
    if (!server_present()) {
        return records;
    }
    for (const platform::audio::sound_input& input : platform::audio::list_sound_inputs()) {
        device_record r;
        // The source name is kept twice: widened behind the prefix as the device path, and
        // unchanged as the node, which is what open_capture() receives.
        r.entry = {CLSID_AudioInputDeviceCategory, platform::widen(input.description),
                   platform::widen(sound_path_prefix + input.source), device_backend::sound, input.source};
        records.push_back(std::move(r));
    }
    return records;
}

// Works from the record alone and does not ask the server, so it succeeds for any record; an input
// that cannot be opened shows up when the producer starts.
bool describe_sound_input(const device_record& record, device_description* description) {
    device_description device;
    device.category = CLSID_AudioInputDeviceCategory;
    device.friendly_name = record.entry.friendly_name;
    device.device_path = record.entry.device_path;
    pin_description pin;
    pin.name = L"Capture";
    for (const platform::audio::pcm_spec& spec : platform::audio::usual_formats()) {
        pin.caps.push_back(make_audio_type(static_cast<DWORD>(spec.rate), static_cast<WORD>(spec.channels),
                                           static_cast<WORD>(spec.bits)));
    }
    // The lambda owns a copy of the source name, so it outlives the record. Each call makes a new
    // producer, whose byte count and stamps begin at 0.
    pin.producer = [source = record.entry.node] { return std::make_unique<sound_input_producer>(source); };
    device.pins.push_back(std::move(pin));
    *description = std::move(device);
    return true;
}

}  // namespace dshow
