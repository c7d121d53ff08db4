/*
 * Fills a drop-down with a list button's items and equips a button with one. The picture names are
 * stored ahead and read at each ShowList.
 */
#include "brelvantopc/ui/list_panel.h"

#include <memory>

namespace brelvantopc::ui {

namespace win = platform::window;

CListPanel::CListPanel() : CDropDownPanel(IDD_LIST_PANEL, WM_LIST_SELECT) {
    RegisterDialogTemplate(IDD_LIST_PANEL, {0, 0, win::WS_POPUP, 0, L"", false, {}});
}

void CListPanel::SetRowPictures(const std::string& normal, const std::string& hover) {
    normal_ = normal;
    hover_ = hover;
}

void CListPanel::ShowList(int left, int top, int buttonHeight, const std::vector<std::wstring>& items) {
    if (items.empty()) return;
    ShowRows(left, top, buttonHeight, items, normal_, hover_);
}

bool GiveListPanel(CListButton& button, const std::string& normal, const std::string& hover) {
    auto panel = std::make_unique<CListPanel>();
    panel->SetRowPictures(normal, hover);
    // The hand-over comes after Create, so on failure the panel is destroyed here and the button
    // is left as it was.
    if (!panel->Create(&button)) return false;
    button.SetListPanel(std::move(panel));
    return true;
}

}  // namespace brelvantopc::ui
