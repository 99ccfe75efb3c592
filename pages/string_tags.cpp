// String and function tags: one value of the instance, the request, the requesting
// user or the security settings each, or a change of the response being built; the
// tag's help paragraph for the stamp -1. Texts that CS_SERVER guards are copied under
// it and printed after; values of higher layers come as copies through the hooks.
#include "pages/string_tags.h"

#include <openssl/crypto.h>
#include <strings.h>

#include <cctype>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "foundation/foundation.h"
#include "foundation/text_escape.h"
#include "pages/form_data.h"
#include "pages/security_settings.h"
#include "server/extension_registry.h"
#include "server/http_request.h"
#include "server/mapping_hooks.h"
#include "server/option_values.h"
#include "server/pool_strings.h"
#include "server/response_text.h"
#include "server/server_hooks.h"
#include "server/url_text.h"
#include "server/working_set.h"

#ifndef KOVA_COPYRIGHT_NOTICE
// Supplies the page tags. A tag finds its HttpRequest through the control block's ConnID and
// returns quietly if the request or the print callback it needs is missing; one that takes an
// argument reads it through Argument. Simple values end in PrintValue, PrintNumber or
// PrintBoolean, which choose between help and value. What is printed becomes part of a page that
// is read again as a template, so text from outside goes through an escaper such as
// WithoutTagStart, EscapeHtmlText or NameListValue, chosen by the place where it lands.
#define KOVA_COPYRIGHT_NOTICE "Copyright TnxKOVA"
#endif

const char kCopyrightNotice[] = KOVA_COPYRIGHT_NOTICE;

namespace {

HttpRequest *RequestOf(EXTENSION_CONTROL_BLOCK *ecb) {
  return ecb != nullptr ? static_cast<HttpRequest *>(ecb->ConnID) : nullptr;
}

// The tag's argument: the text after '=' of the tag that runs, or NULL.
const char *Argument(EXTENSION_CONTROL_BLOCK *ecb) {
  // FormValue belongs to the tag that is running, so the pointer is to be used within the tag and
  // not kept.
  HttpRequest *request = RequestOf(ecb);
  return request != nullptr ? request->FormValue : nullptr;
}

// The option table must end in a null pointer, which stops the loop. The surrounding page has a
// <pre> open in help mode: it is closed for the list and opened again after it.
void PrintOptionHelp(EXTENSION_CONTROL_BLOCK *ecb, TagPrint print, const char *tag, const char *const *options) {
  print(ecb, "</pre>&lt;!.%s=[options]&gt; where [options] are;\r\n<ul>\r\n", tag);
  for (const char *const *option = options; *option != nullptr; ++option) print(ecb, "<li>%s\r\n", *option);
  print(ecb, "%s", "</ul>\r\n<pre>");
}

std::string Copied(const char *text) { return text != nullptr ? text : ""; }

// This table feeds the help text alone; the names that work are those compared in
// StringWorkingSet, so a new option has to be added in both places.
constexpr const char *kWorkingSetOptions[] = {"Proxy", "WBEMPort", "HTTPServerVersion", "ConfigurationBase",
                                              "ExtensionBase", "DefaultLanguage", nullptr};
constexpr const char *kHttpRequestOptions[] = {"UserId", "UserGroup", "Url", "StatusCode",
                                               "StatusPhrase", "Response", nullptr};

}  // namespace

int StringSystemName(EXTENSION_CONTROL_BLOCK *ecb, TagPrint print, int stamp) {
  HttpRequest *request = RequestOf(ecb);
  if (request == nullptr || print == nullptr) return 1;
  if (stamp == -1) {
    print(ecb, "%s", "</pre> Returns the system name.<pre>");
    return 1;
  }
  OSCriticalSection(CS_SERVER, "file", __LINE__);
  // The name is a fixed-size array; its length is bounded by the array in case no NUL is found.
  std::string name(request->WorkingSet->SystemName, strnlen(request->WorkingSet->SystemName, sizeof request->WorkingSet->SystemName));
  OSEndCriticalSection(CS_SERVER, "file", __LINE__);
  print(ecb, "%s", name.c_str());
  return 1;
}

// The stamp is ignored, so help mode prints the notice itself.
int StringCopyrightNotice(EXTENSION_CONTROL_BLOCK *ecb, TagPrint print, int) {
  if (print != nullptr) print(ecb, "%s", kCopyrightNotice);
  return 1;
}

