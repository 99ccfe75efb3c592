// The users file "TNXKOVD.ACL": its stored layout, the bounded reader over bytes, the
// record and password hashes, and the two changes the system and its host make to it
// under the file's own lock: patching the hashes of the records of one name, and
// appending a record. Nothing here knows a WorkingSet or the memory pools, so the
// demo host links it on its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

constexpr char kAclFileName[] = "TNXKOVD.ACL";
// 24 characters and the NUL, all 25 bytes compared.
constexpr char kAclSignature[] = "Tarnex-WBEM-AclFile, 1.1";
constexpr size_t kAclSignatureBytes = 25;
constexpr size_t kAclRecordBytes = 266;
constexpr size_t kAclNameBytes = 64;
constexpr size_t kAclHashBytes = 33;
// The open of every reader and writer waits this long for another holder.
constexpr int kAclLockSeconds = 3;

enum AclRecordOffset : size_t {
  ACL_SIZE = 0,
  ACL_RESERVED = 4,
  ACL_USER_NAME = 8,
  ACL_GROUP_NAME = 72,
  ACL_THIRD_NAME = 136,
  ACL_PASSWORD_HASH = 200,
  ACL_RECORD_HASH = 233,
};

// One record as read: the texts cut at their NUL or their field's end, always
// terminated here.
struct AclRecord {
  uint32_t Size = kAclRecordBytes;
  uint32_t Reserved = 0;
  char UserName[kAclNameBytes + 1] = {};
  char GroupName[kAclNameBytes + 1] = {};
  char ThirdName[kAclNameBytes + 1] = {};
  char PasswordHash[kAclHashBytes + 1] = {};
  char RecordHash[kAclHashBytes + 1] = {};
  size_t Offset = 0;  // of the record in the file
};

// Results of the reader.
enum AclReadResult {
  ACL_READ_OK = 0,
  ACL_READ_EMPTY = 1,           // 25 bytes or less
  ACL_READ_BAD_SIGNATURE = 2,
  ACL_READ_BAD_RECORD_SIZE = 3, // the first record's size word is not 266
};

struct AclFileView {
  int Result = ACL_READ_EMPTY;
  std::vector<AclRecord> Records;
  // Indexes of the records whose record hash does not match; they stay in Records.
  std::vector<size_t> BadHashes;
};

// Reads whole records after the signature up to the first size word of 0 or the end
// of the data; a tail shorter than a record is no record.
AclFileView ParseAclFile(std::span<const uint8_t> data);

// MD5 of "%s:%s:%s:%s" of user, group, third name and password hash.
void AclRecordHash(const AclRecord &record, char out[kAclHashBytes]);
// MD5 of "%s:%s" of name and password; 32 '0' characters when the two together are
// longer than 253 characters.
void AclPasswordHash(const char *name, const char *password, char out[kAclHashBytes]);
// True for an empty hash or one of 32 '0' characters: a key that anyone knows.
bool IsKnownPasswordHash(const char *hash);
// True when text is exactly 32 hexadecimal digits.
bool IsPasswordHashText(const char *text);

// The 266 bytes of a record, field by field (texts zero-padded, size word 266).
void EncodeAclRecord(const AclRecord &record, std::vector<uint8_t> &out);

// The file opened read-write without sharing (created 0600 when missing), waiting up
// to three seconds for another holder; closed when the handle goes. Readers, patchers
// and the host hold it from their read to the install of what they read.
class AclFileHandle {
 public:
  AclFileHandle() = default;
  ~AclFileHandle();
  AclFileHandle(const AclFileHandle &) = delete;
  AclFileHandle &operator=(const AclFileHandle &) = delete;

  // False with a reason when the file cannot be opened within the wait.
  bool Open(const std::string &path, std::string &reason, int seconds = kAclLockSeconds);
  // The whole file; false with a reason.
  bool ReadAll(std::vector<uint8_t> &bytes, std::string &reason);
  int Descriptor() const { return fd_; }

 private:
  int fd_ = -1;
};

// Results of the changes.
enum AclChangeResult {
  ACL_CHANGE_OK = 0,
  ACL_CHANGE_FILE_ERROR = 1,   // a bad file, or I/O
  ACL_CHANGE_NO_RECORD = 2,    // no record of that name
  ACL_CHANGE_EXISTS = 3,       // append: the name is taken
};

struct AclChange {
  int Result = ACL_CHANGE_FILE_ERROR;
  std::string Reason;          // for a file error
  std::vector<uint8_t> Bytes;  // the file as it stands after the change
};

// On an open handle: re-reads the file, gives the first record whose user name equals
// name exactly (or, with anyCase, every record whose name equals it without case) the
// new password hash and its recomputed record hash, writes only those two fields of
// each and syncs. Every other byte stays as it was on disk.
AclChange PatchAclPasswordHash(AclFileHandle &file, const char *name, const char *hash, bool anyCase);

// On an open handle: appends a record (reserved word 0, third name empty) at the end
// of the table, keeping whatever followed the table behind it. An empty file gets the
// signature first. A name that a record holds (without case) is refused.
AclChange AppendAclRecord(AclFileHandle &file, const char *name, const char *group, const char *hash);
