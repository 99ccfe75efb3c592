// Defaults of the request road's hooks above the server core (see
// request_hook_defaults.h).
#include "server/request_hook_defaults.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <strings.h>
#include <vector>

#include "foundation/foundation.h"
#include "server/extension_registry.h"
#include "server/http_date.h"
#include "server/http_request.h"
#include "server/pool_strings.h"
#include "server/request_reader.h"
#include "server/response_writer.h"
#include "server/send_layer.h"
#include "server/working_set.h"

namespace {

// Gives the server's hooks fixed or minimal answers: the user, STE and option hooks do nothing or
// report nothing, while the form, cache-path, temp-file and page hooks do small real work. A form
// is copied to the output path and then registered through the hook table, and the default list
// keeps such paths per request until the request's temp files are deleted. The status, form and
// response pages all go out through SendPageText, which carries the status from the control block
// into the request.
constexpr size_t kPathSize = 260;

// Held only while the map is touched; the files themselves are unlinked after it is released.
std::mutex g_tempMutex;
// Keyed by the record's address, so an entry must be gone before that address is reused, or a
// later request would inherit these paths.
std::map<const HttpRequest *, std::vector<std::string>> g_tempFiles;

bool IsRegularFile(const char *path, off_t *size) {
  struct stat info;
  if (stat(path, &info) != 0 || !S_ISREG(info.st_mode)) return false;
  if (size != nullptr) *size = info.st_size;
  return true;
}

bool CopyFile(const std::string &from, const std::string &to) {
  int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link. The mode
  // 0600 counts only when the file is created.
  int out = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (out < 0) {
    close(in);
    return false;
  }
  char piece[4096];
  bool ok = true;
  for (;;) {
    ssize_t n = read(in, piece, sizeof piece);
    if (n == 0) break;
    // A short write counts as a failure and is not resumed.
    if (n < 0 || write(out, piece, static_cast<size_t>(n)) != n) {
      ok = false;
      break;
    }
  }
  close(in);
  // The close runs first, so the descriptor is released even after a failed copy, and an error
  // reported only at close fails the copy too.
  return close(out) == 0 && ok;
}




BOOL SendPageText(EXTENSION_CONTROL_BLOCK *ecb, void *userTable, const char *text) {
  if (ecb == nullptr || ecb->ConnID == nullptr || text == nullptr) return FALSE;
  HttpRequest *request = static_cast<HttpRequest *>(ecb->ConnID);
  // 0 and 200 leave the request's own status alone; a 404 in the control block replaces it.
  if (ecb->dwHttpStatusCode != 0 && ecb->dwHttpStatusCode != 200) request->StatusCode = static_cast<int32_t>(ecb->dwHttpStatusCode);
  DWORD length = static_cast<DWORD>(strlen(text));
  return ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_SEND_BUFFER_FORM, userTable, &length, const_cast<char *>(text));
}

}  // namespace

void DefaultUpdateUserToken(HttpRequest *) {}

void DefaultAllocateSsoSteParameters(HttpRequest *) {}

bool DefaultIsSteRequest(HttpRequest *request) {
  // The whole URI must match in any case: "/proxy/ste" does, "/PROXY/STE/x" does not.
  return request->FullUri != nullptr && strcasecmp(request->FullUri, "/PROXY/STE") == 0;
}

bool DefaultValidateSsoSteRequest(HttpRequest *) { return false; }

void DefaultRewriteSteRequest(HttpRequest *) {}

void DefaultGenerateSSOSTEUserToken(HttpRequest *) {}

const char *DefaultSteParameter(HttpRequest *, const char *) { return ""; }

// Returns 0 also when there is no form to copy; 1 means a null argument or a failed copy.
int DefaultProcessHtmlForm(EXTENSION_CONTROL_BLOCK *ecb, DWORD, int, char *path, void *) {
  // Unchanged: the form file ("name.frm" beside the ".htm" name) becomes the output.
  if (ecb == nullptr || path == nullptr) return 1;
  std::string output = path;
  size_t dot = output.rfind('.');
  if (dot == std::string::npos) return 0;
  std::string form = output.substr(0, dot) + ".frm";
  if (!IsRegularFile(form.c_str(), nullptr)) return 0;
  HttpRequest *request = static_cast<HttpRequest *>(ecb->ConnID);
  if (!CopyFile(form, output)) return 1;
  // Registered through the hook table, not by a direct call, so that an installed replacement
  // keeps its own list.
  TnxKovaServerHooks.PushTempFile(request, output.c_str());
  return 0;
}

void DefaultCloseManagedFiles(HttpRequest *) {}

