// Named and unnamed mutexes.
#include "foundation/os_mutex.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <thread>

// Gives two kinds of lock behind one handle, chosen at creation by whether a name was passed. A
// named one is held by keeping a Unix socket bound to the name, so waiting means repeating the
// bind; an unnamed one is an owner and a depth under a condition variable. The public functions
// check for null, then branch on `named` to the matching routine. In both kinds `guard` protects
// the state only briefly and is not the lock the caller gets.
struct OSMutex {
  bool named = false;
  std::mutex guard;

  // Named: the bound socket while held, else -1.
  std::string name;
  int socket = -1;

  // Unnamed: a timed lock of our own over a condition variable (the C library's timed
  // locks are invisible to ThreadSanitizer), with its owner and depth.
  std::condition_variable freed;
  std::thread::id owner{};
  int depth = 0;
};

namespace {

constexpr auto kNamedRetry = std::chrono::milliseconds(20);
// One byte of sun_path goes to the leading zero that marks an abstract name, so 108 bytes leave
// 107.
constexpr size_t kMaxAbstractName = sizeof(sockaddr_un{}.sun_path) - 1;

// One bind attempt; true when the name is now ours.
bool TryBindName(OSMutex *mutex) {
  std::lock_guard<std::mutex> hold(mutex->guard);
  // The handle, not the thread, holds a name: a second wait through it succeeds at once and is not
  // counted, so one release frees it.
  if (mutex->socket >= 0) return true;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  address.sun_path[0] = '\0';
  std::memcpy(address.sun_path + 1, mutex->name.data(), mutex->name.size());
  // The length must cover exactly the bytes used, since no zero byte ends an abstract name: "abc"
  // gives the offset of sun_path plus 1 plus 3. The whole structure would bind a different,
  // zero-padded name.
  const socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + mutex->name.size());
  if (bind(fd, reinterpret_cast<const sockaddr *>(&address), length) != 0) {
    close(fd);
    return false;
  }
  mutex->socket = fd;
  return true;
}

bool WaitNamed(OSMutex *mutex, uint32_t milliseconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  for (;;) {
    if (TryBindName(mutex)) return true;
    if (milliseconds != kOSInfinite) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) return false;
      // The last sleep is cut to the time left: with 50 ms the tries fall near 0, 20, 40 and 50
      // ms.
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(kNamedRetry, deadline - now));
    } else {
      std::this_thread::sleep_for(kNamedRetry);
    }
  }
}

bool WaitUnnamed(OSMutex *mutex, uint32_t milliseconds) {
  const auto self = std::this_thread::get_id();
  const auto none = std::thread::id();
  std::unique_lock<std::mutex> hold(mutex->guard);
  // Checked before the wait, or the owner would wait for itself.
  if (mutex->owner == self) {
    ++mutex->depth;
    return true;
  }
  const auto is_free = [mutex, none] { return mutex->owner == none; };
  if (milliseconds == kOSInfinite) {
    mutex->freed.wait(hold, is_free);
  } else if (!mutex->freed.wait_for(hold, std::chrono::milliseconds(milliseconds), is_free)) {
    return false;
  }
  mutex->owner = self;
  mutex->depth = 1;
  return true;
}

bool ReleaseNamed(OSMutex *mutex) {
  std::lock_guard<std::mutex> hold(mutex->guard);
  if (mutex->socket < 0) return false;
  close(mutex->socket);
  mutex->socket = -1;
  return true;
}

bool ReleaseUnnamed(OSMutex *mutex) {
  std::lock_guard<std::mutex> hold(mutex->guard);
  if (mutex->owner != std::this_thread::get_id()) return false;
  if (--mutex->depth == 0) {
    mutex->owner = std::thread::id();
    mutex->freed.notify_one();
  }
  return true;
}

}  // namespace

OSMutex *OSCreateMutex(const void *, int initially_owned, const char *name) {
  if (name && std::strlen(name) > kMaxAbstractName) return nullptr;
  auto *mutex = new (std::nothrow) OSMutex;
  if (!mutex) return nullptr;
  if (name) {
    mutex->named = true;
    mutex->name = name;
  }
  if (initially_owned) {
    if (mutex->named) {
      TryBindName(mutex);
    } else {
      WaitUnnamed(mutex, 0);
    }
  }
  return mutex;
}

bool OSWaitForMutex(OSMutex *mutex, uint32_t milliseconds) {
  if (!mutex) return false;
  return mutex->named ? WaitNamed(mutex, milliseconds) : WaitUnnamed(mutex, milliseconds);
}

bool OSReleaseMutex(OSMutex *mutex) {
  if (!mutex) return false;
  return mutex->named ? ReleaseNamed(mutex) : ReleaseUnnamed(mutex);
}

bool OSCloseMutex(OSMutex *mutex) {
  if (!mutex) return true;
  if (mutex->named) {
    ReleaseNamed(mutex);
  } else {
    // The guard's scope ends before the delete, because a locked std::mutex must not be destroyed.
    std::lock_guard<std::mutex> hold(mutex->guard);
    const auto owner = mutex->owner;
    if (owner != std::thread::id() && owner != std::this_thread::get_id()) return false;
  }
  delete mutex;
  return true;
}
