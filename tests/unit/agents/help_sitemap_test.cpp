// Contents and index merging: insertion and grouping of contents entries, the sorted
// index with merged keywords, the scanners' errors with their events, the name order,
// deep nesting, and long sibling lists on a small stack.
#include <pthread.h>

#include <functional>

#include "agents/help_sitemap.h"
#include "help_fixture.h"

namespace kovatest {
namespace {

// Merges contents and index sitemaps given as text and compares the resulting trees, in a compact
// text form, with what is expected. Merge fills in the aggregation of the chosen kind and calls
// the contents or index merger. ContentsTree and IndexTree then print what hangs below the root,
// and Grouped first runs the separate grouping step on the contents. Both kinds live in run_ and
// grow with each merge until HelpEndRun. The last test takes the longer way through agent files
// and Aggregate, on a thread with little stack.
class HelpSitemapTest : public HelpTest {
 protected:
  void TearDown() override {
    HelpEndRun(run_);
    HelpTest::TearDown();
  }

  // Each kind has its own aggregation, so contents and index merges in one run do not mix.
  HelpAggregation &Agg(int32_t kind) { return *HelpAggregationOf(run_, kind); }

  // Merges text as one agent's file (or the main file).
  int Merge(int32_t kind, const std::string &text, bool main = false, const char *agent = "/agent") {
    HelpAggregation &agg = Agg(kind);
    // The flag is set for this one file and cleared after the merge, so a later step on the same
    // aggregation does not still count as working on the main file.
    agg.Main = main ? 1 : 0;
    agg.AgentName = HelpCopy(run_, agent);
    agg.HelpDirectory = HelpCopy(run_, "");
    int result = kind == HELP_CONTENTS ? MergeContentsText(run_, agg, text.c_str(), "test")
                                       : MergeIndexText(run_, agg, text.c_str(), "test");
    agg.Main = 0;
    return result;
  }

  // The tree as text: Name, "=Local" when it has one, "@level", then "[...]" for the
  // sub-list (contents) or topics (index) and "{...}" for sub-keywords.
  static std::string Dump(const HelpNode *node) {
    std::string text;
    // Siblings are walked in a loop and only nesting recurses. A null node gives an empty string,
    // which is how an empty tree prints.
    for (; node; node = node->Next) {
      if (!text.empty()) text += " ";
      text += node->Name ? node->Name : "-";
      if (node->Local) text += std::string("=") + node->Local;
      text += "@" + std::to_string(node->Level);
      if (node->FirstChild) text += "[" + Dump(node->FirstChild) + "]";
      if (node->FirstSubKeyword) text += "{" + Dump(node->FirstSubKeyword) + "}";
    }
    return text;
  }
  std::string ContentsTree() {
    HelpAggregation &agg = Agg(HELP_CONTENTS);
    return agg.Tree ? Dump(agg.Tree->FirstChild) : "<none>";
  }
  // In the index the top keywords hang from the root as sub-keywords; FirstChild of a keyword
  // holds its topics.
  std::string IndexTree() {
    HelpAggregation &agg = Agg(HELP_INDEX);
    return agg.Tree ? Dump(agg.Tree->FirstSubKeyword) : "<none>";
  }
  // Grouping changes the tree in place, so the state after insertion has to be checked before this
  // is called.
  std::string Grouped() {
    HelpAggregation &agg = Agg(HELP_CONTENTS);
    EXPECT_EQ(GroupSameNamedEntries(run_, agg, agg.Tree), 0);
    return ContentsTree();
  }

