// The picture display handle that zorv_open_videoshow returns, as far as the rest of the library
// uses it. The handle a caller holds is the address of the ifvideo_display. It sits in the codec
// layer so that both zorv_miscopera and the displays (zandrelle/devices/, above codec) see it.
//
// What every picture display does for the rest of the library (the switches are in
// zandrelle/codec/library_switches.h):
// - Keep display picture: a display opened while the switch is set keeps its own copy of the last
//   picture it drew, an owned av_picture made by clone_av_picture with the picture's full height
//   and owned 1, replaced at every draw and freed when the display is destroyed. With the switch
//   clear at open, or before the first draw, it keeps none (null). zorv_miscopera operation 4
//   saves this copy as a BMP file.
// - Display scaling mode: read at every draw; a value of 0 or more replaces the display's own mode
//   and forces a repaint when it changes: 1 fits the picture into the client area keeping its
//   aspect ratio, centred, never enlarging it (a smaller picture shows at its own size); any other
//   value fills the whole client area. zorv_miscopera operation 2 sets it to 1 or 3.
//
// The displays themselves are in zandrelle/devices/display/.
#pragma once

#include "zorv.h"

namespace zorv {

class ifvideo_display {
public:
    virtual ~ifvideo_display() = default;

    // The copy of the last picture drawn, or null (see above). Borrowed: the display frees it.
    virtual const av_picture* kept_picture() const = 0;
};

}  // namespace zorv
