/*
 * Supplies the maker of the preview's DirectDraw displays, using client_target_of to reach each
 * window's client area.
 */
#include "brelvantopc/ui/preview_display.h"

#include "brelvantopc/core/preview_ddraw.h"
#include "platform/window/client_target.h"

PreviewDisplayMaker WindowPreviewDisplayMaker() { return DirectDrawPreviewDisplayMaker(platform::window::client_target_of); }
