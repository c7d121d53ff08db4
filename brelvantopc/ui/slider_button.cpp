/*
 * Turns drags of the thumb window into values, and values into thumb places. A drag by the face
 * and the calls SetPos and MoveThumbTo all arrive in OnWindowPosChanging, which holds the place to
 * the track, caches place and value and posts WM_SLIDER_POS. SetPos works out the place itself and
 * clears m_bUserMove, so that this one pass leaves the value alone. The bounds must be set before
 * the thumb is moved, since both axes are clamped to them.
 */
#include <algorithm>

#include "brelvantopc/ui/skinned_controls.h"

namespace brelvantopc::ui {

namespace win = platform::window;

namespace {

// min + range * offset / span with products first, truncating toward zero; the minimum when the
// span is empty or reversed.
int scale(int minimum, int range, int offset, int span) {
    if (span <= 0) return minimum;
    return minimum + int((long long)range * offset / span);
}

}  // namespace

int CSliderButton::ThumbWidth() const {
    CRect r;
    GetWindowRect(&r);
    return r.Width();
}

int CSliderButton::ThumbHeight() const {
    CRect r;
    GetWindowRect(&r);
    return r.Height();
}

int CSliderButton::ValueAt(int x, int y) const {
    const int range = m_nMaxValue - m_nMinValue;
    if (!m_bVertical) return scale(m_nMinValue, range, x - m_nMinX, m_nMaxX - m_nMinX);
    if (m_bReversed) return scale(m_nMinValue, range, y - m_nMinY, m_nMaxY - m_nMinY);
    // Upright values grow upward: on a track of 0 to 200 with values 0 to 100, y = 50 gives 100 *
    // 150 / 200 = 75.
    return scale(m_nMinValue, range, m_nMaxY - y, m_nMaxY - m_nMinY);
}

void CSliderButton::MoveThumb(int x, int y) {
    SetWindowPos(nullptr, x, y, 0, 0, win::SWP_NOSIZE | win::SWP_NOZORDER | win::SWP_NOACTIVATE);
}

void CSliderButton::SetPos(int value) {
    if (value < m_nMinValue || value > m_nMaxValue) return;
    // With values 0 to 3 on a track of 0 to 100, value 1 stands at 33, and ValueAt would truncate
    // 33 back to 0; the cleared flag spares the value that second rounding.
    m_bUserMove = false;
    const int d = value - m_nMinValue;
    const int r = m_nMaxValue - m_nMinValue;
    // An empty range holds only its minimum, whose place is the start of the track.
    if (!m_bVertical)
        m_nX = m_nMinX + (r == 0 ? 0 : int((long long)(m_nMaxX - m_nMinX) * d / r));
    else if (m_bReversed)
        m_nY = m_nMinY + (r == 0 ? 0 : int((long long)(m_nMaxY - m_nMinY) * d / r));
    else
        m_nY = m_nMaxY - (r == 0 ? 0 : int((long long)(m_nMaxY - m_nMinY) * d / r));
    MoveThumb(m_nX, m_nY);
    m_nValue = value;
}

void CSliderButton::MoveThumbTo(int x, int y) {
    if (!m_bVertical)
        MoveThumb(std::clamp(x - ThumbWidth() / 2, m_nMinX, std::max(m_nMinX, m_nMaxX)), m_nY);
    else
        MoveThumb(m_nX, std::clamp(y - ThumbHeight() / 2, m_nMinY, std::max(m_nMinY, m_nMaxY)));
}

void CSliderButton::OnWindowPosChanging(win::window_pos* change) {
    if (change != nullptr && (change->flags & win::SWP_NOMOVE) == 0) {
        // std::clamp needs a high bound not below the low one, so a reversed track collapses to
        // its minimum.
        change->x = std::clamp(change->x, m_nMinX, std::max(m_nMinX, m_nMaxX));
        change->y = std::clamp(change->y, m_nMinY, std::max(m_nMinY, m_nMaxY));
        LPARAM reported = m_nMinValue - 1;
        if (m_bUserMove) {
            m_nValue = ValueAt(change->x, change->y);
            reported = m_nValue;
        } else {
            m_bUserMove = true;
        }
        m_nX = change->x;
        m_nY = change->y;
        const WPARAM centre = m_bVertical ? m_nY + ThumbHeight() / 2 : m_nX + ThumbWidth() / 2;
        if (m_pOwner != nullptr && m_pOwner->IsWindow()) m_pOwner->PostMessage(WM_SLIDER_POS, centre, reported);
    }
    CButton::OnWindowPosChanging(change);
}

void CSliderButton::DrawItem(DRAWITEMSTRUCT* item) {
    if (item != nullptr && item->CtlType == ODT_BUTTON && !m_imgThumb.IsNull())
        m_imgThumb.BitBlt(item->hDC, item->rcItem.left, item->rcItem.top);
}

}  // namespace brelvantopc::ui
