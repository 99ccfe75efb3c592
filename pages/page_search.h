// The page search: which file a request for a page gets (language directories, the
// home-page copies, a .frm twin, the extension's archives), and whether an extension
// alias is served by this instance.
#pragma once

#include <string>

#include "tnxkova/isapi.h"

struct HttpRequest;
struct KOVAIsapiReference;

struct PageSearchResult {
  char *tail = nullptr;         // inside path: the part after the root, NULL under no root
  std::string alias = "/";      // the alias the search used
  const char *htm = nullptr;    // ".htm" in the requested tail, or NULL
  int inCache = 0;              // the path lay in the request's UserCache
  bool underRoot = false;       // the path lay under one of the roots
  bool found = false;           // a slot was filled: path names the chosen file
};

// path (at least 260 bytes) holds the requested file on entry and the chosen one on
// return (unchanged when nothing was found). A candidate counts only as a regular
// file that resolves inside the root it was built from and whose name is no ".ini".
int TnxKovaSearchHtmlForm(EXTENSION_CONTROL_BLOCK *ecb, char *path, PageSearchResult *result);

// True when the file part of path ends in ".ini" (any case): such files hold
// settings and are never pages.
bool IsSettingsFileName(const char *path);
// A regular file that resolves inside root and is no settings file.
bool IsUsableCandidate(const std::string &candidate, const std::string &root);
// The three letters of the request's Language, or "" when it is no three ASCII letters.
std::string RequestLanguage(HttpRequest *request);
// The home-page directory "<base>/homepage".
std::string HomePageDirectory(HttpRequest *request);

// The registered extension whose Name equals alias (without case) when it is served on
// this instance's port, held (the caller drops it with DropIsapiReference under
// CS_SERVER), else NULL. found is set when the alias is registered at all, port to its
// record's port (0 when its HostInetPort is no port 1-65535).
KOVAIsapiReference *TnxKovaIsLocalExtension(HttpRequest *request, const char *alias, int *port, int *found);