int StringWorkingSet(EXTENSION_CONTROL_BLOCK *ecb, TagPrint print, int stamp) {
  HttpRequest *request = RequestOf(ecb);
  if (request == nullptr || print == nullptr) return 1;
  // A tag without an argument is treated like help mode and prints the list of options.
  const char *option = stamp == -1 ? nullptr : Argument(ecb);
  if (option == nullptr) {
    PrintOptionHelp(ecb, print, "StringWorkingSet", kWorkingSetOptions);
    return 1;
  }
  WorkingSet *ws = request->WorkingSet;
  std::string text;
  bool found = true;
  OSCriticalSection(CS_SERVER, "file", __LINE__);
  if (strcmp(option, "Proxy") == 0) {
    text = Copied(ws->ClientProxy);
  } else if (strcmp(option, "WBEMPort") == 0) {
    text = std::to_string(ws->WBEMPort);
  } else if (strcmp(option, "HTTPServerVersion") == 0) {
    // Versions 2, 1 and 7 give "2.1.7", with " (Pre-Release)" behind it while FinalRelease is 0.
    text = std::to_string(ws->MajorVersion) + "." + std::to_string(ws->MinorVersion) + "." +
           std::to_string(ws->BuildVersion) + (ws->FinalRelease == 0 ? " (Pre-Release)" : "");
  } else if (strcmp(option, "ConfigurationBase") == 0) {
    // Without startup parameters the text stays empty and nothing is printed.
    if (ws->Parameters != nullptr) text.assign(ws->Parameters->WBEMDirectory, strnlen(ws->Parameters->WBEMDirectory, sizeof ws->Parameters->WBEMDirectory));
  } else if (strcmp(option, "ExtensionBase") == 0) {
    if (ws->Parameters != nullptr) text.assign(ws->Parameters->ExtensionBase, strnlen(ws->Parameters->ExtensionBase, sizeof ws->Parameters->ExtensionBase));
  } else if (strcmp(option, "DefaultLanguage") == 0) {
    text = Copied(ws->DefaultLanguage);
  } else {
    found = false;
  }
  OSEndCriticalSection(CS_SERVER, "file", __LINE__);
  if (found && !text.empty()) print(ecb, "%s", text.c_str());
  return 1;
}

int StringHttpRequest(EXTENSION_CONTROL_BLOCK *ecb, TagPrint print, int stamp) {
  HttpRequest *request = RequestOf(ecb);
  if (request == nullptr || print == nullptr) return 1;
  const char *option = stamp == -1 ? nullptr : Argument(ecb);
  if (option == nullptr) {
    PrintOptionHelp(ecb, print, "StringHttpRequest", kHttpRequestOptions);
    return 1;
  }
  if (strcmp(option, "UserId") == 0) {
    // At least four hexadecimal digits: an id of 26 prints as "001A".
    print(ecb, "%04X", request->UserId);
  } else if (strcmp(option, "UserGroup") == 0) {
    print(ecb, "%s", std::string(request->UserGroup, strnlen(request->UserGroup, sizeof request->UserGroup)).c_str());
  } else if (strcmp(option, "Url") == 0) {
    // The URL came from the client: escaped, so that the page read again finds no tag
    // and the browser no markup in it.
    print(ecb, "%s", EscapeHtmlText(request->FullUri != nullptr ? request->FullUri : "").c_str());
  } else if (strcmp(option, "StatusCode") == 0) {
    print(ecb, "%3d", request->StatusCode);
  } else if (strcmp(option, "StatusPhrase") == 0) {
    // GetHttpStatusText gets this buffer to work in, so it must have kStatusTextSize bytes and
    // live until the print is done.
    char phrase[kStatusTextSize];
    print(ecb, "%s", GetHttpStatusText(request->StatusCode, phrase));
  } else if (strcmp(option, "Response") == 0) {
    if (request->ResponseText != nullptr) print(ecb, "%s", request->ResponseText);
  }
  return 1;
}

