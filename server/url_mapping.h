// The page language of a request and the mapping of its URL to a file under the
// extension's directory (default documents, the length limit, PATH_TRANSLATED and
// MappedUrl).
#pragma once

#include <cstddef>
#include <string>

struct HttpRequest;
struct WorkingSet;
struct KOVAIsapiReference;

// The longest mapped path: a path whose length plus 10 reaches it is too long.
constexpr size_t kMaxMappedPath = 260;

// The code chosen by the Accept-Language header in allHttp for an instance whose
// default language is defaultLanguage; NULL when the default stays.
const char *SelectLanguageFromAccept(const char *allHttp, const char *defaultLanguage);
// Sets the request's Language.
// The instance's default language, copied under CS_SERVER; empty when none is set.
std::string TnxKovaCopyDefaultLanguage(WorkingSet *ws);
void SelectRequestLanguage(HttpRequest *request, KOVAIsapiReference *extension);
// Maps FullUri under the extension's UrlBase into PATH_TRANSLATED and MappedUrl; sets
// Error 1016 for an over-long path. Answers whether an extension was given.
bool TnxKovaMapUrlToPath(HttpRequest *request, KOVAIsapiReference *extension);
