// Pool strings: texts kept in a memory root and group and passed by the variable that
// holds them. The old block is freed only when it is a used pool block, so a variable
// that points into the middle of a block is replaced without a free. Every setter
// copies before it frees, so a text may come from the variable's own block.
#pragma once

#include <cstddef>

#include "foundation/pool_types.h"

char *SetPoolString(char **variable, const char *text, MemoryRoot *root, PoolGroup *group, const char *label,
                    int line);
char *SetPoolStringSized(char **variable, const char *text, size_t minimumSize, MemoryRoot *root,
                         PoolGroup *group, const char *label, int line);
void SetPoolStringCopy(char **variable, const char *text, MemoryRoot *root, PoolGroup *group, const char *label,
                       int line);
char *DuplicatePoolString(const char *text, MemoryRoot *root, PoolGroup *group, const char *label, int line);
// A copy of the first length bytes of text, NUL-terminated.
char *DuplicatePoolBytes(const char *text, size_t length, MemoryRoot *root, PoolGroup *group, const char *label,
                         int line);
char *AppendPoolString(char **variable, const char *text, MemoryRoot *root, PoolGroup *group, const char *label,
                       int line);
// Appends text with '&' and '=' as "%25" and two hexadecimal digits and blanks as '+'.
char *AppendQueryValue(char **variable, const char *text, MemoryRoot *root, PoolGroup *group, const char *label,
                       int line);
// Replaces the variable with text escaped for a query value: '&', '%', '=', '\', CR,
// LF, ';' and '+' as '%' and two hexadecimal digits, blanks as '+'.
char *EscapeUrlValue(char **variable, const char *text, MemoryRoot *root, PoolGroup *group, const char *label,
                     int line);
