// The trust list: entries on the agent configuration's first record, their files in
// "certs", the load at start-up and the CA file "clientca.pem".
#include "security/trust_list.h"

#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <strings.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "foundation/foundation.h"
#include "security/security_clock.h"
#include "security/trust_options.h"
#include "security/user_options.h"
#include "server/agent_record.h"
#include "server/listener.h"
#include "server/server_hooks.h"
#include "server/working_set.h"
#include "tnxkova/os.h"

namespace {

// Keeps a linked list of certificates in memory in step with PEM files in a directory. Both ways
// of adding parse the PEM first and then meet in one function, which checks the name and dates,
// stores a file where needed and appends the entry. Start-up sends the directory's files down the
// same path with the checks off, then refreshes the client TLS context. Removal unlinks first and
// deletes the files afterwards, and the CA file is joined from a snapshot of the list. CS_SERVER
// guards the links, while certificate files are read, written and deleted outside it.
constexpr const char *kLabel = "trust";
// 1 << 20 is 1048576 bytes. The bound also keeps the length that ParsePem casts to int well inside
// an int's range.
constexpr int64_t kMaxCertificateFile = 1 << 20;

bool Traced() { return DebugCategory(DEBUG_SSO_STE) != 0; }

std::string BaseDirectory(const WorkingSet *ws) {
  if (ws == nullptr || ws->Parameters == nullptr) return std::string();
  const char *base = ws->Parameters->WBEMDirectory;
  return std::string(base, strnlen(base, sizeof ws->Parameters->WBEMDirectory));
}

// On failure out may still hold the part read so far, so callers must test the result before they
// use the bytes. An empty file counts as a success with an empty string.
bool ReadWholeFile(const char *path, std::string *out) {
  int64_t length = 0;
  const int fd = OSOpenRegularFile(path, &length);
  if (fd < 0) return false;
  out->clear();
  bool ok = length <= kMaxCertificateFile;
  char block[4096];
  while (ok) {
    const long n = OSReadFile(fd, block, sizeof block);
    if (n < 0) ok = false;
    if (n <= 0) break;
    out->append(block, static_cast<size_t>(n));
    // The size is tested again while reading, because the file can grow after its length was
    // taken.
    if (static_cast<int64_t>(out->size()) > kMaxCertificateFile) ok = false;
  }
  OSCloseFile(fd);
  return ok;
}

// The memory BIO reads pem in place, so pem has to stay valid until BIO_free. The certificate is
// an object of its own, which the caller must free; it is the first one found in the text.
X509 *ParsePem(const char *pem, size_t length) {
  if (length > static_cast<size_t>(kMaxCertificateFile)) return nullptr;
  BIO *bio = BIO_new_mem_buf(pem, static_cast<int>(length));
  if (bio == nullptr) return nullptr;
  X509 *certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (certificate == nullptr) TrustDebugErrors();
  return certificate;
}

// The file name's part of a CN: at most 100 bytes, each outside [A-Za-z0-9._-] and a
// leading '.' or '-' as '_', so the name never leaves the directory.
std::string FileNamePart(const std::string &cn) {
  std::string part = cn.substr(0, 100);
  // For example "../ab c" becomes "_._ab_c": the leading '.' is replaced, the second one stays,
  // and '/' and the space turn into '_'. Different names can therefore give the same part, such as
  // "a b" and "a_b".
  for (size_t i = 0; i < part.size(); ++i) {
    char &c = part[i];
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                       c == '_' || c == '-';
    if (!plain || (i == 0 && (c == '.' || c == '-'))) c = '_';
  }
  return part;
}

// Writes bytes to a new owner-only file in the directory, named after cn; the path, or
// "" when no file could be made.
std::string WriteIntoDirectory(const WorkingSet *ws, const std::string &cn, const std::string &bytes) {
  const std::string directory = TrustedCertificateDirectory(ws);
  TnxKovaBuildDirectory((directory + "/").c_str());
  const std::string part = FileNamePart(cn);
  const std::string stamp = std::to_string(static_cast<unsigned>(SecurityNow()));
  const std::string plain = directory + "/" + part + ".pem";
  const std::string stamped = directory + "/" + part + stamp + ".pem";
  // A CN of 100 bytes or more may have been cut, and two long names could then share a part, so it
  // starts with the stamped name. A shorter one such as "srv1" tries "srv1.pem" first and, at
  // clock 1700000000, "srv11700000000.pem" next.
  const std::string candidates[] = {cn.size() >= 100 ? stamped : plain, stamped};
  for (const std::string &path : candidates) {
    // Creation is exclusive, so the file of another entry is not overwritten; a name that cannot
    // be created leads to the next candidate.
    const int fd = OSCreateExclusiveFile(path.c_str());
    if (fd < 0) continue;
    const bool written = OSWriteFile(fd, bytes.data(), bytes.size());
    OSCloseFile(fd);
    if (written) return path;
    // A partly written file must not stay behind, because the next start-up load would try to read
    // it. A failed write ends the attempt without trying the other name.
    OSRemoveFile(path.c_str());
    return std::string();
  }
  return std::string();
}

// True for a file directly in the directory: "<directory>/a.pem" passes, "<directory>/sub/a.pem"
// does not. The prefix is compared byte by byte, so another spelling of the same directory counts
// as outside and AddParsed then makes a copy.
bool IsInsideDirectory(const WorkingSet *ws, const char *path) {
  const std::string prefix = TrustedCertificateDirectory(ws) + "/";
  const size_t length = strlen(path);
  return length > prefix.size() && strncmp(path, prefix.c_str(), prefix.size()) == 0 &&
         strchr(path + prefix.size(), '/') == nullptr && strstr(path, "/..") == nullptr;
}

// Under CS_SERVER: a listed CN equal to cn without case.
bool IsListedLocked(const AgentRecord *record, const std::string &cn) {
  for (const TrustListEntry *e = record->TrustList; e != nullptr; e = e->Next)
    if (strcasecmp(e->CN, cn.c_str()) == 0) return true;
  return false;
}

// The common part of both add forms: source is the path the certificate was read from
// (NULL for a certificate in memory), bytes its PEM text.
int AddParsed(WorkingSet *ws, X509 *certificate, const char *source, const std::string &bytes, bool check) {
  // Takes ownership of certificate: it is freed on each refusal and otherwise belongs to the new
  // entry, so a caller must not touch it afterwards.
  const std::string cn = TrustCommonName(certificate);
  // The limit is the size of the entry's CN array with its terminator. An empty CN is refused
  // because lookups go by that name.
  if (cn.empty() || cn.size() >= 260) {
    X509_free(certificate);
    return TRUST_ADD_FAILED;
  }
  if (check && TrustValidityNow(certificate) != 0) {
    if (Traced()) DebugOutput("Add cert failed...expired cert.\n");
    X509_free(certificate);
    return TRUST_ADD_NOT_VALID_NOW;
  }
  OSCriticalSection(CS_SERVER, kLabel, __LINE__);
  // No refusal is -1 because the result codes start at 0. This first test avoids writing a file
  // for a certificate that would be turned down anyway.
  int refusal = -1;
  if (ws->AgentConfiguration == nullptr)
    refusal = TRUST_ADD_FAILED;
  else if (check && IsListedLocked(ws->AgentConfiguration, cn))
    refusal = TRUST_ADD_EXISTS;
  OSEndCriticalSection(CS_SERVER, kLabel, __LINE__);
  if (refusal >= 0) {
    X509_free(certificate);
    return refusal;
  }

  // The copy is written outside CS_SERVER; the tests are made again before the append.
  std::string stored;
  // Remembers whether this call made the file. The clean-up below deletes just such a file, not
  // one that already lay in the directory.
  bool copied = false;
  if (source != nullptr && IsInsideDirectory(ws, source)) {
    stored = source;
  } else {
    stored = WriteIntoDirectory(ws, cn, bytes);
    copied = true;
  }
  // The braces zero the entry, and the append relies on that: Next must be null for the last
  // element. With nothrow a failed allocation gives null and goes through the same clean-up as a
  // failed copy.
  auto *entry = new (std::nothrow) TrustListEntry{};
  if (stored.empty() || stored.size() >= sizeof entry->StoredPath || entry == nullptr) {
    if (copied && !stored.empty()) OSRemoveFile(stored.c_str());
    delete entry;
    X509_free(certificate);
    return TRUST_ADD_FAILED;
  }
  memcpy(entry->StoredPath, stored.c_str(), stored.size() + 1);
  memcpy(entry->CN, cn.c_str(), cn.size() + 1);
  entry->Certificate = certificate;

  // While the file was being written, another thread may have added the same CN or taken the
  // configuration away, hence the second look at both.
  OSCriticalSection(CS_SERVER, kLabel, __LINE__);
  AgentRecord *record = ws->AgentConfiguration;
  int result = TRUST_ADD_ADDED;
  if (record == nullptr)
    result = TRUST_ADD_FAILED;
  else if (check && IsListedLocked(record, cn))
    result = TRUST_ADD_EXISTS;
  if (result == TRUST_ADD_ADDED) {
    // Walking the address of the links makes an empty list and a filled one the same case, and
    // appending keeps the entries in the order they were added.
    TrustListEntry **tail = &record->TrustList;
    while (*tail != nullptr) tail = &(*tail)->Next;
    *tail = entry;
  }
  OSEndCriticalSection(CS_SERVER, kLabel, __LINE__);
  if (result != TRUST_ADD_ADDED) {
    if (copied) OSRemoveFile(stored.c_str());
    X509_free(entry->Certificate);
    delete entry;
  }
  return result;
}

// Both results are ignored: the callers have already taken the entry out of the list.
void DeleteEntryFile(const char *path) {
  chmod(path, 0600);
  OSRemoveFile(path);
}

std::atomic<bool> g_modeWarned{false};

}  // namespace

