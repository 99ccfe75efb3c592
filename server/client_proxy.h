// The instance's client-proxy URL: plain data that the HTTP client copies at the
// creation of each request and that the settings code changes. A leaf mutex of its own
// guards it, so a request never needs CS_SERVER to read it.
#pragma once

#include "foundation/pool_types.h"

struct WorkingSet;

// A copy of ws's client-proxy URL in root/group, or NULL when none is set (or no
// memory). Takes only the leaf mutex.
char *TnxKovaCopyClientProxy(WorkingSet *ws, MemoryRoot *root, PoolGroup *group);
// Sets (text non-empty) or clears (NULL or "") ws's client-proxy URL. Takes CS_SERVER
// and, inside it, the leaf mutex.
void TnxKovaSetClientProxy(WorkingSet *ws, const char *text);
