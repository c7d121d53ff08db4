/*
 * Implements a button that shows one colour and can open a popup for picking another. ShowPicker
 * creates the popup below the button; a click in it becomes an entry number through EntryAt and
 * goes to Choose, which stores the colour, closes the popup and tells the parent. ChooseOther ends
 * the same way after a colour dialog. The popup reads the palette, labels and flags straight from
 * the button, so the button must outlive it. Picker::OnPaint, EntryAt and ShowPicker each compute
 * the same layout and must change together.
 */
#include "afxctrl.h"

#include "platform/text/wide_text.h"
#include "platform/window/dialogs.h"

namespace win = platform::window;
namespace gdi = platform::gdi;

namespace {

// Four rows of ten: greys, then full, dark and light hues.
std::vector<COLORREF> standard_palette() {
    return {gdi::RGB(0, 0, 0),       gdi::RGB(64, 64, 64),    gdi::RGB(128, 128, 128), gdi::RGB(192, 192, 192),
            gdi::RGB(255, 255, 255), gdi::RGB(128, 0, 0),     gdi::RGB(128, 128, 0),   gdi::RGB(0, 128, 0),
            gdi::RGB(0, 128, 128),   gdi::RGB(0, 0, 128),     gdi::RGB(255, 0, 0),     gdi::RGB(255, 128, 0),
            gdi::RGB(255, 255, 0),   gdi::RGB(0, 255, 0),     gdi::RGB(0, 255, 255),   gdi::RGB(0, 0, 255),
            gdi::RGB(128, 0, 255),   gdi::RGB(255, 0, 255),   gdi::RGB(255, 0, 128),   gdi::RGB(128, 64, 0),
            gdi::RGB(255, 128, 128), gdi::RGB(255, 192, 128), gdi::RGB(255, 255, 128), gdi::RGB(128, 255, 128),
            gdi::RGB(128, 255, 255), gdi::RGB(128, 128, 255), gdi::RGB(192, 128, 255), gdi::RGB(255, 128, 255),
            gdi::RGB(255, 128, 192), gdi::RGB(192, 160, 128), gdi::RGB(64, 0, 0),      gdi::RGB(64, 64, 0),
            gdi::RGB(0, 64, 0),      gdi::RGB(0, 64, 64),     gdi::RGB(0, 0, 64),      gdi::RGB(64, 0, 64),
            gdi::RGB(96, 48, 0),     gdi::RGB(48, 48, 96),    gdi::RGB(96, 96, 48),    gdi::RGB(48, 96, 96)};
}

// COLORREF (0x00BBGGRR) and the presenter's 0x00RRGGBB.
std::uint32_t rgb_of(COLORREF color) {
    // Swaps the outer bytes: orange, RGB(255, 128, 0), is the COLORREF 0x000080FF and comes out as
    // 0x00FF8000.
    return std::uint32_t(gdi::GetRValue(color)) << 16 | std::uint32_t(gdi::GetGValue(color)) << 8 | gdi::GetBValue(color);
}

COLORREF colorref_of(std::uint32_t rgb) {
    return gdi::RGB(std::uint8_t(rgb >> 16), std::uint8_t(rgb >> 8), std::uint8_t(rgb));
}

constexpr int kMargin = 2;
// Leaves two pixels above and below the kCell-high swatch that OnPaint draws at y + 2.
constexpr int kRowHeight = CMFCColorButton::kCell + 4;

}  // namespace

// The palette window: a popup below the button that closes on a choice, Escape or losing focus.
class CMFCColorButton::Picker : public CWnd {
public:
    explicit Picker(CMFCColorButton& owner) : owner_(owner) {}

