// The shared library exports the seven debug functions and none of the internal ones.
#include <dlfcn.h>

#include <gtest/gtest.h>

namespace {

// Loads the built shared library and looks names up in its dynamic symbol table, once for names
// that must be found and once for names that must not; the handle is closed when each test ends.
struct Library {
  void *handle = dlopen(KOVA_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
  ~Library() {
    if (handle) dlclose(handle);
  }
};

TEST(DebugExports, SevenDebugFunctionsAreVisible) {
  Library lib;
  // This must stop the test: with glibc a null handle equals RTLD_DEFAULT, and dlsym would then
  // search the whole process.
  ASSERT_NE(lib.handle, nullptr) << dlerror();
  for (const char *name : {"DebugSupportOpen", "DebugSupportClose", "DebugOutput", "DebugCategory",
                           "DebugHexDump", "DebugBreakPoint", "DebugForceBreakPoint"}) {
    EXPECT_NE(dlsym(lib.handle, name), nullptr) << name;
  }
}

TEST(DebugExports, InternalFunctionsStayHidden) {
  Library lib;
  ASSERT_NE(lib.handle, nullptr) << dlerror();
  // Plain and mangled spellings are both tried, so a leak shows with C or C++ linkage.
  for (const char *name : {"DebugOutputUnlocked", "DebugEventLog", "WriteConsoleBug", "DebugConsole",
                           "DebugReadCategoryForm", "_Z19DebugOutputUnlockedPKcz", "_Z15WriteConsoleBugPKc",
                           "_Z13DebugEventLogiiPKcz", "_Z21DebugReadCategoryFormPKc"}) {
    EXPECT_EQ(dlsym(lib.handle, name), nullptr) << name;
  }
}

}  // namespace
