// Line-blending de-interlacer for planar I420 and packed 4:2:2 pictures.
#pragma once

#include "zorv.h"

namespace zorv {

// Methods; any other is replaced by the library's default method (library_switches.h).
enum deinterlace_method_code : int {
    deinterlace_blend = 1,       // rows other than the first and last: (r-1 + r) / 2
    deinterlace_blend_three = 2, // (r-1 + 2r + r+1) / 4
    deinterlace_none = 3,        // nothing is computed; the picture stays as it is
    deinterlace_field = 16,      // I420 only (packed pictures blend): keeps the even rows and filters
                                 // the odd ones with taps -1 4 2 4 -1 (eighths); sizes that are
                                 // multiples of 4 only, others stay as they are
};

// Bit of flags: print a failure to create the work picture on the standard output.
inline constexpr int deinterlace_print_failures = 0x08;

inline constexpr int deinterlace_no_work_picture = -1001;

// De-interlaces picture into *work and hands the result back to picture: picture takes the work's
// first three strides, and the work's content is copied into picture's planes when picture owns
// them (owned above 0; a packed picture's planes 1 and 2 become null), else picture's first three
// plane pointers become the work's. A null *work is created with picture's size and FOURCC and
// belongs to the caller from then on; an existing one must have picture's width, height and FOURCC
// and, when picture owns its planes, strides no larger than picture's.
// 0; -1 for a FOURCC other than "I420", "YUY2", "YUYV", "UYVY" and "HDYC", for a missing plane or a
// work picture that does not fit (nothing changed); deinterlace_no_work_picture when the work
// picture cannot be created.
int deinterlace_call(av_picture* picture, av_picture** work, int method, int flags);

}  // namespace zorv