namespace {

constexpr const char kLabel[] = "string_tags";

int PrintHelp(EXTENSION_CONTROL_BLOCK *ecb, TagPrint print, const char *help) {
  print(ecb, "%s", help);
  return 1;
}

// Text from the client printed into the page: the page is read again as a template,
// so no '<' of it may stay.
std::string WithoutTagStart(const char *text) {
  // Other markup characters stay as they are, unlike with EscapeHtmlText: "a<b&c" becomes
  // "a&lt;b&c". A null text gives "".
  std::string out;
  for (const char *c = text != nullptr ? text : ""; *c != '\0'; ++c) {
    if (*c == '<')
      out += "&lt;";
    else
      out += *c;
  }
  return out;
}

// A value tag: its text in value mode, its help paragraph for the stamp -1.
int PrintValue(EXTENSION_CONTROL_BLOCK *ecb, TagPrint print, int stamp, const char *help, const std::string &value) {
  // The caller has built the value before the stamp is looked at, so building it must be harmless
  // in help mode too. An empty value prints nothing.
  if (stamp == -1) return PrintHelp(ecb, print, help);
  if (!value.empty()) print(ecb, "%s", value.c_str());
  return 1;
}

int PrintNumber(EXTENSION_CONTROL_BLOCK *ecb, TagPrint print, int stamp, const char *help, int value) {
  // Unlike an empty text, the number 0 is printed.
  if (stamp == -1) return PrintHelp(ecb, print, help);
  print(ecb, "%d", value);
  return 1;
}

int PrintBoolean(EXTENSION_CONTROL_BLOCK *ecb, TagPrint print, int stamp, const char *help, bool value) {
  if (stamp == -1) return PrintHelp(ecb, print, help);
  print(ecb, "%s", value ? "true" : "false");
  return 1;
}

bool StartsWith(const char *text, const char *prefix) { return strncmp(text, prefix, strlen(prefix)) == 0; }
bool StartsWithNoCase(const char *text, const char *prefix) { return strncasecmp(text, prefix, strlen(prefix)) == 0; }

// Copies both texts at once, so the tags do not depend on how long the hook's pointers stay valid.
// Either output may be null when the caller wants just the other one.
void SessionUser(HttpRequest *request, std::string *user, std::string *group) {
  const char *name = "";
  const char *its = "";
  TnxKovaServerHooks.SessionUserAndGroup(request, &name, &its);
  if (user != nullptr) *user = name != nullptr ? name : "";
  if (group != nullptr) *group = its != nullptr ? its : "";
}

int PrintIpRangeTag(EXTENSION_CONTROL_BLOCK *ecb, TagPrint print, int stamp, int role, bool include) {
  HttpRequest *request = RequestOf(ecb);
  if (request == nullptr || print == nullptr) return 1;
  if (stamp == -1) return PrintHelp(ecb, print, "</pre> Returns the IP range list.<pre>");
  // The full list with ';' between the entries; the 255-character limit and the ',' of
  // FormatIpRangeText do not apply to these tags.
  const std::string text = FormatIpRangeList(CopyIpRangePairs(request->WorkingSet, role, include));
  print(ecb, "%s", text.c_str());
  return 1;
}

// The value between the quotes StringZRNameList writes: no character that could end
// the quotes or start markup, in a script or in an attribute.
std::string NameListValue(const char *text) {
  std::string out;
  for (const char *c = text; *c != '\0'; ++c) {
    const unsigned char u = static_cast<unsigned char>(*c);
    // The characters are dropped, not replaced, because one escape would not suit both a script
    // and an attribute: "a\"b<c" becomes "abc". Bytes above 0x7F stay.
    if (u < 0x20 || u == 0x7F || strchr("\"'\\<>&", *c) != nullptr) continue;
    out += *c;
  }
  return out;
}

constexpr const char *kIsapiEcbOptions[] = {"lpszMethod",   "lpszQueryString", "lpszPathInfo",    "lpszPathTranslated",
                                            "cbTotalBytes", "cbAvailable",     "lpszContentType", "lpbData",
                                            nullptr};

// Backslashes become slashes, so "C:\\pages\\a" reads "C:/pages/a" whichever separator the path
// came with; null gives "".
std::string SlashPath(const char *text) {
  std::string out = text != nullptr ? text : "";
  for (char &c : out) {
    if (c == '\\') c = '/';
  }
  return out;
}

void PrintDumpLine(EXTENSION_CONTROL_BLOCK *ecb, TagPrint print, unsigned offset, const std::string &hex,
                   const std::string &characters) {
  // 48 is 16 bytes at three characters each ("4F "). The padding keeps the character column in
  // place on a shorter last line.
  print(ecb, "%08X: %-48s- %-16s\r\n", offset, hex.c_str(), characters.c_str());
}

// The first cbAvailable bytes of lpbData, 16 per line; the offset stands for the
// line's place, since an address fits neither the field nor a page.
void PrintDataDump(EXTENSION_CONTROL_BLOCK *ecb, TagPrint print) {
  const DWORD count = ecb->cbAvailable;
  print(ecb, "lpbData (%d cbAvailable bytes)\r\n", static_cast<int>(count));
  std::string hex, characters;
  unsigned lineStart = 0;
  for (DWORD i = 0; i < count; ++i) {
    // cbAvailable alone decides how many bytes are shown; without a data pointer each of them
    // appears as FF.
    const unsigned char byte = ecb->lpbData != nullptr ? ecb->lpbData[i] : 0xFF;
    if (i != 0 && i % 16 == 0) {
      PrintDumpLine(ecb, print, lineStart, hex, characters);
      hex.clear();
      characters.clear();
      lineStart = i;
    }
    char piece[4];
    snprintf(piece, sizeof piece, "%02X ", byte);
    hex += piece;
    // The dump goes into the page too, so a '<' among the characters is escaped as in
    // WithoutTagStart, and bytes outside the printable ASCII range show as '.'.
    if (byte == '<')
      characters += "&lt;";
    else
      characters += (byte >= 0x20 && byte < 0x7F) ? static_cast<char>(byte) : '.';
  }
  if (!hex.empty()) PrintDumpLine(ecb, print, lineStart, hex, characters);
}

// Decodes a copy twice ('+' stays), then filters it: the request's own texts are
// used again after the tag.
std::string DecodedTwice(const char *text) {
  // The vector includes the NUL because the decoder works in place on a C string. The text must
  // not be null; the callers test that first.
  std::vector<char> copy(text, text + strlen(text) + 1);
  UnescapeUrlValue(copy.data(), "");
  UnescapeUrlValue(copy.data(), "");
  // Building the string from the pointer stops at the new NUL and leaves out the rest of the
  // longer undecoded text. The callers pass their final text through Filtered before printing.
  return std::string(copy.data());
}

std::string Filtered(std::string text, int flag) {
  std::vector<char> copy(text.begin(), text.end());
  // The filter needs a terminated, writable buffer. The result is again read up to its NUL, since
  // filtering may have shortened it.
  copy.push_back('\0');
  FilterUrlCharacters(copy.data(), flag);
  return std::string(copy.data());
}

struct TrustRow {
  std::string Path;
  std::string Cn;
};

// The context is the vector that StringZRTrustList passes to the hook. The row holds copies, so it
// can be used after the hook has returned.
void CollectTrustRow(void *context, const char *path, const char *cn) {
  static_cast<std::vector<TrustRow> *>(context)->push_back({path != nullptr ? path : "", cn != nullptr ? cn : ""});
}

// The escaped text is allocated by EscapeUrlValue and owned here: it is copied and then freed, and
// a failed allocation gives "".
std::string UrlValue(HttpRequest *request, const std::string &text) {
  char *escaped = nullptr;
  EscapeUrlValue(&escaped, text.c_str(), &request->WorkingSet->MemoryRoot, &request->MemoryGroup, kLabel, __LINE__);
  std::string out = escaped != nullptr ? escaped : "";
  if (escaped != nullptr) TnxKovaFreeMemory(escaped, kLabel, __LINE__);
  return out;
}

}  // namespace

