// JavaScript object tags of the server, the request, the discovery data, the
// management servers, the connections and the agents' navigation data. Lists that
// CS_SERVER guards are copied under it and printed after it is left: printing takes
// CS_FORM, which comes before CS_SERVER. Every text member is escaped.
#include "pages/object_tags.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/foundation.h"
#include "pages/connection_list.h"
#include "pages/discovery_file.h"
#include "pages/form_data.h"
#include "pages/management_servers.h"
#include "pages/script_object.h"
#include "pages/settings_form.h"
#include "server/agent_record.h"
#include "server/http_date.h"
#include "server/http_request.h"
#include "server/option_values.h"
#include "server/server_hooks.h"
#include "server/working_set.h"

namespace {

// Prints server state as JavaScript for the debug and settings pages: single objects for one
// record, and a constructor, numbered rows and a count for lists. Each tag function gets the
// control block, finds the request in its ConnID and writes through the print callback. Except in
// the navigation tag, a stamp of -1 asks for the help text or the bare definitions instead of
// values. Names and values are paired by position, so a member table and the value list that fills
// it must change together.
constexpr const char kLabel[] = "object_tags";

// Folds a null control block and a null ConnID into one null result, so callers need a single
// test.
HttpRequest *RequestOf(EXTENSION_CONTROL_BLOCK *ecb) {
  return ecb != nullptr ? static_cast<HttpRequest *>(ecb->ConnID) : nullptr;
}

// Building a std::string from a null pointer is undefined, so optional texts go through here and
// become "".
std::string Text(const char *text) { return text != nullptr ? text : ""; }

// For fixed char arrays, which may be full to the last byte without a NUL; the array's size N
// bounds the read.
template <size_t N>
std::string Field(const char (&text)[N]) {
  return std::string(text, strnlen(text, N));
}

// The host addresses (network byte order); the caller holds CS_SERVER.
std::vector<uint32_t> HostAddresses(WorkingSet *ws) {
  // Keeps the order of h_addr_list, because callers use the position as an index into the
  // discovery tables and groups. A missing entry, or one whose addresses are not 4 bytes long,
  // gives an empty list.
  std::vector<uint32_t> addresses;
  const hostent *host = ws->HostEntity;
  if (host != nullptr && host->h_length == 4) {
    for (char **address = host->h_addr_list; address != nullptr && *address != nullptr; ++address) {
      uint32_t value;
      // The list holds plain char pointers with no promise of alignment for a 32-bit read, so the
      // bytes are copied.
      memcpy(&value, *address, 4);
      addresses.push_back(value);
    }
  }
  return addresses;
}

// The member tables serve both the help output and the values, so a new name shows up in the help
// at once but needs its value added by hand.
const std::vector<const char *> kEcbMembers = {"cbSize",          "dwVersion",    "dwHttpStatusCode", "lpszLogData",
                                               "lpszMethod",      "lpszQueryString", "lpszPathInfo", "lpszPathTranslated",
                                               "cbTotalBytes",    "cbAvailable",  "lpszContentType"};
const std::vector<const char *> kRequestMembers = {"Size",        "KeepAlive",    "Error",         "DataInBuffer",
                                                   "DataInSize",  "Method",       "MajorVersion",  "MinorVersion",
                                                   "FullUri",     "CGIReference", "RequestType",   "RequestLength",
                                                   "RequestMode", "Request",      "IfModifiedSince", "Cookie",
                                                   "Credentials"};
const std::vector<const char *> kWorkingSetMembers = {
    "Size",     "Name",       "MajorVersion", "MinorVersion", "LastUser",          "ConfigurationId",
    "Realm",    "DeviceId",   "SystemName",   "HostName",     "HostNetIp",         "WBEMPort",
    "Port",     "DiscoveryInterval", "ClientProxy", "UserExpiration", "Error"};
// DiscoveryRow fills these twelve names, both for entries from memory and for those from the file.
const std::vector<const char *> kDiscoveryMembers = {"Address", "Type",  "Name",      "Id",    "Interval", "Update",
                                                     "Broadcast", "Check", "Threshold", "State", "Master",   "Reachable"};
// ObjectManagementServers builds two kinds of row for these eleven names: one for an address
// without a list and one for a server. Both must follow a change here.
const std::vector<const char *> kServerMembers = {"Adapter", "Address", "Group", "HostName", "IpAddress", "IpPort",
                                                  "Url",     "Time",    "Status", "Registration", "Reachable"};
const std::vector<const char *> kConnectionMembers = {"Address", "Port",  "FirstConnection", "LastConnection",
                                                      "Request", "Flags", "Url"};

// The result is a std::string, so nothing refers to the local buffer once the function has
// returned.
std::string DisplayDate(time_t time) {
  char text[64];
  return FormatDisplayDate(time, text, sizeof text);
}

// Update is shown as a date, while Broadcast and Check show only a time of day. The master code is
// derived from Type, and the last member, Reachable, is the constant 2: nothing here contacts the
// address.
std::vector<ScriptValue> DiscoveryRow(const DiscoveryRecord &r) {
  return {ScriptValue::Number(AddressNumber(r.Address)), ScriptValue::Number(static_cast<int32_t>(r.Type)),
          ScriptValue::Text(r.Name),                      ScriptValue::Text(r.Id),
          ScriptValue::Number(r.Interval),                ScriptValue::Text(UtcDate(r.Update)),
          ScriptValue::Text(UtcTimeOfDay(r.Broadcast)),   ScriptValue::Text(UtcTimeOfDay(r.Check)),
          ScriptValue::Number(r.Threshold),               ScriptValue::Number(r.State),
          ScriptValue::Number(GetDiscoveryMasterCode(r.Type)), ScriptValue::Number(2)};
}

// A navigation text in a script comment block: single-line values keep to their line
// and no text closes the block.
std::string CommentText(const char *text, bool oneLine) {
  std::string out;
  // "</SCRIPT>" comes out as "<\/SCRIPT>": the '<' is replaced by two characters and the slash
  // follows on the next pass. Looking at c[1] stays within the text, as it is at worst the closing
  // NUL.
  for (const char *c = text != nullptr ? text : ""; *c != '\0'; ++c) {
    // A line break would end the "//" comment and the browser would run the rest of the value as
    // script, so it becomes a space.
    if (oneLine && (*c == '\r' || *c == '\n'))
      out += ' ';
    else if (*c == '<' && c[1] == '/')
      out += "<\\";
    else
      out += *c;
  }
  return out;
}

}  // namespace

