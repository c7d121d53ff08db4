/*
 * Turns text into pictures for the compositor by drawing with GDI on a key-coloured 24-bit bitmap
 * and copying the rows into an av_picture. Both layer kinds render once when constructed, to learn
 * their base size, and again in GetFrame when their dirty flag is set. CTxtLayer then refits its
 * font to the rectangle and can scroll through GetOrigin, while CInfoLayer keeps a fixed font. The
 * picture stays owned by the layer and is replaced by the next render.
 */
#include "brelvantopc/core/text_layers.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "platform/clock/clock.h"
#include "platform/gdi/text.h"

namespace gdi = platform::gdi;

// Text measuring and the scroll clock go through this table, so replacing an entry affects every
// layer.
TextLayerPlatform g_textLayerPlatform = {gdi::GetTextExtentPoint32W, platform::tick_ms32};

namespace {

constexpr gdi::COLORREF kWhite = 0x00FFFFFF;
// GDI counts escapement in tenths of a degree, so this is 270 degrees: the text runs downwards.
constexpr int kVerticalEscapement = 2700;
constexpr int kHollowMargin = 3;
constexpr uint32_t kScrollStepMs = 80;
constexpr int kScrollStepPixels = 10;

// wcsncpy adds no terminator when the name fills the buffer. Clearing the array first and copying
// one character less keeps the last one null; longer names are cut.
void set_face(gdi::LOGFONTW& logFont, const std::wstring& face) {
    std::wmemset(logFont.lfFaceName, L'\0', gdi::LF_FACESIZE);
    std::wcsncpy(logFont.lfFaceName, face.c_str(), gdi::LF_FACESIZE - 1);
}

// Frees the picture's contents, then the struct. The caller's pointer is reset, so a second call
// does nothing.
void free_picture(av_picture*& picture) {
    if (picture != nullptr) {
        release_av_picture(picture);
        std::free(picture);
        picture = nullptr;
    }
}

int32_t truncated(int32_t v, float scale) { return static_cast<int32_t>(static_cast<float>(v) * scale); }

}  // namespace

CTextSurface::CTextSurface() : screenDc(gdi::GetDC(nullptr)), memDc(gdi::CreateCompatibleDC(screenDc)) {}

// The bitmap and font are deselected and deleted first, while the memory DC they are selected into
// still exists.
CTextSurface::~CTextSurface() {
    ReleaseBitmap();
    ReleaseFont();
    gdi::DeleteDC(memDc);
    gdi::ReleaseDC(nullptr, screenDc);
}

void CTextSurface::SelectFont() {
    // Releasing first puts the DC's original font back, so oldFont never ends up holding one of
    // this surface's own fonts.
    ReleaseFont();
    font = gdi::CreateFontIndirect(&logFont);
    oldFont = gdi::SelectObject(memDc, font);
}

gdi::SIZE CTextSurface::Measure(const std::wstring& text) {
    gdi::SIZE size = {0, 0};
    // A failed measurement counts as zero size, which both Render methods treat as nothing to
    // draw.
    if (g_textLayerPlatform.measure(memDc, text.c_str(), static_cast<int>(text.size()), &size) == 0) {
        return {0, 0};
    }
    return size;
}

bool CTextSurface::MakeBitmap(int width, int height, gdi::COLORREF key) {
    ReleaseBitmap();
    // A positive height makes a bottom-up bitmap, which is why CopyInto turns the rows over.
    header.bmiHeader = {sizeof(gdi::BITMAPINFOHEADER), width, height, 1, 24, gdi::BI_RGB, 0, 0, 0, 0, 0};
    bitmap = gdi::CreateDIBSection(memDc, &header, gdi::DIB_RGB_COLORS, &bits, nullptr, 0);
    if (bitmap == nullptr) {
        return false;
    }
    // Fetches the real row size: rows are padded to 4 bytes, so a width of 5 pixels takes 16
    // bytes, not 15.
    gdi::GetObject(bitmap, sizeof dib, &dib);
    oldBitmap = gdi::SelectObject(memDc, bitmap);
    gdi::HBRUSH brush = gdi::CreateSolidBrush(key);
    const gdi::RECT all = {0, 0, width, height};
    gdi::FillRect(memDc, &all, brush);
    gdi::DeleteObject(brush);
    // Without this, each text call would paint a background box over the key colour.
    gdi::SetBkMode(memDc, gdi::TRANSPARENT);
    return true;
}