int StringUserCookie(EXTENSION_CONTROL_BLOCK *ecb, TagPrint print, int stamp) {
  HttpRequest *request = RequestOf(ecb);
  if (request == nullptr || print == nullptr) return 1;
  return PrintValue(ecb, print, stamp, "</pre> Returns the cookie received with a request.<pre>",
                    WithoutTagStart(request->Cookie));
}

// The help mode is handled before the hook is asked, so the 256-byte buffer is filled for a real
// value alone.
int StringSessionKey(EXTENSION_CONTROL_BLOCK *ecb, TagPrint print, int stamp) {
  HttpRequest *request = RequestOf(ecb);
  if (request == nullptr || print == nullptr) return 1;
  if (stamp == -1) return PrintHelp(ecb, print, "</pre> Returns the session key associated with a request.<pre>");
  char cookie[256] = "";
  TnxKovaServerHooks.SessionCookie(request, cookie, sizeof cookie);
  if (cookie[0] != '\0') print(ecb, "%s", cookie);
  return 1;
}

int StringResponseCookie(EXTENSION_CONTROL_BLOCK *ecb, TagPrint print, int stamp) {
  HttpRequest *request = RequestOf(ecb);
  if (request == nullptr || print == nullptr) return 1;
  return PrintValue(ecb, print, stamp, "</pre> Returns the cookie to be returned with a request.<pre>",
                    Copied(request->SetCookie));
}

int StringZRNameList(EXTENSION_CONTROL_BLOCK *ecb, TagPrint print, int stamp) {
  HttpRequest *request = RequestOf(ecb);
  if (request == nullptr || print == nullptr) return 1;
  if (stamp == -1) return PrintHelp(ecb, print, "</pre>Returns the management server Name List.<pre>");
  char list[4096] = "";
  TnxKovaServerHooks.CopyZRNameList(list, sizeof list);
  // The quotes and the blanks around them are printed even for an empty list, so a script that has
  // the tag as a value stays well formed.
  print(ecb, " \"%s\" ", NameListValue(list).c_str());
  return 1;
}

int StringIsapiAlias(EXTENSION_CONTROL_BLOCK *ecb, TagPrint print, int stamp) {
  HttpRequest *request = RequestOf(ecb);
  if (request == nullptr || print == nullptr) return 1;
  std::string name;
  // Help mode needs no name, so it skips the lock; without an extension the name stays empty and
  // nothing is printed.
  if (stamp != -1 && request->Extension != nullptr) {
    OSCriticalSection(CS_SERVER, kLabel, __LINE__);
    name.assign(request->Extension->Name, strnlen(request->Extension->Name, sizeof request->Extension->Name));
    OSEndCriticalSection(CS_SERVER, kLabel, __LINE__);
  }
  return PrintValue(ecb, print, stamp, "</pre> Returns the extension name.<pre>", name);
}

int StringUserAccountName(EXTENSION_CONTROL_BLOCK *ecb, TagPrint print, int stamp) {
  HttpRequest *request = RequestOf(ecb);
  if (request == nullptr || print == nullptr) return 1;
  std::string user;
  SessionUser(request, &user, nullptr);
  // The account name is escaped as HTML, since it may hold markup characters and is placed in the
  // page as text.
  return PrintValue(ecb, print, stamp, "</pre> Returns the account name.<pre>", EscapeHtmlText(user));
}

int StringUserAccountGroup(EXTENSION_CONTROL_BLOCK *ecb, TagPrint print, int stamp) {
  HttpRequest *request = RequestOf(ecb);
  if (request == nullptr || print == nullptr) return 1;
  std::string group;
  SessionUser(request, nullptr, &group);
  return PrintValue(ecb, print, stamp, "</pre> Returns the account group.<pre>", EscapeHtmlText(group));
}

int StringOpenSSLVersion(EXTENSION_CONTROL_BLOCK *ecb, TagPrint print, int stamp) {
  // The value does not depend on a request, so only the print callback is checked.
  if (print == nullptr) return 1;
  return PrintValue(ecb, print, stamp, "</pre> Returns the OpenSSL version.<pre>", OpenSSL_version(OPENSSL_VERSION));
}

int StringUserExpirationDays(EXTENSION_CONTROL_BLOCK *ecb, TagPrint print, int stamp) {
  if (print == nullptr) return 1;
  return PrintNumber(ecb, print, stamp, "</pre>Returns the expiration duration in days for user information.<pre>",
                     TnxKovaOptionValues.UserExpirationDays.load());
}

