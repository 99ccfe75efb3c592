// The debug tags. Each asks afresh for debug mode and for the user; the listings that
// walk lists of other threads copy under the list's lock and print after it.
#include "pages/debug_tags.h"

#include <strings.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/config_base.h"
#include "foundation/debug.h"
#include "foundation/foundation.h"
#include "foundation/pool_report.h"
#include "foundation/text_escape.h"
#include "pages/connection_list.h"
#include "pages/form_data.h"
#include "pages/memory_dump.h"
#include "pages/ring_listing.h"
#include "server/active_request_copies.h"
#include "server/http_date.h"
#include "server/http_request.h"
#include "server/mapping_hooks.h"
#include "server/same_origin.h"
#include "server/working_set.h"
#include "tnxkova/lifecycle.h"

// Writes the output of the debug tags into a page. Each handler takes its request from ConnID,
// settles the stamp and the caller's rights, in several tags through AdministratorTagMayRun, and
// then prints through the TagPrint callback. Posted changes pass MayChange first and are applied
// before the output, so the page shows the state after them. The handlers keep no state of their
// own: the categories and the debug file belong to debug support, and the request list to the
// WorkingSet.
const char kReservedTagNotice[] =
    "<!=ReservedTag>This is a reserved tag for internal use only.<!/ReservedTag>\r\n";
// The text ends a preformatted block before the message and begins one after it, so it suits a tag
// that stands inside such a block.
const char kAdministratorRequired[] = "</pre>ACCESS DENIED - Administrator login required.<pre>";

namespace {

constexpr char kLabel[] = "file";
constexpr size_t kDebugPathSize = 260;

constexpr char kMemoryConstructor[] =
    "function ObjectMemoryRoot(\r\nTotalMemory,\r\nFreeMemory)\r\n{\r\nthis.TotalMemory = TotalMemory;\r\n"
    "this.FreeMemory = FreeMemory;\r\n}\r\nMemoryRoot = new Array();\r\nvar MemoryRootCount = 0;\r\n"
    "function ObjectMemoryPool(\r\nRoot,\r\nPool,\r\nMemoryGroup,\r\nPoolSize,\r\nLargestSize,\r\nName)\r\n{\r\n"
    "this.Root = Root;\r\nthis.Pool = Pool;\r\nthis.MemoryGroup = MemoryGroup;\r\nthis.PoolSize = PoolSize;\r\n"
    "this.LargestSize = LargestSize;\r\nthis.Name = Name;\r\n}\r\nMemoryPool = new Array();\r\n"
    "var MemoryPoolCount = 0;\r\n";

constexpr char kActiveRequestConstructor[] =
    "function ObjectActiveHTTPRequest(\r\nSocket,\r\nMemoryGroup,\r\nFullUri,\r\nBytesReceived,\r\nFile,\r\nLine,\r\n"
    "Time)\r\n{\r\nthis.Socket = Socket;\r\nthis.MemoryGroup = MemoryGroup;\r\nthis.FullUri = FullUri;\r\n"
    "this.BytesReceived = BytesReceived;\r\nthis.File = File;\r\nthis.Line = Line;\r\nthis.Time = Time;\r\n}\r\n"
    "ActiveHTTPRequest = new Array();\r\nvar ActiveRequestCount = 0;\r\n";

HttpRequest *RequestOf(EXTENSION_CONTROL_BLOCK *ecb) {
  return ecb != nullptr ? static_cast<HttpRequest *>(ecb->ConnID) : nullptr;
}

bool DebugMode() { return IsDebugModeEnabled(nullptr, 0); }

bool Administrator(EXTENSION_CONTROL_BLOCK *ecb) {
  HttpRequest *request = RequestOf(ecb);
  // Without an IsAdministrator hook nobody counts as an administrator, so the tags refuse instead
  // of opening up.
  return request != nullptr && TnxKovaMappingHooks.IsAdministrator != nullptr &&
         TnxKovaMappingHooks.IsAdministrator(request);
}

// A change of the debug state: only from a same-origin POST.
bool MayChange(EXTENSION_CONTROL_BLOCK *ecb) { return IsSameOriginPost(RequestOf(ecb)); }

void Deny(EXTENSION_CONTROL_BLOCK *ecb, TagPrint print) {
  ecb->dwHttpStatusCode = 403;
  print(ecb, "%s", kAdministratorRequired);
}

// The current debug file's path through code 2003 (which may open a new file).
std::string DebugFilePath(EXTENSION_CONTROL_BLOCK *ecb) {
  // Starts empty, so a control block without ServerSupportFunction gives an empty path.
  char path[kDebugPathSize] = "";
  DWORD size = sizeof path;
  if (ecb->ServerSupportFunction != nullptr) {
    ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_ISAPI_DEBUG, nullptr, &size, path);
  }
  // Ends the text inside the buffer even if the call filled all 260 bytes.
  path[sizeof path - 1] = '\0';
  return path;
}

// The help paragraph of a tag that is reserved while debug mode is off.
void PrintGatedHelp(EXTENSION_CONTROL_BLOCK *ecb, TagPrint print, bool on, const char *help) {
  print(ecb, "%s", on ? help : kReservedTagNotice);
}

