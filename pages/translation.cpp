// Translations: a page's ".fmg" file is found like a page (home-page copy, the
// extension's own, then its archives) and the first block of the name is printed.
#include "pages/translation.h"

#include <cstring>
#include <string>
#include <strings.h>

#include "foundation/foundation.h"
#include "pages/archive_member.h"
#include "pages/form_token.h"
#include "pages/managed_file.h"
#include "pages/page_search.h"
#include "pages/user_cache.h"
#include "server/http_request.h"
#include "server/url_text.h"
#include "server/working_set.h"

namespace {

// Finds the translation file for a page or for a file named in the tag, and prints one named block
// of it through the caller's print function. LookUpTranslation first reduces the request to a path
// below the language directory, then tries the home copy, the extension's copy and matching
// archives in that order, stopping at the first file found. PrintBlock then reads that file token
// by token. Only the first file found is searched, so a block absent from it gives 0 even if a
// later place has it.
constexpr const char kLabel[] = "file";
constexpr size_t kPathSize = 260;

bool EndsWithNoCase(const std::string &text, const char *suffix) {
  const size_t n = strlen(suffix);
  return text.size() >= n && strcasecmp(text.c_str() + text.size() - n, suffix) == 0;
}

// A translation file named on the page (and filled from the query by the TranslateTag
// route) must stay a plain name in the language directory.
bool IsPlainFileName(const std::string &name) {
  return !name.empty() && name.find_first_of("/\\") == std::string::npos && name.find("..") == std::string::npos;
}

// Prints the first block of name; 1 when the file holds it.
int PrintBlock(HttpRequest *request, EXTENSION_CONTROL_BLOCK *ecb, TagPrint print, const std::string &path,
               const std::string &name) {
  // CS_FORM is held for the open and the close but not while reading, because print may take it
  // for each token, as PrintTagFile does.
  OSCriticalSection(CS_FORM, kLabel, __LINE__);
  ManagedFile *file = OpenManagedFile(request, path.c_str(), "rb");
  OSEndCriticalSection(CS_FORM, kLabel, __LINE__);
  if (file == nullptr) return 0;
  int result = 0;
  bool inBlock = false;
  char token[kFormTokenSize];
  while (size_t length = ReadFormToken(file, token, sizeof token)) {
    const bool opening = length >= 4 && strncmp(token, "<!=", 3) == 0;
    const bool closing = length >= 4 && strncmp(token, "<!/", 3) == 0;
    if (opening || closing) {
      // Four characters are markup: the three leading ones and the final '>'. A 9-character
      // opening tag for "Title" thus leaves 5, compared without case.
      const size_t nameLength = length - 4;
      if (nameLength == name.size() && strncasecmp(token + 3, name.c_str(), nameLength) == 0) {
        result = 1;
        // The first closing tag of the name ends the scan, so later blocks of the same name are
        // not printed. An empty block still returns 1.
        if (closing) break;
        inBlock = true;
      }
      // Block tags of other names are dropped from the output, while the text between them still
      // prints when inside the wanted block.
      continue;
    }
    // The token is passed as an argument, so a '%' in the translated text is not taken as a
    // format.
    if (inBlock) print(ecb, "%s", token);
  }
  OSCriticalSection(CS_FORM, kLabel, __LINE__);
  CloseManagedFile(&file);
  OSEndCriticalSection(CS_FORM, kLabel, __LINE__);
  return result;
}

}  // namespace

int LookUpTranslation(EXTENSION_CONTROL_BLOCK *ecb, TagPrint print, const char *extensionDir, const char *pagePath,
                      const char *extensionName, char *name) {
  HttpRequest *request = ecb != nullptr ? static_cast<HttpRequest *>(ecb->ConnID) : nullptr;
  if (request == nullptr || print == nullptr || name == nullptr) return 0;
  const std::string language = RequestLanguage(request);
  if (language.empty()) return 0;
  const std::string extension = extensionDir != nullptr ? extensionDir : "";
  const std::string home = HomePageDirectory(request);

  std::string alias, pagePart;
  const bool named = strchr(name, '=') != nullptr;
  if (named) {
    // Cuts the caller's buffer in place, so it must be writable; from here name is the block name
    // alone, as PrintBlock needs it.
    char *equals = strchr(name, '=');
    *equals = '\0';
    const std::string file = equals + 1;
    if (!IsPlainFileName(file)) return 0;
    pagePart = "/" + file;
    alias = extensionName != nullptr ? extensionName : "";
  } else {
    const std::string own = RequestAlias(request);
    alias = own.size() > 1 ? own : "";
    std::string page = pagePath != nullptr ? pagePath : "";
    for (char &c : page) {
      if (c == '\\') c = '/';
    }
    char cache[kPathSize];
    FormatUserCachePath(ecb, cache);
    const char *at = nullptr;
    size_t rootLength = 0;
    // The first root that occurs in the page path wins, and what follows it becomes pagePart.
    // Empty roots are skipped, and a page under none of them has no translation.
    for (const std::string &root : {extension, home, std::string(cache)}) {
      if (root.empty()) continue;
      at = FindText(page.c_str(), root.c_str(), 1);
      if (at != nullptr) {
        rootLength = root.size();
        break;
      }
    }
    if (at == nullptr) return 0;
    pagePart = at + rootLength;
  }
  const std::string languagePrefix = "/" + language;
  // The prefix is added again below, so it must go here: with language "en", "/en/a.frm" becomes
  // "/a.frm". The check for '/' keeps "/english/a.frm" whole.
  if (pagePart.size() > languagePrefix.size() && strncasecmp(pagePart.c_str(), languagePrefix.c_str(), languagePrefix.size()) == 0 &&
      pagePart[languagePrefix.size()] == '/') {
    pagePart.erase(0, languagePrefix.size());
  }
  if (named) {
    pagePart += ".fmg";
  } else if (EndsWithNoCase(pagePart, ".frm")) {
    pagePart.resize(pagePart.size() - 4);
    pagePart += ".fmg";
  }

  std::string found;
  // The home tree is divided by alias, the extension's own is not: with alias "/shop" and
  // "/a.fmg", the candidates end in "/en/shop/a.fmg" and "/en/a.fmg".
  const std::string homeCandidate = home + languagePrefix + alias + pagePart;
  const std::string extensionCandidate = extension + languagePrefix + pagePart;
  if (!home.empty() && IsUsableCandidate(homeCandidate, home)) {
    found = homeCandidate;
  } else if (!extension.empty() && IsUsableCandidate(extensionCandidate, extension)) {
    found = extensionCandidate;
  } else {
    // An empty alias is compared as "/", but the archive paths below still use the empty one.
    const std::string archiveAlias = alias.size() > 1 ? alias : "/" + alias;
    for (ArchiveEntry *entry = request->WorkingSet->Archives; entry != nullptr && found.empty(); entry = entry->Next) {
      if (entry->UrlPath == nullptr || entry->ArchiveFile == nullptr || strcasecmp(entry->UrlPath, archiveAlias.c_str()) != 0) {
        continue;
      }
      for (const std::string &archive : {home + languagePrefix + alias + "/" + entry->ArchiveFile,
                                         extension + languagePrefix + "/" + entry->ArchiveFile}) {
        char copy[kPathSize] = "";
        if (ExtractArchiveMember(request, archive.c_str(), pagePart.c_str(), alias, copy) && copy[0] != '\0') {
          found = copy;
          break;
        }
      }
    }
  }
  if (found.empty()) return 0;
  return PrintBlock(request, ecb, print, found, name);
}
