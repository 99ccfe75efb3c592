// ProcessProxyCimomRequest and its three methods: the body is read whole by length and
// parsed in memory by the DOM layer; the answers are built with the element writers.
#include "agents/cim_provider.h"

#include <strings.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agents/cim_writers.h"
#include "agents/trust_refresh.h"
#include "foundation/debug.h"
#include "foundation/xml_dom.h"
#include "pages/form_data.h"
#include "pages/security_settings.h"
#include "pages/settings_form.h"
#include "security/trust_list.h"
#include "security/user_options.h"
#include "security/user_table.h"
#include "server/http_request.h"
#include "server/pool_strings.h"
#include "server/working_set.h"
#include "tnxkova/debug.h"

namespace {

// Answers CIM requests in XML that read or change the proxy's settings. ProcessProxyCimomRequest
// reads the body, takes the message number from the raw text, parses the XML, checks for an
// administrator and then chooses by method name. Enumeration gathers passwords, options and
// certificates into one answer; modification acknowledges first and then applies each property
// according to its name. Reading and writing settings, storing password hashes, the administrator
// check and the waiting go through TnxKovaCimHooks. An answer is complete before its header is
// sent, because the header carries the length.
constexpr uint32_t kCimDebug = 0x80000000u;
constexpr size_t kMaxCertificateFile = 64 * 1024;
const char kClass[] = "Tnx_Proxy";

HttpRequest *RequestOf(EXTENSION_CONTROL_BLOCK *ecb) {
  return ecb != nullptr ? static_cast<HttpRequest *>(ecb->ConnID) : nullptr;
}

WorkingSet *WorkingSetOf(EXTENSION_CONTROL_BLOCK *ecb) {
  HttpRequest *request = RequestOf(ecb);
  return request != nullptr ? request->WorkingSet : nullptr;
}

bool DefaultIsAdministrator(EXTENSION_CONTROL_BLOCK *ecb) {
  HttpRequest *request = RequestOf(ecb);
  return request != nullptr && IsAdministrator(request);
}

int DefaultSetPasswordHash(EXTENSION_CONTROL_BLOCK *ecb, const char *user, const char *hash) {
  HttpRequest *request = RequestOf(ecb);
  return request != nullptr ? TnxKovaSetPasswordHash(request, user, hash) : 0;
}

int ApplySetting(EXTENSION_CONTROL_BLOCK *ecb, const char *text) { return SetObjectWorkingSet(ecb, text, nullptr); }

void DefaultSleep(int milliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds)); }

// The entries are positional, so they must follow the field order of CimProviderHooks.
const CimProviderHooks kDefaults = {DefaultIsAdministrator, GetSecuritySettingValue, DefaultSetPasswordHash,
                                    ApplySetting, DefaultSleep};

// The length becomes Content-length, so it must equal the number of bytes passed to Write
// afterwards. The method is capped at 256 characters, which keeps the whole header within its 512
// bytes.
void SendHeader(EXTENSION_CONTROL_BLOCK *ecb, size_t length, const char *method) {
  char header[512];
  snprintf(header, sizeof header,
           "Content-type: text/xml\r\nContent-length: %d\r\nCIMOperation: MethodCall\r\nCIMMethod: %.256s\r\n"
           "CIMObject: root/tarnex/%s\r\n\r\n",
           static_cast<int>(length), method, "Proxy");
  DWORD size = static_cast<DWORD>(strlen(header));
  ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_SEND_RESPONSE_HEADER, nullptr, &size, header);
}

void Write(EXTENSION_CONTROL_BLOCK *ecb, const std::string &text) {
  DWORD size = static_cast<DWORD>(text.size());
  ecb->WriteClient(ecb->ConnID, const_cast<char *>(text.data()), &size, 0);
}

// The whole body: the in-memory part first, then ReadClient for the rest.
bool ReadBody(EXTENSION_CONTROL_BLOCK *ecb, std::string *body) {
  const size_t total = ecb->cbTotalBytes;
  // An empty body and one above CIM_MAX_BODY are refused before any memory is set aside for them.
  if (total == 0 || total > CIM_MAX_BODY) return false;
  size_t have = ecb->lpbData != nullptr ? ecb->cbAvailable : 0;
  // Bytes in memory beyond the declared total are dropped, which also keeps total - have from
  // wrapping below zero.
  if (have > total) have = total;
  body->assign(reinterpret_cast<const char *>(ecb->lpbData), have);
  body->resize(total);
  // Example: with a total of 10 and 4 bytes in memory, the first call asks for 6. If it delivers
  // 4, have is 8 and the next call asks for 2. A count of 0 or above what was asked fails the
  // whole read, so the loop cannot spin or run past the string.
  while (have < total) {
    DWORD size = static_cast<DWORD>(total - have);
    if (ecb->ReadClient == nullptr || !ecb->ReadClient(ecb->ConnID, body->data() + have, &size) || size == 0 ||
        size > total - have)
      return false;
    have += size;
  }
  return true;
}

