// Hermetic test environment: every test gets its own temporary directory, with the
// system root and the registry stand-in pointed into it before the library reads them.
#pragma once

#include <string>

#include <gtest/gtest.h>

namespace kovatest {

// Creates a fresh directory under $TMPDIR (or /tmp) and removes it with its contents
// when destroyed.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;

  const std::string &path() const { return path_; }
  std::string operator/(const std::string &name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Writes a whole file (creating its directories); returns false on failure.
bool WriteFile(const std::string &path, const std::string &content, int mode = 0644);
// Reads a whole file; an empty string when it cannot be read.
std::string ReadFile(const std::string &path);
bool FileExists(const std::string &path);

// The process-wide directory that TNXKOVA_SYSTEM_ROOT and TNXKOVA_REGISTRY_DIR point
// into. Set once, before main's tests run, because the library fixes some paths on
// first use.
const std::string &ProcessRoot();

// Fixture base: a temporary directory per test.
class HermeticTest : public ::testing::Test {
 protected:
  TempDir dir_;
};

}  // namespace kovatest