int StringKeyExpirationMins(EXTENSION_CONTROL_BLOCK *ecb, TagPrint print, int stamp) {
  if (print == nullptr) return 1;
  // The hook is an argument of the call and therefore runs in help mode as well, where its answer
  // is not used.
  return PrintNumber(ecb, print, stamp,
                     "</pre>Returns the  expiration duration in mins for the STE and Single Login key.<pre>",
                     TnxKovaServerHooks.KeyExpirationMins());
}

int StringReleaseFreeMemoryMinutes(EXTENSION_CONTROL_BLOCK *ecb, TagPrint print, int stamp) {
  if (print == nullptr) return 1;
  return PrintNumber(ecb, print, stamp,
                     "</pre>Returns the interval for releasing free memory pools back to the operating system.<pre>",
                     TnxKovaOptionValues.ReleaseFreeMemoryMinutes.load());
}

int StringDiscoveryInterval(EXTENSION_CONTROL_BLOCK *ecb, TagPrint print, int stamp) {
  HttpRequest *request = RequestOf(ecb);
  if (request == nullptr || print == nullptr) return 1;
  if (stamp == -1) return PrintHelp(ecb, print, "</pre>Returns the broadcast interval for Auto Discovery.<pre>");
  WorkingSet *ws = request->WorkingSet;
  bool present = false;
  int interval = 0;
  OSCriticalSection(CS_SERVER, kLabel, __LINE__);
  // The interval of the first host address is the one shown. Without a table or an address nothing
  // is printed, which differs from an interval of 0.
  if (ws->DiscoveryInterval != nullptr && ws->AddressCount > 0) {
    present = true;
    interval = ws->DiscoveryInterval[0];
  }
  OSEndCriticalSection(CS_SERVER, kLabel, __LINE__);
  if (present) print(ecb, "%d", interval);
  return 1;
}

int StringLocalAccess(EXTENSION_CONTROL_BLOCK *ecb, TagPrint print, int stamp) {
  HttpRequest *request = RequestOf(ecb);
  if (request == nullptr || print == nullptr) return 1;
  // The stamp is tested first so that help mode does not call the hook. PeerFlags must also be 0,
  // or the answer is "false".
  const bool local = stamp != -1 && TnxKovaServerHooks.IsLocalAdministrator(request) && request->PeerFlags == 0;
  return PrintBoolean(ecb, print, stamp,
                      "</pre>Returns the whether local administrator access is 'true' or 'false'.<pre>", local);
}

int StringAnonymousOn(EXTENSION_CONTROL_BLOCK *ecb, TagPrint print, int stamp) {
  HttpRequest *request = RequestOf(ecb);
  if (request == nullptr || print == nullptr) return 1;
  // The bit says that anonymous access is off, so the test is turned round: a clear bit prints
  // "true".
  const bool on = (request->WorkingSet->Flags.load() & OPTION_ANONYMOUS_ACCESS_OFF) == 0;
  return PrintBoolean(ecb, print, stamp,
                      "</pre>Returns the whether anonymous access is enabled as  'true' or 'false'.<pre>", on);
}

int StringLocalOn(EXTENSION_CONTROL_BLOCK *ecb, TagPrint print, int stamp) {
  HttpRequest *request = RequestOf(ecb);
  if (request == nullptr || print == nullptr) return 1;
  WorkingSet *ws = request->WorkingSet;
  // Three things must hold together: the option is enabled, the working set's port is the WBEM
  // port, and the client is local. The local-client hook comes last and is asked only when the
  // cheaper tests passed.
  const bool on = stamp != -1 && (ws->Flags.load() & OPTION_LOCAL_ACCESS_ENABLED) != 0 &&
                  WorkingSetPort(ws) == ws->WBEMPort && TnxKovaMappingHooks.IsLocalClient(request);
  return PrintBoolean(ecb, print, stamp,
                      "</pre>Returns the whether local administrator access is 'true' or 'false'.<pre>", on);
}

int StringAdminPasswordExists(EXTENSION_CONTROL_BLOCK *ecb, TagPrint print, int) {
  HttpRequest *request = RequestOf(ecb);
  if (request == nullptr || print == nullptr) return 1;
  // Prints whether the hash is set and nothing of the hash itself; the stamp is ignored, so there
  // is no help paragraph.
  print(ecb, "%s", TnxKovaServerHooks.AdministratorHashSet(request->WorkingSet) ? "true" : "false");
  return 1;
}

// This tag and the five below differ just in role and list kind; the checks, the help and the
// output are in PrintIpRangeTag.
int StringAdminExclude(EXTENSION_CONTROL_BLOCK *ecb, TagPrint print, int stamp) {
  return PrintIpRangeTag(ecb, print, stamp, IP_ROLE_ADMINISTRATOR, false);
}
int StringOperatorExclude(EXTENSION_CONTROL_BLOCK *ecb, TagPrint print, int stamp) {
  return PrintIpRangeTag(ecb, print, stamp, IP_ROLE_OPERATOR, false);
}
int StringUserExclude(EXTENSION_CONTROL_BLOCK *ecb, TagPrint print, int stamp) {
  return PrintIpRangeTag(ecb, print, stamp, IP_ROLE_USER, false);
}
int StringAdminInclude(EXTENSION_CONTROL_BLOCK *ecb, TagPrint print, int stamp) {
  return PrintIpRangeTag(ecb, print, stamp, IP_ROLE_ADMINISTRATOR, true);
}
int StringOperatorInclude(EXTENSION_CONTROL_BLOCK *ecb, TagPrint print, int stamp) {
  return PrintIpRangeTag(ecb, print, stamp, IP_ROLE_OPERATOR, true);
}
int StringUserInclude(EXTENSION_CONTROL_BLOCK *ecb, TagPrint print, int stamp) {
  return PrintIpRangeTag(ecb, print, stamp, IP_ROLE_USER, true);
}

