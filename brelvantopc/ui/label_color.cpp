/*
 * Paints two small skinned controls, a text label and a colour swatch button. The label owns one
 * GDI font from construction to destruction; MakeFont overwrites the handle without freeing it, so
 * SetTextFont deletes the old font first. The button keeps nothing between paints and works from
 * its rectangle, state and colours.
 */
#include <algorithm>
#include <cwchar>

#include "brelvantopc/ui/skinned_controls.h"

namespace brelvantopc::ui {

namespace gdi = platform::gdi;

namespace {

constexpr wchar_t kFace[] = L"微软雅黑";
constexpr std::uint8_t kGb2312Charset = 134;
// The system window-frame colour.
constexpr COLORREF kWindowFrame = 0x646464;

}  // namespace

// CLabel

CLabel::CLabel() { MakeFont(kFace, 16, 1); }

CLabel::~CLabel() { gdi::DeleteObject(m_font); }

void CLabel::MakeFont(const std::wstring& face, int height, int weight) {
    gdi::LOGFONTW description{};
    description.lfHeight = height;
    description.lfWeight = weight;
    description.lfCharSet = kGb2312Charset;
    // One place is kept for the terminator, which the zeroed structure supplies: with LF_FACESIZE
    // 32, a 40-character name is cut to 31.
    const std::size_t length = std::min<std::size_t>(face.size(), gdi::LF_FACESIZE - 1);
    std::wmemcpy(description.lfFaceName, face.data(), length);
    m_font = gdi::CreateFontIndirectW(&description);
}

void CLabel::SetTextFont(const std::wstring& face, int height) {
    gdi::DeleteObject(m_font);
    MakeFont(face, height, 2);
}

void CLabel::OnPaint() {
    CPaintDC dc(this);
    CRect r;
    GetClientRect(&r);
    HGDIOBJ oldFont = dc.SelectObject(m_font);
    dc.SetTextColor(m_clrText);
    dc.SetBkMode(gdi::TRANSPARENT);
    dc.DrawText(GetWindowText(), &r, gdi::DT_LEFT | gdi::DT_TOP);
    // Takes m_font out of the DC, since a font should not be deleted while still selected.
    dc.SelectObject(oldFont);
}

// CSkinColorButton

void CSkinColorButton::OnDraw(CDC* dc, const RECT& rect, UINT state) {
    CRect r(rect);
    const CRect edges[] = {{r.left, r.top, r.right, r.top + 1},
                           {r.left, r.bottom - 1, r.right, r.bottom},
                           {r.left, r.top, r.left + 1, r.bottom},
                           {r.right - 1, r.top, r.right, r.bottom}};
    for (const CRect& edge : edges) dc->FillSolidRect(&edge, kWindowFrame);
    r.DeflateRect(1, 1);
    // COLORREF(-1) as the chosen colour stands for the automatic one; if that is -1 too, or the
    // button is disabled, the inside is left unfilled.
    const COLORREF shown = GetColor() == COLORREF(-1) ? GetAutomaticColor() : GetColor();
    if ((state & ODS_DISABLED) != 0 || shown == COLORREF(-1)) return;
    dc->FillSolidRect(&r, shown);
}

}  // namespace brelvantopc::ui
