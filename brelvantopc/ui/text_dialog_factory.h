// The main window's text dialog: CTxtSettingDlg behind the window's ITextDialog.
#pragma once

#include "brelvantopc/ui/panel_interfaces.h"

// Fills panels.textDialog: one CTxtSettingDlg per command, owned by the window it is made for and
// standing centred above the anchor.
void AddTextDialogFactory(PanelFactories& panels);
