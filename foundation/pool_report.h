// The pool listings of the debug pages: the HTML pool page and the JavaScript pool
// objects, printed through the page's print callback.
#pragma once

#include "foundation/tag_print.h"

// query: the page's query text ("Root=<n from 0>", "Pool=<address>", items joined by
// '&'), or none for every root with its totals.
void TnxKovaWritePoolPage(EXTENSION_CONTROL_BLOCK *ecb, const char *query, TagPrint print);
void TnxKovaWritePoolObjects(EXTENSION_CONTROL_BLOCK *ecb, TagPrint print);