int StringChecked(EXTENSION_CONTROL_BLOCK *ecb, TagPrint print, int stamp) {
  HttpRequest *request = RequestOf(ecb);
  if (request == nullptr || print == nullptr) return 1;
  const char *flag = stamp == -1 ? nullptr : Argument(ecb);
  if (flag == nullptr) {
    return PrintHelp(ecb, print,
                     "</pre>&lt;!.StringChecked=[flag]&gt;<br>Returns whether the internal flag specified is "
                     "'checked' or not.<pre>");
  }
  WorkingSet *ws = request->WorkingSet;
  // Both fields are read under one hold of the lock, so they belong to the same moment. The flags
  // are loaded on their own and need no lock.
  OSCriticalSection(CS_SERVER, kLabel, __LINE__);
  const bool proxySet = ws->ClientProxySet != 0;
  const bool restricted = ws->IPRestriction != 0;
  OSEndCriticalSection(CS_SERVER, kLabel, __LINE__);
  const uint32_t flags = ws->Flags.load();
  bool on = false;
  if (strlen(flag) == 14 && strcasecmp(flag, "ClientProxySet") == 0) {
    on = proxySet;
  } else if (StartsWith(flag, "TrustBy")) {
    char mode[64] = "";
    TnxKovaServerHooks.CopyTrustMode(mode, sizeof mode);
    on = strcasecmp(flag, mode) == 0;
  } else if (StartsWith(flag, "IPRestriction")) {
    on = restricted;
  } else if (StartsWithNoCase(flag, "LocalAnonymous")) {
    on = (flags & OPTION_LOCAL_ACCESS_ANONYMOUS) != 0;
  } else if (StartsWithNoCase(flag, "LocalAdministrator")) {
    on = (flags & OPTION_LOCAL_ACCESS_ANONYMOUS) == 0;
  } else {
    // Other flags are asked of the hook by name, and an answer other than 1 leaves the box
    // unchecked.
    on = TnxKovaServerHooks.FlagOptionState(ws, flag) == 1;
  }
  // The word is meant to stand inside an input element, where its mere presence checks the box; so
  // the off state prints nothing, not "false".
  if (on) print(ecb, "%s", "checked");
  return 1;
}

int StringCheckSecurity(EXTENSION_CONTROL_BLOCK *ecb, TagPrint print, int stamp) {
  HttpRequest *request = RequestOf(ecb);
  if (request == nullptr || print == nullptr) return 1;
  if (stamp == -1) {
    return PrintHelp(ecb, print,
                     "</pre>&lt;!.StringCheckSecurity=[property]&gt;where [property] is one of the valid security "
                     "properties defined when the ISAPI extension was registered.<pre>");
  }
  const char *property = Argument(ecb);
  if (property == nullptr || ecb->ServerSupportFunction == nullptr) return 1;
  // Starts at 0, so if the call leaves the answer untouched the tag prints "NoPropertyFound".
  DWORD answer = 0;
  // The interface takes a pointer to non-const data, hence the cast; the property text itself is
  // still the request's argument.
  ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_CHECK_SECURITY, const_cast<char *>(property), nullptr, &answer);
  const char *text = nullptr;
  // The top bit marks a property that was found, and the low two bits add read (1) and write (2):
  // 0x80000003 is both, 0x80000000 neither. Other values print nothing.
  switch (answer) {
    case 0x80000003: text = "ReadWrite"; break;
    case 0x80000001: text = "ReadOnly"; break;
    case 0x80000002: text = "WriteOnly"; break;
    case 0x80000000: text = "NoAccess"; break;
    case 0: text = "NoPropertyFound"; break;
    default: break;
  }
  if (text != nullptr) print(ecb, "%s", text);
  return 1;
}

