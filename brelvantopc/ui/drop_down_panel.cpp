/*
 * Builds, shows and hides a list of picture rows under a button. OnInitDialog makes the font, so
 * the window has to exist before a derived class calls ShowRows. That call replaces the rows,
 * sizes the panel to them and starts the timer; from then on OnCommand ends the showing with a
 * choice, or OnTimer ends it when the pointer has left.
 */
#include "brelvantopc/ui/drop_down_panel.h"

#include "brelvantopc/ui/dialog_parts.h"

#include <algorithm>

namespace brelvantopc::ui {

namespace win = platform::window;
namespace gdi = platform::gdi;

namespace {

constexpr UINT kHoverTestMs = 200;

}  // namespace

CDropDownPanel::CDropDownPanel(UINT resource, UINT selectMessage) : CPopupPanel(resource), selectMessage_(selectMessage) {}

CDropDownPanel::~CDropDownPanel() {
    // Does nothing if OnDestroy has already emptied the list; otherwise the rows go before the
    // font they were given.
    DestroyRows();
    if (font_ != nullptr) gdi::DeleteObject(font_);
}

CImgTxtButton* CDropDownPanel::Row(int index) const {
    return index >= 0 && index < RowCount() ? rows_[std::size_t(index)].get() : nullptr;
}

BOOL CDropDownPanel::OnInitDialog() {
    CPopupPanel::OnInitDialog();
    MakeLayered(false);
    font_ = MakeSkinFont(18);
    return 1;
}

void CDropDownPanel::OnDestroy() {
    DestroyRows();
    CPopupPanel::OnDestroy();
}

void CDropDownPanel::DestroyRows() {
    for (auto& row : rows_)
        if (row->IsWindow()) row->DestroyWindow();
    rows_.clear();
}

void CDropDownPanel::ShowRows(int x, int y, int buttonHeight, const std::vector<std::wstring>& texts,
                              const std::string& normal, const std::string& hover) {
    DestroyRows();
    width_ = 0;
    height_ = 0;
    buttonHeight_ = buttonHeight;
    for (const std::wstring& text : texts) {
        auto row = std::make_unique<CImgTxtButton>();
        LoadSkinPicture(row->m_imgNormal, normal);
        if (!hover.empty()) LoadSkinPicture(row->m_imgHover, hover);
        row->SetText(text);
        const int w = row->m_imgNormal.GetWidth();
        const int h = row->m_imgNormal.GetHeight();
        // Taken before the row is added, so the third row gets 100 + 2 = 102, and OnCommand
        // subtracts 100 again to get index 2.
        const UINT id = kFirstRowId + UINT(rows_.size());
        row->Create(L"", win::WS_VISIBLE | win::WS_TABSTOP | BS_OWNERDRAW, RECT{0, height_, w, height_ + h}, this, id);
        row->SetFont(font_, 0);
        height_ += h;
        // All rows use the same normal picture, so the last width holds for the whole panel.
        width_ = w;
        rows_.push_back(std::move(row));
    }
    // An empty list gives a panel of 0 x 0.
    SetWindowPos(nullptr, x, y, width_, height_, win::SWP_NOZORDER);
    ShowWindow(win::SW_SHOW);
    // Showing the list again under the same timer id restarts the timer rather than adding a
    // second one.
    SetTimer(kAutoHideTimer, kHoverTestMs);
}

BOOL CDropDownPanel::OnCommand(WPARAM wparam, LPARAM lparam) {
    // Only the rows report a choice: Enter and Escape arrive here as IDOK and IDCANCEL.
    const UINT id = UINT(win::low_word(wparam));
    if (win::high_word(wparam) == win::BN_CLICKED && id >= kFirstRowId && id < kFirstRowId + UINT(RowCount())) {
        Notify(selectMessage_, WPARAM(id - kFirstRowId));
        HidePanel();
    }
    return CPopupPanel::OnCommand(wparam, lparam);
}

void CDropDownPanel::OnTimer(UINT_PTR id) {
    if (id != kAutoHideTimer) return CPopupPanel::OnTimer(id);
    // The negative top extends the area over the button: with a button 30 high and a panel 120 x
    // 75, it runs from y = -30 to 75. It is as wide as the panel, not the button.
    if (!PointerIn(CRect(0, -buttonHeight_, width_, height_))) HidePanel();
}

}  // namespace brelvantopc::ui
