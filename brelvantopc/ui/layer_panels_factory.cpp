#include "brelvantopc/ui/layer_panels_factory.h"

#include "brelvantopc/ui/layer_panels.h"

namespace win = platform::window;

namespace {

void anchor_at_centre(IAnchoredDialog& dialog, CWnd* anchor) {
    if (anchor == nullptr || !anchor->IsWindow()) return;
    CRect r;
    anchor->GetWindowRect(&r);
    dialog.SetAnchor((r.left + r.right) / 2, (r.top + r.bottom) / 2);
}

}  // namespace

void AddLayerListFactories(PanelFactories& factories, ILayerSettingsDialogs* dialogs) {
    factories.layout = [] { return std::make_unique<CLayOutPanel>(); };
    factories.sceneRows = [dialogs] {
        auto rows = std::make_unique<CSceneCtrlPanel>();
        rows->SetSettingsDialogs(dialogs);
        return rows;
    };
}

std::optional<int> CLayerSettingsDialogs::EditPicture(const std::wstring&, int, CWnd* anchor) {
    if (factories_ == nullptr || !factories_->pictureDialog) return std::nullopt;
    std::unique_ptr<IPictureDialog> dialog = factories_->pictureDialog(parent_);
    if (dialog == nullptr) return std::nullopt;
    anchor_at_centre(*dialog, anchor);
    if (dialog->DoModal() != win::IDOK) return std::nullopt;
    return dialog->Transparency();
}

std::optional<TextLayerSettings> CLayerSettingsDialogs::EditText(const TextLayerSettings&, CWnd* anchor) {
    if (factories_ == nullptr || !factories_->textDialog) return std::nullopt;
    std::unique_ptr<ITextDialog> dialog = factories_->textDialog(parent_);
    if (dialog == nullptr) return std::nullopt;
    anchor_at_centre(*dialog, anchor);
    if (dialog->DoModal() != win::IDOK) return std::nullopt;
    return TextLayerSettings{dialog->Text(), dialog->Style()};
}
