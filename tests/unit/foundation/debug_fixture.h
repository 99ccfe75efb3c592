// Shared set-up of the debug support tests: debug support back in its state at load,
// the console's output caught in a temporary file and its input fed from a pipe.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "foundation/debug.h"
#include "test_env.h"

namespace kovatest {

class DebugTest : public HermeticTest {
 protected:
  void SetUp() override {
    DebugResetState();
    output_ = tmpfile();
    ASSERT_NE(output_, nullptr);
    DebugSetConsoleStreams(nullptr, output_);
  }

  void TearDown() override {
    DebugResetState();
    DebugSetConsoleStreams(nullptr, nullptr);
    if (input_) fclose(input_);
    if (output_) fclose(output_);
    input_ = output_ = nullptr;
  }

  // Everything written to the console so far.
  std::string Output() {
    fflush(output_);
    long end = ftell(output_);
    std::string text(static_cast<size_t>(end), '\0');
    rewind(output_);
    size_t got = fread(text.data(), 1, text.size(), output_);
    text.resize(got);
    fseek(output_, 0, SEEK_END);
    return text;
  }

  // The console reads text from a pipe, then meets its end.
  void SetInput(const std::string &text) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fds[1]);
    if (input_) fclose(input_);
    input_ = fdopen(fds[0], "r");
    ASSERT_NE(input_, nullptr);
    DebugSetConsoleStreams(input_, output_);
  }

  std::string DebugPath() const { return dir_.path() + "/cache/debug.bug"; }

  FILE *input_ = nullptr;
  FILE *output_ = nullptr;
};

// The stored write offset of a ring file, or -1.
inline long RingOffset(const std::string &content) {
  if (content.size() < 9 || content[8] != '\n') return -1;
  return strtol(content.substr(0, 8).c_str(), nullptr, 16);
}

// The text of a ring file that has not wrapped: from offset 9 to the stored offset.
inline std::string RingText(const std::string &content) {
  long end = RingOffset(content);
  if (end < 9 || static_cast<size_t>(end) > content.size()) return "<bad ring>";
  return content.substr(9, static_cast<size_t>(end) - 9);
}

}  // namespace kovatest
