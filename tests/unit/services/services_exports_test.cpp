// The shared library shows extensions the check list, MOF entry points and remote login,
// and none of the services' internal names.
#include <dlfcn.h>

#include <gtest/gtest.h>

namespace {

// Both tests load the library at run time and look names up with dlsym, so they see its dynamic
// symbols rather than what a linker could resolve. Library ties the handle to the test's scope, so
// it is closed even when a failed ASSERT returns early.
struct Library {
  void *handle = dlopen(KOVA_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
  ~Library() {
    if (handle) dlclose(handle);
  }
};

TEST(ServicesExports, CheckListAndMofEntryPointsAreExported) {
  Library lib;
  ASSERT_NE(lib.handle, nullptr) << dlerror();
  for (const char *name :
       {"KOVACheckList", "KOVACheckListState", "KOVACheckListError", "KOVAGetCheckListUserObject", "KOVAGetFileNode",
        "KOVAGetFileInfo", "KOVAMofParser", "KOVAMofParseError", "KOVAMofParseGetUserObject", "KOVAMofParseState",
        "KOVAMofParseGetHeader", "KOVAMofParseGetProperty", "KOVAMofParseResetProperty", "KOVARemoteNymLogin",
        "KOVARemoteNymLogout"}) {
    EXPECT_NE(dlsym(lib.handle, name), nullptr) << name;
  }
}

TEST(ServicesExports, InternalNamesStayHidden) {
  Library lib;
  // Must come before the lookups: the loop expects null results, so without a loaded library it
  // could pass having checked nothing.
  ASSERT_NE(lib.handle, nullptr) << dlerror();
  for (const char *name : {"TnxKovaSignalSearchThread", "InstallCheckListHooks", "TnxKovaSetSearchRoots",
                           "SearchRoots", "CheckRequest", "CheckFiles", "DeleteRequest", "FreeCheckListRequest",
                           "FileSearchThread", "CompleteAllRequests", "RemotePinKey", "PeerFingerprint",
                           "FindRemotePin", "StoreRemotePin"}) {
    EXPECT_EQ(dlsym(lib.handle, name), nullptr) << name;
  }
}

}  // namespace
