// The page search, the inside-the-root rule, stored archives, translations and the
// local-extension test.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "pages/archive_member.h"
#include "pages/managed_file.h"
#include "pages/page_search.h"
#include "pages/template_interpreter.h"
#include "pages/translation.h"
#include "pages_fixture.h"

namespace kovatest {
namespace {

// One archive entry. The method goes into the header as given and the data is never compressed, so
// a method of 8 only labels the member as deflated.
struct Member {
  std::string name;
  std::string data;
  uint16_t method = 0;
};

// ZIP numbers are little-endian, so the low byte goes out first: 0x0102 becomes 02 01.
void Put16(std::string &out, uint16_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>(v >> 8);
}
void Put32(std::string &out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// Local file headers as a ZIP writer lays them out; no central directory is needed.
std::string Zip(const std::vector<Member> &members) {
  std::string out;
  for (const Member &m : members) {
    // Written low byte first, the signature comes out as the bytes "PK", 3, 4 that open a local
    // file header.
    Put32(out, 0x04034b50);
    Put16(out, 10);
    Put16(out, 0);
    Put16(out, m.method);
    // The first zero covers time and date, the second the CRC-32. The tests expect members to be
    // extracted although the checksum does not fit the data.
    Put32(out, 0);
    Put32(out, 0);
    // Compressed and uncompressed size are equal because the data is written raw.
    Put32(out, static_cast<uint32_t>(m.data.size()));
    Put32(out, static_cast<uint32_t>(m.data.size()));
    Put16(out, static_cast<uint16_t>(m.name.size()));
    // Announces a three-byte extra field, the "xyz" after the name. A reader that skips only the
    // name would start the data three bytes early and return "xyzstored page".
    Put16(out, 3);
    out += m.name;
    out += "xyz";
    out += m.data;
  }
  return out;
}

class PageSearchTest : public PagesTest {
 protected:
  void SetLanguage(const char *language) {
    request_->Language = language != nullptr ? DuplicatePoolString(language, &ws_->MemoryRoot, &request_->MemoryGroup, "test", __LINE__) : nullptr;
  }
  // The file the search chooses for the extension page name, or "" when none.
  std::string Search(const std::string &name) {
    // The buffer is both input and output: on success the search leaves the chosen file in it, so
    // a question for page.htm can come back as a path ending in page.frm.
    char path[260];
    snprintf(path, sizeof path, "%s/%s", extensionBase_.c_str(), name.c_str());
    PageSearchResult result;
    TnxKovaSearchHtmlForm(ecb(), path, &result);
    return result.found ? std::string(path) : "";
  }
  // Runs a page through the installed hook and returns the text of the response file, or a marker
  // such as "<status 404>" when the status is no longer 200. The status is reset first because a
  // test may render several pages with one request, and an old 404 would hide a good page.
  std::string Render(const std::string &name) {
    char path[260];
    snprintf(path, sizeof path, "%s/%s", extensionBase_.c_str(), name.c_str());
    request_->StatusCode = 200;
    TnxKovaServerHooks.ProcessHtmlForm(ecb(), HSE_REQ_SEND_GENERIC_FORM, 1, path, nullptr);
    if (request_->StatusCode != 200) return "<status " + std::to_string(request_->StatusCode) + ">";
    return ReadFile(request_->ResponsePath);
  }
  // Appending can move the vector's elements, which would leave the old Next pointers dangling. So
  // the whole chain and the working set's head pointer are rebuilt each time. The entries keep the
  // caller's pointers, so the strings must outlive them; the tests pass literals.
  void AddArchive(const char *urlPath, const char *file) {
    archives_.push_back({nullptr, const_cast<char *>(urlPath), const_cast<char *>(file)});
    for (size_t i = 0; i + 1 < archives_.size(); ++i) archives_[i].Next = &archives_[i + 1];
    archives_.back().Next = nullptr;
    ws_->Archives = &archives_.front();
  }
  void TearDown() override {
    // The list nodes belong to this fixture's vector, so the working set is detached from them
    // before the base class tears down.
    ws_->Archives = nullptr;
    PagesTest::TearDown();
  }
  std::vector<ArchiveEntry> archives_ = std::vector<ArchiveEntry>();
  std::string home() { return base_ + "/homepage"; }
};

TEST_F(PageSearchTest, LanguagesHomeCopiesAndTwins) {
  // The home copy matches the requested language and the exact name, the extension's file neither.
  // The extension's file is still expected to win, because it is a .frm.
  ASSERT_TRUE(WriteFile(home() + "/GER/page.htm", "home-ger"));
  ASSERT_TRUE(WriteFile(extensionBase_ + "/ENG/page.frm", "ext-eng"));
  SetLanguage("GER");
  // A home .htm against an extension .frm: the extension's template.
  EXPECT_EQ(Search("page.htm"), extensionBase_ + "/ENG/page.frm");

  // The only file in the home-page ENG directory: found in the second pass.
  ASSERT_TRUE(WriteFile(home() + "/ENG/only.frm", "only"));
  EXPECT_EQ(Search("only.htm"), home() + "/ENG/only.frm");
  // No language, or one that is no three letters: ENG, then none.
  SetLanguage("G/R");
  ASSERT_TRUE(WriteFile(home() + "/plain.frm", "plain"));
  EXPECT_EQ(Search("plain.htm"), home() + "/plain.frm");
  EXPECT_EQ(Search("absent.htm"), "");
  // A directory is no candidate.
  ::mkdir((extensionBase_ + "/dir.htm").c_str(), 0700);
  EXPECT_EQ(Search("dir.htm"), "");
}

TEST_F(PageSearchTest, RecordedHomeCopiesGiveWayUntilEdited) {
  ASSERT_TRUE(WriteFile(home() + "/copy.frm", "home"));
  ASSERT_TRUE(WriteFile(extensionBase_ + "/copy.frm", "ext"));
  // Not recorded: the home-page copy wins.
  EXPECT_EQ(Search("copy.htm"), home() + "/copy.frm");
  struct stat info;
  ASSERT_EQ(::stat((home() + "/copy.frm").c_str(), &info), 0);
  std::string path = home() + "/copy.frm";
  // The entry and the path it points to are locals, so the list has to be emptied again before the
  // test returns.
  HomePageRefreshEntry entry{nullptr, static_cast<int32_t>(path.size()), path.data(), info.st_mtime};
  ws_->HomePageRefreshList = &entry;
  // Recorded and unchanged since: the extension's own file.
  EXPECT_EQ(Search("copy.htm"), extensionBase_ + "/copy.frm");
  // Edited after it was recorded: the copy again.
  entry.Time = info.st_mtime - 10;
  // The recorded time is now ten seconds older than the file's own, which is how an edit after
  // recording looks.
  EXPECT_EQ(Search("copy.htm"), home() + "/copy.frm");
  ws_->HomePageRefreshList = nullptr;
}

TEST_F(PageSearchTest, SettingsFilesAreNeverPages) {
  ASSERT_TRUE(WriteFile(home() + "/tnxkovdx.ini", "[secret]"));
  ASSERT_TRUE(WriteFile(extensionBase_ + "/x.INI", "[secret]"));
  ASSERT_TRUE(WriteFile(extensionBase_ + "/tnxkovd.ini", "[secret]"));
  // Covers the indirect way in: a permitted page that includes a settings file.
  ASSERT_TRUE(WriteFile(extensionBase_ + "/inc.frm", "a<!#tnxkovd.ini>b"));
  EXPECT_EQ(Render("tnxkovdx.ini"), "<status 404>");
  EXPECT_EQ(Render("x.INI"), "<status 404>");
  // The include is tried with a fresh request, so that nothing left by the refused pages can
  // affect it.
  EndRequest(request_);
  request_ = NewRequest();
  const std::string page = Render("inc.htm");
  EXPECT_EQ(page.find("[secret]"), std::string::npos);
  // The including page is still rendered; an error text stands where the file would have been.
  EXPECT_NE(page.find("recursion or other error"), std::string::npos);
}

TEST_F(PageSearchTest, FilesOutsideTheirRootAreMissing) {
  ASSERT_TRUE(WriteFile(base_ + "/secret.frm", "SECRET"));
  ASSERT_TRUE(WriteFile(base_ + "/outside.frm", "SECRET"));
  // The link lies inside the root and only its target is outside, so comparing the path's text
  // alone would not catch it.
  ASSERT_EQ(::symlink((base_ + "/outside.frm").c_str(), (extensionBase_ + "/link.frm").c_str()), 0);
  ASSERT_TRUE(WriteFile(extensionBase_ + "/climb.frm", "<!#../secret.frm>"));
  // In the last name, "sub/.." cancels out and the second ".." climbs above the extension's
  // directory, so a test for a leading ".." would miss it.
  for (const char *name : {"link.htm", "climb.htm", "../secret.htm", "sub/../../secret.htm"}) {
    SCOPED_TRACE(name);
    EndRequest(request_);
    request_ = NewRequest();
    // Checks the text and not the status, since a page with a refused include may still be
    // rendered.
    EXPECT_EQ(Render(name).find("SECRET"), std::string::npos);
  }
}

TEST_F(PageSearchTest, ArchivesServeStoredMembers) {
  // The length is given because the leading zero byte would otherwise end the string. The CRLF,
  // the 0xFF byte and the tag would show up any text conversion or tag expansion during
  // extraction.
  const std::string binary("\x00\x01\r\n\xff<!.x>", 10);
  // The wanted members come last, so the walk must step over others, one of them with a
  // 300-character name that would not fit the 260-byte path buffers used here.
  ASSERT_TRUE(WriteFile(extensionBase_ + "/pages.zip",
                        Zip({{"other.frm", "o"}, {std::string(300, 'n'), "long"}, {"page.frm", "stored page"},
                             {"bin.dat", binary}})));
  AddArchive("/", "pages.zip");
  EXPECT_EQ(Render("page.htm"), "stored page");
  char copy[260];
  // The name is asked for with a leading slash but stored without one, and must still match.
  ASSERT_EQ(ExtractArchiveMember(request_, (extensionBase_ + "/pages.zip").c_str(), "/bin.dat", "/", copy), 1);
  EXPECT_EQ(std::string(copy), base_ + "/cache/USER0000/PORT08FD/bin.dat");
  EXPECT_EQ(ReadFile(copy), binary);
  struct stat info;
  ASSERT_EQ(stat(copy, &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  // A deflated member ends the walk; so does an archive cut short.
  ASSERT_TRUE(WriteFile(dir_ / "deflated.zip", Zip({{"a.frm", "a", 8}, {"b.frm", "b"}})));
  // The wanted b.frm is itself stored and intact, but it lies behind the deflated member and is
  // never reached.
  EXPECT_EQ(ExtractArchiveMember(request_, (dir_ / "deflated.zip").c_str(), "b.frm", "/", copy), 0);
  std::string cut = Zip({{"a.frm", std::string(5000, 'a')}});
  ASSERT_TRUE(WriteFile(dir_ / "cut.zip", cut.substr(0, cut.size() - 100)));
  // The header still promises 5000 bytes while 4900 are left. The extraction counts as a success
  // and the copy holds what was there.
  EXPECT_EQ(ExtractArchiveMember(request_, (dir_ / "cut.zip").c_str(), "a.frm", "/", copy), 1);
  EXPECT_EQ(ReadFile(copy), std::string(4900, 'a'));
  // Twenty bytes are less than the 30-byte fixed part of a local header, so there is no member to
  // read.
  ASSERT_TRUE(WriteFile(dir_ / "short.zip", cut.substr(0, 20)));
  EXPECT_EQ(ExtractArchiveMember(request_, (dir_ / "short.zip").c_str(), "a.frm", "/", copy), 0);
}

TEST_F(PageSearchTest, ArchiveNamesNeverLeaveTheCache) {
  ASSERT_TRUE(WriteFile(dir_ / "evil.zip", Zip({{"../x.frm", "up"}, {"/x.frm", "root"}, {"a\\b.frm", "back"},
                                                {"c:x.frm", "drive"}, {"sub/ok.frm", "ok"}})));
  char copy[260];
  // The archive really holds members with such names, so a 0 here means refusal and not just a
  // failed match.
  for (const char *name : {"../x.frm", "/x.frm", "a\\b.frm", "c:x.frm", "//x.frm"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(ExtractArchiveMember(request_, (dir_ / "evil.zip").c_str(), name, "/", copy), 0);
  }
  // One level above the port's directory is where "../x.frm" would have landed.
  EXPECT_FALSE(FileExists(base_ + "/cache/USER0000/x.frm"));
  // The backslash is an ordinary file name character on this platform, so the file would appear
  // under this literal name.
  EXPECT_FALSE(FileExists(base_ + "/cache/USER0000/PORT08FD/a\\b.frm"));
  // A stored name with a directory gets its directory below the cache.
  EXPECT_EQ(ExtractArchiveMember(request_, (dir_ / "evil.zip").c_str(), "sub/ok.frm", "/", copy), 1);
  EXPECT_EQ(std::string(copy), base_ + "/cache/USER0000/PORT08FD/sub/ok.frm");
  EXPECT_EQ(ReadFile(copy), "ok");
}

TEST_F(PageSearchTest, ArchivedPageOfALongerAlias) {
  snprintf(extension_.Name, sizeof extension_.Name, "/ext");
  ASSERT_TRUE(WriteFile(extensionBase_ + "/ext.zip", Zip({{"page.frm", "ext page <!.StringSystemName>"}})));
  AddArchive("/ext", "ext.zip");
  // The system name is filled in, so a page from an archive goes through the interpreter like one
  // from disk. The member is stored as plain page.frm, yet its cached copy lies below ext, the
  // archive's alias.
  EXPECT_EQ(Render("page.htm"), "ext page testhost");
  EXPECT_TRUE(FileExists(base_ + "/cache/USER0000/PORT08FD/ext/page.frm"));
}

TEST_F(PageSearchTest, Translations) {
  SetLanguage("GER");
  // The file holds text outside the blocks, a second Title that must lose to the first, a "%s"
  // that must come out unchanged, and a tag that must be expanded.
  ASSERT_TRUE(WriteFile(home() + "/GER/page.fmg",
                        "junk <!=Title>Titel %s<!/Title> <!=Title>zweiter<!/Title><!=Mark>m<!.StringSystemName><!/Mark>"));
  ASSERT_TRUE(WriteFile(home() + "/GER/named.fmg", "<!=Title>aus Datei<!/Title>"));
  ASSERT_TRUE(WriteFile(base_ + "/x.fmg", "<!=Title>outside<!/Title>"));
  // The text between the tags is the default, used when no translation is found. A name after the
  // second "=" picks another file; "../x" and "a/b" must not, and x.fmg above holds "outside" so
  // that a climb would show. The last page lacks its end tag: the translation appears and the rest
  // is dropped.
  struct Case {
    const char *page;
    const char *output;
  } cases[] = {
      {"<!=Title>Default<!/Title>.", "Titel %s."},
      {"<!=Other>Default<!/Other>.", "Default."},
      {"<!=Mark>d<!/Mark>", "mtesthost"},
      {"<!=Title=named>Default<!/Title>!", "aus Datei!"},
      {"<!=Title=../x>Default<!/Title>", "Default"},
      {"<!=Title=a/b>Default<!/Title>", "Default"},
      {"a<!=Title>Default", "aTitel %s"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.page);
    ASSERT_TRUE(WriteFile(extensionBase_ + "/page.frm", c.page));
    EXPECT_EQ(Render("page.htm"), c.output);
  }
  // A missing end drops the rest of its own template only.
  ASSERT_TRUE(WriteFile(home() + "/GER/inner.fmg", "<!=Title>Titel %s<!/Title>"));
  ASSERT_TRUE(WriteFile(extensionBase_ + "/inner.frm", "<!=Title>x"));
  ASSERT_TRUE(WriteFile(extensionBase_ + "/page.frm", "<!#inner.frm>after"));
  EXPECT_EQ(Render("page.htm"), "Titel %safter");
  // Lookups close their files.
  int before = CountManagedFiles();
  std::string many;
  for (int i = 0; i < 50; ++i) many += "<!=Title>d<!/Title>";
  ASSERT_TRUE(WriteFile(extensionBase_ + "/page.frm", many));
  Render("page.htm");
  EXPECT_EQ(CountManagedFiles(), before);
}

TEST_F(PageSearchTest, LocalExtensions) {
  // Registers an extension and returns the registered record, not the local one it was filled
  // from. CS_SERVER is held around the registration.
  auto registered = [&](const char *name, const char *port) {
    KOVAIsapiReference record;
    TnxKovaInitIsapiReference(&record);
    snprintf(record.Name, sizeof record.Name, "%s", name);
    snprintf(record.UrlBase, sizeof record.UrlBase, "%s", extensionBase_.c_str());
    snprintf(record.HostInetPort, sizeof record.HostInetPort, "%s", port);
    KOVAIsapiReference *out = nullptr;
    OSCriticalSection(CS_SERVER, "test", __LINE__);
    TnxKovaRegisterIsapiReference(ws_, &record, &out);
    OSEndCriticalSection(CS_SERVER, "test", __LINE__);
    return out;
  };
  KOVAIsapiReference *here = registered("/here", "2301");
  registered("/there", "49400");
  KOVAIsapiReference *gone = registered("/gone", "-1");
  ASSERT_NE(here, nullptr);
  int port = 0, found = 0;
  // The name differs from the registered one in case only and must still match.
  KOVAIsapiReference *local = TnxKovaIsLocalExtension(request_, "/HERE", &port, &found);
  EXPECT_EQ(local, here);
  EXPECT_EQ(found, 1);
  EXPECT_EQ(port, 2301);
  OSCriticalSection(CS_SERVER, "test", __LINE__);
  // The lookup returned the record with a hold on it, which the caller must drop. The count is
  // read and the hold dropped while CS_SERVER is held.
  EXPECT_EQ(here->Holds, 1);
  DropIsapiReference(local);
  EXPECT_EQ(here->Holds, 0);
  OSEndCriticalSection(CS_SERVER, "test", __LINE__);
  // Known but on another port: the result is null, while found and port still tell the caller
  // where the extension is. A null result alone therefore does not mean an unknown name.
  EXPECT_EQ(TnxKovaIsLocalExtension(request_, "/there", &port, &found), nullptr);
  EXPECT_EQ(found, 1);
  EXPECT_EQ(port, 49400);
  ASSERT_NE(gone, nullptr);
  // Written straight into the registered record, so the lookup meets "-1" whatever registration
  // made of the port.
  snprintf(gone->HostInetPort, sizeof gone->HostInetPort, "-1");
  EXPECT_EQ(TnxKovaIsLocalExtension(request_, "/gone", &port, &found), nullptr);
  EXPECT_EQ(found, 1);
  // The variable still held 49400 from the lookup before, so the zero shows that the call itself
  // resets it.
  EXPECT_EQ(port, 0);
  EXPECT_EQ(TnxKovaIsLocalExtension(request_, "/unknown", &port, &found), nullptr);
  EXPECT_EQ(found, 0);
  // A mere beginning of "/here" must not match, and both output pointers may be null.
  EXPECT_EQ(TnxKovaIsLocalExtension(request_, "/her", nullptr, nullptr), nullptr);
}

}  // namespace
}  // namespace kovatest
