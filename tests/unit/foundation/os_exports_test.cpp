// The platform layer shows extensions its three thread calls and nothing else.
#include <dlfcn.h>

#include <gtest/gtest.h>

namespace {

// RTLD_NOW resolves the library's undefined symbols while it loads, so a missing one fails the
// dlopen and shows up in dlerror, not later in a call.
struct Library {
  void *handle = dlopen(KOVA_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
  ~Library() {
    if (handle) dlclose(handle);
  }
};

TEST(PlatformExports, ThreadCallsAreExported) {
  Library lib;
  ASSERT_NE(lib.handle, nullptr) << dlerror();
  // The names are looked up unmangled, so they are found only if the functions have C linkage as
  // well as default visibility.
  for (const char *name : {"OSStartThread", "OSEndThread", "OSSleep"})
    EXPECT_NE(dlsym(lib.handle, name), nullptr) << name;
}

TEST(PlatformExports, InternalCallsStayHidden) {
  Library lib;
  ASSERT_NE(lib.handle, nullptr) << dlerror();
  for (const char *name : {"OSCriticalSection", "OSCreateSemaphoreEvent", "OSCreateMutex", "OSSocket",
                           "OSCloseSocket", "OSAbortSocket", "OSSetSslSocket", "OSSetServerHooks",
                           "InstallSslLocking", "SeedRandomFromTime", "SocketErrorHandler"}) {
    EXPECT_EQ(dlsym(lib.handle, name), nullptr) << name;
  }
}

}  // namespace
