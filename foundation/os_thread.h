// Threads, sleep and the process: the exported thread calls (tnxkova/os.h) and the
// process-wide checks start-up makes.
#pragma once

#include "tnxkova/os.h"

// Always true: every Linux system offers what start-up checks for.
bool IsWindowsNT(void);
// True when the clock yields a time that is not negative.
bool OSIsTimeValid(void);
