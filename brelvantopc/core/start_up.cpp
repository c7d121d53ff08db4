/*
 * Runs the program from the single-instance check to the teardown. InitInstance may end early, for
 * a second instance or a started updater, before the configuration and session exist. Otherwise it
 * builds the configuration, then the session from the address in it, and hands the session to
 * RunDialogLoop, which alternates logon dialog and main window until one of them ends the program.
 */
#include "brelvantopc/core/start_up.h"

#include "brelvantopc/core/config.h"
#include "brelvantopc/core/config_paths.h"
#include "brelvantopc/core/server_address.h"
#include "brelvantopc/core/updater.h"
#include "brelvantopc/core/version_check.h"
#include "platform/instance/instance.h"
#include "platform/text/wide_text.h"

#include <unistd.h>

#include <climits>
#include <cstdio>

std::wstring g_strAppFolder;
CServerSession* g_pServerSession = nullptr;

namespace {

std::wstring program_folder() {
    char path[PATH_MAX];
    // readlink writes no terminating null, so the text is built from the returned length.
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) {
        return {};
    }
    std::string text(path, static_cast<size_t>(n));
    const size_t slash = text.rfind('/');
    return slash == std::string::npos ? std::wstring() : platform::widen(text.substr(0, slash));
}

void say(const char* line) {
    std::fprintf(stdout, "brelvantopc: %s\n", line);
    // Flushed at once, so the line also appears promptly when stdout is a pipe or a file.
    std::fflush(stdout);
}

}  // namespace

void RunDialogLoop(CServerSession& session, const DialogFactories& dialogs, const std::wstring& ownVersion) {
    bool firstPass = true;
    for (;;) {
        if (session.Type() == ServerTypePush) {
            // The temporary pointer lives until the end of the statement, so the window exists
            // throughout DoModal and is destroyed right after it.
            dialogs.makeMainWindow()->DoModal();
            return;
        }
        const int logon = dialogs.makeLogonDialog()->DoModal(L"V" + ownVersion, firstPass);
        firstPass = false;
        // The main window is made only after the logon gave IDOK. If it ends with IDOK (1) the
        // loop shows a new logon dialog with firstPass false; IDCANCEL (2) returns.
        if (logon != IDOK || dialogs.makeMainWindow()->DoModal() != IDOK) {
            return;
        }
    }
}

StartUpOutcome InitInstance(const StartUpParts& parts) {
    platform::instance::single_instance instance(platform::instance::runtime_folder(kInstanceName), kInstanceName,
                                                 parts.onRaise);
    if (instance.result() == platform::instance::outcome::second) {
        say("another instance runs; it was asked to come to the front");
        return StartUpOutcome::secondInstance;
    }
    // A missing lock does not stop the program; only a confirmed second instance does.
    if (instance.result() == platform::instance::outcome::unavailable) {
        say("no private runtime folder: starting without the single-instance check");
    }

    const std::wstring ownVersion = GetOwnFileVersion(L"FileVersion");
    const std::wstring versionPage = VersionPageAddress();
    const std::wstring newestVersion = QueryNewestVersion(versionPage);
    // Set before the updater is started and before the configuration locations are worked out, as
    // both are given this folder.
    g_strAppFolder = program_folder();
    if (IsOlderVersion(ownVersion, newestVersion)) {
        if (StartUpdater(g_strAppFolder, versionPage)) {
            say("a newer version is published; the updater was started");
            return StartUpOutcome::updating;
        }
        // A failed updater start is only reported, and the installed version goes on running.
        say("a newer version is published, but the updater could not be started");
    }

    if (g_pConfig == nullptr) {
        g_pConfig = new CConfig(UserConfigLocations(platform::narrow(g_strAppFolder), DefaultServerAddress()));
    }
    if (g_pServerSession == nullptr) {
        g_pServerSession = new CServerSession(DefaultServerAddress());
        // The configuration has to exist by now, because the address to classify is read from it.
        g_pServerSession->ApplyServerURL(g_pConfig->m_strServerURL);
        g_pServerSession->SetPortraitPath(platform::widen(brelvantopc::PortraitPath()));
    }

    const bool dialogs = parts.dialogs.available();
    if (dialogs) {
        RunDialogLoop(*g_pServerSession, parts.dialogs, ownVersion);
    } else {
        say("start-up done; the logon dialog and the main window are not built yet, so the program ends here");
    }

    delete g_pServerSession;  // waits for a running worker
    // Both pointers are reset, so a later InitInstance call would build new objects instead of
    // using deleted ones.
    g_pServerSession = nullptr;
    delete g_pConfig;  // not saved: the windows that change settings save them
    g_pConfig = nullptr;
    return dialogs ? StartUpOutcome::ran : StartUpOutcome::noDialogs;
}
