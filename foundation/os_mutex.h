// Mutexes: the named cross-process start-up mutex and unnamed mutexes for the TLS
// library's lock slots.
#pragma once

#include <cstdint>

// Opaque: a named mutex is a bind of the abstract Unix socket "\0" + name, so the
// kernel frees the name when its holder dies (nothing is ever abandoned) and it is
// scoped like the ports it protects (the network namespace). An unnamed one is a timed
// lock that remembers its owning thread.
struct OSMutex;

// Waits without limit.
constexpr uint32_t kOSInfinite = 0xFFFFFFFFu;

// security is accepted and not used. With initially_owned the mutex is tried once; the
// handle comes back whether or not that try succeeded. Null when name is too long for
// the abstract socket namespace (107 bytes) or memory is exhausted.
OSMutex *OSCreateMutex(const void *security, int initially_owned, const char *name);
// True only when the mutex was acquired within milliseconds. A named mutex is retried
// every 20 ms. The owner of an unnamed mutex may take it again (it counts).
bool OSWaitForMutex(OSMutex *mutex, uint32_t milliseconds);
// True when the caller held the mutex and let it go; another thread's release of an
// unnamed mutex is refused.
bool OSReleaseMutex(OSMutex *mutex);
// Releases what the caller still holds and frees the mutex; null does nothing. An
// unnamed mutex that another thread holds is not freed (false).
bool OSCloseMutex(OSMutex *mutex);
