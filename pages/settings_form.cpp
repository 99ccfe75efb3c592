// The settings form: the walk over the fields of a form text, who may change what,
// and the registration of the management server that sent the form.
#include "pages/settings_form.h"

#include <netdb.h>
#include <strings.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "foundation/foundation.h"
#include "pages/form_data.h"
#include "pages/management_servers.h"
#include "server/config_file.h"
#include "server/extension_registry.h"
#include "server/http_request.h"
#include "server/mapping_hooks.h"
#include "server/pool_strings.h"
#include "server/same_origin.h"
#include "server/server_hooks.h"
#include "server/settings_steps.h"
#include "server/url_text.h"
#include "server/working_set.h"

namespace {

// Applies a form text to the running server field by field. SetObjectWorkingSet settles the
// caller's rights, then runs Walk, Register and SaveOptions of one FormWalk in that order: Walk
// applies fields and collects the sender's address, port and host name, Register needs these
// together, and SaveOptions acts on the mark that Option left. Walk holds CS_SERVER around each
// Field, and handlers step out of it through Unlocked for calls with locks of their own. Work that
// cannot run under the named form lock is left as bits in DeferredSettingsSteps.
constexpr char kLabel[] = "file";
constexpr size_t kLoginPageSize = 260;
// The longest client text a debug line shows.
constexpr size_t kLogTextMax = 63;

// Client text for a debug line: control bytes as '?', cut at 63 characters.
std::string LogText(std::string_view text) {
  std::string out(text.substr(0, kLogTextMax));
  for (char &c : out) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) c = '?';
  }
  return out;
}

unsigned long WorkingSetNumber(const WorkingSet *ws) {
  return static_cast<unsigned long>(reinterpret_cast<uintptr_t>(ws));
}

// The length is compared first because a view has no NUL to stop the comparison: "Port" against
// "Port=" is refused without reading past the field.
bool StartsNoCase(std::string_view field, std::string_view name) {
  return field.size() >= name.size() && strncasecmp(field.data(), name.data(), name.size()) == 0;
}

// A decimal number of digits only, without sign, within [low, high].
bool ParseUnsigned(std::string_view text, long low, long high, long *value) {
  // The length is bounded before any arithmetic. Ten digits are enough for 2147483648, the largest
  // limit ParseSigned passes, and keep the sum at 9999999999 or less, which a 64-bit long holds.
  if (text.empty() || text.size() > 10) return false;
  long v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  // On each failure *value keeps what the caller had put there.
  if (v < low || v > high) return false;
  *value = v;
  return true;
}

// An optionally negative decimal number that fits 32 bits.
bool ParseSigned(std::string_view text, int64_t *value) {
  const bool negative = !text.empty() && text.front() == '-';
  if (negative) text.remove_prefix(1);
  long magnitude = 0;
  // The negative side reaches one further, as in 32-bit two's complement: "-2147483648" is taken
  // and "2147483648" refused. Just one sign is removed, so "--5" fails on its second '-'.
  if (!ParseUnsigned(text, 0, negative ? 2147483648L : 2147483647L, &magnitude)) return false;
  *value = negative ? -static_cast<int64_t>(magnitude) : magnitude;
  return true;
}

// Four numbers 0-255 separated by '.', the whole text; network byte order.
bool ParseOctets(std::string_view text, uint32_t *address) {
  unsigned char octets[4];
  for (int i = 0; i < 4; ++i) {
    // The first three numbers need a '.' behind them and the fourth takes all that is left. So
    // "1.2.3" fails for want of a third dot, and "1.2.3.4.5" fails because "4.5" is not all
    // digits.
    const size_t dot = i < 3 ? text.find('.') : text.size();
    if (dot == std::string_view::npos) return false;
    long value = 0;
    // At most three digits per number: "001" is read as 1, while "0001" is refused although its
    // value would fit.
    if (!ParseUnsigned(text.substr(0, dot), 0, 255, &value) || dot > 3) return false;
    octets[i] = static_cast<unsigned char>(value);
    text.remove_prefix(i < 3 ? dot + 1 : dot);
  }
  memcpy(address, octets, 4);
  return true;
}