// The head of a debug tag for administrators: the help paragraph for stamp -1, nothing while
// debug mode is off, a refusal for anyone else. True when the tag's own output may follow.
bool AdministratorTagMayRun(EXTENSION_CONTROL_BLOCK *ecb, TagPrint print, int stamp, const char *help) {
  const bool on = DebugMode();
  // Help is answered before the administrator check, so it needs no login; debug mode only decides
  // between the paragraph and the reserved notice.
  if (stamp == -1) {
    PrintGatedHelp(ecb, print, on, help);
    return false;
  }
  if (!on) return false;
  if (!Administrator(ecb)) {
    Deny(ecb, print);
    return false;
  }
  return true;
}

// The request's decoded form data handed to debug support, when it may change it.
void ApplyCategoryForm(EXTENSION_CONTROL_BLOCK *ecb) {
  if (!MayChange(ecb)) return;
  const char *posted = GetFormData(ecb);
  if (posted != nullptr) DebugReadCategoryForm(posted);
}

void FormatAddress(uint32_t address, char *buffer) {
  const auto *bytes = reinterpret_cast<const unsigned char *>(&address);
  snprintf(buffer, 16, "%d.%d.%d.%d", bytes[0], bytes[1], bytes[2], bytes[3]);
}

}  // namespace

char *FormatClientAddress(const HttpRequest *request, char *buffer) {
  FormatAddress(request != nullptr ? request->ClientAddress : 0, buffer);
  return buffer;
}

// Each path returns 1, the bit for changed output, so no call lets the page count as unchanged.
int DebugFormAvailable(EXTENSION_CONTROL_BLOCK *ecb, TagPrint print, int stamp) {
  HttpRequest *request = RequestOf(ecb);
  if (request == nullptr || print == nullptr) return 1;
  const bool on = DebugMode();
  if (stamp == -1) {
    PrintGatedHelp(ecb, print, on, "</pre>Provide link to debug forms.<pre>");
    return 1;
  }
  if (!on) return 1;
  // Registered before the link is printed, so the link does not go out ahead of its archive.
  KOVARegisterArchive(request->WorkingSet, "/", "debug.zip");
  print(ecb, "%s", "<br><a href=/debug.htm><b>Debug</b></a>");
  return 1;
}

int DebugFileInformation(EXTENSION_CONTROL_BLOCK *ecb, TagPrint print, int stamp) {
  if (RequestOf(ecb) == nullptr || print == nullptr) return 1;
  if (stamp == -1) {
    if (!DebugMode()) {
      print(ecb, "%s", kReservedTagNotice);
      return 1;
    }
    print(ecb, "</pre>Retrieve the contents of the current debug file <b>%s</b> for viewing.<pre>",
          EscapeHtmlText(DebugFilePath(ecb)).c_str());
    return 1;
  }
  // Value mode asks for an administrator only; unlike the tags behind AdministratorTagMayRun it
  // also lists the file while debug mode is off.
  if (!Administrator(ecb)) {
    Deny(ecb, print);
    return 1;
  }
  std::string path = DebugFilePath(ecb);
  if (MayChange(ecb)) {
    ApplyCategoryForm(ecb);
    // Asked for again because the form may have changed the debug state, and with it the current
    // file; the listing must not use the earlier path.
    path = DebugFilePath(ecb);
  }
  PrintRingListing(ecb, print, path.c_str(), false);
  return 1;
}

int DebugPoolInformation(EXTENSION_CONTROL_BLOCK *ecb, TagPrint print, int stamp) {
  if (RequestOf(ecb) == nullptr || print == nullptr) return 1;
  if (!AdministratorTagMayRun(ecb, print, stamp, "</pre>Dump the internal memory pools.<pre>")) return 1;
  print(ecb, "%s", "<PRE>");
  TnxKovaWritePoolPage(ecb, ecb->lpszQueryString, print);
  print(ecb, "%s", "</PRE>");
  return 1;
}

int LogFileInformation(EXTENSION_CONTROL_BLOCK *ecb, TagPrint print, int) {
  if (RequestOf(ecb) == nullptr || print == nullptr) return 1;
  // Before anything else: code 2003 may open a debug file.
  if (!Administrator(ecb)) {
    Deny(ecb, print);
    return 1;
  }
  // Called for its effect alone; the path is dropped, since the listing below shows the event log.
  DebugFilePath(ecb);
  if (MayChange(ecb)) {
    const char *posted = GetFormData(ecb);
    // 21 is the length of the whole literal, so only the beginning of the form data is compared
    // and anything after it is ignored. The blank matches because the data is already decoded. The
    // log is removed before the listing, which therefore shows the state after the reset.
    if (posted != nullptr && strncasecmp(posted, "DebugInput=reset file", 21) == 0) DebugRemoveEventLog();
  }
  char path[4096] = "";
  DebugGetEventLogPath(path, sizeof path);
  PrintRingListing(ecb, print, path, true);
  return 1;
}

