// The JavaScript objects of the registered extensions. The list and its records are
// copied under CS_SERVER; verification requests, extension-file reads, rights checks
// and printing happen after it is left.
#include "pages/extension_objects.h"

#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "foundation/foundation.h"
#include "pages/script_object.h"
#include "server/agent_record.h"
#include "server/config_file.h"
#include "server/extension_file.h"
#include "server/extension_registry.h"
#include "server/http_request.h"
#include "server/instance_requests.h"
#include "server/working_set.h"

namespace {

// Prints arrays of JavaScript objects into a page: the constructor first, then one row per entry,
// then the count if there were rows. Each printing function copies what it needs into local
// vectors within one CS_SERVER section and works from the copies afterwards, since the records may
// change once the lock is left. A stamp of -1 ends the call after the constructor with 1, while a
// full run returns 0, as does a call without a request or print function. ExtractRootUrl stands
// apart: it works on its text alone and touches no shared state.
constexpr const char kLabel[] = "extension_objects";
constexpr size_t kRootUrlPrefix = 8;  // "ROOTUrl="

HttpRequest *RequestOf(EXTENSION_CONTROL_BLOCK *ecb) {
  return ecb != nullptr ? static_cast<HttpRequest *>(ecb->ConnID) : nullptr;
}

// Reads a fixed-size field that may be filled to its last byte: the array's size bounds the scan,
// so a missing NUL does no harm.
template <size_t N>
std::string Field(const char (&text)[N]) {
  return std::string(text, strnlen(text, N));
}

// The Content of the first "ENG" entry, up to the end marker.
std::string EnglishText(const KOVAMessage *messages, DWORD count) {
  for (DWORD i = 0; messages != nullptr && i < count && messages[i].Size != 0; ++i) {
    // The first ENG entry decides, even when its Content is NULL; later ENG entries are not looked
    // at.
    if (messages[i].Language != nullptr && strcasecmp(messages[i].Language, "ENG") == 0)
      return messages[i].Content != nullptr ? messages[i].Content : "";
  }
  return "";
}

bool HasFirstContent(const KOVAIsapiReference *e) {
  return e->Description != nullptr && e->DescriptionCount > 0 && e->Description[0].Size != 0 &&
         e->Description[0].Content != nullptr;
}

// The "/ubex" base URL: the computer name and the digits after the second ':' of the
// first description. The description is rewritten to the URL when it is longer than
// the URL can be; the caller holds CS_SERVER.
std::string UbexBaseUrl(WorkingSet *ws, KOVAIsapiReference *e) {
  char *content = e->Description[0].Content;
  const char *colon = strchr(content, ':');
  if (colon != nullptr) colon = strchr(colon + 1, ':');
  if (colon == nullptr) return "";
  std::string port;
  // At most nine digits are taken, which bounds the length of the URL for the rewrite below.
  for (const char *c = colon + 1; isdigit(static_cast<unsigned char>(*c)) && port.size() < 9; ++c) port += *c;
  const std::string system = Field(ws->SystemName);
  const std::string url = "http://" + system + ":" + port;
  // The URL has at most 7 + name + 1 + 9 characters and a NUL. For a name of 5 that is 23 bytes,
  // while the rewrite needs a text of more than 32 characters, so it stays within the old text.
  if (strlen(content) > system.size() + 27) memcpy(content, url.c_str(), url.size() + 1);
  return url;
}

struct ExtensionCopy {
  KOVAIsapiReference Record;  // the fixed fields; the arrays are not kept
  std::string Description, BaseUrl, Version;
  bool UsesChp = false;
};

// True when an agent of this name has an ini file, other than tnxkovd.ini, that names a navigation
// file. The search goes on through further agents of the same name until one qualifies. It walks
// the live lists, so the caller holds CS_SERVER.
bool UsesChp(WorkingSet *ws, const char *name) {
  for (const AgentRecord *agent = ws->AgentConfiguration; agent != nullptr; agent = agent->Next) {
    if (strcasecmp(agent->Name, name) != 0) continue;
    for (const AgentIniFile *ini = agent->IniFiles; ini != nullptr; ini = ini->Next) {
      if (strcasecmp(ini->FileName, "tnxkovd.ini") != 0 && ini->NavigationFile != nullptr &&
          ini->NavigationFile[0] != '\0')
        return true;
    }
  }
  return false;
}

// The parts of a configuration record that MarketingName needs, copied so that its requests can
// run after CS_SERVER is left.
struct InstanceRecord {
  std::string Name;
  uint32_t Instance;
  uint32_t Port;
};

// The name of the first server instance on the extension's port that answers the
// verification and lists the extension; the extension's Name otherwise. No lock held.
std::string MarketingName(WorkingSet *ws, const KOVAIsapiReference &e, const std::vector<InstanceRecord> &instances) {
  const long port = strtol(e.HostInetPort, nullptr, 10);
  for (const InstanceRecord &instance : instances) {
    // Only instances on the extension's own port are asked. A port text without a leading number
    // converts to 0, which matches none and leaves the plain Name.
    if (static_cast<long>(instance.Port) != port || port <= 0) continue;
    if (VerifyProxyExtension(ws, static_cast<int>(port), instance.Name.c_str()) != 5) continue;
    // The extension file is read only for an instance that passed the verification, so the cheap
    // port test comes first and the two costlier steps follow in turn.
    if (FindIsapiInExtensionFile(ws, instance.Instance, &e) == 1) return instance.Name;
  }
  return Field(e.Name);
}

// The order here is the order of the values in the ArrayRow call of ObjectIsapiExtension; a member
// added or moved in one must be added or moved in the other.
const std::vector<const char *> kExtensionMembers = {"Size",         "Redirect", "Name",          "File",
                                                     "Script",       "UrlBase",  "Flags",         "ExtensionId",
                                                     "BaseURL",      "MarketingName", "UsesCHP",  "Description",
                                                     "IsapiVersion"};
// Matches the values of the row in PrintProperties, position by position.
const std::vector<const char *> kPropertyMembers = {"Extension",       "Port",        "Name",
                                                    "Description",     "ReadAccess",  "ReadAuthorized",
                                                    "WriteAccess",     "WriteAuthorized"};
const std::vector<const char *> kStatusMembers = {"Name", "Description", "Condition", "Status"};

struct PropertyCopy {
  std::string Extension, Port, Name, Description;
  DWORD ReadAccess, WriteAccess;
};

void CopyProperties(const KOVAIsapiReference *e, std::vector<PropertyCopy> &out) {
  // The array ends at its count or at the first entry of Size 0, whichever comes first. Rows are
  // appended to out, so calls for several extensions collect into one list.
  for (DWORD i = 0; e->Properties != nullptr && i < e->PropertiesCount && e->Properties[i].Size != 0; ++i) {
    const KOVAProperty &p = e->Properties[i];
    out.push_back({Field(e->Name), Field(e->HostInetPort), p.Name != nullptr ? p.Name : "",
                   EnglishText(p.Description, p.DescriptionCount), p.ReadAccess, p.WriteAccess});
  }
}

// Serves both property objects: everyExtension takes the whole registered list, otherwise only the
// request's own extension, which may be absent and then gives no rows.
int PrintProperties(EXTENSION_CONTROL_BLOCK *ecb, TagPrint print, int stamp, bool everyExtension) {
  HttpRequest *request = RequestOf(ecb);
  if (request == nullptr || print == nullptr) return 0;
  PrintText(ecb, print, ArrayConstructor("IsapiProperties", kPropertyMembers));
  if (stamp == -1) return 1;
  std::vector<PropertyCopy> properties;
  OSCriticalSection(CS_SERVER, kLabel, __LINE__);
  if (everyExtension) {
    for (const KOVAIsapiReference *e = request->WorkingSet->Extensions; e != nullptr; e = e->Next) CopyProperties(e, properties);
  } else if (request->Extension != nullptr) {
    CopyProperties(request->Extension, properties);
  }
  OSEndCriticalSection(CS_SERVER, kLabel, __LINE__);
  int index = 0;
  for (const PropertyCopy &p : properties) {
    // Starts at zero for each property, so without a callback, or with one that leaves it alone,
    // both answers are "no".
    DWORD rights = 0;
    // The name the rights are checked for: port "80", extension "/abc" and property "x" give
    // ":80/abc/x".
    const std::string key = ":" + p.Port + p.Extension + "/" + p.Name;
    if (ecb->ServerSupportFunction != nullptr)
      ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_CHECK_SECURITY, const_cast<char *>(key.c_str()), nullptr,
                                 &rights);
    // The top bit and the access bit must both be set: 0x80000001 gives read only, 0x80000003
    // gives both, and 0x00000003 gives neither.
    const bool read = (rights & 0x80000001u) == 0x80000001u;
    const bool write = (rights & 0x80000002u) == 0x80000002u;
    PrintText(ecb, print,
              ArrayRow("IsapiProperties", index++,
                       {ScriptValue::Text(p.Extension), ScriptValue::Text(p.Port), ScriptValue::Text(p.Name),
                        ScriptValue::Text(p.Description), ScriptValue::Number(p.ReadAccess),
                        ScriptValue::Text(read ? "yes" : "no"), ScriptValue::Number(p.WriteAccess),
                        ScriptValue::Text(write ? "yes" : "no")}));
  }
  if (index > 0) PrintText(ecb, print, ArrayCount("IsapiProperties", index));
  return 0;
}

}  // namespace

