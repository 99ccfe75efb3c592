// Deleting the per-user caches of an extension, and the whole client cache of an
// instance that withdraws with cache deletion.
#pragma once

struct WorkingSet;

// With a name: the directory of that extension in every USER???? cache. Without:
// everything inside the instance's client cache directory.
void DeleteUserCache(WorkingSet *ws, const char *name);
