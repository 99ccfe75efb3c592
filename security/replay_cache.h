// The replay cache of signed requests: each signature that passed every other check is
// kept until its window ends, so the same signed URL serves once.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

// Inserts key (the decoded signature bytes) to expire at expires, unless it is held and
// not yet expired; true when inserted. *firstTag receives the tag of the held entry.
// Check and insert are one step; at most 4096 entries, the oldest dropped first.
bool ReplayCacheInsert(const std::string &key, time_t expires, uint64_t *firstTag);
// Records the tag (the session number its first use made) of a held key.
void ReplayCacheTag(const std::string &key, uint64_t tag);
void ReplayCacheReset();
