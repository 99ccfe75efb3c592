// File deletion and checks by pattern, walked by descriptor (openat with O_NOFOLLOW),
// so no link leads a clean-up out of the directory it was given; the user-cache
// clean-up by age, the purge of every cache, and the removal of old debug files.
#include "server/cache_cleanup.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/foundation.h"
#include "server/working_set.h"

namespace {

// Deletes and inspects directory trees by name pattern, relative to open directory descriptors
// instead of path texts. The public functions open a start directory and hand it to DeleteIn or
// VerifyIn, which list it through MatchingNames and call themselves for sub-directories.
// CleanUserCacheByAge joins the two: it checks a cache directory with VerifyIn and empties it only
// when nothing recent was found. The removal of old debug files works on a flat search instead.
// Each deletion walk first records the identity of the process's own debug file and leaves that
// file alone.
constexpr int kMaxDepth = 128;
// O_NOFOLLOW also covers the time between fstatat and openat: an entry replaced by a link
// meanwhile makes the open fail, and the entry is skipped.
constexpr int kDirectoryOpen = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr time_t kDebugFileAge = 8 * 3600;

// The process's own debug file: Linux removes open files, and the ring file must
// outlive every clean-up.
struct OwnDebugFile {
  // Stays false when there is no debug file yet; Is then matches nothing. Device and inode are
  // compared instead of the path, so the file is recognised under another name too.
  bool known = false;
  dev_t device = 0;
  ino_t inode = 0;
  OwnDebugFile() {
    char path[320];
    DebugGetFilePath(path, sizeof path);
    struct stat st;
    if (path[0] && stat(path, &st) == 0) {
      known = true;
      device = st.st_dev;
      inode = st.st_ino;
    }
  }
  bool Is(const struct stat &st) const { return known && st.st_dev == device && st.st_ino == inode; }
};

// Closes its descriptor at the end of the scope, on early returns as well. A negative value is
// allowed and left alone, so a failed open can be wrapped first and tested afterwards. Copying is
// off because two owners would close the same number twice.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) close(fd_);
  }
  Descriptor(const Descriptor &) = delete;
  Descriptor &operator=(const Descriptor &) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// The names in the directory that the pattern matches, "." and ".." left out.
std::vector<std::string> MatchingNames(int dirfd, const char *pattern) {
  std::vector<std::string> names;
  // closedir closes the descriptor given to fdopendir, so a duplicate is listed and dirfd stays
  // open for the caller's fstatat and unlinkat calls. The names are collected before the caller
  // removes any, so deletions do not disturb a running listing.
  const int listing = fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
  if (listing < 0) return names;
  DIR *dir = fdopendir(listing);
  if (!dir) {
    close(listing);
    return names;
  }
  // The copy shares the offset with dirfd, which an earlier listing left at the end.
  rewinddir(dir);
  while (dirent *entry = readdir(dir)) {
    if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
    if (OSMatchFileName(pattern, entry->d_name)) names.emplace_back(entry->d_name);
  }
  closedir(dir);
  return names;
}

void DeleteIn(int dirfd, const std::string &where, const char *pattern, int mask, const OwnDebugFile &own,
              int depth) {
  // Each level keeps one more descriptor open, so the depth is bounded; what lies deeper stays,
  // and so do the directories above it.
  if (depth > kMaxDepth) return;
  for (const std::string &name : MatchingNames(dirfd, pattern)) {
    struct stat st;
    if (fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || own.Is(st)) continue;
    if (S_ISLNK(st.st_mode)) {
      unlinkat(dirfd, name.c_str(), 0);
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      if (!(mask & DELETE_SUBDIRECTORIES) || name[0] == '.') continue;
      Descriptor child(openat(dirfd, name.c_str(), kDirectoryOpen));
      if (child.get() < 0) continue;
      // The caller's pattern selects names at the top level only; inside a chosen directory "*.*"
      // is used with the same mask.
      DeleteIn(child.get(), where + "/" + name, "*.*", mask, own, depth + 1);
      // Whatever stayed inside keeps the directory.
      unlinkat(dirfd, name.c_str(), AT_REMOVEDIR);
      continue;
    }
    const bool readOnly = !(st.st_mode & S_IWUSR);
    const bool hidden = name[0] == '.';
    const bool system = !S_ISREG(st.st_mode);
    // An entry needs the bit of each property it has: a read-only file named ".x" goes only with
    // DELETE_READONLY and DELETE_HIDDEN together, mask 0x3.
    if ((readOnly && !(mask & DELETE_READONLY)) || (hidden && !(mask & DELETE_HIDDEN)) ||
        (system && !(mask & DELETE_SYSTEM)))
      continue;
    // A failed chmod is only logged, because removing a name depends on the directory's
    // permissions and may still succeed.
    if (readOnly && fchmodat(dirfd, name.c_str(), S_IRUSR | S_IWUSR, 0) != 0) {
      DebugOutput("TnxKovaDeleteFiles:  chmod on %s/%s failed\n", where.c_str(), name.c_str());
    }
    unlinkat(dirfd, name.c_str(), 0);
  }
}

