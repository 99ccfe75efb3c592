// The installer of the services' server hooks and its registrar.
#include "server/server_hooks.h"
#include "services/services.h"
#include "tnxkova/client.h"

void InstallClientHooks() {
  if (TnxKovaServerHooks.BuildClientSslContext == kDefaultServerHooks.BuildClientSslContext)
    TnxKovaServerHooks.BuildClientSslContext = BuildClientSslContext;
  TnxKovaServerHooks.FreeClientSslContext = FreeClientSslContext;
  TnxKovaServerHooks.ClientGetUrl = TnxKovaClientGetUrlWithin;
  // The server's callbacks read the clients of ClientGetUrl through these.
  TnxKovaServerHooks.ClientState = KOVAClientState;
  TnxKovaServerHooks.ClientStatus = KOVAClientStatus;
  TnxKovaServerHooks.ClientUserObject = KOVAClientGetUserObject;
  TnxKovaServerHooks.FetchTagFile = TnxKovaFetchTagFile;
  TnxKovaServerHooks.ClientState = KOVAClientState;
  TnxKovaServerHooks.ClientStatus = KOVAClientStatus;
  TnxKovaServerHooks.ClientUserObject = KOVAClientGetUserObject;
}

namespace {
const bool g_registered = TnxKovaAddHookInstaller(InstallClientHooks);
}  // namespace
