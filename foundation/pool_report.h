// The pool listings of the debug pages: the HTML pool page and the JavaScript pool
// objects, printed through the page's print callback.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "foundation/tag_print.h"

// query: the page's query text ("Root=<n from 0>", "Pool=<address>", items joined by
// '&'), or none for every root with its totals.
void TnxKovaWritePoolPage(EXTENSION_CONTROL_BLOCK *ecb, const char *query, TagPrint print);
void TnxKovaWritePoolObjects(EXTENSION_CONTROL_BLOCK *ecb, TagPrint print);

// Copies size bytes from address into out when [address, address + size) lies inside
// the data of one block in use (the blocks the pool page links to), checked and copied
// under CS_POOL. False, with out empty, for anything else: free blocks, headers,
// memory outside every pool, an empty range.
bool TnxKovaCopyBlockInUse(uintptr_t address, size_t size, std::vector<unsigned char> *out);