int StringIsapiECB(EXTENSION_CONTROL_BLOCK *ecb, TagPrint print, int stamp) {
  HttpRequest *request = RequestOf(ecb);
  if (request == nullptr || print == nullptr) return 1;
  const char *option = stamp == -1 ? nullptr : Argument(ecb);
  if (option == nullptr) {
    PrintOptionHelp(ecb, print, "StringIsapiECB", kIsapiEcbOptions);
    return 1;
  }
  // Every text of the block came from the client: no '<' of it reaches the page.
  if (strcmp(option, "lpszMethod") == 0) {
    print(ecb, "%s", WithoutTagStart(ecb->lpszMethod).c_str());
  } else if (strcmp(option, "lpszQueryString") == 0) {
    print(ecb, "%s", WithoutTagStart(ecb->lpszQueryString).c_str());
  } else if (strcmp(option, "lpszPathInfo") == 0) {
    // Slashes are turned first and '<' is replaced after. The temporary strings live until the
    // print call has ended, so their c_str pointers stay valid for it.
    print(ecb, "%s", WithoutTagStart(SlashPath(ecb->lpszPathInfo).c_str()).c_str());
  } else if (strcmp(option, "lpszPathTranslated") == 0) {
    print(ecb, "%s", WithoutTagStart(SlashPath(ecb->lpszPathTranslated).c_str()).c_str());
  } else if (strcmp(option, "cbTotalBytes") == 0) {
    // The counts are unsigned in the block and are converted to match "%d".
    print(ecb, "%d", static_cast<int>(ecb->cbTotalBytes));
  } else if (strcmp(option, "cbAvailable") == 0) {
    print(ecb, "%d", static_cast<int>(ecb->cbAvailable));
  } else if (strcmp(option, "lpszContentType") == 0) {
    print(ecb, "%s", WithoutTagStart(ecb->lpszContentType).c_str());
  } else if (strcmp(option, "lpbData") == 0) {
    PrintDataDump(ecb, print);
  }
  return 1;
}

int FunctionAddHeader(EXTENSION_CONTROL_BLOCK *ecb, TagPrint print, int stamp) {
  HttpRequest *request = RequestOf(ecb);
  if (request == nullptr) return 1;
  if (stamp == -1) {
    if (print != nullptr)
      print(ecb, "%s",
            "</pre>&lt;!.FunctionAddHeader=[header]&gt; Insert the specified header into the HTTP response header "
            "stream.<pre>");
    return 1;
  }
  const char *line = Argument(ecb);
  // Nothing is printed in value mode, yet the header is added only when a print callback was
  // given.
  if (line == nullptr || print == nullptr) return 1;
  // One whole header line, split at its ':' as the extensions' header call does; a
  // line break in it would start another header.
  if (strpbrk(line, "\r\n") != nullptr) return 1;
  TnxKovaAddHeaderToTable(request->Socket, &request->WorkingSet->MemoryRoot, &request->MemoryGroup,
                          &request->ExtraHeaders, nullptr, line);
  return 1;
}

int FunctionContentType(EXTENSION_CONTROL_BLOCK *ecb, TagPrint print, int stamp) {
  HttpRequest *request = RequestOf(ecb);
  if (request == nullptr || print == nullptr) return 1;
  const char *type = stamp == -1 ? nullptr : Argument(ecb);
  if (type == nullptr) {
    return PrintHelp(ecb, print,
                     "</pre>&lt;!.FunctionContentType=[mime type]&gt; This tag will modify the mime type for the "
                     "content being returned in the HTTP response.<pre>");
  }
  // The type ends up in a response header, so a line break would split it just as in
  // FunctionAddHeader; the old type then stays.
  if (strpbrk(type, "\r\n") != nullptr) return 1;
  // Stores the type in the request's memory group, so it outlives the argument text, which belongs
  // to the running tag.
  SetPoolString(&request->ContentType, type, &request->WorkingSet->MemoryRoot, &request->MemoryGroup, kLabel,
                __LINE__);
  return 1;
}

int StringRedirectUrl(EXTENSION_CONTROL_BLOCK *ecb, TagPrint print, int stamp) {
  HttpRequest *request = RequestOf(ecb);
  if (request == nullptr || print == nullptr) return 1;
  if (stamp == -1) {
    return PrintHelp(ecb, print,
                     "</pre>Returns the redirect URL information if the request has been redirected via an HTTP "
                     "status redirection.<pre>");
  }
  // A request that was not redirected falls back to its own full URL.
  const char *source = request->RedirectUrl != nullptr ? request->RedirectUrl : request->FullUri;
  if (source == nullptr) return 1;
  while (*source == '/') ++source;
  // Decoding comes before filtering, so the filter sees the characters that the encoding had
  // hidden.
  std::string text = Filtered(DecodedTwice(source), URL_FILTER_PATH);
  // Decoding can bring back leading separators ("%2F%2Fhost"): a page that redirects
  // to the text must stay on this site.
  size_t skip = 0;
  while (skip < text.size() && (text[skip] == '/' || text[skip] == '\\')) ++skip;
  // The separators are skipped after the filter, in case removing a character puts one in front.
  // The printed text therefore begins with neither '/' nor '\\', and a page that needs a leading
  // slash has to write it.
  print(ecb, "%s", text.c_str() + skip);
  return 1;
}

int StringRedirectQueryString(EXTENSION_CONTROL_BLOCK *ecb, TagPrint print, int stamp) {
  HttpRequest *request = RequestOf(ecb);
  if (request == nullptr || print == nullptr) return 1;
  if (stamp == -1) {
    return PrintHelp(ecb, print,
                     "</pre>Returns the redirect URL query information if the request has been redirected via an "
                     "HTTP status redirection.<pre>");
  }
  std::string text;
  if (request->RedirectQueryString != nullptr) {
    // A stored redirect query takes precedence over the request's own text, and it is decoded
    // without being encoded again.
    text = DecodedTwice(request->RedirectQueryString);
  } else if (request->Request != nullptr) {
    char *encoded = nullptr;
    const std::string decoded = DecodedTwice(request->Request);
    // Starts from a null pointer, so the result holds this value alone. It is decoded first, or
    // text that arrived encoded would be encoded a second time.
    AppendQueryValue(&encoded, decoded.c_str(), &request->WorkingSet->MemoryRoot, &request->MemoryGroup, kLabel,
                     __LINE__);
    if (encoded == nullptr) return 1;
    text = encoded;
    // The buffer is freed once its text has been copied; the null case has already returned above.
    TnxKovaFreeMemory(encoded, kLabel, __LINE__);
  } else {
    return 1;
  }
  print(ecb, "%s", Filtered(text, URL_FILTER_QUERY).c_str());
  return 1;
}

