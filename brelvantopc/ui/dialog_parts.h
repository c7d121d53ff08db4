// What the skinned windows share: the face they write in and placing a control at the size of its
// picture.
#pragma once

#include "brelvantopc/ui/skin.h"
#include "platform/mfc/afxwin.h"

namespace brelvantopc::ui {

// "微软雅黑" at that height, weight 1, GB2312 character set; the caller deletes it.
HFONT MakeSkinFont(int height);

// The control at (x, y) of its parent, as large as the picture (0 x 0 when it is empty).
void PlaceAtPictureSize(CWnd& control, const CImage& picture, int x, int y);

}  // namespace brelvantopc::ui
