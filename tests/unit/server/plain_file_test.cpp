// Plain files: content types, reserved device names, and the preparation of a file
// response (403, 404 for missing and non-regular files, Last-modified and 304).
#include "server/plain_file.h"

#include <sys/stat.h>
#include <sys/time.h>

#include "mapping_fixture.h"
#include "server/http_date.h"

namespace kovatest {
namespace {

// Extensions match in any letter case. Kind 1 goes with the text types and 2 with the binary ones;
// an unknown or absent extension falls back to text/html with kind 0.
TEST(ContentType, Table) {
  struct Case {
    const char *path;
    const char *type;
    int kind;
  } cases[] = {
      {"/a/readme.TXT", "text/plain", 1},
      {"/a/page.html", "text/html", 1},
      {"/a/page.htm", "text/html", 1},
      {"/a/pic.GIF", "image/gif", 2},
      {"/a/pic.jpg", "image/jpeg", 2},
      {"/a/doc.pdf", "application/pdf", 2},
      {"/a/tool.exe", "application/octet-stream", 2},
      {"/a/unknown.xyz", "text/html", 0},
      {"/a/noextension", "text/html", 0},
      // Only the last component's extension counts.
      {"/a.txt/file", "text/html", 0},
      {"/a.gif/b.txt", "text/plain", 1},
  };
  for (const Case &c : cases) {
    const ContentTypeEntry &entry = LookupContentType(c.path);
    EXPECT_STREQ(entry.type, c.type) << c.path;
    EXPECT_EQ(entry.kind, c.kind) << c.path;
  }
}

// Only the whole name is reserved, so con.txt is an ordinary file. COM and LPT need exactly one
// digit from 1 to 9, and clock counts only with its '$'.
TEST(DeviceNames, Table) {
  for (const char *name : {"con", "CON", "Prn", "aux", "clock$", "CLOCK$", "nul", "COM1", "com9", "LPT1", "lpt9"}) {
    EXPECT_TRUE(IsDosDeviceName(name)) << name;
  }
  for (const char *name : {"con.txt", "COM0", "COM10", "LPT", "clock", "", "console", "xcon"}) {
    EXPECT_FALSE(IsDosDeviceName(name)) << name;
  }
}

class PlainFileTest : public MappingTest {
 protected:
  // Fills in by hand the file path and the mapped URL, so that ProcessHttpFile can be called
  // without running the mapping first.
  HttpRequest *FileRequest(const std::string &path, const char *mapped) {
    HttpRequest *request = NewRequest(mapped);
    Set(request, &request->ResponsePath, path.c_str());
    Set(request, &request->MappedUrl, mapped);
    return request;
  }
};

TEST_F(PlainFileTest, RegularFileIsPrepared) {
  ASSERT_TRUE(WriteFile(dir_ / "a.TXT", "hello"));
  HttpRequest *request = FileRequest(dir_ / "a.TXT", "/a.TXT");
  // A response buffer left from an earlier step must be gone once the file is prepared.
  Set(request, &request->ResponseBuffer, "stale");
  EXPECT_EQ(ProcessHttpFile(request), 0);
  EXPECT_EQ(request->StatusCode, 200);
  EXPECT_STREQ(request->ContentType, "text/plain");
  EXPECT_EQ(request->ContentKind, 1);
  EXPECT_EQ(request->ContentLength, 5);
  EXPECT_EQ(request->ResponseBuffer, nullptr);
  // An assert, because building a std::string from a null pointer on the next line would be
  // undefined.
  ASSERT_NE(request->LastModified, nullptr);
  EXPECT_NE(std::string(request->LastModified).find(" GMT"), std::string::npos);
}

TEST_F(PlainFileTest, PresetContentTypeIsTextKind) {
  ASSERT_TRUE(WriteFile(dir_ / "b.gif", "GIF89a"));
  HttpRequest *request = FileRequest(dir_ / "b.gif", "/b.gif");
  // A type set beforehand wins over the one the extension would give, and the kind becomes 1
  // although .gif alone gives 2.
  Set(request, &request->ContentType, "application/json");
  ProcessHttpFile(request);
  EXPECT_STREQ(request->ContentType, "application/json");
  EXPECT_EQ(request->ContentKind, 1);
}

// The file con exists and still gets 403, while COM1 and clock$ do not exist and get 403 instead
// of 404: the name decides before the file does.
TEST_F(PlainFileTest, DeviceNamesMissingAndOtherFiles) {
  ASSERT_TRUE(WriteFile(dir_ / "con", "x"));
  ASSERT_TRUE(WriteFile(dir_ / "con.txt", "x"));
  ASSERT_EQ(::mkdir((dir_ / "folder").c_str(), 0700), 0);
  // An ordinary open for reading waits on a pipe without a writer, so the 404 has to be reached
  // without such an open or the test would hang.
  ASSERT_EQ(::mkfifo((dir_ / "pipe").c_str(), 0600), 0);
  ASSERT_EQ(::symlink((dir_ / "con.txt").c_str(), (dir_ / "link.txt").c_str()), 0);
  struct Case {
    const char *file;
    const char *mapped;
    int status;
  } cases[] = {
      {"con", "/con", 403},          {"COM1", "/COM1", 403},       {"clock$", "/sub/clock$", 403},
      {"con.txt", "/con.txt", 200},  {"missing", "/missing", 404}, {"folder", "/folder", 404},
      {"pipe", "/pipe", 404},        {"link.txt", "/link.txt", 200},
  };
  for (const Case &c : cases) {
    HttpRequest *request = FileRequest(dir_ / c.file, c.mapped);
    // The return value is 0 for refusals as well; the outcome is found only in StatusCode.
    EXPECT_EQ(ProcessHttpFile(request), 0);
    EXPECT_EQ(request->StatusCode, c.status) << c.mapped;
    if (c.status != 200) {
      EXPECT_EQ(request->ContentLength, 0) << c.mapped;
      EXPECT_EQ(request->ContentKind, 1) << c.mapped;
    }
  }
}

// A path spelled under the extension's base must still lie there once links and ".." are resolved.
// For example, up/out.txt leaves through the link and gets 404, while up/base/in.txt leaves, comes
// back and gets 200.
TEST_F(PlainFileTest, PathsUnderTheUrlBaseMustResolveThere) {
  const std::string base = dir_ / "base";
  ASSERT_TRUE(WriteFile(base + "/in.txt", "in"));
  // This directory's name begins with the text of the base. If a bare prefix counted as being
  // under the base, the file would resolve outside and get 404 instead of the expected 200.
  ASSERT_TRUE(WriteFile(dir_ / "base-sibling/s.txt", "sibling"));
  ASSERT_TRUE(WriteFile(dir_ / "out.txt", "out"));
  ASSERT_EQ(::symlink((base + "/in.txt").c_str(), (base + "/link-in.txt").c_str()), 0);
  ASSERT_EQ(::symlink((dir_ / "out.txt").c_str(), (base + "/link-out.txt").c_str()), 0);
  ASSERT_EQ(::symlink(dir_.path().c_str(), (base + "/up").c_str()), 0);
  KOVAIsapiReference *extension = Extension("/e", base);
  struct Case {
    std::string path;
    bool withExtension;
    int status;
  } cases[] = {
      {base + "/in.txt", true, 200},
      {base + "/link-in.txt", true, 200},
      {base + "/link-out.txt", true, 404},
      {base + "/up/out.txt", true, 404},
      {base + "/../out.txt", true, 404},
      {base + "/up/base/in.txt", true, 200},
      // Not written under the base: the extension's own choice of file.
      {dir_ / "out.txt", true, 200},
      {dir_ / "base-sibling/s.txt", true, 200},
      {base + "/link-out.txt", false, 200},
  };
  for (const Case &c : cases) {
    HttpRequest *request = FileRequest(c.path, "/x.txt");
    // Without an extension there is no base to hold the path to, so the same link-out.txt that
    // gave 404 gives 200.
    if (c.withExtension) request->Extension = extension;
    ProcessHttpFile(request);
    EXPECT_EQ(request->StatusCode, c.status) << c.path << " extension " << c.withExtension;
    if (c.status == 404) {
      EXPECT_EQ(request->ContentLength, 0) << c.path;
    }
  }
}

// Both paths are compared in resolved form, so "/./", ".." and a trailing slash do not change the
// answer. A directory counts as inside itself, and a path that does not exist is not inside
// anything.
TEST_F(PlainFileTest, InsideDirectory) {
  const std::string base = dir_ / "d";
  ASSERT_TRUE(WriteFile(base + "/f", "x"));
  ASSERT_TRUE(WriteFile(dir_ / "dd/f", "x"));
  EXPECT_TRUE(IsPathInsideDirectory((base + "/f").c_str(), base.c_str()));
  EXPECT_TRUE(IsPathInsideDirectory(base.c_str(), (base + "/").c_str()));
  EXPECT_TRUE(IsPathInsideDirectory((base + "/./f").c_str(), base.c_str()));
  EXPECT_FALSE(IsPathInsideDirectory((dir_ / "dd/f").c_str(), base.c_str()));
  EXPECT_FALSE(IsPathInsideDirectory((base + "/../dd/f").c_str(), base.c_str()));
  EXPECT_FALSE(IsPathInsideDirectory((base + "/missing").c_str(), base.c_str()));
  // The root's name already ends in a slash, so a comparison that expects a separator after the
  // directory's name has to treat it apart.
  EXPECT_TRUE(IsPathInsideDirectory((base + "/f").c_str(), "/"));
}

TEST_F(PlainFileTest, IfModifiedSince) {
  ASSERT_TRUE(WriteFile(dir_ / "page.htm", "<p>x</p>"));
  const time_t stamp = 1700000000;
  // The first entry is the access time and the second the modification time; fixing them makes the
  // three dates below exact.
  struct timeval times[2] = {{stamp, 0}, {stamp, 0}};
  ASSERT_EQ(::utimes((dir_ / "page.htm").c_str(), times), 0);
  char same[64], earlier[64], later[64];
  FormatHttpDate(stamp, same, sizeof same);
  FormatHttpDate(stamp - 1, earlier, sizeof earlier);
  FormatHttpDate(stamp + 1, later, sizeof later);
  struct Case {
    const char *since;
    int status;
  } cases[] = {{same, 304}, {earlier, 200}, {later, 200}, {nullptr, 200}};
  // Only the very same date gives 304. A date one second later than the file's gives 200 too, so
  // the test is for equality and not for "not newer".
  for (const Case &c : cases) {
    HttpRequest *request = FileRequest(dir_ / "page.htm", "/page.htm");
    if (c.since != nullptr) Set(request, &request->IfModifiedSince, c.since);
    ProcessHttpFile(request);
    EXPECT_EQ(request->StatusCode, c.status) << (c.since ? c.since : "none");
    // Last-modified is set for a 304 as well; only the length drops to 0, from the 8 bytes of the
    // page.
    EXPECT_STREQ(request->LastModified, same);
    EXPECT_EQ(request->ContentLength, c.status == 304 ? 0 : 8);
  }
}

// With no file path the call leaves the request alone: the 200 is the one NewRequest stored.
TEST_F(PlainFileTest, NoResponsePathPreparesNothing) {
  HttpRequest *request = NewRequest("/x");
  EXPECT_EQ(ProcessHttpFile(request), 0);
  EXPECT_EQ(request->ContentType, nullptr);
  EXPECT_EQ(request->StatusCode, 200);
}

}  // namespace
}  // namespace kovatest
