// The owner-drawn controls of the skinned windows: five picture buttons (hover tracking with a hand
// cursor, pictures per state, text in two colours), a label, a colour button face and a slider
// thumb that the user drags. Owners load the pictures, set texts, margins and flags, and read
// results; everything runs on the UI thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "brelvantopc/ui/skin.h"
#include "platform/mfc/afxctrl.h"

namespace brelvantopc::ui {

// Posted by a slider to its owner after every move: wParam the thumb's centre along its axis,
// lParam the value of the new place or the range's minimum - 1 after SetPos.
inline constexpr UINT WM_SLIDER_POS = platform::window::WM_USER + 111;
// Posted by a drop-down list to its list button: wParam the picked item's index, lParam 0.
inline constexpr UINT WM_LIST_SELECT = platform::window::WM_USER + 300;

inline constexpr COLORREF kOrangeText = 0x1C92F7;
inline constexpr COLORREF kGreyText = 0x858585;

// Pointer tracking shared by the picture buttons: hover after 10 ms of rest, a hand cursor while
// hovered, each change of the hover state repaints.
class CHoverButton : public CButton {
public:
    int HoverState() const { return m_nHover; }
    bool m_bSelected = false;

protected:
    CHoverButton();
    void OnMouseMove(UINT flags, CPoint p) override;
    void OnMouseHover(UINT flags, CPoint p) override;
    void OnMouseLeave() override;
    BOOL OnSetCursor(CWnd* window, UINT hitTest, UINT message) override;
    // The picture for a hover state: the hover one, the normal one when that is empty.
    static const CImage& Hovered(const CImage& hover, const CImage& normal);

    int m_nHover = 0;
    bool m_bTracking = false;
};

class CImageButton : public CHoverButton {
public:
    CImage m_imgNormal, m_imgHover, m_imgSelected, m_imgDisabled;

protected:
    void DrawItem(DRAWITEMSTRUCT* item) override;
};

class CImgTxtButton : public CHoverButton {
public:
    void SetText(const std::wstring& text) { m_strText = text; }
    const std::wstring& Text() const { return m_strText; }

    int m_nLeftMargin = 5;
    int m_nRightMargin = 5;
    CImage m_imgNormal, m_imgHover, m_imgSelected, m_imgDisabled;

protected:
    void DrawItem(DRAWITEMSTRUCT* item) override;
    std::wstring m_strText;
};

class CDblImgButton : public CHoverButton {
public:
    CImage m_imgNormal, m_imgHover, m_imgSecondNormal, m_imgSecondHover;

protected:
    void DrawItem(DRAWITEMSTRUCT* item) override;
    const CImage& Current() const;
};

class CDblImgTxtButton : public CDblImgButton {
public:
    void SetText(const std::wstring& text) { m_strText = text; }
    int m_nLeftMargin = 5;
    int m_nRightMargin = 5;

protected:
    void DrawItem(DRAWITEMSTRUCT* item) override;
    std::wstring m_strText;
};

// What a list button needs of its drop-down panel: open it with its top-left corner at a screen
// point, the button's height and the items to show.
class ListDropDown {
public:
    virtual ~ListDropDown() = default;
    virtual void Open(int left, int top, int buttonHeight, const std::vector<std::wstring>& items) = 0;
};

class CListButton : public CImgTxtButton {
public:
    CListButton();
    ~CListButton() override;

    void AddItem(const std::wstring& text);
    void RemoveItem(const std::wstring& text);
    void RemoveAllItems();
    bool HasItem(const std::wstring& text) const;
    // Shows the text when it is empty or an item, else the empty text; repaints.
    void SetText(const std::wstring& text);
    std::wstring GetText() const { return m_strText; }
    const std::vector<std::wstring>& Items() const { return m_items; }

    // The drop-down panel this button owns.
    void SetListPanel(std::unique_ptr<ListDropDown> panel) { m_panel = std::move(panel); }
    ListDropDown* ListPanel() const { return m_panel.get(); }

protected:
    // A press opens the panel below the button; no click follows.
    void OnLButtonDown(UINT flags, CPoint p) override;
    void OnLButtonDblClk(UINT flags, CPoint p) override { OnLButtonDown(flags, p); }
    LRESULT OnListSelect(WPARAM index);

private:
    std::vector<std::wstring> m_items;
    std::unique_ptr<ListDropDown> m_panel;
};

class CLabel : public CStatic {
public:
    CLabel();
    ~CLabel() override;
    // A new font of that face (at most 31 characters) and height; no repaint.
    void SetTextFont(const std::wstring& face, int height);
    HFONT Font() const { return m_font; }
    COLORREF m_clrText = 0xC8C9CA;

protected:
    BOOL OnEraseBkgnd(CDC*) override { return 0; }
    void OnPaint() override;

private:
    void MakeFont(const std::wstring& face, int height, int weight);
    HFONT m_font = nullptr;
};

// A colour button whose face is the colour box alone, in a one-pixel frame.
class CSkinColorButton : public CMFCColorButton {
protected:
    void OnDraw(CDC* dc, const RECT& rect, UINT state) override;
    void OnDrawFocusRect(CDC*, const RECT&) override {}
};

// A slider thumb: a window the user drags by its whole face within the track bounds (its top-left
// corner in the owner's client coordinates); every move tells the owner.
class CSliderButton : public CButton {
public:
    explicit CSliderButton(CWnd* owner) : m_pOwner(owner) {}

    // Ignored outside the value range; else moves the thumb to the value's place.
    void SetPos(int value);
    // Centres the thumb on x (horizontal) or y (vertical), within the bounds.
    void MoveThumbTo(int x, int y);
    int GetPos() const { return m_nValue; }
    int CurrentX() const { return m_nX; }
    int CurrentY() const { return m_nY; }

    CImage m_imgThumb;
    bool m_bVertical = false;
    bool m_bReversed = false;
    int m_nMinX = 0, m_nMaxX = 100, m_nMinY = 0, m_nMaxY = 100;
    int m_nMinValue = 0, m_nMaxValue = 100;

protected:
    void DrawItem(DRAWITEMSTRUCT* item) override;
    LRESULT OnNcHitTest(CPoint) override { return platform::window::HTCAPTION; }
    void OnWindowPosChanging(platform::window::window_pos* change) override;

private:
    // The value of a thumb place; the minimum when the span or the range is empty.
    int ValueAt(int x, int y) const;
    void MoveThumb(int x, int y);
    int ThumbWidth() const;
    int ThumbHeight() const;

    CWnd* m_pOwner;
    bool m_bUserMove = true;
    int m_nValue = 0;
    int m_nX = 0, m_nY = 0;
};

}  // namespace brelvantopc::ui
