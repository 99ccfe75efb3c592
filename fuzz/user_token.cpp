// The user check over any cookie header and header user, on one scratch instance with
// a small users table: it never reads past its inputs, always leaves a cookie of this
// installation, and leaves the request a whole user (a name and its group).
//   byte 0: bits 0-1 the inner-check mark, bit 2 forwarded, bit 3 from 10.1.2.3;
//   the rest: the Cookie header, then after a '\n' the Tarnex-WBEM-UserName value
//   (cut at a NUL).
#include <stdlib.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "foundation/foundation.h"
#include "security/acl_file.h"
#include "security/user_check.h"
#include "security/user_table.h"
#include "server/http_request.h"
#include "server/pool_strings.h"
#include "server/request_reader.h"
#include "server/server_hooks.h"
#include "server/working_set.h"
#include "tests/support/request_harness.h"

namespace {

// Aborts instead of using assert, so a broken rule still stops the run when NDEBUG is defined.
void Check(bool condition) {
  if (!condition) abort();
}

// The working set keeps a pointer to the parameters member, so this object must stay where it was
// allocated for as long as ws is used.
struct Instance {
  WorkingSet *ws = nullptr;
  StartupParameters parameters{};
};

// The record hash comes last because it is computed from the record, with names and password hash
// already in place. A null password skips the password hash.
void AddRecord(std::vector<uint8_t> &out, const char *name, const char *group, const char *password) {
  AclRecord record;
  snprintf(record.UserName, sizeof record.UserName, "%s", name);
  snprintf(record.GroupName, sizeof record.GroupName, "%s", group);
  if (password != nullptr) AclPasswordHash(name, password, record.PasswordHash);
  AclRecordHash(record, record.RecordHash);
  EncodeAclRecord(record, out);
}

// The lambda runs on the first call only; later inputs reuse its result, which is never freed. The
// users file, the parameters and the flags must all be in place before TnxKovaReadACL at the end.
Instance &TheInstance() {
  static Instance *instance = [] {
    auto *in = new Instance;
    char dir[] = "/tmp/kova-fuzz-token-XXXXXX";
    if (mkdtemp(dir) == nullptr) abort();
    const std::string top = dir;
    mkdir((top + "/cache").c_str(), 0700);
    std::vector<uint8_t> file(kAclSignature, kAclSignature + kAclSignatureBytes);
    AddRecord(file, "admin", "administrator", "pw");
    AddRecord(file, "oper", "operator", "op");
    AddRecord(file, "empty", "administrator", nullptr);
    FILE *f = fopen((top + "/TNXKOVD.ACL").c_str(), "wb");
    if (f == nullptr) abort();
    fwrite(file.data(), 1, file.size(), f);
    fclose(f);

    OSInitializeCriticalSections("fuzz", __LINE__);
    in->ws = TnxKovaAllocateWorkingSet("fuzz", __LINE__);
    if (in->ws == nullptr) abort();
    WorkingSet *ws = in->ws;
    ws->ClientCache =
        DuplicatePoolString((top + "/cache").c_str(), &ws->MemoryRoot, &ws->MemoryGroup, "fuzz", __LINE__);
    in->parameters.Size = sizeof(StartupParameters);
    snprintf(in->parameters.KOVAName, sizeof in->parameters.KOVAName, "fuzz");
    snprintf(in->parameters.WBEMDirectory, sizeof in->parameters.WBEMDirectory, "%s", top.c_str());
    ws->Parameters = &in->parameters;
    // The id returns in the cookie as its eight hex digits, which the entry point compares with
    // "Tarnex-KOVD=12345678".
    ws->InstallationId = 0x12345678;
    ws->Port = 2301;
    ws->Flags = 0x80000;  // the local administrator too
    TnxKovaReadACL(ws);
    return in;
  }();
  return *instance;
}

// Accepts only fixed pairs: "oper" with "operator" passes, "oper" with "administrator" fails, and
// so does an empty name. "administrator" has no record in the table but is allowed as the local
// administrator.
bool Whole(const char *user, const char *group) {
  if (strcmp(user, "admin") == 0 || strcmp(user, "administrator") == 0) return strcmp(group, "administrator") == 0;
  if (strcmp(user, "oper") == 0) return strcmp(group, "operator") == 0;
  if (strcmp(user, "empty") == 0) return strcmp(group, "administrator") == 0;
  return strcmp(user, "anonymous") == 0 && strcmp(group, "anonymous") == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  Instance &in = TheInstance();
  WorkingSet *ws = in.ws;
  std::string rest(reinterpret_cast<const char *>(data + 1), size - 1);
  // Assigning from c_str() drops everything from the first NUL on.
  rest = rest.c_str();
  const size_t split = rest.find('\n');
  // Without a '\n', split is npos and the whole text is the cookie. "a=b\nadmin" gives cookie
  // "a=b" and user "admin"; further newlines stay in the user.
  const std::string cookie = rest.substr(0, split);
  const std::string user = split != std::string::npos ? rest.substr(split + 1) : "";

  HttpRequest *r = kovatest::NewBareRequest(ws, -1, (data[0] & 8) != 0 ? "10.1.2.3" : "127.0.0.1", "fuzz");
  r->ServerVariables = NewServerVariableTable(r);
  r->FullUri = DuplicatePoolString("/index.htm", &ws->MemoryRoot, &r->MemoryGroup, "fuzz", __LINE__);
  if (!cookie.empty()) {
    r->Cookie = DuplicatePoolString(cookie.c_str(), &ws->MemoryRoot, &r->MemoryGroup, "fuzz", __LINE__);
    TnxKovaPutServerVariable(r, "HTTP_COOKIE", nullptr, cookie.c_str(), 1);
  }
  if (!user.empty()) r->WbemUserName = DuplicatePoolString(user.c_str(), &ws->MemoryRoot, &r->MemoryGroup, "fuzz", __LINE__);
  if ((data[0] & 4) != 0) r->PeerFlags = 0x500;
  RunInnerUserCheck(r, data[0] & 3);
  // Checked first, since the strncmp below needs a string.
  Check(r->SetCookie != nullptr);
  Check(strncmp(r->SetCookie, "Tarnex-KOVD=12345678", 20) == 0);
  Check(Whole(r->SessionUserName, r->SessionGroup));
  Check(strcmp(r->UserGroup, r->SessionGroup) == 0);
  // Clears the group the request's strings came from. The instance's own strings belong to
  // ws->MemoryGroup and stay for the next input.
  TnxKovaClearPool(ws->MemoryRoot, r->MemoryGroup, "fuzz", __LINE__);
  return 0;
}
