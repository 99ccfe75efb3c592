// The JavaScript objects of the registered extensions: the extension list with its
// base URLs and marketing names, the protected properties with the requester's
// rights, and the status entries of the request's extension.
#pragma once

#include <string>

#include "tnxkova/isapi.h"
#include "tnxkova/tags.h"

constexpr size_t kRootUrlFieldBytes = 512;

// The target of the first "A HREF=" link of content (found without case; a quoted
// target runs to its quote, another to the next blank or '>'; cut at a line end):
// "ROOTUrl=", the target and "\r\n" into field (kRootUrlFieldBytes). A target longer
// than the field holds, or no link, gives an empty target. Returns the target.
std::string ExtractRootUrl(const char *content, char *field);

int ObjectIsapiExtension(EXTENSION_CONTROL_BLOCK *ecb, TagPrint print, int stamp);
int ObjectIsapiProperties(EXTENSION_CONTROL_BLOCK *ecb, TagPrint print, int stamp);
int ObjectKOVDProperties(EXTENSION_CONTROL_BLOCK *ecb, TagPrint print, int stamp);
int ObjectIsapiStatus(EXTENSION_CONTROL_BLOCK *ecb, TagPrint print, int stamp);
