/*
 * Draws the skinned picture buttons and keeps the hover state behind their look. The mouse
 * handlers change m_nHover and invalidate the button; the repaint then comes back through
 * DrawItem, which picks a picture from the button's state and, in the text buttons, adds a
 * caption. CListButton also keeps a list of texts: a press hands them to its panel, and the chosen
 * row returns as an index in WM_LIST_SELECT.
 */
#include <algorithm>

#include "brelvantopc/ui/skinned_controls.h"

namespace brelvantopc::ui {

namespace win = platform::window;
namespace gdi = platform::gdi;

namespace {

constexpr unsigned kHoverMs = 10;

bool drawable(const DRAWITEMSTRUCT* item) { return item != nullptr && item->CtlType == ODT_BUTTON; }

void draw_picture(const DRAWITEMSTRUCT* item, const CImage& picture) {
    picture.BitBlt(item->hDC, item->rcItem.left, item->rcItem.top);
}

// One line, vertically centred, left-aligned inside the item narrowed by the margins.
void draw_text(CWnd& button, const DRAWITEMSTRUCT* item, const std::wstring& text, int leftMargin, int rightMargin,
               COLORREF color) {
    CDC dc(item->hDC);
    // The context is the caller's, so the button's font is selected only for this drawing and the
    // previous one is put back below.
    HGDIOBJ oldFont = button.GetFont() != nullptr ? dc.SelectObject(button.GetFont()) : nullptr;
    dc.SetBkMode(gdi::TRANSPARENT);
    dc.SetTextColor(color);
    RECT r = item->rcItem;
    r.left += leftMargin;
    r.right -= rightMargin;
    dc.DrawText(text, &r, gdi::DT_LEFT | gdi::DT_VCENTER | gdi::DT_SINGLELINE);
    if (oldFont != nullptr) dc.SelectObject(oldFont);
}

}  // namespace

// CHoverButton

CHoverButton::CHoverButton() = default;

// A tracking request is used up once it reports, so m_bTracking marks one in force: the first move
// arms it, hover or leave clears it, and the next move arms it again. Without the re-arming after
// a hover, the leave that ends the hover look could be missed.
void CHoverButton::OnMouseMove(UINT flags, CPoint p) {
    if (!m_bTracking) {
        win::track_mouse_event(win::TME_HOVER | win::TME_LEAVE, m_hWnd, kHoverMs);
        m_bTracking = true;
    }
    CButton::OnMouseMove(flags, p);
}

void CHoverButton::OnMouseHover(UINT flags, CPoint p) {
    // Hover can be reported repeatedly while the pointer stays on the button; only the first
    // report repaints.
    if (m_nHover != 1) {
        m_nHover = 1;
        Invalidate(0);
    }
    m_bTracking = false;
    CButton::OnMouseHover(flags, p);
}

void CHoverButton::OnMouseLeave() {
    if (m_nHover != 0) {
        m_nHover = 0;
        Invalidate(0);
    }
    m_bTracking = false;
    CButton::OnMouseLeave();
}

BOOL CHoverButton::OnSetCursor(CWnd* window, UINT hitTest, UINT message) {
    if (m_nHover != 1) return CButton::OnSetCursor(window, hitTest, message);
    win::set_cursor(win::cursor_shape::hand);
    return 1;
}

// A button without a hover picture keeps its normal one under the pointer.
const CImage& CHoverButton::Hovered(const CImage& hover, const CImage& normal) {
    return hover.IsNull() ? normal : hover;
}

// CImageButton

void CImageButton::DrawItem(DRAWITEMSTRUCT* item) {
    if (!drawable(item)) return;
    // The order sets the precedence: disabled hides selected, and selected hides hover.
    if (item->itemState & ODS_DISABLED)
        draw_picture(item, m_imgDisabled);
    else if (m_bSelected)
        draw_picture(item, m_imgSelected);
    else if (m_nHover == 1)
        draw_picture(item, Hovered(m_imgHover, m_imgNormal));
    else
        draw_picture(item, m_imgNormal);
}

// CImgTxtButton (and CListButton)

void CImgTxtButton::DrawItem(DRAWITEMSTRUCT* item) {
    if (!drawable(item)) return;
    const bool disabled = (item->itemState & ODS_DISABLED) != 0;
    // With a disabled picture the caption is left out; without one the normal picture is drawn
    // with a grey caption.
    if (disabled && !m_imgDisabled.IsNull()) {
        draw_picture(item, m_imgDisabled);
        return;
    }
    COLORREF color = kGreyText;
    if (disabled) {
        draw_picture(item, m_imgNormal);
    } else if (m_bSelected) {
        draw_picture(item, m_imgSelected);
        color = kOrangeText;
    } else if (m_nHover == 1) {
        draw_picture(item, Hovered(m_imgHover, m_imgNormal));
        color = kOrangeText;
    } else {
        draw_picture(item, m_imgNormal);
    }
    draw_text(*this, item, m_strText, m_nLeftMargin, m_nRightMargin, color);
}

// CDblImgButton, CDblImgTxtButton

const CImage& CDblImgButton::Current() const {
    // Selection swaps the whole normal and hover pair, so a selected button still reacts to the
    // pointer.
    if (m_bSelected) return m_nHover == 1 ? Hovered(m_imgSecondHover, m_imgSecondNormal) : m_imgSecondNormal;
    return m_nHover == 1 ? Hovered(m_imgHover, m_imgNormal) : m_imgNormal;
}

void CDblImgButton::DrawItem(DRAWITEMSTRUCT* item) {
    if (drawable(item)) draw_picture(item, Current());
}

void CDblImgTxtButton::DrawItem(DRAWITEMSTRUCT* item) {
    if (!drawable(item)) return;
    draw_picture(item, Current());
    draw_text(*this, item, m_strText, m_nLeftMargin, m_nRightMargin, m_nHover == 1 ? kOrangeText : kGreyText);
}

// CListButton

CListButton::CListButton() {
    m_items.reserve(10);
    OnMessage(WM_LIST_SELECT, [this](WPARAM index, LPARAM) { return OnListSelect(index); });
}

CListButton::~CListButton() { RemoveAllItems(); }

void CListButton::AddItem(const std::wstring& text) { m_items.push_back(text); }

void CListButton::RemoveItem(const std::wstring& text) {
    const auto found = std::find(m_items.begin(), m_items.end(), text);
    if (found == m_items.end()) return;
    // Compared before the erase, which invalidates the iterator.
    const bool shown = *found == m_strText;
    m_items.erase(found);
    if (shown) {
        m_strText.clear();
        if (IsWindow()) Invalidate();
    }
}

void CListButton::RemoveAllItems() { m_items.clear(); }

bool CListButton::HasItem(const std::wstring& text) const {
    return std::find(m_items.begin(), m_items.end(), text) != m_items.end();
}

// The caption must be one of the items or empty: with items "a" and "b", setting "c" clears it.
// The window check lets the text be set before the button exists.
void CListButton::SetText(const std::wstring& text) {
    m_strText = text.empty() || HasItem(text) ? text : std::wstring();
    if (IsWindow()) Invalidate();
}

// The list opens at the button's bottom-left corner in screen coordinates. Without a panel a press
// does nothing.
void CListButton::OnLButtonDown(UINT, CPoint) {
    if (m_panel == nullptr) return;
    CRect r;
    GetWindowRect(&r);
    m_panel->Open(r.left, r.bottom, r.Height(), m_items);
}

// Answers 0 when the row is taken and 1 when it is past the end: of three items, index 2 is the
// last accepted.
LRESULT CListButton::OnListSelect(WPARAM index) {
    if (index < 0 || std::size_t(index) >= m_items.size()) return 1;
    SetText(m_items[std::size_t(index)]);
    return 0;
}

}  // namespace brelvantopc::ui
