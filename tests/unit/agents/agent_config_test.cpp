// The agent configuration: records per registered extension, the ini files of their
// directories and of the base's "ini" directory, the [CommonHomePage] values, the trust
// list on the first record, and the help aggregation run with each build.
#include "agents/agent_config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>

#include <deque>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../security/trust_fixture.h"
#include "server/agent_record.h"
#include "server/extension_registry.h"
#include "server/working_set.h"

namespace kovatest {
namespace {

// Builds the agent configuration from real directories and checks the resulting records. Each test
// registers extensions, writes ini files below the temporary directory, calls Build, and reads the
// linked records back as one line of text through Listing or one file through Find. Extensions are
// linked in the order of the Register calls, and the first one, "/", stands for the root and
// yields no record of its own once an agent is registered. Text turns a null value into "(null)",
// so unset and empty strings stay apart in comparisons.
std::string Text(const char *value) { return value ? value : "(null)"; }

class AgentConfigTest : public HermeticTest {
 protected:
  SecurityInstance instance{dir_.path()};
  WorkingSet *ws = instance.get();
  // A deque keeps its elements in place when it grows at the end; the working set's list points
  // straight at them, so a vector would leave dangling links.
  std::deque<KOVAIsapiReference> extensions_;
  std::string base_ = dir_ / "base";
  std::string ext_ = dir_ / "ext";

  void SetUp() override {
    // A fixed clock keeps certificate validity independent of the day the tests run.
    SetSecurityClock(FixedTrustClock);
    snprintf(ws->Parameters->WBEMDirectory, sizeof ws->Parameters->WBEMDirectory, "%s", base_.c_str());
    snprintf(ws->Parameters->ExtensionBase, sizeof ws->Parameters->ExtensionBase, "%s", ext_.c_str());
    mkdir(base_.c_str(), 0755);
    mkdir((base_ + "/homepage").c_str(), 0755);
    mkdir(ext_.c_str(), 0755);
    // Both lists start empty, so Build sees nothing but what the test registers.
    ws->AgentConfiguration = nullptr;
    ws->Extensions = nullptr;
  }
  void TearDown() override {
    DeleteAgentConfiguration(ws);
    // The list nodes live in extensions_, which is destroyed before instance, so the working set
    // must let go of them here.
    ws->Extensions = nullptr;
    SetSecurityClock(nullptr);
  }

  // Appends a registered extension; its URL base "<dir>/<directory>", or empty.
  void Register(const std::string &name, const std::string &directory) {
    extensions_.emplace_back();
    KOVAIsapiReference *isapi = &extensions_.back();
    memset(isapi, 0, sizeof *isapi);
    snprintf(isapi->Name, sizeof isapi->Name, "%s", name.c_str());
    if (!directory.empty()) {
      snprintf(isapi->UrlBase, sizeof isapi->UrlBase, "%s", (dir_ / directory).c_str());
      mkdir(isapi->UrlBase, 0755);
    }
    // Walks to the last link to append, because the order of registration decides which record
    // comes first.
    KOVAIsapiReference **link = &ws->Extensions;
    while (*link) link = &(*link)->Next;
    *link = isapi;
  }
  void Build() { SetupAgentConfiguration(ws); }

