// The debug tags: what each prints in value and help mode with debug mode on and off,
// for an administrator and for others; changes of the debug state only from a
// same-origin POST of an administrator; the event-log listing; the active requests.
#include <sys/stat.h>

#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "debug_tags_fixture.h"
#include "pages/debug_tags.h"
#include "pages/form_data.h"
#include "server/active_request_copies.h"
#include "server/http_date.h"

namespace kovatest {
namespace {

// "*" at the end of an expected output: the output begins with the rest.
void ExpectOutput(const std::string &output, const std::string &expected) {
  // The test for empty comes first because back() needs at least one character. An output shorter
  // than the prefix fails, since substr then returns all of it. A text that itself ends in a star
  // cannot be compared exactly this way.
  if (!expected.empty() && expected.back() == '*') {
    const std::string prefix = expected.substr(0, expected.size() - 1);
    EXPECT_EQ(output.substr(0, prefix.size()), prefix) << output;
  } else {
    EXPECT_EQ(output, expected);
  }
}

// Adds a debug file and an event log to the base fixture, each with its own last line, so that a
// listing shows which of the two files it came from.
class DebugTags : public DebugTagsTest {
 protected:
  void SetUp() override {
    // Has to run first: the base SetUp clears g_debugPath, which the next line sets.
    DebugTagsTest::SetUp();
    g_debugPath = dir_ / "debug.bug";
    // Of the three lines in each file the listings below expect only the last, "new" here and
    // "evt" in the event log.
    ASSERT_TRUE(WriteFile(g_debugPath, "00000011\nold\nnew\n"));
    eventLog_ = dir_ / "TNXKOVD.LOG";
    ASSERT_TRUE(WriteFile(eventLog_, "00000011\nold\nevt\n"));
    // The base TearDown sets this path back to null, so no later test lists a file of this one.
    DebugSetEventLogPath(eventLog_.c_str());
  }
  std::string eventLog_;
};

// One tag with its expected output for each mix of help stamp, debug mode and user.
struct GateCase {
  const char *tag;
  TagHandler handler;
  // Value mode: off and user, off and administrator, on and user, on and administrator;
  // then help mode in the same order.
  std::string outputs[8];
};

TEST_F(DebugTags, EachTagByModeUserAndStamp) {
  const std::string link = "<br><a href=/debug.htm><b>Debug</b></a>";
  const std::string fileHelp =
      "</pre>Retrieve the contents of the current debug file <b>" + g_debugPath + "</b> for viewing.<pre>";
  const std::string debugListing = "<PRE>new\n</PRE>";
  const std::string logListing = "<PRE>evt\n</PRE>";
  const std::string emptyDump = "<PRE>Display <b>0</b> bytes starting at <b>0000000000000000</b>\r\n</PRE>";
  const std::string &R = kReservedNotice;
  const std::string &D = kAccessDeniedText;
  const std::string &M = kMemoryObjectConstructor;
  const std::string &A = kActiveRequestConstructor;
  // With debug mode off, the two file listings still answer an administrator. LogFileInformation
  // ignores the help stamp as well and looks only at the user. DebugMemoryObject and
  // DebugActiveRequests print their constructor text in all eight cases and add rows only in the
  // fourth: value mode, debug mode on, administrator.
  const GateCase cases[] = {
      {"DebugFormAvailable", DebugFormAvailable,
       {"", "", link, link, R, R, "</pre>Provide link to debug forms.<pre>", "</pre>Provide link to debug forms.<pre>"}},
      {"DebugFileInformation", DebugFileInformation, {D, debugListing, D, debugListing, R, R, fileHelp, fileHelp}},
      {"DebugPoolInformation", DebugPoolInformation,
       {"", "", D, "<PRE>Memory Root *", R, R, "</pre>Dump the internal memory pools.<pre>",
        "</pre>Dump the internal memory pools.<pre>"}},
      {"LogFileInformation", LogFileInformation, {D, logListing, D, logListing, D, logListing, D, logListing}},
      {"DebugMemoryHexDump", DebugMemoryHexDump,
       {"", "", D, emptyDump, R, R, "</pre>Dump a memory address.<pre>", "</pre>Dump a memory address.<pre>"}},
      {"DebugMemoryObject", DebugMemoryObject, {M, M, M, M + "MemoryPool[0] = new ObjectMemoryPool(*", M, M, M, M}},
      {"DebugActiveRequests", DebugActiveRequests,
       {A, A, A, A + "ActiveRequestCount = 0;\r\n", A, A, A, A}},
      {"DebugCategoriesForm", DebugCategoriesForm,
       {"", "", D, "<p>\r\n<input type=checkbox name=category value=1>memory\r\n*", R, R,
        "</pre>Output the debug categories as a form.<pre>", "</pre>Output the debug categories as a form.<pre>"}},
      {"DebugAppletConsole", DebugAppletConsole,
       {"", "", "", "", R, R,
        "</pre>Enable the login applet console when the 'applet' debug category is enabled.<pre>",
        "</pre>Enable the login applet console when the 'applet' debug category is enabled.<pre>"}},
  };
  for (const GateCase &c : cases) {
    for (int i = 0; i < 8; ++i) {
      // The index holds the three switches as bits: 6 is 4 + 2, so help mode with debug mode on
      // for an operator.
      const bool help = i >= 4, on = (i & 2) != 0, admin = (i & 1) != 0;
      SCOPED_TRACE(std::string(c.tag) + (help ? " help" : " value") + (on ? ", debug mode on" : ", debug mode off") +
                   (admin ? ", administrator" : ", operator"));
      SetDebugMode(on);
      g_administrator = admin;
      // A stamp of -1 asks for the help text, 0 for the value.
      const std::string output = Run(c.handler, help ? -1 : 0);
      ExpectOutput(output, c.outputs[i]);
      // The status is 403 exactly where the denied text is expected. Elsewhere it stays at the 0
      // that Run sets before the call.
      EXPECT_EQ(status_, c.outputs[i] == D ? 403u : 0u);
    }
  }
  // Nothing without a print callback.
  SetDebugMode(true);
  g_administrator = true;
  for (const GateCase &c : cases) {
    g_printed.clear();
    // Calls the handler directly, because Run would pass its own print callback. CapturePrint's
    // buffer is checked to show that nothing reached it by another way.
    c.handler(ecb(), nullptr, 0);
    EXPECT_EQ(g_printed, "") << c.tag;
  }
}

TEST_F(DebugTags, TheFirstLinkRegistersTheDebugArchive) {
  SetDebugMode(true);
  EXPECT_EQ(Run(DebugFormAvailable), "<br><a href=/debug.htm><b>Debug</b></a>");
}

// The category form's changes, for one request shape each.
struct ChangeCase {
  // Names the row in the trace of a failing check.
  const char *what;
  bool post;
  std::vector<std::pair<const char *, const char *>> headers;
  bool administrator;
  // Whether the form's changes take effect; the form itself is shown to an administrator either
  // way.
  bool applied;
};

TEST_F(DebugTags, TheCategoryFormChangesOnlyForASameOriginPostOfAnAdministrator) {
  SetDebugMode(true);
  // Asks for three changes at once: category 4, a limit of 16 and the removal of the debug file,
  // with the plus standing for a space.
  const std::string form = "category=4&DebugByteLimit=16&DebugInput=reset+file";
  // The fixture sends the Host header server:2381, so an Origin or Referer matches only with that
  // host and port. A POST with neither header is accepted, while an Origin of "null" is refused
  // like a foreign one.
  const ChangeCase cases[] = {
      {"a same-origin POST", true, {{"Origin", "https://server:2381"}}, true, true},
      {"a POST without Origin and Referer", true, {}, true, true},
      {"a POST with a Referer of the same origin", true, {{"Referer", "https://server:2381/debug.htm"}}, true, true},
      {"a GET", false, {}, true, false},
      {"a cross-origin POST", true, {{"Origin", "https://evil:2381"}}, true, false},
      {"Origin null", true, {{"Origin", "null"}}, true, false},
      {"a foreign Referer", true, {{"Referer", "https://evil/debug.htm"}}, true, false},
      {"an operator's same-origin POST", true, {}, false, false},
  };
  for (const ChangeCase &c : cases) {
    SCOPED_TRACE(c.what);
    const std::string file = dir_ / "current.bug";
    ::unlink(file.c_str());
    // Opening creates the file, so its absence after the run can only come from the form.
    ASSERT_GT(DebugSupportOpen(nullptr, file.c_str(), -1), 0);
    // The mask 0x1 and the limit 0 both differ from what the form asks for, so a change that is
    // wrongly applied or wrongly refused shows in each value.
    DebugSetCategoryMask(0x1);
    DebugSetHexDumpLimit(0);
    ASSERT_TRUE(FileExists(file));
    g_administrator = c.administrator;
    if (c.post) {
      Post(form, c.headers);
    } else {
      Get(form.c_str(), c.headers);
    }
    const std::string output = Run(DebugCategoriesForm);
    // Asking with all bits set returns the whole mask: 0x4 if the form replaced it, 0x1 if it did
    // not. A form that only added its category would give 0x5.
    EXPECT_EQ(DebugCategory(0xFFFFFFFFu), c.applied ? 0x4u : 0x1u);
    EXPECT_EQ(DebugHexDumpLimit(), c.applied ? 16 : 0);
    // The file must be gone if the changes were applied and still there if they were refused.
    EXPECT_EQ(FileExists(file), !c.applied);
    if (c.administrator) {
      // The form is shown either way, with the state after the change.
      EXPECT_NE(output.find(c.applied ? "value=4 checked>isapi" : "value=1 checked>memory"), std::string::npos);
      EXPECT_NE(output.find(c.applied ? "size=5 value=16>" : "size=5 value=0>"), std::string::npos);
    } else {
      EXPECT_EQ(output, kAccessDeniedText);
    }
    // Each row opens the debug file anew and counts on a known state, so the state of this row is
    // dropped before the next begins.
    DebugResetState();
  }
}

TEST_F(DebugTags, TheDebugFileListingAppliesTheFormAndListsTheFileNamedAfter) {
  g_administrator = true;
  const std::string second = dir_ / "second.bug";
  ASSERT_TRUE(WriteFile(second, "00000011\nold\nnxt\n"));
  TnxKovaMappingHooks.GetDebugFileName = [](HttpRequest *, char *buffer, size_t capacity) {
    // The first answer names the file before the form, the second the file after it.
    snprintf(buffer, capacity, "%s", g_debugPathCalls++ == 0 ? g_debugPath.c_str() : "");
  };
  Post("DebugByteLimit=7");
  // The hook picks its answer by this counter, so it goes back to 0 before each run; otherwise the
  // first question would already get the empty name.
  g_debugPathCalls = 0;
  EXPECT_EQ(Run(DebugFileInformation), "<PRE></PRE>");
  // A POST that is applied makes the handler ask for the name again, and the listing follows the
  // second answer, empty here.
  EXPECT_EQ(g_debugPathCalls, 2);
  EXPECT_EQ(DebugHexDumpLimit(), 7);
  // A GET leaves the form unapplied: the limit stays at 7, the name is asked for once, and the
  // file of that first answer is listed.
  Get("DebugByteLimit=9");
  g_debugPathCalls = 0;
  EXPECT_EQ(Run(DebugFileInformation), "<PRE>new\n</PRE>");
  EXPECT_EQ(g_debugPathCalls, 1);
  EXPECT_EQ(DebugHexDumpLimit(), 7);
}

TEST_F(DebugTags, TheEventLogIsAnAdministratorsAndIsRemovedOnlyByAPost) {
  // An operator: refused before anything else, also the debug file's path.
  Post("DebugInput=reset%20file");
  EXPECT_EQ(Run(LogFileInformation), kAccessDeniedText);
  EXPECT_EQ(status_, 403u);
  // The refusal comes before the path is asked for, so an operator's request does not reach the
  // hook at all. The help stamp below gets the same refusal.
  EXPECT_EQ(g_debugPathCalls, 0);
  EXPECT_TRUE(FileExists(eventLog_));
  EXPECT_EQ(Run(LogFileInformation, -1), kAccessDeniedText);
  EXPECT_EQ(g_debugPathCalls, 0);

  g_administrator = true;
  // The same form data as a GET lists the log but leaves the file in place.
  Get("DebugInput=reset%20file");
  EXPECT_EQ(Run(LogFileInformation), "<PRE>evt\n</PRE>");
  EXPECT_EQ(g_debugPathCalls, 1);
  EXPECT_TRUE(FileExists(eventLog_));
  // This POST does come from an administrator, but its Origin is not the request's host, so the
  // log is listed and kept.
  Post("debuginput=RESET+FILE&x=1", {{"Origin", "https://evil:2381"}});
  EXPECT_EQ(Run(LogFileInformation), "<PRE>evt\n</PRE>");
  EXPECT_TRUE(FileExists(eventLog_));
  Post("DebugInput=reset%20file");
  // The removal happens before the listing, so the same answer is already empty.
  EXPECT_EQ(Run(LogFileInformation), "<PRE></PRE>");
  EXPECT_FALSE(FileExists(eventLog_));
  // Only at the start of the form data.
  ASSERT_TRUE(WriteFile(eventLog_, "00000011\nold\nevt\n"));
  Post("x=1&DebugInput=reset+file");
  EXPECT_EQ(Run(LogFileInformation), "<PRE>evt\n</PRE>");
  EXPECT_TRUE(FileExists(eventLog_));
}

TEST_F(DebugTags, TheAppletSwitchAnswersOnlyTheHelpStamp) {
  SetDebugMode(true);
  const std::string file = dir_ / "applet.bug";
  // The switch also writes a line to the debug file, which is read back below; that needs an open
  // file.
  ASSERT_GT(DebugSupportOpen(nullptr, file.c_str(), -1), 0);
  DebugSetCategoryMask(0);
  int result = -5;
  EXPECT_EQ(Run(DebugAppletConsole, 0, &result), "");
  EXPECT_EQ(result, 0);
  DebugSetCategoryMask(DEBUG_APPLET);
  EXPECT_EQ(Run(DebugAppletConsole, 0, &result), "<PARAM NAME=DebugAppletConsole VALUE=true>");
  EXPECT_EQ(result, 0);
  EXPECT_NE(ReadFile(file).find("DebugAppletConsole: true\n"), std::string::npos);
  // A time as the stamp counts as a value request just like 0: the result is 0, and only -1 gives
  // 1.
  Run(DebugAppletConsole, static_cast<int>(time(nullptr)), &result);
  EXPECT_EQ(result, 0);
  Run(DebugAppletConsole, -1, &result);
  EXPECT_EQ(result, 1);
  SetDebugMode(false);
  EXPECT_EQ(Run(DebugAppletConsole, 0, &result), "");
  EXPECT_EQ(result, 0);
  // Without a print callback the help stamp still gives 1, so the result does not depend on
  // printing.
  EXPECT_EQ(DebugAppletConsole(ecb(), nullptr, -1), 1);
}

// A print that records, for each call, whether CS_SERVER was free and the walker count.
bool g_serverFreeAtEveryPrint = true;
// Adds up the walker count over all prints, so one print made during a list walk is enough to
// leave it above 0.
int g_walkersAtPrint = 0;
// A declaration of its own, since GCC does not accept the attribute in this place on a definition.
// It lets the compiler check the arguments from the third on against the format in the second.
int CheckingPrint(EXTENSION_CONTROL_BLOCK *ecb, const char *format, ...) __attribute__((format(printf, 2, 3)));
// Stands in for the capturing print. A text over 4095 characters would be cut in g_printed, while
// the return value still gives its full length.
int CheckingPrint(EXTENSION_CONTROL_BLOCK *ecb, const char *format, ...) {
  // The handler must have copied the rows and released CS_SERVER before it prints; a lock held at
  // a single print turns the flag to false for good.
  if (!ServerLockFree()) g_serverFreeAtEveryPrint = false;
  auto *request = static_cast<HttpRequest *>(ecb->ConnID);
  g_walkersAtPrint += request->WorkingSet->ListWalkers.load();
  va_list args;
  va_start(args, format);
  char text[4096];
  const int n = vsnprintf(text, sizeof text, format, args);
  va_end(args);
  g_printed += text;
  return n;
}

TEST_F(DebugTags, ActiveRequestsListThePageItsOwnRequestWithTheCountLast) {
  SetDebugMode(true);
  g_administrator = true;
  RegisterActiveRequest(request_);
  // Holds both kinds of quote, so the expected row can show that each gets a backslash inside the
  // script string.
  request_->FullUri = const_cast<char *>("/debug'a\".htm");
  TnxKovaPublishRequestUri(request_);
  request_->BytesReceived = 42;
  TnxKovaUpdateRequestState(request_, "http", 123);
  // A second request that has no URL yet shows its client address.
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  HttpRequest *other = NewBareRequest(ws_, pair[0], "10.1.2.3", "test");
  RegisterActiveRequest(other);
  TnxKovaUpdateRequestState(other, "server", 7);

  // Run is not used here because it passes CapturePrint, so the buffer is cleared by hand.
  g_printed.clear();
  DebugActiveRequests(ecb(), CheckingPrint, 0);
  const std::string output = g_printed;
  EXPECT_TRUE(g_serverFreeAtEveryPrint);
  EXPECT_EQ(g_walkersAtPrint, 0);
  EXPECT_EQ(ws_->ListWalkers.load(), 0);

  // Builds the expected row from the live record, since the socket number, the memory group and
  // the time differ from run to run. The numbers passed in are the bytes received and the line of
  // the last state update.
  auto row = [](int n, HttpRequest *r, const std::string &uri, int bytes, const char *file, int line) {
    char when[80];
    FormatDisplayDate(r->ActiveRequest->Time, when, sizeof when);
    char text[1024];
    snprintf(text, sizeof text,
             "ActiveHTTPRequest[%d] = new ObjectActiveHTTPRequest(%d,\r\n\"%016lX\",\r\n\"%s\",\r\n%d,\r\n\"%s\",\r\n%d,"
             "\r\n\"%s\");\r\n",
             n, r->Socket, static_cast<unsigned long>(r->MemoryGroup), uri.c_str(), bytes, file, line, when);
    return std::string(text);
  };
  // The request registered last comes first: other is row 0 and the page's own request row 1. The
  // count line follows the rows.
  const std::string expected = kActiveRequestConstructor + row(0, other, "10.1.2.3", 0, "server", 7) +
                               row(1, request_, "/debug\\'a\\\".htm", 42, "http", 123) +
                               "ActiveRequestCount = 2;\r\n";
  EXPECT_EQ(output, expected);

  // Between two requests of a connection the URL is withdrawn.
  request_->FullUri = nullptr;
  TnxKovaPublishRequestUri(request_);
  std::vector<ActiveRequestCopy> copies = TnxKovaCopyActiveRequests(ws_);
  ASSERT_EQ(copies.size(), 2u);
  // Publishing again with a null FullUri empties the copied URL but leaves the client address,
  // which the row shows for a request without a URL. Index 1 is the page's own request, as in the
  // output above.
  EXPECT_EQ(copies[1].Uri, "");
  EXPECT_EQ(copies[1].ClientAddress, request_->ClientAddress);

  ::close(pair[1]);
  ::close(pair[0]);
  // The request's socket, pair[0], was closed by hand just above, so the record must not keep a
  // number that the system may give out again.
  other->Socket = -1;
  // The release is made with CS_SERVER held, since it takes the record off a list that other
  // threads can walk.
  OSCriticalSection(CS_SERVER, "test", __LINE__);
  ReleaseRequest(other);
  OSEndCriticalSection(CS_SERVER, "test", __LINE__);
}

TEST_F(DebugTags, ClientAddressesInMemoryOrder) {
  char text[16];
  EXPECT_STREQ(FormatClientAddress(request_, text), "127.0.0.1");
  // inet_addr returns network byte order, so 192 is the first byte in memory whatever the
  // processor's own order; reading the bytes in memory order gives the address as written.
  request_->ClientAddress = inet_addr("192.168.200.5");
  EXPECT_STREQ(FormatClientAddress(request_, text), "192.168.200.5");
}

}  // namespace
}  // namespace kovatest

