#include "brelvantopc/program/program_windows.h"

#include "brelvantopc/ui/logon_dialog.h"

DialogFactories ProgramDialogs() {
    DialogFactories dialogs;
    dialogs.makeLogonDialog = [] { return MakeLogonDialog(); };
    return dialogs;
}
