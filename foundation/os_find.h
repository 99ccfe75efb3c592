// Directory search with Windows wildcards over opendir/readdir; the find record and the
// three search functions are exported (tnxkova/os.h).
#pragma once

#include "tnxkova/os.h"

// True when name matches the pattern: '*' any run, '?' one character other than '.', "*.*" every name,
// letters compared without case.
bool OSMatchFileName(const char *pattern, const char *name);
