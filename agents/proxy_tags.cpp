// The tag routes of the built-in extension "/": an extension's translation of a key
// (TranslateTag) and a look-up in the tag tables that extensions export (LookupTag),
// and KOVAExportHtmlTags, with which an extension publishes such a table.
#include <cstring>
#include <string>

#include "agents/proxy_extension.h"
#include "foundation/foundation.h"
#include "pages/exported_tag_tables.h"
#include "pages/page_search.h"
#include "server/extension_registry.h"
#include "server/http_request.h"
#include "server/server_hooks.h"
#include "server/working_set.h"
#include "services/http_client.h"
#include "tnxkova/tags.h"

namespace {

constexpr const char *kLabel = "proxy";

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

// The start of both tag routes: the extension's name follows the route in the path, the key
// is the form data. The extension of this instance, or null when the call is answered
// already: a refused key, or another instance's extension, which is its owner's to answer
// (the request goes there as it stands; an owner without a port, or one that does not
// answer, gets nothing).
KOVAIsapiReference *LocalTagExtension(ProxyCall &call, const char *route, const char **name,
                                      std::string *key) {
  call.work[0] = '\0';
  *name = call.path + strlen(route);
  *key = FormOf(call);
  if (RefusedTagKey(call, key->c_str())) return nullptr;
  int port = 0, found = 0;
  KOVAIsapiReference *local = TnxKovaIsLocalExtension(call.request, *name, &port, &found);
  if (local == nullptr && found && port != 0) {
    ForwardingStep(call, TnxKovaClientConnect(call.ws, nullptr, 0, static_cast<uint16_t>(port), 0, 0));
  }
  return local;
}

}  // namespace

DWORD TranslateTag(ProxyCall &call) {
  const char *name = nullptr;
  std::string key;
  KOVAIsapiReference *local = LocalTagExtension(call, "/Proxy/TranslateTag", &name, &key);
  if (local == nullptr) return HSE_STATUS_SUCCESS;
  OSCriticalSection(CS_SERVER, kLabel, __LINE__);
  DropIsapiReference(local);
  OSEndCriticalSection(CS_SERVER, kLabel, __LINE__);
  if (RefusedLongKey(call, key.c_str())) return HSE_STATUS_SUCCESS;
  const std::string closing = key.substr(0, key.find('='));
  const std::string text = "<!=" + std::string(name) + "/" + key + "><!/" + closing + ">";
  TnxKovaServerHooks.SendFormPage(call.ecb, nullptr, text.c_str());
  return HSE_STATUS_SUCCESS;
}

DWORD LookupTag(ProxyCall &call) {
  const char *name = nullptr;
  std::string key;
  KOVAIsapiReference *local = LocalTagExtension(call, "/Proxy/LookupTag", &name, &key);
  if (local == nullptr) return HSE_STATUS_SUCCESS;
  // The hold keeps the rows while the page is rendered after the lock is left, even
  // when a new export of the name replaces the table meanwhile.
  OSCriticalSection(CS_SERVER, kLabel, __LINE__);
  DropIsapiReference(local);
  ExportedTagTable *table = FindExportedTagTable(call.ws, name);
  HoldExportedTagTable(table);
  OSEndCriticalSection(CS_SERVER, kLabel, __LINE__);
  if (table == nullptr) return HSE_STATUS_SUCCESS;
  if (!RefusedLongKey(call, key.c_str())) {
    const std::string text = "<!." + std::string(name) + "/" + key + ">";
    void *rows = const_cast<TagTableEntry *>(table->Rows);
    TnxKovaServerHooks.SendFormPage(call.ecb, rows, text.c_str());
    // The page is done; the request must not point at rows that the drop may free.
    if (call.request != nullptr && call.request->FormArguments == rows) call.request->FormArguments = nullptr;
  }
  OSCriticalSection(CS_SERVER, kLabel, __LINE__);
  DropExportedTagTable(table);
  OSEndCriticalSection(CS_SERVER, kLabel, __LINE__);
  return HSE_STATUS_SUCCESS;
}

int KOVAExportHtmlTags(WorkingSet *ws, const char *name, const TagTableEntry *rows) {
  if (ws == nullptr || name == nullptr) return 1;
  int result = 0;
  int tagged = 0;
  OSCriticalSection(CS_SERVER, kLabel, __LINE__);
  for (const TagTableEntry *row = rows; row != nullptr && !EndsTagTable(*row); ++row) {
    ++tagged;
    // A row without a handler is left out of the copy, so no page can call it.
    if (row->Handler == nullptr) result = 10;
  }
  if (tagged > 0) {
    RemoveExportedTagTables(ws, name);
    if (AppendExportedTagTable(ws, name, rows) != 0) result = 1;
  }
  OSEndCriticalSection(CS_SERVER, kLabel, __LINE__);
  return result;
}
