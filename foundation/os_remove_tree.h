// Removing directory trees by descriptor: a walk that never follows a link (a link is
// removed, its target stays) and never leaves the directory it was given.
#pragma once

#include <string>
#include <vector>

// Removes `relative` (components separated by '/') below `base` with everything in
// it. Every component must be a plain name (not empty, "." or ".."), and every
// directory on the way a real directory; a last component that is a link is removed
// itself. 0 when removed, -1 otherwise (errno).
int OSRemoveTreeBelow(const char *base, const char *relative);
// Removes everything inside `directory` (a real directory), keeping it. 0 or -1.
int OSRemoveDirectoryContents(const char *directory);
// The names of the real sub-directories of `directory` (links excluded).
std::vector<std::string> OSListSubdirectories(const char *directory);
// True when `relative` is made of plain names only.
bool OSIsPlainRelativePath(const char *relative);
