// The text layers: the user's text source (CTxtLayer), which may scroll inside its rectangle and
// whose font follows the rectangle, and the preview's information overlay (CInfoLayer). Both draw
// their text with GDI into a 24-bit DIB filled with a key colour and hand it on as a top-down BGR24
// picture, which the compositor draws with that colour keyed out.
#pragma once

#include <cstdint>
#include <string>

#include "brelvantopc/core/layers.h"
#include "brelvantopc/core/scene_source.h"
#include "platform/gdi/dc.h"

// What the text layers take from the system: the text extent and the millisecond clock. Tests put
// fixed glyph boxes and a fixed clock here.
struct TextLayerPlatform {
    int (*measure)(platform::gdi::HDC, const wchar_t*, int, platform::gdi::SIZE*);
    uint32_t (*now)();
};
extern TextLayerPlatform g_textLayerPlatform;

// A memory context over the screen's, with a font and a DIB section selected, and the copy of the
// DIB into the layer's picture. Puts the old objects back and frees everything on Release.
class CTextSurface {
public:
    CTextSurface();
    ~CTextSurface();
    CTextSurface(const CTextSurface&) = delete;
    CTextSurface& operator=(const CTextSurface&) = delete;

    // Makes the font of logFont and selects it (the previous font is freed).
    void SelectFont();
    platform::gdi::SIZE Measure(const std::wstring& text);
    // A bottom-up 24-bit section of the size, filled with `key`, with a transparent background.
    bool MakeBitmap(int width, int height, platform::gdi::COLORREF key);
    void Draw(const std::wstring& text, platform::gdi::RECT rect, uint32_t format, platform::gdi::COLORREF color);
    // The bitmap into `picture` (same size, top-down rows): picture row r = bitmap row height-1-r.
    void CopyInto(av_picture* picture) const;
    void ReleaseBitmap();
    void ReleaseFont();

    platform::gdi::HDC screenDc = nullptr;
    platform::gdi::HDC memDc = nullptr;
    platform::gdi::BITMAPINFO header = {};
    platform::gdi::HBITMAP bitmap = nullptr;
    platform::gdi::DIBSECTION dib = {};
    void* bits = nullptr;
    platform::gdi::HGDIOBJ oldBitmap = nullptr;
    platform::gdi::HFONT font = nullptr;
    platform::gdi::HGDIOBJ oldFont = nullptr;
    platform::gdi::LOGFONTW logFont = {};
};

class CTxtLayer : public CBaseLayer {
public:
    static constexpr int kBaseFontHeight = 50;

    CTxtLayer(const std::wstring& text, const TxtStyle& style, uint32_t fourcc);
    // Renders again at the font height that fits the rectangle when dirty; null while the text
    // gives no picture (an empty text, a rectangle too small for a font).
    av_picture* GetFrame(float scale, uint32_t fourcc) override;
    // The rectangle's corner, or the scrolled position when MoveSpeed is not 0 (directions outside
    // 0-3 do not scroll).
    LayerPoint GetOrigin(float scale) override;

    TxtStyle Style() const;
    // The key colour as the blends take it: 0x00RRGGBB.
    uint32_t KeyRgb() const;

    CTextSurface surface;
    platform::gdi::COLORREF keyColor;
    int32_t baseWidth = 0;
    int32_t baseHeight = 0;
    int32_t scrollCycle = 1;
    uint32_t startTime;
    std::wstring faceName;
    platform::gdi::COLORREF color;
    uint8_t bold, italic, underline, strikeOut, hollow;
    int32_t moveSpeed;
    int32_t moveDirection;

private:
    bool Vertical() const { return moveDirection == 2 || moveDirection == 3; }
    // Renders at font height `height`; when fitting, the scroll cycle follows `span` (the
    // rectangle's length along the scroll), else the base size is taken.
    void Render(int height, bool fitting, int span, uint32_t fourcc);
    void ReleasePicture();
};

class CInfoLayer : public CBaseLayer {
public:
    static constexpr const wchar_t* kFaceName = L"微软雅黑";
    static constexpr int kFontHeight = 16;
    static constexpr int kFontWeight = 600;

    CInfoLayer(const std::wstring& text, uint32_t fourcc);
    av_picture* GetFrame(float scale, uint32_t fourcc) override;
    // The next picture shows `text` (scene thread).
    void SetText(const std::wstring& text);

    CTextSurface surface;
    platform::gdi::COLORREF keyColor = 0;
    int32_t baseWidth = 0;
    int32_t baseHeight = 0;

private:
    void Render(bool constructing, uint32_t fourcc);
    uint32_t fourcc_;
};