    // The popup is allocated with new and frees itself here, once its window is gone. The owner's
    // pointer is cleared first, so ShowPicker can open a new popup and nobody uses the old one.
    void PostNcDestroy() override {
        if (owner_.picker_ == this) owner_.picker_ = nullptr;
        delete this;
    }

protected:
    void OnPaint() override {
        CPaintDC dc(this);
        CRect r;
        GetClientRect(&r);
        dc.FillSolidRect(&r, gdi::RGB(240, 240, 240));
        dc.SetBkMode(gdi::TRANSPARENT);
        dc.SetTextColor(0);
        int y = kMargin;
        if (owner_.automaticEnabled_) {
            CRect swatch(kMargin, y + 2, kMargin + CMFCColorButton::kCell, y + 2 + CMFCColorButton::kCell);
            dc.FillSolidRect(&swatch, owner_.automatic_);
            CRect label(swatch.right + 4, y, r.right, y + kRowHeight);
            dc.DrawText(owner_.automaticLabel_, &label, gdi::DT_LEFT | gdi::DT_VCENTER | gdi::DT_SINGLELINE);
            y += kRowHeight;
        }
        for (std::size_t i = 0; i < owner_.palette_.size(); ++i) {
            const int col = int(i) % owner_.columns_;
            const int row = int(i) / owner_.columns_;
            // Inset by one pixel on each side, so the background shows as a grid. EntryAt counts
            // these gaps as part of the cell.
            CRect cell(kMargin + col * CMFCColorButton::kCell + 1, y + row * CMFCColorButton::kCell + 1,
                       kMargin + (col + 1) * CMFCColorButton::kCell - 1, y + (row + 1) * CMFCColorButton::kCell - 1);
            dc.FillSolidRect(&cell, owner_.palette_[i]);
        }
        if (owner_.otherEnabled_) {
            const int rows = (int(owner_.palette_.size()) + owner_.columns_ - 1) / owner_.columns_;
            CRect label(kMargin, y + rows * CMFCColorButton::kCell, r.right, y + rows * CMFCColorButton::kCell + kRowHeight);
            dc.DrawText(owner_.otherLabel_, &label, gdi::DT_CENTER | gdi::DT_VCENTER | gdi::DT_SINGLELINE);
        }
    }
    void OnLButtonUp(UINT, CPoint p) override {
        const int entry = owner_.EntryAt(p);
        // Choose can destroy this popup, and with it this object, so no member may be used after
        // the call.
        if (entry != -3) owner_.Choose(entry);
    }
    void OnKeyDown(UINT key, UINT, UINT) override {
        if (key == win::VK_ESCAPE) DestroyWindow();
    }
    // Posted rather than destroyed directly, so the popup is not torn down in the middle of the
    // focus change.
    void OnKillFocus(CWnd*) override { win::post_message(m_hWnd, win::WM_CLOSE, 0, 0); }

private:
    CMFCColorButton& owner_;
};

CMFCColorButton::CMFCColorButton() : palette_(standard_palette()) {}

CMFCColorButton::~CMFCColorButton() {
    // The popup holds a reference to this button, so it has to go while the members it reads still
    // exist.
    if (picker_ != nullptr) picker_->DestroyWindow();
}

void CMFCColorButton::SetColor(COLORREF color) {
    color_ = color;
    if (m_hWnd != 0) Invalidate();
}

void CMFCColorButton::EnableAutomaticButton(const std::wstring& label, COLORREF automatic, BOOL enable) {
    automaticLabel_ = label;
    // Stored even when the entry is disabled, because OnDraw and ChooseOther fall back on it
    // whenever color_ is COLORREF(-1).
    automatic_ = automatic;
    automaticEnabled_ = enable != 0;
}

void CMFCColorButton::EnableOtherButton(const std::wstring& label, BOOL, BOOL enable) {
    otherLabel_ = label;
    otherEnabled_ = enable != 0;
}

HWND CMFCColorButton::GetPickerHandle() const { return picker_ != nullptr ? picker_->m_hWnd : 0; }

