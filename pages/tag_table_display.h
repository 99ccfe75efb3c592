// The tag-table display: every tag a page can use, as rows of an HTML table that the
// page opens and closes.
#pragma once

#include "tnxkova/isapi.h"
#include "tnxkova/tags.h"

// The request's tag stack with values, the page's user table and the system table with
// each handler's help paragraph, and the exported tables' rows by name.
int TableDisplayTags(EXTENSION_CONTROL_BLOCK *ecb, TagPrint print, int stamp);
