// The installer of the services' server hooks and its registrar.
#include "server/server_hooks.h"
#include "services/services.h"

void InstallClientHooks() {
  if (TnxKovaServerHooks.BuildClientSslContext == kDefaultServerHooks.BuildClientSslContext)
    TnxKovaServerHooks.BuildClientSslContext = BuildClientSslContext;
  TnxKovaServerHooks.FreeClientSslContext = FreeClientSslContext;
  TnxKovaServerHooks.ClientGetUrl = TnxKovaClientGetUrlWithin;
}

namespace {
const bool g_registered = TnxKovaAddHookInstaller(InstallClientHooks);
}  // namespace
