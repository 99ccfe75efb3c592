// The rows of the system tag table, in their final relative order: a shortened name
// on a page reaches the first row it begins.
#include "pages/system_tag_table.h"

#include "pages/object_tags.h"
#include "pages/string_tags.h"

const TagTableEntry SystemTagTable[] = {
    {"ObjectIpAddresses", ObjectIpAddresses},
    {"StringSystemName", StringSystemName},
    {"StringCopyrightNotice", StringCopyrightNotice},
    {"StringWorkingSet", StringWorkingSet},
    {"StringHttpRequest", StringHttpRequest},
    {nullptr, nullptr},
};
