// Stored ZIP archives of pages: finding a member and copying it into the user's cache.
#pragma once

#include <string>

struct HttpRequest;

// 1 when the archive holds member (or the .frm twin of an .htm member), else 0. out
// (260 bytes) receives the path of the copy in the extension cache directory, or is
// left empty when no copy could be made.
int ExtractArchiveMember(HttpRequest *request, const char *archive, const char *member, const std::string &alias,
                         char *out);
// A stored name that may become a file below the cache: no ".." component, no leading
// '/', no '\', ':' or NUL.
bool IsSafeMemberName(const char *name, size_t length);
