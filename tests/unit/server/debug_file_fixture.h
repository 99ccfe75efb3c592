// Shared set-up of the debug-file tests: debug support and the once-guard back in
// their state at load, the console fed from an empty pipe, and helpers that look at
// the configuration base's cache directory.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/debug.h"
#include "foundation/os_locks.h"
#include "server/debug_file.h"
#include "test_env.h"
#include "tnxkova/lifecycle.h"

namespace kovatest {

class DebugFileTest : public HermeticTest {
 protected:
  void SetUp() override {
    OSInitializeCriticalSections("test", __LINE__);
    base_ = ProcessRoot() + "/Tarnex/WBEM";
    Reset();
    output_ = tmpfile();
    ASSERT_NE(output_, nullptr);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    close(fds[1]);
    input_ = fdopen(fds[0], "r");
    DebugSetConsoleStreams(input_, output_);
  }
  void TearDown() override {
    Reset();
    DebugSetConsoleStreams(nullptr, nullptr);
    fclose(input_);
    fclose(output_);
  }
  static void Reset() {
    DebugResetState();
    TnxKovaResetDebugFileForTests();
  }

  StartupParameters Parameters(const char *debugText) {
    StartupParameters p{};
    p.Size = sizeof p;
    snprintf(p.DebugText, sizeof p.DebugText, "%s", debugText);
    return p;
  }

  // The names of the .bug files in the base's cache directory.
  std::vector<std::string> BugFiles() const {
    std::vector<std::string> names;
    DIR *dir = opendir((base_ + "/cache").c_str());
    if (!dir) return names;
    while (dirent *entry = readdir(dir)) {
      const size_t length = strlen(entry->d_name);
      if (length > 4 && strcmp(entry->d_name + length - 4, ".bug") == 0) names.emplace_back(entry->d_name);
    }
    closedir(dir);
    return names;
  }

  static std::string OwnPath() {
    char path[320];
    DebugGetFilePath(path, sizeof path);
    return path;
  }

  std::string ConsoleText() {
    fflush(output_);
    return ReadFile("/proc/self/fd/" + std::to_string(fileno(output_)));
  }

  std::string base_;
  FILE *input_ = nullptr;
  FILE *output_ = nullptr;
};

// Standard output caught in a file while it lives.
class StdoutCapture {
 public:
  StdoutCapture() {
    fflush(stdout);
    file_ = tmpfile();
    saved_ = dup(1);
    dup2(fileno(file_), 1);
  }
  ~StdoutCapture() {
    Restore();
    fclose(file_);
  }
  std::string Text() {
    Restore();
    return ReadFile("/proc/self/fd/" + std::to_string(fileno(file_)));
  }

 private:
  void Restore() {
    if (saved_ < 0) return;
    fflush(stdout);
    dup2(saved_, 1);
    close(saved_);
    saved_ = -1;
  }
  FILE *file_;
  int saved_;
};

}  // namespace kovatest
