// The activity list below the activity-list button: one row per present activity, in list
// order; a click posts the row's index (the n-th present activity) as WM_ACTIVITY_SELECTED.
#pragma once

#include <vector>

#include "brelvantopc/core/server_session.h"
#include "brelvantopc/ui/drop_down_panel.h"

namespace brelvantopc::ui {

class CActivePanel : public CDropDownPanel {
public:
    CActivePanel();

    // Nothing for a null list; otherwise rows for its present (non-null) entries, the panel at
    // (left + 10, bottom) of the screen. `buttonHeight`: the opening button's, for the hover test.
    void ShowList(int left, int bottom, int buttonHeight, const std::vector<const SessionActivity*>* list);
    // Every activity present.
    void ShowList(int left, int bottom, int buttonHeight, const std::vector<SessionActivity>& list);
};

}  // namespace brelvantopc::ui
