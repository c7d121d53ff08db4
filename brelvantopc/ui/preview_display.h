// The preview's display surfaces over the window model: DirectDraw displays whose windows are
// reached through their client-area targets. Kept free of the class-library headers, whose HWND
// and RECT are not DirectDraw's.
#pragma once

#include "brelvantopc/core/preview_surface.h"

PreviewDisplayMaker WindowPreviewDisplayMaker();
