// TLS library support: the lock slots of the table, the seeding of the random
// generator, and a socket BIO whose sends never raise SIGPIPE.
#include "foundation/os_tls.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "foundation/os_mutex.h"
#include "foundation/os_socket.h"

namespace {

// Slot 9 of the lock table.
std::mutex g_ssl_slot_guard;
// Indexed by the lock number the TLS library passes to SslLockingCallback. Empty means not
// installed. Read and changed only under g_ssl_slot_guard.
std::vector<OSMutex *> g_ssl_locks;

}  // namespace

// The record is written byte by byte, so its layout depends neither on the compiler's padding nor
// on the machine's byte order. Bytes 10 and 11 stay zero. With Milliseconds 500 the rotation is
// 500 % 12 = 8, so seed[0] is record[8] and the seconds start at seed[4].
size_t BuildRandomSeed(const char *text, const SeedTimeRecord &time, unsigned char (&seed)[kSeedBytes]) {
  unsigned char record[kSeedTimeBytes] = {};
  const uint16_t zone = static_cast<uint16_t>(time.TimeZone);
  const uint16_t daylight = static_cast<uint16_t>(time.DaylightFlag);
  for (int i = 0; i < 4; ++i) record[i] = static_cast<unsigned char>(time.Seconds >> (8 * i));
  record[4] = static_cast<unsigned char>(time.Milliseconds);
  record[5] = static_cast<unsigned char>(time.Milliseconds >> 8);
  record[6] = static_cast<unsigned char>(zone);
  record[7] = static_cast<unsigned char>(zone >> 8);
  record[8] = static_cast<unsigned char>(daylight);
  record[9] = static_cast<unsigned char>(daylight >> 8);

  const size_t rotation = time.Milliseconds % kSeedTimeBytes;
  for (size_t i = 0; i < kSeedTimeBytes; ++i) seed[i] = record[(rotation + i) % kSeedTimeBytes];
  // Text beyond 116 bytes is dropped and no terminator is copied, so the returned length covers
  // only bytes that were filled.
  const size_t text_length = text ? strnlen(text, kSeedBytes - kSeedTimeBytes) : 0;
  if (text_length) std::memcpy(seed + kSeedTimeBytes, text, text_length);
  return kSeedTimeBytes + text_length;
}

time_t SeedRandomFromTime(const char *text) {
  timeval now{};
  gettimeofday(&now, nullptr);
  const time_t seconds = now.tv_sec;
  tm local{};
  localtime_r(&seconds, &local);
  SeedTimeRecord record{};
  record.Seconds = static_cast<uint32_t>(seconds);
  record.Milliseconds = static_cast<uint16_t>(now.tv_usec / 1000);
  // tm_gmtoff counts seconds east of UTC, while the record wants minutes west: 3600 becomes -60.
  record.TimeZone = static_cast<int16_t>(-local.tm_gmtoff / 60);
  // tm_isdst is negative when daylight saving is unknown, which counts as off here.
  record.DaylightFlag = static_cast<int16_t>(local.tm_isdst > 0 ? 1 : 0);
  unsigned char seed[kSeedBytes];
  const size_t length = BuildRandomSeed(text, record, seed);
  RAND_seed(seed, static_cast<int>(length));
  // Unlike a plain memset of a dying buffer, this wipe is not optimised away.
  OPENSSL_cleanse(seed, sizeof(seed));
  return seconds;
}

// All or nothing: the mutexes collect in a local vector and reach the slot only when every one
// exists. Any failure leaves the slot empty, so a later call can try again. A second call after
// success changes nothing.
void InstallSslLocking(const char *, int) {
  std::lock_guard<std::mutex> hold(g_ssl_slot_guard);
  if (!g_ssl_locks.empty()) return;
  const int count = CRYPTO_num_locks();
  if (count <= 0) return;
  std::vector<OSMutex *> locks;
  try {
    // With the room reserved here, push_back in the loop below cannot throw and lose mutexes
    // already made.
    locks.reserve(static_cast<size_t>(count));
  } catch (const std::bad_alloc &) {
    return;
  }
  for (int n = 0; n < count; ++n) {
    OSMutex *mutex = OSCreateMutex(nullptr, 0, nullptr);
    if (!mutex) {
      for (OSMutex *made : locks) OSCloseMutex(made);
      return;
    }
    locks.push_back(mutex);
  }
  g_ssl_locks = std::move(locks);
  // Registered last, so the callback finds a full table from its first call.
  CRYPTO_set_locking_callback(SslLockingCallback);
}

// The guard covers only the table lookup. Waiting for the mutex while holding it would deadlock,
// since the thread that has the mutex needs the guard to get here and release it.
void SslLockingCallback(int mode, int n, const char *, int) {
  OSMutex *mutex = nullptr;
  {
    std::lock_guard<std::mutex> hold(g_ssl_slot_guard);
    if (n < 0 || static_cast<size_t>(n) >= g_ssl_locks.size()) return;
    mutex = g_ssl_locks[static_cast<size_t>(n)];
  }
  if (mode & CRYPTO_LOCK) {
    OSWaitForMutex(mutex, kOSInfinite);
  } else {
    OSReleaseMutex(mutex);
  }
}

