// The status texts of the built-in extension: the summary of the registered extensions,
// the detail report with each extension's registration lines, and their sending.
#include <cstdio>
#include <cstring>
#include <string>

#include "agents/proxy_extension.h"
#include "foundation/foundation.h"
#include "server/extension_registry.h"
#include "server/http_request.h"
#include "server/port_choice.h"
#include "server/working_set.h"

namespace {

constexpr const char *kLabel = "proxystatus";

std::string SlashName(const char *name) {
  std::string text(name);
  for (char &c : text)
    if (c == '\\') c = '/';
  return text;
}

const char *HiddenLine(const KOVAIsapiReference *r) { return (r->Flags & 0x2) ? "Hidden=yes\r\n" : ""; }

void SendStatusText(EXTENSION_CONTROL_BLOCK *ecb, const std::string &text) {
  // A missing or over-long cookie leaves the buffer empty, never uninitialised.
  char cookie[200] = {0};
  DWORD needed = 0;
  DWORD size = sizeof cookie;
  ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_GET_COOKIE, &needed, &size, cookie);
  cookie[sizeof cookie - 1] = '\0';
  std::string header(300, '\0');
  const int n = snprintf(header.data(), header.size(), "Content-type: text/html\r\nContent-length: %d\r\nSet-Cookie: %s\r\n\r\n",
                         static_cast<int>(text.size()), cookie);
  header.resize(static_cast<size_t>(n));
  DWORD headerSize = static_cast<DWORD>(header.size());
  ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_SEND_RESPONSE_HEADER, nullptr, &headerSize, header.data());
  DWORD length = static_cast<DWORD>(text.size());
  if (length) ecb->WriteClient(ecb->ConnID, const_cast<char *>(text.data()), &length, 0);
}

WorkingSet *InstanceOf(EXTENSION_CONTROL_BLOCK *ecb) {
  HttpRequest *request = static_cast<HttpRequest *>(ecb->ConnID);
  return request ? request->WorkingSet : nullptr;
}

}  // namespace

// One extension's registration lines. No kept configuration image names its instance
// here, so every extension reads as registered; the text is empty while more than 3
// requests are active.
void FormatRegistrationText(const KOVAIsapiReference *, WorkingSet *ws, char *buffer) {
  buffer[0] = '\0';
  if (ws->ActiveRequestCount.load() > 3) return;
  snprintf(buffer, 512, "%s", "State=Registered\r\n");
}

void SendStatusSummary(EXTENSION_CONTROL_BLOCK *ecb) {
  WorkingSet *ws = InstanceOf(ecb);
  if (!ws) return;
  std::string text;
  int count = 0;
  OSCriticalSection(CS_SERVER, kLabel, __LINE__);
  for (const KOVAIsapiReference *r = ws->Extensions; r; r = r->Next) {
    ++count;
    if (strnlen(r->Name, 2) < 2) continue;
    text += "ISAPIExtension=" + SlashName(r->Name) + "\r\n" + HiddenLine(r);
  }
  OSEndCriticalSection(CS_SERVER, kLabel, __LINE__);
  text += "ExtensionCount=" + std::to_string(count) + "\r\n";
  SendStatusText(ecb, text);
}

void SendStatusDetail(EXTENSION_CONTROL_BLOCK *ecb) {
  WorkingSet *ws = InstanceOf(ecb);
  if (!ws) return;
  std::string text = "SSO=1\r\nSTE=1\r\nCommonHomePage=1\r\n";
  text +=
      "ISAPIExtension=/Proxy\r\nHidden=no\r\nProxy=No\r\nROOTUrl=/\r\nState=Running\r\nKOVAName=Marketingname: HTTP "
      "Server\r\nKOVAType=0\r\nCIMOM=1\r\n";
  char line[128];
  snprintf(line, sizeof line, "HTTPServer=Tarnex HTTP Server %d.%d.%d%s\r\n", kServerMajorVersion, kServerMinorVersion,
           kServerBuildVersion, kServerFinalRelease == 0 ? " (Pre-Release)" : "");
  text += line;
  OSCriticalSection(CS_SERVER, kLabel, __LINE__);
  for (const KOVAIsapiReference *r = ws->Extensions; r; r = r->Next) {
    if (strnlen(r->Name, 2) < 2) continue;
    const bool proxy = TnxKovaHostInetPortNumber(r->HostInetPort) == kWbemPort;
    text += "ISAPIExtension=" + SlashName(r->Name) + "\r\n" + HiddenLine(r) + (proxy ? "Proxy=Yes" : "Proxy=No") + "\r\n";
    char registration[512];
    FormatRegistrationText(r, ws, registration);
    text += registration;
  }
  OSEndCriticalSection(CS_SERVER, kLabel, __LINE__);
  SendStatusText(ecb, text);
}
