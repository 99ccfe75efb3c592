// Signed-request validation over any parameter text, at a fixed time, with one trusted
// test certificate: it never reads past its input, and a request that is not signed by
// the test key never passes.
//   byte 0: bit 0 a POST, bits 1-2 the trust mode, bit 3 TrustUnverifiedRequests;
//   the rest: the parameter text (cut at a NUL).
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "foundation/foundation.h"
#include "security/security_clock.h"
#include "security/sso_ste.h"
#include "security/trust_list.h"
#include "security/trust_options.h"
#include "security/user_options.h"
#include "server/agent_record.h"
#include "server/http_request.h"
#include "server/pool_strings.h"
#include "server/request_reader.h"
#include "server/working_set.h"
#include "tests/support/request_harness.h"

namespace {

// The certificate of TestCertificate is dated around this instant, from 3600 seconds before to
// 86400 after, so a saved input meets the same dates whenever it is replayed.
constexpr time_t kNow = 1800000000;
time_t FixedNow() { return kNow; }

// The working set keeps plain pointers to parameters and record, so an instance has to stay in
// place for as long as ws is used.
struct Instance {
  WorkingSet *ws = nullptr;
  StartupParameters parameters{};
  AgentRecord record{};
};

// Makes a fresh RSA key in each process and returns a self-signed certificate for it as PEM text.
// The private key is freed before the return, so nothing later in the run can sign with it.
std::string TestCertificate() {
  EVP_PKEY *key = EVP_RSA_gen(2048);
  X509 *certificate = X509_new();
  // X.509 versions count from zero, so 2 means version 3.
  X509_set_version(certificate, 2);
  ASN1_TIME_set(X509_getm_notBefore(certificate), kNow - 3600);
  ASN1_TIME_set(X509_getm_notAfter(certificate), kNow + 86400);
  X509_set_pubkey(certificate, key);
  X509_NAME *name = X509_get_subject_name(certificate);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>("zr1"), -1, -1, 0);
  X509_set_issuer_name(certificate, name);
  X509_sign(certificate, key, EVP_sha256());
  BIO *bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, certificate);
  char *data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  // BIO_get_mem_data only lends a pointer into the BIO's own buffer; the text must be copied
  // before BIO_free.
  std::string pem(data, static_cast<size_t>(n));
  BIO_free(bio);
  X509_free(certificate);
  EVP_PKEY_free(key);
  return pem;
}

// Built on the first call and never freed: each later input works on the same working set and
// trust list.
Instance &TheInstance() {
  static Instance *instance = [] {
    auto *in = new Instance;
    char dir[] = "/tmp/kova-fuzz-ssoste-XXXXXX";
    if (mkdtemp(dir) == nullptr) abort();
    OSInitializeCriticalSections("fuzz", __LINE__);
    in->ws = TnxKovaAllocateWorkingSet("fuzz", __LINE__);
    if (in->ws == nullptr) abort();
    WorkingSet *ws = in->ws;
    in->parameters.Size = sizeof(StartupParameters);
    snprintf(in->parameters.KOVAName, sizeof in->parameters.KOVAName, "fuzz");
    snprintf(in->parameters.WBEMDirectory, sizeof in->parameters.WBEMDirectory, "%s", dir);
    ws->Parameters = &in->parameters;
    ws->InstallationId = 0x12345678;
    ws->Port = 2301;
    ws->WBEMPort = 2301;
    snprintf(ws->HostName, sizeof ws->HostName, "kovaserver");
    ws->AgentConfiguration = &in->record;
    // The clock is fixed before the certificate is added, so that date checks from here on see
    // kNow, which lies inside the certificate's validity.
    SetSecurityClock(FixedNow);
    const std::string pem = TestCertificate();
    if (AddTrustedCertificatePem(ws, pem.data(), pem.size(), true) != TRUST_ADD_ADDED) abort();
    return in;
  }();
  return *instance;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  Instance &in = TheInstance();
  WorkingSet *ws = in.ws;
  std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
  text = text.c_str();
  // Two bits give 0 to 3 and the remainder folds 3 back to 0: a first byte of 0x04 gives mode 2,
  // 0x06 gives mode 0. Both globals are set on every run, so no run inherits them from the one
  // before.
  TnxKovaTrustMode = ((data[0] >> 1) & 3) % 3;
  TnxKovaTrustUnverifiedRequests = (data[0] & 8) != 0;
  HttpRequest *r = kovatest::NewBareRequest(ws, -1, "127.0.0.1", "fuzz");
  r->ServerVariables = NewServerVariableTable(r);
  r->Method = (data[0] & 1) != 0 ? METHOD_POST : METHOD_GET;
  r->MajorVersion = 1;
  r->FullUri = DuplicatePoolString("/PROXY/STE", &ws->MemoryRoot, &r->MemoryGroup, "fuzz", __LINE__);
  r->Request = DuplicatePoolString(text.c_str(), &ws->MemoryRoot, &r->MemoryGroup, "fuzz", __LINE__);
  const bool valid = ValidateSsoSteRequest(r);
  // Only unverified acceptance can pass without the test key, which the fuzzer lacks.
  if (valid && !TnxKovaTrustUnverifiedRequests.load()) abort();
  if (valid) RewriteSteRequest(r);
  // The lookup also runs on text that validation refused, so it meets malformed parameters too.
  SteParameter(r, "UN");
  // The strings duplicated above belong to the request's memory group and go with it; r must not
  // be used after this.
  TnxKovaClearPool(ws->MemoryRoot, r->MemoryGroup, "fuzz", __LINE__);
  return 0;
}