std::string ExtractRootUrl(const char *content, char *field) {
  std::string target;
  if (content != nullptr) {
    // Only the search runs on the upper-case copy. It has the same length as content, so an offset
    // found in it also fits the original, whose letter case the target keeps.
    std::string upper(content);
    for (char &c : upper) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    const size_t at = upper.find("A HREF=");
    if (at != std::string::npos) {
      const char *p = content + at + 7;
      while (*p == ' ' || *p == '\t') ++p;
      const char *end;
      if (*p == '"' || *p == '\'') {
        const char quote = *p++;
        end = strchr(p, quote);
        // A quote that is never closed lets the target run to the end of the text, where the cut
        // at a line end still applies.
        if (end == nullptr) end = p + strlen(p);
      } else {
        end = p + strcspn(p, " \t>");
      }
      target.assign(p, static_cast<size_t>(end - p));
      target.resize(strcspn(target.c_str(), "\r\n"));
    }
  }
  // The limit is 512 - 8 - 3 = 501 characters: the prefix takes 8 bytes, "\r\n" two and the NUL
  // one, so 501 just fills the field. A longer target is dropped whole rather than cut, as a
  // shortened address would lead elsewhere.
  if (target.size() > kRootUrlFieldBytes - kRootUrlPrefix - 3) target.clear();
  if (field != nullptr) snprintf(field, kRootUrlFieldBytes, "ROOTUrl=%s\r\n", target.c_str());
  return target;
}

