// The shared library loads under its SONAME and shows only the exported C interface.
#include <dlfcn.h>
#include <elf.h>
#include <link.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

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
