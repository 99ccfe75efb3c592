// The server's key and certificate files: a self-signed RSA 2048 / SHA-256 certificate
// with subjectAltName, the check of its common name, the PKCS #10 request and the
// PKCS #7 import. Every file is written 0600 under a temporary name and renamed into
// place, so no reader ever sees half a key.
#define OPENSSL_API_COMPAT 30000
// Both macros must stand before the first OpenSSL header. They hide the calls deprecated as of
// 3.0, so using one fails at compile time.
#define OPENSSL_NO_DEPRECATED 1

#include "server/server_certificate.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "foundation/foundation.h"
#include "server/working_set.h"

namespace {

// This text has two uses: SetSubject writes it as the OU, and CheckCertificateName looks for it in
// the issuer to recognise a certificate made here. Changing it makes certificates already on disk
// look foreign.
constexpr const char kSelfSignedUnit[] = "Tarnex Management HTTP Server";
// Upper bound for notAfter. It lies below 2^31 - 1, so the end still fits a signed 32-bit time.
constexpr time_t kLatestEnd = 0x7FD20000;
constexpr int kKeyBits = 2048;
constexpr int kValidDays = 3652;
constexpr int kSerialBytes = 16;
constexpr int kNameText = 101;

// Null means the real time().
time_t (*g_clock)() = nullptr;
time_t Now() { return g_clock ? g_clock() : time(nullptr); }

bool SslDebug() { return DebugCategory(DEBUG_SSL_SERVER) != 0; }

// The free function is a template argument, so each smart pointer below stays as small as a raw
// pointer.
template <typename T, void (*Free)(T *)>
struct Deleter {
  void operator()(T *p) const { Free(p); }
};
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using RequestPtr = std::unique_ptr<X509_REQ, Deleter<X509_REQ, X509_REQ_free>>;
using Pkcs7Ptr = std::unique_ptr<PKCS7, Deleter<PKCS7, PKCS7_free>>;
void FreeBio(BIO *bio) { BIO_free_all(bio); }
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, FreeBio>>;

std::string Base() {
  char base[kCertificatePathSize];
  GetConfigurationBase(base, sizeof base);
  return base;
}

// Writes a file of the base through write, 0600 from creation, under a temporary name
// renamed over path at the end.
bool WriteSecretFile(const std::string &path, const std::function<bool(FILE *)> &write) {
  // The temporary file goes in the directory of path, because rename only replaces a file
  // atomically within one file system. For "/x/file.pem" the prefix is "/x/". Without a slash,
  // npos + 1 wraps to 0 and the prefix is empty.
  char unique[16];
  MakeUniqueName(unique);
  const size_t slash = path.rfind('/');
  const std::string temporary = path.substr(0, slash + 1) + "." + unique + ".tmp";
  // O_EXCL makes the open fail if the name already exists, so an existing file is never written
  // into.
  const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  // The umask may have taken bits from the mode given to open; this sets exactly 0600.
  fchmod(fd, 0600);
  FILE *file = fdopen(fd, "wb");
  if (!file) {
    // fdopen takes over the descriptor only when it succeeds, so here it must still be closed by
    // hand.
    close(fd);
    unlink(temporary.c_str());
    return false;
  }
  bool ok = write(file);
  // The call stands left of && so that it runs even after a failed write. Likewise fclose below,
  // which would otherwise leak the file. A full disk may show up only at these two steps, hence
  // both come before the rename.
  ok = fflush(file) == 0 && ok;
  ok = fclose(file) == 0 && ok;
  if (ok) ok = rename(temporary.c_str(), path.c_str()) == 0;
  if (!ok) unlink(temporary.c_str());
  return ok;
}

// The caller owns the result. Null stands for a file that can't be opened as well as for one that
// holds no readable PEM certificate.
X509 *ReadCertificate(const std::string &path) {
  FILE *file = fopen(path.c_str(), "rbe");
  if (!file) return nullptr;
  X509 *certificate = PEM_read_X509(file, nullptr, nullptr, nullptr);
  fclose(file);
  return certificate;
}

EVP_PKEY *ReadKey(const std::string &path) {
  FILE *file = fopen(path.c_str(), "rbe");
  if (!file) return nullptr;
  EVP_PKEY *key = PEM_read_PrivateKey(file, nullptr, nullptr, nullptr);
  fclose(file);
  return key;
}

// OpenSSL's reason for the last failure, after each of the debug lines.
void DebugReason() {
  // The error is only peeked at, so it stays in OpenSSL's queue.
  if (!SslDebug()) return;
  char reason[256];
  ERR_error_string_n(ERR_peek_last_error(), reason, sizeof reason);
  DebugOutput("Log message: OpenSSL reports %s\n", reason);
}

bool AddEntry(X509_NAME *name, const char *field, const std::string &value) {
  // Length -1 takes the value up to its NUL, and position -1 with set 0 appends it as a component
  // of its own, so the order of the calls is the order in the name.
  return X509_NAME_add_entry_by_txt(name, field, MBSTRING_ASC, reinterpret_cast<const unsigned char *>(value.c_str()),
                                    -1, -1, 0) == 1;
}

// Shared by the self-signed certificate and the PKCS #10 request, so both carry the same fields.
// The chain stops at the first entry that fails.
bool SetSubject(X509_NAME *name, const char *hostName) {
  return AddEntry(name, "C", "US") && AddEntry(name, "ST", "Valda") && AddEntry(name, "L", "Brennic") &&
         AddEntry(name, "O", "Tarnex") && AddEntry(name, "OU", kSelfSignedUnit) &&
         AddEntry(name, "CN", CommonNameOf(hostName));
}

bool AddSubjectAltName(X509 *certificate, const char *hostName, const std::vector<uint32_t> &addresses) {
  std::string names;
  auto add = [&names](const std::string &entry) {
    if (!names.empty()) names += ",";
    names += entry;
  };
  // "localhost" is added unconditionally below, so it is skipped here to avoid a duplicate. A host
  // "alpha" gives "DNS:alpha,DNS:localhost", followed by one "IP:" entry per address.
  if (hostName && *hostName && std::strcmp(hostName, "localhost") != 0) add(std::string("DNS:") + hostName);
  add("DNS:localhost");
  for (uint32_t address : addresses) {
    char text[INET_ADDRSTRLEN];
    // The addresses are in network byte order, as inet_ntop expects.
    if (inet_ntop(AF_INET, &address, text, sizeof text)) add(std::string("IP:") + text);
  }
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  // The certificate is passed as both issuer and subject because it signs itself.
  X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
  X509_EXTENSION *extension = X509V3_EXT_conf_nid(nullptr, &context, NID_subject_alt_name, names.c_str());
  if (!extension) return false;
  // X509_add_ext stores a copy, so the extension is freed here whether or not it was added.
  const bool ok = X509_add_ext(certificate, extension, -1) == 1;
  X509_EXTENSION_free(extension);
  return ok;
}

bool RandomSerial(X509 *certificate) {
  unsigned char bytes[kSerialBytes];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return false;
  // Clearing the top bit keeps the DER integer at 16 bytes at most: a first byte of 0xC3 becomes
  // 0x43 and needs no leading zero byte.
  bytes[0] &= 0x7F;
  BIGNUM *number = BN_bin2bn(bytes, sizeof bytes, nullptr);
  if (!number) return false;
  // Writes into the serial number the certificate already owns, so only the BIGNUM has to be
  // freed.
  const bool ok = BN_to_ASN1_INTEGER(number, X509_get_serialNumber(certificate)) != nullptr;
  BN_free(number);
  return ok;
}

// The code tells which step of ImportPKCS7Certificate failed. The numbers don't follow the order
// of the steps: 11 comes first and 2 last.
void LogImportFailure(int code) {
  DebugEventLog(EVENT_SECURITY_ERROR, 1, "Unable to extract the certificate from the imported PKCS #7 file.\n");
  DebugOutput("Log message: Unable to extract the certificate from the imported PKCS #7 file.\n");
  DebugOutput("             Error code = %d\n", code);
}

// The certificates of signed or signed-and-enveloped PKCS #7 data, or null.
STACK_OF(X509) * CertificatesOf(PKCS7 *data) {
  // The stack still belongs to data: callers must not free it or use it after data is gone.
  if (PKCS7_type_is_signed(data)) return data->d.sign ? data->d.sign->cert : nullptr;
  if (PKCS7_type_is_signedAndEnveloped(data))
    return data->d.signed_and_enveloped ? data->d.signed_and_enveloped->cert : nullptr;
  return nullptr;
}

}  // namespace

