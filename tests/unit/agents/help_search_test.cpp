// Search file merging: renumbered topics, merged keywords, stop words without repeats,
// the section errors with their events, and the order of the sections.
#include <fcntl.h>
#include <unistd.h>

#include "agents/help_search.h"
#include "help_fixture.h"

namespace kovatest {
namespace {

// Merges small search files, given as text, into one help run and checks return codes, logged
// events and the combined output. Each call to Merge adds one agent's file to the HELP_SEARCH
// aggregation of run_, so successive merges build on each other until HelpEndRun discards them.
// Written then sends the accumulated data through WriteSearchFile to a temporary file and reads it
// back, which lets the tests compare exact bytes. Cases that must not influence one another end
// the run first and, where events are checked, delete the log too.
class HelpSearchTest : public HelpTest {
 protected:
  // The run ends before the base fixture is torn down, so it does not outlive what the fixture set
  // up.
  void TearDown() override {
    HelpEndRun(run_);
    HelpTest::TearDown();
  }

  // The agent name becomes the front of each topic address: "/one" and a.htm give "/one/a.htm".
  // The empty help directory adds nothing between the two.
  int Merge(const std::string &text, const char *agent = "/agent") {
    HelpAggregation &agg = *HelpAggregationOf(run_, HELP_SEARCH);
    agg.AgentName = HelpCopy(run_, agent);
    agg.HelpDirectory = HelpCopy(run_, "");
    return MergeSearchText(run_, agg, text.c_str());
  }

  // The merged data as the search file writes it.
  std::string Written() {
    HelpAggregation &agg = *HelpAggregationOf(run_, HELP_SEARCH);
    std::string path = dir_ / "written.hhs";
    HelpOutput out;
    // O_TRUNC matters because a test may call this twice on the same path; a shorter second result
    // would otherwise keep the tail of the first.
    out.fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    EXPECT_GE(out.fd, 0);
    EXPECT_EQ(WriteSearchFile(agg.Search, out), 0);
    // The flush needs the open descriptor, so it comes before close, and the file is read back by
    // path only after both.
    EXPECT_TRUE(out.Flush());
    close(out.fd);
    return ReadFile(path);
  }

