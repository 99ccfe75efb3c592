// The configuration base: the default under the system root, the shared configuration
// file that pins it, and the registry stand-in with its trust rule.
#include "foundation/config_base.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "test_env.h"

namespace {

using kovatest::ProcessRoot;
using kovatest::WriteFile;

class ConfigurationBase : public kovatest::HermeticTest {
 protected:
  std::string Default() const { return ProcessRoot() + "/Tarnex/WBEM"; }
  std::string ValueFile() const { return ProcessRoot() + "/registry/ConfigurationBase"; }
  std::string SharedFile() const { return Default() + "/TNXKOVD.CFG"; }

  void SetUp() override { Clean(); }
  void TearDown() override { Clean(); }
  void Clean() {
    unlink(ValueFile().c_str());
    unlink(SharedFile().c_str());
  }

  // Writes the stand-in with exactly these mode bits, whatever the umask.
  void WriteValue(const std::string &text, mode_t mode = 0644) {
    ASSERT_TRUE(WriteFile(ValueFile(), text, 0600));
    ASSERT_EQ(chmod(ValueFile().c_str(), mode), 0);
  }

  std::string Base(int capacity = 512) {
    // The buffer starts full of 'x', so the text ends only where the call wrote a terminator, and
    // returning c_str() cuts the result there.
    std::string buffer(static_cast<size_t>(capacity), 'x');
    GetConfigurationBase(buffer.data(), capacity);
    return buffer.c_str();
  }
};

TEST_F(ConfigurationBase, DefaultIsTarnexWbemUnderTheSystemRoot) {
  char root[512];
  EXPECT_EQ(std::string(OSGetWindowsDirectory(root, sizeof root)), ProcessRoot());
  EXPECT_EQ(Base(), Default());
}

// A system root is a Linux path: a ':' or a leading "//" in it names no drive, and
// trailing slashes do not double.
TEST_F(ConfigurationBase, TheWholeSystemRootHoldsTheDefault) {
  // The loop below changes the environment of the whole process, so the root is kept here and put
  // back at the end for later tests.
  const std::string saved = ProcessRoot();
  const struct {
    std::string root;
    std::string base;
  } cases[] = {
      {dir_ / "a:b", dir_ / "a:b/Tarnex/WBEM"},
      {"/" + (dir_ / "unc/share"), "/" + (dir_ / "unc/share/Tarnex/WBEM")},
      {dir_ / "slash/", dir_ / "slash/Tarnex/WBEM"},
      {"/", "/Tarnex/WBEM"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.root);
    ASSERT_EQ(setenv("TNXKOVA_SYSTEM_ROOT", c.root.c_str(), 1), 0);
    EXPECT_EQ(Base(), c.base);
  }
  ASSERT_EQ(setenv("TNXKOVA_SYSTEM_ROOT", saved.c_str(), 1), 0);
  EXPECT_EQ(Base(), Default());
}

TEST_F(ConfigurationBase, TrustedValueNamesTheBase) {
  std::string other = dir_ / "elsewhere";
  WriteValue(other + "\n");
  EXPECT_EQ(Base(), other);
  // Only the first line counts, and a carriage return before the newline is not part of the path.
  WriteValue(other + "\r\nsecond line\n");
  EXPECT_EQ(Base(), other);
}

TEST_F(ConfigurationBase, SharedFileAtTheDefaultWins) {
  // An empty shared file is enough: its presence decides, not its content.
  ASSERT_TRUE(WriteFile(SharedFile(), "", 0600));
  WriteValue(dir_ / "elsewhere\n");
  EXPECT_EQ(Base(), Default());
}

TEST_F(ConfigurationBase, ValueAtCapacityOrLongerGivesTheDefault) {
  // This is the smallest buffer that holds the default. With a default of 14 characters the
  // capacity is 15: a value of 13 plus its newline is accepted, while one of 14 plus its newline
  // gives the default, although its text and a terminator would just fit.
  int capacity = static_cast<int>(Default().size()) + 1;
  std::string fits(static_cast<size_t>(capacity) - 2, 'a');
  fits[0] = '/';
  WriteValue(fits + "\n");
  EXPECT_EQ(Base(capacity), fits);
  std::string at_capacity(static_cast<size_t>(capacity) - 1, 'a');
  at_capacity[0] = '/';
  WriteValue(at_capacity + "\n");
  EXPECT_EQ(Base(capacity), Default());
  // These 301 characters would fit the 512-byte buffer, so a value is also limited by something
  // other than the caller's capacity.
  WriteValue("/" + std::string(300, 'a') + "\n");
  EXPECT_EQ(Base(), Default());
}

TEST_F(ConfigurationBase, UntrustedStandInsCountAsMissing) {
  std::string other = dir_ / "elsewhere";
  WriteValue(other + "\n", 0664);
  EXPECT_EQ(Base(), Default()) << "group-writable";
  WriteValue(other + "\n", 0646);
  EXPECT_EQ(Base(), Default()) << "world-writable";
  WriteValue("\n");
  EXPECT_EQ(Base(), Default()) << "empty value";

  WriteValue(other + "\n");
  // Only root can give a file to another user, so this case is left out for other accounts.
  if (geteuid() == 0) {
    ASSERT_EQ(chown(ValueFile().c_str(), 4242, 4242), 0);
    EXPECT_EQ(Base(), Default()) << "foreign owner";
  }

  // The old file must go first, since symlink fails on an existing path. The target has a good
  // mode and a good value, so only the link itself can cause the default.
  unlink(ValueFile().c_str());
  std::string target = dir_ / "value";
  ASSERT_TRUE(WriteFile(target, other + "\n", 0600));
  ASSERT_EQ(symlink(target.c_str(), ValueFile().c_str()), 0);
  EXPECT_EQ(Base(), Default()) << "link";
}

TEST_F(ConfigurationBase, OnlyTheProductKeyOpens) {
  WriteValue("/somewhere\n");
  char text[260];
  // The pointer is both input and output: a failed read sets it to null, so it is pointed at the
  // text again before each further call.
  void *buffer = text;
  uint32_t type = 99, size = sizeof text;
  EXPECT_NE(ReadRegistryValue(HKEY_LOCAL_MACHINE, "SOFTWARE\\Other", "ConfigurationBase", &type, &size, &buffer), 0);
  EXPECT_EQ(type, REG_NONE);
  EXPECT_EQ(buffer, nullptr);

  buffer = text;
  size = sizeof text;
  // Joined to the registry directory, this name would lead back to the existing value file, so the
  // failure shows that the name itself is refused.
  EXPECT_NE(ReadRegistryValue(HKEY_LOCAL_MACHINE, "SOFTWARE\\Tarnex\\WBEM", "../registry/ConfigurationBase", &type,
                              &size, &buffer),
            0);
  EXPECT_EQ(buffer, nullptr);

  buffer = text;
  size = sizeof text;
  ASSERT_EQ(ReadRegistryValue(HKEY_LOCAL_MACHINE, "SOFTWARE\\Tarnex\\WBEM", "ConfigurationBase", &type, &size, &buffer),
            0);
  EXPECT_EQ(type, REG_SZ);
  // Ten characters and the terminator; the newline in the file is not counted.
  EXPECT_EQ(size, 11u);
  EXPECT_STREQ(text, "/somewhere");
}

}  // namespace

