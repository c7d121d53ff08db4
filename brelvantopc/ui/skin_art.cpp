/*
 * Offers the skin functions to callers that use narrow strings, by widening names and passing them
 * on to the shared folder and picture cache.
 */
#include "brelvantopc/ui/skin_art.h"

#include "platform/text/wide_text.h"

namespace gdi = platform::gdi;
namespace ui = brelvantopc::ui;

void SetSkinFolder(const std::string& folder) { ui::UseSkinFolder(platform::widen(folder)); }

const std::string& SkinFolder() {
    // The returned reference is to this one string, which the next call overwrites; copy it to
    // keep it.
    static std::string narrowed;
    narrowed = platform::narrow(ui::CurrentSkinFolder());
    return narrowed;
}

const gdi::image& SkinPicture(const std::string& name) { return ui::SkinImage(platform::widen(name)).Picture(); }

SIZE SkinPictureSize(const std::string& name) {
    const gdi::image& picture = SkinPicture(name);
    return SIZE{picture.GetWidth(), picture.GetHeight()};
}

void DrawSkinRows(CDC& dc, const gdi::image& picture, int x, int y, int fromRow, int toRow) {
    ui::DrawPictureRows(dc.m_hDC, picture, x, y, fromRow, toRow, ui::picture_drawing::blend);
}
