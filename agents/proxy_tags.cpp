// The tag routes of the built-in extension "/": an extension's translation of a key
// (TranslateTag) and a look-up in the tag tables that extensions export (LookupTag).
#include <cstring>
#include <string>

#include "agents/proxy_extension.h"
#include "foundation/foundation.h"
#include "pages/form_data.h"
#include "pages/page_search.h"
#include "server/extension_registry.h"
#include "server/server_hooks.h"

namespace {

constexpr const char *kLabel = "proxy";

void SendEmptyResponse(ProxyCall &call) { TnxKovaServerHooks.SendResponsePage(call.ecb, nullptr, ""); }

const char *FormOf(ProxyCall &call) {
  const char *form = GetFormData(call.ecb);
  return form ? form : "";
}

// A key that would end the tag it is put into, or start another, is refused.
bool RefusedTagKey(ProxyCall &call, const char *key) {
  if (strpbrk(key, "<>\r\n") == nullptr) return false;
  call.ecb->dwHttpStatusCode = 400;
  SendEmptyResponse(call);
  return true;
}

bool RefusedLongKey(ProxyCall &call, const char *key) {
  if (strlen(key) < 512) return false;
  call.ecb->dwHttpStatusCode = 500;
  SendEmptyResponse(call);
  return true;
}

}  // namespace

DWORD TranslateTag(ProxyCall &call) {
  call.work[0] = '\0';
  const char *name = call.path + strlen("/Proxy/TranslateTag");
  const std::string key = FormOf(call);
  if (RefusedTagKey(call, key.c_str())) return HSE_STATUS_SUCCESS;
  int port = 0, found = 0;
  KOVAIsapiReference *local = TnxKovaIsLocalExtension(call.request, name, &port, &found);
  if (local == nullptr) {
    // Another instance's extension is its owner's to translate; forwarding is not
    // served yet, so nothing is written.
    return HSE_STATUS_SUCCESS;
  }
  OSCriticalSection(CS_SERVER, kLabel, __LINE__);
  DropIsapiReference(local);
  OSEndCriticalSection(CS_SERVER, kLabel, __LINE__);
  if (RefusedLongKey(call, key.c_str())) return HSE_STATUS_SUCCESS;
  const std::string closing = key.substr(0, key.find('='));
  const std::string text = "<!=" + std::string(name) + "/" + key + "><!/" + closing + ">";
  TnxKovaServerHooks.SendFormPage(call.ecb, nullptr, text.c_str());
  return HSE_STATUS_SUCCESS;
}

// Exported tag tables are not kept yet: the look-up finds no table and writes nothing.
DWORD LookupTag(ProxyCall &call) {
  call.work[0] = '\0';
  const std::string key = FormOf(call);
  RefusedTagKey(call, key.c_str());
  return HSE_STATUS_SUCCESS;
}