std::string CertificateFilePath(const char *name) { return Base() + "/" + name; }

void GetCertificatePath(char *buffer) {
  // The buffer must have room for kCertificatePathSize bytes; a longer path is cut to fit.
  snprintf(buffer, kCertificatePathSize, "%s", CertificateFilePath("cert.pem").c_str());
}

void GetPrivateKeyPath(char *buffer) {
  snprintf(buffer, kCertificatePathSize, "%s", CertificateFilePath("file.pem").c_str());
}

std::string CommonNameOf(const char *name) {
  if (!name) return "";
  // Names are cut here both when a subject is written and when CheckCertificateName compares, so
  // an overlong host name still matches the certificate made from it. strnlen reads no further
  // than the limit.
  return std::string(name, strnlen(name, kCommonNameLimit));
}

std::vector<uint32_t> CertificateAddresses(const WorkingSet *ws) {
  std::vector<uint32_t> addresses;
  if (!ws) return addresses;
  const StartupParameters *p = ws->Parameters;
  // An address override replaces the resolved list altogether, leaving a single address.
  if (p && (p->Flags & StartupAddressOverride) && p->HostAddressOverride[0]) {
    addresses.push_back(ws->HostNetIp);
    return addresses;
  }
  // Without an override, every IPv4 address of the host entry is taken, up to the null that ends
  // the list. A missing or non-IPv4 entry leaves the result empty.
  const hostent *entry = ws->HostEntity;
  if (entry && entry->h_addrtype == AF_INET && entry->h_length == 4 && entry->h_addr_list) {
    for (char **address = entry->h_addr_list; *address; ++address) {
      uint32_t value;
      // Copied bytewise because the list's char pointers promise no alignment for a uint32_t.
      std::memcpy(&value, *address, sizeof value);
      addresses.push_back(value);
    }
  }
  return addresses;
}