namespace {

// Markers live in the homepage directory of the shared default base, so both are removed after
// each test, even one that stopped early.
class DebugModeMarker : public ::testing::Test {
 protected:
  void TearDown() override {
    std::remove(Marker("debug.frm").c_str());
    std::remove(Marker("debug.zip").c_str());
  }
  static std::string Base() { return kovatest::ProcessRoot() + "/Tarnex/WBEM"; }
  static std::string Marker(const char *name) { return Base() + "/homepage/" + name; }
};

TEST_F(DebugModeMarker, EitherMarkerTurnsDebugModeOn) {
  const struct {
    const char *marker;
    bool on;
  } cases[] = {{"debug.frm", true}, {"debug.zip", true}, {"debug.ini", false}, {nullptr, false}};
  for (const auto &c : cases) {
    if (c.marker) {
      ASSERT_TRUE(kovatest::WriteFile(Marker(c.marker), "x"));
    }
    char base[512];
    EXPECT_EQ(IsDebugModeEnabled(base, sizeof base), c.on) << (c.marker ? c.marker : "none");
    // The base is filled in whether or not debug mode is on.
    EXPECT_EQ(base, Base());
    if (c.marker) std::remove(Marker(c.marker).c_str());
  }
}

TEST_F(DebugModeMarker, TheBaseIsCutToTheBufferAndNoBufferIsAllowed) {
  ASSERT_TRUE(kovatest::WriteFile(Marker("debug.frm"), "x"));
  EXPECT_TRUE(IsDebugModeEnabled(nullptr, 0));
  // Six bytes hold five characters and the terminator. The marker is still found, so the lookup
  // does not depend on the cut path.
  char cut[6];
  EXPECT_TRUE(IsDebugModeEnabled(cut, sizeof cut));
  EXPECT_EQ(std::string(cut), Base().substr(0, 5));
}

}  // namespace