// Returns 1 on each path, with null arguments too, so the result does not tell whether something
// was printed.
int ObjectIsapiECB(EXTENSION_CONTROL_BLOCK *ecb, TagPrint print, int stamp) {
  if (ecb == nullptr || print == nullptr) return 1;
  if (stamp == -1) {
    PrintText(ecb, print, ObjectHelp("IsapiECB", kEcbMembers));
    return 1;
  }
  // lpszLogData is an array inside the control block and is read with its size as the bound. The
  // other texts are pointers and go through Text, which turns null into "".
  PrintText(ecb, print,
            SingleObject("IsapiECB", kEcbMembers,
                         {ScriptValue::Number(ecb->cbSize), ScriptValue::Number(ecb->dwVersion),
                          ScriptValue::Number(ecb->dwHttpStatusCode),
                          ScriptValue::Text(std::string(ecb->lpszLogData, strnlen(ecb->lpszLogData, sizeof ecb->lpszLogData))),
                          ScriptValue::Text(Text(ecb->lpszMethod)), ScriptValue::Text(Text(ecb->lpszQueryString)),
                          ScriptValue::Text(SlashPath(Text(ecb->lpszPathInfo))),
                          ScriptValue::Text(SlashPath(Text(ecb->lpszPathTranslated))),
                          ScriptValue::Number(ecb->cbTotalBytes), ScriptValue::Number(ecb->cbAvailable),
                          ScriptValue::Text(Text(ecb->lpszContentType))}));
  return 1;
}