int MakeSelfSignedCertificate(X509 **certificate, EVP_PKEY **key, int bits, int days, const char *hostName,
                              const std::vector<uint32_t> &addresses) {
  *certificate = nullptr;
  *key = nullptr;
  // Kept for its seeding; the serial comes from the generator.
  SeedRandomFromTime(hostName);
  // Both objects stay in smart pointers until everything has succeeded, so a failure frees them
  // and leaves the caller's two pointers null.
  KeyPtr pair(EVP_RSA_gen(static_cast<unsigned>(bits)));
  X509Ptr made(X509_new());
  if (!pair || !made) return 0;
  const time_t now = Now();
  // With 3652 days this adds 315,532,800 seconds. Once the clock passes 1,828,936,192 the sum
  // exceeds kLatestEnd and the validity gets shorter than asked.
  time_t end = now + static_cast<time_t>(days) * 86400;
  if (end > kLatestEnd) end = kLatestEnd;
  X509_NAME *subject = X509_get_subject_name(made.get());
  // Version is stored as one less than its name, so 2 means X.509 v3, which extensions require.
  // Signing comes last because the signature covers all the fields set before it. X509_sign
  // returns the signature's length, hence the test for > 0.
  const bool ok = X509_set_version(made.get(), 2) == 1 && RandomSerial(made.get()) &&
                  ASN1_TIME_set(X509_getm_notBefore(made.get()), now) != nullptr &&
                  ASN1_TIME_set(X509_getm_notAfter(made.get()), end) != nullptr &&
                  X509_set_pubkey(made.get(), pair.get()) == 1 && SetSubject(subject, hostName) &&
                  X509_set_issuer_name(made.get(), subject) == 1 &&
                  AddSubjectAltName(made.get(), hostName, addresses) &&
                  X509_sign(made.get(), pair.get(), EVP_sha256()) > 0;
  if (!ok) return 0;
  *certificate = made.release();
  *key = pair.release();
  // Ownership of both objects has now passed to the caller.
  return 1;
}

