// The sample aspect ratio that shows a picture at a display aspect.
#pragma once

namespace zorv {

enum aspect_kind : int {
    aspect_4_3 = 1,
    aspect_16_9 = 2,
};

// For kind 1 or 2 the sample aspect that shows w x h at 4:3 or 16:9; for any other kind the given
// sample aspect (sar_w:sar_h) when both are above 0, else the one that shows the picture at
// display_w:display_h. The result is n:d with d from 11 to 16, nearest first, the smaller d on
// ties. 1 when it is not square, 0 when it is, -1 when none can be computed.
int find_sample_aspect(int w, int h, int kind, int sar_w, int sar_h, int display_w, int display_h, int* out_w,
                       int* out_h);

}  // namespace zorv