// The null test comes before the help branch, so even the help needs a request. Blanked members
// keep their places in the value list; dropping one would shift the values after it to wrong
// names.
int ObjectHTTPRequest(EXTENSION_CONTROL_BLOCK *ecb, TagPrint print, int stamp) {
  HttpRequest *r = RequestOf(ecb);
  if (r == nullptr || print == nullptr) return 1;
  if (stamp == -1) {
    PrintText(ecb, print, ObjectHelp("HTTPRequest", kRequestMembers));
    return 1;
  }
  // The receive buffer, the cookie and the credentials carry secrets: shown empty.
  PrintText(ecb, print,
            SingleObject("HTTPRequest", kRequestMembers,
                         {ScriptValue::Number(r->Size), ScriptValue::Number(r->KeepAlive), ScriptValue::Number(r->Error),
                          ScriptValue::Text(""), ScriptValue::Number(r->DataInSize), ScriptValue::Number(r->Method),
                          ScriptValue::Number(r->MajorVersion), ScriptValue::Number(r->MinorVersion),
                          ScriptValue::Text(Text(r->FullUri)), ScriptValue::Text(Text(r->CGIReference)),
                          ScriptValue::Text(Text(r->RequestType)), ScriptValue::Number(r->RequestLength),
                          ScriptValue::Number(r->RequestMode), ScriptValue::Text(Text(r->Request)),
                          ScriptValue::Text(Text(r->IfModifiedSince)), ScriptValue::Text(""), ScriptValue::Text("")}));
  return 1;
}

// Here the stamp is also a time: the result is 1 when the working set changed after it. With
// UpdateTime 150, stamp 100 gives 1 and stamp 150 gives 0. Null arguments give 0.
int ObjectWorkingSet(EXTENSION_CONTROL_BLOCK *ecb, TagPrint print, int stamp) {
  HttpRequest *request = RequestOf(ecb);
  if (request == nullptr || print == nullptr) return 0;
  WorkingSet *ws = request->WorkingSet;
  if (stamp == -1) {
    PrintText(ecb, print, ObjectHelp("WorkingSet", kWorkingSetMembers));
  } else {
    // A settings page that posts to itself shows the values it set.
    const char *form = GetFormData(ecb);
    // Has to come before the values are copied below, or the page would show the state from before
    // the post.
    if (form != nullptr) SetObjectWorkingSet(ecb, form, nullptr);
    OSCriticalSection(CS_SERVER, kLabel, __LINE__);
    std::string host = Field(ws->HostName);
    if (host.empty()) host = "localhost";
    // Taking the bytes in memory order gives the dotted form on any machine, provided the address
    // is held in network byte order.
    const unsigned char *ip = reinterpret_cast<const unsigned char *>(&ws->HostNetIp);
    char hostIp[16];
    snprintf(hostIp, sizeof hostIp, "%d.%d.%d.%d", ip[0], ip[1], ip[2], ip[3]);
    // Shows the interval of the first address only. Both tests are needed before index 0 is read;
    // without an array or an address the value is 0.
    const int interval = ws->DiscoveryInterval != nullptr && ws->AddressCount > 0 ? ws->DiscoveryInterval[0] : 0;
    // The strings are copies, so the list stays valid after the section is left and others may
    // change the working set while it is printed.
    const std::vector<ScriptValue> values = {
        ScriptValue::Number(ws->Size),         ScriptValue::Text(SlashPath(Field(ws->Name))),
        ScriptValue::Number(ws->MajorVersion), ScriptValue::Number(ws->MinorVersion),
        ScriptValue::Number(ws->LastUser),     ScriptValue::Number(ws->ConfigurationId),
        ScriptValue::Text(Field(ws->Realm)),   ScriptValue::Text(Field(ws->DeviceId)),
        ScriptValue::Text(Field(ws->SystemName)), ScriptValue::Text(host),
        ScriptValue::Text(hostIp),             ScriptValue::Number(ws->WBEMPort),
        ScriptValue::Number(static_cast<int32_t>(ws->Port.load())), ScriptValue::Number(interval),
        ScriptValue::Text(Text(ws->ClientProxy)), ScriptValue::Number(TnxKovaOptionValues.UserExpirationDays.load()),
        ScriptValue::Number(ws->Error)};
    OSEndCriticalSection(CS_SERVER, kLabel, __LINE__);
    PrintText(ecb, print, SingleObject("WorkingSet", kWorkingSetMembers, values));
  }
  // Both sides are widened to a signed type, so the int stamp and UpdateTime compare by value
  // whatever their widths.
  return static_cast<long long>(stamp) < static_cast<long long>(ws->UpdateTime) ? 1 : 0;
}