// Gathers extensions and server instances under one lock, then looks up marketing names and prints
// without it. The lookups may send requests and read files, which must not hold up other users of
// CS_SERVER.
int ObjectIsapiExtension(EXTENSION_CONTROL_BLOCK *ecb, TagPrint print, int stamp) {
  HttpRequest *request = RequestOf(ecb);
  if (request == nullptr || print == nullptr) return 0;
  PrintText(ecb, print, ArrayConstructor("IsapiExtension", kExtensionMembers));
  if (stamp == -1) return 1;
  WorkingSet *ws = request->WorkingSet;
  std::vector<ExtensionCopy> extensions;
  std::vector<InstanceRecord> instances;
  OSCriticalSection(CS_SERVER, kLabel, __LINE__);
  for (KOVAIsapiReference *e = ws->Extensions; e != nullptr; e = e->Next) {
    ExtensionCopy copy;
    copy.Record = *e;
    // The struct copy also took the pointers to live data. They are cleared so that nothing after
    // the lock can follow them; what is needed from the descriptions is copied separately.
    copy.Record.Next = nullptr;
    copy.Record.Description = nullptr;
    copy.Record.Properties = nullptr;
    copy.Record.Status = nullptr;
    // Must come before UbexBaseUrl, which may overwrite the first description with the URL.
    copy.Description = EnglishText(e->Description, e->DescriptionCount);
    copy.Version = Field(e->VersionInfo.lpszExtensionDesc);
    if (HasFirstContent(e)) {
      if (strcasecmp(e->Name, "/ubex") == 0) {
        copy.BaseUrl = UbexBaseUrl(ws, e);
      } else {
        char field[kRootUrlFieldBytes];
        copy.BaseUrl = ExtractRootUrl(e->Description[0].Content, field);
      }
    }
    copy.UsesChp = UsesChp(ws, e->Name);
    extensions.push_back(std::move(copy));
  }
  // Without a configuration the instance list stays empty, and each extension shows its own Name.
  if (ws->Configuration != nullptr) {
    for (const ConfigurationRecordView &record : ws->Configuration->View.Records)
      instances.push_back({Field(record.Name), record.InstanceNumber, record.Port});
  }
  OSEndCriticalSection(CS_SERVER, kLabel, __LINE__);
  // Under the named-form lock no client request may go out: the Name shows.
  const bool mayAsk = request->HoldsNamedFormLock == 0;
  int index = 0;
  for (const ExtensionCopy &copy : extensions) {
    const KOVAIsapiReference &e = copy.Record;
    const std::string marketing = mayAsk ? MarketingName(ws, e, instances) : Field(e.Name);
    PrintText(ecb, print,
              ArrayRow("IsapiExtension", index++,
                       {ScriptValue::Number(e.Size), ScriptValue::Text(SlashPath(Field(e.Redirect))),
                        ScriptValue::Text(SlashPath(Field(e.Name))), ScriptValue::Text(SlashPath(Field(e.File))),
                        ScriptValue::Text(SlashPath(Field(e.Script))), ScriptValue::Text(SlashPath(Field(e.UrlBase))),
                        ScriptValue::Number(e.Flags), ScriptValue::Text(Field(e.ExtensionId)),
                        ScriptValue::Text(copy.BaseUrl), ScriptValue::Text(marketing),
                        ScriptValue::Text(copy.UsesChp ? "yes" : "no"), ScriptValue::Text(copy.Description),
                        ScriptValue::Text(copy.Version)}));
  }
  if (index > 0) PrintText(ecb, print, ArrayCount("IsapiExtension", index));
  return 0;
}

