// Skin pictures: the path of a picture in the program's skin folder, and the image object the
// controls draw: a picture file decoded into memory, drawn unscaled by a plain copy of its pixels
// (alpha is not blended). A file that is missing or damaged leaves the image empty (0 x 0), which
// draws nothing.
#pragma once

#include <string>

#include "platform/gdi/dc.h"
#include "platform/gdi/image.h"

namespace brelvantopc::ui {

// <program folder>/skin/<name>.png
std::wstring SkinPath(const std::wstring& programFolder, const std::wstring& name);

class CImage {
public:
    // Loads the file, replacing what was held; an unreadable file leaves the image empty.
    void Load(const std::wstring& path);
    void Destroy() { picture_.Destroy(); }
    bool IsNull() const { return picture_.IsNull(); }
    int GetWidth() const { return picture_.GetWidth(); }
    int GetHeight() const { return picture_.GetHeight(); }
    // Copies the picture with its top-left corner at (x, y) of the bitmap selected into `dc`,
    // clipped to that bitmap (SRCCOPY). False when nothing was drawn.
    bool BitBlt(platform::gdi::HDC dc, int x, int y) const;
    // The decoded picture, for drawing into its pixels.
    platform::gdi::image& Picture() { return picture_; }
    const platform::gdi::image& Picture() const { return picture_; }

private:
    platform::gdi::image picture_;
};

}  // namespace brelvantopc::ui