// Lists the entries held in memory first and those of the discovery file after them, under one
// running index. An address found in both places gets a row from each.
int ObjectDiscoveryData(EXTENSION_CONTROL_BLOCK *ecb, TagPrint print, int stamp) {
  HttpRequest *request = RequestOf(ecb);
  if (request == nullptr || print == nullptr) return 1;
  // Printed before the stamp is tested, so -1 yields the constructor alone, without rows or count.
  PrintText(ecb, print, ArrayConstructor("DiscoveryData", kDiscoveryMembers));
  if (stamp == -1) return 1;
  WorkingSet *ws = request->WorkingSet;
  std::vector<DiscoveryRecord> records;
  OSCriticalSection(CS_SERVER, kLabel, __LINE__);
  if (ws->DiscoveryTables != nullptr) {
    const std::vector<uint32_t> addresses = HostAddresses(ws);
    const DiscoveryTable *tables = static_cast<const DiscoveryTable *>(ws->DiscoveryTables);
    // Index a is used for both the host addresses and the tables, so the smaller count limits the
    // loop. A negative AddressCount is made 0 first, because the cast to size_t would turn it into
    // a huge number.
    const size_t count = std::min(addresses.size(), static_cast<size_t>(ws->AddressCount > 0 ? ws->AddressCount : 0));
    for (size_t a = 0; a < count; ++a) {
      for (int slot = 0; slot < 256; ++slot) {
        const DiscoveryEntry &entry = tables[a].Slots[slot];
        // Type 0 marks a slot without an entry.
        if (entry.Type == 0) continue;
        uint32_t address = addresses[a];
        reinterpret_cast<unsigned char *>(&address)[3] = static_cast<unsigned char>(slot);
        records.push_back(DiscoveryRecordOf(address, entry));
      }
    }
  }
  // Only the directory name is copied under CS_SERVER; the file is read after the section is left,
  // so other threads do not wait for the disk.
  const std::string base = ws->Parameters != nullptr ? Field(ws->Parameters->WBEMDirectory) : "";
  OSEndCriticalSection(CS_SERVER, kLabel, __LINE__);
  if (!base.empty()) {
    std::vector<DiscoveryRecord> file = ReadDiscoveryFile(base + "/DISCOVER.DAT");
    records.insert(records.end(), file.begin(), file.end());
  }
  int index = 0;
  // The index runs on across both sources, so the rows have no gaps and its final value is the
  // count printed last.
  for (const DiscoveryRecord &r : records) PrintText(ecb, print, ArrayRow("DiscoveryData", index++, DiscoveryRow(r)));
  PrintText(ecb, print, ArrayCount("DiscoveryData", index));
  return 1;
}

