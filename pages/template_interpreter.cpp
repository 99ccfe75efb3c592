// The template interpreter. Text is copied as it stands; tags run, and whatever a tag
// prints goes into a tag file that is read again as template, so handlers may print
// tags. Nesting is bounded in depth and in number, so a handler that prints its own
// tag ends with the recursion comment instead of filling stack and disk.
#include "pages/template_interpreter.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <strings.h>

#include "foundation/foundation.h"
#include "foundation/text_escape.h"
#include "pages/exported_tag_tables.h"
#include "pages/file_name_stack.h"
#include "pages/form_data.h"
#include "pages/form_token.h"
#include "pages/managed_file.h"
#include "pages/page_search.h"
#include "pages/system_tag_table.h"
#include "pages/translation.h"
#include "pages/user_cache.h"
#include "server/extension_registry.h"
#include "server/http_request.h"
#include "server/pool_strings.h"
#include "server/server_hooks.h"
#include "server/url_text.h"
#include "server/working_set.h"

namespace {

constexpr const char kLabel[] = "file";
constexpr size_t kPathSize = 260;
constexpr size_t kMaxAliasLength = 259;
// The user option TargetFileDelete is enabled while this flag-word bit is clear.
constexpr uint32_t kRetainTargetFiles = 0x2000000;
constexpr const char kRecursionComment[] = "<!-- Error; recursion or other error parsing %s -->";

HttpRequest *RequestOf(EXTENSION_CONTROL_BLOCK *ecb) {
  return ecb != nullptr ? static_cast<HttpRequest *>(ecb->ConnID) : nullptr;
}

MemoryRoot *RootOf(HttpRequest *request) { return &request->WorkingSet->MemoryRoot; }

const char *FindTextNoCase(const char *text, const char *pattern) { return FindText(text, pattern, 1); }

bool EndsWithNoCase(const std::string &text, const char *suffix) {
  const size_t n = strlen(suffix);
  return text.size() >= n && strcasecmp(text.c_str() + text.size() - n, suffix) == 0;
}

bool Exists(const char *path) {
  struct stat info;
  return stat(path, &info) == 0;
}

void WriteText(ManagedFile *output, const std::string &text) {
  if (!text.empty()) ManagedWrite(output, text.data(), text.size());
}

// The state of one template being read.
struct TemplateState {
  EXTENSION_CONTROL_BLOCK *ecb;
  HttpRequest *request;
  const char *path;
  const TagTableEntry *userTable;
  ManagedFile *output;
  FormFlags *flags;
  int stamp;
  bool skipping = false;
  std::string skipName;
  int result = 0;
};

int ProcessNested(TemplateState &state, const std::string &path, int mode, int search) {
  char buffer[kPathSize];
  if (path.size() >= kPathSize) {
    ManagedFile *output = state.output;
    char comment[sizeof kRecursionComment + kPathSize];
    snprintf(comment, sizeof comment, kRecursionComment, "(name too long)");
    ManagedPuts(output, comment);
    return 1;
  }
  memcpy(buffer, path.c_str(), path.size() + 1);
  FormRequest nested{state.ecb, mode, search, buffer, state.userTable, state.output, state.flags, state.stamp};
  return TnxKovaProcessHtmlForm(&nested);
}

// A tag file is read once, right after its handler ran: it leaves the disk then, so
// the unique names stay free and the temporary-file stack stays short.
void DropTagFile(HttpRequest *request, const std::string &path) {
  OSCriticalSection(CS_FORM, kLabel, __LINE__);
  DiscardManagedMemoryFile(request, path.c_str());
  OSEndCriticalSection(CS_FORM, kLabel, __LINE__);
  unlink(path.c_str());
  RemoveFileName(request, &request->TempFiles, path.c_str());
}

// Runs handler (or prints value) into a new tag file and processes that file into the
// output. False when no tag file could be opened.
bool RunIntoTagFile(TemplateState &state, TagHandler handler, const char *value) {
  HttpRequest *request = state.request;
  if (CreateTagFile(request) != 0) return false;
  std::string tagFile = request->TagFileName != nullptr ? request->TagFileName : "";
  if (handler != nullptr) {
    *state.flags |= static_cast<FormFlags>(handler(state.ecb, PrintTagFile, state.stamp));
  } else {
    PrintTagFile(state.ecb, "%s", value);
    *state.flags |= 1;
  }
  CloseTagFile(request);
  state.result = ProcessNested(state, tagFile, HSE_REQ_SEND_AS_FORM, 0);
  DropTagFile(request, tagFile);
  return true;
}

bool PrefixMatches(const char *name, size_t length, const char *row) {
  return row != nullptr && strncasecmp(row, name, length) == 0;
}

const TagTableEntry *FindRow(const TagTableEntry *table, const char *name, size_t length) {
  if (table == nullptr) return nullptr;
  for (const TagTableEntry *row = table; row->Name != nullptr; ++row) {
    if (PrefixMatches(name, length, row->Name)) return row;
  }
  return nullptr;
}

// The tag stack, the user table, the system table: the first match runs.
void LookUpAndRun(TemplateState &state, const char *name, size_t length) {
  for (FormTagEntry *entry = state.request->tagStack; entry != nullptr; entry = entry->Next) {
    if (PrefixMatches(name, length, entry->Name)) {
      RunIntoTagFile(state, nullptr, entry->Value != nullptr ? entry->Value : "");
      return;
    }
  }
  if (const TagTableEntry *row = FindRow(state.userTable, name, length)) {
    if (row->Handler != nullptr) RunIntoTagFile(state, row->Handler, nullptr);
    return;
  }
  if (const TagTableEntry *row = FindRow(SystemTagTable, name, length)) {
    if (row->Handler != nullptr) RunIntoTagFile(state, row->Handler, nullptr);
  }
}

// Blanks and control bytes of a tag text travel percent-encoded in a request line.
std::string EncodeForRequestLine(const std::string &text) {
  std::string out;
  for (unsigned char c : text) {
    if (c <= 0x20 || c == 0x7F) {
      char hex[4];
      snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Asks the instance that serves the extension; the fetched file's path, or "" when the
// fetch gave no 200 with a body. No fetch while the request holds CS_NAMEDFORM: the
// other instance's answer may need that lock here.
std::string FetchRemote(TemplateState &state, const char *route, const std::string &extension, const std::string &text,
                        int port) {
  HttpRequest *request = state.request;
  if (request->HoldsNamedFormLock) return "";
  std::string line = std::string("GET /Proxy/") + route + EncodeForRequestLine(extension) + "?" +
                     EncodeForRequestLine(text) + " HTTP/1.0";
  char fetched[kPathSize] = "";
  request->TagFetchStatus = TnxKovaServerHooks.FetchTagFile(state.ecb, port != 0 ? port : kWbemPort, line.c_str(), fetched);
  fetched[kPathSize - 1] = '\0';
  if (request->TagFetchStatus != 200 || fetched[0] == '\0') return "";
  return fetched;
}

// The exported table of a local extension: searched under CS_SERVER, the handler
// called after. Only the handler is used once the lock is left, so the table needs no
// hold: a new export may free it meanwhile.
bool RunExportedTag(TemplateState &state, const std::string &extension, const char *name, size_t length) {
  TagHandler handler = nullptr;
  OSCriticalSection(CS_SERVER, kLabel, __LINE__);
  if (ExportedTagTable *table = FindExportedTagTable(state.request->WorkingSet, extension.c_str())) {
    if (const TagTableEntry *row = FindRow(table->Rows, name, length)) handler = row->Handler;
  }
  OSEndCriticalSection(CS_SERVER, kLabel, __LINE__);
  return handler != nullptr && RunIntoTagFile(state, handler, nullptr);
}

void DropExtension(KOVAIsapiReference *record) {
  if (record == nullptr) return;
  OSCriticalSection(CS_SERVER, kLabel, __LINE__);
  DropIsapiReference(record);
  OSEndCriticalSection(CS_SERVER, kLabel, __LINE__);
}

// "/ext/rest": the extension part up to the second '/' (before any '='). False when
// there is none or it is longer than an alias can be.
bool SplitExtension(const std::string &spec, std::string *extension, std::string *rest) {
  if (spec.empty() || spec[0] != '/') return false;
  const size_t equals = spec.find('=');
  const size_t slash = spec.find('/', 1);
  if (slash == std::string::npos || (equals != std::string::npos && slash > equals)) return false;
  if (slash > kMaxAliasLength) return false;
  *extension = spec.substr(0, slash);
  *rest = spec.substr(slash + 1);
  return true;
}

void SetFormValue(HttpRequest *request, const char *value) {
  if (value == nullptr) {
    request->FormValue = nullptr;
    return;
  }
  request->FormValue = DuplicatePoolString(value, RootOf(request), &request->MemoryGroup, kLabel, __LINE__);
}

void FunctionTag(TemplateState &state, const std::string &spec) {
  const size_t equals = spec.find('=');
  SetFormValue(state.request, equals != std::string::npos ? spec.c_str() + equals + 1 : nullptr);
  std::string extension, rest;
  std::string name = spec.substr(0, equals);
  if (SplitExtension(spec, &extension, &rest)) {
    const size_t restEquals = rest.find('=');
    std::string bare = rest.substr(0, restEquals);
    int port = 0, found = 0;
    KOVAIsapiReference *local = TnxKovaIsLocalExtension(state.request, extension.c_str(), &port, &found);
    bool produced = false;
    if (local != nullptr) {
      DropExtension(local);
      produced = RunExportedTag(state, extension, bare.c_str(), bare.size());
    } else {
      std::string fetched = FetchRemote(state, "LookupTag", extension, rest, port);
      if (!fetched.empty()) {
        state.result = ProcessNested(state, fetched, HSE_REQ_SEND_AS_FORM, 1);
        produced = true;
      }
    }
    if (produced) return;
    name = bare;
  }
  LookUpAndRun(state, name.c_str(), name.size());
}

void Include(TemplateState &state, const std::string &file) {
  std::string path = RequestUrlBase(state.request) + "/" + file;
  SetPoolStringSized(&state.request->TagFileName, path.c_str(), kPathSize, RootOf(state.request),
                     &state.request->MemoryGroup, kLabel, __LINE__);
  state.result = ProcessNested(state, path, HSE_REQ_SEND_AS_FORM, 1);
}

void FormParameter(TemplateState &state, const std::string &text) {
  if (text.size() >= static_cast<size_t>(kMaxParameterText)) return;
  const size_t equals = text.find('=');
  std::string key = text.substr(0, equals) + "=";
  if (const char *value = LookupParameter(state.ecb, key.c_str())) {
    // A value from the request is plain text in the page: escaped, never a format,
    // never read as template.
    WriteText(state.output, EscapeHtmlText(std::string_view(value, strcspn(value, "&\r\n"))));
  } else if (equals != std::string::npos) {
    WriteText(state.output, text.substr(equals + 1));
  }
}

void Translation(TemplateState &state, const std::string &text) {
  HttpRequest *request = state.request;
  if (RequestLanguage(request).empty()) return;
  std::string extension, nameText = text;
  const bool hasExtension = SplitExtension(text, &extension, &nameText);
  if (nameText.size() >= static_cast<size_t>(kMaxParameterText)) return;
  const std::string skipName = nameText.substr(0, nameText.find('='));

  std::string urlBase;
  std::string extensionName;
  if (hasExtension) {
    int port = 0, found = 0;
    KOVAIsapiReference *local = TnxKovaIsLocalExtension(request, extension.c_str(), &port, &found);
    if (local == nullptr) {
      std::string fetched = FetchRemote(state, "TranslateTag", extension, nameText, port);
      if (fetched.empty()) return;
      state.skipping = true;
      state.skipName = skipName;
      state.result = ProcessNested(state, fetched, HSE_REQ_SEND_AS_FORM, 1);
      return;
    }
    OSCriticalSection(CS_SERVER, kLabel, __LINE__);
    urlBase.assign(local->UrlBase, strnlen(local->UrlBase, sizeof local->UrlBase));
    DropIsapiReference(local);
    OSEndCriticalSection(CS_SERVER, kLabel, __LINE__);
    extensionName = extension;
  } else {
    urlBase = RequestUrlBase(request);
  }
  if (CreateTagFile(request) != 0) return;
  std::string tagFile = request->TagFileName != nullptr ? request->TagFileName : "";
  char name[kMaxParameterText];
  snprintf(name, sizeof name, "%s", nameText.c_str());
  int found = LookUpTranslation(state.ecb, PrintTagFile, urlBase.c_str(), state.path,
                                extensionName.empty() ? nullptr : extensionName.c_str(), name);
  CloseTagFile(request);
  if (found) {
    state.skipping = true;
    state.skipName = skipName;
    state.result = ProcessNested(state, tagFile, HSE_REQ_SEND_AS_FORM, 0);
  }
  DropTagFile(request, tagFile);
}

void Token(TemplateState &state, const char *token, size_t length) {
  const bool tag = length >= 3 && token[0] == '<' && token[1] == '!' && token[length - 1] == '>';
  if (state.skipping) {
    if (tag && token[2] == '/') {
      std::string name(token + 3, length - 4);
      if (name.size() == state.skipName.size() && strcasecmp(name.c_str(), state.skipName.c_str()) == 0) {
        state.skipping = false;
      }
    }
    return;
  }
  if (!tag) {
    ManagedWrite(state.output, token, length);
    return;
  }
  const std::string body(token + 2, length - 3);
  switch (body.empty() ? '\0' : body[0]) {
    case '.':
      FunctionTag(state, body.substr(1));
      return;
    case '#':
      Include(state, body.substr(1));
      return;
    case '^':
      FormParameter(state, body.substr(1));
      return;
    case '=':
      Translation(state, body.substr(1));
      return;
    case '/':
      return;
    default:
      // Comments and declarations stay in the page, and may name a tag as well.
      ManagedWrite(state.output, token, length);
      LookUpAndRun(state, body.c_str(), body.size());
      return;
  }
}

// Copies a file's tokens into output unchanged.
void CopyTokens(HttpRequest *request, const char *path, ManagedFile *output) {
  ManagedFile *file = OpenManagedFileOutsideLock(request, path, "rb");
  if (file == nullptr) return;
  char token[kFormTokenSize];
  while (size_t length = ReadFormToken(file, token, sizeof token)) ManagedWrite(output, token, length);
  CloseManagedFileOutsideLock(&file);
}

// The top level's file to send: into the caller's buffer (the request's ResponsePath
// itself when the server calls), and into ResponsePath when that is another buffer. A
// new pool string for ResponsePath would leave the caller's buffer dangling.
void SetTopLevelPath(HttpRequest *request, char *buffer, const char *path) {
  snprintf(buffer, kPathSize, "%s", path);
  if (request->ResponsePath != buffer) {
    SetPoolStringSized(&request->ResponsePath, path, kPathSize, RootOf(request), &request->MemoryGroup, kLabel,
                       __LINE__);
  }
}

// The page cannot be answered from a file: the status page says so.
void AnswerNotFound(HttpRequest *request, char *buffer) {
  SetTopLevelPath(request, buffer, "");
  request->StatusCode = 404;
  request->ContentLength = 0;
}

}  // namespace

int PrintTagFile(EXTENSION_CONTROL_BLOCK *ecb, const char *format, ...) {
  HttpRequest *request = RequestOf(ecb);
  if (request == nullptr || format == nullptr) return -1;
  std::string text;
  va_list args;
  va_start(args, format);
  if (strcmp(format, "%s") == 0) {
    const char *value = va_arg(args, const char *);
    if (value != nullptr) text = value;
  } else {
    va_list copy;
    va_copy(copy, args);
    int needed = vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (needed > 0) {
      text.resize(static_cast<size_t>(needed) + 1);
      vsnprintf(text.data(), text.size(), format, args);
      text.resize(static_cast<size_t>(needed));
    }
  }
  va_end(args);
  OSCriticalSection(CS_FORM, kLabel, __LINE__);
  int written = -1;
  ManagedFile *file = request->TagFile;
  if (file != nullptr && FillManagedFile(file) == 0 && (file->Stream != nullptr || file->Mode[0] == 'm')) {
    written = text.empty() || ManagedWriteLocked(file, text.data(), text.size()) ? static_cast<int>(text.size()) : -1;
  }
  OSEndCriticalSection(CS_FORM, kLabel, __LINE__);
  return written;
}

int CreateTagFile(HttpRequest *request) {
  if (request == nullptr) return -1;
  if (request->TagFile != nullptr) return 1;
  char directory[kPathSize];
  MakeExtensionCachePath(request->ControlBlock, directory);
  if (directory[0] == '\0') return -1;
  std::string name;
  char unique[16];
  do name = std::string(directory) + MakeUniqueName(unique) + ".frm";
  while (Exists(name.c_str()));
  if (name.size() >= kPathSize) return -1;
  SetPoolStringSized(&request->TagFileName, name.c_str(), kPathSize, RootOf(request), &request->MemoryGroup, kLabel,
                     __LINE__);
  // A tag file is written and read back once, at once: it stays in memory unless it
  // grows large, so that every tag does not make and remove a file. Only one that
  // went to the disk joins the temporary files (CloseTagFile).
  OSCriticalSection(CS_FORM, kLabel, __LINE__);
  request->TagFile = OpenManagedMemoryFile(request, name.c_str());
  OSEndCriticalSection(CS_FORM, kLabel, __LINE__);
  return request->TagFile != nullptr ? 0 : -1;
}

void CloseTagFile(HttpRequest *request) {
  if (request == nullptr || request->TagFile == nullptr) return;
  OSCriticalSection(CS_FORM, kLabel, __LINE__);
  const bool onDisk = request->TagFile->Mode[0] != 'm';
  OSEndCriticalSection(CS_FORM, kLabel, __LINE__);
  CloseManagedFileOutsideLock(&request->TagFile);
  if (onDisk && request->TagFileName != nullptr) TnxKovaPushFileName(request, &request->TempFiles, request->TagFileName, 1);
}

int AddFormTag(HttpRequest *request, const char *name, const char *value) {
  if (request == nullptr || name == nullptr) return 0;
  for (FormTagEntry *entry = request->tagStack; entry != nullptr; entry = entry->Next) {
    if (strcasecmp(entry->Name, name) == 0) return 0;
  }
  MemoryRoot *root = RootOf(request);
  FormTagEntry *entry = static_cast<FormTagEntry *>(
      TnxKovaCallocMemory(root, &request->MemoryGroup, 1, sizeof(FormTagEntry), kLabel, __LINE__));
  if (entry == nullptr) return 0;
  entry->Name = DuplicatePoolString(name, root, &request->MemoryGroup, kLabel, __LINE__);
  entry->Value = DuplicatePoolString(value != nullptr ? value : "", root, &request->MemoryGroup, kLabel, __LINE__);
  if (entry->Name == nullptr || entry->Value == nullptr) return 0;
  entry->Next = request->tagStack;
  request->tagStack = entry;
  return 0;
}

int ParseHtmlForm(EXTENSION_CONTROL_BLOCK *ecb, const char *path, const TagTableEntry *userTable, ManagedFile *output,
                  FormFlags *flags, int stamp) {
  HttpRequest *request = RequestOf(ecb);
  if (request == nullptr || path == nullptr) return 0;
  TemplateState state{ecb, request, path, userTable, output, flags, stamp, false, std::string(), 0};
  ManagedFile *file = OpenManagedFileOutsideLock(request, path, "rb");
  if (file == nullptr) return 0;
  char token[kFormTokenSize];
  while (size_t length = ReadFormToken(file, token, sizeof token)) Token(state, token, length);
  CloseManagedFileOutsideLock(&file);
  return state.result;
}

int TnxKovaProcessHtmlForm(FormRequest *form) {
  if (form == nullptr || form->path == nullptr) return 1;
  HttpRequest *request = RequestOf(form->ecb);
  if (request == nullptr) return 1;
  const bool topLevel = form->output == nullptr;
  FormFlags localFlags = 0;
  FormFlags *flags = form->flags != nullptr ? form->flags : &localFlags;

  // 1-2: the file to process, and its tail below its root.
  char path[kPathSize];
  snprintf(path, sizeof path, "%s", form->path);
  for (char *c = path; *c != '\0'; ++c) {
    if (*c == '\\') *c = '/';
  }
  PageSearchResult found;
  if (form->search) {
    TnxKovaSearchHtmlForm(form->ecb, path, &found);
  } else {
    char cache[kPathSize];
    FormatUserCachePath(form->ecb, cache);
    const char *at = cache[0] != '\0' ? FindTextNoCase(path, cache) : nullptr;
    if (at != nullptr) {
      found.underRoot = true;
      found.found = true;
      found.tail = path + (at - path) + strlen(cache);
      const char *htm = FindTextNoCase(found.tail, ".htm");
      if (htm != nullptr && EndsWithNoCase(found.tail, ".htm")) {
        memcpy(path + strlen(path) - 4, ".frm", 4);
        found.htm = htm;
      }
    }
  }
  // A file under a root that the search did not take is missing, whatever stands at
  // the requested path: a link out of the root, a ".." that climbs out, an ".ini".
  const bool missing = form->search && found.underRoot && !found.found;
  if (missing && !topLevel) {
    char comment[sizeof kRecursionComment + kPathSize];
    snprintf(comment, sizeof comment, kRecursionComment, path);
    ManagedPuts(form->output, comment);
    return 1;
  }
  // 3
  if (topLevel) {
    if (missing) {
      AnswerNotFound(request, form->path);
      return 1;
    }
    SetTopLevelPath(request, form->path, path);
  }
  // 4
  const bool interpret = form->mode == HSE_REQ_SEND_AS_FORM ||
                         (form->mode == HSE_REQ_SEND_GENERIC_FORM && found.htm != nullptr &&
                          FindTextNoCase(path, ".frm") != nullptr);
  if (!interpret) {
    if (form->output != nullptr) CopyTokens(request, path, form->output);
    return 0;
  }
  // 5: the recursion guard, with bounds on depth and number.
  if (CountFileNames(request->FormStack) >= kMaxFormDepth || request->FormCount >= kMaxFormsPerRequest ||
      TnxKovaPushFileName(request, &request->FormStack, path, 0) != 1) {
    // At the top level the refused template must not go out as it stands.
    if (topLevel) AnswerNotFound(request, form->path);
    if (form->output != nullptr) {
      char comment[sizeof kRecursionComment + kPathSize];
      snprintf(comment, sizeof comment, kRecursionComment, path);
      ManagedPuts(form->output, comment);
    }
    return 1;
  }
  ++request->FormCount;

  // 6: the output in the user's cache.
  ManagedFile *output = form->output;
  std::string outputName, twin;
  bool existed = false;
  int stamp = form->stamp;
  if (topLevel) {
    stamp = 0;
    char cache[kPathSize];
    MakeUserCachePath(form->ecb, cache);
    std::string tail;
    if (found.tail != nullptr) {
      tail = found.tail;
    } else {
      const char *slash = strrchr(path, '/');
      tail = slash != nullptr ? slash : path;
    }
    if (EndsWithNoCase(tail, ".frm")) tail.resize(tail.size() - 4);
    if (!tail.empty() && tail[0] != '/') tail.insert(0, "/");
    std::string directory = cache;
    if (!directory.empty() && directory.back() == '/') directory.pop_back();
    if (found.alias.size() > 1) directory += found.alias[0] == '/' ? found.alias : "/" + found.alias;
    char numbers[48];
    snprintf(numbers, sizeof numbers, "%u_%u.frm", static_cast<unsigned>(request->Thread.load()),
             static_cast<unsigned>(request->LogSocket));
    outputName = directory + tail + numbers;
    if (cache[0] == '\0' || outputName.size() >= kPathSize) {
      TnxKovaPopFileName(request, &request->FormStack);
      AnswerNotFound(request, form->path);
      return 1;
    }
    SetTopLevelPath(request, form->path, outputName.c_str());
    const bool retain = (request->WorkingSet->Flags.load() & kRetainTargetFiles) != 0;
    if (!retain) TnxKovaPushFileName(request, &request->TempFiles, outputName.c_str(), 1);
    std::string target = outputName;
    existed = Exists(outputName.c_str());
    if (existed) {
      twin = outputName.substr(0, outputName.size() - 4) + ".HHH";
      TnxKovaPushFileName(request, &request->TempFiles, twin.c_str(), 1);
      target = twin;
    } else {
      TnxKovaBuildDirectory(outputName.c_str());
    }
    output = OpenManagedFileOutsideLock(request, target.c_str(), "wb");
  }

  // 7
  int result = ParseHtmlForm(form->ecb, path, form->userTable, output, flags, stamp);

  // 8-9
  if (topLevel) {
    CloseManagedFileOutsideLock(&output);
    struct stat info;
    if (*flags != 0 || !existed || (stat(path, &info) == 0 && stamp < info.st_mtime)) *flags |= 1;
    if (*flags != 0 && !twin.empty()) {
      unlink(outputName.c_str());
      rename(twin.c_str(), outputName.c_str());
    }
  }
  // 10
  TnxKovaPopFileName(request, &request->FormStack);
  return result;
}

int TnxKovaProcessHtmlFormHook(EXTENSION_CONTROL_BLOCK *ecb, DWORD mode, int search, char *path, void *arguments) {
  FormFlags flags = 0;
  FormRequest form{ecb, static_cast<int32_t>(mode), search, path, static_cast<const TagTableEntry *>(arguments),
                   nullptr, &flags, 0};
  return TnxKovaProcessHtmlForm(&form);
}
