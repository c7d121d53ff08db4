// The main window's settings dialog: CSysSettingDlg behind the window's ISettingsDialog.
#pragma once

#include <functional>
#include <string>

#include "brelvantopc/ui/panel_interfaces.h"

namespace brelvantopc::ui {

// What the dialog uses of the outside; each empty one keeps the dialog's own (a message box over
// the dialog, xdg-open with the folder as its one argument).
struct SettingsDialogHooks {
    std::function<void(const std::wstring&)> showMessage;
    std::function<bool(const std::string& folder)> openFolder;
};

// Fills panels.settingsDialog: one CSysSettingDlg per settings command, the window as its parent.
void AddSettingsDialogFactory(PanelFactories& panels, SettingsDialogHooks hooks = {});

}  // namespace brelvantopc::ui