// An address without a list gets one placeholder row, an address with a list one row per server,
// and an empty list gives none. If the first address has no list and the second has three servers,
// rows 0 to 3 carry the adapters 0, 1, 1, 1 and the count is 4.
int ObjectManagementServers(EXTENSION_CONTROL_BLOCK *ecb, TagPrint print, int stamp) {
  HttpRequest *request = RequestOf(ecb);
  if (request == nullptr || print == nullptr) return 1;
  PrintText(ecb, print, ArrayConstructor("ManagementServers", kServerMembers));
  if (stamp == -1) return 1;
  WorkingSet *ws = request->WorkingSet;
  struct AddressCopy {
    uint32_t Address;
    int32_t Group;
    bool HasList;
    std::vector<ManagementServerCopy> Servers;
  };
  std::vector<AddressCopy> addresses;
  OSCriticalSection(CS_SERVER, kLabel, __LINE__);
  const std::vector<uint32_t> hosts = HostAddresses(ws);
  for (size_t i = 0; i < hosts.size(); ++i) {
    // The host list may be longer than the discovery arrays, so the index is tested against
    // AddressCount before the group is read. Addresses beyond it get group 0.
    const bool grouped = ws->DiscoveryGroups != nullptr && static_cast<int>(i) < ws->AddressCount;
    AddressCopy copy{hosts[i], grouped ? ws->DiscoveryGroups[i] : 0, false, {}};
    // Reports through HasList whether the address has a list, which a vector that is merely empty
    // could not tell.
    copy.Servers = CopyManagementServers(ws, static_cast<int>(i), &copy.HasList);
    addresses.push_back(std::move(copy));
  }
  OSEndCriticalSection(CS_SERVER, kLabel, __LINE__);
  int index = 0;
  for (size_t i = 0; i < addresses.size(); ++i) {
    const AddressCopy &a = addresses[i];
    // The adapter is the position in the host list, not the row number, so rows of one address
    // share it.
    const ScriptValue adapter = ScriptValue::Number(static_cast<int>(i));
    const ScriptValue host = ScriptValue::Number(AddressNumber(a.Address));
    const ScriptValue group = ScriptValue::Number(a.Group);
    if (!a.HasList) {
      PrintText(ecb, print,
                ArrayRow("ManagementServers", index++,
                         {adapter, host, group, ScriptValue::Text(""), ScriptValue::Number(0), ScriptValue::Number(0),
                          ScriptValue::Text(""), ScriptValue::Text(UtcDate(0)), ScriptValue::Number(0),
                          ScriptValue::Text(""), ScriptValue::Number(2)}));
      continue;
    }
    for (const ManagementServerCopy &server : a.Servers) {
      const unsigned char *ip = reinterpret_cast<const unsigned char *>(&server.Address);
      if (DebugCategory(DEBUG_DISCOVERY))
        DebugOutput("ObjectManagementServers: %d.%d.%d.%d:%d '%s'\n", ip[0], ip[1], ip[2], ip[3], server.Port,
                    server.Name.c_str());
      std::string state = ServerEntryValue(server.Registration.c_str());
      // An overlong state is dropped, not cut: 19 characters are shown, 20 give an empty text.
      if (state.size() >= 20) state.clear();
      PrintText(ecb, print,
                ArrayRow("ManagementServers", index++,
                         {adapter, host, group, ScriptValue::Text(server.Name),
                          ScriptValue::Number(AddressNumber(server.Address)), ScriptValue::Number(server.Port),
                          ScriptValue::Text(server.UrlPath), ScriptValue::Text(UtcDate(server.Time)),
                          ScriptValue::Number(server.LastStatus), ScriptValue::Text(state), ScriptValue::Number(2)}));
    }
  }
  PrintText(ecb, print, ArrayCount("ManagementServers", index));
  return 1;
}

// Uses two locks: the read hold on the connection list spans copying and printing, while CS_SERVER
// covers only the copying. Code that needs both should take them in this order.
int ObjectConnectionData(EXTENSION_CONTROL_BLOCK *ecb, TagPrint print, int stamp) {
  HttpRequest *request = RequestOf(ecb);
  if (request == nullptr || print == nullptr) return 1;
  PrintText(ecb, print, ArrayConstructor("ConnectionData", kConnectionMembers));
  if (stamp == -1) return 1;
  WorkingSet *ws = request->WorkingSet;
  // Held until LeaveConnectionListRead after the last print. The early returns all come before
  // this line; a new one further down would have to release the hold first.
  EnterConnectionListRead(ws);
  struct NodeCopy {
    uint32_t Address, Port;
    time_t First, Last;
    int32_t Request;
    uint32_t Flags;
    bool Current;
    std::string Url;
  };
  std::vector<NodeCopy> nodes;
  OSCriticalSection(CS_SERVER, kLabel, __LINE__);
  for (const ConnectionData *node = ws->Connections; node != nullptr; node = node->Next) {
    // A node may have no request at the moment. It is still listed, with request number 0 and
    // "[unknown]", and its Url is not read.
    const HttpRequest *current = node->Request;
    nodes.push_back({node->Address, node->Port, node->FirstConnection, node->LastConnection,
                     current != nullptr ? current->LogSocket : 0, node->Flags, current != nullptr,
                     current != nullptr ? Text(node->Url) : "[unknown]"});
  }
  OSEndCriticalSection(CS_SERVER, kLabel, __LINE__);
  int index = 0;
  for (const NodeCopy &n : nodes) {
    // The port is kept in network byte order: port 80 reads as 0x5000 on a little-endian machine,
    // and ntohs turns it back into 80.
    PrintText(ecb, print,
              ArrayRow("ConnectionData", index++,
                       {ScriptValue::Number(AddressNumber(n.Address)), ScriptValue::Number(ntohs(static_cast<uint16_t>(n.Port))),
                        ScriptValue::Text(DisplayDate(n.First)), ScriptValue::Text(DisplayDate(n.Last)),
                        ScriptValue::Number(n.Request), ScriptValue::Number(static_cast<int32_t>(n.Flags)),
                        ScriptValue::Text(n.Url)}));
  }
  PrintText(ecb, print, ArrayCount("ConnectionData", index));
  LeaveConnectionListRead(ws);
  return 1;
}

