// The remote-login pin file: lookup and rewrite (a temporary file renamed over the old
// one), both under the cookie store's lock, so concurrent logins of this and other
// processes never lose a pin.
#include "services/remote_pins.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <sstream>
#include <utility>
#include <vector>

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "foundation/foundation.h"
#include "services/client_settings.h"
#include "services/files_lock.h"

namespace {


// Keeps one certificate fingerprint per remote host and port in a small text file. A caller builds
// its key with RemotePinKey, hashes the peer's certificate with PeerFingerprint, then looks the
// pin up or replaces it. FindRemotePin and StoreRemotePin both take the lock before ReadPins opens
// the file. An empty fingerprint means none, and IsFingerprint refuses it, so a failed hash is
// never stored.
std::string PinPath(WorkingSet *ws) { return TnxKovaClientBaseDirectory(ws) + "/REMOTEPIN.DAT"; }
std::string LockPath(WorkingSet *ws) { return TnxKovaClientBaseDirectory(ws) + "/COOKIE.LCK"; }

// Lower case alone passes, as PeerFingerprint writes it: pins can then be compared as plain
// strings. SHA-256 gives 32 bytes, hence 64 digits.
bool IsFingerprint(const std::string &text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!isxdigit(static_cast<unsigned char>(c)) || isupper(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// The lines of the pin file that parse, as key and fingerprint.
std::vector<std::pair<std::string, std::string>> ReadPins(const std::string &path) {
  std::vector<std::pair<std::string, std::string>> pins;
  FILE *file = fopen(path.c_str(), "r");
  if (!file) return pins;
  char line[1024];
  while (fgets(line, sizeof line, file)) {
    std::istringstream fields(line);
    std::string key, fingerprint, rest;
    // A third field spoils the line. Lines skipped here also vanish from the file at the next
    // StoreRemotePin, which writes back only what this returns.
    if (!(fields >> key >> fingerprint) || (fields >> rest)) continue;
    if (key.find(':') == std::string::npos || !IsFingerprint(fingerprint)) continue;
    pins.emplace_back(key, fingerprint);
  }
  fclose(file);
  return pins;
}

}  // namespace

// Example.COM with port 2381 becomes example.com:2381; a null host leaves just :2381.
std::string RemotePinKey(const char *host, int port) {
  std::string key(host ? host : "");
  for (char &c : key) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return key + ":" + std::to_string(port);
}

std::string PeerFingerprint(SSL *ssl) {
  if (!ssl) return "";
  // The get1 call hands over a reference, which X509_free must give back whether or not the digest
  // succeeds.
  X509 *certificate = SSL_get1_peer_certificate(ssl);
  if (!certificate) return "";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  const bool ok = X509_digest(certificate, EVP_sha256(), digest, &length) == 1;
  X509_free(certificate);
  if (!ok) return "";
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    // High four bits first: 0xAF yields a, then f.
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 15];
  }
  return hex;
}

std::string FindRemotePin(WorkingSet *ws, const std::string &key) {
  FilesLock lock(LockPath(ws));
  for (const auto &[k, fingerprint] : ReadPins(PinPath(ws))) {
    if (k == key) return fingerprint;
  }
  return "";
}

bool StoreRemotePin(WorkingSet *ws, const std::string &key, const std::string &fingerprint) {
  if (!IsFingerprint(fingerprint)) return false;
  FilesLock lock(LockPath(ws));
  if (!lock.Held()) return false;
  const std::string path = PinPath(ws);
  std::string text;
  for (const auto &[k, f] : ReadPins(path)) {
    if (k != key) text += k + " " + f + "\n";
  }
  text += key + " " + fingerprint + "\n";
  const std::string temporary = path + ".$U$";
  const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  // The mode given to open applies only to a new file and passes through the umask; a leftover
  // temporary file needs this.
  bool ok = fchmod(fd, 0600) == 0;
  for (size_t done = 0; ok && done < text.size();) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n <= 0) ok = false;
    else done += static_cast<size_t>(n);
  }
  // close stands first so that it runs even after a failed write.
  ok = close(fd) == 0 && ok;
  if (ok) ok = rename(temporary.c_str(), path.c_str()) == 0;
  if (!ok) {
    unlink(temporary.c_str());
    DebugOutput("StoreRemotePin: '%s' could not be written\n", path.c_str());
  }
  return ok;
}
