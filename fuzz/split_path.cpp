// Path splitting and joining over any path and part capacities: no write past a part's
// capacity, the sizes handed back are those each part needs, a part that fits is stored
// whole, and the four parts joined again give the path.
//   byte 0-3: the capacities of drive, directory, name and extension (0-255; 255 means
//   no capacity given); the rest: the path (cut at its first NUL).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "foundation/paths.h"

namespace {

void Check(bool condition) {
  if (!condition) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 4) return 0;
  std::string path(reinterpret_cast<const char *>(data + 4), size - 4);
  path = path.c_str();
  const size_t room = path.size() + 1;

  // First with room for every part: the reference split.
  std::unique_ptr<char[]> whole[4];
  int needed[4];
  for (int i = 0; i < 4; ++i) {
    whole[i].reset(new char[room]);
    needed[i] = static_cast<int>(room);
  }
  Check(OSSplitPath(path.c_str(), whole[0].get(), &needed[0], whole[1].get(), &needed[1], whole[2].get(),
                    &needed[2], whole[3].get(), &needed[3]) == 1);
  for (int i = 0; i < 4; ++i) {
    Check(needed[i] == 0 || static_cast<size_t>(needed[i]) == strlen(whole[i].get()) + 1);
    if (needed[i] == 0) Check(whole[i][0] == '\0');
  }

  // Joined again, they are the path; a capacity of exactly the size needed is enough
  // and one less is not.
  int capacity = static_cast<int>(room);
  std::unique_ptr<char[]> joined(new char[room]);
  Check(OSMakePath(joined.get(), &capacity, whole[0].get(), whole[1].get(), whole[2].get(), whole[3].get()) == 1);
  Check(path == joined.get() && capacity == static_cast<int>(room));
  if (room > 1) {
    capacity = static_cast<int>(room - 1);
    std::unique_ptr<char[]> short_buffer(new char[room - 1]);
    Check(OSMakePath(short_buffer.get(), &capacity, whole[0].get(), whole[1].get(), whole[2].get(),
                     whole[3].get()) == 0);
    Check(capacity == static_cast<int>(room));
    Check(strlen(short_buffer.get()) < room - 1);
  }

  // Then with the capacities of the input, in exactly sized buffers.
  std::unique_ptr<char[]> part[4];
  int capacities[4];
  int *capacity_pointers[4];
  for (int i = 0; i < 4; ++i) {
    const bool given = data[i] != 255;
    const size_t bytes = given ? data[i] : room;
    part[i].reset(new char[bytes]);
    capacities[i] = static_cast<int>(data[i]);
    capacity_pointers[i] = given ? &capacities[i] : nullptr;
  }
  const int ok = OSSplitPath(path.c_str(), part[0].get(), capacity_pointers[0], part[1].get(), capacity_pointers[1],
                             part[2].get(), capacity_pointers[2], part[3].get(), capacity_pointers[3]);
  bool all_fit = true;
  for (int i = 0; i < 4; ++i) {
    if (capacity_pointers[i] == nullptr) {
      Check(strcmp(part[i].get(), whole[i].get()) == 0);
      continue;
    }
    Check(capacities[i] == needed[i]);
    const bool fits = needed[i] == 0 || needed[i] <= data[i];
    all_fit &= fits;
    if (fits && needed[i] != 0) Check(strcmp(part[i].get(), whole[i].get()) == 0);
  }
  Check(ok == (all_fit ? 1 : 0));
  return 0;
}