// A 0 from any level ends the whole search. The nested call passes 1 as its value, so an empty
// sub-directory counts as old and not as the caller's value.
int VerifyIn(int dirfd, const char *pattern, time_t limit, int value, int depth) {
  if (depth > kMaxDepth) return value;
  bool searched = false;
  for (const std::string &name : MatchingNames(dirfd, pattern)) {
    struct stat st;
    if (fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISREG(st.st_mode) && st.st_mtime > limit) return 0;
    if (S_ISDIR(st.st_mode) && name[0] != '.') {
      Descriptor child(openat(dirfd, name.c_str(), kDirectoryOpen));
      if (child.get() < 0) continue;
      if (VerifyIn(child.get(), "*.*", limit, 1, depth + 1) == 0) return 0;
      searched = true;
    }
  }
  return searched ? 1 : value;
}

// The directory part and the name pattern of a search pattern.
bool SplitPattern(const char *pattern, std::string *directory, std::string *name) {
  if (!pattern || !*pattern) return false;
  const char *slash = strrchr(pattern, '/');
  if (!slash) {
    *directory = ".";
    *name = pattern;
  } else {
    *directory = slash == pattern ? "/" : std::string(pattern, static_cast<size_t>(slash - pattern));
    *name = slash + 1;
  }
  return !name->empty();
}

// The instance's own base: where its cache directory and its user caches are.
std::string InstanceBase(const WorkingSet *ws) {
  if (ws && ws->Parameters && ws->Parameters->WBEMDirectory[0]) return ws->Parameters->WBEMDirectory;
  char base[260];
  GetConfigurationBase(base, sizeof base);
  return base;
}

}  // namespace

int TnxKovaDeleteFiles(WorkingSet *, PoolGroup, const char *pattern, int mask) {
  std::string directory, name;
  if (!SplitPattern(pattern, &directory, &name)) return 0;
  // No O_NOFOLLOW here: the start directory itself may be reached through a link, while links
  // found inside it are not followed.
  Descriptor dirfd(open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dirfd.get() < 0) return 0;
  const OwnDebugFile own;
  DeleteIn(dirfd.get(), directory, name.c_str(), mask, own, 0);
  return 0;
}

int TnxKovaVerifyFiles(WorkingSet *, PoolGroup, const char *pattern, time_t time, int value) {
  std::string directory, name;
  if (!SplitPattern(pattern, &directory, &name)) return value;
  Descriptor dirfd(open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dirfd.get() < 0) return value;
  return VerifyIn(dirfd.get(), name.c_str(), time, value, 0);
}

