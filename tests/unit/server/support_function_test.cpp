// ServerSupportFunction: the redirect and header codes on the wire, the size
// protocols, the private codes that hand values back, and the refusals.
#include "server/support_function.h"

#include <arpa/inet.h>

#include "mapping_fixture.h"
#include "tnxkova/extension.h"

namespace kovatest {
namespace {

// Drives ServerSupportFunction with requests from the mapping fixture and checks what arrives at
// the peer socket, what is written back through the arguments and what changes in the request. The
// meaning of buffer, size and data type depends on the code, so the tests pass whatever each code
// expects. Functions outside the module's reach are replaced through TnxKovaMappingHooks, by
// captureless lambdas that record their calls in static variables. The first tests check the name
// table and the two size protocols directly, because the later ones build on them.
BOOL Call(HttpRequest *request, DWORD code, void *buffer, DWORD *size, void *dataType) {
  return ServerSupportFunction(request, code, buffer, size, dataType);
}

TEST(SupportNames, Table) {
  char name[64];
  EXPECT_STREQ(GetHseRequestName(1, name), "HSE_REQ_SEND_URL_REDIRECT_RESP");
  EXPECT_STREQ(GetHseRequestName(1003, name), "HSE_APPEND_LOG_PARAMETER");
  EXPECT_STREQ(GetHseRequestName(2020, name), "HSE_REQ_GET_NAMESPACE");
  // An unknown code gives an empty string, both just past the highest named code and in a gap
  // among the low ones.
  EXPECT_STREQ(GetHseRequestName(2021, name), "");
  EXPECT_STREQ(GetHseRequestName(5, name), "");
}

// In protocol A the size argument serves both ways: it brings the room and takes back the space
// needed, terminator included. Ten characters need 11, so a size of 3 copies nothing but returns
// 11, and calling again with that value succeeds.
TEST(SizeProtocols, A) {
  char buffer[32];
  memset(buffer, 'z', sizeof buffer);
  DWORD size = 3;
  CopyBySizeProtocolA("0123456789", &size, buffer);
  EXPECT_EQ(size, 11u);
  EXPECT_EQ(buffer[0], 'z');
  size = 11;
  CopyBySizeProtocolA("0123456789", &size, buffer);
  EXPECT_EQ(size, 11u);
  EXPECT_STREQ(buffer, "0123456789");
}

// Protocol B leaves the size alone and reports through the separate needed argument, and only when
// nothing was copied. "abcde" needs 6 bytes: with 5 the answer is 6 and no text, with 6 the text
// is copied and needed stays untouched. A missing text reports 0, which sets it apart from an
// empty one, which is copied.
TEST(SizeProtocols, B) {
  struct Case {
    const char *text;
    DWORD size;
    bool copied;
    DWORD needed;  // written through the buffer argument, 0xFFFF when untouched
  } cases[] = {
      {"abcde", 5, false, 6}, {"abcde", 6, true, 0xFFFF}, {"abcde", 0, false, 6}, {nullptr, 10, false, 0},
      {"", 1, true, 0xFFFF},
  };
  for (const Case &c : cases) {
    char buffer[32];
    memset(buffer, 'z', sizeof buffer);
    DWORD needed = 0xFFFF, size = c.size;
    CopyBySizeProtocolB(c.text, &needed, &size, buffer);
    EXPECT_EQ(size, c.size);
    EXPECT_EQ(needed, c.needed) << (c.text ? c.text : "none") << " " << c.size;
    if (c.copied) EXPECT_STREQ(buffer, c.text);
    else EXPECT_EQ(buffer[0], 'z');
  }
}

using SupportTest = MappingTest;

TEST_F(SupportTest, RedirectSendsItsHeaderLines) {
  HttpRequest *request = NewRequest();
  Set(request, &request->SetCookie, "Tarnex-KOVD=1");
  EXPECT_TRUE(Call(request, HSE_REQ_SEND_URL_REDIRECT_RESP, const_cast<char *>("/x"), nullptr, nullptr));
  EXPECT_EQ(request->ControlBlock->dwHttpStatusCode, 302u);
  std::string sent = Sent(request);
  EXPECT_EQ(StatusLineOf(sent), "HTTP/1.0 302 Moved Temporarily");
  size_t date = sent.find("\r\nDate: "), server = sent.find("\r\nServer: TarnexHTTPServer/5.94\r\n");
  // The pattern for Location ends with the blank line, so no further header may follow it.
  size_t cookie = sent.find("\r\nSet-Cookie: Tarnex-KOVD=1\r\n"), location = sent.find("\r\nLocation: /x\r\n\r\n");
  ASSERT_NE(date, std::string::npos) << sent;
  ASSERT_NE(location, std::string::npos) << sent;
  // find gives npos, the largest value, for a missing line. A missing Server or Cookie line breaks
  // this chain by itself, but a missing Location would satisfy it, hence its own assertion above.
  EXPECT_TRUE(date < server && server < cookie && cookie < location) << sent;
  EXPECT_EQ(BodyOf(sent), "");
}

TEST_F(SupportTest, RedirectCarriesPercentAndExtraHeaderAsTheyStand) {
  HttpRequest *request = NewRequest();
  // The escapes %253D, %s and %d must arrive unchanged; they would be altered if the URL were ever
  // used as a format string or decoded.
  const char *url = "/tnxlogin.htm?RedirectUrl=/a&RedirectQueryString=a%253D1%s%d";
  DWORD size = 0;
  EXPECT_TRUE(Call(request, HSE_REQ_SEND_URL_REDIRECT_RESP, const_cast<char *>(url), &size,
                   const_cast<char *>("TnxNym-Login: success\r\n")));
  // A size of 0 does not mean an empty header: the text is measured, sent whole, and its length of
  // 23 is handed back.
  EXPECT_EQ(size, strlen("TnxNym-Login: success\r\n"));
  std::string sent = Sent(request);
  EXPECT_NE(sent.find(std::string("\r\nLocation: ") + url + "\r\nTnxNym-Login: success\r\n\r\n"), std::string::npos)
      << sent;
  EXPECT_EQ(sent.find("Set-Cookie"), std::string::npos);
}

TEST_F(SupportTest, LineBreaksInLocationOrStatusAreRefused) {
  // CR LF, a lone LF and a lone CR at the very end are each enough for a refusal. Either character
  // could end the line early and turn the rest into a header of its own.
  for (const char *text : {"/x\r\nSet-Cookie: a=b", "/x\nX: y", "/x\r"}) {
    HttpRequest *request = NewRequest();
    EXPECT_FALSE(Call(request, HSE_REQ_SEND_URL_REDIRECT_RESP, const_cast<char *>(text), nullptr, nullptr));
    EXPECT_EQ(Sent(request), "") << text;
    // A fresh request for the second code, so that its empty output is not mixed up with that of
    // the first.
    HttpRequest *header = NewRequest();
    EXPECT_FALSE(Call(header, HSE_REQ_SEND_RESPONSE_HEADER, const_cast<char *>(text), nullptr, nullptr));
    EXPECT_EQ(Sent(header), "") << text;
  }
}

TEST_F(SupportTest, ResponseHeaderWithStatusText) {
  HttpRequest *request = NewRequest();
  const char *header = "Content-type: text/plain\r\nX-A: 1\r\n\r\n";
  DWORD size = 0;
  EXPECT_TRUE(Call(request, HSE_REQ_SEND_RESPONSE_HEADER, const_cast<char *>("401 Unauthorized"), &size,
                   const_cast<char *>(header)));
  // The status text affects only the wire: the peer reads 401 while the status code in the control
  // block is 200.
  EXPECT_EQ(request->ControlBlock->dwHttpStatusCode, 200u);
  EXPECT_EQ(size, strlen(header));
  std::string sent = Sent(request);
  EXPECT_EQ(StatusLineOf(sent), "HTTP/1.0 401 Unauthorized");
  size_t date = sent.find("\r\nDate: "), server = sent.find("\r\nServer: TarnexHTTPServer/5.94\r\n");
  ASSERT_NE(date, std::string::npos);
  ASSERT_NE(server, std::string::npos);
  // The caller's header text closes the response as given, including its own blank line; nothing
  // is added after it.
  EXPECT_EQ(sent.substr(sent.size() - strlen(header)), header);
  EXPECT_EQ(sent.find("Set-Cookie"), std::string::npos);
}

TEST_F(SupportTest, ResponseHeaderSizeLimitsTheText) {
  HttpRequest *request = NewRequest();
  // A size other than 0 limits the header text: 5 keeps "X-A: " and drops the value and the blank
  // line. The missing status text is replaced by "200 Ok".
  DWORD size = 5;
  EXPECT_TRUE(Call(request, HSE_REQ_SEND_RESPONSE_HEADER, nullptr, &size, const_cast<char *>("X-A: 1\r\n\r\n")));
  EXPECT_EQ(size, 5u);
  std::string sent = Sent(request);
  EXPECT_EQ(StatusLineOf(sent), "HTTP/1.0 200 Ok");
  EXPECT_EQ(sent.substr(sent.size() - 5), "X-A: ");
}

TEST_F(SupportTest, ResponseHeaderWithoutTextFollowsTheStatusCode) {
  HttpRequest *request = NewRequest();
  request->ControlBlock->dwHttpStatusCode = 404;
  EXPECT_TRUE(Call(request, HSE_REQ_SEND_RESPONSE_HEADER, nullptr, nullptr, nullptr));
  std::string sent = Sent(request);
  // Without header text the response is only the status line and a blank line, with no Date or
  // Server. The reason phrase comes from the status code set above.
  EXPECT_EQ(sent, "HTTP/1.0 404 Not Found\r\n\r\n");
}

TEST_F(SupportTest, ResponseHeaderSpeaksHttp11ForItsExtensions) {
  HttpRequest *request = NewRequest();
  request->MinorVersion = 1;
  // The other tests here get HTTP/1.0; this one combines a request of minor version 1 with an
  // extension registered with the HTTP/1.1 flag.
  request->Extension = Extension("/e", dir_.path(), KOVA_EXTENSION_HTTP11);
  EXPECT_TRUE(Call(request, HSE_REQ_SEND_RESPONSE_HEADER, const_cast<char *>("200 OK"), nullptr, nullptr));
  EXPECT_EQ(StatusLineOf(Sent(request)), "HTTP/1.1 200 OK");
}

// For these requests each code answers TRUE yet does nothing. Every argument is preset to a known
// value and every hook counts its calls, so any write, send or call would show.
TEST_F(SupportTest, NoServiceWithoutHttp1OrAfterClose) {
  static int hookCalls = 0;
  hookCalls = 0;
  TnxKovaMappingHooks.ReconfigureInstance = [](WorkingSet *) { ++hookCalls; };
  TnxKovaMappingHooks.GetDebugFileName = [](HttpRequest *, char *, size_t) { ++hookCalls; };
  TnxKovaMappingHooks.GetFormDataEx = [](EXTENSION_CONTROL_BLOCK *, const char *) -> char * {
    ++hookCalls;
    return nullptr;
  };
  TnxKovaMappingHooks.AddFormTag = [](HttpRequest *, const char *, const char *) { return ++hookCalls; };
  TnxKovaMappingHooks.ProcessMultiFormData = [](EXTENSION_CONTROL_BLOCK *, const char *, DWORD, const char *,
                                                const char *, DWORD *, char *) { return ++hookCalls; };
  HttpRequest *old = NewRequest();
  old->MajorVersion = 0;
  old->MinorVersion = 9;
  HttpRequest *closed = NewRequest();
  ::close(closed->Socket);
  // The descriptor is closed, so its number may be reused by another socket; -1 keeps the request
  // from reaching that one.
  closed->Socket = -1;
  std::vector<DWORD> codes = {1, 3};
  // The range runs one past the last named code, so an unknown code is covered as well.
  for (DWORD code = 2000; code <= 2021; ++code) codes.push_back(code);
  for (HttpRequest *request : {old, closed}) {
    Set(request, &request->SetCookie, "c=1");
    for (DWORD code : codes) {
      uint64_t slot = 0xABCDu;  // wide enough for the pointer codes
      DWORD size = 64;
      alignas(8) char buffer[64] = "text/plain";
      EXPECT_TRUE(Call(request, code, buffer, &size, &slot)) << code;
      EXPECT_EQ(slot, 0xABCDu) << code;
      EXPECT_EQ(size, 64u) << code;
      EXPECT_STREQ(buffer, "text/plain") << code;
    }
    // The codes that set a content type, add a header or change the response would leave their
    // traces in these fields.
    EXPECT_EQ(request->ContentType, nullptr);
    EXPECT_EQ(request->ExtraHeaders, nullptr);
    EXPECT_EQ(request->ResponsePath, nullptr);
    EXPECT_EQ(request->ControlBlock->dwHttpStatusCode, 0u);
    EXPECT_EQ(Sent(request), "");
  }
  EXPECT_EQ(hookCalls, 0);
}

TEST_F(SupportTest, PeerResetMakesTheSendCodesFail) {
  // A real file of 1 MiB, so that code 2000 fails because of the connection and not because the
  // file is missing.
  ASSERT_TRUE(WriteFile(dir_ / "a.txt", std::string(1 << 20, 'a')));
  for (DWORD code : {2000u, 2015u}) {
    HttpRequest *request = NewRequest();
    ::close(Peer(request));
    peers_[request] = ::dup(request->Socket);  // a descriptor to close at the end
    ::shutdown(request->Socket, SHUT_RDWR);
    std::string path = dir_ / "a.txt";
    // The size means different things: for code 2000 it accompanies a file path, for code 2015 it
    // is the byte count of "hello".
    DWORD size = code == 2000u ? 1 : 5;
    char *data = code == 2000u ? path.data() : const_cast<char *>("hello");
    EXPECT_FALSE(Call(request, code, nullptr, &size, data)) << code;
  }
}

TEST_F(SupportTest, CookieBySizeProtocolB) {
  HttpRequest *request = NewRequest();
  Set(request, &request->SetCookie, "Tarnex-KOVD=00112233");
  const DWORD length = strlen("Tarnex-KOVD=00112233");
  char buffer[64] = "";
  // The cookie has 20 characters, so a size of 20 lacks room for the terminator. The call still
  // answers TRUE, and the shortage shows only in needed, which becomes 21.
  DWORD needed = 0, size = length;
  EXPECT_TRUE(Call(request, HSE_REQ_GET_COOKIE, &needed, &size, buffer));
  EXPECT_EQ(needed, length + 1);
  EXPECT_STREQ(buffer, "");
  size = sizeof buffer;
  needed = 0;
  EXPECT_TRUE(Call(request, HSE_REQ_GET_COOKIE, &needed, &size, buffer));
  EXPECT_STREQ(buffer, "Tarnex-KOVD=00112233");
  EXPECT_EQ(size, sizeof buffer);
  HttpRequest *none = NewRequest();
  needed = 99;
  EXPECT_TRUE(Call(none, HSE_REQ_GET_COOKIE, &needed, &size, buffer));
  // A request without a cookie reports 0, so a caller can tell "nothing there" from "buffer too
  // small".
  EXPECT_EQ(needed, 0u);
}

TEST_F(SupportTest, TextsBySizeProtocolA) {
  ws_->DefaultLanguage = Pool("GER");
  HttpRequest *request = NewRequest();
  Set(request, &request->Language, "FRE");
  struct Case {
    DWORD code;
    std::string expected;
  } cases[] = {{HSE_REQ_CONFIGURATION_BASE, dir_.path()}, {HSE_REQ_DEFAULT_LANGUAGE, "GER"}, {HSE_REQ_LANGUAGE, "FRE"}};
  for (const Case &c : cases) {
    char buffer[300];
    memset(buffer, 'z', sizeof buffer);
    // Too small for each text: "GER" needs 4 bytes. The first call must therefore only report the
    // size, and the second, with a full buffer, must copy.
    DWORD size = 3;
    EXPECT_TRUE(Call(request, c.code, nullptr, &size, buffer));
    EXPECT_EQ(size, c.expected.size() + 1) << c.code;
    EXPECT_EQ(buffer[0], c.expected.size() + 1 > 3 ? 'z' : c.expected[0]) << c.code;
    size = sizeof buffer;
    EXPECT_TRUE(Call(request, c.code, nullptr, &size, buffer));
    EXPECT_EQ(std::string(buffer), c.expected) << c.code;
    EXPECT_EQ(size, c.expected.size() + 1);
  }
}

TEST_F(SupportTest, CheckSecurity) {
  KOVAProperty properties[2] = {};
  properties[0].Size = sizeof(KOVAProperty);
  // Only the first of the two properties is filled in; the second stays zeroed, so the search also
  // has to cope with an entry without a name.
  properties[0].Name = const_cast<char *>("P");
  properties[0].ReadAccess = 1;
  properties[0].WriteAccess = 4;
  KOVAIsapiReference *extension = Extension("/t", dir_.path());
  extension->Properties = properties;
  extension->PropertiesCount = 2;
  snprintf(extension->HostInetPort, sizeof extension->HostInetPort, "49401");
  ws_->Extensions = extension;
  HttpRequest *request = NewRequest();
  request->Extension = extension;
  struct Case {
    const char *name;
    DWORD expected;
  } cases[] = {{":49401/t/P", 0x80000001u}, {":49401/T/p", 0x80000001u}, {"P", 0x80000001u},
               {"Q", 0}, {":49402/t/P", 0}, {":49401/t/PP", 0}};
  for (const Case &c : cases) {
    // Preset to a value that is neither answer, so a refusal has to be written as 0 and not just
    // left alone.
    DWORD answer = 0x12345678;
    EXPECT_TRUE(Call(request, HSE_REQ_CHECK_SECURITY, const_cast<char *>(c.name), nullptr, &answer));
    EXPECT_EQ(answer, c.expected) << c.name;
  }
  // The property array lives in this function's frame, so the list must not lead to it once the
  // test returns.
  ws_->Extensions = nullptr;
}

TEST_F(SupportTest, PointerSlotsAreFilledWhole) {
  HttpRequest *request = NewRequest();
  Set(request, &request->FormValue, "tagvalue");
  TnxKovaMappingHooks.GetFormDataEx = [](EXTENSION_CONTROL_BLOCK *, const char *) {
    static char form[] = "a=1&b=2";
    return form;
  };
  void *slot;
  // All bits are set first. With 8-byte pointers, a write of only 4 bytes would leave the other
  // half at 0xFF and the slot would not hold the expected pointer.
  memset(&slot, 0xFF, sizeof slot);
  EXPECT_TRUE(Call(request, HSE_REQ_PARSE_METHOD, const_cast<char *>("+"), nullptr, &slot));
  EXPECT_STREQ(static_cast<char *>(slot), "a=1&b=2");
  memset(&slot, 0xFF, sizeof slot);
  EXPECT_TRUE(Call(request, HSE_REQ_GET_FORM_VALUE, nullptr, nullptr, &slot));
  // The slot gets the request's own pointer, not a copy, so the caller must not free it.
  EXPECT_EQ(slot, request->FormValue);
  memset(&slot, 0xFF, sizeof slot);
  EXPECT_TRUE(Call(request, HSE_REQ_GET_HTTP_HANDLE, nullptr, nullptr, &slot));
  EXPECT_EQ(slot, ws_);
  TnxKovaMappingHooks = kDefaultMappingHooks;
  memset(&slot, 0xFF, sizeof slot);
  EXPECT_TRUE(Call(request, HSE_REQ_PARSE_METHOD, const_cast<char *>("+"), nullptr, &slot));
  // With the default hook there is no form data, and the slot must be overwritten with null
  // instead of keeping its old bits.
  EXPECT_EQ(slot, nullptr);
}

// The trace has to prove that both calls were logged, but only with the lengths of what they
// returned. The caller still receives the full cookie.
TEST_F(SupportTest, TracesShowNoCookieNorFormData) {
  const std::string trace = dir_ / "trace.bug";
  DebugResetState();
  ASSERT_GT(DebugSupportOpen(nullptr, trace.c_str(), -1), 0);
  DebugSetCategoryMask(DEBUG_ISAPICALLS);
  HttpRequest *request = NewRequest();
  Set(request, &request->SetCookie, "Tarnex-KOVD=SECRETTOKEN");
  TnxKovaMappingHooks.GetFormDataEx = [](EXTENSION_CONTROL_BLOCK *, const char *) {
    static char form[] = "user=admin&password=hunter2";
    return form;
  };
  char buffer[64] = "";
  DWORD needed = 0, size = sizeof buffer;
  EXPECT_TRUE(Call(request, HSE_REQ_GET_COOKIE, &needed, &size, buffer));
  EXPECT_STREQ(buffer, "Tarnex-KOVD=SECRETTOKEN");
  char *form = nullptr;
  EXPECT_TRUE(Call(request, HSE_REQ_PARSE_METHOD, const_cast<char *>("+"), nullptr, &form));
  // The trace is closed before it is read, so that the file is complete.
  DebugSupportClose();
  DebugResetState();
  const std::string written = ReadFile(trace);
  EXPECT_NE(written.find("HSE_REQ_GET_COOKIE"), std::string::npos) << written;
  EXPECT_NE(written.find("HSE_REQ_PARSE_METHOD"), std::string::npos) << written;
  // 23 is the length of the cookie, 12 characters up to the equals sign and 11 after it; 27 below
  // is the length of the form data.
  EXPECT_NE(written.find("23"), std::string::npos) << written;
  EXPECT_NE(written.find("27"), std::string::npos) << written;
  EXPECT_EQ(written.find("SECRETTOKEN"), std::string::npos) << written;
  EXPECT_EQ(written.find("hunter2"), std::string::npos) << written;
}

TEST_F(SupportTest, NamespaceNumbersAndClientAddress) {
  HttpRequest *request = NewRequest("/", "127.0.0.2");
  DWORD first = 0, second = 0, address = 0;
  EXPECT_TRUE(Call(request, HSE_REQ_GET_NAMESPACE, nullptr, nullptr, &first));
  EXPECT_TRUE(Call(request, HSE_REQ_GET_NAMESPACE, nullptr, nullptr, &second));
  EXPECT_GE(first, 10u);
  EXPECT_LE(first, 99u);
  // Numbers are handed out in sequence, even to the same request, so two calls never share one
  // here.
  EXPECT_EQ(second, first + 1);
  EXPECT_TRUE(Call(request, HSE_REQ_GET_CLIENT_ADDRESS, nullptr, nullptr, &address));
  // inet_addr gives network byte order, so the address is handed back in that order too.
  EXPECT_EQ(address, inet_addr("127.0.0.2"));
}

TEST_F(SupportTest, ContentTypeAndHeaderLinesReachTheResponse) {
  ASSERT_TRUE(WriteFile(dir_ / "data.bin", "0123456789"));
  HttpRequest *request = NewRequest();
  // This code and the next send nothing themselves; they store their text in the request for the
  // response that follows.
  EXPECT_TRUE(Call(request, HSE_REQ_SET_CONTENT_TYPE, const_cast<char *>("application/x-test"), nullptr, nullptr));
  EXPECT_TRUE(Call(request, HSE_REQ_ADD_HTTP_HEADER, const_cast<char *>("X-Extra: yes"), nullptr, nullptr));
  std::string path = dir_ / "data.bin";
  DWORD size = 1;
  EXPECT_TRUE(Call(request, HSE_REQ_SEND_GENERIC_FILE, nullptr, &size, path.data()));
  std::string sent = Sent(request);
  EXPECT_EQ(StatusLineOf(sent), "HTTP/1.0 200 Ok");
  EXPECT_NE(sent.find("\r\nContent-type: application/x-test\r\n"), std::string::npos) << sent;
  size_t extra = sent.find("\r\nX-Extra:");
  ASSERT_NE(extra, std::string::npos) << sent;
  // The extra line must stand before the first blank line, that is, among the headers. Name and
  // value are searched separately, so the spacing between them is left open.
  EXPECT_LT(sent.find("yes\r\n", extra), sent.find("\r\n\r\n"));
  EXPECT_EQ(BodyOf(sent), "0123456789");
}

TEST_F(SupportTest, SendFileFallsBackToPathTranslated) {
  HttpRequest *request = NewRequest();
  std::string missing = dir_ / "missing.htm";
  // With no path in the data argument the file is taken from lpszPathTranslated. The file does not
  // exist, and the call still answers TRUE because the 404 page was delivered.
  request->ControlBlock->lpszPathTranslated = missing.data();
  DWORD size = 0;
  EXPECT_TRUE(Call(request, HSE_REQ_SEND_GENERIC_FILE, nullptr, &size, nullptr));
  EXPECT_EQ(StatusLineOf(Sent(request)), "HTTP/1.0 404 Not Found");
}

TEST_F(SupportTest, MultipartOnlyForMultipartPosts) {
  HttpRequest *get = NewRequest();
  MultiFormParameters parameters{};
  char out[64] = "";
  DWORD size = sizeof out;
  EXPECT_TRUE(Call(get, HSE_REQ_PARSE_MULTIFORM, &parameters, &size, out));
  // The call itself succeeds for a GET; the refusal is reported only in the Error field.
  EXPECT_EQ(parameters.Error, 11u);

  HttpRequest *post = NewRequest("/up", "127.0.0.1", METHOD_POST);
  TnxKovaPutServerVariable(post, "REQUEST_METHOD", nullptr, "POST", 1);
  // The type and the parameter name are in mixed case and must still be recognised, while the
  // boundary value must keep its case, since it is compared with the body byte for byte.
  TnxKovaPutServerVariable(post, "CONTENT_TYPE", nullptr, "Multipart/Form-Data; Boundary=XyZ", 1);
  static std::string boundary;
  TnxKovaMappingHooks.ProcessMultiFormData = [](EXTENSION_CONTROL_BLOCK *, const char *b, DWORD, const char *,
                                                const char *, DWORD *error, char *stored) {
    boundary = b;
    *error = 0;
    snprintf(stored, 260, "/up/file.bin");
    return 0;
  };
  // Cleared so that the 0 expected below is not confused with the 11 left by the GET.
  parameters = MultiFormParameters{};
  EXPECT_TRUE(Call(post, HSE_REQ_PARSE_MULTIFORM, &parameters, &size, out));
  EXPECT_EQ(parameters.Error, 0u);
  EXPECT_EQ(boundary, "XyZ");
  EXPECT_STREQ(out, "/up/file.bin");
}

TEST_F(SupportTest, ReconfigurationRefusedWhileANamedFormIsHeld) {
  static int reconfigured = 0;
  reconfigured = 0;
  TnxKovaMappingHooks.ReconfigureInstance = [](WorkingSet *) { ++reconfigured; };
  HttpRequest *request = NewRequest();
  // Only the flag is set and no lock is taken: the refusal depends on the flag alone, and clearing
  // it is enough to let the same request through.
  request->HoldsNamedFormLock = 1;
  EXPECT_FALSE(Call(request, HSE_REQ_ISAPI_REGISTRATION, nullptr, nullptr, nullptr));
  EXPECT_EQ(reconfigured, 0);
  request->HoldsNamedFormLock = 0;
  EXPECT_TRUE(Call(request, HSE_REQ_ISAPI_REGISTRATION, nullptr, nullptr, nullptr));
  EXPECT_EQ(reconfigured, 1);
}

TEST_F(SupportTest, ReconfigurationAfterAPageDoesNotDeadlock) {
  // The real reconfiguration takes CS_LISTENER; a page holds CS_NAMEDFORM only while it
  // is being made, so after it code 2002 works.
  HttpRequest *request = NewRequest();
  const char *page = "<p>hello</p><!.DOCFORM=pagex>";
  DWORD size = static_cast<DWORD>(strlen(page));
  EXPECT_TRUE(Call(request, HSE_REQ_SEND_BUFFER_FORM, nullptr, &size, const_cast<char *>(page)));
  // The page contains a named form, so making it goes through the form step; the flag must be down
  // again when the call returns, or the next call would be refused.
  EXPECT_FALSE(request->HoldsNamedFormLock);
  EXPECT_TRUE(Call(request, HSE_REQ_ISAPI_REGISTRATION, nullptr, nullptr, nullptr));
  // A handler inside the form step, with the lock held, is refused.
  OSCriticalSection(CS_NAMEDFORM, "test", __LINE__);
  // The flag is set while the lock is held and cleared before it is released, so the two agree
  // throughout.
  request->HoldsNamedFormLock = 1;
  EXPECT_FALSE(Call(request, HSE_REQ_ISAPI_REGISTRATION, nullptr, nullptr, nullptr));
  request->HoldsNamedFormLock = 0;
  OSEndCriticalSection(CS_NAMEDFORM, "test", __LINE__);
}

}  // namespace
}  // namespace kovatest
