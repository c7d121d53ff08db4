// Skin pictures: where they are (the folder "skin" beside the program unless another is chosen),
// how a picture file is decoded (into an image object; a missing or damaged file leaves it empty,
// 0 x 0, which draws nothing) and the two ways it is drawn onto a 32-bit bitmap: a plain copy of
// its pixels (alpha not blended), as the controls draw, or blended with its alpha.
#pragma once

#include <string>

#include "platform/gdi/dc.h"
#include "platform/gdi/image.h"

namespace brelvantopc::ui {

// <program folder>/skin/<name>.png
std::wstring SkinPath(const std::wstring& programFolder, const std::wstring& name);

// The folder of the running program file; "." when it cannot be found.
std::wstring ProgramFolder();

// The folder the skin's pictures are read from: <program folder>/skin, or the one UseSkinFolder
// named (an empty name goes back to the default). Choosing a folder forgets the pictures that
// SkinImage loaded.
void UseSkinFolder(const std::wstring& folder);
const std::wstring& CurrentSkinFolder();
// <current skin folder>/<name>.png
std::wstring SkinFile(const std::wstring& name);

// Decodes a picture file into `picture`, replacing what it held; false, leaving it empty, when the
// file cannot be read.
bool LoadPicture(const std::wstring& path, platform::gdi::image& picture);

enum class picture_drawing {
    copy,   // the stored pixels, alpha as stored (0 where the file has none)
    blend,  // straight alpha over what the bitmap holds (opaque where the file has no alpha)
};

// Draws rows [fromRow, toRow) of the picture, the first of them at (x, y) of the 32-bit bitmap
// selected into `dc`, clipped to that bitmap. False when nothing was drawn.
bool DrawPictureRows(platform::gdi::HDC dc, const platform::gdi::image& picture, int x, int y, int fromRow, int toRow,
                     picture_drawing how);

class CImage {
public:
    // Loads the file, replacing what was held; an unreadable file leaves the image empty.
    void Load(const std::wstring& path) { LoadPicture(path, picture_); }
    // Loads <current skin folder>/<name>.png.
    void LoadSkin(const std::wstring& name) { Load(SkinFile(name)); }
    void Destroy() { picture_.Destroy(); }
    bool IsNull() const { return picture_.IsNull(); }
    int GetWidth() const { return picture_.GetWidth(); }
    int GetHeight() const { return picture_.GetHeight(); }
    // The decoded picture, for drawing into its pixels.
    platform::gdi::image& Picture() { return picture_; }
    const platform::gdi::image& Picture() const { return picture_; }
    // Copies the picture with its top-left corner at (x, y) of the bitmap selected into `dc`,
    // clipped to that bitmap (SRCCOPY). False when nothing was drawn.
    bool BitBlt(platform::gdi::HDC dc, int x, int y) const {
        return DrawPictureRows(dc, picture_, x, y, 0, GetHeight(), picture_drawing::copy);
    }
    // The same, blended with the picture's alpha.
    bool AlphaBlend(platform::gdi::HDC dc, int x, int y) const {
        return DrawPictureRows(dc, picture_, x, y, 0, GetHeight(), picture_drawing::blend);
    }

private:
    platform::gdi::image picture_;
};

// The picture <name> of the current skin folder, loaded on its first use and kept until another
// folder is chosen; empty when it cannot be read.
const CImage& SkinImage(const std::wstring& name);

}  // namespace brelvantopc::ui
