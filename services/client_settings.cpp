// The client TLS context: its making from "clientca.pem", the reference-counted
// hand-out to clients and the swap.
#include "services/client_settings.h"

#include <cstring>
#include <mutex>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "foundation/foundation.h"
#include "server/working_set.h"

namespace {

// Builds the TLS context that the clients of a working set share and publishes it there. A load
// configures the new context while no one else can see it and then swaps it in; takers leave with
// a reference of their own. This mutex guards the ClientSSLContext pointer, which is read and
// changed here only inside the take and set functions.
std::mutex g_contextMutex;

bool Traced() { return DebugCategory(DEBUG_SSL_CLIENT) != 0; }

}  // namespace

std::string TnxKovaClientBaseDirectory(const WorkingSet *ws) {
  if (ws == nullptr || ws->Parameters == nullptr) return std::string();
  const char *base = ws->Parameters->WBEMDirectory;
  // strnlen stops at the array's size, so a directory that fills the whole array is not read past
  // its end.
  return std::string(base, strnlen(base, sizeof ws->Parameters->WBEMDirectory));
}

int TnxKovaLoadClientSslContext(WorkingSet *ws) {
  if (ws == nullptr) return 0;
  SSL_CTX *context = SSL_CTX_new(TLS_client_method());
  if (context == nullptr) {
    DebugOutput("TnxKovaLoadClientSslContext: no client context\n");
    return 0;
  }
  SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
  // A peer that drops the connection without a TLS close then counts as an ordinary end of data.
  SSL_CTX_set_options(context, SSL_OP_IGNORE_UNEXPECTED_EOF);
  // The handshake completes whatever the certificate; the client's own check then
  // reports its findings as states the caller may judge.
  SSL_CTX_set_verify(context, SSL_VERIFY_NONE, nullptr);
  int loaded = 0;
  const std::string base = TnxKovaClientBaseDirectory(ws);
  if (!base.empty()) {
    const std::string path = base + "/clientca.pem";
    struct stat status {};
    if (OSStat(path.c_str(), &status) == 0) {
      const int rc = SSL_CTX_load_verify_locations(context, path.c_str(), nullptr);
      loaded = rc == 1 ? 1 : 0;
      // A failed load leaves entries in the thread's OpenSSL error queue, where a later call could
      // take them for its own.
      ERR_clear_error();
      if (Traced())
        DebugOutput("InitializeClientSSLContext: loaded CAs from %s with rc=%d\n", path.c_str(), rc);
    }
  }
  TnxKovaSetClientSslContext(ws, context);
  return loaded;
}

SSL_CTX *TnxKovaTakeClientSslContext(WorkingSet *ws) {
  if (ws == nullptr) return nullptr;
  std::lock_guard<std::mutex> lock(g_contextMutex);
  SSL_CTX *context = ws->ClientSSLContext;
  // Taken under the lock; otherwise a swap could free the context between the read and this call.
  if (context != nullptr) SSL_CTX_up_ref(context);
  return context;
}

void TnxKovaSetClientSslContext(WorkingSet *ws, SSL_CTX *context) {
  if (ws == nullptr) return;
  SSL_CTX *old;
  {
    std::lock_guard<std::mutex> lock(g_contextMutex);
    old = ws->ClientSSLContext;
    ws->ClientSSLContext = context;
  }
  SSL_CTX_free(old);
}

void FreeClientSslContext(WorkingSet *ws) { TnxKovaSetClientSslContext(ws, nullptr); }

void BuildClientSslContext(WorkingSet *ws) { TnxKovaLoadClientSslContext(ws); }
