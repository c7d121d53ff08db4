// Operations on media_frame, the record of one encoded frame (declared in zorv.h).
#pragma once

#include "zorv.h"

namespace zorv {

// Every field 0, the timescale 90. Null gives null.
media_frame* reset_media_frame(media_frame* frame);

// Frees the payload block, then resets the frame; the extra block is not touched. Null is ignored.
void release_media_frame(media_frame* frame);

// Copies every field: payload and extra are shared, so the destination is a view that must not be
// released.
void copy_media_frame(media_frame* destination, const media_frame* source);

// Copies the fields and gives the destination its own block of offset + size + pad bytes holding
// the frame at the same offset, the pad zeroed and the headroom undefined; the clone carries no
// extra. 0, or -1 when the block could not be allocated (the destination's payload is then null
// and its size 0).
int clone_media_frame(media_frame* destination, const media_frame* source, unsigned pad);

}  // namespace zorv
