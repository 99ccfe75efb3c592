// The listing of a ring file (the debug file, the event log) on the debug pages: from
// the oldest complete line to the newest text, '<' and '>' as entities.
#pragma once

#include <string>
#include <string_view>

#include "tnxkova/isapi.h"
#include "tnxkova/tags.h"

// The listed text of a whole ring file's bytes: empty unless the header names an
// offset from 9 up to the file's length. Starts at the offset, drops the line the next
// write overwrites, wraps once to 9 and ends at the offset, after at most length - 9
// characters.
std::string RingListingText(std::string_view file);

// Reads the file at path whole (shared: under flock(LOCK_SH), as its writers in other
// processes take LOCK_EX) and prints "<PRE>", its listing and "</PRE>". A file that
// cannot be read lists nothing.
void PrintRingListing(EXTENSION_CONTROL_BLOCK *ecb, TagPrint print, const char *path, bool shared);