int GenerateServerCertificate(const WorkingSet *ws) {
  const char *hostName = ws ? ws->HostName : "";
  X509 *made = nullptr;
  EVP_PKEY *pair = nullptr;
  if (!MakeSelfSignedCertificate(&made, &pair, kKeyBits, kValidDays, hostName, CertificateAddresses(ws))) {
    DebugReason();
    return 0;
  }
  X509Ptr certificate(made);
  KeyPtr key(pair);
  const std::string keyPath = CertificateFilePath("file.pem");
  const std::string certificatePath = CertificateFilePath("cert.pem");
  // The key is written first, and if that fails cert.pem is left untouched. No cipher is given, so
  // the key has no passphrase and ReadKey can load it unattended.
  if (!WriteSecretFile(keyPath, [&](FILE *f) {
        return PEM_write_PrivateKey(f, key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
      }) ||
      !WriteSecretFile(certificatePath, [&](FILE *f) { return PEM_write_X509(f, certificate.get()) == 1; })) {
    return 0;
  }
  DebugEventLog(EVENT_SECURITY_INFORMATION, 0, "A new private key and self signed certificate were generated.\n");
  // A failure here is only logged and the result stays 1; WriteSecretFile has already given the
  // file mode 0600.
  if (RestrictToAdministrators(keyPath.c_str())) {
    DebugEventLog(EVENT_SECURITY_INFORMATION, 0,
                  "Private key was successfully secured via the file system protection.\n");
  } else {
    DebugEventLog(EVENT_SECURITY_ERROR, 1,
                  "Private key could not be successfully secured via the file system protection.\n");
  }
  // Prints the certificate only, never the key.
  if (SslDebug()) {
    X509_print_fp(stdout, certificate.get());
    PEM_write_X509(stdout, certificate.get());
    fflush(stdout);
  }
  return 1;
}

// Returns 0 when the certificate can't be read or is a self-signed one for another name, else 1.
// After a rename from "alpha" to "beta", a certificate made here gives 0, while one from another
// issuer gives 1 and just logs the mismatch.
int CheckCertificateName(const char *hostName) {
  X509Ptr certificate(ReadCertificate(CertificateFilePath("cert.pem")));
  if (!certificate) return 0;
  // Starts empty because the lookup may leave the buffer alone when the subject has no CN.
  char commonName[kNameText] = "";
  X509_NAME_get_text_by_NID(X509_get_subject_name(certificate.get()), NID_commonName, commonName, sizeof commonName);
  if (CommonNameOf(hostName) == commonName) return 1;
  DebugEventLog(EVENT_SECURITY_ERROR, 1,
                "This certificate has a Common Name (CN) that doesn't match the server's name\n");
  if (SslDebug()) DebugOutput("Log message: This certificate has a CN=%s that doesn't match the server's name\n", commonName);
  char unit[kNameText] = "";
  // The issuer is asked, not the subject: CreatePKCS10 puts the same OU in its request, so a
  // certificate issued from that request may carry it in the subject too.
  X509_NAME_get_text_by_NID(X509_get_issuer_name(certificate.get()), NID_organizationalUnitName, unit, sizeof unit);
  return std::strcmp(unit, kSelfSignedUnit) == 0 ? 0 : 1;
}

// The certificate stays the caller's. The key is read from file.pem afresh on each call, and a
// missing or unreadable key counts as no match.
int CertificateMatchesKey(X509 *certificate) {
  if (!certificate) return 0;
  KeyPtr key(ReadKey(CertificateFilePath("file.pem")));
  if (!key) return 0;
  return X509_check_private_key(certificate, key.get()) == 1 ? 1 : 0;
}

// Makes copies only; cert.pem and file.pem stay where they are. If copying the certificate fails,
// the key is still attempted.
void KeepFailedPair() {
  const std::string certificate = CertificateFilePath("cert.pem");
  if (OSCopyFile(certificate.c_str(), CertificateFilePath("certmm.pem").c_str())) {
    DebugEventLog(EVENT_SECURITY_ERROR, 1,
                  "The server certificate did not match the private key and has been regenerated.\nThe problematic "
                  "certificate was renamed certmm.pem and is in the ..\\tarnex\\wbem subdirectory.\n");
  }
  // The key copy is a key too: written 0600 from creation, never copied with the
  // source's mode.
  const std::string key = CertificateFilePath("file.pem");
  // O_NONBLOCK keeps the open from hanging on a FIFO. The type is then checked on the open
  // descriptor, so the file checked is the file read.
  const int source = open(key.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (source < 0) return;
  std::string bytes;
  struct stat st;
  if (fstat(source, &st) == 0 && S_ISREG(st.st_mode)) {
    char piece[4096];
    ssize_t n;
    while ((n = read(source, piece, sizeof piece)) > 0) bytes.append(piece, static_cast<size_t>(n));
    close(source);
  } else {
    close(source);
    return;
  }
  if (WriteSecretFile(CertificateFilePath("filemm.pem"),
                      [&](FILE *f) { return fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size(); })) {
    DebugEventLog(EVENT_SECURITY_ERROR, 1,
                  "The private key did not match the server certificate and has been regenerated.\nThe problematic "
                  "private key was renamed filemm.pem and is in the ..\\tarnex\\wbem subdirectory.\n");
  }
}

// Returns 0 on success and 1 on failure, the reverse of GenerateServerCertificate. The request is
// signed with the existing file.pem, so that key must still be in place when the issued
// certificate is imported.
int CreatePKCS10() {
  KeyPtr key(ReadKey(CertificateFilePath("file.pem")));
  // Without a key the request stays null, and the chain below stops at its first test.
  RequestPtr request(key ? X509_REQ_new() : nullptr);
  char host[kNameText] = "";
  OSGetHostName(host, sizeof host);
  bool ok = request && X509_REQ_set_version(request.get(), X509_REQ_VERSION_1) == 1 &&
            SetSubject(X509_REQ_get_subject_name(request.get()), host) &&
            X509_REQ_set_pubkey(request.get(), key.get()) == 1 && X509_REQ_sign(request.get(), key.get(), EVP_sha256()) > 0;
  if (ok) {
    ok = WriteSecretFile(CertificateFilePath("req_cr.pem"), [&](FILE *f) {
      // BIO_NOCLOSE leaves the FILE open for WriteSecretFile, which flushes and closes it. The BIO
      // is flushed before the result is reported.
      BioPtr bio(BIO_new_fp(f, BIO_NOCLOSE));
      return bio && PEM_write_bio_X509_REQ(bio.get(), request.get()) == 1 && BIO_flush(bio.get()) == 1;
    });
  }
  if (!ok) {
    DebugEventLog(EVENT_SECURITY_ERROR, 1, "Unable to generate the Certificate Request (PKCS #10) information\n");
    DebugOutput("Log message: Unable to generate the Certificate Request (PKCS #10) file\n");
    DebugReason();
    return 1;
  }
  return 0;
}

// Returns 0 on success, 1 on failure. The posted text goes to a work file, is parsed from there,
// and the certificate that fits the server's key is picked out. cert.pem is touched only in the
// last step, so any earlier failure leaves it as it was.
int ImportPKCS7Certificate(const char *text) {
  // Null is treated as empty text, which then fails at the parse with code 7.
  const std::string posted = text ? text : "";
  const std::string kept = CertificateFilePath("certxyz.tmp");
  if (!WriteSecretFile(kept, [&](FILE *f) { return fwrite(posted.data(), 1, posted.size(), f) == posted.size(); })) {
    LogImportFailure(11);
    return 1;
  }
  BioPtr input(BIO_new(BIO_s_file()));
  BioPtr output(BIO_new(BIO_s_mem()));
  if (!input || !output) {
    LogImportFailure(10);
    return 1;
  }
  if (BIO_read_filename(input.get(), kept.c_str()) != 1) {
    LogImportFailure(9);
    return 1;
  }
  Pkcs7Ptr data(PEM_read_bio_PKCS7(input.get(), nullptr, nullptr, nullptr));
  if (!data) {
    LogImportFailure(7);
    return 1;
  }
  STACK_OF(X509) *certificates = CertificatesOf(data.get());
  if (!certificates || sk_X509_num(certificates) == 0) {
    LogImportFailure(5);
    return 1;
  }
  X509 *chosen = nullptr;
  // A bundle may hold a whole chain in any order, so the private key decides. If only the second
  // of three fits, the loop ends with index 1. The chosen certificate still belongs to data.
  for (int i = 0; i < sk_X509_num(certificates) && !chosen; ++i)
    if (CertificateMatchesKey(sk_X509_value(certificates, i)) == 1) chosen = sk_X509_value(certificates, i);
  if (!chosen) {
    LogImportFailure(3);
    return 1;
  }
  if (PEM_write_bio_X509(output.get(), chosen) != 1 || BIO_puts(output.get(), "\n") != 1) {
    LogImportFailure(4);
    return 1;
  }
  char *pem = nullptr;
  // pem points into output's own memory, so output must outlive the write below.
  const long length = BIO_get_mem_data(output.get(), &pem);
  const std::string picked = CertificateFilePath("cert_tmp.pem");
  if (length <= 0 || !WriteSecretFile(picked, [&](FILE *f) {
        return fwrite(pem, 1, static_cast<size_t>(length), f) == static_cast<size_t>(length);
      })) {
    LogImportFailure(6);
    return 1;
  }
  if (!OSCopyFile(picked.c_str(), CertificateFilePath("cert.pem").c_str())) {
    LogImportFailure(2);
    return 1;
  }
  return 0;
}

// Affects the validity dates of certificates made afterwards; null restores time().
void TnxKovaSetCertificateClock(time_t (*clock)()) { g_clock = clock; }
