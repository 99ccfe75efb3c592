// The status texts of the built-in extension: the summary of the registered extensions,
// the detail report with each extension's registration lines, and their sending.
#include <cstdio>
#include <cstring>
#include <string>

#include "agents/proxy_extension.h"
#include "foundation/foundation.h"
#include "pages/extension_objects.h"
#include "server/config_file.h"
#include "server/extension_file.h"
#include "server/extension_registry.h"
#include "server/http_request.h"
#include "server/port_choice.h"
#include "server/working_set.h"

namespace {

// Names this file in each enter and leave of CS_SERVER, next to the line number.
constexpr const char *kLabel = "proxystatus";

// Works on a copy, so the registered name keeps its backslashes: "\a\b" is reported as "/a/b".
std::string SlashName(const char *name) {
  std::string text(name);
  for (char &c : text)
    if (c == '\\') c = '/';
  return text;
}

// Without bit 0x2 the line is left out altogether; there is no "Hidden=no" for a listed extension.
const char *HiddenLine(const KOVAIsapiReference *r) { return (r->Flags & 0x2) ? "Hidden=yes\r\n" : ""; }

// Sends header and body in two steps. Both callers leave CS_SERVER first, so no client write runs
// under the lock.
void SendStatusText(EXTENSION_CONTROL_BLOCK *ecb, const std::string &text) {
  // A missing or over-long cookie leaves the buffer empty, never uninitialised.
  char cookie[200] = {0};
  DWORD needed = 0;
  DWORD size = sizeof cookie;
  ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_GET_COOKIE, &needed, &size, cookie);
  cookie[sizeof cookie - 1] = '\0';
  std::string header(300, '\0');
  // 300 bytes are enough: the fixed text, a ten-digit length and a cookie of at most 199
  // characters make 268. So n is the full length, and the resize only cuts the zero padding off.
  const int n = snprintf(header.data(), header.size(), "Content-type: text/html\r\nContent-length: %d\r\nSet-Cookie: %s\r\n\r\n",
                         static_cast<int>(text.size()), cookie);
  header.resize(static_cast<size_t>(n));
  DWORD headerSize = static_cast<DWORD>(header.size());
  ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_SEND_RESPONSE_HEADER, nullptr, &headerSize, header.data());
  DWORD length = static_cast<DWORD>(text.size());
  // An empty text ends with its header, which already says length 0.
  if (length) ecb->WriteClient(ecb->ConnID, const_cast<char *>(text.data()), &length, 0);
}

// ConnID carries the server's own request object. With a null result both reports return without
// sending anything.
WorkingSet *InstanceOf(EXTENSION_CONTROL_BLOCK *ecb) {
  HttpRequest *request = static_cast<HttpRequest *>(ecb->ConnID);
  return request ? request->WorkingSet : nullptr;
}

// A word of a stored record, 0 where the record ends before it.
uint32_t RecordWord(const ConfigurationImage &image, const ConfigurationRecordView &record, size_t offset) {
  // All four bytes must lie inside the record and inside the image. In a 10-byte record, offset 8
  // would need 12 bytes and gives 0.
  if (offset + 4 > record.Size || record.Offset + offset + 4 > image.Bytes.size()) return 0;
  const uint8_t *p = image.Bytes.data() + record.Offset + offset;
  // The low byte comes first, so 01 02 00 00 reads as 513 on any host.
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// The type is one signed byte, so 0xFF is reported as -1; a record too short to hold it gives 0.
int RecordType(const ConfigurationImage &image, const ConfigurationRecordView &record) {
  if (KOVAR_RESERVED + 1 > record.Size || record.Offset + KOVAR_RESERVED + 1 > image.Bytes.size()) return 0;
  return static_cast<signed char>(image.Bytes[record.Offset + KOVAR_RESERVED]);
}

}  // namespace

