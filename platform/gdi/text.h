// Text in a device context: the extent of a line in the selected font and DrawText into the
// selected bitmap, over pango, cairo and fontconfig. Glyphs are drawn without antialiasing (each
// pixel is the text colour or untouched), so a picture keyed on its background colour keeps no
// blended edges. Faces named by the LOGFONT are mapped through one table (face_family); a face
// starting with "@" is the vertical form of the same face: with an escapement of 2700 the line runs
// top to bottom and CJK characters stand upright.
#pragma once

#include <cstdint>
#include <string>

#include "platform/gdi/dc.h"

namespace platform::gdi {

inline constexpr uint32_t DT_TOP = 0x0;
inline constexpr uint32_t DT_LEFT = 0x0;
inline constexpr uint32_t DT_CENTER = 0x1;
inline constexpr uint32_t DT_RIGHT = 0x2;
inline constexpr uint32_t DT_VCENTER = 0x4;
inline constexpr uint32_t DT_BOTTOM = 0x8;
inline constexpr uint32_t DT_SINGLELINE = 0x20;
inline constexpr uint32_t DT_NOCLIP = 0x100;

// The fontconfig family for a LOGFONT face name (without its "@"): the faces of the table mapped,
// any other face as it is, an empty name as "sans-serif".
std::string face_family(const std::wstring& face);

// The size of `count` characters as one line in the selected font: cx the advance along the line,
// cy the cell height (ascent + descent). Line breaks count as characters. 1 when measured.
int GetTextExtentPoint32W(HDC dc, const wchar_t* text, int count, SIZE* size);
inline int GetTextExtentPoint32(HDC dc, const wchar_t* text, int count, SIZE* size) {
    return GetTextExtentPoint32W(dc, text, count, size);
}

// Draws `count` characters (-1: up to the terminator) into the selected bitmap in the text colour,
// clipped to `rect` unless DT_NOCLIP. The line starts at rect->left (DT_CENTER, DT_RIGHT: centred,
// at the right); DT_VCENTER and DT_BOTTOM place a DT_SINGLELINE line, and several lines (split at
// CR, LF or CR LF) start at rect->top, one cell height apart. With an escapement of 2700 the line
// starts at (rect->left, rect->top) and runs down, its cell to the left of rect->left, so a
// reversed rectangle (left > right) holds it. With OPAQUE the cells are filled with the
// background colour first. Returns the height of the text drawn, 0 when nothing could be drawn.
int DrawTextW(HDC dc, const wchar_t* text, int count, RECT* rect, uint32_t format);
inline int DrawText(HDC dc, const wchar_t* text, int count, RECT* rect, uint32_t format) {
    return DrawTextW(dc, text, count, rect, format);
}

}  // namespace platform::gdi