std::string TrustedCertificateDirectory(const WorkingSet *ws) { return BaseDirectory(ws) + "/certs"; }

void TrustDebugErrors() {
  if (!Traced()) {
    // The queue is cleared even when nothing is printed, so that old errors are not taken for
    // those of a later OpenSSL call.
    ERR_clear_error();
    return;
  }
  ERR_print_errors_cb(
      [](const char *text, size_t length, void *) {
        // The text is printed by its length, and returning 1 makes OpenSSL go on to the next
        // queued error.
        DebugOutput("%.*s", static_cast<int>(length), text);
        return 1;
      },
      nullptr);
}

X509 *ReadTrustedCertificateFile(const char *path) {
  std::string bytes;
  if (path == nullptr || !ReadWholeFile(path, &bytes)) return nullptr;
  return ParsePem(bytes.data(), bytes.size());
}

std::string TrustCommonName(X509 *certificate) {
  if (certificate == nullptr) return std::string();
  X509_NAME *subject = X509_get_subject_name(certificate);
  if (subject == nullptr) return std::string();
  char cn[260];
  const int length = X509_NAME_get_text_by_NID(subject, NID_commonName, cn, sizeof cn);
  if (length <= 0) return std::string();
  std::string text(cn, strnlen(cn, sizeof cn));
  // "srv1/ops" is kept as "srv1". A name that begins with '/' becomes empty, which AddParsed
  // refuses.
  const size_t slash = text.find('/');
  if (slash != std::string::npos) text.resize(slash);
  return text;
}