// One extension's registration lines from the kept configuration image: the first
// record on the extension's port whose instance lists the extension in its file. The
// text is empty while more than 3 requests are active.
void FormatRegistrationText(const KOVAIsapiReference *extension, WorkingSet *ws, char *buffer) {
  // Set before the early return, because the caller appends the buffer in every case.
  buffer[0] = '\0';
  if (ws->ActiveRequestCount.load() > 3) return;
  const ConfigurationImage *image = ws->Configuration;
  const uint32_t port = uint32_t(TnxKovaHostInetPortNumber(extension->HostInetPort));
  if (image != nullptr) {
    for (const ConfigurationRecordView &record : image->View.Records) {
      // A record of size 0 ends the list; nothing behind it is looked at.
      if (record.Size == 0) break;
      // The stored port word is masked before the comparison, so its other bits don't prevent a
      // match.
      if ((record.Port & PORT_NUMBER_MASK) != port) continue;
      if (FindIsapiInExtensionFile(ws, record.InstanceNumber, extension) != 1) continue;
      // A record that ends before its version words is shown as 0.0.0 (Pre-Release), since
      // RecordWord gives 0 for each.
      snprintf(buffer, 512,
               "State=Running\r\nKOVAName=%.259s\r\n%sKOVAType=%d\r\nCIMOM=%d\r\nHTTPServer=Tarnex HTTP Server %u.%u.%u "
               "%s\r\n",
               record.Name, "", RecordType(*image, record), (extension->Flags & 0x100) ? 1 : 0,
               RecordWord(*image, record, KOVAR_MAJOR_VERSION), RecordWord(*image, record, KOVAR_MINOR_VERSION),
               RecordWord(*image, record, KOVAR_BUILD_VERSION),
               RecordWord(*image, record, KOVAR_FINAL_RELEASE) == 0 ? "(Pre-Release)" : "");
      return;
    }
  }
  // Reached without an image or when no record matched: the extension is registered, but no
  // instance can be named.
  snprintf(buffer, 512, "%s", "State=Registered\r\n");
}

namespace {

// The "ROOTUrl=" line of a record whose first description has a content.
std::string RootUrlLine(const KOVAIsapiReference *r) {
  if (r->DescriptionCount == 0 || r->Description == nullptr || r->Description[0].Content == nullptr) return "";
  // Zeroed, so the line is an empty string if the extraction writes nothing.
  char field[kRootUrlFieldBytes] = {0};
  ExtractRootUrl(r->Description[0].Content, field);
  return field;
}

}  // namespace

void SendStatusSummary(EXTENSION_CONTROL_BLOCK *ecb) {
  WorkingSet *ws = InstanceOf(ecb);
  if (!ws) return;
  std::string text;
  int count = 0;
  OSCriticalSection(CS_SERVER, kLabel, __LINE__);
  for (const KOVAIsapiReference *r = ws->Extensions; r; r = r->Next) {
    // Counted before the name check: with "/", "/a" and "/b" the count is 3, but only two names
    // are listed.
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
  // The built-in extension gets fixed lines here, because the loop below skips names shorter than
  // two characters, and so "/".
  text +=
      "ISAPIExtension=/Proxy\r\nHidden=no\r\nProxy=No\r\nROOTUrl=/\r\nState=Running\r\nKOVAName=Marketingname: HTTP "
      "Server\r\nKOVAType=0\r\nCIMOM=1\r\n";
  char line[128];
  snprintf(line, sizeof line, "HTTPServer=Tarnex HTTP Server %d.%d.%d%s\r\n", kServerMajorVersion, kServerMinorVersion,
           kServerBuildVersion, kServerFinalRelease == 0 ? " (Pre-Release)" : "");
  text += line;
  // Held over the whole walk: it keeps the list stable, and FormatRegistrationText requires it.
  OSCriticalSection(CS_SERVER, kLabel, __LINE__);
  for (const KOVAIsapiReference *r = ws->Extensions; r; r = r->Next) {
    if (strnlen(r->Name, 2) < 2) continue;
    const bool proxy = TnxKovaHostInetPortNumber(r->HostInetPort) == kWbemPort;
    text += "ISAPIExtension=" + SlashName(r->Name) + "\r\n" + HiddenLine(r) + (proxy ? "Proxy=Yes" : "Proxy=No") + "\r\n";
    text += RootUrlLine(r);
    // The size must stay 512, the limit FormatRegistrationText writes to.
    char registration[512];
    FormatRegistrationText(r, ws, registration);
    text += registration;
  }
  OSEndCriticalSection(CS_SERVER, kLabel, __LINE__);
  SendStatusText(ecb, text);
}
