// Multipart uploads: where a client's file lands, which part is stored, and that its
// bytes are stored exactly.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "pages/multipart_upload.h"
#include "pages_fixture.h"

namespace kovatest {
namespace {

std::string g_rest;  // what ReadClient still has to give
BOOL GiveRest(HCONN, void *buffer, DWORD *size) {
  const size_t n = std::min<size_t>(*size, g_rest.size());
  memcpy(buffer, g_rest.data(), n);
  g_rest.erase(0, n);
  *size = static_cast<DWORD>(n);
  return TRUE;
}

std::string Part(const std::string &name, const std::string &file, const std::string &data, const std::string &boundary = "B") {
  return "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"; filename=\"" + file +
         "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + data + "\r\n";
}

class UploadTest : public PagesTest {
 protected:
  void SetUp() override {
    PagesTest::SetUp();
    upload_ = dir_ / "up";
    ::mkdir(upload_.c_str(), 0700);
  }
  // Stores body (the first `available` bytes in the control block, the rest through
  // ReadClient); the stored path, "" when none.
  std::string Store(const std::string &body, const std::string &directory, DWORD *error, DWORD flags = 0,
                    const char *boundary = "B", size_t available = 100, const char *field = "file") {
    body_ = body;
    const size_t first = std::min(available, body_.size());
    ecb()->lpbData = reinterpret_cast<unsigned char *>(body_.data());
    ecb()->cbAvailable = static_cast<DWORD>(first);
    ecb()->cbTotalBytes = static_cast<DWORD>(body_.size());
    ecb()->ReadClient = GiveRest;
    g_rest = body_.substr(first);
    char stored[260] = "x";
    ProcessMultiFormData(ecb(), boundary, flags, field, directory.c_str(), error, stored);
    return stored;
  }
  std::string upload_;
  std::string body_;
};

TEST_F(UploadTest, ClientNamesLandInTheUploadDirectory) {
  ASSERT_TRUE(WriteFile(dir_ / "outside/keep", ""));
  ASSERT_EQ(::symlink((dir_ / "outside").c_str(), (upload_ + "/lnk").c_str()), 0);
  struct Case {
    std::string client;
    std::string stored;  // below the upload directory; "" for nothing
  } cases[] = {
      {"a.txt", "/a.txt"},
      {"C:\\x\\y\\a.txt", "/a.txt"},
      {upload_ + "/sub/a.txt", "/sub/a.txt"},
      {upload_ + "/./sub//b.txt", "/sub/b.txt"},
      {upload_ + "/../x.txt", "/x.txt"},
      {upload_ + "2/e.txt", "/e.txt"},
      {upload_ + "/lnk/l.txt", "/l.txt"},
      {"", ""},
      {".", ""},
      {"..", ""},
  };
  for (const std::string &directory : {upload_, upload_ + "/"}) {
    for (const Case &c : cases) {
      SCOPED_TRACE(directory + " " + c.client);
      DWORD error = 99;
      std::string stored = Store(Part("file", c.client, "data") + "--B--\r\n", directory, &error);
      if (c.stored.empty()) {
        EXPECT_EQ(stored, "");
        EXPECT_EQ(error, 11u);
      } else {
        EXPECT_EQ(stored, upload_ + c.stored);
        EXPECT_EQ(error, 0u);
        EXPECT_EQ(ReadFile(stored), "data");
      }
    }
  }
  EXPECT_FALSE(FileExists(dir_ / "outside/l.txt"));
  EXPECT_FALSE(FileExists(dir_ / "x.txt"));
}

TEST_F(UploadTest, PartsAndDelimiters) {
  DWORD error = 0;
  // A field name is a prefix; the last stored part is reported.
  EXPECT_EQ(Store(Part("file", "one.txt", "1") + Part("file2", "two.txt", "2") + "--B--\r\n", upload_, &error),
            upload_ + "/two.txt");
  EXPECT_EQ(ReadFile(upload_ + "/one.txt"), "1");
  // Another field stores nothing.
  EXPECT_EQ(Store(Part("other", "o.txt", "o") + "--B--\r\n", upload_, &error), "");
  EXPECT_EQ(error, 11u);
  // No last delimiter: still stored, without the final line end.
  EXPECT_EQ(Store(Part("file", "open.txt", "open"), upload_, &error), upload_ + "/open.txt");
  EXPECT_EQ(ReadFile(upload_ + "/open.txt"), "open");
  // A file part, then a text part: the file keeps exactly its bytes.
  const std::string text = "--B\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nhello\r\n";
  EXPECT_EQ(Store(Part("file", "f.txt", "line1\r\nline2") + text + "--B--\r\n", upload_, &error), upload_ + "/f.txt");
  EXPECT_EQ(ReadFile(upload_ + "/f.txt"), "line1\r\nline2");
  EXPECT_EQ(error, 0u);
  // filename before name; a quoted boundary with a parameter behind it.
  std::string swapped = "--Q\r\nContent-Disposition: form-data; filename=\"s.txt\"; name=\"file\"\r\n\r\nS\r\n--Q--\r\n";
  EXPECT_EQ(Store(swapped, upload_, &error, 0, "\"Q\"; charset=x"), upload_ + "/s.txt");
  EXPECT_EQ(ReadFile(upload_ + "/s.txt"), "S");
  // A header block with a bare-LF line, then a stored part: the stored name and 0.
  std::string bare = "--B\r\nContent-Disposition: form-data; name=\"x\"\r\n\n\r\nignored\r\n" + Part("file", "g.txt", "G") +
                     "--B--\r\n";
  EXPECT_EQ(Store(bare, upload_, &error), upload_ + "/g.txt");
  EXPECT_EQ(error, 0u);
  // A header line longer than the line buffer is read to its end and ignored.
  std::string longHeader = "--B\r\nX-Long: " + std::string(5000, 'h') +
                           "Content-Disposition: form-data; name=\"file\"; filename=\"h.txt\"\r\n" +
                           "Content-Disposition: form-data; name=\"file\"; filename=\"k.txt\"\r\n\r\nK\r\n--B--\r\n";
  EXPECT_EQ(Store(longHeader, upload_, &error), upload_ + "/k.txt");
}

TEST_F(UploadTest, BinaryAcrossRefillsIsExact) {
  std::string data;
  for (int i = 0; i < 100 * 1024; ++i) {
    const int k = i % 997;
    data += k == 0 ? '\r' : k == 1 ? '\n' : k == 2 ? '\0' : static_cast<char>((i * 31) & 0xFF);
  }
  data += std::string(5000, 'L') + "\r\n--B-not-a-delimiter\r\n";
  DWORD error = 1;
  std::string stored = Store(Part("file", "bin.dat", data) + "--B--\r\n", upload_, &error, 0, "B", 777);
  EXPECT_EQ(error, 0u);
  EXPECT_EQ(ReadFile(stored), data);
}

TEST_F(UploadTest, FlagBitsSetTheStoredFilesMode) {
  DWORD error = 0;
  std::string stored = Store(Part("file", "ro.txt", "r") + "--B--\r\n", upload_, &error, 0x2);
  struct stat info;
  ASSERT_EQ(stat(stored.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0400u);
  // A read-only target is refused without bit 0, replaced with it and read-only again.
  if (geteuid() != 0) {
    EXPECT_EQ(Store(Part("file", "ro.txt", "again") + "--B--\r\n", upload_, &error), "");
  }
  stored = Store(Part("file", "ro.txt", "again") + "--B--\r\n", upload_, &error, 0x1);
  EXPECT_EQ(stored, upload_ + "/ro.txt");
  EXPECT_EQ(ReadFile(stored), "again");
  ASSERT_EQ(stat(stored.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0400u);
  stored = Store(Part("file", "rw.txt", "w") + "--B--\r\n", upload_, &error);
  ASSERT_EQ(stat(stored.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace kovatest
