// The client's cookie store: record layout, placement by host and path, reading back
// into the Cookie header, damaged stores, the size cap, the log lines, and the header
// of a request that sends no cookies.
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "../foundation/debug_capture.h"
#include "client_fixture.h"
#include "foundation/byte_codec.h"
#include "services/cookie_text.h"

namespace {

using kovatest::ClientInstance;

using Record = std::pair<std::string, std::string>;

// Store and Read go through the client calls, while Records and Raw work on the bytes of the file,
// so each side of the store can be checked against the other.
class CookieStore : public kovatest::HermeticTest {
 protected:
  void SetUp() override { instance_ = std::make_unique<ClientInstance>(dir_.path()); }
  void TearDown() override {
    // The count lives in the instance, so it is read before the reset; a client that was not given
    // back leaves it above zero.
    EXPECT_EQ(instance_->get()->ClientCount.load(), 0);
    instance_.reset();
  }
  std::string StorePath() { return dir_ / "COOKIE.DAT"; }

  void Store(const std::string &url, const std::string &text) {
    HttpClient *client = TnxKovaClientCreate(instance_->get(), 0);
    ASSERT_NE(client, nullptr);
    TnxKovaClientSetFullUrl(client, url.c_str());
    // The second argument picks the direction: a text is stored for the client's URL, and null, as
    // in Read, asks for the stored cookies.
    TnxKovaClientManageCookie(client, text.c_str());
    TnxKovaClientFreeResources(client);
  }
  // The Cookie header a request to url would carry ("" for none).
  std::string Read(const std::string &url) {
    HttpClient *client = TnxKovaClientCreate(instance_->get(), 0);
    TnxKovaClientSetFullUrl(client, url.c_str());
    TnxKovaClientManageCookie(client, nullptr);
    std::string value;
    int headers = 0;
    for (HeaderEntry *e = client->RequestHeaders; e != nullptr; e = e->Next) {
      ++headers;
      if (strcmp(e->Name, "Cookie") == 0) value = e->Value;
    }
    EXPECT_LE(headers, 1);
    TnxKovaClientFreeResources(client);
    return value;
  }
  std::vector<Record> Records() {
    const std::string data = kovatest::ReadFile(StorePath());
    std::vector<Record> records;
    size_t at = 0;
    // A record is a 4-byte tag, a 4-byte size and that many bytes of body. A tail shorter than 8
    // bytes ends the loop and then fails the check of at below.
    while (at + 8 <= data.size()) {
      EXPECT_EQ(data.substr(at, 4), "<ok>");
      const uint32_t size = kova::LoadU32(reinterpret_cast<const uint8_t *>(data.data() + at + 4));
      const std::string body = data.substr(at + 8, size);
      const size_t nul = body.find('\0');
      records.emplace_back(body.substr(0, nul), body.substr(nul + 1, body.size() - nul - 2));
      at += 8 + size;
    }
    EXPECT_EQ(at, data.size());
    return records;
  }
  static std::string Raw(const std::string &url, const std::string &text) {
    std::vector<uint8_t> out;
    kova::ByteWriter w(out);
    // Written low byte first, this number lands in the file as "<ok>".
    w.U32(0x3E6B6F3C);
    w.U32(static_cast<uint32_t>(url.size() + text.size() + 2));
    w.Text(url.c_str());
    w.Text(text.c_str());
    return std::string(out.begin(), out.end());
  }
  std::unique_ptr<ClientInstance> instance_;
};

TEST_F(CookieStore, FirstCookieIsOneRecordOfExactlyItsBytes) {
  const std::string url = "http://h:2301/x/page?q=1";
  Store(url, " A=1; path=/x");
  const std::string data = kovatest::ReadFile(StorePath());
  EXPECT_EQ(data, Raw(url, " A=1; path=/x"));
  // The text has 13 characters including its leading space, and the 2 are the closing NULs.
  EXPECT_EQ(kova::LoadU32(reinterpret_cast<const uint8_t *>(data.data() + 4)), url.size() + 13 + 2);
  struct stat status {};
  ASSERT_EQ(stat(StorePath().c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  EXPECT_FALSE(kovatest::FileExists(dir_ / "COOKIE.$U$"));
}

TEST_F(CookieStore, PlacementByHostNameAndPath) {
  Store("http://a/1", " A=1");
  Store("http://b/1", " B=1");
  Store("http://a/2", " A=2");  // same name and host: replaced in place
  Store("http://b/2", " A=3");  // same name, other host: its own record
  Store("http://a/3", " C=1");  // lands at the end of a's run, before b
  EXPECT_EQ(Records(), (std::vector<Record>{{"http://a/2", " A=2"},
                                            {"http://a/3", " C=1"},
                                            {"http://b/1", " B=1"},
                                            {"http://b/2", " A=3"}}));
}

TEST_F(CookieStore, LongerPathGoesBeforeItsPrefix) {
  Store("http://h/", " S=1; path=/a");
  Store("http://h/", " T=1; path=/a/b");
  // /a is a prefix of /a/b, so T goes in front although it was stored second.
  EXPECT_EQ(Records(), (std::vector<Record>{{"http://h/", " T=1; path=/a/b"}, {"http://h/", " S=1; path=/a"}}));
}

TEST_F(CookieStore, NewCookieBeforeAPrefixDropsTheOldOneOfItsName) {
  Store("http://h/", " B=1; path=/a");
  Store("http://h/", " A=1; path=/x");
  // This goes in before B, whose path /a is a prefix of /a/b. The old A=1 stands further back and
  // must go too, even though its path /x differs.
  Store("http://h/", " A=2; path=/a/b");
  EXPECT_EQ(Records(), (std::vector<Record>{{"http://h/", " A=2; path=/a/b"}, {"http://h/", " B=1; path=/a"}}));
  EXPECT_EQ(Read("http://h/a/b/c"), "A=2; B=1");
}

TEST_F(CookieStore, ReadingMatchesHostPortAndPath) {
  Store("http://h:2301/", " A=1; path=/x");
  Store("http://h:2301/", " N=2");
  // Path / would cover the URLs on port 2301 below, yet E is missing from their results: a cookie
  // with an empty value is stored but not sent.
  Store("http://h:2301/", " E=; path=/");
  Store("http://h:2381/", " P=3");
  // N has no path and matches both paths tried on h:2301. The second row shows that letter case
  // counts neither in the host nor in the path, and the fifth that a URL without a port does not
  // match 2301.
  struct Case {
    const char *url;
    const char *cookie;
  } cases[] = {{"http://h:2301/x/y?z", "A=1; N=2"},
               {"http://H:2301/X", "A=1; N=2"},
               {"http://h:2301/other", "N=2"},
               {"http://h:2381/x", "P=3"},
               {"http://h/x", ""},
               {"http://other:2301/x", ""}};
  for (const Case &c : cases) EXPECT_EQ(Read(c.url), c.cookie) << c.url;
}

TEST_F(CookieStore, DamagedStoresStopReadingAndKeepWhatCameBefore) {
  const std::string good = Raw("http://h/", " G=1");
  std::string hugeSize = "<ok>";
  // Adding the 8 header bytes to this size in 32 bits would wrap round to 7, so a bounds check
  // done that way would let it pass.
  hugeSize += std::string("\xFF\xFF\xFF\xFF", 4);
  std::string pastEnd = "<ok>";
  // The size claims 64 bytes, but only the 9 here and the 23 of the good record after them follow.
  pastEnd += std::string("\x40\x00\x00\x00", 4) + "http://h/";
  std::string noNul = "<ok>";
  noNul += std::string("\x05\x00\x00\x00", 4) + "abcde";
  std::string trailing = "<ok>";
  // The 10 bytes hold two complete strings, then surplus that also ends in a NUL, so looking at
  // the last byte alone would not find the damage.
  trailing += std::string("\x0A\x00\x00\x00", 4) + std::string("u\0t\0junk!\0", 10);
  const std::string tails[] = {"<no>" + good, hugeSize, pastEnd, noNul, trailing, "<o"};
  for (const std::string &tail : tails) {
    // The good record after the tail must stay unread: a reader that skipped the damage would find
    // G a second time.
    ASSERT_TRUE(kovatest::WriteFile(StorePath(), good + tail + good, 0600));
    EXPECT_EQ(Read("http://h/"), "G=1");
    // Storing writes the file anew from the readable records, so the damage and what followed it
    // are gone.
    Store("http://other/", " O=1");
    EXPECT_EQ(Records(), (std::vector<Record>{{"http://h/", " G=1"}, {"http://other/", " O=1"}}));
  }
}

TEST_F(CookieStore, OversizedCookieIsNotStored) {
  Store("http://h/", " A=1");
  Store("http://h/", " B=" + std::string(17 * 1024, 'x'));
  EXPECT_EQ(Records(), (std::vector<Record>{{"http://h/", " A=1"}}));
}

TEST_F(CookieStore, NoLogLineHoldsACookieValue) {
  kovatest::DebugCapture capture(0xFFFFFFFFu);
  KOVA_REQUIRE_DEBUG(capture);
  Store("http://h/p?session=SECRETQUERY", " SID=SECRETVALUE; path=/");
  // The refusal of this 17408-character value is logged too, and must leave the SID stored above
  // in place.
  Store("http://h/p", " SID=" + std::string(17 * 1024, 'S'));
  EXPECT_EQ(Read("http://h/p"), "SID=SECRETVALUE");
  const std::string log = capture.Text();
  // Finding the name proves that the capture works; without it the three checks below could pass
  // on an empty log.
  EXPECT_NE(log.find("SID"), std::string::npos);
  EXPECT_EQ(log.find("SECRETVALUE"), std::string::npos);
  EXPECT_EQ(log.find("SECRETQUERY"), std::string::npos);
  EXPECT_EQ(log.find("SSSSSSSS"), std::string::npos);
}

TEST_F(CookieStore, ParsedItemsOfACookieText) {
  CookieItem items[kMaxCookieItems];
  int count = 0;
  // Number ties an attribute to its cookie: path, secure and Expires follow A and get 1, and B
  // opens number 2.
  EXPECT_EQ(ParseCookie(" A=1; path=/x; secure; Expires=Mon; B = 2 ", items, kMaxCookieItems, &count), 0);
  ASSERT_EQ(count, 5);
  const int types[] = {COOKIE_PAIR, COOKIE_PATH, COOKIE_SECURE, COOKIE_EXPIRES, COOKIE_PAIR};
  const int numbers[] = {1, 1, 1, 1, 2};
  for (int i = 0; i < count; ++i) {
    EXPECT_EQ(items[i].Type, types[i]) << i;
    EXPECT_EQ(items[i].Number, numbers[i]) << i;
  }
  // Blanks before a name or value are skipped, those after it are kept.
  EXPECT_EQ(std::string(items[4].Name, items[4].NameLength), "B ");
  EXPECT_EQ(std::string(items[4].Value, items[4].ValueLength), "2 ");
  const CookieItem *path = FindCookieAttribute(items, count, 1, COOKIE_PATH);
  ASSERT_NE(path, nullptr);
  EXPECT_EQ(std::string(path->Value, path->ValueLength), "/x");
  EXPECT_EQ(FindCookieAttribute(items, count, 2, COOKIE_PATH), nullptr);
  std::string many;
  for (int i = 0; i < 60; ++i) many += "a" + std::to_string(i) + "=1;";
  // 60 pairs do not fit: the result is 1, and count stops at the capacity of the array.
  EXPECT_EQ(ParseCookie(many.c_str(), items, kMaxCookieItems, &count), 1);
  EXPECT_EQ(count, kMaxCookieItems);
}

// The whole road: a Set-Cookie stored from one response, sent with the next request,
// and a request that disables cookies.
TEST_F(CookieStore, ResponsesStoreAndRequestsSend) {
  // The peer does not exist yet when Answer is built, so self gets its address afterwards, before
  // the first request goes out.
  kovatest::Peer *self = nullptr;
  kovatest::Peer peer(kovatest::Answer(self, "HTTP/1.0 200 OK\r\nSet-Cookie: Tarnex-KOVD=tok; path=/\r\n"
                                             "Set-Cookie: Other=2\r\nContent-length: 0\r\n\r\n"),
                      3);
  self = &peer;
  const std::string url = "http://127.0.0.1:" + std::to_string(peer.port()) + "/page";
  EXPECT_EQ(KOVAClientGetUrl(instance_->get(), url.c_str(), nullptr, nullptr), 0);
  EXPECT_EQ(KOVAClientGetUrl(instance_->get(), url.c_str(), nullptr, nullptr), 0);
  EXPECT_EQ(peer.request(1), "GET /page HTTP/1.0\r\nAccept: */*\r\nCookie: Tarnex-KOVD=tok; Other=2\r\n\r\n");
  kovatest::StateTrace trace;
  trace.answer = [](HttpClient *c) {
    // State 19 comes before the request headers are sent, so disabling here still takes effect.
    if (KOVAClientState(c) == 19) KOVAClientDisableCookie(c);
    return 1;
  };
  EXPECT_EQ(KOVAClientGetUrl(instance_->get(), url.c_str(), kovatest::StateTrace::Callback, &trace), 0);
  EXPECT_EQ(peer.request(2), "GET /page HTTP/1.0\r\nAccept: */*\r\nTarnex-WBEM-Flags: NoCookie\r\n\r\n");
}

}  // namespace
