// Hermetic test environment: the process root set before any test runs, and
// per-test temporary directories.
#include "test_env.h"

#include <fcntl.h>
#include <ftw.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace kovatest {

namespace {

// Gives tests directories of their own and small file helpers. A static object makes the process
// root and sets the two environment variables before main, then removes the tree at exit; each
// TempDir does the same for its own directory. Failing to create a directory aborts the process,
// since tests would otherwise run against a wrong path.
std::string MakeTempDir(const char *tag) {
  const char *tmp = getenv("TMPDIR");
  std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/kova-" + tag + "-XXXXXX";
  std::string buf = templ;
  // mkdtemp overwrites the X's in place, so templ keeps the pattern for the message.
  if (!mkdtemp(buf.data())) {
    fprintf(stderr, "cannot create a temporary directory from %s: %s\n", templ.c_str(), strerror(errno));
    abort();
  }
  return buf;
}

// A nonzero result from remove ends the nftw walk early.
int RemoveEntry(const char *path, const struct stat *, int, struct FTW *) { return remove(path); }

void MakeParents(const std::string &path) {
  // Starts behind the leading slash: "/a/b/c.txt" makes "/a", then "/a/b". An existing directory
  // just makes mkdir fail, which is ignored.
  for (size_t pos = path.find('/', 1); pos != std::string::npos; pos = path.find('/', pos + 1))
    mkdir(path.substr(0, pos).c_str(), 0755);
}

// Runs before main: the library reads these variables on first use.
struct ProcessEnvironment {
  std::string root;
  ProcessEnvironment() {
    root = MakeTempDir("root");
    std::string registry = root + "/registry";
    mkdir(registry.c_str(), 0755);
    setenv("TNXKOVA_SYSTEM_ROOT", root.c_str(), 1);
    setenv("TNXKOVA_REGISTRY_DIR", registry.c_str(), 1);
  }
  ~ProcessEnvironment() {
    // FTW_DEPTH visits contents before their directory, so remove finds it empty; FTW_PHYS keeps
    // the walk from following symbolic links out of the tree.
    if (!getenv("KOVA_KEEP_TEST_ROOT")) nftw(root.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
  }
};

ProcessEnvironment &Environment() {
  static ProcessEnvironment env;
  return env;
}

// Initialising this constant forces the environment to be built during static initialisation.
[[maybe_unused]] const bool kEnvironmentReady = (Environment(), true);

}  // namespace

const std::string &ProcessRoot() { return Environment().root; }

TempDir::TempDir() : path_(MakeTempDir("test")) {}

TempDir::~TempDir() {
  if (!path_.empty()) nftw(path_.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
}

bool WriteFile(const std::string &path, const std::string &content, int mode) {
  MakeParents(path);
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < content.size()) {
    // A write may take part of the data, so the loop continues from the bytes done.
    ssize_t n = write(fd, content.data() + done, content.size() - done);
    if (n <= 0) {
      close(fd);
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return close(fd) == 0;
}

std::string ReadFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

bool FileExists(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

}  // namespace kovatest
