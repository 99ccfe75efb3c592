// Splitting and joining paths, with the capacities that callers pass.
#include "foundation/paths.h"

#include <string>

#include <gtest/gtest.h>

namespace {

// Checks how a path is cut into drive, directory, name and extension, and how such parts are
// joined again. Both directions use capacities that go in as the buffer size and come back as the
// size needed, ending zero included. SplitAll gives every part ample room so that the table of
// cases can look at the cutting alone, while the later tests make the room short or leave pointers
// out.
struct Split {
  std::string drive, directory, name, extension;
  int result;
};

Split SplitAll(const char *path) {
  char drive[64], directory[64], name[64], extension[64];
  int dc = 64, dirc = 64, nc = 64, ec = 64;
  int result = OSSplitPath(path, drive, &dc, directory, &dirc, name, &nc, extension, &ec);
  return {drive, directory, name, extension, result};
}

TEST(OSSplitPath, SplitsDrivesDirectoriesNamesAndExtensions) {
  struct Case {
    const char *path;
    Split expected;
  };
  // The last dot of the name starts the extension, and a dot in a directory does not count. Two
  // slashes make a drive only when a share follows the server, so "//server" falls apart into
  // directory "//" and name "server".
  const Case cases[] = {
      {"C:/dir/sub/file.name.ext", {"C:", "/dir/sub/", "file.name", ".ext", 1}},
      {"//server/share/dir/f", {"//server/share", "/dir/", "f", "", 1}},
      {"//server", {"", "//", "server", "", 1}},
      {"C:/dir.d/file", {"C:", "/dir.d/", "file", "", 1}},
      {"/a/b", {"", "/a/", "b", "", 1}},
      {"//server/share", {"//server/share", "", "", "", 1}},
      {"name.txt", {"", "", "name", ".txt", 1}},
  };
  for (const Case &c : cases) {
    Split s = SplitAll(c.path);
    EXPECT_EQ(s.drive, c.expected.drive) << c.path;
    EXPECT_EQ(s.directory, c.expected.directory) << c.path;
    EXPECT_EQ(s.name, c.expected.name) << c.path;
    EXPECT_EQ(s.extension, c.expected.extension) << c.path;
    EXPECT_EQ(s.result, c.expected.result) << c.path;
  }
}

TEST(OSSplitPath, CapacitiesReportTheSizeNeeded) {
  char drive[8] = "old", directory[8] = "old";
  // "C:" needs three bytes with its ending zero, so a capacity of 2 empties the buffer, reports 3
  // and turns the result to 0. The directory is still delivered, and its capacity becomes 2 for
  // "/".
  int drive_capacity = 2, directory_capacity = 8;
  EXPECT_EQ(OSSplitPath("C:/x", drive, &drive_capacity, directory, &directory_capacity, nullptr, nullptr,
                        nullptr, nullptr),
            0);
  EXPECT_STREQ(drive, "");
  EXPECT_EQ(drive_capacity, 3);
  EXPECT_STREQ(directory, "/");
  EXPECT_EQ(directory_capacity, 2);

  // A part the path does not have leaves 0 and does not count against the result.
  char name[8];
  drive_capacity = 8;
  int name_capacity = 8;
  EXPECT_EQ(OSSplitPath("/a/b", drive, &drive_capacity, nullptr, nullptr, name, &name_capacity, nullptr, nullptr),
            1);
  EXPECT_EQ(drive_capacity, 0);
  EXPECT_EQ(name_capacity, 2);
  EXPECT_STREQ(name, "b");

  // A capacity pointer without its buffer is left alone.
  int unused = 77;
  EXPECT_EQ(OSSplitPath("/a/b", nullptr, &unused, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 1);
  EXPECT_EQ(unused, 77);
}

TEST(OSMakePath, AppendsWhileTheTotalStaysBelowTheCapacity) {
  char buffer[32];
  // "abc" and "de" make 5, which is below 8. Adding "fgh" would make 8, which is not below 8, so
  // it is left out, and the capacity reports 8 + 1 = 9.
  int capacity = 8;
  EXPECT_EQ(OSMakePath(buffer, &capacity, "abc", "de", "fgh", nullptr), 0);
  EXPECT_STREQ(buffer, "abcde");
  EXPECT_EQ(capacity, 9);

  capacity = 9;
  EXPECT_EQ(OSMakePath(buffer, &capacity, "abc", "de", "fgh", nullptr), 1);
  EXPECT_STREQ(buffer, "abcdefgh");
  EXPECT_EQ(capacity, 9);

  // Null parts are skipped and add nothing to the size: 2 + 3 letters and the ending zero give 6.
  capacity = 9;
  EXPECT_EQ(OSMakePath(buffer, &capacity, nullptr, "de", nullptr, "fgh"), 1);
  EXPECT_STREQ(buffer, "defgh");
  EXPECT_EQ(capacity, 6);
}

TEST(OSMakePath, WithoutCapacityOrBuffer) {
  char buffer[32];
  // Without a capacity nothing limits the writing and the result is 0 although all parts arrive,
  // so the caller must know that the buffer is large enough.
  EXPECT_EQ(OSMakePath(buffer, nullptr, "abc", "de", "fgh", "/i"), 0);
  EXPECT_STREQ(buffer, "abcdefgh/i");
  int capacity = 9;
  // Without a buffer the capacity is left as it was; it is not a way to ask for the size.
  EXPECT_EQ(OSMakePath(nullptr, &capacity, "abc", nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(capacity, 9);
}

TEST(Paths, LinuxConventions) {
  char path[] = "/var/opt/Tarnex\\x";
  EXPECT_EQ(ToBackslashPath(path), path);
  EXPECT_STREQ(path, "/var/opt/Tarnex\\x");
  EXPECT_EQ(ToBackslashPath(nullptr), nullptr);
  EXPECT_EQ(OSFileNamesIgnoreCase(), 0);
  // These values come back unchanged only on a little-endian machine.
  EXPECT_EQ(OSFromLittleEndian32(0x12345678u), 0x12345678u);
  EXPECT_EQ(OSFromLittleEndian16(0x1234u), 0x1234u);
}

}  // namespace