  // The other fields start at zero. Tests go on using the same object after HelpEndRun without
  // setting the group again.
  HelpRun run_ = [] {
    HelpRun run{};
    run.Group = kNewGroup;
    return run;
  }();
};

// The announced counts come from the vector sizes, so they agree with the lines that follow. Tests
// of a wrong count have to write their text by hand instead.
std::string SearchFile(const std::vector<std::string> &topics, const std::vector<std::string> &keywords,
                       const std::vector<std::string> &stop_words) {
  std::string text = "[TOPICS=" + std::to_string(topics.size()) + "]\r\n";
  for (const std::string &line : topics) text += line + "\r\n";
  text += "\r\n[KEYWORDS=" + std::to_string(keywords.size()) + "]\r\n";
  for (const std::string &line : keywords) text += line + "\r\n";
  text += "\r\n[STOPWORDS=" + std::to_string(stop_words.size()) + "]\r\n";
  for (const std::string &line : stop_words) text += line + "\r\n";
  return text;
}

TEST_F(HelpSearchTest, TopicsAreRenumberedKeywordsMergedAndStopWordsKeptOnce) {
  // Keyword links number the topics of their own file from 0, so "disk" means A and C here.
  EXPECT_EQ(Merge(SearchFile({"\"A\",\"a.htm\"", "\"B\",\"b.htm\"", "\"C\",\"c.htm\""},
                             {"\"disk\", 0, 2", "\"zeta\", 1"}, {"the", "a", "i"}),
                  "/one"),
            0);
  // Three topics are already merged, so this file's topics 0 and 1 become 3 and 4. "Disk" joins
  // "disk" despite its case, bringing link 4.
  EXPECT_EQ(Merge(SearchFile({"\"D\",\"d.htm\"", "\"E\",\"e.htm\""}, {"\"Disk\", 1", "\"new\", 0, 1"},
                             {"is", "it", "the"}),
                  "/two"),
            0);
  // Links come out from highest to lowest and keywords by name, with the spelling read first. Of
  // the six stop words read, "the" occurs twice, which leaves five in sorted order.
  EXPECT_EQ(Written(),
            "[TOPICS=5]\r\n"
            "\"A\",\"/one/a.htm\"\r\n"
            "\"B\",\"/one/b.htm\"\r\n"
            "\"C\",\"/one/c.htm\"\r\n"
            "\"D\",\"/two/d.htm\"\r\n"
            "\"E\",\"/two/e.htm\"\r\n"
            "\r\n"
            "[KEYWORDS=3]\r\n"
            "\"disk\", 4, 2, 0\r\n"
            "\"new\", 4, 3\r\n"
            "\"zeta\", 1\r\n"
            "\r\n"
            "[STOPWORDS=5]\r\n"
            "a\r\n"
            "i\r\n"
            "is\r\n"
            "it\r\n"
            "the\r\n");
  EXPECT_TRUE(Events().empty());
}

TEST_F(HelpSearchTest, SectionsInAnyOrderGiveTheSameResult) {
  // The count of 2 covers only A and B: the comment line is no topic, and blanks around the fields
  // are accepted.
  const std::string topics = "[TOPICS=2]\r\n\"A\",\"a.htm\"\r\n; a comment\r\n  \"B\" , \"b.htm\"\r\n";
  const std::string keywords = "[KEYWORDS=1]\r\n\"k\",1,  0\r\n";
  const std::string stop = "[STOPWORDS=1]\r\nthe\r\n";
  EXPECT_EQ(Merge(topics + keywords + stop), 0);
  const std::string first = Written();
  // Without this the second merge would append to the first, and its topics would be numbered from
  // 2.
  HelpEndRun(run_);
  // Here the keyword links are met before the topics they refer to, so the merge cannot depend on
  // the topics section standing first.
  EXPECT_EQ(Merge(stop + "\n" + keywords + "\n" + topics), 0);
  EXPECT_EQ(Written(), first);
  EXPECT_NE(first.find("\"k\", 1, 0\r\n"), std::string::npos) << first;
}

TEST_F(HelpSearchTest, ErrorsGiveTheirCodeAndEvents) {
  // The two counts show what a failed merge leaves behind: entries read before the error stay
  // merged, as when a missing stop-word section still leaves one topic and one keyword.
  struct Case {
    const char *what;
    std::string text;
    int result;
    std::vector<std::string> events;
    int topics;    // merged topics afterwards
    int keywords;  // merged keywords afterwards
  };
  // A bad line logs its own event and then the count mismatch it causes, but the result stays
  // HELP_SEARCH_DATA. A keyword with a bad link is dropped whole, while "k" with no links at all
  // still counts as one.
  const std::vector<Case> cases = {
      {"an address without its closing quote",
       SearchFile({"\"A\",\"a.htm"}, {}, {}),
       HELP_SEARCH_DATA,
       {"Invalid data encountered in search file.\n",
        "The number of topics processed does not match the number indicated.\n"},
       0,
       0},
      {"no stop-word section, after topics and keywords merged",
       "[TOPICS=1]\r\n\"A\",\"a.htm\"\r\n[KEYWORDS=1]\r\n\"k\", 0\r\n",
       HELP_NO_STOPWORDS,
       {"Unable to find [STOPWORDS=xxx] section.\n"},
       1,
       1},
      {"no topics section", "[KEYWORDS=0]\r\n[STOPWORDS=0]\r\n", HELP_NO_TOPICS,
       {"Unable to find a [TOPICS=xxx] section.\n"}, 0, 0},
      {"no keywords section", "[TOPICS=0]\r\n[STOPWORDS=0]\r\n", HELP_NO_KEYWORDS,
       {"Unable to find [KEYWORDS=xxx] section.\n"}, 0, 0},
      {"a topics count that is no number",
       "[TOPICS=x]\r\n\"A\",\"a.htm\"\r\n[KEYWORDS=0]\r\n[STOPWORDS=0]\r\n",
       HELP_TOPICS_FORMAT,
       {"Format error in [TOPICS=xxx] line.\n"},
       0,
       0},
      {"three topics announced, two there",
       "[TOPICS=3]\r\n\"A\",\"a.htm\"\r\n\"B\",\"b.htm\"\r\n[KEYWORDS=0]\r\n[STOPWORDS=0]\r\n",
       HELP_TOPICS_FORMAT,
       {"The number of topics processed does not match the number indicated.\n"},
       2,
       0},
      {"a keyword without a number after ','",
       SearchFile({"\"A\",\"a.htm\""}, {"\"k\", 0, x"}, {}),
       HELP_SEARCH_DATA,
       {"Format error in topic links in [KEYWORDS=xxx] section.\n",
        "The number of keywords processed does not match the number indicated.\n"},
       1,
       0},
      {"a keyword count that is no number", "[TOPICS=0]\r\n[KEYWORDS=]\r\n[STOPWORDS=0]\r\n", HELP_KEYWORDS_FORMAT,
       {"Format error in [KEYWORDS=xxx] line.\n"}, 0, 0},
      {"more keywords announced", "[TOPICS=0]\r\n[KEYWORDS=2]\r\n\"k\"\r\n[STOPWORDS=0]\r\n", HELP_KEYWORDS_FORMAT,
       {"The number of keywords processed does not match the number indicated.\n"}, 0, 1},
      {"fewer stop words than announced", "[TOPICS=0]\r\n[KEYWORDS=0]\r\n[STOPWORDS=2]\r\nthe\r\n",
       HELP_STOPWORDS_FORMAT, {"The number of items processed does not match the number indicated.\n"}, 0, 0},
      {"a stop-word count that is no number", "[TOPICS=0]\r\n[KEYWORDS=0]\r\n[STOPWORDS=-1]\r\n",
       HELP_STOPWORDS_FORMAT, {"Format error in [STOPWORDS=xxx] line.\n"}, 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Ending the run and deleting the log give each case empty data and no earlier events.
    HelpEndRun(run_);
    unlink(log_.c_str());
    EXPECT_EQ(Merge(c.text), c.result);
    EXPECT_EQ(Events(), c.events);
    const HelpSearchData *data = HelpAggregationOf(run_, HELP_SEARCH)->Search;
    // The counts below go through this pointer, so a null stops the test here.
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data->TopicCount, c.topics);
    EXPECT_EQ(data->KeywordCount, c.keywords);
  }
}

TEST_F(HelpSearchTest, LaterFilesPointAtTheirOwnTopicsAfterACountMismatch) {
  // Three topics are announced but two are read. The error does not remove A and B, so the next
  // file must start at 2, the number really merged, and not at 3.
  EXPECT_EQ(Merge("[TOPICS=3]\r\n\"A\",\"a.htm\"\r\n\"B\",\"b.htm\"\r\n[KEYWORDS=0]\r\n[STOPWORDS=0]\r\n", "/one"),
            HELP_TOPICS_FORMAT);
  // Link 0 plus the two topics already present gives 2, the position of C in the written list.
  EXPECT_EQ(Merge(SearchFile({"\"C\",\"c.htm\""}, {"\"c\", 0"}, {}), "/two"), 0);
  const std::string written = Written();
  EXPECT_NE(written.find("[TOPICS=3]\r\n\"A\",\"/one/a.htm\"\r\n\"B\",\"/one/b.htm\"\r\n\"C\",\"/two/c.htm\"\r\n"),
            std::string::npos)
      << written;
  EXPECT_NE(written.find("\"c\", 2\r\n"), std::string::npos) << "topic 0 of the second file is the third topic";
}

}  // namespace
}  // namespace kovatest