void CTextSurface::Draw(const std::wstring& text, gdi::RECT rect, uint32_t format, gdi::COLORREF color) {
    gdi::SetTextColor(memDc, color);
    gdi::DrawText(memDc, text.c_str(), static_cast<int>(text.size()), &rect, format);
}

// The picture must have the bitmap's size and hold three bytes per pixel in plane 0. With a height
// of 4, picture row 0 comes from stored row 3. Only the pixel bytes are copied, as the two row
// strides may differ.
void CTextSurface::CopyInto(av_picture* picture) const {
    const int height = picture->height;
    const size_t row_bytes = static_cast<size_t>(picture->width) * 3;
    const auto* stored = static_cast<const uint8_t*>(bits);
    for (int r = 0; r < height; ++r) {
        std::memcpy(picture->planes[0] + static_cast<size_t>(r) * static_cast<size_t>(picture->strides[0]),
                    stored + static_cast<size_t>(height - 1 - r) * static_cast<size_t>(dib.dsBm.bmWidthBytes),
                    row_bytes);
    }
}

void CTextSurface::ReleaseBitmap() {
    if (bitmap != nullptr) {
        // GDI does not delete a bitmap that is still selected, so the old one is put back first.
        gdi::SelectObject(memDc, oldBitmap);
        gdi::DeleteObject(bitmap);
        bitmap = nullptr;
        bits = nullptr;
        dib = {};
    }
}

void CTextSurface::ReleaseFont() {
    if (font != nullptr) {
        gdi::SelectObject(memDc, oldFont);
        gdi::DeleteObject(font);
        font = nullptr;
    }
}

// The key is the background colour: white when the style's colour is 0, so that black text does
// not vanish into it, and black otherwise. The render at kBaseFontHeight records the base size
// that GetFrame later scales from.
CTxtLayer::CTxtLayer(const std::wstring& text, const TxtStyle& style, uint32_t fourcc)
    : keyColor(style.rgbColor != 0 ? 0 : kWhite),
      startTime(g_textLayerPlatform.now()),
      faceName(style.strFaceName),
      color(style.rgbColor & kWhite),
      bold(style.bBold),
      italic(style.bItalic),
      underline(style.bUnderLine),
      strikeOut(style.bStrikeOut),
      hollow(style.bHollow),
      moveSpeed(style.nMoveSpeed),
      moveDirection(style.nMoveDirection) {
    name = text;
    keepRatio.store(0);
    Render(kBaseFontHeight, false, 0, fourcc);
}

void CTxtLayer::ReleasePicture() { free_picture(picture); }

