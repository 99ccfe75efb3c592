// The page language of a request and the mapping of its URL to a file: the extension's
// URL prefix and an instance prefix are skipped, the rest is put under UrlBase, a
// directory URL gets its default document, and an over-long path becomes
// "toolong.htm" with the result 1016.
#include "server/url_mapping.h"

#include <sys/stat.h>

#include <cstring>
#include <string>
#include <string_view>

#include "foundation/foundation.h"
#include "server/extension_registry.h"
#include "server/http_request.h"
#include "server/pool_strings.h"
#include "server/proxy_prefix.h"
#include "server/request_reader.h"
#include "server/url_text.h"
#include "server/working_set.h"
#include "tnxkova/isapi.h"

namespace {

// Fills in two parts of a request that callers ask for separately: its page language and its file
// path. The language starts from the instance's option, copied under CS_SERVER, and the
// Accept-Language header may then replace it. The mapping cuts prefixes off the URL, tests default
// documents on disk for a directory, and leaves two results that can differ: PATH_TRANSLATED holds
// the disk path under UrlBase, while MappedUrl holds the remaining URL text. An over-long path is
// reported only through the request's Error, not through the return value.
constexpr const char kLabel[] = "http";

struct LanguageRow {
  const char *code;
  const char *tag;
};

// Accept-Language tags and the page language each selects.
constexpr LanguageRow kLanguageTable[] = {
    {"DK", "da"},     {"NL", "nl-be"},  {"NL", "nl"},     {"ENG", "en-au"}, {"ENG", "en-bz"}, {"ENG", "en-gb"},
    {"ENG", "en-ca"}, {"ENG", "en-ie"}, {"ENG", "en-jm"}, {"ENG", "en-nz"}, {"ENG", "en-za"}, {"ENG", "en-tt"},
    {"ENG", "en-us"}, {"ENG", "en"},    {"FRE", "fr-be"}, {"FRE", "fr-ca"}, {"FRE", "fr-lu"}, {"FRE", "fr"},
    {"FRE", "fr-ch"}, {"GER", "de-at"}, {"GER", "de-li"}, {"GER", "de-lu"}, {"GER", "de"},    {"GER", "de-ch"},
    {"ITA", "it"},    {"ITA", "it-ch"}, {"JPN", "ja"},    {"NO", "no"},     {"PT", "pt-br"},  {"PT", "pt"},
    {"SPA", "es-ar"}, {"SPA", "es-bo"}, {"SPA", "es-cl"}, {"SPA", "es-co"}, {"SPA", "es-cr"}, {"SPA", "es-ec"},
    {"SPA", "es-sv"}, {"SPA", "es-gt"}, {"SPA", "es-hn"}, {"SPA", "es-mx"}, {"SPA", "es-ni"}, {"SPA", "es-pa"},
    {"SPA", "es-py"}, {"SPA", "es-pe"}, {"SPA", "es-pr"}, {"SPA", "es-uy"}, {"SPA", "es-ve"}, {"SPA", "es"},
    {"SPA", "es-do"}, {"SE", "sv-fi"},  {"SE", "sv"},
};

// The language of an instance whose options have not set one.
constexpr const char kFallbackLanguage[] = "ENG";

bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

// Compares the whole tag with each row, so "en-us" needs its own row and does not fall back to
// "en". The returned code is a literal of the table and needs no freeing.
const char *CodeOfTag(std::string_view tag) {
  for (const LanguageRow &row : kLanguageTable) {
    if (EqualNoCase(tag, row.tag)) return row.code;
  }
  return nullptr;
}

// Default documents: the file looked for and the name PATH_TRANSLATED gets; the last
// pair looks for nothing.
struct DefaultDocument {
  // NULL marks the last row, which is accepted without a look at the disk and so ends the search.
  const char *lookedFor;
  const char *name;
};
constexpr DefaultDocument kDefaultDocuments[] = {
    {"default.htm", "default.htm"}, {"default.frm", "default.htm"}, {"index.htm", "index.htm"},
    {"index.frm", "index.htm"},     {nullptr, "default.htm"},
};

// stat follows symbolic links, and the mode test keeps a directory that happens to be called
// "index.htm" from being taken as a document.
bool IsRegularFile(const std::string &path) {
  struct stat status;
  return stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

void SetMappedUrl(HttpRequest *request, const std::string &text) {
  SetPoolStringSized(&request->MappedUrl, text.c_str(), kMaxMappedPath, &request->WorkingSet->MemoryRoot,
                     &request->MemoryGroup, kLabel, __LINE__);
}

}  // namespace

const char *SelectLanguageFromAccept(const char *allHttp, const char *defaultLanguage) {
  const char *header = FindText(allHttp, "HTTP_ACCEPT_LANGUAGE:", 1);
  if (header == nullptr) return nullptr;
  const char *value = header + strlen("HTTP_ACCEPT_LANGUAGE:");
  while (*value == ' ' || *value == '\t') ++value;
  size_t end = strcspn(value, "\r\n");
  std::string_view tags(value, end);
  const char *first = nullptr;
  std::string_view defaultCode = defaultLanguage != nullptr ? defaultLanguage : "";
  size_t at = 0;
  // The last tag sets comma to the size, so at becomes size + 1 and the loop ends. An empty header
  // value makes one pass with an empty tag, which matches no row.
  while (at <= tags.size()) {
    size_t comma = tags.find(',', at);
    if (comma == std::string_view::npos) comma = tags.size();
    std::string_view tag = tags.substr(at, comma - at);
    // Drops parameters such as ";q=0.5". Weights are not compared; only the order of the tags
    // counts.
    tag = tag.substr(0, tag.find(';'));
    if (const char *code = CodeOfTag(tag)) {
      if (first == nullptr) first = code;
      // A tag for the default language wins wherever it stands in the list. With the default ENG,
      // "fr,en;q=0.5" first remembers FRE, then meets ENG and returns NULL, so the page stays
      // English.
      if (EqualNoCase(code, defaultCode)) return nullptr;
    }
    at = comma + 1;
  }
  return first;
}

std::string TnxKovaCopyDefaultLanguage(WorkingSet *ws) {
  std::string language;
  if (ws == nullptr) return language;
  // A change of the option frees the old text.
  OSCriticalSection(CS_SERVER, kLabel, __LINE__);
  if (ws->DefaultLanguage != nullptr) language = ws->DefaultLanguage;
  OSEndCriticalSection(CS_SERVER, kLabel, __LINE__);
  return language;
}

void SelectRequestLanguage(HttpRequest *request, KOVAIsapiReference *extension) {
  if (request == nullptr || request->WorkingSet == nullptr) return;
  WorkingSet *ws = request->WorkingSet;
  // This copy must live until SetPoolString below, because language may point into it.
  const std::string configured = TnxKovaCopyDefaultLanguage(ws);
  const char *language = !configured.empty() ? configured.c_str() : kFallbackLanguage;
  // An English-only extension overrides both the instance's option and the header, which is then
  // not even read.
  if (extension != nullptr && (extension->Flags & KOVA_EXTENSION_ENGLISH_ONLY) != 0) {
    language = "ENG";
  } else if (const char *chosen = SelectLanguageFromAccept(GetServerVariableValue(request, "ALL_HTTP"), language)) {
    language = chosen;
  }
  SetPoolString(&request->Language, language, &ws->MemoryRoot, &request->MemoryGroup, kLabel, __LINE__);
}

bool TnxKovaMapUrlToPath(HttpRequest *request, KOVAIsapiReference *extension) {
  if (request == nullptr || extension == nullptr) return false;
  TnxKovaUpdateRequestState(request, kLabel, __LINE__);
  const char *uri = request->FullUri != nullptr ? request->FullUri : "";
  const std::string base = extension->UrlBase;
  std::string path;

  if (request->Method == METHOD_OPTIONS) {
    path = base + (strchr(uri, '*') != nullptr ? "/*" : "/");
    if (DebugCategory(DEBUG_HTTP))
      DebugOutput("TnxKovaMapUrlToPath[%d]:OPTIONS: localfilename - '%s'\n", request->LogSocket, path.c_str());
    TnxKovaPutServerVariable(request, "PATH_TRANSLATED", nullptr, path.c_str(), 1);
    return true;
  }
  // An unknown method is not mapped, yet the answer is still true; neither PATH_TRANSLATED nor
  // MappedUrl is set here.
  if (request->Method == METHOD_UNKNOWN) return true;

  std::string text = uri;
  size_t prefix = strlen(extension->Name);
  // Cuts by length without comparing, so the URL is expected to start with Name. With Name "/abc",
  // "/abc/x/" becomes "/x/". A Name of one character is left in place, which keeps the leading '/'
  // of the URL.
  if (prefix > 1) text.erase(0, prefix < text.size() ? prefix : text.size());
  if (text.size() > 1) {
    if (size_t forwarding = ParseProxyRedirect(text.c_str(), nullptr, nullptr)) text.erase(0, forwarding);
  }
  // A text that does not start at a '/' ("X/y", "*", an absolute-form URL) would
  // otherwise name a file of a sibling directory of UrlBase.
  const char *lead = !text.empty() && text[0] != '/' ? "/" : "";
  // file is used for disk paths only; MappedUrl is built from text, without the added '/'.
  const std::string file = lead + text;

  if (text.empty() || text.back() == '/') {
    // An empty text got no lead above, so the '/' between UrlBase and the document name has to
    // come from here.
    const char *separator = text.empty() ? "/" : "";
    for (const DefaultDocument &document : kDefaultDocuments) {
      // The first row already has the longest name (11 characters), so a path that passes there
      // passes for the later rows too. With a base of 200 and a file of 38 the sum is 259 and
      // fits; with a file of 39 it is 260 and is too long.
      if (file.size() + base.size() + strlen(separator) + strlen(document.name) + 10 >= kMaxMappedPath) {
        path = base + "/toolong.htm";
        request->Error = HSE_STATUS_URL_TOO_LONG;
        SetMappedUrl(request, text);
        break;
      }
      // The path takes name, not lookedFor: when "default.frm" is the file found, PATH_TRANSLATED
      // ends in "default.htm" while MappedUrl ends in "default.frm".
      path = base + file + separator + document.name;
      if (document.lookedFor == nullptr) {
        SetMappedUrl(request, text + separator + document.name);
        break;
      }
      std::string candidate = base + file + separator + document.lookedFor;
      if (IsRegularFile(candidate)) {
        if (DebugCategory(DEBUG_HTTP))
          DebugOutput("TnxKovaMapUrlToPath[%d]: '%s' found\n", request->LogSocket, candidate.c_str());
        SetMappedUrl(request, text + separator + document.lookedFor);
        break;
      }
      if (DebugCategory(DEBUG_HTTP))
        DebugOutput("TnxKovaMapUrlToPath[%d]: '%s' not found\n", request->LogSocket, candidate.c_str());
    }
  } else {
    if (file.size() + base.size() + 10 >= kMaxMappedPath) {
      path = base + "/toolong.htm";
      request->Error = HSE_STATUS_URL_TOO_LONG;
    } else {
      path = base + file;
    }
    SetMappedUrl(request, text);
  }
  if (DebugCategory(DEBUG_HTTP)) DebugOutput("TnxKovaMapUrlToPath[%d]: '%s'\n", request->LogSocket, path.c_str());
  // Reached for over-long paths as well, so PATH_TRANSLATED then names "toolong.htm" and the
  // caller has to look at Error to tell the difference.
  TnxKovaPutServerVariable(request, "PATH_TRANSLATED", nullptr, path.c_str(), 1);
  return true;
}