// The first column is both the key handed to SettingValue and the PROPERTY name in the answer;
// ProcessModifyInstance accepts the same names as options. The second column is only the display
// name.
const char *const kOptions[][2] = {
    {"AnonymousAccess", "Anonymous Access"},
    {"LocalAccessEnabled", "Local Access"},
    {"LocalAccessType", "Local Acess Type"},
    {"Logging", "Logging"},
    {"SecurityError", "Security Error Log"},
    {"SecurityInformation", "Security Information"},
    {"IPRestriction", "IP Restricted Logins"},
    {"AdministratorIPExclude", "Administrator IP Exclude"},
    {"OperatorIPExclude", "Operator IP Exclude"},
    {"UserIPExclude", "User IP Exclude"},
    {"AdministratorIPInclude", "Administrator IP Include"},
    {"OperatorIPInclude", "Operator IP Include"},
    {"UserIPInclude", "User IP Include"},
};

// The names in the first column must agree with those that ProcessModifyInstance sends to
// SetPasswordHash, or a value listed here could not be written back as a password.
const char *const kPasswords[][2] = {
    {"administrator", "Administrator Password"},
    {"operator", "Operator Password"},
    {"user", "User Password"},
};

// A null displayValue or description leaves that element out, while the value is written even when
// it is empty.
void Property(WorkingSet *ws, std::string *answer, const char *name, const char *display, const char *displayValue,
              const char *description, const char *value) {
  AppendCimPropertyStart(ws, answer, name);
  AppendCimDisplayName(ws, answer, display);
  if (displayValue != nullptr) AppendCimDisplayValue(ws, answer, displayValue);
  if (description != nullptr) AppendCimDescription(ws, answer, description);
  AppendCimPropertyValue(ws, answer, value);
}

struct Certificate {
  std::string cn;
  std::string escaped;
};

// The trusted certificates' files, read whole after leaving CS_SERVER; an unreadable or
// oversized file is left out.
std::vector<Certificate> ReadCertificates(EXTENSION_CONTROL_BLOCK *ecb) {
  std::vector<Certificate> out;
  WorkingSet *ws = WorkingSetOf(ecb);
  HttpRequest *request = RequestOf(ecb);
  if (ws == nullptr) return out;
  for (const TrustedCertificate &row : TrustListRows(ws)) {
    FILE *file = fopen(row.StoredPath.c_str(), "rb");
    if (file == nullptr) continue;
    // One byte more than the limit is asked for, so an oversized file shows itself: 65536 bytes
    // are accepted, while 65537 mean the file is too large.
    std::string text(kMaxCertificateFile + 1, '\0');
    const size_t got = fread(text.data(), 1, text.size(), file);
    fclose(file);
    if (got == 0 || got > kMaxCertificateFile) continue;
    text.resize(got);
    char *escaped = nullptr;
    // The escaped text is allocated in the request's memory group; the push_back below copies it
    // into a string of its own.
    if (EscapeUrlValue(&escaped, text.c_str(), &ws->MemoryRoot, &request->MemoryGroup, "cim", __LINE__) == nullptr)
      continue;
    out.push_back({row.CN, escaped});
  }
  return out;
}

