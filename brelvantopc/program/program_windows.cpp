#include "brelvantopc/program/program_windows.h"

#include "brelvantopc/ui/logon_dialog.h"
#include "brelvantopc/ui/main_window.h"

namespace {

// One main window per pass, made of the program's parts. Its panels come with their own folders;
// the factories of those that do not exist yet stay empty.
class MainWindowRun : public IMainWindow {
public:
    int DoModal() override {
        CBrelvantoPCDlg window(ProgramMainWindowParts(g_pServerSession));
        return int(window.DoModal());
    }
};

}  // namespace

DialogFactories ProgramDialogs() {
    DialogFactories dialogs;
    dialogs.makeLogonDialog = [] { return MakeLogonDialog(); };
    dialogs.makeMainWindow = [] { return std::make_unique<MainWindowRun>(); };
    return dialogs;
}
