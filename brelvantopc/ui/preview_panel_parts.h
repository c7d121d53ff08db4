// The main window's preview factory.
#pragma once

#include "brelvantopc/ui/layer_menu_panel.h"
#include "brelvantopc/ui/panel_interfaces.h"

// Fills factories.preview with a CPreviewPanel drawing through the window model's DirectDraw
// displays; its layer menu edits settings through `dialogs` (borrowed; null: the menu's settings
// entry does nothing).
void AddPreviewPanelFactory(PanelFactories& factories, ILayerSettingsDialogs* dialogs);
