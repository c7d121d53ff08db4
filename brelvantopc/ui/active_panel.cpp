/*
 * Turns a list of activities into the row titles that the base drop-down panel shows. Both
 * ShowList forms meet in the pointer one, which hands the titles to ShowRows; clicks, hover test
 * and hiding are left to CDropDownPanel.
 */
#include "brelvantopc/ui/active_panel.h"

namespace brelvantopc::ui {

namespace win = platform::window;

CActivePanel::CActivePanel() : CDropDownPanel(IDD_ACTIVE_PANEL, WM_ACTIVITY_SELECTED) {
    // Without controls, since ShowRows makes the rows at run time.
    RegisterDialogTemplate(IDD_ACTIVE_PANEL, {0, 0, win::WS_POPUP, 0, L"", false, {}});
}

void CActivePanel::ShowList(int left, int bottom, int buttonHeight, const std::vector<const SessionActivity*>* list) {
    if (list == nullptr) return;
    std::vector<std::wstring> titles;
    for (const SessionActivity* activity : *list)
        if (activity != nullptr) titles.push_back(activity->title);
    ShowRows(left + 10, bottom, buttonHeight, titles, "activelist", "activelist_o");
}

void CActivePanel::ShowList(int left, int bottom, int buttonHeight, const std::vector<SessionActivity>& list) {
    std::vector<const SessionActivity*> entries;
    // The pointers need to last just for this call, because the titles are copied.
    for (const SessionActivity& activity : list) entries.push_back(&activity);
    ShowList(left, bottom, buttonHeight, &entries);
}

}  // namespace brelvantopc::ui