// The index of address among the host addresses, or -1; CS_SERVER is held.
int HostAddressIndex(const WorkingSet *ws, uint32_t address) {
  const hostent *host = ws->HostEntity;
  // Only 4-byte addresses can be compared with a uint32_t, and address 0 counts as no address, so
  // it finds no index.
  if (address == 0 || host == nullptr || host->h_length != 4 || host->h_addr_list == nullptr) return -1;
  // The walk ends at AddressCount or at the list's null entry, whichever comes first, so a count
  // larger than the list does no harm.
  for (int i = 0; i < ws->AddressCount && host->h_addr_list[i] != nullptr; ++i) {
    uint32_t value;
    // The list holds char pointers; copying the bytes avoids an unaligned read through a cast
    // pointer.
    memcpy(&value, host->h_addr_list[i], 4);
    if (value == address) return i;
  }
  return -1;
}

// Bytes from 0x7F up are refused too. An empty text passes, so a caller for whom empty is not
// acceptable has to test that itself, as DeviceId does.
bool Printable(std::string_view text, bool blanks) {
  for (char c : text) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u < (blanks ? 0x20 : 0x21) || u > 0x7E) return false;
  }
  return true;
}

// The state of one walk over a form text.
struct FormWalk {
  EXTENSION_CONTROL_BLOCK *ecb;
  HttpRequest *request;
  WorkingSet *ws;
  bool mayChange;  // an administrator's same-origin POST
  // Either 1 or HSE_STATUS_AUTHORIZATION. It must not become 0, because a stored SettingsResult of
  // 0 means that the request's form has not been applied yet.
  int result = 1;
  bool loginPageNamed = false;
  // -1 stands for no usable host address, and a port of 0 for no port; Register does nothing while
  // either is left so.
  int chosenAddress = -1;
  int port = 0;
  char hostName[64] = {0};
  bool deviceChanged = false;
  bool optionsChanged = false;

  void Refused(std::string_view name) {
    DebugOutput("SetObjectWorkingSet[%08lX]: %s ignored (an administrator's same-origin POST only)\n",
                WorkingSetNumber(ws), LogText(name).c_str());
  }

  // Leaves CS_SERVER around a call that takes locks of its own.
  template <typename Call>
  auto Unlocked(Call call) {
    // Other threads can change guarded values while the call runs, so nothing read from the
    // working set before it may be relied on afterwards. The answer is held in a variable, so the
    // call has to return a value, not void.
    OSEndCriticalSection(CS_SERVER, kLabel, __LINE__);
    auto answer = call();
    OSCriticalSection(CS_SERVER, kLabel, __LINE__);
    return answer;
  }

  void LoginRequired(bool required) {
    if (required)
      ws->Flags |= OPTION_ANONYMOUS_ACCESS_OFF;
    else
      ws->Flags &= ~static_cast<uint32_t>(OPTION_ANONYMOUS_ACCESS_OFF);
    // Both answers name the login page, but only "yes" also asks the caller to send it, through
    // the result below.
    loginPageNamed = true;
    if (!required) return;
    result = HSE_STATUS_AUTHORIZATION;
    // CS_TOKENS comes before CS_NAMEDFORM: under the named form the step waits for
    // the end of the form step.
    if (request->HoldsNamedFormLock)
      request->DeferredSettingsSteps |= SETTINGS_STEP_LOGIN_IN_PROGRESS;
    else
      Unlocked([&] { return TnxKovaServerHooks.SetLoginInProgress(request); });
  }

  void RedirectUrl(std::string_view value) {
    std::string text(value);
    // Decoding runs twice to undo double encoding, for example "%252F" to "%2F" to "/". It works
    // in place and leaves the string's size as it was, hence the resize to the new NUL, and then
    // to the length the filter returns.
    UnescapeUrlValue(text.data(), nullptr);
    UnescapeUrlValue(text.data(), nullptr);
    text.resize(strlen(text.c_str()));
    text.resize(FilterUrlCharacters(text.data(), URL_FILTER_PATH));
    SetPoolString(&request->RedirectUrl, text.c_str(), &ws->MemoryRoot, &request->MemoryGroup, kLabel,
                  __LINE__);
  }

