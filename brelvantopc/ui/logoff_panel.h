// The log-off pop-up at the user picture: one button "注销" that posts WM_LOGOFF (1) to the main
// window; it hides once the pointer is more than 5 pixels off it.
#pragma once

#include "brelvantopc/ui/popup_panel.h"
#include "brelvantopc/ui/skinned_controls.h"

namespace brelvantopc::ui {

inline constexpr UINT IDC_LOGOFF = 1086;

class CLogoffPanel : public CPopupPanel {
public:
    CLogoffPanel();

    // Shown with its top-left corner at (x, y) of the screen.
    void PopUpAt(int x, int y) { CPopupPanel::PopUpAt(x, y, kAutoHideMs); }
    CRect HoverRect() const { return hoverRect_; }

protected:
    BOOL OnInitDialog() override;
    void OnTimer(UINT_PTR id) override;

private:
    void OnLogoff();

    CImageButton button_;
    CRect hoverRect_;
};

}  // namespace brelvantopc::ui