// Builds the answer as three named instances: passwords, options and trusted certificates. With
// maskPasswords set, the password settings are not even fetched and a row of X stands in for them;
// the rest is the same.
std::string EnumerateAnswer(EXTENSION_CONTROL_BLOCK *ecb, int messageId, const std::vector<Certificate> &certificates,
                            bool maskPasswords) {
  WorkingSet *ws = WorkingSetOf(ecb);
  std::string answer;
  char value[512];
  AppendCimResponseHead(ws, &answer, messageId, "EnumerateInstances");

  AppendCimNamedInstanceStart(ws, &answer);
  AppendCimInstanceStart(ws, &answer, kClass);
  AppendCimDisplayName(ws, &answer, "Settings");
  AppendCimInstanceName(ws, &answer, kClass, "Passwords", "Properties");
  for (const auto &row : kPasswords) {
    // The buffer is shared by all rows, so it is emptied first. A setting that writes nothing then
    // shows as empty instead of repeating the row before.
    value[0] = '\0';
    if (!maskPasswords) TnxKovaCimHooks.SettingValue(ecb, row[0], value);
    Property(ws, &answer, row[0], row[1], "XXXXXXXX", nullptr, maskPasswords ? "XXXXXXXX" : value);
  }
  AppendCimInstanceEnd(ws, &answer);
  AppendCimNamedInstanceEnd(ws, &answer);

  AppendCimNamedInstanceStart(ws, &answer);
  AppendCimInstanceStart(ws, &answer, kClass);
  AppendCimInstanceName(ws, &answer, kClass, "Configuration Options", "Properties");
  for (const auto &row : kOptions) {
    value[0] = '\0';
    TnxKovaCimHooks.SettingValue(ecb, row[0], value);
    Property(ws, &answer, row[0], row[1], nullptr, nullptr, value);
  }
  Property(ws, &answer, "TrustMode", "Trust Mode", nullptr,
           "Selecting TRUSTBYCERT will delete all certificates currently existing on the target machines.",
           TrustModeText(TnxKovaTrustMode.load()));
  // The copy must outlive the call below, which receives a pointer into it.
  const std::string names = TnxKovaCopyZRNameList();
  Property(ws, &answer, "ZRNameList", "TrustByName List", nullptr, nullptr, names.c_str());
  AppendCimInstanceEnd(ws, &answer);
  AppendCimNamedInstanceEnd(ws, &answer);

  AppendCimNamedInstanceStart(ws, &answer);
  AppendCimInstanceStart(ws, &answer, kClass);
  AppendCimInstanceName(ws, &answer, kClass, "Trusted Certificates", "Properties");
  int number = 0;
  for (const Certificate &certificate : certificates) {
    char name[32];
    // The names run ZRCert0, ZRCert1 and so on. ProcessModifyInstance tests only the first six
    // letters, so a list enumerated here can be pushed to another instance whatever its numbers
    // are.
    snprintf(name, sizeof name, "ZRCert%d", number++);
    Property(ws, &answer, name, "Trusted Certificate", certificate.cn.c_str(), nullptr, certificate.escaped.c_str());
  }
  AppendCimInstanceEnd(ws, &answer);
  AppendCimNamedInstanceEnd(ws, &answer);
  AppendCimResponseTail(ws, &answer);
  return answer;
}

// Finds the characters at which the settings writer would begin another option.
bool HasOptionBreak(const char *text) { return strpbrk(text, "&\r\n") != nullptr; }

// A certificate pushed by the peer, decoded and handed over in memory.
bool AddPushedCertificate(WorkingSet *ws, const char *value) {
  if (ws == nullptr) return false;
  std::string pem(value);
  char *end = UnescapeUrlValue(pem.data(), "+");
  if (end == nullptr) return false;
  const size_t length = static_cast<size_t>(end - pem.data());
  return AddTrustedCertificatePem(ws, pem.data(), length, true) == TRUST_ADD_ADDED;
}

}  // namespace

CimProviderHooks TnxKovaCimHooks = kDefaults;

void ResetCimProviderHooks() { TnxKovaCimHooks = kDefaults; }

// Skips the 10 characters of "MESSAGE ID" and two more for the equals sign and the quote, so
// MESSAGE ID="1001" gives 1001, strtol stopping at the closing quote. A missing marker, no digits
// or a number outside int gives 0.
int GetCimMessageId(const char *body, size_t length) {
  if (body == nullptr) return 0;
  std::string text(body, length);
  const size_t at = text.find("MESSAGE ID");
  if (at == std::string::npos || at + 12 > text.size()) return 0;
  const char *start = text.c_str() + at + 12;
  char *end = nullptr;
  // strtol sets errno only on overflow and never clears it, so an old ERANGE would otherwise
  // reject a good number.
  errno = 0;
  const long value = strtol(start, &end, 10);
  if (end == start || errno == ERANGE || value < INT_MIN || value > INT_MAX) return 0;
  return static_cast<int>(value);
}

