// The skin pictures by name, as the dialogs draw their backgrounds and icons: read once from the
// current skin folder (skin.h: skin/ beside the program unless SetSkinFolder names another) and
// drawn into a 32-bit device context blended with their alpha.
#pragma once

#include <string>

#include "brelvantopc/ui/skin.h"
#include "platform/mfc/afxwin.h"

// The skin folder as UTF-8 (UseSkinFolder and CurrentSkinFolder of skin.h).
void SetSkinFolder(const std::string& folder);
const std::string& SkinFolder();

// The picture of that name; an empty picture when it cannot be read.
const platform::gdi::image& SkinPicture(const std::string& name);
SIZE SkinPictureSize(const std::string& name);
// Width and height of a loaded picture (0 x 0 when empty).
inline SIZE PictureSize(const brelvantopc::ui::CImage& picture) { return SIZE{picture.GetWidth(), picture.GetHeight()}; }

// Draws rows [fromRow, toRow) of the picture, the first of them at (x, y) of the context.
void DrawSkinRows(CDC& dc, const platform::gdi::image& picture, int x, int y, int fromRow, int toRow);
inline void DrawSkinPicture(CDC& dc, const platform::gdi::image& picture, int x, int y) {
    DrawSkinRows(dc, picture, x, y, 0, picture.GetHeight());
}
