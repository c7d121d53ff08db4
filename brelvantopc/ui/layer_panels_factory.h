// The layer list's entries of the main window's panel factories, and a layer's settings dialogs
// made through the window's dialog factories.
#pragma once

#include "brelvantopc/ui/layer_menu_panel.h"
#include "brelvantopc/ui/panel_interfaces.h"

// Fills factories.layout and factories.sceneRows with a CLayOutPanel and a CSceneCtrlPanel whose
// rows edit their layers through `dialogs` (borrowed; null: a row's edit does nothing).
void AddLayerListFactories(PanelFactories& factories, ILayerSettingsDialogs* dialogs);

// The settings of a picture or text layer through the window's picture and text dialogs in their
// existing-layer mode, one made for each edit and centred on its parent: the anchor window when
// given, else `parent`, else the class library's main window.
class CLayerSettingsDialogs : public ILayerSettingsDialogs {
public:
    // The factories are copied; the parent is borrowed.
    CLayerSettingsDialogs(const PanelFactories& factories, CWnd* parent)
        : pictureDialog_(factories.pictureDialog), textDialog_(factories.textDialog), parent_(parent) {}

    std::optional<int> EditPicture(const std::wstring& fileName, int alpha, CWnd* anchor) override;
    std::optional<TextLayerSettings> EditText(const TextLayerSettings& current, CWnd* anchor) override;

private:
    CWnd* ParentFor(CWnd* anchor) const;

    std::function<std::unique_ptr<IPictureDialog>(CWnd* parent)> pictureDialog_;
    std::function<std::unique_ptr<ITextDialog>(CWnd* parent)> textDialog_;
    CWnd* parent_;
};
