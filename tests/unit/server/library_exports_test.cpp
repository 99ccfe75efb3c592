// The shared library loads under its SONAME and shows only the exported C interface.
#include <dlfcn.h>
#include <elf.h>
#include <link.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// RTLD_NOW resolves the functions at load time, so a missing one fails here and not at a later
// call. The destructor also runs after a failed assert, hence its check for null.
struct Library {
  void *handle = dlopen(KOVA_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
  ~Library() {
    if (handle) dlclose(handle);
  }
};

std::string Soname(void *handle) {
  link_map *map = nullptr;
  if (dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || !map) return "";
  const char *strtab = nullptr;
  const ElfW(Dyn) *soname = nullptr;
  // The two entries may come in either order, and DT_SONAME holds only an offset into the string
  // table, so both are collected before they are added together.
  for (const ElfW(Dyn) *d = map->l_ld; d->d_tag != DT_NULL; ++d) {
    if (d->d_tag == DT_STRTAB) strtab = reinterpret_cast<const char *>(d->d_un.d_ptr);
    if (d->d_tag == DT_SONAME) soname = d;
  }
  if (!strtab || !soname) return "";
  return strtab + soname->d_un.d_val;
}

TEST(LibraryExports, LoadsWithItsSoname) {
  Library lib;
  ASSERT_NE(lib.handle, nullptr) << dlerror();
  EXPECT_EQ(Soname(lib.handle), "libTnxKOVA.so.5");
}

}  // namespace

// Every defined dynamic symbol belongs to the C interface: KOVA*, OS* or Debug*.
TEST(LibraryExports, ShowsOnlyTheCInterface) {
  std::string command = std::string("nm -D --defined-only '") + KOVA_LIBRARY_PATH + "'";
  FILE *pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char line[4096];
  int symbols = 0;
  std::vector<std::string> foreign;
  while (fgets(line, sizeof line, pipe)) {
    char address[64], type[8], name[4000];
    // Each width is one less than its buffer, leaving room for the NUL; a line without all three
    // fields is passed over.
    if (sscanf(line, "%63s %7s %3999s", address, type, name) != 3) continue;
    ++symbols;
    std::string n = name;
    if (n.rfind("KOVA", 0) != 0 && n.rfind("OS", 0) != 0 && n.rfind("Debug", 0) != 0) foreign.push_back(n);
  }
  ASSERT_EQ(pclose(pipe), 0) << "nm failed";
  // If nm listed nothing, the foreign list would be empty as well and the next check would pass
  // without having tested anything.
  EXPECT_GT(symbols, 0);
  EXPECT_TRUE(foreign.empty()) << "first foreign symbol: " << foreign.front();
}