// Returns 1 only for stamp -1 and otherwise 0. A null ConnID is no reason to stop here: the
// definitions are printed and the list stays empty.
int ObjectIpAddresses(EXTENSION_CONTROL_BLOCK *ecb, TagPrint print, int stamp) {
  if (ecb == nullptr || print == nullptr) return 0;
  HttpRequest *request = static_cast<HttpRequest *>(ecb->ConnID);
  // The script goes through "%s" so that print does not search it for format marks. It already
  // sets the count to 0, so the variable exists even when no address follows.
  print(ecb, "%s",
        "function ObjectIpAddresses(\r\nAddress)\r\n{\r\nthis.Address = Address;\r\n}\r\nNetworkIpAddresses = new "
        "Array();\r\nvar NetworkIpAddressCount = 0;\r\n");
  if (stamp == -1) return 1;
  std::vector<uint32_t> addresses;
  if (request != nullptr) {
    OSCriticalSection(CS_SERVER, kLabel, __LINE__);
    addresses = HostAddresses(request->WorkingSet);
    OSEndCriticalSection(CS_SERVER, kLabel, __LINE__);
  }
  const int count = static_cast<int>(addresses.size());
  for (int i = 0; i < count; ++i) {
    const unsigned char *a = reinterpret_cast<const unsigned char *>(&addresses[static_cast<size_t>(i)]);
    // The four parts are numbers from 0 to 255, so this text needs no escaping.
    print(ecb, "NetworkIpAddresses[%d] = new ObjectIpAddresses(\"%d.%d.%d.%d\");\r\n", i, a[0], a[1], a[2], a[3]);
  }
  if (count > 0) print(ecb, "NetworkIpAddressCount = %d;\r\n", count);
  return 0;
}

// Sets a single script variable instead of an object, so a page can test it directly. The help for
// -1 is markup, not script: it closes a <pre> block, describes the variable and opens the block
// again.
int VariablesProxyConfiguration(EXTENSION_CONTROL_BLOCK *ecb, TagPrint print, int stamp) {
  HttpRequest *request = RequestOf(ecb);
  if (request == nullptr || print == nullptr) return 0;
  if (stamp == -1) {
    print(ecb, "%s",
          "</pre> Creates a JavaScript variable called <b>ProxyConfigurationLoginRequired</b>, with a value of; "
          "'yes' or 'no'\r\n<pre>");
    return 1;
  }
  // Yes when the OPTION_ANONYMOUS_ACCESS_OFF bit is set in the working set's flags, no otherwise.
  const bool required = (request->WorkingSet->Flags.load() & OPTION_ANONYMOUS_ACCESS_OFF) != 0;
  print(ecb, "var ProxyConfigurationLoginRequired = \"%s\";\r\n", required ? "yes" : "no");
  return 0;
}

