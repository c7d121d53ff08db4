// The program BrelvantoPC.
#include "brelvantopc/core/start_up.h"
#include "brelvantopc/program/program_windows.h"
#include "platform/window/presenter.h"
#include "platform/window/tree.h"
#include "platform/window_gtk/gtk_presenter.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace {

// The X display named by $DISPLAY, through GTK; nothing when none is set or it cannot be opened.
std::unique_ptr<platform::window_gtk::gtk_presenter> open_display() {
    const char* name = std::getenv("DISPLAY");
    if (name == nullptr || *name == '\0') return nullptr;
    return platform::window_gtk::gtk_presenter::open(name);
}

// Stands in for the windows when there is no display: says why the program ends.
class NoDisplay : public ILogonDialog, public IMainWindow {
public:
    explicit NoDisplay(bool& said) : said_(said) {}
    int DoModal(const std::wstring&, bool) override { return Refuse(); }
    int DoModal() override { return Refuse(); }

private:
    int Refuse() {
        std::fprintf(stderr,
                     "brelvantopc: no X display (DISPLAY is unset or cannot be opened); the program shows its windows "
                     "on one.\n"
                     "brelvantopc: scripts/run.sh starts it under Xvfb when there is no display.\n");
        said_ = true;
        return IDCANCEL;
    }

    bool& said_;
};

}  // namespace

int main() {
    // The engine's RTMP library sends without MSG_NOSIGNAL: a closed peer must not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    // GTK's accessibility bridge and GL are not used.
    setenv("NO_AT_BRIDGE", "1", 0);
    setenv("GDK_GL", "disable", 0);

    std::unique_ptr<platform::window_gtk::gtk_presenter> display = open_display();
    bool noDisplay = false;
    StartUpParts parts;
    if (display) {
        platform::window::install_presenter(display.get());
        parts.dialogs = ProgramDialogs();
    } else {
        parts.dialogs.makeLogonDialog = [&noDisplay] { return std::make_unique<NoDisplay>(noDisplay); };
        parts.dialogs.makeMainWindow = [&noDisplay] { return std::make_unique<NoDisplay>(noDisplay); };
    }
    // A later start asks this one to come to the front: the main window is restored and raised.
    parts.onRaise = [] { platform::window::raise_main_window(); };
    InitInstance(parts);
    // The display stays open until the process ends: GTK 3 warns when one is closed.
    static platform::window_gtk::gtk_presenter* const kept = display.release();
    (void)kept;
    return noDisplay ? 2 : 0;
}