// Maps a client point of the popup to a palette index, or to -1 for the automatic row, -2 for the
// other row and -3 for no entry. After each section its height is taken off y, so every test
// starts from zero.
int CMFCColorButton::EntryAt(CPoint p) const {
    int y = p.y - kMargin;
    if (automaticEnabled_) {
        if (y >= 0 && y < kRowHeight) return -1;
        y -= kRowHeight;
    }
    // Rounds up so that a partly filled last row counts: 41 colours in ten columns give (41 + 9) /
    // 10 = 5 rows.
    const int rows = (int(palette_.size()) + columns_ - 1) / columns_;
    if (y >= 0 && y < rows * kCell) {
        const int col = (p.x - kMargin) / kCell;
        const int index = (y / kCell) * columns_ + col;
        // The test on p.x is needed because integer division rounds towards zero, which would put
        // a point just left of the margin in column 0.
        if (p.x >= kMargin && col < columns_ && index < int(palette_.size())) return index;
        return -3;
    }
    y -= rows * kCell;
    if (otherEnabled_ && y >= 0 && y < kRowHeight) return -2;
    return -3;
}

void CMFCColorButton::ShowPicker() {
    if (picker_ != nullptr) return;
    const int rows = (int(palette_.size()) + columns_ - 1) / columns_;
    const int width = 2 * kMargin + columns_ * kCell;
    const int height = 2 * kMargin + rows * kCell + (automaticEnabled_ ? kRowHeight : 0) + (otherEnabled_ ? kRowHeight : 0);
    CRect mine;
    GetWindowRect(&mine);
    picker_ = new Picker(*this);
    const RECT at{mine.left, mine.bottom, mine.left + std::max(width, 120), mine.bottom + height};
    if (!picker_->CreateEx(win::WS_EX_TOPMOST, "AfxWnd", L"", win::WS_POPUP | win::WS_VISIBLE, at,
                           win::get_toplevel(m_hWnd), 0)) {
        // Reads the member again: if PostNcDestroy has already run and cleared it, this deletes a
        // null pointer, which does nothing.
        delete picker_;
        picker_ = nullptr;
        return;
    }
    picker_->SetFocus();
}

void CMFCColorButton::Choose(int entry) {
    if (entry == -2 && otherEnabled_) {
        ChooseOther();
        return;
    }
    if (entry == -1)
        color_ = COLORREF(-1);
    else if (entry >= 0 && entry < int(palette_.size()))
        color_ = palette_[std::size_t(entry)];
    if (picker_ != nullptr) picker_->DestroyWindow();
    Invalidate();
    // The qualified call runs the base version, which sends BN_CLICKED to the parent. It comes
    // last, so the handler already finds the new colour.
    CButton::Clicked();
}

void CMFCColorButton::ChooseOther() {
    if (picker_ != nullptr) picker_->DestroyWindow();
    win::color_chooser_request request;
    request.owner = m_hWnd;
    request.title = platform::narrow(otherLabel_);
    // COLORREF(-1) is a marker, not a colour, and would convert to white; the dialog starts from
    // the colour the button shows.
    request.initial = rgb_of(color_ == COLORREF(-1) ? automatic_ : color_);
    const std::optional<std::uint32_t> chosen = win::choose_color(request);
    // On cancel the colour stays as it was and the parent hears nothing.
    if (!chosen) return;
    color_ = colorref_of(*chosen);
    Invalidate();
    CButton::Clicked();
}

void CMFCColorButton::OnPaint() {
    CPaintDC dc(this);
    CRect r;
    GetClientRect(&r);
    OnDraw(&dc, r, IsWindowEnabled() ? 0 : ODS_DISABLED);
    // Has to follow OnDraw, which fills the whole rectangle and would cover the mark.
    if (win::get_focus() == m_hWnd) OnDrawFocusRect(&dc, r);
}

void CMFCColorButton::OnDraw(CDC* dc, const RECT& rect, UINT state) {
    CRect r(rect);
    // Filling everything black and then the deflated rectangle leaves a one-pixel border.
    dc->FillSolidRect(&r, 0);
    r.DeflateRect(1, 1);
    const COLORREF shown = color_ == COLORREF(-1) ? automatic_ : color_;
    dc->FillSolidRect(&r, (state & ODS_DISABLED) != 0 ? gdi::RGB(192, 192, 192) : shown);
}

void CMFCColorButton::OnDrawFocusRect(CDC* dc, const RECT& rect) {
    CRect r(rect);
    r.DeflateRect(2, 2);
    CRect top(r.left, r.top, r.right, r.top + 1);
    dc->FillSolidRect(&top, gdi::RGB(128, 128, 128));
}