int DebugMemoryHexDump(EXTENSION_CONTROL_BLOCK *ecb, TagPrint print, int stamp) {
  if (RequestOf(ecb) == nullptr || print == nullptr) return 1;
  if (!AdministratorTagMayRun(ecb, print, stamp, "</pre>Dump a memory address.<pre>")) return 1;
  print(ecb, "%s", "<PRE>");
  // What to dump is taken from the page's query string.
  PrintMemoryHexDump(ecb, print, ecb->lpszQueryString);
  print(ecb, "%s", "</PRE>");
  return 1;
}

int DebugMemoryObject(EXTENSION_CONTROL_BLOCK *ecb, TagPrint print, int stamp) {
  if (RequestOf(ecb) == nullptr || print == nullptr) return 1;
  // The constructors go out even for help or a refused caller, so script on the page finds the
  // arrays defined and the counts at 0 instead of failing on missing names.
  print(ecb, "%s", kMemoryConstructor);
  if (stamp == -1 || !DebugMode() || !Administrator(ecb)) return 1;
  TnxKovaWritePoolObjects(ecb, print);
  return 1;
}

int DebugActiveRequests(EXTENSION_CONTROL_BLOCK *ecb, TagPrint print, int stamp) {
  HttpRequest *request = RequestOf(ecb);
  if (request == nullptr || print == nullptr) return 1;
  print(ecb, "%s", kActiveRequestConstructor);
  if (stamp == -1 || !DebugMode() || !Administrator(ecb)) return 1;
  WorkingSet *ws = request->WorkingSet;
  // The raised count keeps the records of ending request threads in place while the rows are
  // copied. After the leave only the copies may be used, as the originals can go at any time.
  EnterConnectionListRead(ws);
  std::vector<ActiveRequestCopy> rows = TnxKovaCopyActiveRequests(ws);
  LeaveConnectionListRead(ws);
  // TagPrint takes CS_FORM, which comes before CS_SERVER: the rows go out after.
  int n = 0;
  for (const ActiveRequestCopy &row : rows) {
    char address[16];
    FormatAddress(row.ClientAddress, address);
    char when[80];
    FormatDisplayDate(row.Time, when, sizeof when);
    // A row without a URI shows the client address in its place. Texts are escaped because they
    // land inside quoted script strings, where a bare quote would end the string early.
    const std::string uri = EscapeScriptString(row.Uri.empty() ? std::string(address) : row.Uri);
    print(ecb,
          "ActiveHTTPRequest[%d] = new ObjectActiveHTTPRequest(%d,\r\n\"%016lX\",\r\n\"%s\",\r\n%d,\r\n\"%s\",\r\n%d,"
          "\r\n\"%s\");\r\n",
          n, row.Socket, static_cast<unsigned long>(row.MemoryGroup), uri.c_str(), static_cast<int>(row.BytesReceived),
          EscapeScriptString(row.File).c_str(), row.Line, EscapeScriptString(when).c_str());
    ++n;
  }
  // Replaces the 0 set by the constructor text; with no active requests it is 0 again.
  print(ecb, "ActiveRequestCount = %d;\r\n", n);
  return 1;
}

int DebugCategoriesForm(EXTENSION_CONTROL_BLOCK *ecb, TagPrint print, int stamp) {
  if (RequestOf(ecb) == nullptr || print == nullptr) return 1;
  if (!AdministratorTagMayRun(ecb, print, stamp, "</pre>Output the debug categories as a form.<pre>")) {
    return 1;
  }
  // Applied before the form is written, so the form shows the categories just posted.
  ApplyCategoryForm(ecb);
  DebugWriteCategoryForm(ecb, print);
  return 1;
}

int DebugAppletConsole(EXTENSION_CONTROL_BLOCK *ecb, TagPrint print, int stamp) {
  HttpRequest *request = RequestOf(ecb);
  time_t changed = 0;
  if (request != nullptr && request->WorkingSet != nullptr) {
    // The time is copied under the lock and the lock dropped before any printing, because TagPrint
    // takes CS_FORM, which must not be taken while CS_SERVER is held.
    OSCriticalSection(CS_SERVER, kLabel, __LINE__);
    changed = request->WorkingSet->ChangeTime;
    OSEndCriticalSection(CS_SERVER, kLabel, __LINE__);
  }
  // With a change time of 1000, stamp 999 gives 1 and stamp 1000 gives 0. Without a WorkingSet the
  // time stays 0, so only a negative stamp, such as the -1 for help, gives 1.
  const int result = static_cast<time_t>(stamp) < changed ? 1 : 0;
  if (request == nullptr || print == nullptr) return result;
  const bool on = DebugMode();
  if (stamp == -1) {
    PrintGatedHelp(ecb, print, on,
                   "</pre>Enable the login applet console when the 'applet' debug category is enabled.<pre>");
    return result;
  }
  if (!on) return result;
  // With the category off nothing is printed, and the applet gets no parameter.
  if (DebugCategory(DEBUG_APPLET)) {
    print(ecb, "%s", "<PARAM NAME=DebugAppletConsole VALUE=true>");
    DebugOutput("DebugAppletConsole: true\n");
  }
  return result;
}
