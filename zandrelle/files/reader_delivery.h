// Frame delivery of a reader handle: zorv_opera_reader operation 1 with a = 1.
#pragma once

#include "zorv.h"

namespace zorv {

// Reads the whole file behind the handle from its first frame, on the caller's thread, and hands
// every frame to the handle's callback in file order (MP4 tracks merged by DTS): H.264 as type 18
// in start-code form, audio as type 17 with an audio_frame_info (AAC from MPEG files one ADTS frame
// at a time), then type 64 with length 0. 0, or ZORV_READER_DELIVERY_FAILED (no callback or
// object, or the file could not be read to its end; no type 64 then).
int deliver_reader_frames(zorv_word* handle);

}  // namespace zorv
