// Defaults of the mapping hooks until users, sessions, the page engine and the upload
// are in the tree: every user is anonymous, only the built-in login URLs need no
// login, access rights follow the anonymous level, form data and tags are absent and
// no upload is stored.
#include "server/mapping_hooks.h"

#include <netdb.h>

#include <cstdint>
#include <cstring>

#include "foundation/foundation.h"
#include "server/http_request.h"
#include "server/debug_file.h"
#include "server/lifecycle.h"
#include "server/url_text.h"
#include "server/working_set.h"
#include "tnxkova/extension.h"

namespace {

// The URL prefixes an anonymous request may use without being sent to the login page.
constexpr const char *kLoginUrlTable[] = {
    "/proxy/registration", "/proxy/statusreport", "/proxy/version",     "/proxy/reconnect",
    "/proxy/verify",       "/proxy/lookuptag",    "/proxy/translatetag", "/activediscovery",
    "/tnxlogin.htm",       "/tnxlogin.jar",       "/webbum.gif",         "/webhead.gif",
    "/proxy/ssllogin",     "/tnxlogo.gif",
};

// The level of an anonymous user for reading and writing.
constexpr int32_t kAnonymousLevel = 1;

bool AnonymousUser(HttpRequest *) { return true; }

bool NoAdministrator(HttpRequest *) { return false; }

bool LoginUrl(HttpRequest *request) { return IsBuiltInLoginUrl(request->FullUri); }

void AnonymousAccessRights(HttpRequest *request, const KOVAProperty *property, DWORD *answer) {
  if (request == nullptr || property == nullptr || answer == nullptr) return;
  DWORD rights = 0x80000000u;
  int32_t read = static_cast<int32_t>(property->ReadAccess);
  int32_t write = static_cast<int32_t>(property->WriteAccess);
  if (read != 0 && kAnonymousLevel >= read) rights |= 0x1;
  if (write != 0 && kAnonymousLevel >= write) rights |= 0x2;
  *answer = rights;
}

void Reconfigure(WorkingSet *ws) { TnxKovaConfigureHTTPServer(ws, 0, 0); }

char *NoFormData(EXTENSION_CONTROL_BLOCK *, const char *) { return nullptr; }

int NoFormTag(HttpRequest *, const char *, const char *) { return 0; }

int NoUpload(EXTENSION_CONTROL_BLOCK *, const char *, DWORD, const char *, const char *, DWORD *error,
             char *storedPath) {
  if (storedPath != nullptr) storedPath[0] = '\0';
  if (error != nullptr) *error = 11;
  return 0;
}

}  // namespace

bool DefaultIsLocalClient(HttpRequest *request) {
  if (request == nullptr) return false;
  const uint8_t loopback[4] = {127, 0, 0, 1};
  uint32_t local;
  memcpy(&local, loopback, sizeof local);
  if (request->ClientAddress == local) return true;
  const WorkingSet *ws = request->WorkingSet;
  if (ws == nullptr || ws->HostEntity == nullptr || ws->HostEntity->h_addr_list == nullptr) return false;
  if (ws->HostEntity->h_length != static_cast<int>(sizeof(uint32_t))) return false;
  for (char **entry = ws->HostEntity->h_addr_list; *entry != nullptr; ++entry) {
    uint32_t address;
    memcpy(&address, *entry, sizeof address);
    if (address == request->ClientAddress) return true;
  }
  return false;
}

bool IsBuiltInLoginUrl(const char *url) {
  if (url == nullptr) return false;
  for (const char *prefix : kLoginUrlTable) {
    if (AsciiStartsWithNoCase(url, prefix)) return true;
  }
  return false;
}

const MappingHooks kDefaultMappingHooks = {
    .IsLocalClient = DefaultIsLocalClient,
    .IsAnonymousUser = AnonymousUser,
    .IsAdministrator = NoAdministrator,
    .IsLoginUrl = LoginUrl,
    .GetAccessRights = AnonymousAccessRights,
    .ReconfigureInstance = Reconfigure,
    .GetDebugFileName = GetDebugFileName,
    .GetFormDataEx = NoFormData,
    .AddFormTag = NoFormTag,
    .ProcessMultiFormData = NoUpload,
};

MappingHooks TnxKovaMappingHooks = kDefaultMappingHooks;
