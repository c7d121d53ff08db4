// The drop-down lists' common part: one picture row with text per entry, rebuilt at every showing
// (control ids 100 + n), a click on a row posting its index to the owner, and a 200 ms timer
// that hides the list once the pointer is neither on it nor on the button above it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "brelvantopc/ui/popup_panel.h"
#include "brelvantopc/ui/skinned_controls.h"

namespace brelvantopc::ui {

inline constexpr UINT kFirstRowId = 100;

class CDropDownPanel : public CPopupPanel {
public:
    // `selectMessage`: posted to the owner with the clicked row's index.
    CDropDownPanel(UINT resource, UINT selectMessage);
    ~CDropDownPanel() override;

    int RowCount() const { return int(rows_.size()); }
    // The row with that index; nullptr outside the rows.
    CImgTxtButton* Row(int index) const;
    int ButtonHeight() const { return buttonHeight_; }

    BOOL OnCommand(WPARAM wparam, LPARAM lparam) override;

protected:
    BOOL OnInitDialog() override;
    void OnDestroy() override;
    void OnTimer(UINT_PTR id) override;

    // Replaces the rows by one per text (pictures `normal` and, when named, `hover`), stacked from
    // the top; the panel takes their size at (x, y) of the screen, is shown and its timer started.
    void ShowRows(int x, int y, int buttonHeight, const std::vector<std::wstring>& texts, const std::string& normal,
                  const std::string& hover);
    void DestroyRows();

private:
    const UINT selectMessage_;
    std::vector<std::unique_ptr<CImgTxtButton>> rows_;
    HFONT font_ = nullptr;
    int width_ = 0;
    int height_ = 0;
    int buttonHeight_ = 0;
};

}  // namespace brelvantopc::ui
