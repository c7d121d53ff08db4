// The program BrelvantoPC.
#include "brelvantopc/core/start_up.h"
#include "platform/window/tree.h"

#include <csignal>

int main() {
    // The engine's RTMP library sends without MSG_NOSIGNAL: a closed peer must not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    StartUpParts parts;
    // A later start asks this one to come to the front: the main window is restored and raised.
    parts.onRaise = [] { platform::window::raise_main_window(); };
    InitInstance(parts);
    return 0;
}
