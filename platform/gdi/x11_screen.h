// A screen source over an X11 display's root window: its pixels through the MIT-SHM extension when
// the server offers it to this client (XGetImage otherwise), the cursor through XFixes.
#pragma once

#include <memory>

#include "platform/gdi/screen.h"

namespace platform::gdi {

class x11_screen : public screen_source {
public:
    // Whether the pixels come through shared memory (decided when the source opens, and given up
    // for XGetImage when an attach fails).
    virtual bool uses_shm() = 0;
    // Whether the cursor comes from XFixes (else the pointer's position only, and no picture).
    virtual bool has_cursor_images() = 0;
};

// The display `name` (null: $DISPLAY); null when it cannot be opened. allow_shm false reads with
// XGetImage only.
std::shared_ptr<x11_screen> open_x11_screen(const char* name, bool allow_shm = true);

}  // namespace platform::gdi
