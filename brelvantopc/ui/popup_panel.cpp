/*
 * Gives pop-up panels their common behaviour: creation from a dialog table, showing at a point
 * with an auto-hide timer, a layered look, a pointer test and messages to the owner. The timer
 * runs from PopUpAt until HidePanel.
 */
#include "brelvantopc/ui/popup_panel.h"

#include "brelvantopc/ui/skin_art.h"
#include "platform/text/wide_text.h"

namespace brelvantopc::ui {

namespace win = platform::window;

void LoadSkinPicture(CImage& picture, const std::string& name) {
    picture.Load(platform::widen(SkinFolder() + "/" + name + ".png"));
}

BOOL CPopupPanel::Create(CWnd* owner) {
    // Stored first, so Notify already has its target while the dialog initialises.
    owner_ = owner;
    return CDialog::Create(resource_, owner);
}

void CPopupPanel::PopUpAt(int x, int y, UINT ms) {
    SetWindowPos(nullptr, x, y, 0, 0, win::SWP_NOSIZE | win::SWP_NOZORDER);
    ShowWindow(win::SW_SHOW);
    SetTimer(kAutoHideTimer, ms);
}

void CPopupPanel::HidePanel() {
    ShowWindow(win::SW_HIDE);
    KillTimer(kAutoHideTimer);
}

void CPopupPanel::MakeLayered(bool blackKey) {
    ModifyStyleEx(win::WS_EX_WINDOWEDGE | win::WS_EX_DLGMODALFRAME, win::WS_EX_LAYERED);
    SetLayeredWindowAttributes(0, 255, blackKey ? win::LWA_ALPHA | win::LWA_COLORKEY : win::LWA_ALPHA);
}

// The area is in client coordinates, so the screen pointer is converted before the test.
bool CPopupPanel::PointerIn(const CRect& area) const {
    const win::point screen = win::get_cursor_pos();
    CPoint p{screen.x, screen.y};
    ScreenToClient(&p);
    return area.PtInRect(p);
}

// Posted, so the panel does not wait for the owner; without a live owner window the message is
// dropped.
void CPopupPanel::Notify(UINT message, WPARAM wparam) const {
    if (owner_ != nullptr && owner_->IsWindow()) owner_->PostMessage(message, wparam, 0);
}

}  // namespace brelvantopc::ui