// Copies the agents, their ini files and the texts in them under CS_SERVER, then prints them and
// reads the navigation files with the section left. The stamp has no name because it is not used:
// there is no help form, and the result is 0 on each path.
int ObjectNavigationTag(EXTENSION_CONTROL_BLOCK *ecb, TagPrint print, int) {
  HttpRequest *request = RequestOf(ecb);
  if (request == nullptr || print == nullptr) return 0;
  struct IniCopy {
    std::string FileName;
    // The keys are string literals and live as long as the program, so a pointer is enough. The
    // values belong to the agent records and are copied, since those may change once the section
    // is left.
    std::vector<std::pair<const char *, std::string>> Values;
    std::string NavigationFile;
  };
  struct AgentCopy {
    std::string Name, UrlBase;
    std::vector<IniCopy> Files;
  };
  std::vector<AgentCopy> agents;
  WorkingSet *ws = request->WorkingSet;
  OSCriticalSection(CS_SERVER, kLabel, __LINE__);
  for (const AgentRecord *agent = ws->AgentConfiguration; agent != nullptr; agent = agent->Next) {
    AgentCopy copy{Field(agent->Name), Field(agent->UrlBase), {}};
    for (const AgentIniFile *ini = agent->IniFiles; ini != nullptr; ini = ini->Next) {
      // NavigationFile is kept twice: here to build the path, and in the list below as a value to
      // show.
      IniCopy file{Field(ini->FileName), {}, Text(ini->NavigationFile)};
      const std::pair<const char *, const char *> values[] = {
          {"Name", ini->Name},           {"Description", ini->Description}, {"Version", ini->Version},
          {"NavigationFile", ini->NavigationFile}, {"HelpContents", ini->HelpContents},
          {"HelpIndex", ini->HelpIndex}, {"HelpSearch", ini->HelpSearch}};
      for (const auto &value : values) {
        // A null value gets no line at all, while an empty one is still printed as its key
        // followed by "=".
        if (value.second != nullptr) file.Values.push_back({value.first, value.second});
      }
      copy.Files.push_back(std::move(file));
    }
    agents.push_back(std::move(copy));
  }
  OSEndCriticalSection(CS_SERVER, kLabel, __LINE__);

  print(ecb, "%s",
        "<SCRIPT LANGUAGE=JavaScript>   \r\n<!-- hide the script           \r\n// START <ObjectNavigationTag> \r\n");
  for (const AgentCopy &agent : agents) {
    print(ecb, "// \r\n// KOVAName=%s  UrlBase=%s\r\n// ------------------------------------------\r\n",
          CommentText(agent.Name.c_str(), true).c_str(), CommentText(agent.UrlBase.c_str(), true).c_str());
    for (const IniCopy &file : agent.Files) {
      print(ecb, "//   \r\n//   IniFileName=%s\r\n", CommentText(file.FileName.c_str(), true).c_str());
      for (const auto &value : file.Values)
        print(ecb, "//   %s=%s\r\n", value.first, CommentText(value.second.c_str(), true).c_str());
      // Without a file name the path would end in "/", so there is nothing to read and no "Not
      // Found" line is printed.
      if (file.NavigationFile.empty()) continue;
      const std::string path = agent.UrlBase + "/" + file.NavigationFile;
      // Runs after CS_SERVER is left, on copied names. The text returned belongs to this function
      // and is freed below once it has been printed; null leads to the "Not Found" line.
      char *text = TnxKovaServerHooks.ReadNavigationFile(ws, path.c_str());
      if (text != nullptr) {
        // The path is a single-line value. The contents keep their line breaks and only have "</"
        // altered, so that they cannot end the script element early.
        print(ecb, "//   Contents of NavigationFile=%s\r\n%s\r\n\r\n", CommentText(path.c_str(), true).c_str(),
              CommentText(text, false).c_str());
        TnxKovaFreeMemory(text, kLabel, __LINE__);
      } else {
        print(ecb, "//   NavigationFile=%s Not Found\r\n", CommentText(path.c_str(), true).c_str());
      }
    }
  }
  // Reached with no agents too, so the script element opened above is closed on each path that
  // opened it.
  print(ecb, "%s", " \r\n// END <ObjectNavigationTag>\r\n// stop hiding script -->\r\n</SCRIPT>\r\n");
  return 0;
}
