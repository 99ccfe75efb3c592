// The cookie store over any file: the bytes become "COOKIE.DAT", a request reads it,
// then a new cookie is stored. The rewritten store must be whole records only, with the
// new cookie in it.
//   the whole input: the store's bytes.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "foundation/byte_codec.h"
#include "foundation/foundation.h"
#include "server/pool_strings.h"
#include "server/working_set.h"
#include "services/http_client.h"

namespace {

// Puts the input in place as the store, lets one client read it and a second one add a cookie,
// then walks the resulting file record by record. Both clients use the same URL and the working
// set shared by all inputs, and each is freed before the next step, so the client count must be
// back at zero before the file is examined. A record is a 4-byte tag, a 4-byte length and a body
// of two NUL-terminated texts.
void Check(bool condition) {
  if (!condition) abort();
}

struct Instance {
  WorkingSet *ws = nullptr;
  StartupParameters parameters{};
  std::string base;
  Instance() {
    char directory[] = "/tmp/kova-fuzz-cookie-XXXXXX";
    base = mkdtemp(directory);
    ws = TnxKovaAllocateWorkingSet("fuzz", __LINE__);
    parameters.Size = sizeof parameters;
    snprintf(parameters.WBEMDirectory, sizeof parameters.WBEMDirectory, "%s", base.c_str());
    ws->Parameters = &parameters;
  }
};

Instance &TheInstance() {
  static Instance *instance = new Instance;
  return *instance;
}

std::string ReadAll(const std::string &path) {
  std::string data;
  const int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return data;
  char buffer[4096];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) data.append(buffer, static_cast<size_t>(n));
  close(fd);
  return data;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  Instance &instance = TheInstance();
  const std::string store = instance.base + "/COOKIE.DAT";
  // Truncation removes what the previous input left, as the path stays the same for the whole
  // process.
  const int fd = open(store.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  Check(fd >= 0);
  Check(write(fd, data, size) == static_cast<ssize_t>(size));
  close(fd);

  HttpClient *reader = TnxKovaClientCreate(instance.ws, 0);
  TnxKovaClientSetFullUrl(reader, "http://h:2301/a/b");
  TnxKovaClientManageCookie(reader, nullptr);
  TnxKovaClientFreeResources(reader);

  HttpClient *writer = TnxKovaClientCreate(instance.ws, 0);
  TnxKovaClientSetFullUrl(writer, "http://h:2301/a/b");
  TnxKovaClientManageCookie(writer, " FUZZNAME=fresh; path=/a");
  TnxKovaClientFreeResources(writer);
  Check(instance.ws->ClientCount.load() == 0);

  const std::string out = ReadAll(store);
  size_t at = 0;
  int fresh = 0;
  while (at < out.size()) {
    Check(out.size() - at >= 8);
    Check(memcmp(out.data() + at, "<ok>", 4) == 0);
    const uint32_t length = kova::LoadU32(reinterpret_cast<const uint8_t *>(out.data() + at + 4));
    // The 8 header bytes are known to be present, so the subtraction cannot wrap, and no sum with
    // an arbitrary length is formed.
    Check(length > 0 && length <= out.size() - at - 8);
    const std::string body = out.substr(at + 8, length);
    const size_t nul = body.find('\0');
    // Exactly two NULs, the second one last: in a 4-byte body "a", NUL, "b", NUL they sit at 1 and
    // 3. A single NUL at the end fails, since the second search finds nothing.
    Check(nul != std::string::npos && body.back() == '\0' && body.find('\0', nul + 1) == body.size() - 1);
    // The remainder still carries its closing NUL, so the expected text needs one too.
    if (body.substr(nul + 1) == std::string(" FUZZNAME=fresh; path=/a") + '\0') ++fresh;
    at += 8 + length;
  }
  // At least one, not exactly one, because the input may itself hold a record with this cookie.
  Check(fresh >= 1);
  return 0;
}
