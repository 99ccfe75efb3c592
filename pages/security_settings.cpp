// The security settings as texts: IP lists, one setting by name, the home-page help
// files. Values that higher layers keep come through the server's hooks as copies.
#include "pages/security_settings.h"

#include <strings.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "foundation/foundation.h"
#include "server/http_request.h"
#include "server/option_values.h"
#include "server/server_hooks.h"
#include "server/working_set.h"

namespace {

// Renders security settings as text. An IP list comes from its owner's hook as {low, high} pairs
// through CopyIpRangePairs, FormatIpRangeList joins them with ';', and FormatIpRangeText turns
// that into ',' and caps the length for a caller's buffer. GetSecuritySettingValue tries its cases
// in a fixed order, the first match answers, and list names go on to FormatIpRangeText. CS_SERVER
// is held just while two plain working-set fields are read and is released before a hook runs.
constexpr const char kLabel[] = "security_settings";
constexpr size_t kSettingSize = 260;
constexpr size_t kIpTextLimit = 255;

HttpRequest *RequestOf(EXTENSION_CONTROL_BLOCK *ecb) {
  return ecb != nullptr ? static_cast<HttpRequest *>(ecb->ConnID) : nullptr;
}

void AppendAddress(std::string &text, uint32_t address) {
  const unsigned char *octet = reinterpret_cast<const unsigned char *>(&address);
  char piece[16];
  snprintf(piece, sizeof piece, "%d.%d.%d.%d", octet[0], octet[1], octet[2], octet[3]);
  text += piece;
}

// The size cannot be taken from the pointer: a destination must hold 260 bytes, and longer text is
// cut.
void SetText(char *destination, const char *text) { snprintf(destination, kSettingSize, "%s", text); }

struct IpListName {
  const char *Prefix;
  int Role;
  bool Include;
};

constexpr IpListName kIpListNames[] = {
    {"AdministratorIPExclude", IP_ROLE_ADMINISTRATOR, false}, {"OperatorIPExclude", IP_ROLE_OPERATOR, false},
    {"UserIPExclude", IP_ROLE_USER, false},                   {"AdministratorIPInclude", IP_ROLE_ADMINISTRATOR, true},
    {"OperatorIPInclude", IP_ROLE_OPERATOR, true},            {"UserIPInclude", IP_ROLE_USER, true},
};

bool StartsWith(const char *text, const char *prefix) { return strncmp(text, prefix, strlen(prefix)) == 0; }
bool StartsWithNoCase(const char *text, const char *prefix) { return strncasecmp(text, prefix, strlen(prefix)) == 0; }

}  // namespace

std::vector<uint32_t> CopyIpRangePairs(WorkingSet *ws, int role, bool include) {
  std::vector<uint32_t> pairs;
  if (ws == nullptr || TnxKovaServerHooks.CopyIpRangePairs == nullptr) return pairs;
  // The set may grow between the two calls: ask again until it fitted.
  int wanted = TnxKovaServerHooks.CopyIpRangePairs(ws, role, include, nullptr, 0);
  // With 3 pairs announced, room for 6 values is made; if the hook then answers 5, the next round
  // makes room for 10. Four rounds bound the loop when the set keeps growing.
  for (int attempt = 0; attempt < 4 && wanted > 0; ++attempt) {
    pairs.assign(static_cast<size_t>(wanted) * 2, 0);
    const int count = TnxKovaServerHooks.CopyIpRangePairs(ws, role, include, pairs.data(), wanted);
    // A smaller count means the set shrank in between; the unused zero pairs are cut off, or they
    // would print as 0.0.0.0.
    if (count <= wanted) {
      pairs.resize(static_cast<size_t>(count) * 2);
      return pairs;
    }
    wanted = count;
  }
  // Still positive here means that no round fitted: an empty list is returned rather than a partly
  // filled one.
  if (wanted > 0) pairs.clear();
  return pairs;
}

std::string FormatIpRangeList(const std::vector<uint32_t> &pairs) {
  std::string text;
  // Testing i + 1 keeps an empty vector from wrapping below zero and ignores a last value without
  // a partner.
  for (size_t i = 0; i + 1 < pairs.size(); i += 2) {
    if (i != 0) text += ';';
    AppendAddress(text, pairs[i]);
    if (pairs[i + 1] != pairs[i]) {
      text += '-';
      AppendAddress(text, pairs[i + 1]);
    }
  }
  return text;
}

