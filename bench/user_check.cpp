// The per-request user check for a browser's accepted 0001 cookie among 100 sessions,
// against two OpenSSL MD5 digests of the same lengths (the check's own D1 and the
// renewed cookie's), printed as a ratio after the usual table.
#include <openssl/evp.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>

#include <benchmark/benchmark.h>

#include "foundation/foundation.h"
#include "security/token_codec.h"
#include "security/user_check.h"
#include "security/user_table.h"
#include "server/http_request.h"
#include "server/pool_strings.h"
#include "server/request_reader.h"
#include "server/working_set.h"
#include "tests/support/request_harness.h"

#include "ratio_reporter.h"

namespace {

// Measures the per-request user check for a returning browser against two bare MD5 digests.
// TheInstance prepares one working set with a temporary cache directory and loads the access list.
// Check sends one request through TnxKovaUpdateUserToken and returns the cookie it issues, ready
// to be sent back. The benchmark first opens 100 sessions this way, then keeps renewing one of
// them, so each pass depends on the cookie from the pass before.
struct Instance {
  WorkingSet *ws = nullptr;
  StartupParameters parameters{};
};

Instance &TheInstance() {
  // The lambda runs once, on the first call. The object is never deleted, so the Parameters
  // pointer stored in the working set stays valid.
  static Instance *instance = [] {
    auto *in = new Instance;
    char dir[] = "/tmp/kova-bench-users-XXXXXX";
    if (mkdtemp(dir) == nullptr) abort();
    const std::string top = dir;
    mkdir((top + "/cache").c_str(), 0700);
    OSInitializeCriticalSections("bench", __LINE__);
    in->ws = TnxKovaAllocateWorkingSet("bench", __LINE__);
    WorkingSet *ws = in->ws;
    ws->ClientCache = DuplicatePoolString((top + "/cache").c_str(), &ws->MemoryRoot, &ws->MemoryGroup, "bench", __LINE__);
    in->parameters.Size = sizeof(StartupParameters);
    snprintf(in->parameters.WBEMDirectory, sizeof in->parameters.WBEMDirectory, "%s", top.c_str());
    ws->Parameters = &in->parameters;
    ws->InstallationId = 0x12345678;
    TnxKovaReadACL(ws);
    return in;
  }();
  return *instance;
}

// One request through the check; the renewed cookie value.
std::string Check(WorkingSet *ws, const std::string &cookie) {
  HttpRequest *r = kovatest::NewBareRequest(ws, -1, "127.0.0.1", "bench");
  r->ServerVariables = NewServerVariableTable(r);
  r->FullUri = DuplicatePoolString("/index.htm", &ws->MemoryRoot, &r->MemoryGroup, "bench", __LINE__);
  // An empty cookie sets neither the field nor the variable, so the request looks like a browser's
  // first visit. Otherwise both carry the same text.
  if (!cookie.empty()) {
    r->Cookie = DuplicatePoolString(cookie.c_str(), &ws->MemoryRoot, &r->MemoryGroup, "bench", __LINE__);
    TnxKovaPutServerVariable(r, "HTTP_COOKIE", nullptr, cookie.c_str(), 1);
  }
  TnxKovaUpdateUserToken(r);
  // Copied into a std::string because the pool is cleared before the value is returned.
  std::string value = r->SetCookie != nullptr ? r->SetCookie : "";
  // Drops the suffix by length alone, without comparing its text, so the result can serve as the
  // next request's cookie.
  value.resize(value.size() - strlen(kTokenCookieSuffix));
  TnxKovaClearPool(ws->MemoryRoot, r->MemoryGroup, "bench", __LINE__);
  return value;
}

void BM_UserCheck_Accepted0001(benchmark::State &state) {
  WorkingSet *ws = TheInstance().ws;
  std::string cookies[100];
  // These calls run before the timed loop, so only renewals are measured, not the creation of
  // sessions.
  for (std::string &cookie : cookies) cookie = Check(ws, "");
  // A reference, so every renewal is stored in entry 50 and the other 99 cookies stay as they were
  // issued.
  std::string &mine = cookies[50];
  for (auto _ : state) {
    mine = Check(ws, mine);
    benchmark::DoNotOptimize(mine);
  }
}

void BM_OpenSSL_TwoDigests(benchmark::State &state) {
  // D1 of an anonymous user: the name, 28 digits of fields and the address, no hash.
  const std::string text = "Tarnex-KOVD=123456780001ABCDABCD0100007F";
  // Sized for the largest digest OpenSSL produces; MD5 fills 16 bytes of it.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  for (auto _ : state) {
    // The text is 40 bytes, and MD5 adds at least 9 of padding and length, so each digest fits in
    // a single 64-byte block.
    EVP_Digest(text.data(), text.size(), digest, &length, EVP_md5(), nullptr);
    // Marks the first result as used before the second call overwrites the same buffer.
    benchmark::DoNotOptimize(digest);
    EVP_Digest(text.data(), text.size(), digest, &length, EVP_md5(), nullptr);
    benchmark::DoNotOptimize(digest);
  }
}

BENCHMARK(BM_UserCheck_Accepted0001);
BENCHMARK(BM_OpenSSL_TwoDigests);

}  // namespace

int main(int argc, char **argv) {
  // The two names must match the registered function names, with the user check as the numerator.
  return kovabench::RunWithRatios(
      argc, argv, {{"user check of an accepted 0001 / two OpenSSL MD5 digests", "BM_UserCheck_Accepted0001",
                    "BM_OpenSSL_TwoDigests"}});
}
