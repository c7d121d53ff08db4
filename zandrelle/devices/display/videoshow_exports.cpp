// zorv_open_videoshow, zorv_draw_videoshow, zorv_stop_videoshow.
#include <memory>

#include "zandrelle/base/export_guard.h"
#include "zandrelle/codec/av_picture.h"
#include "zandrelle/codec/library_switches.h"
#include "zandrelle/devices/display/video_display_ddraw.h"
#include "zorv.h"

namespace {

// The handle is the address of the display as the rest of the library sees it (zorv_miscopera
// operation 4 takes it back so).
zorv_videoshow* handle_of(zorv::ifvideo_display* display) { return reinterpret_cast<zorv_videoshow*>(display); }

// Goes back first to the exact base type whose address handle_of gave out. Casting the handle
// straight to the derived type would skip any adjustment between base and derived addresses.
zorv::display::ifvideo_display* display_of(zorv_videoshow* handle) {
    return static_cast<zorv::display::ifvideo_display*>(reinterpret_cast<zorv::ifvideo_display*>(handle));
}

}  // namespace

ZORV_API zorv_videoshow* zorv_open_videoshow(zorv_window_surface* window, int width, int height, int fourcc) {
    using namespace zorv;
    return guard_export(__func__, static_cast<zorv_videoshow*>(nullptr), [&]() -> zorv_videoshow* {
        if (!display::window_link::usable(window) || width <= 0 || height <= 0 || width > max_picture_side ||
            height > max_picture_side) {
            return nullptr;
        }
        // Owned here until release() below, so a failed open or an exception destroys the
        // half-opened display.
        auto shown = std::make_unique<display::video_display_ddraw>(window, 0);
        shown->video_width = width;
        shown->video_height = height;
        shown->keep_copy = keep_display_picture() ? 1 : -1;
        // A negative fourcc means the caller leaves the choice open and gets YUY2.
        if (shown->open(fourcc < 0 ? static_cast<int32_t>(fourcc_yuy2) : fourcc) != 0) {
            return nullptr;
        }
        return handle_of(shown.release());
    });
}

ZORV_API int zorv_draw_videoshow(zorv_videoshow* handle, const av_picture* picture) {
    using namespace zorv;
    if (handle == nullptr) {
        return -1;
    }
    return guard_export(__func__, -1, [&]() -> int {
        display::ifvideo_display* shown = display_of(handle);
        // A null picture is a request to refresh, not an error.
        if (picture == nullptr) {
            return shown->refresh();
        }
        // Set on each call, so the format may change from one picture to the next.
        shown->src_chroma = static_cast<int32_t>(picture->fourcc);
        return shown->show(picture);
    });
}

// Deleting a null handle does nothing; any other handle is invalid afterwards.
ZORV_API void zorv_stop_videoshow(zorv_videoshow* handle) { delete reinterpret_cast<zorv::ifvideo_display*>(handle); }