char *FormatIpRangeText(EXTENSION_CONTROL_BLOCK *ecb, int role, bool include, char *destination) {
  if (destination == nullptr) return nullptr;
  destination[0] = '\0';
  HttpRequest *request = RequestOf(ecb);
  if (request == nullptr) return destination;
  std::string text = FormatIpRangeList(CopyIpRangePairs(request->WorkingSet, role, include));
  for (char &c : text) {
    if (c == ';') c = ',';
  }
  // The cut counts characters, not entries, so the last address may be incomplete. 255 characters
  // and the NUL make the 256 bytes a caller must provide.
  if (text.size() > kIpTextLimit) text.resize(kIpTextLimit);
  memcpy(destination, text.c_str(), text.size() + 1);
  return destination;
}

char *GetSecuritySettingValue(EXTENSION_CONTROL_BLOCK *ecb, const char *name, char *destination) {
  if (destination == nullptr) return nullptr;
  destination[0] = '\0';
  HttpRequest *request = RequestOf(ecb);
  if (request == nullptr || name == nullptr) return destination;
  WorkingSet *ws = request->WorkingSet;
  OSCriticalSection(CS_SERVER, kLabel, __LINE__);
  const bool proxySet = ws->ClientProxySet != 0;
  const bool restricted = ws->IPRestriction != 0;
  OSEndCriticalSection(CS_SERVER, kLabel, __LINE__);
  const uint32_t flags = ws->Flags.load();

  if (strlen(name) == 14 && strcasecmp(name, "ClientProxySet") == 0) {
    SetText(destination, proxySet ? "true" : "false");
    return destination;
  }
  // The prefix just selects the case and must match in case; the answer is "true" when the whole
  // name equals the current trust mode, ignoring case.
  if (StartsWith(name, "TrustBy")) {
    char mode[64] = "";
    TnxKovaServerHooks.CopyTrustMode(mode, sizeof mode);
    SetText(destination, strcasecmp(name, mode) == 0 ? "true" : "false");
    return destination;
  }
  if (StartsWith(name, "IPRestriction")) {
    SetText(destination, restricted ? "true" : "false");
    return destination;
  }
  if (StartsWithNoCase(name, "LocalAccessType")) {
    SetText(destination, (flags & OPTION_LOCAL_ACCESS_ANONYMOUS) != 0 ? "Anonymous" : "Administrator");
    return destination;
  }
  for (const IpListName &list : kIpListNames) {
    if (StartsWithNoCase(name, list.Prefix)) return FormatIpRangeText(ecb, list.Role, list.Include, destination);
  }
  if (StartsWithNoCase(name, "UserExpirationdays")) {
    snprintf(destination, kSettingSize, "%d", TnxKovaOptionValues.UserExpirationDays.load());
    return destination;
  }
  if (strcmp(name, "administrator") == 0 || strcmp(name, "operator") == 0 || strcmp(name, "user") == 0) {
    // The users module's copy of the record: the requesting session is left alone.
    char hash[64] = "";
    if (TnxKovaServerHooks.StoredPasswordHash(ws, name, hash)) SetText(destination, hash);
    return destination;
  }
  // Names that no case above took end here, and an answer other than 1 from the hook reads as
  // "false".
  SetText(destination, TnxKovaServerHooks.FlagOptionState(ws, name) == 1 ? "true" : "false");
  return destination;
}

bool HomePageFileExists(HttpRequest *request, const char *name) {
  if (request == nullptr || request->WorkingSet == nullptr || request->WorkingSet->Parameters == nullptr ||
      name == nullptr)
    return false;
  const StartupParameters *parameters = request->WorkingSet->Parameters;
  // The directory is a fixed-size array, so its length is bounded by the array and does not depend
  // on a NUL.
  std::string path(parameters->WBEMDirectory, strnlen(parameters->WBEMDirectory, sizeof parameters->WBEMDirectory));
  path += "/homepage/";
  path += name;
  struct stat status;
  return stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}
