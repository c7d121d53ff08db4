// The control strip at the right edge of the preview: one tab button that shows or hides the main
// window's right area (WM_CTRL_PANEL, wParam 1 shown, 0 hidden). Made on the heap; the object
// deletes itself when its window is destroyed.
#pragma once

#include "brelvantopc/ui/popup_panel.h"
#include "brelvantopc/ui/skinned_controls.h"

namespace brelvantopc::ui {

inline constexpr UINT IDC_CTRL_TOGGLE = 1004;

class CCtrlPanel : public CPopupPanel {
public:
    CCtrlPanel();

    // Moves the strip so that its right edge is at x, centred on the preview that starts at `top`
    // and is `previewHeight` high (screen coordinates), and shows it.
    void PlaceAt(int x, int top, int previewHeight);
    // Inverts the right area's state, shows it on the button and tells the main window.
    void OnToggle();

    bool RightAreaShown() const { return shown_; }
    CPoint LastPlace() const { return place_; }
    const CImageButton& Button() const { return button_; }

    BOOL PreTranslateMessage(platform::window::message* m) override;

protected:
    BOOL OnInitDialog() override;
    void PostNcDestroy() override;

private:
    CImageButton button_;
    bool shown_ = false;
    int width_ = 0;
    int height_ = 0;
    CPoint place_;
};

}  // namespace brelvantopc::ui
