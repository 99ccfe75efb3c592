// The multipart upload worker over any body, read in pieces of any size. Besides the
// sanitizers' findings, a file that appears outside the upload directory is a finding
// (the directory holds a link to a directory outside it).
//   byte 0: the size of the pieces ReadClient gives, minus 1; byte 1: the flag bits;
//   the rest: the body, with the boundary "B".
#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "foundation/foundation.h"
#include "pages/multipart_upload.h"
#include "server/http_request.h"
#include "server/pool_strings.h"
#include "server/working_set.h"
#include "tests/support/request_harness.h"

namespace {

struct Instance {
  WorkingSet *ws = nullptr;
  std::string top, upload, outside;
};

// Built on the first call and kept for the whole run. The link "lnk" inside the upload directory
// gives a body a way to reach "outside" through a path that begins in the right place; without it
// the check for escaped files would not cover links.
Instance &TheInstance() {
  static Instance *instance = [] {
    auto *in = new Instance;
    char dir[] = "/tmp/kova-fuzz-upload-XXXXXX";
    if (mkdtemp(dir) == nullptr) abort();
    in->top = dir;
    in->upload = in->top + "/up";
    in->outside = in->top + "/outside";
    mkdir(in->upload.c_str(), 0700);
    mkdir(in->outside.c_str(), 0700);
    symlink(in->outside.c_str(), (in->upload + "/lnk").c_str());
    OSInitializeCriticalSections("fuzz", __LINE__);
    in->ws = TnxKovaAllocateWorkingSet("fuzz", __LINE__);
    if (in->ws == nullptr) abort();
    return in;
  }();
  return *instance;
}

// A directory that cannot be opened counts as 0. The skip name applies at the top level alone,
// since the recursive call passes an empty one.
int Entries(const std::string &directory, bool recurse, const std::string &skip) {
  int count = 0;
  DIR *d = opendir(directory.c_str());
  if (d == nullptr) return 0;
  while (dirent *e = readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == ".." || name == skip) continue;
    ++count;
    if (recurse && e->d_type == DT_DIR) count += Entries(directory + "/" + name, true, "");
  }
  closedir(d);
  return count;
}

// Empties the directory but leaves the directory itself. A link is not DT_DIR, so it is unlinked
// rather than entered, and keepLink holds for the top level alone because the recursion passes
// false.
void RemoveBelow(const std::string &directory, bool keepLink) {
  DIR *d = opendir(directory.c_str());
  if (d == nullptr) return;
  while (dirent *e = readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == ".." || (keepLink && name == "lnk")) continue;
    const std::string path = directory + "/" + name;
    if (e->d_type == DT_DIR) {
      RemoveBelow(path, false);
      rmdir(path.c_str());
    } else {
      chmod(path.c_str(), 0600);
      unlink(path.c_str());
    }
  }
  closedir(d);
}

struct Feed {
  const uint8_t *data = nullptr;
  size_t left = 0;
  size_t piece = 1;
} g_feed;

// Gives the smallest of the piece size, the bytes left and the caller's buffer. With pieces of 10,
// 4 bytes left and room for 256 it gives 4; the next call gives 0 and still returns TRUE, which
// marks the end of the body.
BOOL Give(HCONN, void *buffer, DWORD *size) {
  size_t n = g_feed.piece;
  if (n > g_feed.left) n = g_feed.left;
  if (n > *size) n = *size;
  memcpy(buffer, g_feed.data, n);
  g_feed.data += n;
  g_feed.left -= n;
  *size = static_cast<DWORD>(n);
  return TRUE;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2) return 0;
  Instance &in = TheInstance();
  HttpRequest *request = kovatest::NewBareRequest(in.ws, -1, "127.0.0.1", "fuzz");
  const uint8_t *body = data + 2;
  const size_t length = size - 2;
  // At most 64 bytes are present in the control block from the start and the rest comes through
  // Give. A body of 100 bytes has 64 available and 36 to read; with data[0] = 9 those arrive as
  // 10, 10, 10 and 6 if the caller's buffer has room.
  const size_t first = length < 64 ? length : 64;
  EXTENSION_CONTROL_BLOCK ecb{};
  ecb.cbSize = sizeof ecb;
  ecb.ConnID = request;
  ecb.lpbData = const_cast<unsigned char *>(body);
  ecb.cbAvailable = static_cast<DWORD>(first);
  ecb.cbTotalBytes = static_cast<DWORD>(length);
  ecb.ReadClient = Give;
  g_feed = {body + first, length - first, static_cast<size_t>(data[0]) + 1};
  request->ControlBlock = &ecb;
  char stored[260];
  DWORD error = 0;
  ProcessMultiFormData(&ecb, "B", data[1] & 0x3, "file", in.upload.c_str(), &error, stored);
  if (error != 0 && error != 11) abort();
  // A stored name must be present exactly when the error is 0. The array is not initialised here,
  // so the worker has to write its first byte on failure too.
  if ((error == 0) != (stored[0] != '\0')) abort();
  // The top directory holds just "up" and "outside", so a count other than 2 means that something
  // was created beside them or that one of them is gone.
  if (Entries(in.outside, true, "") != 0 || Entries(in.top, false, "") != 2) {
    fprintf(stderr, "a file appeared outside the upload directory\n");
    abort();
  }
  // The link stays, since TheInstance makes it only once and later inputs need it.
  RemoveBelow(in.upload, true);
  OSCriticalSection(CS_SERVER, "fuzz", __LINE__);
  ReleaseRequest(request);
  OSEndCriticalSection(CS_SERVER, "fuzz", __LINE__);
  return 0;
}
