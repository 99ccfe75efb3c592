// Tree removal with openat/unlinkat: each directory is opened with O_NOFOLLOW below
// its parent's descriptor, so a link or a ".." in a name cannot lead the removal out
// of the directory it was asked to clean.
#include "foundation/os_remove_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// Deletes directory trees through open descriptors instead of path strings. OSRemoveTreeBelow
// walks down one component at a time, then RemoveContents empties the last directory, calling
// itself for sub-directories, before the emptied directory is unlinked from its parent. A failure
// on one entry is remembered while the walk goes on to the others, so the result still reports it.
// Nesting deeper than this limit is refused, which bounds both the recursion and the descriptors
// held open.
constexpr int kMaxDepth = 128;
constexpr int kDirectoryOpen = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

bool RemoveContents(int dirfd, int depth) {
  if (depth > kMaxDepth) return false;
  // Close-on-exec like every descriptor of ours: a thread may start a program meanwhile.
  int listing = fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
  if (listing < 0) return false;
  DIR *dir = fdopendir(listing);
  if (!dir) {
    close(listing);
    return false;
  }
  bool ok = true;
  // The names are all read before the first removal, because deleting entries during readdir can
  // disturb the listing. The listing is also closed before the recursion, leaving one descriptor
  // open per level.
  std::vector<std::string> names;
  while (dirent *entry = readdir(dir)) {
    if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
    names.emplace_back(entry->d_name);
  }
  closedir(dir);
  for (const std::string &name : names) {
    struct stat st;
    if (fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      ok = false;
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      int child = openat(dirfd, name.c_str(), kDirectoryOpen);
      if (child < 0) {
        ok = false;
        continue;
      }
      // The call stands left of && so that it runs even after an earlier failure.
      ok = RemoveContents(child, depth + 1) && ok;
      close(child);
      if (unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) != 0) ok = false;
    } else if (unlinkat(dirfd, name.c_str(), 0) != 0) {
      ok = false;
    }
  }
  return ok;
}

}  // namespace

bool OSIsPlainRelativePath(const char *relative) {
  if (!relative || !*relative) return false;
  const char *p = relative;
  for (;;) {
    const char *slash = strchr(p, '/');
    size_t length = slash ? size_t(slash - p) : strlen(p);
    // An empty component comes from a leading, doubled or trailing slash: for "a/" the second
    // round starts at the end of the string, finds length 0 and refuses.
    if (length == 0 || (length == 1 && p[0] == '.') || (length == 2 && p[0] == '.' && p[1] == '.')) return false;
    if (!slash) return true;
    p = slash + 1;
  }
}

int OSRemoveTreeBelow(const char *base, const char *relative) {
  if (!base || !OSIsPlainRelativePath(relative)) {
    errno = EINVAL;
    return -1;
  }
  int parent = open(base, kDirectoryOpen);
  if (parent < 0) return -1;
  std::string rest(relative);
  size_t start = 0;
  for (;;) {
    size_t slash = rest.find('/', start);
    std::string name = rest.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    int child = openat(parent, name.c_str(), kDirectoryOpen);
    if (child < 0) {
      // Saved because the calls below may overwrite errno before the caller reads it.
      int error = errno;
      // The entry asked for is itself a link: it goes, its target stays.
      struct stat st;
      if (slash == std::string::npos && fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISLNK(st.st_mode)) {
        int rc = unlinkat(parent, name.c_str(), 0);
        error = errno;
        close(parent);
        errno = error;
        return rc == 0 ? 0 : -1;
      }
      close(parent);
      errno = error;
      return -1;
    }
    if (slash == std::string::npos) {
      bool ok = RemoveContents(child, 0);
      close(child);
      ok = unlinkat(parent, name.c_str(), AT_REMOVEDIR) == 0 && ok;
      close(parent);
      return ok ? 0 : -1;
    }
    // The child is open, so its parent can go: for "a/b" the walk holds base, then a, and opens b
    // from there.
    close(parent);
    parent = child;
    start = slash + 1;
  }
}

int OSRemoveDirectoryContents(const char *directory) {
  int fd = directory ? open(directory, kDirectoryOpen) : -1;
  if (fd < 0) return -1;
  bool ok = RemoveContents(fd, 0);
  close(fd);
  return ok ? 0 : -1;
}

// An empty result also stands for a directory that could not be opened.
std::vector<std::string> OSListSubdirectories(const char *directory) {
  std::vector<std::string> names;
  int fd = directory ? open(directory, kDirectoryOpen) : -1;
  if (fd < 0) return names;
  // From here the stream owns fd, and closedir closes it; only the failure branch closes it
  // directly.
  DIR *dir = fdopendir(fd);
  if (!dir) {
    close(fd);
    return names;
  }
  while (dirent *entry = readdir(dir)) {
    if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
    struct stat st;
    if (fstatat(dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode))
      names.emplace_back(entry->d_name);
  }
  closedir(dir);
  return names;
}
