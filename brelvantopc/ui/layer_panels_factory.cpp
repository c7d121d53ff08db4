/*
 * Supplies the layer list's panels as lambdas and turns each edit of a layer into one modal run of
 * a settings dialog. Both edits take the same path: factory, parent window, current values,
 * DoModal, and a result on IDOK alone.
 */
#include "brelvantopc/ui/layer_panels_factory.h"

#include "brelvantopc/ui/layer_panels.h"

namespace win = platform::window;

void AddLayerListFactories(PanelFactories& factories, ILayerSettingsDialogs* dialogs) {
    factories.layout = [] { return std::make_unique<CLayOutPanel>(); };
    // The lambda keeps the bare pointer, so `dialogs` must outlive the rows made through it.
    factories.sceneRows = [dialogs] {
        auto rows = std::make_unique<CSceneCtrlPanel>();
        rows->SetSettingsDialogs(dialogs);
        return rows;
    };
}

CWnd* CLayerSettingsDialogs::ParentFor(CWnd* anchor) const {
    // An anchor whose window does not exist is passed over like a null one.
    if (anchor != nullptr && anchor->IsWindow()) return anchor;
    return parent_ != nullptr ? parent_ : AfxGetMainWnd();
}

std::optional<int> CLayerSettingsDialogs::EditPicture(const std::wstring& fileName, int alpha, CWnd* anchor) {
    if (!pictureDialog_) return std::nullopt;
    std::unique_ptr<IPictureDialog> dialog = pictureDialog_(ParentFor(anchor));
    if (dialog == nullptr) return std::nullopt;
    dialog->EditExisting(fileName, alpha);
    if (dialog->DoModal() != win::IDOK) return std::nullopt;
    return dialog->Transparency();
}

std::optional<TextLayerSettings> CLayerSettingsDialogs::EditText(const TextLayerSettings& current, CWnd* anchor) {
    if (!textDialog_) return std::nullopt;
    std::unique_ptr<ITextDialog> dialog = textDialog_(ParentFor(anchor));
    if (dialog == nullptr) return std::nullopt;
    dialog->EditExisting(current.text, current.style);
    if (dialog->DoModal() != win::IDOK) return std::nullopt;
    return TextLayerSettings{dialog->Text(), dialog->Style()};
}