  void RedirectQueryString(std::string_view value) {
    const std::string text(value);
    AppendQueryValue(&request->RedirectQueryString, text.c_str(), &ws->MemoryRoot, &request->MemoryGroup,
                     kLabel, __LINE__);
    // The append may leave the pointer null, so it is tested before the stored text is filtered in
    // place.
    if (request->RedirectQueryString != nullptr)
      FilterUrlCharacters(request->RedirectQueryString, URL_FILTER_QUERY);
  }

  void DeviceId(std::string_view value) {
    // Management servers name the device once; only printable text is taken.
    if (value.empty() || !Printable(value, true)) {
      DebugOutput("SetObjectWorkingSet[%08lX]: DeviceId '%s' ignored\n", WorkingSetNumber(ws),
                  LogText(value).c_str());
      return;
    }
    // One byte less than the array, so that the last byte stays NUL after the copy.
    value = value.substr(0, sizeof ws->DeviceId - 1);
    const size_t current = strnlen(ws->DeviceId, sizeof ws->DeviceId);
    const bool changed =
        current != value.size() || strncasecmp(ws->DeviceId, value.data(), value.size()) != 0;
    // An id that differs in upper and lower case alone is no change, so it causes no save and no
    // broadcast. When it does change, the whole array is cleared first, or the tail of a longer
    // old id would remain.
    if (changed) {
      memset(ws->DeviceId, 0, sizeof ws->DeviceId);
      memcpy(ws->DeviceId, value.data(), value.size());
      deviceChanged = true;
    }
    DebugOutput("SetObjectWorkingSet[%08lX]: DeviceId '%s'%s\n", WorkingSetNumber(ws), LogText(value).c_str(),
                changed ? " new" : "");
  }

  void IpAddress(std::string_view value) {
    uint32_t address = 0;
    if (!ParseOctets(value, &address)) {
      DebugOutput("SetObjectWorkingSet[%08lX]: ipAddress '%s' ignored\n", WorkingSetNumber(ws),
                  LogText(value).c_str());
      return;
    }
    // A well-formed address that is not one of this host's gives -1, which also undoes the choice
    // of an earlier IPAddress field in the same form.
    chosenAddress = HostAddressIndex(ws, address);
    DebugOutput("SetObjectWorkingSet[%08lX]: ipAddress '%08X' useAdapter %d\n", WorkingSetNumber(ws),
                static_cast<unsigned>(address), chosenAddress);
  }

  void Port(std::string_view value) {
    long number = 0;
    // 0 is refused, since it is the mark for no port in Register.
    if (!ParseUnsigned(value, 1, 65535, &number)) {
      DebugOutput("SetObjectWorkingSet[%08lX]: port '%s' ignored\n", WorkingSetNumber(ws),
                  LogText(value).c_str());
      return;
    }
    port = static_cast<int>(number);
    DebugOutput("SetObjectWorkingSet[%08lX]: port %d\n", WorkingSetNumber(ws), port);
  }

  void HostName(std::string_view value) {
    // The name reaches debug lines and pages: printable, without blanks.
    if (!Printable(value, false)) {
      DebugOutput("SetObjectWorkingSet[%08lX]: HostName '%s' ignored\n", WorkingSetNumber(ws),
                  LogText(value).c_str());
      return;
    }
    // At most 63 characters are kept, so the cleared array still ends in a NUL for the debug line
    // and for Register.
    value = value.substr(0, sizeof hostName - 1);
    memset(hostName, 0, sizeof hostName);
    memcpy(hostName, value.data(), value.size());
    DebugOutput("SetObjectWorkingSet[%08lX]: HostName '%s'\n", WorkingSetNumber(ws), hostName);
  }

