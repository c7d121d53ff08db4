// The program's start-up: one instance, the version check and the updater, the session, the loop
// of the logon dialog and the main window, and the teardown.
#pragma once

#include "brelvantopc/core/server_session.h"

#include <functional>
#include <memory>
#include <string>

// The folder of the running program (/proc/self/exe without its file name); empty when it cannot
// be read. Skins and the updater are found through it.
extern std::wstring g_strAppFolder;
// The session singleton, made and deleted by InitInstance.
extern CServerSession* g_pServerSession;

// Dialog end codes.
inline constexpr int IDOK = 1;
inline constexpr int IDCANCEL = 2;

// The two windows the dialog loop runs modally; the interface implements them.
class ILogonDialog {
public:
    virtual ~ILogonDialog() = default;
    // Runs the dialog; IDOK when the user logged on.
    virtual int DoModal(const std::wstring& versionText, bool firstPass) = 0;
};

class IMainWindow {
public:
    virtual ~IMainWindow() = default;
    // Runs the window; IDOK when the user logged off.
    virtual int DoModal() = 0;
};

struct DialogFactories {
    std::function<std::unique_ptr<ILogonDialog>()> makeLogonDialog;
    std::function<std::unique_ptr<IMainWindow>()> makeMainWindow;
    bool available() const { return makeLogonDialog && makeMainWindow; }
};

// The loop: a push address runs the main window once; otherwise the logon dialog (given "V" and
// the own version, and whether this is the first pass), and after IDOK the main window, again
// while the main window ends with IDOK. The type is read anew at each pass.
void RunDialogLoop(CServerSession& session, const DialogFactories& dialogs, const std::wstring& ownVersion);

// How the start-up ended.
enum class StartUpOutcome {
    secondInstance,  // another instance runs; it was asked to raise its window
    updating,        // the updater started; nothing else was set up
    ran,             // the dialog loop ran and ended
    noDialogs,       // the start-up was done, but no dialogs exist yet to run
};

struct StartUpParts {
    DialogFactories dialogs;
    // Called on a listening thread for each raise request of a later start.
    std::function<void()> onRaise;
};

// The application's start-up; returns when the program is to end. Makes and deletes g_pConfig
// (Config.xml in the user's configuration folder, or beside the program) and g_pServerSession. Writes
// one line saying how it ended when it did not run the dialogs.
StartUpOutcome InitInstance(const StartUpParts& parts);

// The name of the lock and the socket in the runtime folder.
inline constexpr const char* kInstanceName = "brelvantopc";
