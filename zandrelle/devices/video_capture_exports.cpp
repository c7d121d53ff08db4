// The video capture exports.
#include "zandrelle/base/export_guard.h"
#include "zandrelle/devices/dvideo_capture.h"
#include "zandrelle/devices/video_capture_handle.h"
#include "zorv.h"

using zorv::devices::myVideoCap;

namespace {

// The public type is only an opaque name for a myVideoCap pointer. The cast must go to exactly
// that class, as in the open export, because with a virtual base a pointer to a base class may
// hold a different address.
myVideoCap* handle_of(zorv_videodevice* device) { return reinterpret_cast<myVideoCap*>(device); }

}  // namespace

ZORV_API zorv_videodevice* zorv_open_videodevice(const char* name, int width, int height, int frames,
                                                 const char* pixel_format, int input_pin_index, int input_pin_type,
                                                 media_callback callback, void* user) {
    return zorv::guard_export("zorv_open_videodevice", static_cast<zorv_videodevice*>(nullptr), [&] {
        // The record borrows the caller's strings for this call only; the handle keeps its own
        // copy of the name.
        const zorv::devices::video_device_request request{name,         width,          height,   frames, pixel_format,
                                                          input_pin_index, input_pin_type, callback, user};
        return reinterpret_cast<zorv_videodevice*>(myVideoCap::open(request, &zorv::devices::make_dvideo_capture));
    });
}

ZORV_API int zorv_start_device(zorv_videodevice* device) {
    // A null handle gives 0, the same answer as a capture that does not start.
    if (device == nullptr) return 0;
    return zorv::guard_export("zorv_start_device", 0, [&] { return handle_of(device)->start() ? 1 : 0; });
}

ZORV_API void zorv_stop_videodevice(zorv_videodevice* device) {
    if (device == nullptr) return;
    // Gives up the caller's reference. If it is the last one, the handle is destroyed along with
    // its thread, so the pointer must not be used again.
    zorv::guard_export("zorv_stop_videodevice", 0, [&] { return handle_of(device)->Release(); });
}
