/* The contract between the page engine and every tag handler: a tag table's rows, the
   handler, the print callback it writes through, and the flags it returns. Extensions
   pass such tables with their pages and export them under their name. */
#ifndef TNXKOVA_TAGS_H
#define TNXKOVA_TAGS_H

#include <stdint.h>

#include "tnxkova/export.h"

KOVA_EXTERN_C_BEGIN

struct EXTENSION_CONTROL_BLOCK;

/* Bit 0: the output changed. Other bits only count as part of a non-zero word. */
typedef uint32_t FormFlags;

/* printf-like output into the page at the tag's place; the number of characters
   written, or -1 when the page cannot be written. */
typedef int (*TagPrint)(struct EXTENSION_CONTROL_BLOCK *ecb, const char *format, ...)
    __attribute__((format(printf, 2, 3)));

/* Prints the tag's value (its arguments through code 2008), or its help paragraph for
   the stamp -1; returns the flags ORed into the page's. */
typedef int (*TagHandler)(struct EXTENSION_CONTROL_BLOCK *ecb, TagPrint print, int stamp);

/* One row; a table ends with a row whose Name is NULL. A tag on a page runs the first
   row whose name it begins, without regard to case. */
typedef struct TagTableEntry {
  const char *Name;
  TagHandler Handler;
} TagTableEntry;

struct WorkingSet;

/* Publishes a copy of the rows (up to the first row without a tag) under the extension
   name (the extension's alias with its leading '/', "/Agent"), where pages reach them as
   <!./Agent/Tag>; an earlier table of that name (case ignored) is replaced. A table
   without a tagged row changes nothing and gives 0. A row with a tag and no handler is
   left out of the copy and gives 10; 1 when nothing could be published. Takes the server's lock CS_SERVER, so it is not called from
   GetExtensionVersion or TerminateExtension. */
KOVA_API int KOVAExportHtmlTags(struct WorkingSet *ws, const char *name, const TagTableEntry *rows);

KOVA_EXTERN_C_END

#endif
