/*
 * Shows a single picture button, sizes the pop-up to that picture and reports a click before
 * hiding. The button's 1 by 1 size in the template lasts until OnInitDialog has loaded the
 * picture.
 */
#include "brelvantopc/ui/logoff_panel.h"

namespace brelvantopc::ui {

namespace win = platform::window;

CLogoffPanel::CLogoffPanel() : CPopupPanel(IDD_LOGOFF_PANEL) {
    RegisterDialogTemplate(IDD_LOGOFF_PANEL,
                           {0, 0, win::WS_POPUP, 0, L"", false,
                            {{IDC_LOGOFF, "Button", L"注销", win::WS_TABSTOP | BS_OWNERDRAW, {0, 0, 1, 1}}}});
    OnClicked(IDC_LOGOFF, [this] { OnLogoff(); });
}

BOOL CLogoffPanel::OnInitDialog() {
    CPopupPanel::OnInitDialog();
    MakeLayered(false);
    button_.SubclassDlgItem(IDC_LOGOFF, this);
    LoadSkinPicture(button_.m_imgNormal, "logoff");
    const int w = button_.m_imgNormal.GetWidth();
    const int h = button_.m_imgNormal.GetHeight();
    button_.MoveWindow(0, 0, w, h, 0);
    SetWindowPos(nullptr, 0, 0, w, h, win::SWP_NOMOVE | win::SWP_NOZORDER);
    // For a picture of 60 by 20 this runs from (-5, -5) to (65, 25).
    hoverRect_ = CRect(-5, -5, w + 5, h + 5);
    return 1;
}

void CLogoffPanel::OnLogoff() {
    Notify(WM_LOGOFF, 1);
    HidePanel();
}

void CLogoffPanel::OnTimer(UINT_PTR id) {
    // The auto-hide timer is handled here without the base class, which gets the other timers.
    if (id != kAutoHideTimer) return CPopupPanel::OnTimer(id);
    if (!PointerIn(hoverRect_)) HidePanel();
}

}  // namespace brelvantopc::ui