// Returns 0 on every path, so the caller learns from out[0] whether a path was made. `out` needs
// room for kPathSize bytes.
int DefaultMakeExtensionCachePath(EXTENSION_CONTROL_BLOCK *ecb, char *out) {
  out[0] = '\0';
  HttpRequest *request = ecb != nullptr ? static_cast<HttpRequest *>(ecb->ConnID) : nullptr;
  if (request == nullptr || request->WorkingSet == nullptr || request->WorkingSet->ClientCache == nullptr) return 0;
  std::string path = std::string(request->WorkingSet->ClientCache) + "/";
  // The size leaves out the NUL: 259 characters and the NUL just fill 260 bytes.
  if (path.size() >= kPathSize) return 0;
  mkdir(request->WorkingSet->ClientCache, 0700);
  memcpy(out, path.c_str(), path.size() + 1);
  return 0;
}

int DefaultPushTempFile(HttpRequest *request, const char *path) {
  std::lock_guard<std::mutex> lock(g_tempMutex);
  g_tempFiles[request].emplace_back(path);
  return 1;
}

void DefaultDeleteTempFiles(HttpRequest *request) {
  std::vector<std::string> files;
  {
    std::lock_guard<std::mutex> lock(g_tempMutex);
    auto found = g_tempFiles.find(request);
    if (found == g_tempFiles.end()) return;
    // Taking the list out lets the unlinking run without the lock; a second call then finds no
    // entry.
    files.swap(found->second);
    g_tempFiles.erase(found);
  }
  for (auto it = files.rbegin(); it != files.rend(); ++it) unlink(it->c_str());
}

void DefaultSessionUserAndGroup(HttpRequest *, const char **user, const char **group) {
  *user = "";
  *group = "";
}

bool DefaultIsOptionEnabled(WorkingSet *, const char *) { return false; }

DWORD DefaultGenericProxyServer(EXTENSION_CONTROL_BLOCK *ecb) {
  // As a form: a page with a .frm twin is rendered, never sent raw.
  DWORD none = 0;
  ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_SEND_GENERIC_FORM, nullptr, &none, nullptr);
  return HSE_STATUS_SUCCESS;
}

int DefaultSendStatusPage(EXTENSION_CONTROL_BLOCK *ecb, int status) {
  if (ecb == nullptr) return 1;
  // Must be set before the send, because SendPageText reads the status from here.
  ecb->dwHttpStatusCode = static_cast<DWORD>(status);
  SendPageText(ecb, nullptr, GetResponsePageTemplate(nullptr, nullptr));
  return 1;
}

BOOL DefaultSendFormPage(EXTENSION_CONTROL_BLOCK *ecb, void *userTable, const char *pageText) {
  return SendPageText(ecb, userTable, pageText);
}

BOOL DefaultSendResponsePage(EXTENSION_CONTROL_BLOCK *ecb, void *userTable, const char *) {
  return SendPageText(ecb, userTable, GetResponsePageTemplate(nullptr, nullptr));
}

int DefaultFetchTagFile(EXTENSION_CONTROL_BLOCK *, int, const char *, char *path) {
  // No client yet: every fetch fails, and the page falls back to its local lookup.
  if (path != nullptr) path[0] = '\0';
  return 0;
}

void DefaultSessionCookie(HttpRequest *, char *buffer, size_t size) {
  if (buffer != nullptr && size > 0) buffer[0] = '\0';
}

bool DefaultIsLocalAdministrator(HttpRequest *) { return false; }

bool DefaultStoredPasswordHash(WorkingSet *, const char *, char *hash) {
  if (hash != nullptr) hash[0] = '\0';
  return false;
}

bool DefaultAdministratorHashSet(WorkingSet *) { return false; }

void DefaultCopyTrustMode(char *buffer, size_t size) {
  if (buffer != nullptr && size > 0) snprintf(buffer, size, "%s", "TrustByCert");
}

void DefaultCopyZRNameList(char *buffer, size_t size) {
  if (buffer != nullptr && size > 0) buffer[0] = '\0';
}

int DefaultKeyExpirationMins() { return 5; }

int DefaultFlagOptionState(WorkingSet *, const char *) { return -1; }

int DefaultCopyIpRangePairs(WorkingSet *, int, bool, uint32_t *, int) { return 0; }

// Never calls the row function, so the caller sees an empty list.
void DefaultForEachTrustListRow(WorkingSet *, void (*)(void *, const char *, const char *), void *) {}

char *DefaultReadNavigationFile(WorkingSet *, const char *) { return nullptr; }
