// Translated blocks: the lookup of a page's ".fmg" translation file and the printing
// of one block from it.
#pragma once

#include "tnxkova/isapi.h"
#include "tnxkova/tags.h"

// 1 when the translation file holds the block of name ("Name" or "Name=file"; cut at
// '=' in place), whose text has then been printed with print; else 0.
int LookUpTranslation(EXTENSION_CONTROL_BLOCK *ecb, TagPrint print, const char *extensionDir, const char *pagePath,
                      const char *extensionName, char *name);