int ObjectIsapiProperties(EXTENSION_CONTROL_BLOCK *ecb, TagPrint print, int stamp) {
  return PrintProperties(ecb, print, stamp, false);
}

int ObjectKOVDProperties(EXTENSION_CONTROL_BLOCK *ecb, TagPrint print, int stamp) {
  return PrintProperties(ecb, print, stamp, true);
}

int ObjectIsapiStatus(EXTENSION_CONTROL_BLOCK *ecb, TagPrint print, int stamp) {
  HttpRequest *request = RequestOf(ecb);
  if (request == nullptr || print == nullptr) return 0;
  PrintText(ecb, print, ArrayConstructor("IsapiStatus", kStatusMembers));
  if (stamp == -1) return 1;
  // Owns its strings, so the rows can be printed after the lock is left.
  struct StatusCopy {
    std::string Name, Description;
    DWORD Condition, Status;
  };
  std::vector<StatusCopy> entries;
  OSCriticalSection(CS_SERVER, kLabel, __LINE__);
  // Read within the lock, as the extension and its Status array are shared. A request without an
  // extension prints just the constructor.
  const KOVAIsapiReference *e = request->Extension;
  for (DWORD i = 0; e != nullptr && e->Status != nullptr && i < e->StatusCount && e->Status[i].Size != 0; ++i) {
    const KOVAStatus &s = e->Status[i];
    entries.push_back({s.Name != nullptr ? s.Name : "", EnglishText(s.Description, s.DescriptionCount), s.Condition,
                       s.Status});
  }
  OSEndCriticalSection(CS_SERVER, kLabel, __LINE__);
  int index = 0;
  for (const StatusCopy &s : entries) {
    PrintText(ecb, print,
              ArrayRow("IsapiStatus", index++,
                       {ScriptValue::Text(s.Name), ScriptValue::Text(s.Description), ScriptValue::Number(s.Condition),
                        ScriptValue::Number(s.Status)}));
  }
  if (index > 0) PrintText(ecb, print, ArrayCount("IsapiStatus", index));
  return 0;
}