// The pieces are collected first so that their total length is known for the header. On success
// the response element closes itself and errorCode and description are unused; on failure it
// encloses an ERROR element. The texts are escaped because they stand inside attributes.
void SendCimMethodResponse(EXTENSION_CONTROL_BLOCK *ecb, const char *method, bool success, int messageId,
                           int errorCode, const char *description) {
  char number[16];
  std::vector<std::string> parts;
  parts.emplace_back(
      "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n<CIM CIMVERSION=\"2.0\" DTDVERSION=\"2.0\">\n<MESSAGE ID=\"");
  snprintf(number, sizeof number, "%d", messageId);
  parts.emplace_back(number);
  parts.emplace_back("\" PROTOCOLVERSION=\"1.0\">\n<SIMPLERSP>\n<IMETHODRESPONSE NAME=\"");
  parts.emplace_back(EscapeCimText(method != nullptr ? method : ""));
  if (success) {
    parts.emplace_back("\"/>\n</SIMPLERSP>\n</MESSAGE>\n</CIM>");
  } else {
    parts.emplace_back("\">\n<ERROR CODE=\"");
    snprintf(number, sizeof number, "%d", errorCode);
    parts.emplace_back(number);
    parts.emplace_back("\" DESCRIPTION=\"" + EscapeCimText(description != nullptr ? description : ""));
    parts.emplace_back("\"/>\n</IMETHODRESPONSE>\n</SIMPLERSP>\n</MESSAGE>\n</CIM>");
  }
  size_t length = 0;
  for (const std::string &part : parts) length += part.size();
  SendHeader(ecb, length, method != nullptr ? method : "");
  for (const std::string &part : parts) Write(ecb, part);
}

void ProcessEnumerateInstances(EXTENSION_CONTROL_BLOCK *ecb, int messageId) {
  // The files are read once, so the answer and its masked debug copy list the same certificates.
  const std::vector<Certificate> certificates = ReadCertificates(ecb);
  const std::string answer = EnumerateAnswer(ecb, messageId, certificates, false);
  SendHeader(ecb, answer.size(), "EnumerateInstances");
  // The stored hashes stay out of the debug file.
  if (DebugCategory(kCimDebug))
    DebugOutput("ProcessEnumerateInstances: cimxmldata=%s.\n", EnumerateAnswer(ecb, messageId, certificates, true).c_str());
  Write(ecb, answer);
}

// Applies the properties of one instance in document order. Returns 0 when there is no PROPERTY
// element and 1 otherwise, even if single properties were skipped or a certificate was refused;
// those cases appear only in the logs.
int ProcessModifyInstance(EXTENSION_CONTROL_BLOCK *ecb, DOM_Node *instance, int messageId) {
  DOM_NodeList *properties = DOM_Element_getElementsByTagName(instance, "PROPERTY");
  if (properties == nullptr) {
    SendCimMethodResponse(ecb, "ModifyInstance", false, messageId, 1, "Error processing ModifyInstance request");
    DebugEventLog(EVENT_SECURITY_ERROR, 1, "Invalid HTTP Server Group Configuration request \n(ZR MsgID=%d).\n",
                  messageId);
    return 0;
  }
  // The peer is answered before anything is applied, so this success says only that properties
  // were found. The pause that follows lasts five seconds, as the hook counts in milliseconds.
  SendCimMethodResponse(ecb, "ModifyInstance", true, messageId, 0, "");
  TnxKovaCimHooks.Sleep(5000);

  WorkingSet *ws = WorkingSetOf(ecb);
  bool trustChanged = false, firstCertificate = true;
  for (int i = 0; i < properties->length; ++i) {
    DOM_Node *property = DOM_NodeList_item(properties, i);
    const char *name = DOM_Element_getAttribute(property, "NAME");
    if (name == nullptr) continue;
    const char *value = GetValueChildNodeString(property);
    if (value == nullptr) value = "";
    // Only these exact lower-case names are taken as accounts whose value is a password hash;
    // other spellings are caught by the next test.
    const bool user = strcmp(name, "administrator") == 0 || strcmp(name, "operator") == 0 || strcmp(name, "user") == 0;
    if (!user && (strcasecmp(name, "administrator") == 0 || strcasecmp(name, "operator") == 0 ||
                  strcasecmp(name, "user") == 0)) {
      // Applied as an option it would put a password hash into a shared ini file.
      if (DebugCategory(kCimDebug)) DebugOutput("ProcessModifyInstance: property %s skipped\n", name);
      continue;
    }
    // Switching to trust by certificate empties the list. The property is not finished here: it
    // goes on to the option branch below, which sets the mode itself.
    if (strcmp(name, "TrustMode") == 0 && strncmp(value, "TrustByCert", 11) == 0 && ws != nullptr) {
      RemoveAllTrustedCertificates(ws);
      trustChanged = true;
    }
    if (user) {
      TnxKovaCimHooks.SetPasswordHash(ecb, name, value);
    } else if (strncasecmp(name, "ZRCert", 6) != 0) {
      // The settings writer splits its text at '&', CR and LF: such a property would
      // apply a second option.
      if (HasOptionBreak(name) || HasOptionBreak(value) || strchr(name, '=') != nullptr) {
        if (DebugCategory(kCimDebug)) DebugOutput("ProcessModifyInstance: property %.256s skipped\n", name);
        continue;
      }
      char text[520];
      // Name and value are each cut at 256 characters: 256 + 1 + 256 and the final zero make 514
      // bytes, which fit the buffer.
      snprintf(text, sizeof text, "%.256s=%.256s", name, value);
      TnxKovaCimHooks.SetObjectWorkingSet(ecb, text);
    } else {
      // The first certificate of an instance replaces the old list and later ones add to it.
      // Emptying the list for each would leave only the last. An instance without certificates
      // does not reach this point.
      if (firstCertificate && ws != nullptr) RemoveAllTrustedCertificates(ws);
      firstCertificate = false;
      trustChanged = true;
      if (AddPushedCertificate(ws, value))
        DebugEventLog(EVENT_SECURITY_INFORMATION, 0, "Certificate successfully added to the Trusted Certificates List.\n");
      else
        DebugEventLog(EVENT_SECURITY_ERROR, 1, "Unable to add certificate to the Trusted Certificates List.\n");
    }
  }
  // Removed certificates must stop being trusted for HTTPS now, not at the next rebuild.
  if (trustChanged && ws != nullptr) InitializeClientSSLContext(ws);
  DebugEventLog(EVENT_SECURITY_INFORMATION, 0,
                "HTTP Server Group Configuration task processed successfully \n(ZR MsgID=%d).\n", messageId);
  return 1;
}

