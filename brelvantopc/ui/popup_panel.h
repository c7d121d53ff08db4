// What the main window's pop-up panels share: the messages they post to their owner, a modeless
// dialog base (its frame styles removed, layered at alpha 255, Enter and Escape doing nothing) with
// the pointer test of the auto-hide timer, and the skin picture loader they use.
#pragma once

#include <string>

#include "brelvantopc/ui/skin.h"
#include "platform/mfc/afxwin.h"

namespace brelvantopc::ui {

// Posted to the main window; wParam as named, lParam 0.
inline constexpr UINT WM_ACTIVITY_SELECTED = platform::window::WM_USER + 200;  // the activity's row index
inline constexpr UINT WM_LOGOFF = platform::window::WM_USER + 301;             // 1
inline constexpr UINT WM_MIC_MUTE = platform::window::WM_USER + 530;           // 1 muted, 0 not
inline constexpr UINT WM_SPK_MUTE = platform::window::WM_USER + 531;           // 1 muted, 0 not
inline constexpr UINT WM_CTRL_PANEL = platform::window::WM_USER + 532;         // 1 right area shown, 0 hidden

// The auto-hide timer of every pop-up.
inline constexpr UINT_PTR kHideTimer = 1;

// A picture of the skin folder (SkinFolder()); empty when it cannot be read.
void LoadSkinPicture(CImage& picture, const std::string& name);

class CPopupPanel : public CDialogEx {
public:
    // `owner`: the window the panel reports to and is owned by.
    CPopupPanel(UINT resource, CWnd* owner);

    // Shown at (x, y) of the screen without changing its size; the auto-hide timer runs every `ms`.
    void PopUpAt(int x, int y, UINT ms);
    // Hidden, the auto-hide timer stopped.
    void HidePanel();
    CWnd* Owner() const { return owner_; }

protected:
    // Removes the frame styles and makes the panel layered at alpha 255, black transparent when
    // `blackKey` holds.
    void MakeLayered(bool blackKey);
    // Whether the pointer lies in `area` (client coordinates, right and bottom excluded).
    bool PointerIn(const CRect& area) const;
    void Notify(UINT message, WPARAM wparam) const;

    // A pop-up stays until it is used or the pointer leaves it.
    void OnOK() override {}
    void OnCancel() override {}

private:
    CWnd* owner_;
};

}  // namespace brelvantopc::ui
