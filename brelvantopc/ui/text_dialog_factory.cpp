/*
 * Forwards each ITextDialog call to a dialog held by value, so text and style can still be read
 * after DoModal has returned.
 */
#include "brelvantopc/ui/text_dialog_factory.h"

#include <memory>

#include "brelvantopc/ui/text_setting_dialog.h"

namespace {

class TextDialog final : public ITextDialog {
public:
    explicit TextDialog(CWnd* parent) : dialog_(parent) {}

    void SetAnchor(int x, int y) override { dialog_.m_ptAnchor = CPoint{x, y}; }
    intptr_t DoModal() override { return dialog_.DoModal(); }
    std::wstring Text() override { return dialog_.m_strText; }
    TxtStyle Style() override { return dialog_.Style(); }

private:
    CTxtSettingDlg dialog_;
};

}  // namespace

void AddTextDialogFactory(PanelFactories& panels) {
    // Replaces a textDialog entry set before; the caller owns each dialog made.
    panels.textDialog = [](CWnd* parent) { return std::make_unique<TextDialog>(parent); };
}
