/*
 * Supplies the font and the picture-sized placement that the skinned dialogs and panels share.
 */
#include "brelvantopc/ui/dialog_parts.h"

#include <algorithm>
#include <string_view>

namespace gdi = platform::gdi;

namespace brelvantopc::ui {

HFONT MakeSkinFont(int height) {
    gdi::LOGFONTW description{};
    description.lfHeight = height;
    description.lfWeight = 1;
    description.lfCharSet = 134;
    constexpr std::wstring_view face = L"微软雅黑";
    // Copies four characters without a terminator; the zeroed structure supplies it.
    std::copy(face.begin(), face.end(), description.lfFaceName);
    return gdi::CreateFontIndirectW(&description);
}

void PlaceAtPictureSize(CWnd& control, const CImage& picture, int x, int y) {
    control.MoveWindow(x, y, picture.GetWidth(), picture.GetHeight(), 0);
}

}  // namespace brelvantopc::ui
