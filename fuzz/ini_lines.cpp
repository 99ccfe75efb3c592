// Fuzz target: the ini line readers over any bytes: lines, the section finder, the
// records of a section, the dispatch of sections to recording handlers, and the
// "[HomePageFiles]" records of an agent file.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "agents/ini_files.h"
#include "agents/ini_lines.h"
#include "foundation/foundation.h"
#include "server/working_set.h"

namespace {

int g_lines = 0;
// The length is tested before the memchr calls because they take it as size_t, where a negative
// value would become a huge range. A line handed to a handler must hold neither CR nor LF.
int Record(WorkingSet *, const char *line, int length, int) {
  if (length < 0 || memchr(line, '\r', size_t(length)) || memchr(line, '\n', size_t(length))) __builtin_trap();
  ++g_lines;
  return 0;
}

// Both rows lead to the same handler, and the row of nulls ends the table.
const IniSectionRow kTable[] = {
    {"[a]", Record, nullptr},
    {"[HomePageFiles]", Record, nullptr},
    {nullptr, nullptr, nullptr},
};

// When mkdtemp fails, the directory falls back to /tmp. ExtensionBase gets the same directory the
// target later writes tnxkovd.ini into, so the two must stay equal.
struct Scratch {
  WorkingSet ws{};
  StartupParameters parameters{};
  std::string dir;
  Scratch() {
    char templ[] = "/tmp/kova-fuzz-ini-XXXXXX";
    dir = mkdtemp(templ) ? templ : "/tmp";
    ws.Size = sizeof ws;
    ws.Parameters = &parameters;
    snprintf(parameters.ExtensionBase, sizeof parameters.ExtensionBase, "%s", dir.c_str());
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static Scratch scratch;
  const std::string text(reinterpret_cast<const char *>(data), size);
  const char *t = text.c_str();

  const char *cursor = nullptr;
  int length = 0;
  // The count bounds the loop at size + 1 calls, so a cursor that stops advancing cannot hang the
  // run.
  for (int i = 0; i <= int(size) && GetIniLine(t, &cursor, &length, true); ++i) {
    if (length < 0 || cursor < t || cursor > t + text.size()) __builtin_trap();
  }
  const char *section = FindIniSection(t, "a");
  if (section && (section < t || section > t + text.size())) __builtin_trap();

  char name[80], value[260];
  // A null cursor starts again at the first record; a length of 0 ends the walk.
  cursor = nullptr;
  for (int i = 0; i <= int(size); ++i) {
    TnxKovaGetSectionRecord(t, "a", &cursor, &length, name, sizeof name, value, sizeof value);
    if (length == 0) break;
    if (strlen(name) >= sizeof name || strlen(value) >= sizeof value) __builtin_trap();
  }

  g_lines = 0;
  DispatchIniSections(&scratch.ws, t, kTable, 0);

  // The home-page records of the same bytes as the agent's file.
  const std::string path = scratch.dir + "/tnxkovd.ini";
  if (FILE *file = fopen(path.c_str(), "wb")) {
    fwrite(data, 1, size, file);
    fclose(file);
  }
  void *record = nullptr;
  for (int i = 0; i <= int(size); ++i) {
    // The mode starts outside 0 to 21, so a record returned without setting it traps below.
    int mode = -1;
    GetHomePageFileRecord(&scratch.ws, &record, &length, value, sizeof value, &mode);
    if (length == 0) break;
    if (mode < 0 || mode > 21 || strlen(value) >= sizeof value) __builtin_trap();
  }
  // The buffer is freed and its slot cleared after each input, so the next one does not start with
  // this file's text.
  if (scratch.ws.IniBuffers[0]) TnxKovaFreeMemory(scratch.ws.IniBuffers[0], "fuzz", __LINE__);
  scratch.ws.IniBuffers[0] = nullptr;
  return 0;
}
