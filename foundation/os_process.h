// Ending the process.
#pragma once

// Flushes the C library's streams and ends the process with exit code 1, without
// running exit handlers or destructors (the pool manager's fatal end).
[[noreturn]] void OSExitProcess(void);
