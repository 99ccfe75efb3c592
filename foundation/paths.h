// Path helpers: separator conversion, splitting and joining, the case rule of file names,
// and little-endian reads. OSSplitPath and OSMakePath are exported (tnxkova/os.h).
#pragma once

#include <cstdint>

#include "tnxkova/os.h"

// The system's '/' paths are already Linux paths: the path is returned unchanged.
char *ToBackslashPath(char *path);

// 0: Linux file names keep their case.
int OSFileNamesIgnoreCase(void);

// Values read from little-endian files, in host order.
uint32_t OSFromLittleEndian32(uint32_t value);
uint16_t OSFromLittleEndian16(uint16_t value);