void TnxKovaDeleteTreeBelow(const char *directory, const char *relative, int mask) {
  if (!directory || !OSIsPlainRelativePath(relative)) return;
  int parent = open(directory, kDirectoryOpen);
  if (parent < 0) return;
  std::string rest(relative);
  std::string where(directory);
  // Goes down one component at a time, each opened relative to the one before. For "a/b/c" the
  // loop opens a and then b, and leaves "c" in rest with parent open on b.
  for (size_t slash; (slash = rest.find('/')) != std::string::npos;) {
    const std::string component = rest.substr(0, slash);
    rest.erase(0, slash + 1);
    const int next = openat(parent, component.c_str(), kDirectoryOpen);
    close(parent);
    if (next < 0) return;
    parent = next;
    where += "/" + component;
  }
  // From here the last parent is closed on each return; inside the loop it was closed by hand.
  Descriptor hold(parent);
  struct stat st;
  if (fstatat(parent, rest.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (S_ISLNK(st.st_mode)) {
    unlinkat(parent, rest.c_str(), 0);
    return;
  }
  // A plain file as the last component is left in place.
  if (!S_ISDIR(st.st_mode)) return;
  Descriptor child(openat(parent, rest.c_str(), kDirectoryOpen));
  if (child.get() < 0) return;
  const OwnDebugFile own;
  DeleteIn(child.get(), where + "/" + rest, "*.*", mask, own, 0);
  unlinkat(parent, rest.c_str(), AT_REMOVEDIR);
}

void CleanUserCacheByAge(WorkingSet *ws, time_t seconds) {
  if (!ws) return;
  const time_t limit = time(nullptr) - seconds;
  const std::string base = InstanceBase(ws);
  if (base.empty()) return;
  const std::string directory = seconds != 0 ? base + "/cache" : base;
  const char *pattern = seconds != 0 ? "USER????" : "cache*";
  Descriptor dirfd(open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dirfd.get() < 0) return;
  const OwnDebugFile own;
  for (const std::string &name : MatchingNames(dirfd.get(), pattern)) {
    struct stat st;
    if (fstatat(dirfd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) continue;
    Descriptor child(openat(dirfd.get(), name.c_str(), kDirectoryOpen));
    if (child.get() < 0) continue;
    if (VerifyIn(child.get(), "*.*", limit, 1, 0) == 0) continue;
    // Without the other mask bits, read-only, hidden and special files stay, and their directory
    // then stays too because unlinkat removes only an empty one.
    DeleteIn(child.get(), directory + "/" + name, "*.*", DELETE_SUBDIRECTORIES, own, 0);
    unlinkat(dirfd.get(), name.c_str(), AT_REMOVEDIR);
  }
  // POST bodies spool into the instance's cache directory.
  if (seconds == 0 && ws->ClientCache) TnxKovaBuildDirectory((std::string(ws->ClientCache) + "/").c_str());
}

void DeleteOldDebugFiles(WorkingSet *ws) {
  char base[260];
  GetConfigurationBase(base, sizeof base);
  if (!base[0]) return;
  const int socket = ws ? ws->Socket : -1;
  const time_t limit = time(nullptr) - kDebugFileAge;
  char pattern[320];
  snprintf(pattern, sizeof pattern, "%s/cache/*.bug", base);
  const bool logged = DebugCategory(DEBUG_CONFIGURATION) != 0;
  if (logged) DebugOutput("%s[%dw]: %s\n", "DeleteOldDebugFiles", socket, pattern);
  OSFindData entry;
  const intptr_t search = OSFindFirstFile(pattern, &entry);
  if (search == -1) return;
  const OwnDebugFile own;
  do {
    const uint32_t a = entry.Attributes;
    const bool old = entry.WriteTime < static_cast<uint64_t>(limit);
    if (logged)
      DebugOutput("%s[%dw]: %c%c%c%c%c %s %s\n", "DeleteOldDebugFiles", socket, a & OS_ATTRIBUTE_SYSTEM ? 'S' : '-',
                  a & OS_ATTRIBUTE_HIDDEN ? 'H' : '-', a & OS_ATTRIBUTE_DIRECTORY ? 'D' : '-',
                  a & OS_ATTRIBUTE_READONLY ? 'R' : '-', a & OS_ATTRIBUTE_ARCHIVE ? 'A' : '-', entry.Name,
                  old ? "" : "newer");
    // In a do-while loop, continue still evaluates the condition, so the search moves on to the
    // next entry.
    if (!old || (a & OS_ATTRIBUTE_DIRECTORY)) continue;
    char path[600];
    snprintf(path, sizeof path, "%s/cache/%s", base, entry.Name);
    struct stat st;
    // lstat and unlink both act on the name itself, so a link is removed and its target stays.
    if (lstat(path, &st) == 0 && !own.Is(st)) unlink(path);
  } while (OSFindNextFile(search, &entry) == 0);
  OSFindClose(search);
}
