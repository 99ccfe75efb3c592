// The per-address management-server lists: registration, refresh, the "server="
// texts, the bounds of a list and of a value, and what the page object shows.

#include "pages/object_tags.h"
#include "settings_fixture.h"

namespace kovatest {
namespace {

// Drives the management-server lists of the shared working set through the add and modify calls,
// then reads the linked entries back directly. Adding returns 1 for a new entry and 0 for both a
// refresh and a refusal, so a test tells those two apart by the entry's fields or the number of
// entries. The helpers reach the head of one address's list and overwrite a registration text,
// which lets a test start from a state that registering alone does not produce.
class ManagementServers : public SettingsTest {
 protected:
  ManagementServerEntry *First(int index) { return ws_->ManagementServers[index]; }
  void SetText(ManagementServerEntry *entry, const char *text) {
    SetPoolString(&entry->Registration, text, &ws_->MemoryRoot, &ws_->MemoryGroup, "test", __LINE__);
  }
};

TEST_F(ManagementServers, ARegistrationMakesOnePendingActiveEntryAndARefreshOnlyStampsIt) {
  const uint32_t ms = inet_addr("10.0.0.9");
  EXPECT_EQ(TnxKovaAddManagementServer(ws_, 0, "ms1", ms, 280, 1), 1);
  ManagementServerEntry *entry = First(0);
  ASSERT_NE(entry, nullptr);
  EXPECT_STREQ(entry->Name, "ms1");
  EXPECT_EQ(entry->Address, ms);
  EXPECT_EQ(entry->Port, 280);
  EXPECT_STREQ(entry->UrlPath, "/ActiveDiscovery");
  EXPECT_STREQ(entry->Registration, "server=pending");
  EXPECT_EQ(entry->Flags, MANAGEMENT_SERVER_ACTIVE);
  EXPECT_EQ(entry->LastStatus, 0);
  EXPECT_NE(entry->Time, 0);
  EXPECT_EQ(First(1), nullptr);

  // Time and LastStatus get values that a refresh must overwrite. With 1 as the old time, a stamp
  // made within the same second as the registration still compares greater.
  entry->Time = 1;
  entry->LastStatus = 404;
  EXPECT_EQ(TnxKovaAddManagementServer(ws_, 0, "ms1", ms, 280, 1), 0);
  EXPECT_EQ(EntriesOf(0), 1);
  EXPECT_GT(entry->Time, 1);
  EXPECT_EQ(entry->LastStatus, 0);
  EXPECT_STREQ(entry->Registration, "server=pending");

  // The same name at another address is the same server; another port is another.
  EXPECT_EQ(TnxKovaAddManagementServer(ws_, 0, "ms1", inet_addr("10.0.0.10"), 280, 1), 0);
  EXPECT_EQ(entry->Address, inet_addr("10.0.0.10"));
  EXPECT_EQ(TnxKovaAddManagementServer(ws_, 0, "ms1", ms, 281, 1), 1);
  EXPECT_EQ(EntriesOf(0), 2);
  // An address index outside the host addresses registers nothing.
  EXPECT_EQ(TnxKovaAddManagementServer(ws_, 2, "ms1", ms, 280, 1), 0);
  EXPECT_EQ(TnxKovaAddManagementServer(ws_, -1, "ms1", ms, 280, 1), 0);
}

TEST_F(ManagementServers, RegistrationTexts) {
  // A replaced state is appended behind a ';', so a lone server=unregistered becomes
  // ;server=pending and server=unregistered;a=1 becomes a=1;server=pending. Disabled goes back to
  // pending even with refresh 0, unregistered needs refresh 1, and registered is left alone.
  struct Case {
    const char *before;
    int refresh;
    const char *after;
  } cases[] = {
      {"server=unregistered", 1, ";server=pending"},
      {"SERVER=Unregistered", 1, ";server=pending"},
      {"server=unregistered", 0, "server=unregistered"},
      {"server=disabled", 0, ";server=pending"},
      {"server=disabled", 1, ";server=pending"},
      {"server=registered", 1, "server=registered"},
      {"a=1;server=unregistered", 1, "a=1;server=pending"},
      {"server=unregistered;a=1", 1, "a=1;server=pending"},
  };
  const uint32_t ms = inet_addr("10.0.0.9");
  ASSERT_EQ(TnxKovaAddManagementServer(ws_, 0, "ms1", ms, 280, 1), 1);
  for (const Case &c : cases) {
    SetText(First(0), c.before);
    // Name and port match the entry made above, so this call takes the refresh path and the list
    // keeps one entry for all cases.
    TnxKovaAddManagementServer(ws_, 0, "ms1", ms, 280, c.refresh);
    EXPECT_STREQ(First(0)->Registration, c.after) << c.before << " refresh " << c.refresh;
  }
}

TEST_F(ManagementServers, ModifySetsTheValueOfTheFirstMatchingEntry) {
  const uint32_t ms = inet_addr("10.0.0.9");
  ASSERT_EQ(TnxKovaAddManagementServer(ws_, 1, "ms1", ms, 280, 1), 1);
  EXPECT_EQ(ModifyManagementServer(ws_, 1, ms, 280, "registered"), 1);
  EXPECT_STREQ(First(1)->Registration, ";server=registered");
  EXPECT_EQ(StateOf(1, "10.0.0.9", 280), "registered");

  // A value may have at most 19 characters and no ';' or '=', which separate the entries and keys
  // of the text it is stored in.
  struct Refused {
    const char *what;
    int index;
    int port;
    const char *value;
  } refused[] = {
      {"20 characters", 1, 280, "12345678901234567890"},
      {"a ';'", 1, 280, "a;b"},
      {"a '='", 1, 280, "a=b"},
      {"a control byte", 1, 280, "a\rb"},
      {"empty", 1, 280, ""},
      {"index -1", -1, 280, "x"},
      {"index past the end", 2, 280, "x"},
      {"the other address's list", 0, 280, "x"},
      {"another port", 1, 281, "x"},
  };
  for (const Refused &r : refused) {
    EXPECT_EQ(ModifyManagementServer(ws_, r.index, ms, r.port, r.value), 0) << r.what;
    EXPECT_STREQ(First(1)->Registration, ";server=registered") << r.what;
  }
  EXPECT_EQ(ModifyManagementServer(ws_, 1, ms, 280, "1234567890123456789"), 1);
  EXPECT_EQ(StateOf(1, "10.0.0.9", 280), "1234567890123456789");
}

TEST_F(ManagementServers, AListHoldsAtMost256Entries) {
  const uint32_t ms = inet_addr("10.0.0.9");
  // The name is empty and the address constant, so the port alone makes each entry new. Ports 1 to
  // 256 fill the list and 257 is the first refused.
  for (int port = 1; port <= kManagementServersPerAddress; ++port)
    ASSERT_EQ(TnxKovaAddManagementServer(ws_, 0, "", ms, port, 1), 1) << port;
  EXPECT_EQ(TnxKovaAddManagementServer(ws_, 0, "", ms, 257, 1), 0);
  EXPECT_EQ(EntriesOf(0), 256);
  // Known ones are still refreshed, and the other address has room of its own.
  EXPECT_EQ(TnxKovaAddManagementServer(ws_, 0, "", ms, 7, 1), 0);
  EXPECT_EQ(TnxKovaAddManagementServer(ws_, 1, "", ms, 257, 1), 1);
}

TEST_F(ManagementServers, ServerEntryTexts) {
  // Replacing drops the old server entry and appends the new one at the end, adding a ';' unless
  // the text already ends in one. The key must match whole: in myserver=1;server=y;b=2 the value
  // is y, and myserver stays.
  struct Case {
    const char *text;
    const char *value;
    const char *replaced;
  } cases[] = {
      {"", "", ";server=x"},
      {"server=pending", "pending", ";server=x"},
      {";server=pending", "pending", ";server=x"},
      {"a=1", "", "a=1;server=x"},
      {"a=1;", "", "a=1;server=x"},
      {"myserver=1;server=y;b=2", "y", "myserver=1;b=2;server=x"},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(ServerEntryValue(c.text), c.value) << c.text;
    EXPECT_EQ(ReplaceServerEntry(c.text, "x"), c.replaced) << c.text;
  }
  EXPECT_EQ(ServerEntryValue(nullptr), "");
}

TEST_F(ManagementServers, ThePageObjectListsActiveEntriesAndTheEmptyRow) {
  // The page prints local time, so UTC is fixed to turn the stamp 86400 into 01/02/1970 00:00.
  setenv("TZ", "UTC", 1);
  tzset();
  const uint32_t ms = inet_addr("10.0.0.9");
  ASSERT_EQ(TnxKovaAddManagementServer(ws_, 0, "ms\"1", ms, 280, 1), 1);
  First(0)->Time = 86400;
  // A state of 20 characters or more is not shown.
  ASSERT_EQ(TnxKovaAddManagementServer(ws_, 0, "ms2", ms, 281, 1), 1);
  SetText(First(0)->Next, "server=12345678901234567890");
  First(0)->Next->Time = 86400;
  g_printed.clear();
  EXPECT_EQ(ObjectManagementServers(ecb(), CapturePrint, 0), 1);
  const std::string rows = g_printed.substr(g_printed.find("ManagementServers[0]"));
  EXPECT_EQ(
      rows,
      "ManagementServers[0] = new ObjectManagementServers(0,\r\n83886090,\r\n0,\r\n\"ms\\\"1\",\r\n150994954,"
      "\r\n280,\r\n\"/ActiveDiscovery\",\r\n\"01/02/1970 00:00\",\r\n0,\r\n\"pending\",\r\n2);\r\n"
      "ManagementServers[1] = new ObjectManagementServers(0,\r\n83886090,\r\n0,\r\n\"ms2\",\r\n150994954,"
      "\r\n281,\r\n\"/ActiveDiscovery\",\r\n\"01/02/1970 00:00\",\r\n0,\r\n\"\",\r\n2);\r\n"
      "ManagementServers[2] = new "
      "ObjectManagementServers(1,\r\n100663306,\r\n0,\r\n\"\",\r\n0,\r\n0,\r\n\"\","
      "\r\n\"--/--/---- --:--\",\r\n0,\r\n\"\",\r\n2);\r\nManagementServersCount = 3;\r\n");
}

}  // namespace
}  // namespace kovatest
