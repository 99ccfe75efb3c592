// Directory search with the Windows wildcard rules over opendir/readdir. Attributes and
// times come from the entry itself (lstat), so a link is reported as a link, never as the
// directory or file it points to.
#include "foundation/os_find.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cctype>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <unordered_set>

namespace {

struct FindHandle {
  DIR *directory;
  std::string pattern;
};

// Live handles, so a stale or invented handle from an extension is refused, not followed.
std::mutex g_handles_mutex;
std::unordered_set<FindHandle *> g_handles;

bool IsLive(FindHandle *handle) {
  std::lock_guard<std::mutex> lock(g_handles_mutex);
  return g_handles.count(handle) != 0;
}

inline bool SameLetter(char a, char b) {
  return tolower(static_cast<unsigned char>(a)) == tolower(static_cast<unsigned char>(b));
}

// Wildcard match with one back-track point: the last '*' seen. Linear in practice, and
// never exponential, whatever pattern an extension passes. '?' stands for one character
// of a name or an extension, never for the dot between them (the 8.3 rule).
bool MatchFrom(const char *p, const char *n) {
  const char *star = nullptr;
  const char *resume = nullptr;
  while (*n) {
    if (*p == '*') {
      star = p++;
      resume = n;
    } else if (*p && ((*p == '?' && *n != '.') || SameLetter(*p, *n))) {
      ++p;
      ++n;
    } else if (star) {
      p = star + 1;
      n = ++resume;
    } else {
      return false;
    }
  }
  while (*p == '*') ++p;
  return *p == '\0';
}

uint32_t Clamp32(long long value) {
  if (value < 0) return 0;
  if (value > 0xFFFFFFFFLL) return 0xFFFFFFFFu;
  return static_cast<uint32_t>(value);
}

void Fill(DIR *directory, const char *name, OSFindData *data) {
  memset(data, 0, sizeof *data);
  size_t length = strnlen(name, sizeof data->Name - 1);
  memcpy(data->Name, name, length);
  data->Name[length] = '\0';

  struct statx sx;
  if (statx(dirfd(directory), name, AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) return;
  uint32_t attributes = 0;
  if (S_ISDIR(sx.stx_mode)) {
    attributes |= OS_ATTRIBUTE_DIRECTORY;
  } else if (S_ISREG(sx.stx_mode)) {
    attributes |= OS_ATTRIBUTE_ARCHIVE;
    data->Size = sx.stx_size > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(sx.stx_size);
  } else {
    attributes |= OS_ATTRIBUTE_SYSTEM;
  }
  if (!(sx.stx_mode & S_IWUSR)) attributes |= OS_ATTRIBUTE_READONLY;
  if (name[0] == '.') attributes |= OS_ATTRIBUTE_HIDDEN;
  data->Attributes = attributes;
  data->CreationTime = Clamp32((sx.stx_mask & STATX_BTIME) ? sx.stx_btime.tv_sec : sx.stx_mtime.tv_sec);
  data->AccessTime = Clamp32(sx.stx_atime.tv_sec);
  data->WriteTime = Clamp32(sx.stx_mtime.tv_sec);
}

// The next entry that matches, filled into data; false at the end of the directory.
bool Advance(FindHandle *handle, OSFindData *data) {
  while (struct dirent *entry = readdir(handle->directory)) {
    if (OSMatchFileName(handle->pattern.c_str(), entry->d_name)) {
      Fill(handle->directory, entry->d_name, data);
      return true;
    }
  }
  return false;
}

}  // namespace

bool OSMatchFileName(const char *pattern, const char *name) {
  if (!pattern || !name) return false;
  if (strcmp(pattern, "*.*") == 0) return true;
  return MatchFrom(pattern, name);
}

intptr_t OSFindFirstFile(const char *pattern, OSFindData *data) {
  if (!pattern || !*pattern || !data) return -1;
  const char *slash = strrchr(pattern, '/');
  std::string directory(!slash ? "." : slash == pattern ? "/" : "");
  if (slash && slash != pattern) directory.append(pattern, static_cast<size_t>(slash - pattern));
  const char *name_pattern = slash ? slash + 1 : pattern;
  if (!*name_pattern) return -1;

  DIR *dir = opendir(directory.c_str());
  if (!dir) return -1;
  auto *handle = new (std::nothrow) FindHandle{dir, name_pattern};
  if (!handle) {
    closedir(dir);
    return -1;
  }
  if (!Advance(handle, data)) {
    closedir(dir);
    delete handle;
    return -1;
  }
  {
    std::lock_guard<std::mutex> lock(g_handles_mutex);
    g_handles.insert(handle);
  }
  return reinterpret_cast<intptr_t>(handle);
}

int OSFindNextFile(intptr_t handle, OSFindData *data) {
  auto *search = reinterpret_cast<FindHandle *>(handle);
  if (handle == -1 || !data || !IsLive(search)) return -1;
  return Advance(search, data) ? 0 : -1;
}

int OSFindClose(intptr_t handle) {
  auto *search = reinterpret_cast<FindHandle *>(handle);
  {
    std::lock_guard<std::mutex> lock(g_handles_mutex);
    if (handle == -1 || g_handles.erase(search) == 0) return -1;
  }
  closedir(search->directory);
  delete search;
  return 0;
}
