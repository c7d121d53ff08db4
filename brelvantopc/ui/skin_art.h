// The skin pictures the message box and the exit dialog draw: loaded once from the skin folder
// (skin/<name>.png beside the program unless SetSkinFolder names another) and drawn into a
// 32-bit device context with their alpha.
#pragma once

#include <string>

#include "platform/gdi/image.h"
#include "platform/mfc/afxwin.h"

void SetSkinFolder(const std::string& folder);
const std::string& SkinFolder();

// The picture of that name; an empty picture when it cannot be read.
const platform::gdi::image& SkinPicture(const std::string& name);
SIZE SkinPictureSize(const std::string& name);

// Draws rows [fromRow, toRow) of the picture, the first of them at (x, y) of the context.
void DrawSkinRows(CDC& dc, const platform::gdi::image& picture, int x, int y, int fromRow, int toRow);
inline void DrawSkinPicture(CDC& dc, const platform::gdi::image& picture, int x, int y) {
    DrawSkinRows(dc, picture, x, y, 0, picture.GetHeight());
}
