// The layer list's entries of the main window's panel factories, and a layer's settings dialogs
// made through the window's dialog factories.
#pragma once

#include "brelvantopc/ui/layer_menu_panel.h"
#include "brelvantopc/ui/panel_interfaces.h"

// Fills factories.layout and factories.sceneRows with a CLayOutPanel and a CSceneCtrlPanel whose
// rows edit their layers through `dialogs` (borrowed; null: a row's edit does nothing).
void AddLayerListFactories(PanelFactories& factories, ILayerSettingsDialogs* dialogs);

// The settings of a picture or text layer through the window's picture and text dialogs, one made
// with `parent` for each edit; with an anchor window the dialog is anchored at its centre.
class CLayerSettingsDialogs : public ILayerSettingsDialogs {
public:
    // Both borrowed.
    CLayerSettingsDialogs(const PanelFactories* factories, CWnd* parent) : factories_(factories), parent_(parent) {}

    std::optional<int> EditPicture(const std::wstring& fileName, int alpha, CWnd* anchor) override;
    std::optional<TextLayerSettings> EditText(const TextLayerSettings& current, CWnd* anchor) override;

private:
    const PanelFactories* factories_;
    CWnd* parent_;
};