// Returns 0 when the body cannot be read, is not valid XML or names no method, and otherwise the
// parser's result. The value therefore tells whether the request was understood, not whether it
// was carried out.
DWORD ProcessProxyCimomRequest(EXTENSION_CONTROL_BLOCK *ecb) {
  std::string body;
  if (ecb == nullptr || !ReadBody(ecb, &body)) {
    if (DebugCategory(kCimDebug)) DebugOutput("ProcessProxyCimomRequest: ERROR- invalid lpbData\n");
    return 0;
  }
  const int messageId = GetCimMessageId(body.data(), body.size());
  // The deleter destroys the document on every return path. The node lists and names below are
  // obtained from it and are used only while it exists.
  std::unique_ptr<DOM_Document, void (*)(DOM_Document *)> document(
      DOM_Implementation_createDocument(nullptr, nullptr, nullptr),
      [](DOM_Document *d) { DOM_Document_destroyNode(d, d); });
  const int valid = document ? DOM_DocumentLS_load(document.get(), body.data(), body.size()) : 0;
  DOM_NodeList *methods = nullptr;
  const char *method = nullptr;
  if (valid) {
    methods = DOM_Document_getElementsByTagName(document.get(), "METHODCALL");
    // The second tag name is tried only when the first lookup returns null.
    if (methods == nullptr) methods = DOM_Document_getElementsByTagName(document.get(), "IMETHODCALL");
    method = DOM_Element_getAttribute(DOM_NodeList_item(methods, 0), "NAME");
  }
  if (!valid || method == nullptr) {
    if (DebugCategory(kCimDebug))
      DebugOutput("ProcessProxyCimomRequest: ERROR- valid=%d sName=%s\n", valid, method ? method : "(null)");
    return 0;
  }
  // The check comes before any method runs, so another caller reads and changes nothing. No answer
  // is written here, and the return value is the same as for a handled request.
  if (!TnxKovaCimHooks.IsAdministrator(ecb)) return static_cast<DWORD>(valid);
  if (strcasecmp(method, "EnumerateInstances") == 0) {
    ProcessEnumerateInstances(ecb, messageId);
  } else if (strcasecmp(method, "ModifyInstance") == 0) {
    DOM_NodeList *instances = DOM_Document_getElementsByTagName(document.get(), "INSTANCE");
    for (int m = 0; m < methods->length; ++m) {
      for (int i = 0; instances != nullptr && i < instances->length; ++i) {
        DOM_Node *instance = DOM_NodeList_item(instances, i);
        const char *className = DOM_Element_getAttribute(instance, "CLASSNAME");
        // Instances of another class, or without a class name, are passed over without an answer.
        if (className != nullptr && strcmp(className, kClass) == 0) ProcessModifyInstance(ecb, instance, messageId);
      }
    }
  } else if (strcasecmp(method, "ApplyToAll") == 0) {
    SendCimMethodResponse(ecb, "ApplyToAll", true, messageId, 0, "");
  }
  return static_cast<DWORD>(valid);
}