void CTxtLayer::Render(int height, bool fitting, int span, uint32_t fourcc) {
    ReleasePicture();
    surface.ReleaseBitmap();
    gdi::LOGFONTW& lf = surface.logFont;
    lf = {};
    lf.lfHeight = height;
    lf.lfEscapement = Vertical() ? kVerticalEscapement : 0;
    lf.lfWeight = bold ? 700 : 400;
    lf.lfItalic = italic;
    lf.lfUnderline = underline;
    lf.lfStrikeOut = strikeOut;
    lf.lfQuality = 2;
    // The "@" form of a face name selects the variant for vertical writing, whose glyphs stand
    // upright in a rotated line.
    set_face(lf, Vertical() ? L"@" + faceName : faceName);
    surface.SelectFont();

    const gdi::SIZE extent = surface.Measure(name);
    const int margin = hollow ? kHollowMargin : 0;
    // The extent is measured along the line, so the axes swap for vertical text. An extent of 200
    // x 40 with the hollow margin gives 203 x 43, or 43 x 203 when vertical.
    const int width = (Vertical() ? extent.cy : extent.cx) + margin;
    const int rows = (Vertical() ? extent.cx : extent.cy) + margin;
    if (fitting) {
        // The cycle counts steps of 10 pixels, enough to cross the span and the text itself: 300
        // of text and a span of 500 give 80 steps, or 800 pixels.
        scrollCycle = (extent.cx + span) / 10;
    } else {
        baseWidth = (Vertical() ? extent.cy : extent.cx + 4) + margin;
        baseHeight = rows;
        aspect = baseHeight > 0 ? static_cast<float>(baseWidth) / static_cast<float>(baseHeight) : 1.0f;
        scrollCycle = (2 * extent.cx) / 10;
    }
    // A cycle of 0 steps would divide by zero in GetOrigin.
    scrollCycle = std::max(scrollCycle, 1);
    // No ink, no picture: the compositor skips the layer.
    if (extent.cx <= 0 || extent.cy <= 0) {
        return;
    }
    picture = create_av_picture(width, rows, fourcc);
    if (picture == nullptr || !surface.MakeBitmap(width, rows, keyColor)) {
        // A picture without a bitmap would have no pixels copied into it, so it is dropped.
        ReleasePicture();
        return;
    }
    const uint32_t plain = Vertical() ? gdi::DT_VCENTER : gdi::DT_SINGLELINE | gdi::DT_VCENTER;
    if (!hollow) {
        surface.Draw(name, Vertical() ? gdi::RECT{width, 0, 0, rows} : gdi::RECT{0, 0, width, rows}, plain, color);
    } else {
        // Nine copies shifted by 0 to 2 pixels each way make a thickened shape. The last draw, in
        // the key colour at shift (1, 1), empties its middle and leaves the outline.
        for (int i = 0; i < 3; ++i) {
            for (int j = 0; j < 3; ++j) {
                const gdi::RECT at = Vertical() ? gdi::RECT{width + i - 3, j, i, j + rows - 3}
                                                : gdi::RECT{i, j, width + i - 3, j + rows - 3};
                surface.Draw(name, at, plain, color);
            }
        }
        const gdi::RECT inside = Vertical() ? gdi::RECT{width - 2, 1, 1, rows - 2} : gdi::RECT{1, 1, width - 2, rows - 2};
        surface.Draw(name, inside, plain, keyColor);
    }
    surface.CopyInto(picture);
}

av_picture* CTxtLayer::GetFrame(float scale, uint32_t fourcc) {
    // Cleared before the rectangle is read, so a resize during the render renders again.
    if (dirty.exchange(0) == 0 || baseWidth <= 0 || baseHeight <= 0) {
        return picture;
    }
    const SceneRect r = rect.get();
    const int32_t width = static_cast<int32_t>(static_cast<float>(r.right - r.left) * scale);
    const int32_t height = static_cast<int32_t>(static_cast<float>(r.bottom - r.top) * scale);
    const float a = static_cast<float>(height) / static_cast<float>(baseHeight);
    const float b = static_cast<float>(width) / static_cast<float>(baseWidth);
    // The smaller ratio wins, so the text fits both ways. With a base of 200 x 40 and a target of
    // 400 x 60 the ratios are 2 and 1.5, and the font becomes 1.5 times kBaseFontHeight.
    const int fitted = static_cast<int>(std::min(a, b) * static_cast<float>(kBaseFontHeight));
    if (fitted <= 0) {
        // Too small for any font: nothing is drawn until the rectangle grows.
        ReleasePicture();
        surface.ReleaseBitmap();
        return nullptr;
    }
    Render(fitted, true, Vertical() ? height : width, fourcc);
    return picture;
}