namespace kovatest {
namespace {

// The tags on a page: their output is read again as template, so nothing from a file or
// the pools may run as a tag, and the notice's translated block shows its text.
class DebugPages : public DebugTags {
 protected:
  // Writes the text as page.frm but asks for page.htm, and reads the result from the response
  // file. Without a response path the answer is empty. The check on the write is an EXPECT because
  // gtest's ASSERT cannot be used in a function that returns a value.
  std::string Render(const std::string &text) {
    EXPECT_TRUE(WriteFile(extensionBase_ + "/page.frm", text));
    char path[260];
    snprintf(path, sizeof path, "%s", (extensionBase_ + "/page.htm").c_str());
    TnxKovaServerHooks.ProcessHtmlForm(ecb(), HSE_REQ_SEND_GENERIC_FORM, 1, path, nullptr);
    return request_->ResponsePath != nullptr ? ReadFile(request_->ResponsePath) : "";
  }
};

TEST_F(DebugPages, ListingsAndTheDisplayAreTextOnThePage) {
  g_administrator = true;
  // The last line looks like a tag and contains %s. On the page the angle brackets must be escaped
  // and the %s unchanged, so the line is taken neither as template nor as a format.
  ASSERT_TRUE(WriteFile(eventLog_, "00000028\nold\n<!.StringSystemName> 100%s\n"));
  EXPECT_EQ(Render("[<!.LogFileInformation>]"), "[<PRE>&lt;!.StringSystemName&gt; 100%s\n</PRE>]");

  g_administrator = false;
  const std::string display = Render("<table><!.TableDisplayTags></table>");
  EXPECT_NE(display.find("<tr> <td>&lt;!.DebugPoolInformation&gt; </td> <td> <pre>This is a reserved tag for "
                         "internal use only.\r\n </pre> </td></tr>"),
            std::string::npos);
  EXPECT_NE(display.find("width=100% bgcolor=#006699>"), std::string::npos);
  EXPECT_NE(display.find("System Tags"), std::string::npos);
  // No tag opening is left in the rendered page, so the tag names in the table are text and would
  // not run if the output were read as template again.
  EXPECT_EQ(display.find("<!."), std::string::npos);
  EXPECT_EQ(display.find("<!="), std::string::npos);
  EXPECT_EQ(display.find("testhost"), std::string::npos);

  SetDebugMode(true);
  g_administrator = true;
  // Gives only a size, so the address stays 0; the four bytes there are shown as FF.
  ecb()->lpszQueryString = const_cast<char *>("Size=4");
  EXPECT_EQ(Render("<!.DebugMemoryHexDump>"),
            "<PRE>Display <b>4</b> bytes starting at <b>0000000000000000</b>\r\n"
            "0000000000000000: FF FF FF FF                                     - ....            \r\n</PRE>");
}

}  // namespace
}  // namespace kovatest
