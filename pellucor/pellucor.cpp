// The exports. No exception leaves them: a failure is a null handle or nothing done.
#include <new>

#include "pellucor/capture_device.h"

namespace {

// Runs body and turns any exception into on_failure, so nothing is thrown through the C interface.
// The fallback has the body's own return type, which is why the lambdas below spell theirs out:
// they return both nullptr and a device pointer.
template <typename Body>
auto guarded(Body body, decltype(body()) on_failure) noexcept -> decltype(body()) {
    try {
        return body();
    } catch (...) {
        return on_failure;
    }
}

}  // namespace

extern "C" {

// Opens the input but starts no thread; packets are read only after brelvanto_start_videodevice.
// The unnamed parameter has no effect.
__attribute__((visibility("default"))) VideoDevice* brelvanto_open_videodevice(
    const char* name, int32_t width, int32_t height, float frame_rate, const char* pixel_format,
    int32_t crossbar_pin, int32_t, media_callback callback, void* user) {
    return guarded(
        [&]() -> VideoDevice* {
            // Written as !(frame_rate > 0) so that NaN is refused too; frame_rate <= 0 would let
            // it through. Bad arguments give null without the failure text.
            if (name == nullptr || width <= 0 || height <= 0 || !(frame_rate > 0) || callback == nullptr) {
                return nullptr;
            }
            const pellucor::pixel_choice pixels = pellucor::choose_pixels(pixel_format);
            // A name that is too long is never looked up and ends in the same failure as an
            // unknown one.
            const auto input = pellucor::address_fits("video=", name)
                                   ? pellucor::video_input_for(name, width, height, frame_rate, pixels.fourcc,
                                                               crossbar_pin)
                                   : std::nullopt;
            if (!input.has_value()) {
                pellucor::report_open_failure();
                return nullptr;
            }
            AVFormatContext* context = pellucor::open_input(*input);
            // open_input has already printed the failure text, so it is not printed again here.
            if (context == nullptr) {
                return nullptr;
            }
            auto* device =
                new (std::nothrow) VideoDevice(context, width, height, pixels, callback, user, input->flip_rows);
            // A null plane means the picture memory could not be allocated. Deleting the device
            // also closes the context, which it took over when it was constructed.
            if (device == nullptr || device->picture()->planes[0] == nullptr) {
                delete device;
                return nullptr;
            }
            return device;
        },
        nullptr);
}

__attribute__((visibility("default"))) void brelvanto_start_videodevice(VideoDevice* device) {
    if (device != nullptr) {
        device->start();
    }
}

// The destructor joins the reader, so no callback runs after this returns and the handle is no
// longer valid. A device that was never started can be passed as well.
__attribute__((visibility("default"))) void brelvanto_stop_videodevice(VideoDevice* device) { delete device; }

__attribute__((visibility("default"))) AudioDevice* brelvanto_open_audiodevice(const char* name, int32_t channels,
                                                                               int32_t sample_rate,
                                                                               media_callback callback, void* user) {
    return guarded(
        [&]() -> AudioDevice* {
            // Only mono and stereo are accepted. As with video, bad arguments return null without
            // the failure text.
            if (name == nullptr || channels < 1 || channels > 2 || sample_rate <= 0 || callback == nullptr) {
                return nullptr;
            }
            const auto input = pellucor::address_fits("audio=", name)
                                   ? pellucor::audio_input_for(name, channels, sample_rate)
                                   : std::nullopt;
            if (!input.has_value()) {
                pellucor::report_open_failure();
                return nullptr;
            }
            AVFormatContext* context = pellucor::open_input(*input);
            if (context == nullptr) {
                return nullptr;
            }
            return new (std::nothrow) AudioDevice(context, channels, sample_rate, callback, user);
        },
        nullptr);
}

__attribute__((visibility("default"))) void brelvanto_start_audiodevice(AudioDevice* device) {
    if (device != nullptr) {
        device->start();
    }
}

// Sound still pending for an unfinished 20 ms block is dropped, not delivered.
__attribute__((visibility("default"))) void brelvanto_stop_audiodevice(AudioDevice* device) { delete device; }

}  // extern "C"

CPellucor& CPellucor::operator=(const CPellucor&) { return *this; }