  // "name: file file | name: file" of the built records.
  std::string Listing() const {
    std::string text;
    for (const AgentRecord *r = ws->AgentConfiguration; r; r = r->Next) {
      if (!text.empty()) text += " | ";
      text += std::string(r->Name) + ":";
      for (const AgentIniFile *f = r->IniFiles; f; f = f->Next) text += std::string(" ") + f->FileName;
    }
    return text;
  }
  const AgentIniFile *Find(const char *file) const {
    for (const AgentRecord *r = ws->AgentConfiguration; r; r = r->Next)
      for (const AgentIniFile *f = r->IniFiles; f; f = f->Next)
        if (strcmp(f->FileName, file) == 0) return f;
    return nullptr;
  }
  // Counts the entries on the first record, where the trust list hangs; without records the result
  // is 0.
  int TrustCount() const {
    int n = 0;
    for (const TrustListEntry *e = ws->AgentConfiguration ? ws->AgentConfiguration->TrustList : nullptr; e;
         e = e->Next)
      ++n;
    return n;
  }
};

TEST_F(AgentConfigTest, OnlyTheRootGivesOneEmptyRecordWithTheTrustListAndSearchesNoEmptyDirectory) {
  WriteFile(base_ + "/certs/mgmt.pem", CertificatePemFor("mgmt.example"));
  // An extension base that is empty is not searched either.
  ws->Parameters->ExtensionBase[0] = '\0';
  Register("/", "");
  // The counter runs on for the whole process, so the test compares the difference.
  const unsigned before = g_AgentConfigDirectorySearches.load();
  Build();
  ASSERT_NE(ws->AgentConfiguration, nullptr);
  // One record with an empty name exists although no agent is registered, so the trust list still
  // has a place.
  EXPECT_EQ(ws->AgentConfiguration->Next, nullptr);
  EXPECT_EQ(ws->AgentConfiguration->Name[0], '\0');
  EXPECT_EQ(ws->AgentConfiguration->IniFiles, nullptr);
  EXPECT_EQ(TrustCount(), 1);
  // Only "<base>/ini" was looked at.
  EXPECT_EQ(g_AgentConfigDirectorySearches.load() - before, 1u);
}

// A FIFO named like an ini file neither holds the rebuild nor gives values; the files
// beside it are read.
TEST_F(AgentConfigTest, AFifoAmongTheIniFilesIsSkippedWithoutWaiting) {
  Register("/", "");
  Register("/agent", "agent");
  const std::string fifo = dir_ / "agent/a.ini";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  WriteFile(dir_ / "agent/b.ini", "[CommonHomePage]\nName=Agent B\n");
  // The build runs on its own thread so that a blocked open shows up as a timeout instead of
  // hanging the test program.
  std::future<void> build = std::async(std::launch::async, [this] { Build(); });
  if (build.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    // Release a reader that blocked in its open, so that the test ends.
    const int writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    // With O_NONBLOCK the open succeeds if a reader is waiting and fails otherwise, so it cannot
    // hang itself. Closing the write end then gives the reader its end of file.
    if (writer >= 0) close(writer);
    ADD_FAILURE() << "the rebuild waited on the FIFO";
  }
  // Joins the build before the records are read from this thread.
  build.get();
  // The FIFO is still listed by name; just its values stay unset.
  EXPECT_EQ(Listing(), "/agent: a.ini b.ini");
  ASSERT_NE(Find("a.ini"), nullptr);
  EXPECT_EQ(Text(Find("a.ini")->Name), "(null)");
  EXPECT_EQ(Text(Find("b.ini")->Name), "Agent B");
}

TEST_F(AgentConfigTest, IniFileNames) {
  // The rule in these cases: exactly one dot, followed by "ini" in any case. An empty stem as in
  // ".ini" passes, while "a.b.ini" fails for its second dot.
  const struct {
    const char *name;
    bool taken;
  } cases[] = {{"a.ini", true},       {"A.INI", true},  {"x.Ini", true}, {"a.ini.bak", false},
               {"a.b.ini", false},    {"a.inix", false}, {"ini", false}, {".ini", true},
               {"a.in", false}};
  for (const auto &c : cases) EXPECT_EQ(IsAgentIniFileName(c.name), c.taken) << c.name;

  Register("/", "");
  Register("/agent", "agent");
  for (const char *name : {"a.ini", "B.INI", "a.ini.bak", "a.b.ini", "a.inix"}) WriteFile(dir_ / (std::string("agent/") + name), "");
  mkdir((dir_ / "agent/d.ini").c_str(), 0755);  // a directory is no file
  Build();
  // The order ignores case; by byte value "B.INI" would come before "a.ini".
  EXPECT_EQ(Listing(), "/agent: a.ini B.INI");
}

TEST_F(AgentConfigTest, MainIniFileBelongsToTheFirstRecordAndIsReadFromTheExtensionBase) {
  Register("/", "");
  Register("/first", "first");
  Register("/second", "second");
  // Each copy has a different Name, so the value read shows which directory it came from.
  WriteFile(ext_ + "/tnxkovd.ini", "[CommonHomePage]\nName=From extension base\n");
  WriteFile(dir_ / "first/tnxkovd.ini", "[CommonHomePage]\nName=From URL base\n");
  WriteFile(dir_ / "second/tnxkovd.ini", "[CommonHomePage]\nName=Second\n");
  WriteFile(dir_ / "second/agent.ini", "[CommonHomePage]\nName=Agent\n");
  Build();
  // The first record's own "tnxkovd.ini" is a second file of that name, found in another
  // directory; the second record's is not taken.
  EXPECT_EQ(Listing(), "/first: tnxkovd.ini tnxkovd.ini | /second: agent.ini");
  // The extension base is searched before the record's own directory, so its file heads the list.
  const AgentIniFile *first = ws->AgentConfiguration->IniFiles;
  ASSERT_NE(first, nullptr);
  ASSERT_NE(first->Next, nullptr);
  EXPECT_EQ(Text(first->Name), "From extension base");
  EXPECT_EQ(Text(first->Next->Name), "From URL base");
}

TEST_F(AgentConfigTest, AFileOfTheExtensionBaseIsReadFromThereAndAFileFoundTwiceIsListedOnce) {
  Register("/", "");
  Register("/first", "first");
  // Same file name in two directories: these are two files, and both are listed.
  WriteFile(ext_ + "/shared.ini", "[CommonHomePage]\nName=Extension base copy\n");
  WriteFile(dir_ / "first/shared.ini", "[CommonHomePage]\nName=URL base copy\n");
  Build();
  EXPECT_EQ(Listing(), "/first: shared.ini shared.ini");
  EXPECT_EQ(Text(ws->AgentConfiguration->IniFiles->Name), "Extension base copy");
  EXPECT_EQ(Text(ws->AgentConfiguration->IniFiles->Next->Name), "URL base copy");

  // The same directory as extension base and URL base: once.
  DeleteAgentConfiguration(ws);
  // Now both searches reach the same path, so the second find is a duplicate and is dropped.
  snprintf(ws->Parameters->ExtensionBase, sizeof ws->Parameters->ExtensionBase, "%s", (dir_ / "first").c_str());
  Build();
  EXPECT_EQ(Listing(), "/first: shared.ini");
  EXPECT_EQ(Text(ws->AgentConfiguration->IniFiles->Name), "URL base copy");
}

TEST_F(AgentConfigTest, TheIniDirectoryOfTheBaseMakesNonKovaLast) {
  Register("/", "");
  Register("/agent", "agent");
  WriteFile(dir_ / "agent/agent.ini", "");
  WriteFile(base_ + "/ini/x.ini", "[CommonHomePage]\nDescription=Loose\n");
  // Has the wrong extension, so it must not appear in the listing.
  WriteFile(base_ + "/ini/notes.txt", "");
  Build();
  EXPECT_EQ(Listing(), "/agent: agent.ini | NonKOVA: x.ini");
  // With one agent registered, the record for the loose files is the second and last.
  const AgentRecord *last = ws->AgentConfiguration->Next;
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(std::string(last->UrlBase), base_ + "/ini");
  EXPECT_EQ(Text(Find("x.ini")->Description), "Loose");
}

TEST_F(AgentConfigTest, CreationOrderDoesNotChangeTheRecords) {
  Register("/", "");
  Register("/agent", "agent");
  const std::vector<std::string> names = {"b.ini", "A.ini", "a.ini", "c.INI"};
  // Creating the files in opposite orders can change the order in which the directory returns
  // them; the listing must not depend on that.
  for (auto it = names.rbegin(); it != names.rend(); ++it) WriteFile(dir_ / ("agent/" + *it), "");
  Build();
  const std::string reversed = Listing();
  // Removing the files first makes the second round create them anew; overwriting would keep the
  // old directory entries.
  for (const auto &name : names) std::remove((dir_ / "agent/" + name).c_str());
  for (const auto &name : names) WriteFile(dir_ / (std::string("agent/") + name), "");
  Build();  // a rebuild frees the previous records (ASan)
  EXPECT_EQ(Listing(), reversed);
  // Paths are compared without case, so "a.ini" is the same file as "A.ini", which
  // sorts first.
  EXPECT_EQ(Listing(), "/agent: A.ini b.ini c.INI");
}

TEST_F(AgentConfigTest, ParseIniRecords) {
  // What the cases fix: the last of repeated keys wins; a line with an empty key sets Name; an
  // empty value leaves the field unset. Blanks around key and value are trimmed, so "Version =
  // 1.2  " gives "1.2", while "VersionX" is no match for Version. The section name is compared
  // without case, lines before the first section header count, and the next header ends the
  // section.
  const struct {
    const char *text;
    const char *name, *help, *version;
  } cases[] = {
      {"[CommonHomePage]\nName=A\nName=B\n", "B", "(null)", "(null)"},
      {"[CommonHomePage]\n=X\n", "X", "(null)", "(null)"},
      {"[CommonHomePage]\nHelp=toc.hhc\n", "(null)", "toc.hhc", "(null)"},
      {"[CommonHomePage]\nName=\nVersion =  1.2  \nColour=red\nVersionX=9\n", "(null)", "(null)", "1.2"},
      {"[Other]\nName=Wrong\n[commonhomepage]\n; comment\nName=Right\n[Next]\nVersion=3\n", "Right", "(null)",
       "(null)"},
      {"Name=Top\n[Other]\nVersion=3\n", "Top", "(null)", "(null)"},
      {"", "(null)", "(null)", "(null)"},
  };
  for (const auto &c : cases) {
    // Zeroed first, so fields that the text does not set stay null.
    AgentIniFile ini{};
    ParseIni(ws, c.text, &ini);
    EXPECT_EQ(Text(ini.Name), c.name) << c.text;
    EXPECT_EQ(Text(ini.HelpContents), c.help) << c.text;
    EXPECT_EQ(Text(ini.Version), c.version) << c.text;
    // The strings are heap copies owned by the record; as this one is on the stack, the test frees
    // them itself. Freeing null does nothing.
    for (char *p : {ini.Name, ini.Description, ini.Version, ini.NavigationFile, ini.HelpContents, ini.HelpIndex,
                    ini.HelpSearch})
      free(p);
  }
}

TEST_F(AgentConfigTest, EveryValueIsRead) {
  Register("/", "");
  Register("/agent", "agent");
  // The lines end in CR LF, so the exact comparisons below also show that no CR stays in a value.
  WriteFile(dir_ / "agent/agent.ini",
            "[CommonHomePage]\r\nName=Agent\r\nDescription=Desc\r\nVersion=1.0\r\nNavigationFile=nav.htm\r\n"
            "HelpContents=toc.hhc\r\nHelpIndex=idx.hhk\r\nHelpSearch=s.hhs\r\n");
  Build();
  const AgentIniFile *ini = Find("agent.ini");
  ASSERT_NE(ini, nullptr);
  EXPECT_EQ(Text(ini->Name), "Agent");
  EXPECT_EQ(Text(ini->Description), "Desc");
  EXPECT_EQ(Text(ini->Version), "1.0");
  EXPECT_EQ(Text(ini->NavigationFile), "nav.htm");
  EXPECT_EQ(Text(ini->HelpContents), "toc.hhc");
  EXPECT_EQ(Text(ini->HelpIndex), "idx.hhk");
  EXPECT_EQ(Text(ini->HelpSearch), "s.hhs");
}

TEST_F(AgentConfigTest, TheBuildMergesTheAgentsHelpFiles) {
  Register("/", "");
  Register("/agent", "agent");
  // The help file is named without a path and is found beside the ini file.
  WriteFile(dir_ / "agent/agent.ini", "[CommonHomePage]\nHelpContents=toc.hhc\n");
  WriteFile(dir_ / "agent/toc.hhc",
            "<html><body>\r\n<ul>\r\n<li><object type=\"text/sitemap\">\r\n<param name=\"Name\" value=\"Topic\">\r\n"
            "<param name=\"Local\" value=\"t.htm\">\r\n</object>\r\n</ul>\r\n</body></html>\r\n");
  Build();
  // The merge writes into the "homepage" directory that SetUp made below the base.
  const std::string merged = ReadFile(base_ + "/homepage/tnxhelp.hhc");
  EXPECT_NE(merged.find("Topic"), std::string::npos) << merged;
  // Without the agent the rebuild removes the merged file.
  ws->Extensions->Next = nullptr;
  // Cutting the list after "/" leaves the root alone, so there is no help left to merge.
  Build();
  EXPECT_FALSE(FileExists(base_ + "/homepage/tnxhelp.hhc"));
}

}  // namespace
}  // namespace kovatest
