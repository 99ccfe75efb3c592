// The per-request user check, and the installer of the security folder's hooks.
#include "security/user_check.h"

#include "security/user_table.h"
#include "server/mapping_hooks.h"
#include "server/server_hooks.h"

namespace {

void ReadAclFile(WorkingSet *ws) { TnxKovaReadACL(ws); }

// Adds the installer when the library is loaded.
const bool g_registered = TnxKovaAddHookInstaller(InstallUserHooks);

}  // namespace

void InstallUserHooks() {
  (void)g_registered;
  TnxKovaServerHooks.ReadAclFile = ReadAclFile;
  TnxKovaMappingHooks.IsAnonymousUser = IsAnonymousUser;
  TnxKovaMappingHooks.IsAdministrator = IsAdministrator;
}
