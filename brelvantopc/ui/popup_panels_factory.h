// The main window's factory entries for its pop-ups: the activity list, the two volume panels, the
// log-off panel and the control strip, each behind the interface the window declares.
#pragma once

#include "brelvantopc/ui/panel_interfaces.h"

namespace brelvantopc::ui {

// Fills panels.activity, panels.volume, panels.logoff and panels.ctrlStrip.
void AddPopupPanelFactories(PanelFactories& panels);

}  // namespace brelvantopc::ui
