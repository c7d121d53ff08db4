// Library-wide switches of the picture services: process-wide values that any thread may read or
// set. The converter, the de-interlacer, every picture display (zandrelle/devices/) and the
// recording conversion read them; zorv_miscopera operations 2, 4 and 0x3000 set the last three.
#pragma once

namespace zorv {

// Scaling modes a picture display knows.
enum display_scaling_code : int {
    display_scaling_none = -1,     // every display keeps its own mode
    display_scaling_fit = 1,       // fit the window keeping the aspect ratio, centred, never enlarged
    display_scaling_stretch = 3,   // filling the whole window (so does any value but 1)
};

// libswscale flags for new converters; a value above 0 replaces bicubic. -1 after load; nothing in
// the library changes it.
int scaler_flags();
void set_scaler_flags(int flags);

// Method deinterlace_call uses in place of one it does not know; 1 after load (below 1 means 1);
// nothing in the library changes it.
int default_deinterlace_method();
void set_default_deinterlace_method(int method);

// Read by every picture display at each draw: 0 or more replaces the display's own mode.
// display_scaling_none after load.
int display_scaling_mode();
void set_display_scaling_mode(int mode);

// A display opened while this is set keeps a copy of the last picture it drew. Clear after load.
bool keep_display_picture();
void set_keep_display_picture(bool keep);

// The recording conversion estimates the video frame count when the recording has none. Clear
// after load.
bool estimate_video_frames();
void set_estimate_video_frames(bool estimate);

}  // namespace zorv
