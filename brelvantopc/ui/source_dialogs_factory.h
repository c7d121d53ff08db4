// The main window's factory entries for the dialogs of its picture and camera commands, each a
// CPicSettingDlg or CCameraSettingDlg behind the interface the window declares.
#pragma once

#include "brelvantopc/ui/panel_interfaces.h"

// Fills panels.pictureDialog and panels.cameraDialog.
void AddSourceDialogFactories(PanelFactories& panels);