int TrustValidityNow(X509 *certificate) {
  time_t now = SecurityNow();
  // X509_cmp_time gives -1 for a time before or equal to now, 1 for a later one and 0 for an
  // error. Testing for the one wanted value makes an unreadable date count as not valid; a
  // notAfter equal to now is already expired.
  if (X509_cmp_time(X509_get0_notBefore(certificate), &now) != -1) return 1;
  if (X509_cmp_time(X509_get0_notAfter(certificate), &now) != 1) return 2;
  return 0;
}

bool FindTrustedCertificate(WorkingSet *ws, const char *name, TrustedCertificate *out) {
  if (ws == nullptr || name == nullptr) return false;
  bool found = false;
  OSCriticalSection(CS_SERVER, kLabel, __LINE__);
  if (ws->AgentConfiguration != nullptr) {
    for (const TrustListEntry *e = ws->AgentConfiguration->TrustList; e != nullptr; e = e->Next) {
      // Case matters here, unlike in the duplicate test of the add functions. If the unchecked
      // start-up load listed a CN twice, the first entry wins.
      if (strcmp(e->CN, name) != 0) continue;
      if (out != nullptr) {
        // The strings are copied while the lock is held, since the entry may be freed as soon as
        // it is released. With a null out the call is a plain test for presence.
        out->StoredPath = e->StoredPath;
        out->CN = e->CN;
      }
      found = true;
      break;
    }
  }
  OSEndCriticalSection(CS_SERVER, kLabel, __LINE__);
  if (found && Traced()) DebugOutput("SSOSTE: Getcert- found %s in the Trust List. \n", name);
  return found;
}

