// The preview's display surfaces over the DirectDraw subset (platform/ddraw): the display object
// of one window, its primary surface with a clipper bound to the window, offscreen YUY2 surfaces
// (FourCC blits convert and scale them; without FourCC blits they cannot be made).
//
// A window handle reaches its client area through `targets`, which the window layer supplies: it
// gives the client-area target of a live window, or null. It is asked again at every call, so a
// window that is gone makes blits fail rather than reach freed memory; the target's calls are made
// on the thread that draws the preview.
#pragma once

#include <functional>

#include "brelvantopc/core/preview_surface.h"
#include "platform/ddraw/ddraw.h"

using WindowTargetOf = std::function<ddraw::window_target*(platform::window::handle)>;

// Makes DirectDraw displays whose windows are found through `targets`.
PreviewDisplayMaker DirectDrawPreviewDisplayMaker(WindowTargetOf targets);
