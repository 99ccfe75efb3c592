// The per-user cache directory of a request, "<base>/cache/USER%04X/PORT%04X", and the
// extension cache directory below it (the alias of the request's extension and '/').
#pragma once

#include <string>

#include "tnxkova/isapi.h"

struct HttpRequest;

constexpr size_t kCachePathSize = 260;

// Each writes at most 259 characters and a NUL into out (at least 260 bytes) and
// returns 0; a path that would be longer leaves out empty.
// The UserCache, nothing created.
int FormatUserCachePath(EXTENSION_CONTROL_BLOCK *ecb, char *out);
// The UserCache with a trailing '/', its directories made (0700).
int MakeUserCachePath(EXTENSION_CONTROL_BLOCK *ecb, char *out);
// The extension cache directory with its trailing '/', made (0700).
int MakeExtensionCachePath(EXTENSION_CONTROL_BLOCK *ecb, char *out);

// The alias of the request's extension ("/" without one), copied under CS_SERVER: a
// re-registration rewrites the record in place.
std::string RequestAlias(HttpRequest *request);
// The UrlBase of the request's extension (empty without one), copied the same way.
std::string RequestUrlBase(HttpRequest *request);