int AddTrustedCertificate(WorkingSet *ws, const char *path, bool check) {
  if (ws == nullptr || path == nullptr) return TRUST_ADD_FAILED;
  std::string bytes;
  if (!ReadWholeFile(path, &bytes)) return TRUST_ADD_FAILED;
  X509 *certificate = ParsePem(bytes.data(), bytes.size());
  if (certificate == nullptr) return TRUST_ADD_FAILED;
  return AddParsed(ws, certificate, path, bytes, check);
}

int AddTrustedCertificatePem(WorkingSet *ws, const char *pem, size_t length, bool check) {
  if (ws == nullptr || pem == nullptr) return TRUST_ADD_FAILED;
  X509 *certificate = ParsePem(pem, length);
  if (certificate == nullptr) return TRUST_ADD_FAILED;
  // The stored file holds the certificate alone, as PEM, whatever surrounded it.
  std::string bytes;
  BIO *bio = BIO_new(BIO_s_mem());
  if (bio != nullptr && PEM_write_bio_X509(bio, certificate) == 1) {
    char *data = nullptr;
    // The pointer leads into the BIO's own memory, so the bytes have to be copied before BIO_free.
    // A failure up to here leaves bytes empty, which is tested below.
    const long n = BIO_get_mem_data(bio, &data);
    if (n > 0) bytes.assign(data, static_cast<size_t>(n));
  }
  BIO_free(bio);
  if (bytes.empty()) {
    X509_free(certificate);
    return TRUST_ADD_FAILED;
  }
  return AddParsed(ws, certificate, nullptr, bytes, check);
}

bool RemoveTrustedCertificate(WorkingSet *ws, const char *path) {
  if (ws == nullptr || path == nullptr) return false;
  TrustListEntry *found = nullptr;
  OSCriticalSection(CS_SERVER, kLabel, __LINE__);
  if (ws->AgentConfiguration != nullptr) {
    // link is the address of the pointer that leads to the entry, so the first entry is unlinked
    // like the others. The search stops at the first match.
    for (TrustListEntry **link = &ws->AgentConfiguration->TrustList; *link != nullptr; link = &(*link)->Next) {
      if (strcasecmp((*link)->StoredPath, path) != 0) continue;
      found = *link;
      *link = found->Next;
      break;
    }
  }
  OSEndCriticalSection(CS_SERVER, kLabel, __LINE__);
  if (found != nullptr) {
    DeleteEntryFile(found->StoredPath);
    // Next still leads into the live list; without this reset FreeTrustList would free the entries
    // that followed.
    found->Next = nullptr;
    FreeTrustList(found);
  }
  if (Traced()) DebugOutput("SSOSTE: Remove %s from Trust List, result=%d\n", path, found != nullptr ? 1 : 0);
  return found != nullptr;
}

void RemoveAllTrustedCertificates(WorkingSet *ws) {
  if (ws == nullptr) return;
  TrustListEntry *list = nullptr;
  OSCriticalSection(CS_SERVER, kLabel, __LINE__);
  if (ws->AgentConfiguration != nullptr) {
    // The whole chain is detached in one step, so readers under the lock see either the full list
    // or an empty one, and the slow file work happens after release.
    list = ws->AgentConfiguration->TrustList;
    ws->AgentConfiguration->TrustList = nullptr;
  }
  OSEndCriticalSection(CS_SERVER, kLabel, __LINE__);
  for (TrustListEntry *e = list; e != nullptr; e = e->Next) DeleteEntryFile(e->StoredPath);
  FreeTrustList(list);
}

void FreeTrustList(TrustListEntry *list) {
  while (list != nullptr) {
    TrustListEntry *next = list->Next;
    X509_free(list->Certificate);
    delete list;
    list = next;
  }
}

