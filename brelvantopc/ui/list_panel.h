// The drop-down of a list button: one row per item text with the pictures the button names; a
// click posts the row's index to the button as WM_LIST_SELECT.
#pragma once

#include <string>
#include <vector>

#include "brelvantopc/ui/drop_down_panel.h"

namespace brelvantopc::ui {

inline constexpr UINT IDD_LIST_PANEL = 160;

class CListPanel : public CDropDownPanel, public ListDropDown {
public:
    // Made with Create(the list button it belongs to and reports to).
    CListPanel();

    // The rows' pictures; an empty hover name keeps the normal picture under the pointer.
    void SetRowPictures(const std::string& normal, const std::string& hover);
    // Nothing for an empty list; otherwise the rows at (left, top) of the screen.
    void ShowList(int left, int top, int buttonHeight, const std::vector<std::wstring>& items);
    void Open(int left, int top, int buttonHeight, const std::vector<std::wstring>& items) override {
        ShowList(left, top, buttonHeight, items);
    }

private:
    std::string normal_;
    std::string hover_;
};

// Makes the button's drop-down (its window owned by the button, which must exist) with those row
// pictures and hands it to the button. False when the window cannot be made.
bool GiveListPanel(CListButton& button, const std::string& normal, const std::string& hover);

}  // namespace brelvantopc::ui
