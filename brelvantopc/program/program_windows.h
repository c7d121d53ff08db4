// The program's windows as the start-up's dialog loop makes them.
#pragma once

#include "brelvantopc/core/start_up.h"

// The logon dialog and the main window, each made anew for every pass of the loop.
DialogFactories ProgramDialogs();