std::vector<TrustedCertificate> TrustListRows(WorkingSet *ws) {
  std::vector<TrustedCertificate> rows;
  if (ws == nullptr) return rows;
  OSCriticalSection(CS_SERVER, kLabel, __LINE__);
  if (ws->AgentConfiguration != nullptr)
    for (const TrustListEntry *e = ws->AgentConfiguration->TrustList; e != nullptr; e = e->Next)
      rows.push_back({e->StoredPath, e->CN});
  OSEndCriticalSection(CS_SERVER, kLabel, __LINE__);
  return rows;
}

void LoadTrustedCertificates(WorkingSet *ws) {
  if (ws == nullptr) return;
  const std::string directory = TrustedCertificateDirectory(ws);
  OSFindData data{};
  const intptr_t handle = OSFindFirstFile((directory + "/*.*").c_str(), &data);
  if (handle != -1) {
    do {
      if (!(data.Attributes & OS_ATTRIBUTE_ARCHIVE) || (data.Attributes & OS_ATTRIBUTE_SYSTEM)) continue;
      const std::string path = directory + "/" + std::string(data.Name, strnlen(data.Name, sizeof data.Name));
      // Without the check, expired certificates and repeated names are listed too. The load
      // appends to what is there, so a second load over a filled list would enter the files again.
      // A file that fails is passed over.
      AddTrustedCertificate(ws, path.c_str(), false);
    } while (OSFindNextFile(handle, &data) == 0);
    OSFindClose(handle);
  }
  const int32_t mode = TnxKovaTrustMode.load();
  // The exchange comes first, so the first load alone decides about the warning, even when none
  // was due then.
  if (!g_modeWarned.exchange(true) && mode != TRUST_BY_CERT && !TnxKovaTrustUnverifiedRequests.load())
    DebugEventLog(EVENT_SECURITY_ERROR, 1, "Trust mode %s requires a trusted certificate for each management server.\n",
                  TrustModeText(mode));
  // Runs after the loop so that the context is set up from the complete list.
  TnxKovaServerHooks.InitializeClientSSLContext(ws);
}

int BuildCAFile(WorkingSet *ws, char *path, size_t size) {
  if (ws == nullptr || path == nullptr || size == 0) return 0;
  const std::string file = BaseDirectory(ws) + "/clientca.pem";
  if (file.size() >= size) return 0;
  // The path is handed out before the outcome is known; callers must go by the result and not by a
  // filled buffer.
  memcpy(path, file.c_str(), file.size() + 1);
  if (!IsMainPort(ws)) {
    struct stat status {};
    if (OSStat(file.c_str(), &status) != 0) return 0;
    if (Traced()) DebugOutput("BuildCAFile: using existing CA file %s\n", file.c_str());
    return 1;
  }
  const std::vector<TrustedCertificate> rows = TrustListRows(ws);
  static std::atomic<unsigned> s_serial{0};
  // The serial keeps concurrent builds in this process on separate temporary files. The final name
  // is given by the replacement at the end, after the content is complete.
  const std::string temporary = file + ".new" + std::to_string(s_serial.fetch_add(1));
  bool ok = !rows.empty();
  const int fd = ok ? OSCreateExclusiveFile(temporary.c_str()) : -1;
  if (ok && fd < 0) ok = false;
  for (size_t i = 0; ok && i < rows.size(); ++i) {
    if (Traced()) DebugOutput("BuildCAFile: adding %s to CA file\n", rows[i].StoredPath.c_str());
    std::string bytes;
    ok = ReadWholeFile(rows[i].StoredPath.c_str(), &bytes) && OSWriteFile(fd, bytes.data(), bytes.size());
    // A stored file may lack its last line break; without one the next file's BEGIN line would be
    // glued to this file's END line and not be recognised.
    if (ok && !bytes.empty() && bytes.back() != '\n') ok = OSWriteFile(fd, "\n", 1);
  }
  OSCloseFile(fd);
  if (ok) ok = OSReplaceFile(temporary.c_str(), file.c_str());
  if (!ok) {
    // A descriptor below zero means this call created no temporary file, so there is none to
    // remove.
    if (fd >= 0) OSRemoveFile(temporary.c_str());
    // A file left from an earlier list would keep trusting what was removed.
    OSRemoveFile(file.c_str());
  }
  return ok ? 1 : 0;
}