void RemoveSslLocking(void) {
  std::lock_guard<std::mutex> hold(g_ssl_slot_guard);
  if (g_ssl_locks.empty()) return;
  // The callback goes first, so that the library is not left pointing at a table whose mutexes are
  // being closed.
  CRYPTO_set_locking_callback(nullptr);
  for (OSMutex *mutex : g_ssl_locks) OSCloseMutex(mutex);
  g_ssl_locks.clear();
}

int SslLockCount(void) {
  std::lock_guard<std::mutex> hold(g_ssl_slot_guard);
  return static_cast<int>(g_ssl_locks.size());
}

namespace {

// The BIO's data pointer holds the descriptor number itself, not an address, so there is nothing
// to dereference or free.
int SocketOf(BIO *bio) { return static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio))); }

// The BIO reports failures in the last socket error, so OSReceive and OSSend can give
// the caller the Windows Sockets number after a TLS call.
int BioWrite(BIO *bio, const char *data, int length) {
  // Retry flags left from an earlier call would make SSL_get_error take a real failure for a wish
  // to retry.
  BIO_clear_retry_flags(bio);
  if (length <= 0) return 0;
  for (;;) {
    const ssize_t sent = send(SocketOf(bio), data, static_cast<size_t>(length), MSG_NOSIGNAL);
    if (sent >= 0) return static_cast<int>(sent);
    if (errno == EINTR) continue;
    // A full send buffer is a retry, not a failure, so the last socket error stays as it was.
    if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_write(bio);
    else OSSetLastSocketError(OSSocketErrorFromErrno(errno));
    return -1;
  }
}

int BioRead(BIO *bio, char *buffer, int size) {
  BIO_clear_retry_flags(bio);
  if (size <= 0) return 0;
  for (;;) {
    const ssize_t got = recv(SocketOf(bio), buffer, static_cast<size_t>(size), 0);
    // 0 is the peer's end of stream and is passed on without a retry flag, so the TLS layer does
    // not mistake it for a lack of data.
    if (got >= 0) return static_cast<int>(got);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_read(bio);
    else OSSetLastSocketError(OSSocketErrorFromErrno(errno));
    return -1;
  }
}

int BioPuts(BIO *bio, const char *text) { return BioWrite(bio, text, static_cast<int>(std::strlen(text))); }

long BioControl(BIO *bio, int command, long number, void *pointer) {
  switch (command) {
    case BIO_C_GET_FD:
      if (pointer) *static_cast<int *>(pointer) = SocketOf(bio);
      return SocketOf(bio);
    // Nothing is buffered here, but the answer must still be 1: the handshake flushes its BIO and
    // stops on a result of 0 or less.
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_GET_CLOSE:
      return BIO_get_shutdown(bio);
    case BIO_CTRL_SET_CLOSE:
      BIO_set_shutdown(bio, static_cast<int>(number));
      return 1;
    case BIO_CTRL_DUP:
      return 1;
    default:
      return 0;
  }
}

int BioCreate(BIO *bio) {
  // The BIO stays unusable until OSSetSslSocket has stored a socket and sets this to 1.
  BIO_set_init(bio, 0);
  BIO_set_data(bio, nullptr);
  return 1;
}

// Leaves the descriptor open whatever the close flag says, because the socket belongs to the
// caller and outlives the SSL object.
int BioDestroy(BIO *) { return 1; }

// Built on first use and shared by all connections. The static initialiser runs once even when
// several threads arrive together.
BIO_METHOD *SocketMethod() {
  static BIO_METHOD *const method = [] {
    BIO_METHOD *made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR,
                                    "kova socket");
    if (!made) return made;
    BIO_meth_set_write(made, BioWrite);
    BIO_meth_set_read(made, BioRead);
    BIO_meth_set_puts(made, BioPuts);
    BIO_meth_set_ctrl(made, BioControl);
    BIO_meth_set_create(made, BioCreate);
    BIO_meth_set_destroy(made, BioDestroy);
    return made;
  }();
  return method;
}

}  // namespace

int OSSetSslSocket(SSL *ssl, int socket) {
  if (!ssl || socket < 0) return 0;
  BIO_METHOD *method = SocketMethod();
  if (!method) return 0;
  BIO *bio = BIO_new(method);
  if (!bio) return 0;
  BIO_set_data(bio, reinterpret_cast<void *>(static_cast<intptr_t>(socket)));
  BIO_set_init(bio, 1);
  // One BIO for both directions: SSL_set_bio takes over its single reference.
  SSL_set_bio(ssl, bio, bio);
  return 1;
}