  // "Server:<index>:<address>:<port>=<value>".
  void Server(std::string_view field) {
    std::string_view rest = field.substr(7);
    int64_t numbers[3] = {0, 0, 0};
    for (int i = 0; i < 3; ++i) {
      // Each round takes the text up to its separator and drops both. "Server:2:-1:8080=x" gives
      // 2, -1 and 8080 and leaves "x" as the value.
      const size_t end = rest.find(i < 2 ? ':' : '=');
      if (end == std::string_view::npos || !ParseSigned(rest.substr(0, end), &numbers[i])) {
        DebugOutput("SetObjectWorkingSet[%08lX]: server '%s' ignored\n", WorkingSetNumber(ws),
                    LogText(field).c_str());
        return;
      }
      rest.remove_prefix(end + 1);
    }
    const std::string value(rest);
    if (!IsRegistrationValue(value.c_str()) || numbers[2] < 0 || numbers[2] > 65535) {
      DebugOutput("SetObjectWorkingSet[%08lX]: server '%s' ignored\n", WorkingSetNumber(ws),
                  LogText(field).c_str());
      return;
    }
    // The address travels as a signed decimal, so one with its top bit set arrives negative: -1
    // becomes FFFFFFFF.
    const uint32_t address = static_cast<uint32_t>(static_cast<int32_t>(numbers[1]));
    const int serverPort = static_cast<int>(numbers[2]);
    // An index outside the host addresses does nothing there.
    const int index = numbers[0] < 0 || numbers[0] > 0x7FFFFFFF ? -1 : static_cast<int>(numbers[0]);
    Unlocked([&] { return ModifyManagementServer(ws, index, address, serverPort, value.c_str()); });
    DebugOutput("SetObjectWorkingSet[%08lX]: serverAddress '%08X' serverPort %d %s\n", WorkingSetNumber(ws),
                static_cast<unsigned>(address), serverPort, value.c_str());
  }

  // Any other field: a user option.
  void Option(std::string_view field) {
    // Without '=' the whole field is the name and the value is empty.
    const size_t equals = field.find('=');
    const std::string name(field.substr(0, equals));
    const std::string value(equals == std::string_view::npos ? std::string_view() : field.substr(equals + 1));
    if (!mayChange) {
      Refused(name);
      return;
    }
    // Only names the options know go on: nothing else reaches the ini files.
    if (!TnxKovaServerHooks.IsKnownOptionKey(name.c_str())) {
      DebugOutput("SetObjectWorkingSet[%08lX]: unknown option '%s' dropped\n", WorkingSetNumber(ws),
                  LogText(name).c_str());
      return;
    }
    Unlocked([&] { return TnxKovaServerHooks.ConfigureUserOptions(ws, name.c_str(), value.c_str()); });
    // Set whatever the hook answered, so a known option leads to a save even if its value changed
    // nothing.
    optionsChanged = true;
  }

  // One field, with CS_SERVER held.
  void Field(std::string_view field) {
    // Only "yes" and "no" are taken here. A field such as "LoginRequired=other" matches no branch
    // of this chain and is handled as an option name.
    if (StartsNoCase(field, "LoginRequired=yes") || StartsNoCase(field, "LoginRequired=no")) {
      if (mayChange)
        LoginRequired(StartsNoCase(field, "LoginRequired=yes"));
      else
        Refused("LoginRequired");
    } else if (StartsNoCase(field, "Login=yes")) {
      result = HSE_STATUS_AUTHORIZATION;
    } else if (StartsNoCase(field, "RedirectUrl=")) {
      RedirectUrl(field.substr(12));
    } else if (StartsNoCase(field, "RedirectQueryString=")) {
      RedirectQueryString(field.substr(20));
    } else if (StartsNoCase(field, "DeviceId=") &&
               strncmp(ws->DeviceId, ws->SystemName, sizeof ws->DeviceId) == 0) {
      // Reached while the device id still equals the system name, that is, before an id was given.
      // After that a "DeviceId=" field falls through to Option, which asks for mayChange.
      DeviceId(field.substr(9));
    } else if (StartsNoCase(field, "IPAddress=")) {
      IpAddress(field.substr(10));
    } else if (StartsNoCase(field, "Port=")) {
      Port(field.substr(5));
    } else if (StartsNoCase(field, "Certificate=")) {
      DebugOutput("SetObjectWorkingSet[%08lX]: Certificate '%s'\n", WorkingSetNumber(ws),
                  LogText(field.substr(12)).c_str());
    } else if (StartsNoCase(field, "HostName=")) {
      HostName(field.substr(9));
    } else if (StartsNoCase(field, "Server:")) {
      if (mayChange)
        Server(field);
      else
        Refused("Server:");
    } else {
      Option(field);
    }
  }

