// The current local time as the C library's ctime text, for log and event lines.
#pragma once

// "Wed Jun 30 21:49:08 1993\n" for now, in a per-thread buffer that the next call on the
// same thread overwrites.
const char *CurrentTimeText(void);