LayerPoint CTxtLayer::GetOrigin(float scale) {
    const SceneRect r = rect.get();
    const int32_t L = truncated(r.left, scale), T = truncated(r.top, scale);
    const int32_t R = truncated(r.right, scale), B = truncated(r.bottom, scale);
    if (moveSpeed == 0 || moveDirection < 0 || moveDirection > 3) {
        return {L, T};
    }
    // Unsigned subtraction keeps the elapsed time right when the 32-bit tick counter wraps.
    const uint32_t steps = (g_textLayerPlatform.now() - startTime) / kScrollStepMs;
    // 32-bit signed arithmetic as wrapped words (no overflow in C++).
    const int32_t product = static_cast<int32_t>(static_cast<uint32_t>(moveSpeed) * steps);
    // At speed 2 after 3600 ms there are 45 steps and a product of 90; a cycle of 80 leaves 10, so
    // the offset is 100 pixels. The remainder takes the product's sign.
    const int32_t offset = (product % std::max(scrollCycle, 1)) * kScrollStepPixels;
    const int32_t w = picture != nullptr ? picture->width : 0;
    const int32_t h = picture != nullptr ? picture->height : 0;
    // At offset 0 the text stands just outside one edge and moves in from there: left, right, top
    // or bottom for 0 to 3.
    switch (moveDirection) {
        case 0: return {L - w + offset, T};
        case 1: return {R - offset, T};
        case 2: return {L, T - h + offset};
        default: return {L, B - offset};
    }
}

TxtStyle CTxtLayer::Style() const {
    TxtStyle style;
    style.strFaceName = faceName;
    style.rgbColor = color;
    style.bBold = bold;
    style.bItalic = italic;
    style.bUnderLine = underline;
    style.bStrikeOut = strikeOut;
    style.bHollow = hollow;
    style.nMoveSpeed = moveSpeed;
    style.nMoveDirection = moveDirection;
    return style;
}

// A COLORREF holds red in its low byte, so red and blue trade places to give 0xRRGGBB.
uint32_t CTxtLayer::KeyRgb() const {
    return (uint32_t(gdi::GetRValue(keyColor)) << 16) | (uint32_t(gdi::GetGValue(keyColor)) << 8) |
           gdi::GetBValue(keyColor);
}

CInfoLayer::CInfoLayer(const std::wstring& text, uint32_t fourcc) : fourcc_(fourcc) {
    name = text;
    keepRatio.store(0);
    Render(true, fourcc);
}

void CInfoLayer::SetText(const std::wstring& text) {
    name = text;
    // Only marks the layer; the new text is drawn by the next GetFrame.
    dirty.store(1);
}

// The scale is ignored, as the font height is fixed.
av_picture* CInfoLayer::GetFrame(float, uint32_t fourcc) {
    if (dirty.exchange(0) != 0) {
        Render(false, fourcc);
    }
    return picture;
}

void CInfoLayer::Render(bool constructing, uint32_t fourcc) {
    free_picture(picture);
    surface.ReleaseBitmap();
    gdi::LOGFONTW& lf = surface.logFont;
    lf = {};
    lf.lfHeight = kFontHeight;
    lf.lfWeight = kFontWeight;
    lf.lfQuality = 2;
    set_face(lf, kFaceName);
    surface.SelectFont();
    const gdi::SIZE extent = surface.Measure(name);
    const int width = extent.cx, rows = 3 * extent.cy;
    // Base size and rectangle come from the first text alone. An extent of 100 x 20 gives 60 rows
    // and the rectangle {10, 10, 110, 70}; later renders change only the picture.
    if (constructing) {
        baseWidth = extent.cx + 4;
        baseHeight = rows;
        aspect = baseHeight > 0 ? static_cast<float>(baseWidth) / static_cast<float>(baseHeight) : 1.0f;
        rect.set({10, 10, extent.cx + 10, rows + 10});
    }
    if (width <= 0 || rows <= 0) {
        return;
    }
    // A fourcc of 0 falls back to the one given to the constructor.
    picture = create_av_picture(width, rows, fourcc != 0 ? fourcc : fourcc_);
    if (picture == nullptr || !surface.MakeBitmap(width, rows, 0)) {
        free_picture(picture);
        return;
    }
    surface.Draw(name, {0, 0, width, rows}, gdi::DT_VCENTER, kWhite);
    surface.CopyInto(picture);
}
