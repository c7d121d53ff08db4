// What the skinned windows share: the face they write in and placing a control at the size of its
// picture, loading a button's normal and hover pictures.
#pragma once

#include <string>

#include "brelvantopc/ui/skin.h"
#include "platform/mfc/afxwin.h"

namespace brelvantopc::ui {

// "微软雅黑" at that height, weight 1, GB2312 character set; the caller deletes it.
HFONT MakeSkinFont(int height);

// The control at (x, y) of its parent, as large as the picture (0 x 0 when it is empty).
void PlaceAtPictureSize(CWnd& control, const CImage& picture, int x, int y);

// The skin pictures <name> and <name>_o as the button's normal and hover pictures.
template <class Button>
void LoadButtonPictures(Button& button, const std::wstring& name) {
    button.m_imgNormal.LoadSkin(name);
    button.m_imgHover.LoadSkin(name + L"_o");
}

}  // namespace brelvantopc::ui
