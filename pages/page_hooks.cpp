// The page engine's entries in the server's hook tables, and the registrar that adds
// their installer to the list the first start-up runs.
#include "pages/pages.h"

#include "pages/file_name_stack.h"
#include "pages/form_data.h"
#include "pages/managed_file.h"
#include "pages/multipart_upload.h"
#include "pages/response_pages.h"
#include "pages/template_interpreter.h"
#include "pages/user_cache.h"
#include "server/mapping_hooks.h"
#include "server/server_hooks.h"

namespace {

// Connects the page engine to the server by storing function pointers in two hook tables. A
// file-level constant passes the installer to the registrar during static initialisation, and this
// code fills the tables when that installer runs.
int SendStatusPage(EXTENSION_CONTROL_BLOCK *ecb, int status) {
  switch (status) {
    case 413:
      return TnxKovaSendTooLong(ecb);
    case 403:
      return TnxKovaSendForbidden(ecb);
    case 500:
      return TnxKovaSendBadPostResponse(ecb);
    default:
      // The status must be stored before the send, because TnxKovaSendFormPage copies a value
      // other than 0 and 200, such as 404, into the request.
      if (ecb != nullptr) ecb->dwHttpStatusCode = static_cast<DWORD>(status);
      TnxKovaSendResponsePage(ecb, nullptr, nullptr);
      return 1;
  }
}

int AddTag(HttpRequest *request, const char *name, const char *value) { return AddFormTag(request, name, value); }

// The initialiser runs for its side effect; the installer names the constant so that it counts as
// used.
const bool g_registered = TnxKovaAddHookInstaller(InstallPageHooks);

}  // namespace

void InstallPageHooks() {
  (void)g_registered;
  TnxKovaServerHooks.SendStatusPage = SendStatusPage;
  TnxKovaServerHooks.SendFormPage = TnxKovaSendFormPage;
  TnxKovaServerHooks.SendResponsePage = TnxKovaSendResponsePage;
  TnxKovaServerHooks.CloseManagedFiles = CloseRequestManagedFiles;
  TnxKovaServerHooks.MakeExtensionCachePath = MakeExtensionCachePath;
  TnxKovaServerHooks.PushTempFile = PushRequestTempFile;
  TnxKovaServerHooks.DeleteTempFiles = DeleteRequestTempFiles;
  TnxKovaServerHooks.ProcessHtmlForm = TnxKovaProcessHtmlFormHook;
  TnxKovaMappingHooks.GetFormDataEx = GetFormDataEx;
  TnxKovaMappingHooks.AddFormTag = AddTag;
  TnxKovaMappingHooks.ProcessMultiFormData = ProcessMultiFormData;
}
