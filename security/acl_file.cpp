// The users file: bounded reader, hashes, and the in-place changes under its lock.
#include "security/acl_file.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "foundation/md5.h"
#include "foundation/os_shared_file.h"

namespace {

// Reads, checks, hashes and changes the table of 266-byte user records that follows a 25-byte
// signature. Bytes go from an open AclFileHandle through ReadAll into ParseAclFile, which yields
// decoded records with their file offsets; the two change functions work from that view and write
// with WriteAt and fsync. They need an opened handle that is kept for the whole change, as the
// offsets come from the bytes just read. Words are stored low byte first and assembled byte by
// byte, so neither alignment nor the host's byte order matters.
uint32_t ReadWord(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

void PutWord(std::vector<uint8_t> &out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// A stored field may fill its width with no NUL, so the scan stops at width. The text is cut to N
// - 1 characters; the AclRecord arrays are one byte longer than their fields, so a full
// 64-character name survives whole.
template <size_t N>
void ReadText(char (&to)[N], const uint8_t *field, size_t width) {
  size_t length = strnlen(reinterpret_cast<const char *>(field), width);
  if (length > N - 1) length = N - 1;
  memcpy(to, field, length);
  to[length] = '\0';
}

// Appends exactly width bytes: at most width - 1 characters, then at least one zero. "user" in a
// 64-byte field is 4 characters and 60 zeros. The exact width keeps the fields behind it at their
// offsets.
void PutText(std::vector<uint8_t> &out, const char *text, size_t width) {
  size_t length = strnlen(text, width - 1);
  out.insert(out.end(), text, text + length);
  out.insert(out.end(), width - length, 0);
}

AclRecord DecodeRecord(const uint8_t *p, size_t offset) {
  AclRecord record;
  record.Size = ReadWord(p + ACL_SIZE);
  record.Reserved = ReadWord(p + ACL_RESERVED);
  ReadText(record.UserName, p + ACL_USER_NAME, kAclNameBytes);
  ReadText(record.GroupName, p + ACL_GROUP_NAME, kAclNameBytes);
  ReadText(record.ThirdName, p + ACL_THIRD_NAME, kAclNameBytes);
  ReadText(record.PasswordHash, p + ACL_PASSWORD_HASH, kAclHashBytes);
  ReadText(record.RecordHash, p + ACL_RECORD_HASH, kAclHashBytes);
  record.Offset = offset;
  return record;
}

// pwrite may take fewer bytes than asked, so the loop goes on from where it stopped. A failure
// part way leaves the earlier bytes written.
bool WriteAt(int fd, const uint8_t *bytes, size_t length, off_t offset) {
  while (length > 0) {
    ssize_t written = pwrite(fd, bytes, length, offset);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    bytes += written;
    length -= static_cast<size_t>(written);
    offset += written;
  }
  return true;
}

std::string ReadFailure(int result) {
  return result == ACL_READ_BAD_SIGNATURE ? "error in signature" : "error invalid record size";
}

}  // namespace

AclFileView ParseAclFile(std::span<const uint8_t> data) {
  AclFileView view;
  if (data.size() <= kAclSignatureBytes) return view;
  if (memcmp(data.data(), kAclSignature, kAclSignatureBytes) != 0) {
    view.Result = ACL_READ_BAD_SIGNATURE;
    return view;
  }
  view.Result = ACL_READ_OK;
  size_t offset = kAclSignatureBytes;
  // Only the first record's size word must be 266, and a first word of 0 fails too. With fewer
  // than 266 bytes after the signature the test is skipped and no record is read.
  if (data.size() - offset >= kAclRecordBytes && ReadWord(data.data() + offset) != kAclRecordBytes) {
    view.Result = ACL_READ_BAD_RECORD_SIZE;
    return view;
  }
  // offset never passes data.size(), so the unsigned subtraction cannot wrap. Records start at 25,
  // 291, 557 and so on; the step stays 266 whatever a later size word says.
  for (; data.size() - offset >= kAclRecordBytes; offset += kAclRecordBytes) {
    const uint8_t *p = data.data() + offset;
    if (ReadWord(p + ACL_SIZE) == 0) break;
    AclRecord record = DecodeRecord(p, offset);
    char expected[kAclHashBytes];
    AclRecordHash(record, expected);
    // The stored field's 33 bytes, NUL included, must agree.
    if (memcmp(expected, p + ACL_RECORD_HASH, kAclHashBytes) != 0) view.BadHashes.push_back(view.Records.size());
    view.Records.push_back(record);
  }
  return view;
}

void AclRecordHash(const AclRecord &record, char out[kAclHashBytes]) {
  // Room for the longest case: three names of 64, a hash of 33, three colons and the NUL make 229
  // of these 260 bytes.
  char text[4 * (kAclNameBytes + 1)];
  snprintf(text, sizeof text, "%s:%s:%s:%s", record.UserName, record.GroupName, record.ThirdName,
           record.PasswordHash);
  MD5HexDigest(text, out);
}

void AclPasswordHash(const char *name, const char *password, char out[kAclHashBytes]) {
  if (name == nullptr) name = "";
  if (password == nullptr) password = "";
  size_t together = strlen(name) + strlen(password);
  if (together > 253) {
    memset(out, '0', 32);
    out[32] = '\0';
    return;
  }
  std::string text = std::string(name) + ":" + password;
  MD5HexDigest(text.c_str(), out);
  // The text held the password: leave no copy in the freed heap block.
  explicit_bzero(text.data(), text.size());
}

bool IsKnownPasswordHash(const char *hash) {
  // Null counts as known too, and the loop below accepts a run of '0' of any length.
  if (hash == nullptr || hash[0] == '\0') return true;
  for (const char *p = hash; *p != '\0'; ++p) {
    if (*p != '0') return false;
  }
  return true;
}

bool IsPasswordHashText(const char *text) {
  if (text == nullptr || strlen(text) != 32) return false;
  for (int i = 0; i < 32; ++i) {
    const char c = text[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

// Appends to out without clearing it. The order of the calls is the stored layout: 4 + 4 + 3 * 64
// + 2 * 33 = 266 bytes.
void EncodeAclRecord(const AclRecord &record, std::vector<uint8_t> &out) {
  PutWord(out, kAclRecordBytes);
  PutWord(out, record.Reserved);
  PutText(out, record.UserName, kAclNameBytes);
  PutText(out, record.GroupName, kAclNameBytes);
  PutText(out, record.ThirdName, kAclNameBytes);
  PutText(out, record.PasswordHash, kAclHashBytes);
  PutText(out, record.RecordHash, kAclHashBytes);
}

AclFileHandle::~AclFileHandle() {
  if (fd_ >= 0) close(fd_);
}

bool AclFileHandle::Open(const std::string &path, std::string &reason, int seconds) {
  if (fd_ >= 0) return true;
  fd_ = TnxKovaOpenSharedFileWithWait(path.c_str(), O_RDWR | O_CREAT, SH_DENYRW, 0600, seconds);
  if (fd_ < 0) {
    reason = std::string("cannot open ") + path + ": " + strerror(errno);
    return false;
  }
  return true;
}

bool AclFileHandle::ReadAll(std::vector<uint8_t> &bytes, std::string &reason) {
  bytes.clear();
  if (fd_ < 0) {
    reason = "not open";
    return false;
  }
  uint8_t buffer[4096];
  off_t offset = 0;
  for (;;) {
    // pread takes its own offset, so a second ReadAll on the same handle starts at the beginning
    // again.
    ssize_t got = pread(fd_, buffer, sizeof buffer, offset);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      reason = std::string("error reading file: ") + strerror(errno);
      return false;
    }
    if (got == 0) return true;
    bytes.insert(bytes.end(), buffer, buffer + got);
    offset += got;
  }
}

AclChange PatchAclPasswordHash(AclFileHandle &file, const char *name, const char *hash, bool anyCase) {
  AclChange change;
  if (name == nullptr || hash == nullptr) {
    change.Result = ACL_CHANGE_NO_RECORD;
    return change;
  }
  // Result starts as ACL_CHANGE_FILE_ERROR, so the early returns need only a Reason.
  if (!file.ReadAll(change.Bytes, change.Reason)) return change;
  AclFileView view = ParseAclFile(change.Bytes);
  if (view.Result == ACL_READ_BAD_SIGNATURE || view.Result == ACL_READ_BAD_RECORD_SIZE) {
    change.Reason = ReadFailure(view.Result);
    return change;
  }
  bool found = false;
  for (AclRecord &record : view.Records) {
    const bool match = anyCase ? strcasecmp(record.UserName, name) == 0 : strcmp(record.UserName, name) == 0;
    if (!match) continue;
    snprintf(record.PasswordHash, sizeof record.PasswordHash, "%s", hash);
    // The record hash covers the password hash, so it is computed after the new one is in place;
    // the other way round the next ParseAclFile would list the record in BadHashes.
    AclRecordHash(record, record.RecordHash);
    std::vector<uint8_t> fields;
    PutText(fields, record.PasswordHash, kAclHashBytes);
    PutText(fields, record.RecordHash, kAclHashBytes);
    // The two hash fields are adjacent, so one write of 66 bytes covers both. For the first record
    // it begins at 25 + 200 = 225.
    const size_t at = record.Offset + ACL_PASSWORD_HASH;
    if (!WriteAt(file.Descriptor(), fields.data(), fields.size(), static_cast<off_t>(at))) {
      change.Reason = std::string("error writing file: ") + strerror(errno);
      return change;
    }
    memcpy(change.Bytes.data() + at, fields.data(), fields.size());
    found = true;
    // An exact match ends at the first record; with anyCase the loop goes on, so "User" and "USER"
    // are both patched.
    if (!anyCase) break;
  }
  if (!found) {
    change.Result = ACL_CHANGE_NO_RECORD;
    return change;
  }
  // One sync after the loop covers all patched records.
  if (fsync(file.Descriptor()) != 0) {
    change.Reason = std::string("error writing file: ") + strerror(errno);
    return change;
  }
  change.Result = ACL_CHANGE_OK;
  return change;
}

AclChange AppendAclRecord(AclFileHandle &file, const char *name, const char *group, const char *hash) {
  AclChange change;
  if (!file.ReadAll(change.Bytes, change.Reason)) return change;
  std::vector<uint8_t> &bytes = change.Bytes;
  const bool wasEmpty = bytes.empty();
  if (wasEmpty) {
    bytes.assign(kAclSignature, kAclSignature + kAclSignatureBytes);
  } else if (bytes.size() <= kAclSignatureBytes) {
    // ParseAclFile answers ACL_READ_EMPTY for 25 bytes or less without comparing them, so the
    // signature is checked here. The right 25 bytes alone are an empty table and go on.
    if (bytes.size() < kAclSignatureBytes || memcmp(bytes.data(), kAclSignature, kAclSignatureBytes) != 0) {
      change.Reason = "error in signature";
      return change;
    }
  }
  AclFileView view = ParseAclFile(bytes);
  if (view.Result == ACL_READ_BAD_SIGNATURE || view.Result == ACL_READ_BAD_RECORD_SIZE) {
    change.Reason = ReadFailure(view.Result);
    return change;
  }
  for (const AclRecord &record : view.Records) {
    if (strcasecmp(record.UserName, name) == 0) {
      change.Result = ACL_CHANGE_EXISTS;
      return change;
    }
  }
  AclRecord record;
  snprintf(record.UserName, sizeof record.UserName, "%s", name);
  snprintf(record.GroupName, sizeof record.GroupName, "%s", group);
  snprintf(record.PasswordHash, sizeof record.PasswordHash, "%s", hash);
  AclRecordHash(record, record.RecordHash);
  std::vector<uint8_t> encoded;
  EncodeAclRecord(record, encoded);
  const size_t tableEnd = kAclSignatureBytes + view.Records.size() * kAclRecordBytes;
  // An empty file is written from 0 to include the signature. Otherwise the write starts at the
  // table's end, with two records at 25 + 2 * 266 = 557, and whatever stood there moves up by 266
  // bytes.
  const size_t writeFrom = wasEmpty ? 0 : tableEnd;
  bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(tableEnd), encoded.begin(), encoded.end());
  if (!WriteAt(file.Descriptor(), bytes.data() + writeFrom, bytes.size() - writeFrom, static_cast<off_t>(writeFrom)) ||
      fsync(file.Descriptor()) != 0) {
    change.Reason = std::string("error writing file: ") + strerror(errno);
    return change;
  }
  change.Result = ACL_CHANGE_OK;
  return change;
}
