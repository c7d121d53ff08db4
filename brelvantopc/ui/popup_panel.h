// What the main window's pop-up panels share: a modeless dialog base (its frame styles removed,
// layered at alpha 255, Enter and Escape doing nothing) that posts to the window it was made for,
// with the pointer test of the auto-hide timer, and the skin picture loader they use. The messages
// and the timer's id are the main window's (panel_interfaces.h).
#pragma once

#include <string>

#include "brelvantopc/ui/panel_interfaces.h"
#include "brelvantopc/ui/skin.h"
#include "platform/mfc/afxwin.h"

namespace brelvantopc::ui {

// A picture of the skin folder (SkinFolder()); empty when it cannot be read.
void LoadSkinPicture(CImage& picture, const std::string& name);

class CPopupPanel : public CDialogEx {
public:
    explicit CPopupPanel(UINT resource) : CDialogEx(resource) {}

    // Makes the hidden window, owned by `owner`, the window the panel reports to.
    using CDialog::Create;
    BOOL Create(CWnd* owner);

    // Shown at (x, y) of the screen without changing its size; the auto-hide timer runs every `ms`.
    void PopUpAt(int x, int y, UINT ms);
    // Hidden, the auto-hide timer stopped.
    void HidePanel();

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
    CWnd* owner_ = nullptr;
};

}  // namespace brelvantopc::ui