  void Walk(std::string_view text) {
    while (!text.empty()) {
      const size_t amp = text.find('&');
      std::string_view field = text.substr(0, amp);
      // What follows a CR or LF is dropped up to the next '&': "a=1\r\nb=2&c=3" yields "a=1" and
      // "c=3".
      field = field.substr(0, field.find_first_of("\r\n"));
      if (!field.empty()) {
        // The lock is taken anew for each field, so other threads can get in between two fields of
        // a long form.
        OSCriticalSection(CS_SERVER, kLabel, __LINE__);
        Field(field);
        OSEndCriticalSection(CS_SERVER, kLabel, __LINE__);
      }
      if (amp == std::string_view::npos) break;
      text.remove_prefix(amp + 1);
    }
  }

  // The management server that sent the form, once every field was read.
  void Register() {
    // Register runs after the walk because the address, port and host name may come in any order
    // in the form.
    if (chosenAddress < 0 || port == 0 || !IsHostNameSet(ws, hostName, request->ClientAddress, port)) return;
    // A new device id is written to the configuration before the server is added and told about
    // it.
    if (deviceChanged) {
      OSCriticalSection(CS_SERVER, kLabel, __LINE__);
      TnxKovaUpdateConfiguration(ws, 0);
      OSEndCriticalSection(CS_SERVER, kLabel, __LINE__);
    }
    const int added =
        TnxKovaAddManagementServer(ws, chosenAddress, hostName, request->ClientAddress, port, 1);
    // A server that was known already, with an unchanged device id, causes no broadcast.
    if (!added && !deviceChanged) return;
    TnxKovaServerHooks.BroadcastAndNotifyServer(ws, chosenAddress, 1);
    if (!deviceChanged) return;
    // The chosen address was served above; a new device id concerns the other host addresses as
    // well, so they follow here.
    for (int i = 0; i < ws->AddressCount; ++i)
      if (i != chosenAddress) TnxKovaServerHooks.BroadcastAndNotifyServer(ws, i, 1);
  }

  void SaveOptions() {
    if (!optionsChanged) return;
    // The save asks the other instances to reload: under the named form it waits for
    // the end of the form step.
    request->DeferredSettingsSteps |= SETTINGS_STEP_SAVE_OPTIONS;
    // Under the named form lock the bit just stays set for the end of the form step; otherwise the
    // deferred steps run at once.
    if (!request->HoldsNamedFormLock) TnxKovaRunDeferredSettingsSteps(request);
  }
};

void NameLoginPage(HttpRequest *request, char *loginPage) {
  const KOVAIsapiReference *extension = request->Extension;
  const char *base = extension != nullptr ? extension->UrlBase : "";
  // The sizeof is not evaluated, so a null extension is not read; the base is then empty and the
  // text is "/tnxlogin.htm".
  snprintf(loginPage, kLoginPageSize, "%.*s/tnxlogin.htm",
           static_cast<int>(strnlen(base, sizeof extension->UrlBase)), base);
}

}  // namespace

int SetObjectWorkingSet(EXTENSION_CONTROL_BLOCK *ecb, const char *formData, char *loginPage) {
  if (loginPage != nullptr) loginPage[0] = '\0';
  HttpRequest *request = ecb != nullptr ? static_cast<HttpRequest *>(ecb->ConnID) : nullptr;
  if (request == nullptr || request->WorkingSet == nullptr || formData == nullptr) return 1;

  // The request's own form text is applied once, whoever asks first.
  const bool own = formData == GetFormData(ecb);
  if (own && request->SettingsResult != 0) {
    if (loginPage != nullptr && request->SettingsLoginPage) NameLoginPage(request, loginPage);
    return request->SettingsResult;
  }

  // Decided once, before the walk and outside CS_SERVER.
  const bool mayChange = TnxKovaMappingHooks.IsAdministrator(request) && IsSameOriginPost(request);
  FormWalk walk{ecb, request, request->WorkingSet, mayChange};
  walk.Walk(formData);
  walk.Register();
  walk.SaveOptions();

  if (walk.loginPageNamed && loginPage != nullptr) NameLoginPage(request, loginPage);
  if (own) {
    // Stored after all steps are done, together with the login-page mark, so that a later call can
    // give the same answer and name the same page.
    request->SettingsResult = walk.result;
    request->SettingsLoginPage = walk.loginPageNamed ? 1 : 0;
  }
  return walk.result;
}
