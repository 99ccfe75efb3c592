// The shared library exports the directory search and path functions, and none of the
// file layer's internal ones.
#include <dlfcn.h>

#include <gtest/gtest.h>

namespace {

// Each test opens the built library through its own handle and the destructor closes it when the
// test ends, also after a failed ASSERT. RTLD_LOCAL keeps the library's symbols out of the global
// scope, so the lookups have to go through this handle.
struct Library {
  void *handle = dlopen(KOVA_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
  ~Library() {
    if (handle) dlclose(handle);
  }
};

TEST(FilesExports, SearchAndPathFunctionsAreVisible) {
  Library lib;
  ASSERT_NE(lib.handle, nullptr) << dlerror();
  for (const char *name : {"OSFindFirstFile", "OSFindNextFile", "OSFindClose", "OSMakePath", "OSSplitPath"})
    EXPECT_NE(dlsym(lib.handle, name), nullptr) << name;
}

TEST(FilesExports, InternalFunctionsStayHidden) {
  Library lib;
  ASSERT_NE(lib.handle, nullptr) << dlerror();
  // The _Z entries are mangled C++ names, the form in which a function without C linkage would
  // stand in the symbol table.
  for (const char *name : {"GetConfigurationBase", "_Z20GetConfigurationBasePci", "_Z12OSCopyFilePKcS0_",
                           "_ZN7tnxkova12MD5HexDigestEPKcPc", "_Z24RestrictToAdministratorsPKc",
                           "_Z17OSFindFirstVolumePiPlP17VolumeEnumeration", "_Z15OSMatchFileNamePKcS0_"})
    EXPECT_EQ(dlsym(lib.handle, name), nullptr) << name;
}

}  // namespace
