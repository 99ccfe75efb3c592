// Owner-only access for the configuration base and the files in it.
#pragma once

#include <cstdint>

// Sets 0700 on the configuration base and 0600 on path (0700 for a directory), reads both
// back, and is true only when both hold. Owners stay.
int RestrictToAdministrators(const char *path);
// One path: 0600 for a file, 0700 for a directory, read back; true when it holds.
int SetAdministratorsOnlyAcl(const char *path);
// The administrators' account name ("root"). *capacity is the buffer's size on entry and
// the size needed on return; false when it does not fit.
int GetAdministratorsName(char *name, uint32_t *capacity);
