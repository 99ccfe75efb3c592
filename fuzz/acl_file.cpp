// The users file reader and its in-place patch over any file: the reader never reads
// past the data, and a patch of a name leaves the file's length and every byte outside
// the two hash fields of the records it matched as they were.
//   byte 0: bit 0 match without case; the rest: the file (its first record's name, if
//   any, is the name patched).
#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "security/acl_file.h"

namespace {

void Check(bool condition) {
  if (!condition) abort();
}

const std::string &ScratchPath() {
  static const std::string path = [] {
    char dir[] = "/tmp/kova-fuzz-acl-XXXXXX";
    if (mkdtemp(dir) == nullptr) abort();
    return std::string(dir) + "/TNXKOVD.ACL";
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  const bool anyCase = (data[0] & 1) != 0;
  std::span<const uint8_t> file(data + 1, size - 1);
  AclFileView view = ParseAclFile(file);
  for (const AclRecord &record : view.Records) {
    Check(record.Offset + kAclRecordBytes <= file.size());
    Check(strlen(record.UserName) <= kAclNameBytes);
  }
  if (view.Result != ACL_READ_OK || view.Records.empty()) return 0;

  const std::string path = ScratchPath();
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  Check(fd >= 0);
  Check(write(fd, file.data(), file.size()) == static_cast<ssize_t>(file.size()));
  close(fd);
  const std::string name = view.Records[0].UserName;
  AclFileHandle handle;
  std::string reason;
  Check(handle.Open(path, reason, 0));
  AclChange change = PatchAclPasswordHash(handle, name.c_str(), "0123456789ABCDEF0123456789ABCDEF", anyCase);
  Check(change.Result == ACL_CHANGE_OK);
  Check(change.Bytes.size() == file.size());
  std::vector<bool> patched(file.size(), false);
  for (const AclRecord &record : view.Records) {
    const bool match = anyCase ? strcasecmp(record.UserName, name.c_str()) == 0 : record.Offset == view.Records[0].Offset;
    if (!match) continue;
    for (size_t i = record.Offset + ACL_PASSWORD_HASH; i < record.Offset + kAclRecordBytes; ++i) patched[i] = true;
  }
  for (size_t i = 0; i < file.size(); ++i) {
    if (!patched[i]) Check(change.Bytes[i] == file[i]);
  }
  AclFileView after = ParseAclFile(change.Bytes);
  Check(after.Records.size() == view.Records.size());
  Check(strcmp(after.Records[0].PasswordHash, "0123456789ABCDEF0123456789ABCDEF") == 0);
  return 0;
}