  HelpRun run_ = [] {
    HelpRun run{};
    run.Group = kNewGroup;
    return run;
  }();
};

TEST_F(HelpSitemapTest, ItemsWithoutObjectsMergeNothingAndSucceed) {
  // Items with no object still count as a list, so a root is made and the merge succeeds with
  // nothing under it.
  EXPECT_EQ(Merge(HELP_CONTENTS, Sitemap("<li>\r\n<li>\r\n")), 0);
  EXPECT_EQ(ContentsTree(), "");
  EXPECT_TRUE(Events().empty());
}

TEST_F(HelpSitemapTest, ContentsEntriesMergeAndGroup) {
  struct Case {
    const char *what;
    std::vector<std::string> files;
    std::string merged;   // after insertion
    std::string grouped;  // after GroupSameNamedEntries
  };
  // Insertion puts an entry beside its namesake and not at the end: the second file's A lands
  // before the first file's B. Names match without regard to case, so "A" and "a" with different
  // Locals form one book, which keeps the first spelling, has no Local of its own and holds both
  // entries at level 2.
  const std::vector<Case> cases = {
      {"same Name and Local twice: the second dropped",
       {Sitemap(Item("A", "a.htm")), Sitemap(Item("A", "a.htm"))},
       "\"A\"=/agent/a.htm@1",
       "\"A\"=/agent/a.htm@1"},
      {"different Locals: both grouped into a book one level deeper",
       {Sitemap(Item("A", "a.htm")), Sitemap(Item("a", "b.htm"))},
       "\"A\"=/agent/a.htm@1 \"a\"=/agent/b.htm@1",
       "\"A\"@1[\"A\"=/agent/a.htm@2 \"a\"=/agent/b.htm@2]"},
      {"three same-named entries make one book, and those behind are grouped too",
       {Sitemap(Item("A", "1.htm") + Item("B", "b1.htm")), Sitemap(Item("A", "2.htm") + Item("B", "b2.htm")),
        Sitemap(Item("A", "3.htm"))},
       "\"A\"=/agent/1.htm@1 \"A\"=/agent/2.htm@1 \"A\"=/agent/3.htm@1 \"B\"=/agent/b1.htm@1 \"B\"=/agent/b2.htm@1",
       "\"A\"@1[\"A\"=/agent/1.htm@2 \"A\"=/agent/2.htm@2 \"A\"=/agent/3.htm@2] "
       "\"B\"@1[\"B\"=/agent/b1.htm@2 \"B\"=/agent/b2.htm@2]"},
      {"a book without Local takes the Local of the same book",
       {Sitemap(Item("Book") + "<ul>\r\n" + Item("X", "x.htm") + "</ul>\r\n"), Sitemap(Item("Book", "book.htm"))},
       "\"Book\"=/agent/book.htm@1[\"X\"=/agent/x.htm@2]",
       "\"Book\"=/agent/book.htm@1[\"X\"=/agent/x.htm@2]"},
      {"a sub-list entry joins its book across files",
       {Sitemap(Item("Book") + "<ul>\r\n" + Item("X", "x.htm") + "</ul>\r\n"),
        Sitemap(Item("Book") + "<ul>\r\n" + Item("Y", "y.htm") + "</ul>\r\n")},
       "\"Book\"@1[\"X\"=/agent/x.htm@2 \"Y\"=/agent/y.htm@2]",
       "\"Book\"@1[\"X\"=/agent/x.htm@2 \"Y\"=/agent/y.htm@2]"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from an empty tree; entries left by the previous one would join these by
    // name.
    HelpEndRun(run_);
    for (const std::string &file : c.files) EXPECT_EQ(Merge(HELP_CONTENTS, file), 0);
    // This comparison must come first, because Grouped rewrites the tree it describes.
    EXPECT_EQ(ContentsTree(), c.merged);
    EXPECT_EQ(Grouped(), c.grouped);
  }
}

TEST_F(HelpSitemapTest, MainEntriesComeFirstEvenWhenReadLast) {
  EXPECT_EQ(Merge(HELP_CONTENTS, Sitemap(Item("Z", "z.htm") + Item("Book") + "<ul>\r\n" + Item("Y", "y.htm") +
                                         "</ul>\r\n")),
            0);
  // Main addresses carry no agent name: m.htm becomes "/m.htm" although Merge sets "/agent" here
  // as well.
  EXPECT_EQ(Merge(HELP_CONTENTS,
                  Sitemap(Item("M", "m.htm") + Item("Book") + "<ul>\r\n" + Item("N", "n.htm") + "</ul>\r\n"), true),
            0);
  // The main file's book stays its own: entries of different files merge only among
  // their kind, and the main ones stand first.
  EXPECT_EQ(ContentsTree(), "\"M\"=/m.htm@1 \"Book\"@1[\"N\"=/n.htm@2] \"Z\"=/agent/z.htm@1 \"Book\"@1[\"Y\"=/agent/y.htm@2]");
  // An agent's entry read after the main file joins the agent's book.
  EXPECT_EQ(Merge(HELP_CONTENTS, Sitemap(Item("Book") + "<ul>\r\n" + Item("W", "w.htm") + "</ul>\r\n")), 0);
  // W goes to the second Book, behind Y, and the main file's Book keeps N alone.
  EXPECT_EQ(ContentsTree(),
            "\"M\"=/m.htm@1 \"Book\"@1[\"N\"=/n.htm@2] \"Z\"=/agent/z.htm@1 "
            "\"Book\"@1[\"Y\"=/agent/y.htm@2 \"W\"=/agent/w.htm@2]");
}

TEST_F(HelpSitemapTest, FileWithoutListKeepsHeaderAndFooter) {
  // What stands before the outer list becomes the header and what follows its end becomes the
  // footer.
  EXPECT_EQ(Merge(HELP_CONTENTS, "<p>head</p>\r\n<ul>\r\n" + Item("A", "a.htm") + "</ul>\r\n<p>foot</p>\r\n"), 0);
  // A header is already held, so this file succeeds without a list, and its text replaces neither
  // header nor footer.
  EXPECT_EQ(Merge(HELP_CONTENTS, "<p>main without a list</p><br>\r\n", true), 0);
  HelpAggregation &agg = Agg(HELP_CONTENTS);
  EXPECT_STREQ(agg.Header, "<p>head</p>\r\n");
  EXPECT_STREQ(agg.Footer, "<p>foot</p>\r\n");
  EXPECT_EQ(ContentsTree(), "\"A\"=/agent/a.htm@1");
  EXPECT_TRUE(Events().empty());
  // While no header was taken, a file without a list fails with 6.
  EXPECT_EQ(Merge(HELP_INDEX, "<p>no list</p>"), HELP_NO_LIST);
  // The header taken above belongs to the contents aggregation and does not help the index, which
  // fails before a tree is made.
  EXPECT_EQ(Agg(HELP_INDEX).Tree, nullptr);
  EXPECT_EQ(Events(), std::vector<std::string>{"Invalid data encountered in index file.\n"});
}

TEST_F(HelpSitemapTest, IndexKeywordsAreSortedAndMerged) {
  // The keywords are given out of order on purpose: Disk, abc, ab.
  EXPECT_EQ(Merge(HELP_INDEX, Sitemap(Keyword("Disk", {{"T2", "2.htm"}}) + Keyword("abc", {{"x", "x.htm"}}) +
                                      Keyword("ab", {{"y", "y.htm"}}))),
            0);
  // "disk" and "AB" differ from earlier keywords only in case, so their topics join those and the
  // first spelling stays.
  EXPECT_EQ(Merge(HELP_INDEX, Sitemap(Keyword("disk", {{"T1", "1.htm"}, {"T2", "3.htm"}}) +
                                      Keyword("a_", {{"z", "z.htm"}}) + Keyword("AB", {{"w", "w.htm"}}))),
            0);
  // Topics are sorted by name within a keyword, so T1 from the second file precedes T2 from the
  // first. T2 appears twice because its Locals differ. The order works as if on lower-case
  // letters: '_' comes before 'b', so "a_" precedes "ab".
  EXPECT_EQ(IndexTree(),
            "\"a_\"@1[\"z\"=/agent/z.htm@1] "
            "\"ab\"@1[\"w\"=/agent/w.htm@1 \"y\"=/agent/y.htm@1] "
            "\"abc\"@1[\"x\"=/agent/x.htm@1] "
            "\"Disk\"@1[\"T1\"=/agent/1.htm@1 \"T2\"=/agent/2.htm@1 \"T2\"=/agent/3.htm@1]");
}

TEST_F(HelpSitemapTest, IndexObjectWithoutNameIsDropped) {
  // The first object gets no Name and is not closed before the keyword's text follows. It leaves
  // no entry and does not stop the keyword from being read.
  EXPECT_EQ(Merge(HELP_INDEX, Sitemap("<li><object type=\"text/sitemap\">\r\n" + Keyword("k", {{"t", "t.htm"}}))), 0);
  // A further merge shows that the list can still be sorted into: "j" goes in front of "k".
  EXPECT_EQ(Merge(HELP_INDEX, Sitemap(Keyword("j", {{"u", "u.htm"}}))), 0);
  EXPECT_EQ(IndexTree(), "\"j\"@1[\"u\"=/agent/u.htm@1] \"k\"@1[\"t\"=/agent/t.htm@1]");
  EXPECT_TRUE(Events().empty());
}

TEST_F(HelpSitemapTest, CompareHelpNamesOrder) {
  struct Case {
    const char *a;
    const char *b;
    int order;
  };
  // The quoted pairs compare names with the quotes that sitemap values keep. In "ab" against "abc"
  // the closing quote meets 'c' and sorts lower, so the shorter name still comes first.
  const Case cases[] = {
      {"\"ab\"", "\"abc\"", -1}, {"\"a_\"", "\"ab\"", -1}, {"\"AB\"", "\"ab\"", 0},  {"\"Disk\"", "\"disk\"", 0},
      {"ab", "ac", -1},          {"a", "i", -1},          {"is", "it", -1},         {"in", "is", -1},
      {"an", "at", -1},          {"ab", "abc", -1},       {"", "a", -1},            {"same", "SAME", 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.a) + " " + c.b);
    int forward = CompareHelpNames(c.a, c.b);
    // Swapping the arguments must turn the sign around; a comparison without that property could
    // make the place of an entry depend on the order of reading.
    int backward = CompareHelpNames(c.b, c.a);
    // Only the sign is compared: a difference of -7 becomes 0 - 1 = -1, so the function may return
    // a value of any size.
    EXPECT_EQ((forward > 0) - (forward < 0), c.order);
    EXPECT_EQ((backward > 0) - (backward < 0), -c.order);
  }
}

TEST_F(HelpSitemapTest, ScannerErrorsGiveTheirCodeAndEvent) {
  // This opens an item and its object without closing them; each case adds the lines under test.
  const std::string object = "<li><object type=\"text/sitemap\">\r\n";
  struct Case {
    const char *what;
    int32_t kind;
    std::string text;
    int result;
    const char *event;
  };
  // The two scanners differ. After an index keyword's Name a Local is out of place, since it needs
  // a topic name first, while a contents entry takes Name and then Local. A Name outside an object
  // fails the index but is passed over in contents.
  const std::vector<Case> cases = {
      {"index keyword followed by a Local", HELP_INDEX,
       Sitemap(object + "<param name=\"Name\" value=\"k\">\r\n<param name=\"Local\" value=\"x.htm\">\r\n</object>\r\n"),
       HELP_INDEX_STATE, "Invalid state encountered while processing index file.\n"},
      {"index Name without value=", HELP_INDEX, Sitemap(object + "<param name=\"Name\" valeur=\"k\">\r\n</object>\r\n"),
       HELP_INDEX_DATA, "Invalid line encountered while processing index file.\n"},
      {"index Name outside an object", HELP_INDEX, Sitemap("<param name=\"Name\" value=\"k\">\r\n"), HELP_INDEX_DATA,
       "Invalid data encountered in index file.\n"},
      {"contents '<' without '>'", HELP_CONTENTS, "<ul>\r\n<li", HELP_CONTENTS_DATA,
       "Invalid data encountered in contents file.\n"},
      {"contents text behind the last tag of an open list", HELP_CONTENTS, "<ul>\r\n" + Item("A", "a.htm") + "tail",
       HELP_CONTENTS_DATA, "Invalid data encountered in contents file.\n"},
      {"contents Name without value=", HELP_CONTENTS, Sitemap(object + "<param name=\"Name\" \r\n</object>\r\n"),
       HELP_CONTENTS_DATA, "Invalid line encountered in contents file.\n"},
      {"contents Local before a Name", HELP_CONTENTS,
       Sitemap(object + "<param name=\"Local\" value=\"x.htm\">\r\n</object>\r\n"), HELP_CONTENTS_STATE,
       "Invalid state encountered while processing contents file.\n"},
      {"contents object outside an item", HELP_CONTENTS, Sitemap("<object type=\"text/sitemap\">\r\n"),
       HELP_CONTENTS_STATE, "Invalid state encountered while processing contents file.\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    HelpEndRun(run_);
    unlink(log_.c_str());
    EXPECT_EQ(Merge(c.kind, c.text), c.result);
    // Comparing the whole list also proves that a failure is logged once, with no second event
    // behind it.
    EXPECT_EQ(Events(), std::vector<std::string>{c.event});
  }
}

TEST_F(HelpSitemapTest, ContentsNameOutsideAnObjectIsPassedOver) {
  // The stray Name neither creates an entry nor lends its name to A.
  EXPECT_EQ(Merge(HELP_CONTENTS, Sitemap("<param name=\"Name\" value=\"stray\">\r\n" + Item("A", "a.htm"))), 0);
  EXPECT_EQ(ContentsTree(), "\"A\"=/agent/a.htm@1");
}

TEST_F(HelpSitemapTest, NestingDeeperThan256ListsFails) {
  for (int32_t kind : {HELP_CONTENTS, HELP_INDEX}) {
    SCOPED_TRACE(kind);
    // The log is shared by both rounds, so it is removed; the merged data need no reset because
    // each round uses its own kind.
    unlink(log_.c_str());
    std::string text = "<html>\r\n";
    // The lists are opened and not closed, so the depth grows by one each time and passes 256 at
    // the 257th.
    for (int i = 0; i < 300; ++i) text += "<ul>" + (kind == HELP_CONTENTS ? Item("n", "n.htm") : Keyword("n", {}));
    EXPECT_EQ(Merge(kind, text), kind == HELP_CONTENTS ? HELP_CONTENTS_DATA : HELP_INDEX_DATA);
    EXPECT_EQ(Events(), std::vector<std::string>{kind == HELP_CONTENTS ? "Invalid data encountered in contents file.\n"
                                                                       : "Invalid data encountered in index file.\n"});
  }
  // 256 lists are still read.
  std::string text = "<html>\r\n";
  // This is the limit itself, with a different name at each level.
  for (int i = 0; i < 256; ++i) text += "<ul>" + Item("n" + std::to_string(i), "n.htm");
  for (int i = 0; i < 256; ++i) text += "</ul>";
  // The failed contents merge above may have left entries behind, so the run is ended first.
  HelpEndRun(run_);
  EXPECT_EQ(Merge(HELP_CONTENTS, text), 0);
}

// Runs body on a thread with a 128 KiB stack.
void OnSmallStack(const std::function<void()> &body) {
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  ASSERT_EQ(pthread_attr_setstacksize(&attributes, 128 * 1024), 0);
  pthread_t thread;
  // A lambda without captures converts to the plain function pointer that pthread_create takes, so
  // the body has to travel through the argument.
  auto entry = [](void *argument) -> void * {
    (*static_cast<const std::function<void()> *>(argument))();
    return nullptr;
  };
  // The thread argument is a void pointer without const, hence the cast; the entry function turns
  // it back into a const pointer.
  ASSERT_EQ(pthread_create(&thread, &attributes, entry, const_cast<std::function<void()> *>(&body)), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attributes);
}

TEST_F(HelpSitemapTest, LongListsMergeAndWriteOnASmallStack) {
  std::string keywords;
  // With 20000 siblings, 128 KiB comes to about 6 bytes each, far less than a stack frame. Code
  // that recursed once per sibling would overflow, so the lists must be handled in loops.
  for (int i = 0; i < 20000; ++i) keywords += Keyword("key" + std::to_string(i), {{"t", "t" + std::to_string(i)}});
  std::string entries;
  for (int i = 0; i < 10000; ++i) entries += Item("entry" + std::to_string(i), "e" + std::to_string(i));
  AgentRecord *agent = AddAgent("/agent", "agent");
  WriteFile(std::string(agent->UrlBase) + "/i.hhk", Sitemap(keywords));
  WriteFile(std::string(agent->UrlBase) + "/c.hhc", Sitemap(entries));
  AddIni(agent, "agent.ini", "c.hhc", "i.hhk");
  // Only the aggregation runs on the small stack; the results are read and counted on the test's
  // own thread.
  OnSmallStack([this] { Aggregate(); });
  const std::string index = Index();
  const std::string contents = Contents();
  size_t keywordLines = 0;
  // Searching again from at + 1 finds the next tag and not the same one.
  for (size_t at = index.find("<li>"); at != std::string::npos; at = index.find("<li>", at + 1)) ++keywordLines;
  size_t entryLines = 0;
  for (size_t at = contents.find("<li>"); at != std::string::npos; at = contents.find("<li>", at + 1)) ++entryLines;
  EXPECT_EQ(keywordLines, 20000u);
  EXPECT_EQ(entryLines, 10000u);
  EXPECT_LT(index.find("\"key0\""), index.find("\"key1\""));
  // Keywords are ordered as text and not by number: '1' sorts before '2', so key19999 stands
  // before key2.
  EXPECT_LT(index.find("\"key19999\""), index.find("\"key2\""));
  EXPECT_TRUE(Events().empty());
}

}  // namespace
}  // namespace kovatest
