// zorv_miscopera: small picture operations and the library-wide switches they set.
#include "zandrelle/base/export_guard.h"
#include "zandrelle/base/trace.h"
#include "zandrelle/codec/bmp_writer.h"
#include "zandrelle/codec/deinterlace.h"
#include "zandrelle/codec/library_switches.h"
#include "zandrelle/codec/ifvideo_display.h"
#include "zorv.h"

namespace zorv {
namespace {

// The type behind d depends on a: the file name for the BMP save, an av_picture that serves as the
// work picture for the de-interlacing. The caller must pair them correctly, as the casts check
// nothing.
int picture_operation(int a, void* c, void* d) {
    if (a != ZORV_MISC_PICTURE_DEINTERLACE && a != ZORV_MISC_PICTURE_SAVE_BMP) {
        return ZORV_MISC_REFUSED;
    }
    if (c == nullptr || d == nullptr) {
        return ZORV_MISC_REFUSED;
    }
    auto* picture = static_cast<av_picture*>(c);
    if (a == ZORV_MISC_PICTURE_SAVE_BMP) {
        return save_picture_bmp(0, picture, static_cast<const char*>(d));
    }
    // The call gets the address of this local pointer, so the caller's own pointer variable keeps
    // its value.
    auto* work = static_cast<av_picture*>(d);
    return deinterlace_call(picture, &work, deinterlace_blend, 0);
}

// With c or d null this is a switch: a above 0 turns keeping on, 0 or less turns it off, and the
// refused code comes back although the switch was set. With both given, c is a display handle, d
// the file name, and a is not looked at.
int display_picture_operation(int a, void* c, void* d) {
    if (c == nullptr || d == nullptr) {
        set_keep_display_picture(a > 0);
        if (a > 0) {
            trace::line(trace::detail, "save current display picture");
        }
        return ZORV_MISC_REFUSED;
    }
    // A cast from void* adjusts no address, so c must be exactly the ifvideo_display address.
    const av_picture* kept = static_cast<const ifvideo_display*>(c)->kept_picture();
    if (kept == nullptr) {
        return ZORV_MISC_REFUSED;
    }
    return save_picture_bmp(0, kept, static_cast<const char*>(d));
}

}  // namespace
}  // namespace zorv

ZORV_API int zorv_miscopera(int operation, int a, int b, void* c, void* d) {
    using namespace zorv;
    // A picture that could not be saved for want of memory: -1, as for any other failure.
    return guard_export(__func__, int{ZORV_MISC_REFUSED}, [&]() -> int {
        switch (operation) {
            case ZORV_MISC_PICTURE: return picture_operation(a, c, d);
            case ZORV_MISC_DISPLAY_SCALING:
                // Any b but 1 stretches, 0 included, so this operation cannot bring back
                // display_scaling_none. The refused code is returned even though the mode was set.
                set_display_scaling_mode(b == 1 ? display_scaling_fit : display_scaling_stretch);
                return ZORV_MISC_REFUSED;
            case ZORV_MISC_DISPLAY_PICTURE: return display_picture_operation(a, c, d);
            case ZORV_MISC_ESTIMATE_VIDEO_FRAMES: set_estimate_video_frames(true); return 0;
            default: return ZORV_MISC_REFUSED;
        }
    });
}
