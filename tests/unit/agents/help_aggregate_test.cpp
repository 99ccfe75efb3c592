// The help aggregation as a whole: the written files byte for byte, which outputs are
// written or removed, the main ini file, the topic addresses, the names that may be read,
// and the independence of the order in which files were created.
#include <sys/stat.h>
#include <unistd.h>

#include "help_fixture.h"

namespace kovatest {
namespace {

// Same bytes as Sitemap() puts in front of its "<ul>", with kFooter matching what it puts behind
// "</ul>". The byte-for-byte cases build their expected text from both, so a change in Sitemap()
// has to be repeated here.
const char kHeader[] = "<html><head></head><body>\r\n";
const char kFooter[] = "</body></html>\r\n";

// Adds nothing to HelpTest except a suite name. gtest builds a new fixture object per test, but
// not per row of a table, so tests that loop over cases clear the records and the configuration
// list themselves.
class HelpAggregateTest : public HelpTest {};

// The expected Local is built from the record's Name, the directory part of the name in the ini
// file and the topic's own Local: "/agent" + "/help" + "/setup.htm". A list that follows an item
// becomes its sub-list, indented two spaces further per level.
TEST_F(HelpAggregateTest, ContentsFileIsWrittenByteForByte) {
  AgentRecord *agent = AddAgent("/agent", "agent");
  WriteFile(std::string(agent->UrlBase) + "/help/toc.hhc",
            Sitemap(Item("Setup", "setup.htm") + "<ul>\r\n" + Item("Disks", "disks.htm") + "</ul>\r\n"));
  // The ini file names the path with a backslash, while the file was written with a slash; both
  // have to lead to the same file.
  AddIni(agent, "agent.ini", "help\\toc.hhc");
  Aggregate();
  EXPECT_EQ(Contents(), std::string(kHeader) +
                            "<ul>\r\n"
                            "  <li><object type=\"text/sitemap\">\r\n"
                            "    <param name=\"Name\" value=\"Setup\">\r\n"
                            "    <param name=\"Local\" value=\"/agent/help/setup.htm\">\r\n"
                            "  </object>\r\n"
                            "  <ul>\r\n"
                            "    <li><object type=\"text/sitemap\">\r\n"
                            "      <param name=\"Name\" value=\"Disks\">\r\n"
                            "      <param name=\"Local\" value=\"/agent/help/disks.htm\">\r\n"
                            "    </object>\r\n"
                            "  </ul>\r\n"
                            "</ul>\r\n" +
                            kFooter);
  EXPECT_TRUE(Events().empty());
  // The ini file names no index and no search file, so those two outputs must not appear.
  EXPECT_FALSE(HasOutput("tnxhelp.hhk"));
  EXPECT_FALSE(HasOutput("tnxhelp.hhs"));
}

TEST_F(HelpAggregateTest, IndexFrameHoldsKeywordThenNameAndLocalPerTopic) {
  AgentRecord *agent = AddAgent("/agent", "agent");
  // The topics go in as Setup, Disks and are expected as Disks, Setup, so the source order within
  // a keyword is not kept. The second "Disk" sits one level lower and stays a separate entry
  // although its name is the same.
  WriteFile(std::string(agent->UrlBase) + "/index.hhk",
            Sitemap(Keyword("Disk", {{"Setup", "setup.htm"}, {"Disks", "disks.htm"}}) + "<ul>\r\n" +
                    Keyword("Disk", {{"Fast", "fast.htm"}}) + "</ul>\r\n"));
  AddIni(agent, "agent.ini", "", "index.hhk");
  Aggregate();
  // The sub-keyword list belongs to the keyword "Disk": it opens behind its object.
  EXPECT_EQ(Index(), std::string(kHeader) +
                         "<ul>\r\n"
                         "  <li><object type=\"text/sitemap\">\r\n"
                         "    <param name=\"Name\" value=\"Disk\">\r\n"
                         "    <param name=\"Name\" value=\"Disks\">\r\n"
                         "    <param name=\"Local\" value=\"/agent/disks.htm\">\r\n"
                         "    <param name=\"Name\" value=\"Setup\">\r\n"
                         "    <param name=\"Local\" value=\"/agent/setup.htm\">\r\n"
                         "  </object>\r\n"
                         "  <ul>\r\n"
                         "    <li><object type=\"text/sitemap\">\r\n"
                         "      <param name=\"Name\" value=\"Disk\">\r\n"
                         "      <param name=\"Name\" value=\"Fast\">\r\n"
                         "      <param name=\"Local\" value=\"/agent/fast.htm\">\r\n"
                         "    </object>\r\n"
                         "  </ul>\r\n"
                         "</ul>\r\n" +
                         kFooter);
  EXPECT_TRUE(Events().empty());
}

TEST_F(HelpAggregateTest, SearchFileIsWrittenByteForByte) {
  AgentRecord *agent = AddAgent("/agent", "agent");
  // The numbers behind a keyword are zero-based positions in the topic list: 0 is Setup, 1 is
  // Disks. The topics keep their order in the output while the references turn from "0, 1" into
  // "1, 0", so the keyword still points at the same two topics.
  WriteFile(std::string(agent->UrlBase) + "/help/search.hhs",
            "[TOPICS=2]\r\n\"Setup\",\"setup.htm\"\r\n\"Disks\",\"disks.htm\"\r\n\r\n[KEYWORDS=1]\r\n\"disk\", 0, "
            "1\r\n\r\n[STOPWORDS=1]\r\nthe\r\n");
  AddIni(agent, "agent.ini", "", "", "help\\search.hhs");
  Aggregate();
  EXPECT_EQ(Search(),
            "[TOPICS=2]\r\n"
            "\"Setup\",\"/agent/help/setup.htm\"\r\n"
            "\"Disks\",\"/agent/help/disks.htm\"\r\n"
            "\r\n"
            "[KEYWORDS=1]\r\n"
            "\"disk\", 1, 0\r\n"
            "\r\n"
            "[STOPWORDS=1]\r\n"
            "the\r\n");
}

// Which outputs exist after a run, and which events it wrote.
TEST_F(HelpAggregateTest, OutputIsWrittenOrRemoved) {
  const std::string good = Sitemap(Item("Setup", "setup.htm"));
  const std::string goodSearch = "[TOPICS=1]\r\n\"A\",\"a.htm\"\r\n[KEYWORDS=1]\r\n\"a\", 0\r\n[STOPWORDS=0]\r\n";
  // One run: the files to create, the names the ini file gives for them, and what must be left in
  // the homepage directory and in the event log afterwards.
  struct Case {
    const char *what;
    std::vector<std::pair<std::string, std::string>> files;  // name below the agent, text
    std::string contents, index, search;                       // names in the ini file
    // Whether tnxhelp.hhc, tnxhelp.hhk and tnxhelp.hhs must exist after the run.
    bool hhc, hhk, hhs;
    std::vector<std::string> events;
  };
  // The row at index 1 depends on its position: the loop gives it a second agent and checks its
  // event separately, because that message contains a path known only at run time. Its empty
  // events list is not used. Keep that row second when adding others.
  const std::vector<Case> cases = {
      {"a kind that no agent names is removed", {{"toc.hhc", good}}, "toc.hhc", "", "", true, false, false, {}},
      {"the last file failed: removed though earlier files merged",
       {{"toc.hhc", good}},
       "toc.hhc",
       "",
       "",
       false,
       false,
       false,
       {}},
      {"topics without keywords", {{"s.hhs", "[TOPICS=1]\r\n\"A\",\"a.htm\"\r\n[KEYWORDS=0]\r\n[STOPWORDS=0]\r\n"}},
       "", "", "s.hhs", false, false, false, {"There are no search file entries to print.\n"}},
      {"a root without entries", {{"toc.hhc", Sitemap("<li>\r\n<li>\r\n")}}, "toc.hhc", "", "", false, false, false,
       {"An error occurred while writing either the contents or index file.\n"}},
      {"every kind written", {{"toc.hhc", good}, {"i.hhk", Sitemap(Keyword("k", {{"t", "t.htm"}}))}, {"s.hhs", goodSearch}},
       "toc.hhc", "i.hhk", "s.hhs", true, true, true, {}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case &c = cases[i];
    SCOPED_TRACE(c.what);
    // Repeats by hand what gtest does between tests. The records and ini files are dropped and the
    // list head is cleared before SetUp() builds a new working set, so no pointer into the emptied
    // deques is followed.
    TearDown();
    records_.clear();
    files_.clear();
    ws_->AgentConfiguration = nullptr;
    SetUp();
    // Events() reads the whole log, so messages of the previous case would be counted for this
    // one.
    unlink(log_.c_str());
    // All outputs exist beforehand with the text "old". A missing output after the run therefore
    // shows that it was removed, not merely that it was never written.
    for (const char *name : kHelpOutputNames) WriteFile(OutputPath(name), "old");
    // The index in the directory name gives each case a directory of its own; otherwise a toc.hhc
    // from an earlier case would still be there.
    AgentRecord *agent = AddAgent("/agent" + std::to_string(i), "agent" + std::to_string(i));
    for (const auto &file : c.files) WriteFile(std::string(agent->UrlBase) + "/" + file.first, file.second);
    AddIni(agent, "agent.ini", c.contents, c.index, c.search);
    if (i == 1) {  // a second agent whose contents file is missing
      AgentRecord *other = AddAgent("/other", "other" + std::to_string(i));
      AddIni(other, "other.ini", "missing.hhc");
    }
    Aggregate();
    EXPECT_EQ(HasOutput("tnxhelp.hhc"), c.hhc);
    EXPECT_EQ(HasOutput("tnxhelp.hhk"), c.hhk);
    EXPECT_EQ(HasOutput("tnxhelp.hhs"), c.hhs);
    if (c.hhc) {
      // The file existed before the run, so its presence alone proves nothing; the text must have
      // changed too.
      EXPECT_NE(Contents(), "old");
    }
    if (i == 1) {
      // records_[1] is the agent added second, whose URL base appears in the message.
      EXPECT_EQ(Events(), std::vector<std::string>{"Unable to open file named:  " + std::string(records_[1].UrlBase) +
                                                   "/missing.hhc.\n"});
    } else {
      EXPECT_EQ(Events(), c.events);
    }
    // Compares the complete directory listing, so a leftover file under any other name fails the
    // case as well.
    std::set<std::string> expected;
    if (c.hhc) expected.insert("tnxhelp.hhc");
    if (c.hhk) expected.insert("tnxhelp.hhk");
    if (c.hhs) expected.insert("tnxhelp.hhs");
    EXPECT_EQ(HomepageNames(), expected) << "no temporary file stays";
  }
}

TEST_F(HelpAggregateTest, OutputThatCannotBePutInPlaceGives23) {
  AgentRecord *agent = AddAgent("/agent", "agent");
  WriteFile(std::string(agent->UrlBase) + "/toc.hhc", Sitemap(Item("Setup", "setup.htm")));
  AddIni(agent, "agent.ini", "toc.hhc");
  // A regular file cannot be renamed onto a directory, so the last step of writing the output
  // fails. Aggregate() still expects a return value of 0: the failure shows in the event log and
  // not in the result.
  ASSERT_EQ(mkdir(OutputPath("tnxhelp.hhc").c_str(), 0755), 0);
  Aggregate();
  EXPECT_EQ(Events(), std::vector<std::string>{"Unable to open file named:  " + OutputPath("tnxhelp.hhc") + ".\n"});
  EXPECT_EQ(HomepageNames(), std::set<std::string>{"tnxhelp.hhc"}) << "only the directory; no temporary file";
}

TEST_F(HelpAggregateTest, SuccessReplacesTheOldFileByRename) {
  AgentRecord *agent = AddAgent("/agent", "agent");
  WriteFile(std::string(agent->UrlBase) + "/toc.hhc", Sitemap(Item("Setup", "setup.htm")));
  AddIni(agent, "agent.ini", "toc.hhc");
  WriteFile(OutputPath("tnxhelp.hhc"), "old");
  struct stat before;
  ASSERT_EQ(stat(OutputPath("tnxhelp.hhc").c_str(), &before), 0);
  std::string link = dir_ / "held";
  // A second hard link keeps the old inode in use after the rename. Its number then cannot be
  // given to the new file, which the inode comparison below relies on, and the old text stays
  // readable through "held".
  ASSERT_EQ(::link(OutputPath("tnxhelp.hhc").c_str(), link.c_str()), 0);  // a reader's view of the old file
  Aggregate();
  struct stat after;
  ASSERT_EQ(stat(OutputPath("tnxhelp.hhc").c_str(), &after), 0);
  EXPECT_NE(before.st_ino, after.st_ino);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(after.st_mode & 0777, 0600u);
  EXPECT_EQ(ReadFile(link), "old") << "the old file was never truncated";
  EXPECT_NE(Contents().find("/agent/setup.htm"), std::string::npos);
}

TEST_F(HelpAggregateTest, MainFileComesFromTheFirstRecordOnly) {
  AgentRecord *first = AddAgent("/first", "first");
  AgentRecord *second = AddAgent("/second", "second");
  const std::string ext = parameters_->ExtensionBase;
  // The first record's other ini file is merged before its main file.
  WriteFile(std::string(first->UrlBase) + "/toc.hhc",
            "<p>agent header</p>\r\n<ul>\r\n" + Item("Agent", "agent.htm") + "<ul>\r\n" + Item("Sub", "sub.htm") +
                "</ul>\r\n</ul>\r\n<p>agent footer</p>\r\n");
  // The main file lies below ExtensionBase, not below the agent's URL base. It shares the book
  // name "Agent" with the agent's file, so both the top list and a sub-list receive entries from
  // two sources.
  WriteFile(ext + "/main.hhc", "<p>main header</p>\r\n<ul>\r\n" + Item("Agent", "main.htm") + "<ul>\r\n" +
                                   Item("Main sub", "msub.htm") + "</ul>\r\n" + Item("Main", "main2.htm") +
                                   "</ul>\r\n<p>main footer</p>\r\n");
  // Has the same file name as the main file but lies in the second agent's directory, so
  // "Intruder" would show up if that agent's tnxkovd.ini were read from there.
  WriteFile(std::string(second->UrlBase) + "/main.hhc", Sitemap(Item("Intruder", "x.htm")));
  AddIni(first, "agent.ini", "toc.hhc");
  // Upper case here and lower case for the second record: the ini name is recognised regardless of
  // case, and the record decides whether it counts as the main file.
  AddIni(first, "TNXKOVD.INI", "main.hhc");
  AddIni(second, "tnxkovd.ini", "main.hhc");
  Aggregate();
  const std::string out = Contents();
  EXPECT_EQ(out.find("Intruder"), std::string::npos) << "another agent's tnxkovd.ini adds nothing";
  // rfind with position 0 tests for a prefix. The output must open with the main file's header
  // although the agent's file was merged earlier.
  EXPECT_EQ(out.rfind("<p>main header</p>\r\n<ul>\r\n", 0), 0u) << out;
  EXPECT_NE(out.find("</ul>\r\n<p>main footer</p>\r\n"), std::string::npos) << out;
  // Main entries first in every list: the top list and the book's sub-list.
  size_t mainTop = out.find("value=\"/main2.htm\"");
  size_t agentTop = out.find("value=\"/first/agent.htm\"");
  size_t mainSub = out.find("value=\"/msub.htm\"");
  size_t agentSub = out.find("value=\"/first/sub.htm\"");
  // npos is the largest size_t, so a missing agent entry would satisfy the "less than" checks
  // below. These assertions rule that out first.
  ASSERT_NE(mainTop, std::string::npos);
  ASSERT_NE(agentTop, std::string::npos);
  ASSERT_NE(mainSub, std::string::npos);
  ASSERT_NE(agentSub, std::string::npos);
  EXPECT_LT(mainSub, agentSub) << out;
  EXPECT_LT(out.find("value=\"/main.htm\""), agentTop) << out;
}

TEST_F(HelpAggregateTest, LocalsCarryAgentAndHelpDirectory) {
  struct Case {
    const char *named;
    const char *file;  // below the base
    // Raw text placed directly behind "value=", including its quotes and blanks, to cover unquoted
    // and padded values.
    const char *value;
    // Selects ExtensionBase and tnxkovd.ini instead of the agent's directory and agent.ini.
    bool main;
    const char *local;
  };
  // For "help\toc.hhc" the result is "/agent" + "/help" + "/setup.htm". The main file's topics get
  // no agent name, hence "/setup.htm". The last two rows must yield the same quoted Local as the
  // first.
  const Case cases[] = {
      {"toc.hhc", "toc.hhc", "\"setup.htm\"", false, "/agent/setup.htm"},
      {"help\\toc.hhc", "help/toc.hhc", "\"setup.htm\"", false, "/agent/help/setup.htm"},
      {"toc.hhc", "toc.hhc", "\"setup.htm\"", true, "/setup.htm"},
      {"toc.hhc", "toc.hhc", "setup.htm", false, "/agent/setup.htm"},
      {"toc.hhc", "toc.hhc", " \"setup.htm\" ", false, "/agent/setup.htm"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.named) + " " + c.value);
    records_.clear();
    files_.clear();
    ws_->AgentConfiguration = nullptr;
    AgentRecord *agent = AddAgent("/agent", "agent");
    std::string base = c.main ? std::string(parameters_->ExtensionBase) : std::string(agent->UrlBase);
    WriteFile(base + "/" + c.file, Sitemap("<li><object type=\"text/sitemap\">\r\n<param name=\"Name\" value=\"S\">\r\n"
                                           "<param name=\"Local\" value=" +
                                           std::string(c.value) + ">\r\n</object>\r\n"));
    AddIni(agent, c.main ? "tnxkovd.ini" : "agent.ini", c.named);
    Aggregate();
    EXPECT_NE(Contents().find("<param name=\"Local\" value=\"" + std::string(c.local) + "\">\r\n"), std::string::npos)
        << Contents();
  }
}

TEST_F(HelpAggregateTest, NamesOutsideTheAgentDirectoryAreNotRead) {
  // Lies beside the agent's directory, so "..\secret.hhc" names an existing file and a refusal
  // cannot be explained by the file being absent.
  WriteFile(dir_ / "secret.hhc", Sitemap(Item("Secret", "secret.htm")));
  WriteFile(dir_ / "agent/help/toc.hhc", Sitemap(Item("Inside", "inside.htm")));
  mkdir((dir_ / "agent").c_str(), 0755);
  // Two links inside the agent's directory, one leading out and one staying in. What counts is
  // where a link ends, not that it is a link.
  ASSERT_EQ(symlink((dir_ / "secret.hhc").c_str(), (dir_ / "agent/out.hhc").c_str()), 0);
  ASSERT_EQ(symlink((dir_ / "agent/help/toc.hhc").c_str(), (dir_ / "agent/in.hhc").c_str()), 0);
  struct Case {
    const char *named;
    bool merged;
  };
  // "a/../../secret.hhc" goes down one level and up two, ending next to the agent's directory. The
  // leading backslash in "\help\toc.hhc" does not make the path absolute; it is still looked up
  // below the agent.
  const Case cases[] = {
      {"..\\secret.hhc", false}, {"a/../../secret.hhc", false}, {"out.hhc", false},
      {"help\\toc.hhc", true},   {"\\help\\toc.hhc", true},     {"in.hhc", true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.named);
    records_.clear();
    files_.clear();
    ws_->AgentConfiguration = nullptr;
    unlink(log_.c_str());
    AgentRecord *agent = AddAgent("/agent", "agent");
    // One name serves all three kinds, so a refused name must give three events, one per kind. For
    // accepted names only the contents output is checked, since the same text is also offered as
    // index and search file.
    AddIni(agent, "agent.ini", c.named, c.named, c.named);
    Aggregate();
    EXPECT_EQ(Contents().find("Secret"), std::string::npos);
    EXPECT_EQ(HasOutput("tnxhelp.hhc"), c.merged);
    if (c.merged) {
      EXPECT_NE(Contents().find("Inside"), std::string::npos);
    } else {
      std::vector<std::string> events = Events();
      ASSERT_EQ(events.size(), 3u);
      for (const std::string &event : events) EXPECT_EQ(event.rfind("Unable to open file named:  ", 0), 0u) << event;
    }
  }
}

TEST_F(HelpAggregateTest, FifosAndOversizedFilesAreRefusedAtOnce) {
  AgentRecord *agent = AddAgent("/agent", "agent");
  const std::string base = agent->UrlBase;
  ASSERT_EQ(mkfifo((base + "/fifo.hhc").c_str(), 0644), 0);
  std::string big = Sitemap(Item("Big", "big.htm"));
  // Padded with blanks to 16 MiB + 1 = 16777217 bytes, one more than is accepted. The search file
  // below is padded to exactly 16777216 and must still be read, which fixes the limit from both
  // sides.
  big.resize((size_t{16} << 20) + 1, ' ');
  WriteFile(base + "/big.hhk", big);
  std::string fits = "[TOPICS=1]\r\n\"A\",\"a.htm\"\r\n[KEYWORDS=1]\r\n\"a\", 0\r\n[STOPWORDS=0]\r\n";
  fits.resize(size_t{16} << 20, ' ');
  WriteFile(base + "/fits.hhs", fits);
  AddIni(agent, "agent.ini", "fifo.hhc", "big.hhk", "fits.hhs");
  Aggregate();  // would block on the FIFO if it were opened for reading
  EXPECT_FALSE(HasOutput("tnxhelp.hhc"));
  EXPECT_FALSE(HasOutput("tnxhelp.hhk"));
  EXPECT_TRUE(HasOutput("tnxhelp.hhs")) << "a file of at most 16 MiB is read";
  // The order is compared too: the contents file is reported before the index file.
  EXPECT_EQ(Events(), (std::vector<std::string>{"Unable to open file named:  " + base + "/fifo.hhc.\n",
                                                "Unable to open file named:  " + base + "/big.hhk.\n"}));
}

TEST_F(HelpAggregateTest, CreationOrderDoesNotChangeTheOutputs) {
  // Both agents supply a "Shared" item, the keyword "k" and the stop word "the", so entries with
  // equal names meet in all three kinds, where an order dependence would be most likely to show.
  const std::vector<std::pair<std::string, std::string>> files = {
      {"a/toc.hhc", Sitemap(Item("Alpha", "a.htm") + Item("Shared", "a.htm"))},
      {"b/toc.hhc", Sitemap(Item("Beta", "b.htm") + Item("Shared", "b.htm"))},
      {"a/i.hhk", Sitemap(Keyword("k", {{"a", "a.htm"}}))},
      {"b/i.hhk", Sitemap(Keyword("k", {{"b", "b.htm"}}))},
      {"a/s.hhs", "[TOPICS=1]\r\n\"A\",\"a.htm\"\r\n[KEYWORDS=1]\r\n\"k\", 0\r\n[STOPWORDS=1]\r\nthe\r\n"},
      {"b/s.hhs", "[TOPICS=1]\r\n\"B\",\"b.htm\"\r\n[KEYWORDS=1]\r\n\"k\", 0\r\n[STOPWORDS=1]\r\nthe\r\n"},
  };
  std::vector<std::string> first;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    records_.clear();
    files_.clear();
    ws_->AgentConfiguration = nullptr;
    // The root differs per round, but the agents' names do not. Since Locals are built from the
    // name "/a" or "/b" and not from the directory, the outputs can be compared directly.
    std::string root = dir_ / ("round" + std::to_string(round));
    for (size_t i = 0; i < files.size(); ++i) {
      // Round 0 creates the files from index 0 to 5, round 1 from 5 to 0. The records and ini
      // files are added in the same order both times, so file creation is the only order that
      // varies.
      const auto &file = round == 0 ? files[i] : files[files.size() - 1 - i];
      WriteFile(root + "/" + file.first, file.second);
    }
    for (const char *name : {"a", "b"}) {
      AgentRecord *agent = AddAgent(std::string("/") + name, "round" + std::to_string(round) + "/" + name);
      AddIni(agent, "agent.ini", "toc.hhc", "i.hhk", "s.hhs");
    }
    Aggregate();
    std::vector<std::string> outputs = {Contents(), Index(), Search()};
    // Without this check, two rounds that wrote nothing would compare as equal.
    for (const std::string &output : outputs) EXPECT_FALSE(output.empty());
    if (round == 0) {
      first = outputs;
    } else {
      EXPECT_EQ(outputs, first);
    }
  }
}

}  // namespace
}  // namespace kovatest
