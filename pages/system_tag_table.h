// The system tag table: the tags every page may use without an extension, searched
// last, after the request's tag stack and the page's user table.
#pragma once

#include "tnxkova/isapi.h"
#include "tnxkova/tags.h"

extern const TagTableEntry SystemTagTable[];