int StringZRTrustList(EXTENSION_CONTROL_BLOCK *ecb, TagPrint print, int stamp) {
  HttpRequest *request = RequestOf(ecb);
  // Here the return value tells whether a table was printed: 0 for a missing request, for help and
  // for an empty list, 1 after the table.
  if (request == nullptr || print == nullptr) return 0;
  if (stamp == -1) {
    print(ecb, "%s", "</pre> Returns the management server trust list.<pre>");
    return 0;
  }
  std::vector<TrustRow> rows;
  // The rows are collected first and printed after the hook has returned, so printing does not run
  // inside its walk, and an empty list can leave out the heading too.
  TnxKovaServerHooks.ForEachTrustListRow(request->WorkingSet, CollectTrustRow, &rows);
  if (rows.empty()) return 0;
  std::string user;
  SessionUser(request, &user, nullptr);
  // Decides the layout of the rows: an administrator gets the certificate path and the links,
  // others the name alone.
  const bool administrator = strcasecmp(user.c_str(), "administrator") == 0;
  print(ecb, "%s", "<font size=2 face=Arial><i><u>Trusted Certificates List:</u></i><table>");
  for (const TrustRow &row : rows) {
    const std::string cn = EscapeHtmlText(row.Cn);
    if (administrator) {
      const std::string path = EscapeHtmlText(row.Path);
      // Two layers, innermost first: the path is escaped for the query string and then for the
      // HTML attribute around it. The browser undoes them in the opposite order.
      const std::string link = EscapeHtmlText(UrlValue(request, row.Path));
      // The name stands in a script string inside an attribute. The browser decodes the HTML first
      // and then runs the script, so the script escape must be applied first; the other way round,
      // a quote in the name would come back and end the string.
      const std::string confirmCn = EscapeHtmlText(EscapeScriptString(row.Cn));
      // The five arguments follow the order of the %s marks: title, shown name, view link, remove
      // link, confirmation. A literal '%' added to this format must be written as "%%".
      print(ecb,
            "<tr><td>&#160&#160&#160&#160&#160&#160&#160&#160&#160&#160&#160&#160</td><td><font size=2 "
            "face=Arial><b title=\"%s\">%s</b></td><td><font size=2 face=Arial>&#160&#160<A "
            "HREF='proxy/ZRCert.htm?ViewCertFile=%s'>View Cert</A></td><td><font size=2 face=Arial>&#160<A "
            "HREF='proxy/ZRCert.htm?RemoveCertFile=%s'onclick=\"return confirm('Remove %s from the Trusted "
            "Certificates List?')\">Remove Cert</A></font></td></tr>",
            path.c_str(), cn.c_str(), link.c_str(), link.c_str(), confirmCn.c_str());
    } else {
      print(ecb, "<tr><td>&#160&#160&#160&#160&#160&#160&#160 %s&#160</td></tr>", cn.c_str());
    }
  }
  print(ecb, "%s", "</font></table>");
  return 1;
}

int StringWebHelpParams(EXTENSION_CONTROL_BLOCK *ecb, TagPrint print, int stamp) {
  HttpRequest *request = RequestOf(ecb);
  if (request == nullptr || print == nullptr) return 1;
  if (stamp == -1) return PrintHelp(ecb, print, "</pre> Returns the system name.<pre>");
  // The three files are looked up separately, since each has its own parameter and may be missing
  // without the others.
  const bool contents = HomePageFileExists(request, "tnxhelp.hhc");
  const bool index = HomePageFileExists(request, "tnxhelp.hhk");
  const bool search = HomePageFileExists(request, "tnxhelp.hhs");
  std::string text;
  // The first file present, in the order contents, index, search, names the opening tab. With just
  // index and search present, the tab is Index and both IndexFile and SearchFile follow.
  if (contents)
    text += "<PARAM name=CurrentTab value=Contents>";
  else if (index)
    text += "<PARAM name=CurrentTab value=Index>";
  else if (search)
    text += "<PARAM name=CurrentTab value=Search>";
  if (contents) text += "<PARAM name=ContentsFile value=/tnxhelp.hhc>";
  if (index) text += "<PARAM name=IndexFile value=/tnxhelp.hhk>";
  if (search) text += "<PARAM name=SearchFile value=/tnxhelp.hhs>";
  // The resource file is named when at least one help file exists; with none of them the printed
  // text is empty.
  if (contents || index || search) text += "<PARAM name=ResourceFile value=webhelp.res>";
  print(ecb, "%s", text.c_str());
  return 1;
}
