// GetServerVariable, WriteClient and ReadClient as an extension sees them.
#include "server/isapi_callbacks.h"

#include <fcntl.h>

#include <string>

#include "dispatch_fixture.h"

namespace {

using kovatest::BodyOf;
using kovatest::DispatchTest;

// Each flag starts as the opposite of what the tests expect, and readGetSize starts at 99 instead
// of 0, so a procedure that never ran cannot pass.
struct Results {
  BOOL exact = TRUE, fits = FALSE, absent = TRUE, lowerCase = FALSE, valueless = TRUE;
  DWORD exactSize = 0, absentSize = 0;
  std::string value;
  BOOL reserved2 = TRUE, write = FALSE;
  BOOL readGet = FALSE;
  DWORD readGetSize = 99;
  std::string body;
  BOOL readError = TRUE;
};
// The procedures are handed nothing but the control block, so they leave their findings here for
// the test body to check after Exchange.
Results g_r;

DWORD VariablesProc(EXTENSION_CONTROL_BLOCK *ecb) {
  char buffer[64];
  DWORD size = 3;  // "GET" is 3 long: no room for the NUL
  g_r.exact = ecb->GetServerVariable(ecb->ConnID, const_cast<char *>("REQUEST_METHOD"), buffer, &size);
  // A refusal for lack of room reports the size needed: three letters and the NUL make 4.
  g_r.exactSize = size;
  size = sizeof buffer;
  g_r.fits = ecb->GetServerVariable(ecb->ConnID, const_cast<char *>("REQUEST_METHOD"), buffer, &size);
  g_r.value = buffer;
  // An unknown name must fail without touching the size, so the 7 has to come back as it went in.
  size = 7;
  g_r.absent = ecb->GetServerVariable(ecb->ConnID, const_cast<char *>("NO_SUCH"), buffer, &size);
  g_r.absentSize = size;
  size = sizeof buffer;
  g_r.lowerCase = ecb->GetServerVariable(ecb->ConnID, const_cast<char *>("path_info"), buffer, &size);
  size = sizeof buffer;
  g_r.valueless = ecb->GetServerVariable(ecb->ConnID, const_cast<char *>("REMOTE_USER"), buffer, &size);
  size = sizeof buffer;
  // PATH is the beginning of PATH_INFO. If it were found, lowerCase is reset and the test fails on
  // that flag.
  BOOL prefix = ecb->GetServerVariable(ecb->ConnID, const_cast<char *>("PATH"), buffer, &size);
  if (prefix) g_r.lowerCase = FALSE;  // a name matches only whole
  DWORD n = 1;
  g_r.reserved2 = ecb->WriteClient(ecb->ConnID, const_cast<char *>("x"), &n, 2);
  DWORD none = 0;
  // A request without a body has to read as success with size 0, which is how the end of the body
  // differs from a failed read.
  g_r.readGetSize = sizeof buffer;
  g_r.readGet = ecb->ReadClient(ecb->ConnID, buffer, &g_r.readGetSize);
  (void)none;
  return HSE_STATUS_SUCCESS;
}

DWORD BodyProc(EXTENSION_CONTROL_BLOCK *ecb) {
  // The first part of the body is already in the control block; ReadClient continues after those
  // cbAvailable bytes, so appending its pieces gives the whole.
  g_r.body.assign(reinterpret_cast<char *>(ecb->lpbData), ecb->cbAvailable);
  char piece[1000];
  // The bound turns a ReadClient that never reports the end into a failed comparison instead of a
  // hang; 60000 bytes in pieces of 1000 need far fewer rounds.
  for (int guard = 0; guard < 1000; ++guard) {
    DWORD size = sizeof piece;
    if (!ecb->ReadClient(ecb->ConnID, piece, &size) || size == 0) break;
    g_r.body.append(piece, size);
  }
  // A read that fails must say so.
  HttpRequest *request = static_cast<HttpRequest *>(ecb->ConnID);
  int saved = request->SpoolFile;
  // Reading from a directory descriptor fails, which forces the error without damaging the real
  // spool file.
  request->SpoolFile = open("/", O_RDONLY | O_DIRECTORY);
  DWORD size = sizeof piece;
  g_r.readError = ecb->ReadClient(ecb->ConnID, piece, &size);
  close(request->SpoolFile);
  // The request gets its own descriptor back, so whatever uses it afterwards does not meet the one
  // just closed.
  request->SpoolFile = saved;
  return HSE_STATUS_SUCCESS;
}

std::string g_big;
DWORD BigWriteProc(EXTENSION_CONTROL_BLOCK *ecb) {
  DWORD n = static_cast<DWORD>(g_big.size());
  // The count goes in as the bytes to send and is compared again after the call, so a partial
  // write reported as success is caught.
  g_r.write = ecb->WriteClient(ecb->ConnID, g_big.data(), &n, 0) && n == g_big.size();
  return HSE_STATUS_SUCCESS;
}

class Callbacks : public DispatchTest {
 protected:
  void SetUp() override {
    DispatchTest::SetUp();
    // The record is shared by all tests in the process; without the reset, an earlier test's
    // results could satisfy a later one.
    g_r = Results{};
  }
};

TEST_F(Callbacks, ServerVariablesAndReservedWrite) {
  Register("/v", 0, VariablesProc);
  Exchange("GET /v/x HTTP/1.0\r\n\r\n");
  EXPECT_FALSE(g_r.exact);
  EXPECT_EQ(g_r.exactSize, 4u);
  EXPECT_TRUE(g_r.fits);
  EXPECT_EQ(g_r.value, "GET");
  EXPECT_FALSE(g_r.absent);
  EXPECT_EQ(g_r.absentSize, 7u);
  EXPECT_TRUE(g_r.lowerCase);
  EXPECT_FALSE(g_r.valueless);
  EXPECT_FALSE(g_r.reserved2);
  EXPECT_TRUE(g_r.readGet);
  EXPECT_EQ(g_r.readGetSize, 0u);
}

TEST_F(Callbacks, ReadClientGivesTheWholeBody) {
  Register("/b", 0, BodyProc);
  std::string body;
  for (int i = 0; i < 60000; ++i) body += static_cast<char>('a' + i % 26);
  Exchange("POST /b/x HTTP/1.0\r\nContent-length: 60000\r\n\r\n" + body);
  EXPECT_EQ(g_r.body.size(), body.size());
  EXPECT_EQ(g_r.body, body);
  EXPECT_FALSE(g_r.readError);
}

TEST_F(Callbacks, WriteClientSendsEveryByteToASlowReader) {
  g_big.assign(1 << 20, '\0');
  // The factor 7 is odd, so the bytes run through all 256 values, NUL included, and a write that
  // stopped at a NUL would show.
  for (size_t i = 0; i < g_big.size(); ++i) g_big[i] = static_cast<char>(i * 7);
  Register("/w", 0, BigWriteProc);
  std::string answer = Exchange("GET /w/x HTTP/1.0\r\n\r\n");
  EXPECT_TRUE(g_r.write);
  // WriteClient adds no status line or headers of its own, so the whole answer must equal the
  // data.
  EXPECT_EQ(answer, g_big);
}

}  // namespace
