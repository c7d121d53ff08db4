/*
 * Keeps a small layered window holding a single toggle button. OnInitDialog takes the window's
 * size from the button's normal picture, and PlaceAt relies on that size, so the window must exist
 * before PlaceAt is called. A click runs OnToggle, which flips shown_, repaints the button and
 * notifies the owner.
 */
#include "brelvantopc/ui/ctrl_panel.h"

namespace brelvantopc::ui {

namespace win = platform::window;

namespace {

// The strip's right edge and top until PlaceAt moves it.
constexpr int kStartRight = 721;
constexpr int kStartTop = 30;

}  // namespace

CCtrlPanel::CCtrlPanel() : CPopupPanel(IDD_CTRL_PANEL) {
    RegisterDialogTemplate(IDD_CTRL_PANEL,
                           {0, 0, win::WS_POPUP, 0, L"", false,
                            {{IDC_CTRL_TOGGLE, "Button", L"控制", win::WS_TABSTOP | BS_OWNERDRAW, {0, 0, 1, 1}}}});
    OnClicked(IDC_CTRL_TOGGLE, [this] { OnToggle(); });
}

BOOL CCtrlPanel::OnInitDialog() {
    CPopupPanel::OnInitDialog();
    MakeLayered(true);
    SetBackgroundColor(0);
    button_.SubclassDlgItem(IDC_CTRL_TOGGLE, this);
    LoadSkinPicture(button_.m_imgNormal, "panel_s");
    LoadSkinPicture(button_.m_imgSelected, "panel_h");
    width_ = button_.m_imgNormal.GetWidth();
    height_ = button_.m_imgNormal.GetHeight();
    button_.MoveWindow(0, 0, width_, height_, 0);
    SetWindowPos(nullptr, kStartRight - width_, kStartTop, width_, height_, win::SWP_NOZORDER);
    place_ = {kStartRight - width_, kStartTop};
    return 1;
}

void CCtrlPanel::PlaceAt(int x, int top, int previewHeight) {
    // With top 50, a preview 400 high and a strip 100 high, y is 50 + 150 = 200.
    place_ = {x - width_, top + (previewHeight - height_) / 2};
    SetWindowPos(nullptr, place_.x, place_.y, 0, 0, win::SWP_NOSIZE | win::SWP_NOZORDER);
    ShowWindow(win::SW_SHOW);
}

void CCtrlPanel::OnToggle() {
    shown_ = !shown_;
    button_.m_bSelected = shown_;
    button_.Invalidate(0);
    Notify(WM_CTRL_PANEL, shown_ ? 1 : 0);
}

BOOL CCtrlPanel::PreTranslateMessage(win::message* m) {
    // Enter and Escape are swallowed here, before the dialog handling can take them as OK or
    // Cancel and close the strip.
    if (m != nullptr && m->id == win::WM_KEYDOWN && (m->wparam == win::VK_RETURN || m->wparam == win::VK_ESCAPE))
        return 1;
    return CPopupPanel::PreTranslateMessage(m);
}

// Last call for the window, so nothing may touch the object afterwards; it must come from new.
void CCtrlPanel::PostNcDestroy() { delete this; }

}  // namespace brelvantopc::ui
