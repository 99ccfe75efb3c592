// The memory dump of the debug pages: the bytes of one block in use, 16 a line.
#pragma once

#include "tnxkova/isapi.h"
#include "tnxkova/tags.h"

// The largest dump of address 0, which shows 0xFF for every byte and reads nothing.
constexpr long kNullDumpLimit = 65536;

// query: "Address=<hexadecimal>&Size=<decimal>" (either may be missing; both start at
// 0). Prints the title line, then the lines of the bytes only when the range lies in
// the data of one block in use (or is address 0 up to kNullDumpLimit bytes).
void PrintMemoryHexDump(EXTENSION_CONTROL_BLOCK *ecb, TagPrint print, const char *query);
