// The program BrelvantoPC.
#include "brelvantopc/core/start_up.h"

#include <csignal>

int main() {
    // The engine's RTMP library sends without MSG_NOSIGNAL: a closed peer must not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    InitInstance(StartUpParts{});
    return 0;
}
