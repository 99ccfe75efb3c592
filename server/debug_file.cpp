// The per-process debug file: created under a unique name in the configuration base's
// cache directory, handed to debug support as its ring file, then "debug.ini" applied.
#include "server/debug_file.h"

#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "foundation/foundation.h"
#include "server/http_request.h"
#include "server/working_set.h"
#include "tnxkova/lifecycle.h"

namespace {

constexpr const char kLabel[] = "server";
// Names are drawn from the clock and a counter, so a run of names in use ends soon;
// a cache that refuses every name must not hold start-up.
constexpr int kMaxNames = 100;
constexpr size_t kDebugTextSize = sizeof(StartupParameters::DebugText);

// Start-up and code 2003 may race for the one file of the process.
std::mutex g_open_mutex;
bool g_opened = false;

// Creates the file under a new name; false when no name could be created.
bool CreateDebugFile(const char *base, char *path, size_t capacity) {
  for (int attempt = 0; attempt < kMaxNames; ++attempt) {
    char name[16];
    MakeUniqueName(name);
    const int n = snprintf(path, capacity, "%s/cache/%s.bug", base, name);
    if (n < 0 || static_cast<size_t>(n) >= capacity) return false;
    TnxKovaUnsafeBuildDirectoryEx(path, 0);
    const int fd = TnxKovaOpenSharedFileWithWait(path, O_RDWR | O_CREAT | O_EXCL, SH_DENYRW, 0600, 0);
    if (fd < 0) {
      if (errno != EEXIST) return false;
      printf("%s file in use %s", path, CurrentTimeText());
      fflush(stdout);
      continue;
    }
    char opened[600];
    const int length = snprintf(opened, sizeof opened, "TnxKovaOpenDebugFile: %s opened at %s\n", path, CurrentTimeText());
    fputs(opened, stdout);
    fflush(stdout);
    if (length > 0) {
      const size_t size = std::min(static_cast<size_t>(length), sizeof opened - 1);
      if (write(fd, opened, size) < 0) {
        // The line is only a marker: debug support restarts the file as a ring file.
      }
    }
    OSSleep(0);
    close(fd);
    return true;
  }
  return false;
}

}  // namespace

int DebugConsoleModeOf(const char *text) {
  if (!text || !text[0]) return 0;
  if (text[0] != '<') return 1;
  for (const char *c = text + 1; *c && *c != '>'; ++c)
    if (*c == 'i') return -1;
  return 1;
}

int TnxKovaOpenDebugFile(const StartupParameters *parameters, const char *, int) {
  std::lock_guard<std::mutex> hold(g_open_mutex);
  if (g_opened) return 0;
  char base[260];
  const bool debugMode = IsDebugModeEnabled(base, sizeof base);
  // The record is the caller's and stays as it is: the "<i>" of debug mode is decided
  // on a copy.
  char text[kDebugTextSize + 1] = "";
  if (parameters) {
    const size_t length = strnlen(parameters->DebugText, kDebugTextSize);
    memcpy(text, parameters->DebugText, length);
    text[length] = '\0';
  }
  if (!text[0] && debugMode) snprintf(text, sizeof text, "%s", "<i>");
  const int mode = DebugConsoleModeOf(text);
  if (mode == 0 || !base[0]) return 0;

  char path[320];
  if (!CreateDebugFile(base, path, sizeof path)) return 0;
  g_opened = true;
  const int result = DebugSupportOpen(nullptr, path, mode);
  RunDebugIni(base);
  return result;
}

void RunDebugIni(const char *base) {
  if (!base) return;
  char path[320];
  const int n = snprintf(path, sizeof path, "%s/homepage/debug.ini", base);
  if (n < 0 || static_cast<size_t>(n) >= sizeof path) return;
  FILE *file = fopen(path, "re");
  if (!file) return;
  char line[80];
  while (fgets(line, sizeof line, file)) {
    size_t length = strlen(line);
    // The rest of an over-long line is skipped, not read as a line of its own.
    if (length == sizeof line - 1 && line[length - 1] != '\n') {
      int c;
      while ((c = fgetc(file)) != EOF && c != '\n') {
      }
    }
    while (length > 0 && isspace(static_cast<unsigned char>(line[length - 1]))) line[--length] = '\0';
    if (length == 0) continue;
    if (strncasecmp(line, "EnablePrinterOutput", 19) == 0) {
      DebugEnablePrinter();
    } else {
      DebugToggleCategory(line);
    }
  }
  fclose(file);
  DebugShowCategories();
  DebugBreakPoint(kLabel, __LINE__, "RunDebugIni\n");
}

void GetDebugFileName(HttpRequest *request, char *buffer, size_t capacity) {
  if (!buffer || capacity == 0) return;
  buffer[0] = '\0';
  char path[320];
  DebugGetFilePath(path, sizeof path);
  if (!path[0]) {
    const WorkingSet *ws = request ? request->WorkingSet : nullptr;
    TnxKovaOpenDebugFile(ws ? ws->Parameters : nullptr, kLabel, __LINE__);
    DebugGetFilePath(path, sizeof path);
  }
  snprintf(buffer, capacity, "%s", path);
}

void TnxKovaResetDebugFileForTests() {
  std::lock_guard<std::mutex> hold(g_open_mutex);
  g_opened = false;
}
