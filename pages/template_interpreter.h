// The template interpreter: turns a page template into the finished page in the
// user's cache, running the tags of the page (function tags, includes, form
// parameters, translated blocks) and reading every tag's output again as template.
#pragma once

#include <cstdint>

#include "tnxkova/isapi.h"
#include "tnxkova/tags.h"

struct HttpRequest;
struct ManagedFile;

// One node of the request's tag stack (code 2016), newest first.
struct FormTagEntry {
  FormTagEntry *Next;
  char *Name;
  char *Value;
};

// A tag table an extension exports under its alias (pages/exported_tag_tables.h).
struct ExportedTagTable {
  ExportedTagTable *Next;
  char *Name;
  const TagTableEntry *Rows;  // ended by an all-zero row
  int32_t Holds;              // pages being rendered with the rows; changed under CS_SERVER
  uint8_t Removed;            // unlinked: the last drop frees it
};

struct FormRequest {
  EXTENSION_CONTROL_BLOCK *ecb;
  int32_t mode;    // 2000 find only, 2001 interpret an .htm page with a .frm twin, 2013 always
  int32_t search;  // non-zero: through the page search
  char *path;      // at most 259 characters; at the top level the file to send on return
  const TagTableEntry *userTable;
  ManagedFile *output;  // NULL at the top level, where the output is made
  FormFlags *flags;
  int32_t stamp;
};

// Forms nested deeper than this, and every form past the request's limit, are
// refused like a form already being parsed.
constexpr int kMaxFormDepth = 32;
constexpr int kMaxFormsPerRequest = 20000;
// Form parameter names and translation names must be shorter than this.
constexpr int kMaxParameterText = 512;

// 1 when the form (or the last nested one) was refused or missing, else 0.
int TnxKovaProcessHtmlForm(FormRequest *form);
int ParseHtmlForm(EXTENSION_CONTROL_BLOCK *ecb, const char *path, const TagTableEntry *userTable, ManagedFile *output,
                  FormFlags *flags, int stamp);
// The interpreter's TagPrint: into the request's open tag file.
int PrintTagFile(EXTENSION_CONTROL_BLOCK *ecb, const char *format, ...) __attribute__((format(printf, 2, 3)));
// 0 when a new tag file was opened, 1 when one is open already, -1 when none could be
// made.
int CreateTagFile(HttpRequest *request);
void CloseTagFile(HttpRequest *request);
// Code 2016: pushes name and value unless the name (without case) is there already.
int AddFormTag(HttpRequest *request, const char *name, const char *value);

// The ProcessHtmlForm entry of the server's hooks: the top-level call.
int TnxKovaProcessHtmlFormHook(EXTENSION_CONTROL_BLOCK *ecb, DWORD mode, int search, char *path, void *arguments);
