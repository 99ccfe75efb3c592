// Weak stand-ins for the file-layer functions that debug support calls, so the
// library links before those modules exist. Each real definition replaces its stand-in;
// remove this file once all of them are in the tree.
#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include <cstdio>
#include <cstring>

#include "foundation/debug_links.h"

__attribute__((weak)) char *GetConfigurationBase(char *buffer, int capacity) {
  if (!buffer || capacity <= 0) return buffer;
  const char *root = secure_getenv("TNXKOVA_SYSTEM_ROOT");
  if (!root || !*root) root = "/var/opt";
  int n = snprintf(buffer, static_cast<size_t>(capacity), "%s/Tarnex/WBEM", root);
  if (n < 0 || n >= capacity) buffer[0] = '\0';
  return buffer;
}

__attribute__((weak)) const char *CurrentTimeText(void) {
  thread_local char text[32];
  time_t now = time(nullptr);
  if (!ctime_r(&now, text)) snprintf(text, sizeof text, "\n");
  return text;
}

__attribute__((weak)) int TnxKovaUnsafeBuildDirectoryEx(const char *path, int) {
  char copy[4096];
  if (!path) return -1;
  size_t length = strlen(path);
  if (length >= sizeof copy) return -1;
  memcpy(copy, path, length + 1);
  char *last = strrchr(copy, '/');
  if (!last) return 0;
  for (char *p = copy + 1; p <= last; ++p) {
    if (*p != '/') continue;
    *p = '\0';
    int result = (mkdir(copy, 0700) == 0 || errno == EEXIST) ? 0 : -1;
    *p = '/';
    if (result != 0) return result;
  }
  return 0;
}

